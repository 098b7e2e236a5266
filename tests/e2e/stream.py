"""A whole run's console stream, parsed strictly, and the tags of a
captured boot information read independently of the kernel: what every
end-to-end check of a real loader's boot compares."""

import re
from dataclasses import dataclass
from typing import Optional

from harness import bootinfo
from support import UNEXPECTEDLY_EXITED

# Tag types the kernel keeps.
KEPT = {bootinfo.COMMAND_LINE, bootinfo.BOOT_LOADER_NAME, bootinfo.BASIC_MEMORY,
        bootinfo.BOOT_DEVICE, bootinfo.MEMORY_MAP, bootinfo.FRAMEBUFFER}
FRAMEBUFFER = bootinfo.FRAMEBUFFER


@dataclass(frozen=True)
class Tag:
    address: int
    type: int
    size: int


@dataclass(frozen=True)
class Walk:
    total: int
    root: int
    tags: tuple
    framebuffer: Optional[dict]


class Malformed(AssertionError):
    pass


def number(field):
    """A digit field's value: right-aligned digits behind zero bytes, or
    '0' in the first position and zero bytes after it."""
    if field[:1] == b"0":
        if field != b"0" + b"\0" * (len(field) - 1):
            raise Malformed(f"digit field {field!r}")
        return 0
    digits = field.lstrip(b"\0")
    if not digits or not digits.isdigit() or digits.startswith(b"0"):
        raise Malformed(f"digit field {field!r}")
    return int(digits)


def _field(width):
    return rb"([\0-9]{%d})" % width


_FB_LINES = ((b"width", 10), (b"height", 10), (b"pitch", 10), (b"address", 20),
             (b"bpp", 3), (b"type", 3), (b"length", 20))


class _Reader:
    def __init__(self, stream):
        self.stream, self.at = stream, 0

    def take(self, pattern, what):
        match = re.compile(pattern, re.DOTALL).match(self.stream, self.at)
        if match is None:
            raise Malformed(f"expected {what} at byte {self.at}: "
                            f"{self.stream[self.at:self.at + 80]!r}")
        self.at = match.end()
        return [number(group) for group in match.groups()]

    def peek(self, prefix):
        return self.stream.startswith(prefix, self.at)


def parse(stream):
    """The stream of a whole run: the root lines, every tag's three lines
    (with a warning for a type the kernel does not keep), the success line,
    the framebuffer lines if there was a framebuffer tag, the final stop.
    Raises Malformed at the first byte that does not fit."""
    r = _Reader(stream)
    total, = r.take(rb"\[DEBUG\] Total boot info length is " + _field(10) + rb"\n", "the length")
    root, = r.take(rb"\[DEBUG\] Root tag address is " + _field(20) + rb"\n\n", "the root address")
    tags, expected = [], root + 8
    while True:
        address, type_, size = r.take(
            rb"\[DEBUG\] Tag address is " + _field(20) + rb"\n\[DEBUG\] Tag type is "
            + _field(10) + rb"\n\[DEBUG\] Tag length is " + _field(10) + rb"\n", "a tag's lines")
        if address != expected:
            raise Malformed(f"tag at {address}, where the previous one ends at {expected}")
        if not (root + 8 <= address and address + 8 <= root + total):
            raise Malformed(f"tag at {address} outside the structure")
        tags.append(Tag(address, type_, size))
        if type_ == 0:
            if size != 8:
                raise Malformed(f"end tag of size {size}")
            break
        if type_ not in KEPT:
            warned, = r.take(rb"\[WARN\] Unknown tag type " + _field(10) + rb"\n", "a warning")
            if warned != type_:
                raise Malformed(f"warning for type {warned} after a tag of type {type_}")
        r.take(rb"\n", "the blank line after a tag")
        expected = address + ((size + 7) & ~7)
    r.take(rb"\[DEBUG\] Bootloader information has been successfully loaded\n\n",
           "the success line")
    framebuffer = None
    if any(tag.type == FRAMEBUFFER for tag in tags):
        framebuffer = {}
        for name, width in _FB_LINES:
            framebuffer[name.decode()], = r.take(
                rb"\[DEBUG\] Framebuffer " + name + rb": " + _field(width) + rb"\n",
                f"the framebuffer {name.decode()} line")
    r.take(re.escape(UNEXPECTEDLY_EXITED) + rb"\Z", "the final stop, last")
    return Walk(total, root, tuple(tags), framebuffer)


def tags_of(blob, address):
    """The tags of a captured boot information placed at `address`, read
    by the harness's own reader, not the kernel's walk."""
    return tuple(Tag(address + tag.offset, tag.type, tag.size)
                 for tag in bootinfo.parse(blob).tags)


def check_replays_itself(test, boot):
    """A captured boot's console is tools/replay's of its own capture."""
    test.assertEqual(boot.replay.returncode, 0, boot.replay.stderr)
    test.assertEqual(boot.replay.stdout, boot.console)


def check_walks_captured_tags(test, boot):
    """A captured boot's console is whole and walks the tags its capture
    holds, from where the capture lay."""
    test.assertNotIn(b"[ERROR] ", boot.console)
    walk = parse(boot.console)
    test.assertEqual(walk.root, boot.address)
    test.assertEqual(walk.tags, tags_of(boot.blob, boot.address))
