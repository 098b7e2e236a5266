"""tools/replay --screen on the GRUB x86_64 UEFI capture of the screen
console image (1024x768x32): the picture it draws is, pixel for pixel,
QEMU's screendump of the boot it was captured from, and its console that
boot's, without booting anything (tests/fixtures/README.md)."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import screen_text  # noqa: E402

FIXTURES = REPO / "tests" / "fixtures"
CAPTURE = FIXTURES / "grub-efi-x86_64-screen.bin"
CAPTURED_AT = "0x15000"


class ScreenCapture(unittest.TestCase):
    def test_replay_draws_the_screendump_of_the_captured_boot(self):
        with tempfile.TemporaryDirectory(prefix="kestrune-screen-fixture-") as tmp:
            picture = Path(tmp) / "screen.png"
            ran = subprocess.run([str(REPO / "tools" / "replay"), "--no-build", "--at", CAPTURED_AT,
                                  "--screen", str(picture), str(CAPTURE)],
                                 capture_output=True, timeout=120)
            self.assertEqual(ran.returncode, 0, ran.stderr)
            drawn = screen_text.read_png(picture.read_bytes())
        self.assertEqual(ran.stdout, CAPTURE.with_suffix(".console").read_bytes())
        dumped = screen_text.read_png(CAPTURE.with_suffix(".png").read_bytes())
        self.assertEqual(drawn[:2], (1024, 768))
        self.assertEqual(drawn, dumped)

    def test_the_screendump_shows_the_tail_of_the_console(self):
        console = CAPTURE.with_suffix(".console").read_bytes()
        found = screen_text.decode_png(CAPTURE.with_suffix(".png").read_bytes())
        self.assertIsNone(screen_text.difference(found, screen_text.layout(console, 128, 48)))


if __name__ == "__main__":
    unittest.main()
