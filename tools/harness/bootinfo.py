"""Multiboot2 boot information, built and read on the host.

A structure is its fixed header (total_size, the bytes of the whole
structure, then a reserved word) and its tags from offset 8, each on an
8-byte boundary: a type, a size (its header and payload, not the padding
after it), the payload, and padding up to the next boundary. The end tag
(type 0, size 8) closes it. Every field is little-endian.

Building is byte for byte what the caller asks for, malformed included: a
size that lies (`tag(..., size=)`), a total that lies (`structure(...,
total=)`), any padding bytes (`fill=`), strings without their zero:

    structure(command_line(b"quiet"), basic_memory(639, 129916), END_TAG)

Reading is strict, for structures a loader made well (captures) or that a
test built well: parse() refuses a structure cut short, a tag that runs
past the end, a missing end tag or bytes after it, and each kind's reader
(string, module_of, basic_memory_of, boot_device_of, memory_map_of,
framebuffer_of) refuses a tag of the wrong size for its kind. A refusal is
Malformed, with the offset it found the fault at. A tag of any other type
is read as raw bytes (Tag.data, Tag.payload).

The framebuffer tag is laid out as GRUB lays it out: its reserved field is
two bytes, so the colour information starts at offset 32, and an indexed
palette's entry count there is a u16."""

import struct
from dataclasses import dataclass
from typing import NamedTuple, Optional

TAG_ALIGNMENT = 8
# The fixed header and every tag's header: two u32.
HEADER = struct.Struct("<II")
HEADER_SIZE = HEADER.size

# Tag types.
END = 0
COMMAND_LINE = 1
BOOT_LOADER_NAME = 2
MODULE = 3
BASIC_MEMORY = 4
BOOT_DEVICE = 5
MEMORY_MAP = 6
FRAMEBUFFER = 8

# Framebuffer types.
INDEXED = 0
RGB = 1
EGA_TEXT = 2

_U32 = struct.Struct("<I")
_MODULE = struct.Struct("<II")                # start, end; then the zero-terminated name
_BASIC_MEMORY = struct.Struct("<II")          # lower, upper (KiB)
_BOOT_DEVICE = struct.Struct("<III")          # BIOS drive, partition, sub-partition
_MEMORY_MAP = struct.Struct("<II")            # entry size, entry version; then the entries
_MEMORY_MAP_ENTRY = struct.Struct("<QQII")    # base, length, type, reserved
_FRAMEBUFFER = struct.Struct("<QIIIBBH")      # address, pitch, width, height, bpp, type, reserved
_RGB = struct.Struct("<6B")                   # red, green, blue: field position and mask size each
_PALETTE_COUNT = struct.Struct("<H")
_PALETTE_ENTRY = struct.Struct("<3B")         # red, green, blue
FRAMEBUFFER_FIXED_SIZE = HEADER_SIZE + _FRAMEBUFFER.size  # 32: where the colour information starts
MODULE_NAME_OFFSET = HEADER_SIZE + _MODULE.size  # 16: the name follows the start and end


class Malformed(ValueError):
    """A structure or a tag this module will not read, and why."""


def aligned(offset):
    """`offset` rounded up to the next tag boundary."""
    return (offset + TAG_ALIGNMENT - 1) & ~(TAG_ALIGNMENT - 1)


# --- Building ----------------------------------------------------------------

def tag(type_, payload=b"", size=None, fill=b"\0"):
    """A tag: its header, whose size is 8 + the payload's unless `size` is
    given, the payload, and padding to the next boundary made of `fill`
    repeated (GRUB leaves garbage there: a test may too)."""
    body = HEADER.pack(type_, HEADER_SIZE + len(payload) if size is None else size) + bytes(payload)
    gap = aligned(len(body)) - len(body)
    return body + (bytes(fill) * gap)[:gap]


END_TAG = tag(END)


def structure(*tags, total=None, reserved=0):
    """The fixed header, whose total_size is 8 + the tags' bytes unless
    `total` is given, then the tags as given (the end tag among them, or not)."""
    body = b"".join(tags)
    return HEADER.pack(HEADER_SIZE + len(body) if total is None else total, reserved) + body


def _terminated(text):
    return bytes(text) + b"\0"


def command_line(text, **options):
    return tag(COMMAND_LINE, _terminated(text), **options)


def boot_loader_name(text, **options):
    return tag(BOOT_LOADER_NAME, _terminated(text), **options)


def module(start, end, name, **options):
    return tag(MODULE, _MODULE.pack(start, end) + _terminated(name), **options)


def basic_memory(lower, upper, **options):
    return tag(BASIC_MEMORY, _BASIC_MEMORY.pack(lower, upper), **options)


def boot_device(drive, partition, sub_partition, **options):
    return tag(BOOT_DEVICE, _BOOT_DEVICE.pack(drive, partition, sub_partition), **options)


