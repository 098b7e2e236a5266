"""tools/emulate: the built image's own machine code on any boot information
at any address, against tools/replay (the host build of the same sources),
byte for byte; its refusals of bad input; and each of its checks catching
a misbehaving image."""

import os
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

import standalone  # first: run directly, it sets the path and the first stage
from harness import bootinfo, elf, fixtures
from harness.bootinfo import END_TAG as END
from harness.bootinfo import structure, tag
from harness.buildtree import Build

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("KESTRUNE_BUILD", REPO / "build"))
# The first stage's programs and image under CTest.
TREE = Build(BUILD)
EMULATE = TREE.program("kestrune_emulate")
REPLAY = TREE.program("kestrune_replay")
IMAGE = TREE.image
MISBEHAVING = Path(os.environ.get("KESTRUNE_MISBEHAVING",
                                  BUILD / "tests/emulator/misbehaving.elf"))
# The same stand-in with its writable segment on a page of its own.
MISBEHAVING_PAGED = Path(os.environ.get("KESTRUNE_MISBEHAVING_PAGED",
                                        BUILD / "tests/emulator/misbehaving_paged.elf"))
FOUR_GIB = 1 << 32


def run(tool, blob, at=None, *options):
    """(exit code, stdout bytes, stderr text) of one tool on `blob`."""
    with tempfile.NamedTemporaryFile(suffix=".bin") as f:
        f.write(blob)
        f.flush()
        argv = [str(tool), *options]
        if at is not None:
            argv += ["--at", hex(at)]
        done = subprocess.run(argv + [f.name], capture_output=True, timeout=120)
    return done.returncode, done.stdout, done.stderr.decode(errors="replace")


GRUB_BIOS = fixtures.get("grub-bios")


def corpus():
    """(name, blob) of structures that take the walk down its main roads."""
    b = bootinfo
    rgb = b.framebuffer(0xFD000000, 4096, 1024, 768, 32, b.RGB, b.rgb(16, 8, 8, 8, 0, 8))
    ega = b.framebuffer(0xB8000, 160, 80, 25, 16, b.EGA_TEXT)
    palette = b.framebuffer(0xA0000, 320, 320, 200, 8, b.INDEXED, b.palette([(0, 0, 0)] * 2))
    mmap = b.memory_map([(0, 0x9FC00, 1)] * 2)
    return [
        ("minimal", structure(END)),
        ("grub-bios", GRUB_BIOS.blob()),
        ("strings", structure(b.command_line(b"console=ttyS0"), b.boot_loader_name(b"GRUB 2.06"),
                              END)),
        ("string-without-zero", structure(tag(b.COMMAND_LINE, b"abc"), END)),
        ("meminfo-mmap", structure(b.basic_memory(639, 130048), mmap, END)),
        ("framebuffers", structure(ega, rgb, palette, END)),
        ("unknown-and-bootdev", structure(tag(b.MODULE), tag(42, b"x" * 5),
                                          tag(b.BOOT_DEVICE, bytes(12)), END)),
        ("no-end-tag", structure(b.basic_memory(1, 2))),
        ("overrunning-tag", structure(tag(b.COMMAND_LINE, b"abcdefgh", size=4000))),
        ("short-total", structure(bytes(7), total=15)),
        ("bad-end-size", structure(tag(b.END, bytes(8)))),
        ("mmap-zero-entry-size", structure(tag(b.MEMORY_MAP, bytes(8)), END)),
        ("fb-type-3", structure(b.framebuffer(0, 1, 1, 1, 8, 3), END)),
        # The structure claims more than the file holds: placed, the kernel decides.
        ("claims-past-4gib", structure(b.basic_memory(1, 2), total=0x2000)),
    ]


def image_end():
    return max(s.end for s in elf.read(IMAGE).loads())


def placements(blob):
    """Addresses across the 32-bit space where `blob` fits."""
    length = len(blob) + (-len(blob) % 8)
    above_image = (image_end() + 7) & ~7
    return [0x0, 0x1000, 0x10000, 0x100000 - length, above_image, 0x7FF000, 0x10000000,
            0x7FFFFFF8, 0xC0000000, 0xFFFFF000 if length <= 0x1000 else 0xFFF00000,
            FOUR_GIB - length]


