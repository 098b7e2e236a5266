"""The PC image (pc/: the serial and the screen console) under the emulator
with a COM1 that is always ready, and the host build of the same two
consoles (tools/replay --serial-out), on every framebuffer the screen
console refuses: the framebuffers of the end-to-end screen boots, the
real captures GRUB hands no framebuffer or an indexed one in, and the
refusals those do not reach. COM1 names why in one line, "[WARN] Screen
not used: " and the words, where the screen is taken (right after the
walk's lines), and is otherwise the debug console as terminal text; the
debug console is the default image's, byte for byte; and the emulated
image and the host build send the same bytes to both ports. A
framebuffer the console takes gets no such line."""

import dataclasses
import os
import struct
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import standalone  # first: run directly, it sets the path and the first stage
from harness import bootinfo, elf, fixtures
from harness.buildtree import Build
from test_emulate import EMULATE, IMAGE, REPO, TREE
from test_serial import terminal_text

sys.path.insert(0, str(REPO / "tests/e2e"))
import screen_boots  # noqa: E402  (the end-to-end boots' framebuffers)

PC_IMAGE = Path(os.environ.get("KESTRUNE_PC_IMAGE", Build(TREE.dir / "pc").image))
REPLAY_PC = TREE.program("kestrune_replay_pc")
AT = screen_boots.FIXTURE_AT

WALKED = b"[DEBUG] Bootloader information has been successfully loaded\n\n"
REFUSED = b"[WARN] Screen not used: "


def with_stack(tag):
    """The end-to-end case over the stack, at this image's stack."""
    if tag.address is not None:
        return tag
    stack = elf.read(PC_IMAGE).symbol("_ZN12_GLOBAL__N_112kernel_stackE")
    return dataclasses.replace(tag, address=stack)


def untyped_map():
    """A sound framebuffer after a memory map of 16-byte entries: a base and
    a length, no type."""
    entries = struct.pack("<QQ", 0, 0x9FC00)
    mmap = bootinfo.tag(bootinfo.MEMORY_MAP, struct.pack("<II", 16, 0) + entries)
    framebuffer = bootinfo.framebuffer(screen_boots.RAM_SCREEN, 2560, 640, 480, 32, bootinfo.RGB,
                                       bootinfo.rgb(16, 8, 8, 8, 0, 8))
    return bootinfo.structure(mmap, framebuffer, bootinfo.END_TAG)


EFI_X64 = fixtures.get("grub-efi-x86_64")
EFI_IA32 = fixtures.get("grub-efi-ia32")
INDEXED = fixtures.get("grub-efi-x86_64-indexed")


def cases():
    """(name, boot information, address, the words COM1 must say, or None
    where the screen is taken)."""
    Tag = screen_boots.Tag
    found = [(f"refused.{name}", screen_boots.boot_info(with_stack(tag)), AT, words)
             for name, (tag, words) in screen_boots.REFUSED.items()]
    found += [(f"accepted.{name}", screen_boots.boot_info(tag), AT, None)
              for name, tag in screen_boots.ACCEPTED.items()]
    found += [
        ("grub-efi-x86_64.bin", EFI_X64.blob(), EFI_X64.address,
         "the loader handed over no framebuffer"),
        ("grub-efi-ia32.bin", EFI_IA32.blob(), EFI_IA32.address,
         "the loader handed over no framebuffer"),
        ("grub-efi-x86_64-indexed.bin", INDEXED.blob(), INDEXED.address, "the framebuffer has indexed colour"),
        # Placed below the image: where GRUB put it lies in the PC image's
        # statics.
        ("grub-bios.bin", fixtures.get("grub-bios").blob(), AT, None),
        ("narrower than a character", screen_boots.boot_info(Tag(0x800000, 28, 7, 480, 32)), AT,
         "the framebuffer is smaller than one character"),
        ("15 pixels high", screen_boots.boot_info(Tag(0x800000, 2560, 640, 15, 32)), AT,
         "the framebuffer is smaller than one character"),
        ("15 bpp with a pitch of one byte a pixel",
         screen_boots.boot_info(Tag(0x800000, 127, 64, 32, 15, fields=screen_boots.RGB555)), AT,
         "the framebuffer's pitch is below a row"),
        ("EGA text of 8 bpp", screen_boots.boot_info(Tag(screen_boots.EGA, 160, 80, 25, 8, kind=2)),
         AT, "the framebuffer's depth is not one the console paints"),
        ("ending at the kernel's first byte",
         screen_boots.boot_info(Tag(0x100000 - 8191, 256, 64, 32, 32)), AT,
         "the framebuffer overlaps the kernel's memory"),
        ("ending at the boot information's first byte",
         screen_boots.boot_info(Tag(AT - 8191, 256, 64, 32, 32)), AT,
         "the framebuffer overlaps the boot information"),
        ("a memory map without entry types", untyped_map(), AT,
         "a memory map's entries are too short to have types"),
    ]
    return found