def memory_map(entries, entry_size=24, version=0, **options):
    """A memory map of (base, length, type) entries. Each entry is written
    whole (24 bytes, its reserved word zero) and zero-padded up to
    `entry_size` when that is larger; a smaller `entry_size` only changes
    what the tag says its entries are."""
    laid_out = b"".join(_MEMORY_MAP_ENTRY.pack(base, length, kind, 0).ljust(entry_size, b"\0")
                        for base, length, kind in entries)
    return tag(MEMORY_MAP, _MEMORY_MAP.pack(entry_size, version) + laid_out, **options)


def framebuffer(address, pitch, width, height, bpp, fb_type, colour=b"", **options):
    """A framebuffer tag: the fixed part (its reserved field two bytes of
    zero) and then `colour`, the colour information as bytes (rgb(),
    palette(), or anything at all)."""
    fixed = _FRAMEBUFFER.pack(address, pitch, width, height, bpp, fb_type, 0)
    return tag(FRAMEBUFFER, fixed + bytes(colour), **options)


def rgb(red_position, red_size, green_position, green_size, blue_position, blue_size):
    """The colour information of a direct RGB framebuffer."""
    return _RGB.pack(red_position, red_size, green_position, green_size, blue_position, blue_size)


def palette(colours):
    """The colour information of an indexed framebuffer: the entry count
    and an (red, green, blue) entry per colour."""
    return _PALETTE_COUNT.pack(len(colours)) + b"".join(_PALETTE_ENTRY.pack(*c) for c in colours)


# --- Reading -----------------------------------------------------------------

@dataclass(frozen=True)
class Tag:
    offset: int     # from the structure's start
    type: int
    size: int
    data: bytes     # its `size` bytes, header included
    padding: bytes  # the bytes after it, up to the next boundary

    @property
    def payload(self):
        return self.data[HEADER_SIZE:]


@dataclass(frozen=True)
class BootInformation:
    total_size: int
    reserved: int
    tags: tuple     # in order, the end tag last

    def of_type(self, type_):
        return [t for t in self.tags if t.type == type_]


def total_size(blob):
    """The total_size field alone, of any bytes that start like a structure."""
    if len(blob) < _U32.size:
        raise Malformed(f"{len(blob)} bytes: no total_size")
    return _U32.unpack_from(blob)[0]


def parse(blob):
    """The structure `blob` holds, exactly total_size bytes of it."""
    blob = bytes(blob)
    if len(blob) < HEADER_SIZE:
        raise Malformed(f"{len(blob)} bytes: shorter than the fixed header's {HEADER_SIZE}")
    total, reserved = HEADER.unpack_from(blob)
    if total != len(blob):
        raise Malformed(f"total_size {total}, but {len(blob)} bytes: "
                        + ("cut short" if total > len(blob) else "not the structure alone"))
    tags, at = [], HEADER_SIZE
    while True:
        if at + HEADER_SIZE > total:
            last = f"{total - at} bytes of a tag header at {at}" if at < total else "its last tag"
            raise Malformed(f"no end tag: the structure ends at {total}, after {last}")
        type_, size = HEADER.unpack_from(blob, at)
        if size < HEADER_SIZE:
            raise Malformed(f"tag of type {type_} at {at}: size {size}, shorter than its header")
        if size > total - at:
            raise Malformed(f"tag of type {type_} at {at}: size {size} runs past the "
                            f"structure's end at {total}")
        following = min(aligned(at + size), total)
        tags.append(Tag(at, type_, size, blob[at:at + size], blob[at + size:following]))
        if type_ == END:
            if size != HEADER_SIZE:
                raise Malformed(f"end tag at {at}: size {size}, not {HEADER_SIZE}")
            if at + size != total:
                raise Malformed(f"{total - at - size} bytes after the end tag at {at}")
            return BootInformation(total, reserved, tuple(tags))
        at = following


def _expect(tag, type_, what):
    if tag.type != type_:
        raise Malformed(f"tag at {tag.offset}: type {tag.type}, not {what} ({type_})")


def _exact(tag, size, what):
    if tag.size != size:
        raise Malformed(f"{what} tag at {tag.offset}: size {tag.size}, not {size}")


def _string_field(data, at, tag, what):
    """The zero-terminated string from `at` to the tag's end: its zero must
    be the tag's last byte."""
    field = data[at:]
    zero = field.find(b"\0")
    if zero < 0:
        raise Malformed(f"{what} tag at {tag.offset}: no zero byte ends its string")
    if zero != len(field) - 1:
        raise Malformed(f"{what} tag at {tag.offset}: {len(field) - 1 - zero} bytes after "
                        "its string's zero")
    return field[:zero]



def string_of(tag):
    """The text of a command line or boot loader name tag, without its zero."""
    if tag.type not in (COMMAND_LINE, BOOT_LOADER_NAME):
        raise Malformed(f"tag at {tag.offset}: type {tag.type} holds no string")
    return _string_field(tag.data, HEADER_SIZE, tag, "string")


class Module(NamedTuple):
    start: int
    end: int
    name: bytes  # without its zero


