"""The real image through the test loader, with boot informations and
hand-over magics GRUB never makes."""

import tempfile
import unittest
from pathlib import Path

import standalone  # first: run directly, it sets the path and the first stage
import harness
from harness import fixtures
from support import UNKNOWN_BOOTLOADER, minimal_boot_info, minimal_stream, run_boot

# Captured GRUB boots: the blob, where GRUB put it, and the console of
# that boot. Placed at the same address, the image must say the same.
CAPTURES = [fixtures.get("grub-bios"), fixtures.get("grub-efi-x86_64")]


class WrongMagic(unittest.TestCase):
    def test_stops_with_unknown_bootloader_and_nothing_else(self):
        for magic in (0, 0x2BADB002, 0xDEADBEEF):
            with self.subTest(magic=hex(magic)):
                result = harness.boot(harness.Request(fixture=minimal_boot_info(), magic=magic))
                self.assertEqual(result.console, UNKNOWN_BOOTLOADER)


class MinimalBootInformation(unittest.TestCase):
    def test_exact_stream_at_the_default_and_other_addresses(self):
        # Up to the top of the RAM below 4 GiB on either chipset.
        q35_top, pc_top = (harness.memory.low_ram(m)[-1][1] for m in ("q35", "pc"))
        for at, machine in ((None, None), (0x7FFFF0, None), (q35_top - 16, None),
                            (q35_top - 16, "pc"), (pc_top - 16, "pc")):
            with self.subTest(at=at, machine=machine):
                result = harness.boot(harness.Request(fixture=minimal_boot_info(), at=at,
                                                      machine=machine))
                self.assertEqual(result.console, minimal_stream(at or harness.DEFAULT_ADDRESS))

    def test_tools_boot_streams_it_exactly_with_decimal_values(self):
        with tempfile.TemporaryDirectory() as tmp:
            fixture = Path(tmp) / "minimal.bin"
            fixture.write_bytes(minimal_boot_info())
            run = run_boot("--fixture", fixture, "--magic", 0x36D76289, "--at", 131072)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, minimal_stream(0x20000))


class CapturedBootInformation(unittest.TestCase):
    def test_reproduces_the_captured_console(self):
        for capture in CAPTURES:
            with self.subTest(capture=capture.name):
                result = harness.boot(harness.Request(fixture=capture.bin, at=capture.address))
                self.assertEqual(result.console, capture.console.read_bytes())


if __name__ == "__main__":
    standalone.main()