class SameBytesAsTheHostBuild(unittest.TestCase):
    def assert_same(self, blob, at, name):
        emulated = run(EMULATE, blob, at, "--record")
        replayed = run(REPLAY, blob, at, "--record")
        self.assertEqual(emulated[0], 0, f"{name} at {at:#x}: {emulated[2]}")
        self.assertEqual(replayed[0], 0, f"{name} at {at:#x}: {replayed[2]}")
        self.assertEqual(emulated[1], replayed[1], f"{name} at {at:#x}: console bytes")
        self.assertEqual(emulated[2], replayed[2], f"{name} at {at:#x}: record")
        return emulated

    def test_every_fixture_at_its_capture_address_and_elsewhere(self):
        captures = fixtures.captures()
        self.assertGreater(len(captures), 0)
        for capture in captures:
            blob, name = capture.blob(), capture.bin.name
            # A capture address may lie where this image is (the probe's
            # captures): a loader would not place it there.
            first = min(seg.start for seg in elf.read(IMAGE).loads())
            for at in {capture.address, 0x10000, FOUR_GIB - len(blob)}:
                if at < image_end() and first < at + len(blob):
                    continue
                with self.subTest(fixture=name, at=hex(at)):
                    code, console, _ = self.assert_same(blob, at, name)
                    if capture.console and at == capture.address:
                        self.assertEqual(console, capture.console.read_bytes(),
                                         "the captured boot's stream")

    def test_generated_corpus_across_the_address_space(self):
        for name, blob in corpus():
            for at in placements(blob):
                if name == "claims-past-4gib" and at != FOUR_GIB - len(blob):
                    continue
                with self.subTest(structure=name, at=hex(at)):
                    self.assert_same(blob, at, name)

    def test_a_claim_past_4_gib_is_walked_not_refused(self):
        name, blob = corpus()[-1]
        code, console, errors = self.assert_same(blob, FOUR_GIB - len(blob), name)
        self.assertIn(b"Total boot info length is ", console)
        self.assertIn(b"Exiting loop as current tag length would put pointer out-of-bounds", console)


