"""tools/replay --screen on the GRUB x86_64 UEFI capture of the screen
console image (1024x768x32): the picture it draws is, pixel for pixel,
QEMU's screendump of the boot it was captured from, and its console that
boot's, without booting anything (tests/fixtures/fixtures.json)."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import standalone  # first: run directly, it sets the path and the first stage
from harness import fixtures

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import screen_text  # noqa: E402

CAPTURE = fixtures.get("grub-efi-x86_64-screen")


class ScreenCapture(unittest.TestCase):
    def test_replay_draws_the_screendump_of_the_captured_boot(self):
        with tempfile.TemporaryDirectory(prefix="kestrune-screen-fixture-") as tmp:
            picture = Path(tmp) / "screen.png"
            ran = subprocess.run([str(REPO / "tools" / "replay"), "--no-build", "--at",
                                  hex(CAPTURE.address), "--screen", str(picture), str(CAPTURE.bin)],
                                 capture_output=True, timeout=120)
            self.assertEqual(ran.returncode, 0, ran.stderr)
            drawn = screen_text.read_png(picture.read_bytes())
        self.assertEqual(ran.stdout, CAPTURE.console.read_bytes())
        dumped = screen_text.read_png(CAPTURE.screen.read_bytes())
        self.assertEqual(drawn[:2], (1024, 768))
        self.assertEqual(drawn, dumped)

    def test_the_screendump_shows_the_tail_of_the_console(self):
        console = CAPTURE.console.read_bytes()
        found = screen_text.decode_png(CAPTURE.screen.read_bytes())
        self.assertIsNone(screen_text.difference(found, screen_text.layout(console, 128, 48)))


if __name__ == "__main__":
    standalone.main()
