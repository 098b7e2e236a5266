"""The image on every loader and firmware it is made for: GRUB BIOS, GRUB
x86_64 UEFI and GRUB i386 UEFI in QEMU, and GRUB BIOS in Bochs.

Each QEMU loader is booted once, by tools/capture: the boot information is
dumped at `_start` and the same boot runs on to the halt, so its console
stream and the replay of that very boot information on the host build must
agree byte for byte, whatever the build. Bochs, which has no gdb stub to
stop it at `_start`, is booted once through the harness and its memory
read after the halt: the kernel never writes its boot information, so the
replay of what lies there must give the same stream. The four boots run
side by side."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

import standalone  # first: run directly, it sets the path and the first stage
import harness
from harness import bootinfo
from stream import FRAMEBUFFER, Malformed, parse, tags_of
from support import BOOT, REPLAY, UNEXPECTEDLY_EXITED, capture, outcome, scaled, side_by_side

CAPTURED = ("grub-bios", "grub-efi-x64", "grub-efi-ia32")
UEFI = ("grub-efi-x64", "grub-efi-ia32")

# 80x25 EGA text at 0xB8000, two bytes a cell, in a framebuffer tag of 32
# bytes: what GRUB BIOS hands over on QEMU's and on Bochs's VGA.
EGA_TEXT = {"width": 80, "height": 25, "pitch": 160, "address": 0xB8000, "bpp": 16,
            "type": 2, "length": 32}
FRAMEBUFFER_EXPECTED = {"grub-bios": EGA_TEXT, "bochs": EGA_TEXT,
                        "grub-efi-x64": None, "grub-efi-ia32": None}


# Where GRUB places Bochs's boot information: past the image, above 1 MiB.
BOCHS_DUMP = (0x100000, 0x100000)

MEMORY_KINDS = {"available", "reserved", "ACPI reclaimable", "ACPI NVS", "defective", "unknown"}


def memory_map_entries(blob):
    """How many entries the memory-map tag of a blob holds, read here."""
    for tag in bootinfo.parse(blob).of_type(bootinfo.MEMORY_MAP):
        return len(bootinfo.memory_map_of(tag).entries)
    return 0


# --- The boots, made once and side by side -----------------------------------

BOOTS = {}


def setUpModule():
    tmp = Path(tempfile.mkdtemp(prefix="kestrune-loaders-"))
    jobs = {name: (lambda name=name: capture(name, tmp, draw_map=True)) for name in CAPTURED}
    jobs["bochs"] = lambda: harness.boot(harness.Request("bochs", dump=BOCHS_DUMP))

    BOOTS.update(side_by_side(jobs))
    shutil.rmtree(tmp, ignore_errors=True)


def booted(test, name):
    return outcome(test, BOOTS, name)


class EveryLoader(unittest.TestCase):
    def test_each_stream_is_whole_and_has_no_error_line(self):
        for name in (*CAPTURED, "bochs"):
            with self.subTest(name):
                console = booted(self, name).console
                self.assertNotIn(b"[ERROR] ", console)
                walk = parse(console)
                self.assertGreater(len(walk.tags), 1)

    def test_framebuffer_lines_by_loader(self):
        # The image requests no framebuffer: GRUB under UEFI then sets no
        # mode and hands over no tag; under BIOS it leaves the text mode.
        for name, expected in FRAMEBUFFER_EXPECTED.items():
            with self.subTest(name):
                self.assertEqual(parse(booted(self, name).console).framebuffer, expected)

    def test_qemu_streams_equal_the_replay_of_their_own_capture(self):
        for name in CAPTURED:
            with self.subTest(name):
                captured = booted(self, name)
                self.assertEqual(captured.replay.returncode, 0, captured.replay.stderr)
                self.assertEqual(captured.replay.stdout, captured.console)

    def test_qemu_streams_walk_the_captured_tags(self):
        for name in CAPTURED:
            with self.subTest(name):
                captured = booted(self, name)
                walk = parse(captured.console)
                self.assertEqual(walk.root, captured.address)
                self.assertEqual(walk.total, len(captured.blob))
                self.assertEqual(bootinfo.total_size(captured.blob), len(captured.blob))
                self.assertEqual(walk.tags, tags_of(captured.blob, captured.address))

    def test_uefi_boots_carry_the_efi_tags_and_the_walk_passes_them_over(self):
        # 11/12: EFI system table (32/64-bit), 17: EFI memory map.
        for name, system_table in (("grub-efi-x64", 12), ("grub-efi-ia32", 11)):
            with self.subTest(name):
                types = {tag.type for tag in parse(booted(self, name).console).tags}
                self.assertLessEqual({system_table, 17}, types)
                self.assertNotIn(FRAMEBUFFER, types)

    def test_capture_draws_one_map_rectangle_per_entry_of_the_boot(self):
        svg = "{http://www.w3.org/2000/svg}"
        for name in CAPTURED:
            with self.subTest(name):
                captured = booted(self, name)
                rects = [r for r in ET.fromstring(captured.map).iter(f"{svg}rect")
                         if r.get("class") == "region"]
                drawn = sorted((int(r.get("data-start"), 16), int(r.get("data-end"), 16))
                               for r in rects if r.get("data-kind") == "boot information")
                self.assertEqual(drawn, [(captured.address,
                                          captured.address + len(captured.blob))])
                entries = [r for r in rects if r.get("data-kind") in MEMORY_KINDS]
                self.assertEqual(len(entries), memory_map_entries(captured.blob))


class Bochs(unittest.TestCase):
    def test_ends_in_a_dead_halt_right_after_a_hlt(self):
        result = booted(self, "bochs")
        self.assertEqual(result.loader, "bochs")
        self.assertTrue(result.registers.dead_halt, result.registers.text)
        self.assertFalse(result.registers["EFL"] & 0x200)
        self.assertIsNone(result.after_nmi)

    def test_stream_equals_the_replay_of_the_boot_information_left_in_memory(self):
        result = booted(self, "bochs")
        walk = parse(result.console)
        start, length = BOCHS_DUMP
        self.assertLessEqual(start, walk.root)
        self.assertLessEqual(walk.root + walk.total, start + length)
        blob = result.dump[walk.root - start:walk.root - start + walk.total]
        self.assertEqual(bootinfo.total_size(blob), walk.total)
        with tempfile.TemporaryDirectory(prefix="kestrune-bochs-") as tmp:
            path = Path(tmp) / "bochs.bin"
            path.write_bytes(blob)
            replay = subprocess.run([str(REPLAY), "--no-build", "--at", hex(walk.root), str(path)],
                                    capture_output=True, timeout=scaled(60))
        self.assertEqual(replay.returncode, 0, replay.stderr)
        self.assertEqual(replay.stdout, result.console)
        self.assertEqual(walk.tags, tags_of(blob, walk.root))

    def test_a_boot_that_does_not_halt_in_time_is_a_timeout(self):
        ran = subprocess.run([sys.executable, str(BOOT), "--no-build", "--loader", "bochs",
                              "--timeout", "0.2"], capture_output=True, timeout=scaled(60))
        self.assertEqual(ran.returncode, 1, ran.stderr)
        self.assertRegex(ran.stderr, rb"^boot: timed out after 0\.2 s waiting for the kernel")
        self.assertEqual(ran.stderr.count(b"\n"), 1, ran.stderr)

    def test_a_missing_or_failing_bochs_is_one_clear_line(self):
        cases = [("/nonexistent/bochs", 2, rb"^boot: cannot run /nonexistent/bochs: No such file or directory"),
                 ("/bin/false", 1, rb"^boot: Bochs exited \(status 1\), before the kernel halted")]
        for binary, status, message in cases:
            with self.subTest(binary):
                ran = subprocess.run([sys.executable, str(BOOT), "--no-build", "--loader", "bochs"],
                                     capture_output=True, timeout=scaled(60),
                                     env={**os.environ, "KESTRUNE_BOCHS": binary})
                self.assertEqual(ran.returncode, status, ran.stderr)
                self.assertRegex(ran.stderr, message)
                self.assertEqual(ran.stderr.count(b"\n"), 1, ran.stderr)
                self.assertEqual(ran.stdout, b"")


class StreamParser(unittest.TestCase):
    """The parser above refuses what a whole stream cannot be."""

    def test_refuses_broken_streams(self):
        good = booted(self, "grub-efi-ia32").console
        warn = good.index(b"[WARN] ")
        cases = {
            "cut before the final stop": good[:-len(UNEXPECTEDLY_EXITED)],
            "a tag's warning dropped": good[:warn] + good[good.index(b"\n", warn) + 1:],
            "an error line inserted": good.replace(b"\n\n", b"\n[ERROR] x\n\n", 1),
            "bytes after the final stop": good + b"\n",
            "a digit field with a leading zero": good.replace(b"\0" * 8 + b"12",
                                                              b"\0" * 7 + b"012", 1),
        }
        self.assertNotEqual(cases["a digit field with a leading zero"], good)
        parse(good)
        for name, stream in cases.items():
            with self.subTest(name):
                self.assertRaises(Malformed, parse, stream)


if __name__ == "__main__":
    standalone.main()