class Stats(unittest.TestCase):
    def test_instructions_port_writes_and_console_bytes(self):
        code, console, errors = run(EMULATE, GRUB_BIOS.blob(), GRUB_BIOS.address, "--stats")
        self.assertEqual(code, 0, errors)
        figures = dict(re.findall(r"^(\w+) (\d+)$", errors, re.M))
        self.assertEqual(int(figures["console_bytes"]), len(console))
        # Every console text is one rep outsb: far fewer instructions than bytes.
        self.assertLess(int(figures["port_output_instructions"]), len(console) // 4)
        # At least one instruction per console byte, and a few thousand in all.
        self.assertGreater(int(figures["instructions"]), len(console))
        self.assertLess(int(figures["instructions"]), 4 * len(console))


    def test_the_budget_is_the_number_given(self):
        # The instructions before the halt are held to the budget (the halt
        # ends the run even as the one past it): one fewer, and the run
        # does not halt, the line saying the budget given.
        code, _, errors = run(EMULATE, GRUB_BIOS.blob(), None, "--stats")
        self.assertEqual(code, 0, errors)
        needed = int(re.search(r"^instructions (\d+)$", errors, re.M).group(1)) - 1
        self.assertEqual(run(EMULATE, GRUB_BIOS.blob(), None, "--max-instructions", str(needed))[0], 0)
        code, _, errors = run(EMULATE, GRUB_BIOS.blob(), None, "--max-instructions", hex(needed - 1))
        self.assertEqual(code, 2)
        self.assertRegex(errors, rf"^emulate: the image did not halt within {needed - 1} "
                                 r"instructions \(eip 0x[0-9a-f]+\); a next stage that does more "
                                 r"work needs more \(--max-instructions N\)\n$")


class Placement(unittest.TestCase):
    # Refusals of bad input are in tests/tools/test_emulate.py.

    def test_a_structure_right_below_and_right_above_the_image_is_placed(self):
        blob = structure(END)
        first = min(s.start for s in elf.read(IMAGE).loads())
        for at in (first - len(blob), (image_end() + 7) & ~7):
            with self.subTest(at=hex(at)):
                self.assertEqual(run(EMULATE, blob, at)[0], 0)


class DefaultsAreTheHarnesses(unittest.TestCase):
    """tools/replay and tools/emulate place a structure where the boot
    harness's test loader does, and hand over the same magic, when neither
    is given: a run with the harness's values given is the same run."""

    def test_default_address_and_magic(self):
        import harness
        blob = GRUB_BIOS.blob()
        given = ("--magic", hex(harness.MULTIBOOT2_MAGIC), "--record")
        for tool in (REPLAY, EMULATE):
            with self.subTest(tool=tool.name):
                alone = run(tool, blob, None, "--record")
                self.assertEqual(alone[0], 0, alone[2])
                self.assertEqual(alone, run(tool, blob, harness.DEFAULT_ADDRESS, *given))


class EachCheckCatchesAMisbehavingImage(unittest.TestCase):
    """The stand-in picks its misbehaviour from the u32 at offset 8. Each
    runs in both layouts: the writable segment sharing a page with the code,
    and the kernel's (every segment ending on the next or on a page
    boundary, the writable one on pages of its own)."""

    CASES = [
        (1, r"read 1 byte at 0x10010, outside the structure and the image"),
        (2, r"read 1 byte at 0xffff, outside the structure and the image"),
        (3, r"wrote 4 bytes at 0x10004, outside its writable segment"),
        (4, r"wrote 1 byte at 0x1000[0-9a-f]{2}, outside its writable segment"),
        (5, r"did not halt within \d+ instructions \(eip 0x[0-9a-f]+\); a next stage that does "
            r"more work needs more \(--max-instructions N\)$"),
        (6, r"ran an instruction of \d+ bytes? at 0x10000, outside its code segment"),
        (7, r"ran an instruction of \d+ bytes? at 0xc0000000, outside its code segment"),
        (8, r"wrote 1 byte to port 0x80, not a byte to the debug console"),
        (9, r"read 1 byte from port 0xe9"),
        (10, r"halted with interrupts on"),
        (11, r"processor exception 6 \(invalid opcode\) \(eip 0x[0-9a-f]+\)$"),
        (12, r"wrote 1 byte at 0x<statics_end>, outside its writable segment"),
        (13, r"ran an instruction of \d+ bytes? at 0x<statics>, outside its code segment"),
        (14, r"processor exception 0 \(divide error\) \(eip 0x[0-9a-f]+\)$"),
        (15, r"processor exception 3 \(breakpoint\) \(eip 0x[0-9a-f]+\)$"),
        (16, r"ran int 0x80 \(eip 0x[0-9a-f]+\)$"),
        (17, r"processor exception 13 \(general protection\) \(eip 0x[0-9a-f]+\)$"),
        (18, r"processor exception 14 \(page fault\) \(eip 0x[0-9a-f]+\)$"),
        (19, r"read 2 bytes at 0xc0000000, outside the structure and the image"),
        (20, r"wrote 2 bytes to port 0xe9, not a byte to the debug console"),
    ]

    def run_standin(self, behaviour, at=0x10000, image=MISBEHAVING):
        # One tag, whose type is the behaviour.
        return run(EMULATE, structure(tag(behaviour)), at, "--image", str(image))

    def test_the_stand_in_behaving_passes(self):
        for image in (MISBEHAVING, MISBEHAVING_PAGED):
            with self.subTest(image=image.name):
                code, console, errors = self.run_standin(0, image=image)
                self.assertEqual((code, console, errors), (0, b"ok\n", ""))

    def test_each_misbehaviour_is_caught_with_its_own_message(self):
        for image in (MISBEHAVING, MISBEHAVING_PAGED):
            symbols = {name: elf.read(image).symbol(name) for name in ("statics", "statics_end")}
            for behaviour, expected in self.CASES:
                with self.subTest(image=image.name, behaviour=behaviour):
                    code, console, errors = self.run_standin(behaviour, image=image)
                    self.assertNotEqual(code, 0)
                    lines = errors.splitlines()
                    self.assertEqual(len(lines), 1, errors)
                    for name, address in symbols.items():
                        expected = expected.replace(f"<{name}>", f"{address:x}")
                    self.assertRegex(lines[0], r"^emulate: " + expected
                                     if expected.startswith("processor exception")
                                     else r"^emulate: the image " + expected)

    def test_the_paged_stand_in_has_its_statics_on_a_page_of_their_own(self):
        # Else the second layout would test nothing the first does not.
        loads = elf.read(MISBEHAVING_PAGED).loads()
        self.assertEqual(loads[-1].start % 4096, 0)
        self.assertNotEqual(elf.read(MISBEHAVING).loads()[-1].start % 4096, 0)

    def test_a_read_one_byte_past_the_last_byte_below_4_gib(self):
        # The address wraps to 0 in 32 bits, where nothing is placed.
        code, _, errors = self.run_standin(1, FOUR_GIB - 16)
        self.assertNotEqual(code, 0)
        self.assertIn("read 1 byte at 0x0,", errors)

    def test_a_read_in_the_same_page_as_the_structure_is_caught(self):
        # The structure's page is mapped, the bytes around it are not part
        # of it, in either layout.
        for image in (MISBEHAVING, MISBEHAVING_PAGED):
            for behaviour, address in ((1, "0x10810"), (2, "0x107ff")):
                with self.subTest(image=image.name, behaviour=behaviour):
                    code, _, errors = self.run_standin(behaviour, 0x10800, image)
                    self.assertNotEqual(code, 0)
                    self.assertIn(f"read 1 byte at {address},", errors)

    def test_the_kernel_patched_to_halt_with_interrupts_on(self):
        image = IMAGE.read_bytes()
        # Every cli; hlt (the stop path's among them) turned into sti; hlt.
        self.assertIn(b"\xfa\xf4", image)
        patched = image.replace(b"\xfa\xf4", b"\xfb\xf4")
        with tempfile.NamedTemporaryFile(suffix=".elf") as f:
            f.write(patched)
            f.flush()
            code, console, errors = run(EMULATE, structure(END), 0x10000, "--image", f.name)
        self.assertNotEqual(code, 0)
        self.assertIn("halted with interrupts on", errors)
        self.assertTrue(console.endswith(b"[FATAL] kernel unexpectedly exited\n"))


if __name__ == "__main__":
    standalone.main()
