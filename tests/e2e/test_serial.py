"""The serial console image (the switch-on build in the tree's serial/) on
real loaders with a COM1 that goes to a file: QEMU under GRUB BIOS and GRUB
x86_64 UEFI, and Bochs under GRUB BIOS. COM1 must end with exactly the
terminal text of the debug console; the firmware and GRUB may write to it
first. Without any serial port the run still halts with the same debug
console, and the default image leaves COM1 alone. The boots run side by
side."""

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import standalone  # first: run directly, it sets the path and the first stage
import harness
from harness import Request
from support import (BOOT, BUILD, UNEXPECTEDLY_EXITED, UNKNOWN_BOOTLOADER, before_kernel,
                     minimal_boot_info, outcome, scaled, side_by_side, terminal_text)
from test_boot_loaders import parse

SERIAL_BUILD = harness.Build(Path(os.environ.get("KESTRUNE_SERIAL_BUILD", BUILD.dir / "serial")))

WITH_COM1 = ("grub-bios", "grub-efi-x64", "bochs")


BOOTS = {}


def setUpModule():
    jobs = {(loader, "com1"): (lambda loader=loader: harness.boot(
                Request(loader, serial=True, timeout=scaled(60)), build=SERIAL_BUILD))
            for loader in WITH_COM1}
    jobs["grub-bios", "no serial port"] = lambda: harness.boot(
        Request("grub-bios", timeout=scaled(60)), build=SERIAL_BUILD)
    jobs["default image", "com1"] = lambda: harness.boot(
        Request("grub-bios", serial=True, timeout=scaled(60)), build=BUILD)
    # The test loader writes nothing to COM1: all of it is the kernel's.
    jobs["test-loader", "wrong magic"] = lambda: harness.boot(
        Request(fixture=minimal_boot_info(), magic=0, image=SERIAL_BUILD.image, serial=True,
                timeout=scaled(60)), build=BUILD)

    BOOTS.update(side_by_side(jobs))


def booted(test, *name):
    return outcome(test, BOOTS, name, " with ".join(name))


class SerialImage(unittest.TestCase):
    def test_com1_ends_with_exactly_the_terminal_text_of_the_debug_console(self):
        for loader in WITH_COM1:
            with self.subTest(loader):
                result = booted(self, loader, "com1")
                parse(result.console)
                self.assertTrue(result.serial.endswith(terminal_text(result.console)),
                                result.serial[-300:])
                self.assertTrue(result.serial.endswith(b"\r\n" + terminal_text(UNEXPECTEDLY_EXITED)))
                # The kernel's text comes once, after whatever the firmware wrote.
                self.assertNotIn(b"[DEBUG] ", before_kernel(result))

    def test_a_stop_before_any_other_line_sets_com1_up_for_its_fatal_line(self):
        result = booted(self, "test-loader", "wrong magic")
        self.assertEqual(result.console, UNKNOWN_BOOTLOADER)
        self.assertEqual(result.serial, terminal_text(UNKNOWN_BOOTLOADER))

    def test_firmware_text_on_com1_comes_only_under_uefi(self):
        # SeaBIOS, Bochs's BIOS and GRUB BIOS write nothing to COM1; OVMF
        # and GRUB under UEFI use it as a console of their own.
        self.assertEqual(before_kernel(booted(self, "grub-bios", "com1")), b"")
        self.assertEqual(before_kernel(booted(self, "bochs", "com1")), b"")
        self.assertIn(b"GRUB", before_kernel(booted(self, "grub-efi-x64", "com1")))

    def test_without_a_serial_port_it_halts_with_the_same_debug_console(self):
        # Such a boot's QEMU has no UART at all (no defaults, no -serial),
        # so the kernel's status reads find nothing there.
        with tempfile.TemporaryDirectory() as tmp:
            argv = harness.qemu_argv("grub-bios", SERIAL_BUILD, tmp, harness.Request())
        self.assertIn("-nodefaults", argv)
        self.assertNotIn("-serial", argv)
        # boot() returned: a dead halt that an NMI did not disturb.
        absent = booted(self, "grub-bios", "no serial port")
        self.assertIsNone(absent.serial)
        self.assertTrue(absent.registers.dead_halt)
        self.assertEqual(absent.console, booted(self, "grub-bios", "com1").console)


class DefaultImage(unittest.TestCase):
    def test_leaves_com1_untouched(self):
        if SERIAL_BUILD.dir == BUILD.dir:
            self.skipTest("this tree's own image is built with the serial console")
        default = booted(self, "default image", "com1")
        parse(default.console)
        # COM1 holds just what the firmware and GRUB wrote to it in the same
        # boot of the serial image.
        self.assertEqual(default.serial, before_kernel(booted(self, "grub-bios", "com1")))
        self.assertNotIn(terminal_text(UNEXPECTEDLY_EXITED), default.serial)


class BootTool(unittest.TestCase):
    def boot(self, *args):
        return subprocess.run([sys.executable, str(BOOT), "--no-build", "--build-dir",
                               str(SERIAL_BUILD.dir), *args], capture_output=True, timeout=scaled(120))

    def test_serial_to_a_file_keeps_the_debug_console_on_stdout(self):
        with tempfile.TemporaryDirectory() as tmp:
            saved = Path(tmp) / "com1.bin"
            ran = self.boot("--serial", str(saved))
            self.assertEqual(ran.returncode, 0, ran.stderr)
            parse(ran.stdout)
            self.assertEqual(saved.read_bytes(), terminal_text(ran.stdout))

    def test_serial_stdio_shows_com1_in_place_of_the_debug_console(self):
        ran = self.boot("--serial", "stdio")
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.assertEqual(ran.stdout, terminal_text(booted(self, "grub-bios", "com1").console))

    def test_a_file_that_cannot_be_written_is_refused_before_booting(self):
        ran = self.boot("--serial", "/nonexistent/dir/com1.bin")
        self.assertEqual(ran.returncode, 2, ran.stderr)
        self.assertRegex(ran.stderr, rb"^boot: --serial /nonexistent/dir/com1\.bin: there is no "
                                     rb"directory /nonexistent/dir$")
        self.assertEqual(ran.stderr.count(b"\n"), 1, ran.stderr)
        self.assertEqual(ran.stdout, b"")


if __name__ == "__main__":
    standalone.main()