def run(tool, blob, at, *options, com1=False):
    """(exit code, debug console bytes, COM1 bytes or None, stderr text);
    with `com1`, what COM1 got."""
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        (work / "bi.bin").write_bytes(blob)
        out = work / "com1"
        argv = [str(tool), "--at", hex(at), *options]
        if com1:
            argv += ["--serial-out", str(out)]
        done = subprocess.run(argv + [str(work / "bi.bin")], capture_output=True, timeout=120)
        return (done.returncode, done.stdout, out.read_bytes() if out.exists() else None,
                done.stderr.decode(errors="replace"))


def com1_of(console, words):
    """What COM1 must get for `console`: its terminal text, with the line
    naming a refused screen after the walk's lines."""
    if words is None:
        return terminal_text(console)
    walked = console.index(WALKED) + len(WALKED)
    return terminal_text(console[:walked] + REFUSED + words.encode() + b"\n" + console[walked:])


class ThePcImageSaysWhyOnComOne(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cases = cases()
        jobs = []
        for name, blob, at, _ in cls.cases:
            jobs += [
                ("default", name, lambda b=blob, a=at: run(EMULATE, b, a, "--image", str(IMAGE))),
                ("pc", name, lambda b=blob, a=at: run(EMULATE, b, a, "--image", str(PC_IMAGE),
                                                      "--serial", "ready", com1=True)),
                ("replay", name, lambda b=blob, a=at: run(REPLAY_PC, b, a, com1=True)),
            ]
        with ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 4)) as pool:
            done = list(pool.map(lambda job: job[2](), jobs))
        cls.results = {(kind, name): result for (kind, name, _), result in zip(jobs, done)}

    def test_every_refusal_is_among_the_cases(self):
        said = {words for _, _, _, words in self.cases if words is not None}
        self.assertEqual(len(said), 13, sorted(said))

    def test_the_debug_console_is_the_default_images(self):
        for name, _, _, _ in self.cases:
            with self.subTest(name):
                code, default, _, errors = self.results[("default", name)]
                self.assertEqual(code, 0, errors)
                for kind in ("pc", "replay"):
                    code, console, _, errors = self.results[(kind, name)]
                    self.assertEqual(code, 0, f"{kind}: {errors}")
                    self.assertEqual(console, default, kind)

    def test_com1_names_a_refused_screen_where_it_is_taken(self):
        for name, _, _, words in self.cases:
            with self.subTest(name):
                _, console, emulated, _ = self.results[("pc", name)]
                _, _, replayed, _ = self.results[("replay", name)]
                expected = com1_of(console, words)
                self.assertEqual(emulated, expected, "tools/emulate's COM1")
                self.assertEqual(replayed, expected, "tools/replay's COM1")
                self.assertEqual(emulated.count(REFUSED), 0 if words is None else 1)


if __name__ == "__main__":
    standalone.main()
