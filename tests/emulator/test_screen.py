"""The screen console image's own machine code under the emulator, whose
write check allows the image's writable memory and the one framebuffer
region the emulator grants from the boot information by its own rules.
Hostile framebuffer tags are granted nothing, and the image still halts:
it wrote no byte outside its own memory. Framebuffers that pass are painted
as the host build paints them: the same console bytes, and the same
picture from tools/emulate --screen as from tools/replay --screen."""

import os
import struct
import subprocess
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import standalone  # first: run directly, it sets the path and the first stage
from harness import bootinfo, elf, fixtures
from harness.bootinfo import END_TAG as END
from harness.bootinfo import structure, tag
from harness.buildtree import Build
from test_emulate import BUILD, EMULATE, FOUR_GIB, IMAGE, REPLAY, TREE

SCREEN_IMAGE = Path(os.environ.get("KESTRUNE_SCREEN_IMAGE", Build(BUILD / "screen").image))
REPLAY_SCREEN = TREE.program("kestrune_replay_screen")
AT = 0x10000
MIB = 1 << 20
# Where the valid framebuffers lie: above the RAM the memory map gives.
FB = 0xFD000000
RAM_END = 128 * MIB
XRGB = (16, 8, 8, 8, 0, 8)


def framebuffer(address=FB, pitch=None, width=64, height=32, bpp=32, kind=1, fields=XRGB):
    if pitch is None:
        pitch = width * (2 if kind == 2 else (bpp + 7) // 8)
    colour = bootinfo.rgb(*fields) if kind == bootinfo.RGB else b""
    return bootinfo.framebuffer(address, pitch, width, height, bpp, kind, colour)


RAM = bootinfo.memory_map([(0, 0x9FC00, 1), (MIB, RAM_END - MIB, 1), (0xFFFC0000, 0x40000, 2)])


def boot_information(fb, *more):
    return structure(RAM, *more, fb, END)


def symbol(name):
    return elf.read(SCREEN_IMAGE).symbol(name)


def run(tool, blob, *options, at=AT):
    """(exit code, console bytes, stderr text, PNG bytes or None)."""
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        (work / "bi.bin").write_bytes(blob)
        png = work / "screen.png"
        argv = [str(tool), "--at", hex(at), *options]
        if "--screen" in options:
            argv[argv.index("--screen") + 1] = str(png)
        done = subprocess.run(argv + [str(work / "bi.bin")], capture_output=True, timeout=300)
        return (done.returncode, done.stdout, done.stderr.decode(errors="replace"),
                png.read_bytes() if png.exists() else None)


def emulate(blob, *options, at=AT):
    return run(EMULATE, blob, "--image", str(SCREEN_IMAGE), *options, at=at)


def hostile():
    """(name, boot information, the emulator's refusal) of every framebuffer
    the screen must not take."""
    image = min(s.start for s in elf.read(SCREEN_IMAGE).loads())
    stack = symbol("_ZN12_GLOBAL__N_112kernel_stackE")
    return [
        ("address 0", boot_information(framebuffer(address=0)), "starts at address 0"),
        ("over the image", boot_information(framebuffer(address=image)), "overlaps the image"),
        ("over the stack", boot_information(framebuffer(address=stack - 64 * 4)),
         "overlaps the image"),
        ("over the boot information", boot_information(framebuffer(address=AT + 64)),
         "overlaps the boot information"),
        ("inside available RAM", boot_information(framebuffer(address=64 * MIB)),
         "overlaps available RAM"),
        ("its end over the image", boot_information(framebuffer(address=MIB - 4096)),
         "overlaps the image"),
        ("under 1 MiB, in available RAM", boot_information(framebuffer(address=0x8000)),
         "overlaps available RAM"),
        ("past 4 GiB", boot_information(framebuffer(address=FOUR_GIB - 4096)),
         "does not end below 4 GiB"),
        ("above 4 GiB", boot_information(framebuffer(address=FOUR_GIB)),
         "does not end below 4 GiB"),
        ("pitch 0", boot_information(framebuffer(pitch=0)), "less than a row"),
        ("pitch smaller than a row", boot_information(framebuffer(pitch=64 * 4 - 1)),
         "less than a row"),
        ("width 0", boot_information(framebuffer(width=0, pitch=256)), "width or height is 0"),
        ("height 0", boot_information(framebuffer(height=0)), "width or height is 0"),
        ("huge width", boot_information(framebuffer(width=0xFFFFFFFF, pitch=0xFFFFFFFF)),
         "less than a row"),
        ("huge height", boot_information(framebuffer(height=0xFFFFFFFF)),
         "does not end below 4 GiB"),
        ("bpp 0", boot_information(framebuffer(bpp=0)), "0 bits per pixel"),
        ("bpp 8, RGB", boot_information(framebuffer(bpp=8, fields=(5, 3, 2, 3, 0, 2))),
         "8 bits per pixel"),
        ("bpp 33", boot_information(framebuffer(bpp=33)), "33 bits per pixel"),
        ("a field past the pixel", boot_information(framebuffer(fields=(28, 8, 8, 8, 0, 8))),
         "outside the pixel"),
        ("a field of no bits", boot_information(framebuffer(fields=(16, 8, 8, 0, 0, 8))),
         "outside the pixel"),
        ("a field past 16 bits", boot_information(framebuffer(bpp=16, fields=(12, 5, 5, 6, 0, 5))),
         "outside the pixel"),
        ("EGA text of bpp 8", boot_information(framebuffer(address=0xB8000, width=80, height=25,
                                                           kind=2, bpp=8, pitch=160),
                                               ), "8 bits per pixel"),
        ("indexed", boot_information(framebuffer(kind=0, bpp=8, fields=(0, 0, 0, 0, 0, 0))),
         "neither RGB nor EGA text"),
        # Entries of 16 bytes: no room for their type.
        ("untyped memory map",
         structure(tag(bootinfo.MEMORY_MAP, struct.pack("<II", 16, 0) + bytes(16)), framebuffer(),
                   END), "too short to have a type"),
        # The entry that ends the memory map's tag is read as every other.
        ("in available RAM of the map's last entry",
         structure(bootinfo.memory_map([(0, 0x9FC00, 1), (MIB, RAM_END - MIB, 1),
                                        (FB, 16 * MIB, 1)]), framebuffer(), END),
         "overlaps available RAM"),
        # An entry's end is taken at 2^64 when base + length would pass it.
        ("in available RAM ending past 2^64",
         structure(bootinfo.memory_map([(0, 0x9FC00, 1), (FB - MIB, (1 << 64) - FB + MIB + 0x1000, 1),
                                        (0xFFFC0000, 0x40000, 2)]), framebuffer(), END),
         "overlaps available RAM"),
        # The walk keeps the last framebuffer: an earlier valid one is not it.
        ("a hostile tag after a valid one", boot_information(framebuffer(address=0),
                                                             framebuffer()),
         "starts at address 0"),
        # The screen image's walk of many tags fits its instruction budget,
        # framebuffer or none: the run halts, and the refusal is the one said.
        ("indexed, after 1000 unknown tags",
         boot_information(framebuffer(kind=0, bpp=8, fields=(0, 0, 0, 0, 0, 0)), *UNKNOWN[1000]),
         "neither RGB nor EGA text"),
        ("address 0, after 4000 unknown tags",
         boot_information(framebuffer(address=0), *UNKNOWN[4000]), "starts at address 0"),
    ]


# Structures of the screen image's costliest walk, no framebuffer among
# them: every 8-byte tag it does not know is a line of its own.
UNKNOWN = {count: [tag(42)] * count for count in (1000, 4000)}
NO_FRAMEBUFFER = [(f"no framebuffer, {count} unknown tags", structure(*tags, END))
                  for count, tags in UNKNOWN.items()]


# Framebuffers that pass, of each kind the console paints.
VALID = [
    ("32 bpp", boot_information(framebuffer())),
    ("32 bpp BGR, pitch past the row", boot_information(framebuffer(pitch=300,
                                                                     fields=(0, 8, 8, 8, 16, 8)))),
    ("24 bpp", boot_information(framebuffer(bpp=24, width=40))),
    ("16 bpp", boot_information(framebuffer(bpp=16, fields=(11, 5, 5, 6, 0, 5)))),
    ("15 bpp BGR", boot_information(framebuffer(bpp=15, fields=(0, 5, 5, 5, 10, 5)))),
    ("wider fields", boot_information(framebuffer(fields=(20, 10, 10, 10, 0, 10)))),
    ("EGA text", boot_information(framebuffer(address=0xB8000, width=80, height=25, kind=2,
                                              bpp=16))),
    ("EGA text, 40 x 10", boot_information(framebuffer(address=0xB8000, width=40, height=10,
                                                       kind=2, bpp=16, pitch=100))),
    ("right below 4 GiB", boot_information(framebuffer(address=FOUR_GIB - 64 * 4 * 32))),
    ("right after available RAM", boot_information(framebuffer(address=RAM_END))),
    ("no memory map", structure(framebuffer(address=RAM_END), END)),
    # Its first page is the boot information's last: read there, written
    # only past it.
    ("on the boot information's page", structure(framebuffer(address=AT + 0x100), END)),
    # The walk ends where the total size says: a tag placed past it is not
    # the framebuffer, the one before it is.
    ("a hostile tag past the total size", boot_information(framebuffer())
     + framebuffer(address=0) + END),
    # The host build paints what the captured loaders handed over.
    ("GRUB BIOS", fixtures.get("grub-bios").blob()),
    ("GRUB BIOS, 1024 x 768 x 32", fixtures.get("grub-bios-rgb").blob()),
    ("GRUB UEFI x64, the screen image's own boot", fixtures.get("grub-efi-x86_64-screen").blob()),
]


def parallel(function, cases):
    with ThreadPoolExecutor(max_workers=4) as pool:
        return list(pool.map(function, cases))


class HostileFramebuffersAreGrantedNothing(unittest.TestCase):
    def test_each_halts_having_written_nowhere_else(self):
        cases = hostile()
        results = parallel(lambda case: (emulate(case[1], "--screen", "PNG"),
                                         run(REPLAY_SCREEN, case[1])), cases)
        for (name, blob, refusal), (emulated, replayed) in zip(cases, results):
            with self.subTest(framebuffer=name):
                code, console, errors, png = emulated
                # Nothing is granted: any write to the framebuffer, or
                # anywhere else outside the image's memory, fails the run.
                self.assertIn("--screen: its framebuffer is refused: ", errors)
                self.assertIn(refusal, errors)
                self.assertNotIn("wrote", errors)
                self.assertEqual(code, 2, errors)
                self.assertIsNone(png)
                self.assertEqual(replayed[0], 0, replayed[2])
                self.assertEqual(console, replayed[1], "console bytes")

    def test_without_screen_the_run_halts(self):
        # The refusal above is the one of --screen; the run itself ends well,
        # with the host build's console.
        cases = [case[:2] for case in hostile()[:3] + hostile()[-2:]] + NO_FRAMEBUFFER
        results = parallel(lambda case: (emulate(case[1]), run(REPLAY_SCREEN, case[1])), cases)
        for (name, blob), (emulated, replayed) in zip(cases, results):
            with self.subTest(framebuffer=name):
                code, console, errors, _ = emulated
                self.assertEqual(code, 0, errors)
                self.assertEqual(replayed[0], 0, replayed[2])
                self.assertEqual(console, replayed[1], "console bytes")
                self.assertTrue(console.endswith(b"[FATAL] kernel unexpectedly exited\n"))


class ValidFramebuffersArePaintedAsTheHostBuildPaints(unittest.TestCase):
    def test_the_same_console_and_the_same_picture(self):
        results = parallel(lambda case: (emulate(case[1], "--screen", "PNG"),
                                         run(REPLAY_SCREEN, case[1], "--screen", "PNG")), VALID)
        for (name, blob), (emulated, replayed) in zip(VALID, results):
            with self.subTest(framebuffer=name):
                self.assertEqual(emulated[0], 0, emulated[2])
                self.assertEqual(replayed[0], 0, replayed[2])
                self.assertEqual(emulated[1], replayed[1], "console bytes")
                self.assertIsNotNone(emulated[3])
                self.assertEqual(emulated[3], replayed[3], "the screen's picture")

    def test_a_pitch_that_spreads_the_screen_over_2_gib(self):
        # Granted whole, its pages made as they are written: the picture
        # is of the rows the console paints, however far apart they lie.
        blob = structure(framebuffer(address=0x40000000, pitch=1 << 20, width=64, height=2000),
                         END)
        code, console, errors, png = emulate(blob, "--screen", "PNG")
        self.assertEqual(code, 0, errors)
        # (tools/replay --screen holds at most 1 GiB of video memory: the
        # default build's console stands in for it.)
        self.assertEqual(console, run(REPLAY, blob)[1])
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">II", png[16:24]), (64, 2000))

    def test_the_default_image_is_granted_no_framebuffer(self):
        # Only the screen console image may paint: the default one, on the
        # same boot information, neither paints nor is offered a screen.
        code, _, errors, png = run(EMULATE, VALID[0][1], "--image", str(IMAGE), "--screen", "PNG")
        self.assertEqual(code, 2)
        self.assertIn("is not the screen console image", errors)
        self.assertIsNone(png)
        code, console, errors, _ = run(EMULATE, VALID[0][1], "--image", str(IMAGE))
        self.assertEqual(code, 0, errors)

    def test_screen_runs_the_screen_image_by_default(self):
        blob = VALID[0][1]
        named = emulate(blob, "--screen", "PNG")
        alone = run(EMULATE, blob, "--screen", "PNG")
        self.assertEqual(alone[0], 0, alone[2])
        self.assertEqual(alone, named)


if __name__ == "__main__":
    standalone.main()
