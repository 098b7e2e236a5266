"""The screen console image (the switch-on build in the tree's screen/) on
real loaders and on framebuffer tags of every kind, good and hostile.

- Under GRUB BIOS, GRUB x86_64 UEFI and GRUB i386 UEFI (QEMU, -vga std) the
  boot is made by tools/capture, which dumps the boot information at
  `_start` and saves the screen at the stop: the screendump, read back cell
  by cell against the font, is the tail of the debug console laid out by
  the console's rule, colours included; tools/replay --screen of the dump
  draws the very same picture, pixel for pixel; and the replay's console is
  the boot's.
- The image for a real PC (the tree's pc/, with COM1 as well) boots the
  same way under each of the three from a CD and from a USB stick: painted
  as the screen image is, and COM1 ends with the whole log as terminal
  text. Under OVMF x64 with virtio-gpu, whose firmware driver has no
  framebuffer in memory, GRUB hands over one at address 0: the kernel
  leaves the screen alone (nothing of the console's font is on it), its
  debug console is still the replay's of its own capture, and COM1 has the
  one line more that says why, where the screen is taken.
- Under Bochs (GRUB BIOS) the framebuffer is read from video memory at the
  stop (Bochs has no screendump) and read back the same way.
- Through the test loader, framebuffer tags in fixtures: guest memory is
  (its first 16 MiB) read at the kernel's entry (QEMU's gdb stub stops it
  there) and again at the halt. A tag the console accepts (EGA text, RGB at each depth, BGR, a
  pitch beyond the row) changes video memory only inside its region, and
  what it holds there reads back as the console's text; a tag it refuses
  changes nothing outside the kernel's own memory, its region included
  (where that is RAM: a region past 4 GiB starts in the firmware's ROM).
  The image's read-only segments are unchanged either way.

CTest runs one case per test (KESTRUNE_SCREEN_CASE names it), so that the
boots run side by side; without it every case runs here, in turn."""

import dataclasses
import os
import subprocess
import tempfile
import unittest
from dataclasses import dataclass
from pathlib import Path

import harness
import screen_text
from harness import bootinfo, elf, pause
from stream import check_replays_itself, parse
from support import BUILD, REPLAY, before_kernel, capture, ctest_lists_every, made_once, scaled

SCREEN_BUILD = harness.Build(Path(os.environ.get("KESTRUNE_SCREEN_BUILD", BUILD.dir / "screen")))
PC_BUILD = harness.Build(Path(os.environ.get("KESTRUNE_PC_BUILD", BUILD.dir / "pc")))

MIB = 1 << 20
KERNEL_MEMORY = (0x100000, 0x200000)  # the image, its statics and its stack
FIXTURE_AT = harness.DEFAULT_ADDRESS
RAM_SCREEN = 0x800000  # RAM no memory map of these fixtures mentions
EGA = 0xB8000

# Guest memory compared before and after: the first 16 MiB, which hold the
# IVT, the BIOS data, the fixture, the EGA text buffer, the kernel and
# every region of these tags that lies in RAM.
COMPARED = (0, 16 * MIB)

STANDARD = ((16, 8), (8, 8), (0, 8))
BGR = ((0, 8), (8, 8), (16, 8))
RGB565 = ((11, 5), (5, 6), (0, 5))
RGB555 = ((10, 5), (5, 5), (0, 5))


# --- Fixtures ----------------------------------------------------------------

@dataclass(frozen=True)
class Tag:
    address: int
    pitch: int
    width: int
    height: int
    bpp: int
    kind: int = 1  # 1 RGB, 2 EGA text
    fields: tuple = STANDARD
    # (base, length) ranges a memory-map tag calls available RAM.
    available: tuple = ()

    @property
    def region(self):
        return self.address, self.pitch * self.height


def boot_info(tag):
    colour = bootinfo.rgb(*(v for f in tag.fields for v in f)) if tag.kind == bootinfo.RGB else b""
    framebuffer = bootinfo.framebuffer(tag.address, tag.pitch, tag.width, tag.height, tag.bpp,
                                       tag.kind, colour)
    memory_map = bootinfo.memory_map([(base, length, 1) for base, length in tag.available])
    return bootinfo.structure(memory_map if tag.available else b"", framebuffer, bootinfo.END_TAG)


def kernel_stack():
    image = elf.read(SCREEN_BUILD.image)
    return next(s.value for s in image.symbols() if "kernel_stack" in s.name)


