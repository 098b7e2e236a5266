"""Requests tools/boot refuses before starting QEMU: one line on stderr,
exit status 2, nothing on stdout, and no emulator started."""

import os
import shutil
import stat
import struct
import tempfile
import unittest
from pathlib import Path

import harness
from harness import elf
from support import BUILD, minimal_boot_info, run_boot

KERNEL = elf.read(BUILD.image).loads()
LOADER = [s for s in elf.read(BUILD.test_loader).loads() if s.memsz]
LOADER_RANGE = (min(s.start for s in LOADER), max(s.end for s in LOADER))
RAM = harness.LOADERS["test-loader"].ram


def span(start, end):
    return f"{start:#x}..{end:#x}"


class Refused(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="kestrune-requests-"))
        self.addCleanup(shutil.rmtree, self.tmp)
        self.fixture = self.tmp / "minimal.bin"
        self.fixture.write_bytes(minimal_boot_info())
        (self.tmp / "empty.bin").write_bytes(b"")
        (self.tmp / "text.elf").write_bytes(b"not an image\n")
        # The identity of a 64-bit x86-64 executable, padded to a header's size.
        (self.tmp / "elf64.elf").write_bytes(b"\x7fELF\x02\x01\x01" + bytes(9)
                                             + struct.pack("<HH", 2, 62) + bytes(44))
        # A QEMU that only records that it was started.
        self.started = self.tmp / "qemu-started"
        fake = self.tmp / "qemu"
        fake.write_text(f"#!/bin/sh\ntouch '{self.started}'\nexit 1\n")
        fake.chmod(fake.stat().st_mode | stat.S_IEXEC)
        self.env = {"KESTRUNE_QEMU": str(fake)}

    def assert_refused(self, args, message):
        run = run_boot(*args, env=self.env)
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertEqual(run.stdout, b"")
        self.assertEqual(run.stderr.decode(), f"boot: {message}\n")
        self.assertFalse(self.started.exists(), "QEMU was started")

    def test_bad_files(self):
        f = str(self.fixture)
        cases = [
            (["--fixture", self.tmp / "missing.bin"],
             f"boot information file {self.tmp / 'missing.bin'} does not exist"),
            (["--fixture", self.tmp / "empty.bin"],
             f"boot information file {self.tmp / 'empty.bin'} is empty"),
            (["--fixture", self.tmp],
             f"boot information file {self.tmp} is not a regular file"),
            (["--fixture", f, "--image", self.tmp / "text.elf"],
             f"kernel image {self.tmp / 'text.elf'} is not a 32-bit ELF file (no ELF identification)"),
            (["--fixture", f, "--image", self.tmp / "elf64.elf"],
             f"kernel image {self.tmp / 'elf64.elf'} is not a 32-bit ELF file (ELF class 2, not 1 (32-bit))"),
            (["--fixture", f, "--image", self.tmp / "missing.elf"],
             f"kernel image {self.tmp / 'missing.elf'} does not exist (build it with: make build)"),
        ]
        for args, message in cases:
            with self.subTest(args=args[1:]):
                self.assert_refused(args, message)

    def test_bad_placements(self):
        size = len(minimal_boot_info())
        code = KERNEL[1]
        ram = " and ".join(span(*r) for r in RAM)
        cases = [
            (0x10004, "address 0x10004 is not 8-byte aligned"),
            (0x0, f"boot information at {span(0, size)} overlaps the first 4 KiB (0x0..0x1000)"),
            (0xFF8, f"boot information at {span(0xFF8, 0xFF8 + size)} overlaps the first 4 KiB (0x0..0x1000)"),
            # Ending inside the kernel's first segment, and inside its code.
            (KERNEL[0].start - 8, f"boot information at {span(KERNEL[0].start - 8, KERNEL[0].start + 8)} "
                                  f"overlaps the kernel's segment {span(KERNEL[0].start, KERNEL[0].end)}"),
            (code.start & ~7, f"boot information at {span(code.start & ~7, (code.start & ~7) + size)} "
                              f"overlaps the kernel's segment {span(code.start, code.end)}"),
            (LOADER_RANGE[0], f"boot information at {span(LOADER_RANGE[0], LOADER_RANGE[0] + size)} "
                              f"overlaps the test loader ({span(*LOADER_RANGE)})"),
            (0x9FBF8, f"boot information at {span(0x9FBF8, 0x9FC08)} lies outside the guest's memory ({ram})"),
            (0xA0000, f"boot information at {span(0xA0000, 0xA0010)} lies outside the guest's memory ({ram})"),
            (RAM[-1][1], f"boot information at {span(RAM[-1][1], RAM[-1][1] + size)} "
                         f"lies outside the guest's memory ({ram})"),
            (0xFFFFFFF8, f"boot information at {span(0xFFFFFFF8, 0x100000008)} "
                         f"lies outside the guest's memory ({ram})"),
        ]
        for at, message in cases:
            with self.subTest(at=hex(at)):
                self.assert_refused(["--fixture", self.fixture, "--at", hex(at)], message)

    def test_bad_arguments(self):
        f = str(self.fixture)
        cases = [
            (["--fixture", f, "--magic", "0x1FFFFFFFF"], "argument --magic: 0x1FFFFFFFF does not fit in 32 bits"),
            (["--fixture", f, "--at", "0x"], "argument --at: '0x' is not a number (hex 0x... or decimal)"),
            (["--fixture", f, "--at", "-8"], "argument --at: '-8' is not a number (hex 0x... or decimal)"),
            (["--fixture", f, "--magic", "12ab"], "argument --magic: '12ab' is not a number (hex 0x... or decimal)"),
            (["--fixture", f, "--timeout", "0"], "argument --timeout: 0 is not a positive number of seconds"),
            (["--magic", "0"], "--magic, --at and --image need --fixture"),
            (["--loader", "test-loader"], "the test loader needs --fixture FILE"),
            (["--loader", "grub-bios", "--fixture", f],
             "the grub-bios loader makes its own hand-over: a fixture, magic or address needs the test loader"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assert_refused(args, message)

    def test_the_fake_emulator_is_used_once_a_request_is_accepted(self):
        # The counterpart of every case above: an accepted request does reach QEMU.
        run = run_boot("--fixture", self.fixture, env=self.env)
        self.assertEqual(run.returncode, 1)
        self.assertTrue(run.stderr.startswith(b"boot: QEMU exited (status 1), before the kernel halted"),
                        run.stderr)
        self.assertTrue(self.started.exists())


if __name__ == "__main__":
    unittest.main()