def module_fields(data):
    """The start, end and name of the bytes `data` of a module tag, however
    few of its name's bytes it holds: the name is what comes before its
    first zero, or all of them (for a reader of what a walk met, whole or not)."""
    if len(data) < MODULE_NAME_OFFSET:
        raise Malformed(f"{len(data)} bytes of a module tag: its start and end end at "
                        f"{MODULE_NAME_OFFSET}")
    start, end = _MODULE.unpack_from(data, HEADER_SIZE)
    return Module(start, end, data[MODULE_NAME_OFFSET:].split(b"\0", 1)[0])


def module_of(tag):
    _expect(tag, MODULE, "a module")
    if tag.size <= MODULE_NAME_OFFSET:
        raise Malformed(f"module tag at {tag.offset}: size {tag.size}, no room for its name")
    start, end, _ = module_fields(tag.data)
    return Module(start, end, _string_field(tag.data, MODULE_NAME_OFFSET, tag, "module"))


def basic_memory_of(tag):
    """(lower, upper): the KiB of memory below 1 MiB and from 1 MiB."""
    _expect(tag, BASIC_MEMORY, "basic memory information")
    _exact(tag, HEADER_SIZE + _BASIC_MEMORY.size, "basic memory information")
    return _BASIC_MEMORY.unpack_from(tag.data, HEADER_SIZE)


def boot_device_of(tag):
    """(BIOS drive, partition, sub-partition)."""
    _expect(tag, BOOT_DEVICE, "a BIOS boot device")
    _exact(tag, HEADER_SIZE + _BOOT_DEVICE.size, "BIOS boot device")
    return _BOOT_DEVICE.unpack_from(tag.data, HEADER_SIZE)


class MemoryMapEntry(NamedTuple):
    base: int
    length: int
    type: int


@dataclass(frozen=True)
class MemoryMap:
    entry_size: int
    version: int
    entries: tuple  # of MemoryMapEntry


def memory_map_of(tag):
    """The entries, each read at its stride; each must be whole (24 bytes
    at least) and the tag must end with the last."""
    _expect(tag, MEMORY_MAP, "a memory map")
    first = HEADER_SIZE + _MEMORY_MAP.size
    if tag.size < first:
        raise Malformed(f"memory map tag at {tag.offset}: size {tag.size}, shorter than {first}")
    entry_size, version = _MEMORY_MAP.unpack_from(tag.data, HEADER_SIZE)
    if entry_size < _MEMORY_MAP_ENTRY.size:
        raise Malformed(f"memory map tag at {tag.offset}: entries of {entry_size} bytes, "
                        f"not the {_MEMORY_MAP_ENTRY.size} of an entry")
    count, rest = divmod(tag.size - first, entry_size)
    if rest:
        raise Malformed(f"memory map tag at {tag.offset}: {rest} bytes after its last whole entry")
    entries = tuple(
        MemoryMapEntry(*_MEMORY_MAP_ENTRY.unpack_from(tag.data, first + i * entry_size)[:3])
        for i in range(count))
    return MemoryMap(entry_size, version, entries)


class RGBFields(NamedTuple):
    red_position: int
    red_size: int
    green_position: int
    green_size: int
    blue_position: int
    blue_size: int


@dataclass(frozen=True)
class Framebuffer:
    address: int
    pitch: int
    width: int
    height: int
    bpp: int
    type: int
    # RGBFields for RGB, the palette's (red, green, blue) entries for
    # indexed colour, None for EGA text.
    colour: Optional[object]


def framebuffer_of(tag):
    """The fixed part and the colour information, which must fill the tag."""
    _expect(tag, FRAMEBUFFER, "a framebuffer")
    at = FRAMEBUFFER_FIXED_SIZE
    if tag.size < at:
        raise Malformed(f"framebuffer tag at {tag.offset}: size {tag.size}, shorter than {at}")
    address, pitch, width, height, bpp, fb_type, _ = _FRAMEBUFFER.unpack_from(tag.data, HEADER_SIZE)
    if fb_type == RGB:
        _exact(tag, at + _RGB.size, "RGB framebuffer")
        colour = RGBFields(*_RGB.unpack_from(tag.data, at))
    elif fb_type == EGA_TEXT:
        _exact(tag, at, "EGA text framebuffer")
        colour = None
    elif fb_type == INDEXED:
        if tag.size < at + _PALETTE_COUNT.size:
            raise Malformed(f"indexed framebuffer tag at {tag.offset}: size {tag.size}, "
                            "no room for its palette's count")
        count, = _PALETTE_COUNT.unpack_from(tag.data, at)
        at += _PALETTE_COUNT.size
        _exact(tag, at + count * _PALETTE_ENTRY.size, f"indexed framebuffer of {count} colours")
        colour = tuple(_PALETTE_ENTRY.unpack_from(tag.data, at + i * _PALETTE_ENTRY.size)
                       for i in range(count))
    else:
        raise Malformed(f"framebuffer tag at {tag.offset}: framebuffer type {fb_type}")
    return Framebuffer(address, pitch, width, height, bpp, fb_type, colour)