# Framebuffers the console paints, and those it must leave alone, each
# otherwise a good one.
ACCEPTED = {
    "ega-text": Tag(EGA, 160, 80, 25, 16, kind=2),
    "rgb-32-pitch-beyond-the-row": Tag(RAM_SCREEN, 640 * 4 + 256, 640, 480, 32),
    "bgr-24": Tag(RAM_SCREEN, 800 * 3, 800, 600, 24, fields=BGR),
    "rgb-16": Tag(RAM_SCREEN, 640 * 2, 640, 480, 16, fields=RGB565),
    "rgb-15": Tag(RAM_SCREEN, 640 * 2, 640, 480, 15, fields=RGB555),
}
# Each with the reason the host build's screen console gives for it, the
# words the PC image writes on COM1 for it.
ADDRESS_0 = "the framebuffer is at address 0"
KERNEL = "the framebuffer overlaps the kernel's memory"
BOOT_INFORMATION = "the framebuffer overlaps the boot information"
AVAILABLE = "the framebuffer overlaps available RAM"
PAST_4_GIB = "the framebuffer is not below 4 GiB"
PITCH = "the framebuffer's pitch is below a row"
ZERO_SIZE = "the framebuffer's width or height is 0"
DEPTH = "the framebuffer's depth is not one the console paints"
FIELD = "a colour field of the framebuffer is empty or outside the pixel"
REFUSED = {
    "address-0": (Tag(0, 2560, 640, 480, 32), ADDRESS_0),
    "over-the-image": (Tag(KERNEL_MEMORY[0], 2560, 640, 480, 32), KERNEL),
    # At the kernel's stack, filled in by tag_of.
    "over-the-stack": (Tag(None, 32, 8, 16, 32), KERNEL),
    "over-the-boot-information": (Tag(FIXTURE_AT - 2560 * 2, 2560, 640, 32, 32), BOOT_INFORMATION),
    "inside-available-ram": (Tag(RAM_SCREEN, 2560, 640, 480, 32,
                                 available=((KERNEL_MEMORY[1], 0x7E00000),)), AVAILABLE),
    "past-4-gib": (Tag(0xFFF00000, 2560, 640, 480, 32), PAST_4_GIB),
    "above-4-gib": (Tag(1 << 32, 2560, 640, 480, 32), PAST_4_GIB),
    "pitch-0": (Tag(RAM_SCREEN, 0, 640, 480, 32), PITCH),
    "pitch-below-a-row": (Tag(RAM_SCREEN, 640 * 4 - 4, 640, 480, 32), PITCH),
    "width-0": (Tag(RAM_SCREEN, 2560, 0, 480, 32), ZERO_SIZE),
    "height-0": (Tag(RAM_SCREEN, 2560, 640, 0, 32), ZERO_SIZE),
    "width-huge": (Tag(RAM_SCREEN, 2560, 0xFFFFFFFF, 480, 32), PITCH),
    "height-huge": (Tag(RAM_SCREEN, 2560, 640, 0xFFFFFFFF, 32), PAST_4_GIB),
    "bpp-0": (Tag(RAM_SCREEN, 2560, 640, 480, 0), DEPTH),
    "bpp-8-rgb": (Tag(RAM_SCREEN, 640, 640, 480, 8, fields=((5, 3), (2, 3), (0, 2))), DEPTH),
    "bpp-33": (Tag(RAM_SCREEN, 640 * 5, 640, 480, 33), DEPTH),
    "field-outside-the-pixel": (Tag(RAM_SCREEN, 2560, 640, 480, 32,
                                    fields=((28, 8), (8, 8), (0, 8))), FIELD),
    "field-empty": (Tag(RAM_SCREEN, 2560, 640, 480, 32, fields=((16, 0), (8, 8), (0, 8))), FIELD),
}
GRUB = ("grub-bios", "grub-efi-x64", "grub-efi-ia32")
# The PC image under each firmware, from the media a PC boots it from.
PC = {f"pc.{loader}.{medium}": (loader, medium) for loader in GRUB for medium in ("cd", "usb")}
PC_VIRTIO_GPU = "pc.grub-efi-x64.virtio-gpu"
CASES = (*GRUB, "bochs", *PC, PC_VIRTIO_GPU, *(f"accepted.{n}" for n in ACCEPTED),
         *(f"refused.{n}" for n in REFUSED))

# Where the kernel takes the screen: after the walk, before the report.
FRAMEBUFFER_REPORT = b"[DEBUG] Framebuffer width: "


def refusal_line(words):
    """The line the PC image writes on COM1 alone for a framebuffer it
    refuses, in the words the host build gives as its reason."""
    return b"[WARN] Screen not used: " + words.encode() + b"\n"


def tag_of(case):
    kind, name = case.split(".", 1)
    tag = ACCEPTED[name] if kind == "accepted" else REFUSED[name][0]
    if tag.address is None:
        tag = dataclasses.replace(tag, address=kernel_stack())
    return tag


# --- Memory before and after -------------------------------------------------

def read_only_segments():
    image = elf.read(SCREEN_BUILD.image)
    return [(s.start, image.data[s.offset:s.offset + s.filesz]) for s in image.loads()
            if s.filesz and not s.flags & elf.PF_W]


def boot_through_the_test_loader(tag):
    """Boots the screen image on the tag's fixture; returns the result and
    the compared memory as it was at the kernel's entry and at the halt."""
    entry = elf.read(SCREEN_BUILD.image).entry
    before = {}

    def at_entry(paused):
        before["memory"] = paused.read_physical(*COMPARED)

    result = pause.boot(entry, at_entry, harness.Request(
        fixture=boot_info(tag), image=SCREEN_BUILD.image, timeout=scaled(60), dump=COMPARED),
        build=BUILD, name="_start")
    return result, before["memory"], result.dump


def outside_the_kernel(memory):
    """The compared memory without the kernel's own, which it writes."""
    return memory[:KERNEL_MEMORY[0]] + memory[KERNEL_MEMORY[1]:]


def changes(address, before, after):
    """The first and last changed address, or None."""
    if before == after:
        return None
    changed = [i for i in range(min(len(before), len(after))) if before[i] != after[i]]
    return (address + changed[0], address + changed[-1]) if changed else (address, address)


# --- The tests ---------------------------------------------------------------

class ScreenBoot(unittest.TestCase):
    def check_screen(self, found, console, columns, rows):
        expected = screen_text.layout(console, columns, rows)
        self.assertIsNone(screen_text.difference(found, expected))

    def check_image_unchanged(self, after):
        for address, in_file in read_only_segments():
            self.assertIsNone(changes(address, in_file, after[address:address + len(in_file)]),
                              "the image's read-only segment")

    def grub(self, loader, build=SCREEN_BUILD, medium="cd"):
        """A captured boot of `build`'s image, its screen painted; with COM1
        when the image has one to write."""
        with tempfile.TemporaryDirectory(prefix="kestrune-screen-") as tmp:
            picture = Path(tmp) / "screen.png"
            captured = capture(loader, tmp, "--build-dir", build.dir, "--medium", medium,
                               "--screenshot", picture, serial=build is PC_BUILD)
            shot = picture.read_bytes()
            blob, replayed = Path(tmp) / "captured.bin", Path(tmp) / "replayed.png"
            blob.write_bytes(captured.blob)
            replay = subprocess.run([str(REPLAY), "--no-build", "--at", hex(captured.address),
                                     "--screen", str(replayed), str(blob)],
                                    capture_output=True, timeout=scaled(60))
            self.assertEqual(replay.returncode, 0, replay.stderr)
            drawn = replayed.read_bytes()
        framebuffer = parse(captured.console).framebuffer
        self.assertEqual((framebuffer["type"], framebuffer["bpp"]), (1, 32), framebuffer)
        width, height, _ = screen_text.read_png(shot)
        self.assertEqual((width, height), (framebuffer["width"], framebuffer["height"]))
        self.check_screen(screen_text.decode_png(shot), captured.console,
                          *screen_text.grid_of(width, height))
        # The host build paints the same boot information into the same
        # picture, and writes the same console.
        self.assertEqual(replay.stdout, captured.console)
        self.assertEqual(captured.replay.stdout, captured.console)
        self.assertEqual(screen_text.read_png(drawn), screen_text.read_png(shot))
        return captured

    def pc(self, loader, medium):
        captured = self.grub(loader, PC_BUILD, medium)
        # COM1 ends with the whole log as terminal text, and has it once.
        self.assertNotIn(b"[DEBUG] ", before_kernel(captured))

    def pc_virtio_gpu(self):
        captured, shot = virtio_gpu_boot()
        check_replays_itself(self, captured)
        self.assertEqual(parse(captured.console).framebuffer["address"], 0)
        # The screen holds nothing in the console's font: every cell is
        # blank or no glyph of it (QEMU's own words on a display the
        # firmware's driver left without a picture).
        found = screen_text.decode_png(shot)
        cells = {character for row in found for character, _ in row}
        self.assertEqual(cells - {b" ", b"!"}, set(), [screen_text.render(row) for row in found])

    def bochs(self):
        # GRUB BIOS on Bochs's VBE sets the mode asked for, its linear
        # framebuffer at Bochs's fixed address.
        width, height, pitch, address = 1024, 768, 4096, 0xE0000000
        result = harness.boot(harness.Request("bochs", timeout=scaled(120),
                                              dump=(address, pitch * height)), build=SCREEN_BUILD)
        framebuffer = parse(result.console).framebuffer
        self.assertEqual(framebuffer, {"width": width, "height": height, "pitch": pitch,
                                       "address": address, "bpp": 32, "type": 1, "length": 38})
        found = screen_text.decode_memory(result.dump, width, height, pitch, 32, STANDARD)
        self.check_screen(found, result.console, *screen_text.grid_of(width, height))

    def accepted(self, tag):
        result, before, after = boot_through_the_test_loader(tag)
        parse(result.console)
        start, size = tag.region
        end = start + size
        self.assertTrue(end <= KERNEL_MEMORY[0] or start >= KERNEL_MEMORY[1])
        # Outside the region nothing changed, the kernel's own memory apart;
        # inside it did.
        self.assertIsNone(changes(0, outside_the_kernel(before[:start] + bytes(size) + before[end:]),
                                  outside_the_kernel(after[:start] + bytes(size) + after[end:])))
        inside = after[start:end]
        self.assertIsNotNone(changes(start, before[start:end], inside))
        if tag.kind == 1:
            # The pitch's padding beyond each row stays as it was.
            row = tag.width * ((tag.bpp + 7) // 8)
            for y in range(tag.height):
                line = start + y * tag.pitch
                self.assertEqual(after[line + row:line + tag.pitch],
                                 before[line + row:line + tag.pitch], f"row {y}")
            found = screen_text.decode_memory(inside, tag.width, tag.height, tag.pitch, tag.bpp,
                                              tag.fields)
            self.check_screen(found, result.console, *screen_text.grid_of(tag.width, tag.height))
        else:
            found = screen_text.decode_text_buffer(inside, tag.width, tag.height, tag.pitch)
            self.check_screen(found, result.console, tag.width, tag.height)
        self.check_image_unchanged(after)

    def refused(self, tag, reason):
        result, before, after = boot_through_the_test_loader(tag)
        parse(result.console)
        self.assertIsNone(changes(0, outside_the_kernel(before), outside_the_kernel(after)))
        # Its console is the host build's for the same boot information,
        # whose screen console refuses the framebuffer too, for the reason
        # the case is named after.
        with tempfile.TemporaryDirectory(prefix="kestrune-screen-") as tmp:
            fixture, picture = Path(tmp) / "fixture.bin", Path(tmp) / "screen.png"
            fixture.write_bytes(boot_info(tag))
            replay = subprocess.run([str(REPLAY), "--no-build", "--at", hex(FIXTURE_AT),
                                     "--screen", str(picture), str(fixture)],
                                    capture_output=True, timeout=scaled(60))
            self.assertFalse(picture.exists())
        self.assertEqual(replay.returncode, 2, replay.stderr)
        self.assertIn(reason, replay.stderr.decode())
        self.assertEqual(replay.stdout, result.console)
        self.check_image_unchanged(after)

    def test_ctest_runs_every_case(self):
        ctest_lists_every(self, "KESTRUNE_SCREEN_CASES", CASES)

    def test_the_screen_at_the_stop(self):
        chosen = os.environ.get("KESTRUNE_SCREEN_CASE")
        if chosen is not None and chosen not in CASES:
            self.fail(f"KESTRUNE_SCREEN_CASE={chosen} is none of {', '.join(CASES)}")
        for case in [chosen] if chosen else CASES:
            with self.subTest(case):
                if case in GRUB:
                    self.grub(case)
                elif case in PC:
                    self.pc(*PC[case])
                elif case == PC_VIRTIO_GPU:
                    self.pc_virtio_gpu()
                elif case == "bochs":
                    self.bochs()
                elif case.startswith("accepted."):
                    self.accepted(tag_of(case))
                else:
                    self.refused(tag_of(case), REFUSED[case.split(".", 1)[1]][1])

    def test_com1_says_why_the_screen_is_left_alone(self):
        if os.environ.get("KESTRUNE_SCREEN_CASE", PC_VIRTIO_GPU) != PC_VIRTIO_GPU:
            self.skipTest(f"a boot of {PC_VIRTIO_GPU} only")
        captured, _ = virtio_gpu_boot()
        at = captured.console.index(FRAMEBUFFER_REPORT)
        told = captured.console[:at] + refusal_line(ADDRESS_0) + captured.console[at:]
        self.assertNotIn(b"[DEBUG] ", before_kernel(captured, told))


MADE = {}


def virtio_gpu_boot():
    """The PC image captured under OVMF x64 with virtio-gpu, with COM1, and
    its screen at the stop (PNG), made once for the tests of it."""
    def make():
        with tempfile.TemporaryDirectory(prefix="kestrune-screen-") as tmp:
            picture = Path(tmp) / "screen.png"
            captured = capture("grub-efi-x64", tmp, "--build-dir", PC_BUILD.dir, "--display",
                               "virtio-gpu", "--screenshot", picture, serial=True)
            return captured, picture.read_bytes()
    return made_once(MADE, PC_VIRTIO_GPU, make)


if __name__ == "__main__":
    unittest.main()
