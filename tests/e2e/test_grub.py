"""The image booted as a user boots it: GRUB BIOS from the build's ISO."""

import unittest

import standalone  # first: run directly, it sets the path and the first stage
import harness
from support import PREFIXES, UNEXPECTEDLY_EXITED, debug, digits, u32_field, usize_field

# GRUB BIOS on QEMU's standard VGA hands over an EGA text framebuffer.
EGA_REPORT = (debug(b"Framebuffer width: ", u32_field(80))
              + debug(b"Framebuffer height: ", u32_field(25))
              + debug(b"Framebuffer pitch: ", u32_field(160))
              + debug(b"Framebuffer address: ", usize_field(0xB8000))
              + debug(b"Framebuffer bpp: ", digits(16, 3))
              + debug(b"Framebuffer type: ", digits(2, 3))
              + debug(b"Framebuffer length: ", usize_field(32)))


def setUpModule():
    global RESULT
    RESULT = harness.boot(harness.Request("grub-bios"))


class GrubBiosBoot(unittest.TestCase):
    def test_ends_in_the_one_final_stop(self):
        console = RESULT.console
        self.assertTrue(console.endswith(UNEXPECTEDLY_EXITED), console[-200:])
        self.assertEqual(console.count(b"[FATAL] "), 1)

    def test_every_line_is_a_prefixed_line_or_blank(self):
        console = RESULT.console
        self.assertTrue(console.endswith(b"\n"))
        lines = console[:-1].split(b"\n")
        self.assertNotIn(b"\r", console)
        for line in lines:
            self.assertTrue(line == b"" or line.startswith(PREFIXES), line)

    def test_walks_the_boot_information_then_reports_the_text_framebuffer(self):
        console = RESULT.console
        self.assertTrue(console.startswith(b"[DEBUG] Total boot info length is "), console[:80])
        tail = (debug(b"Bootloader information has been successfully loaded") + b"\n"
                + EGA_REPORT + UNEXPECTEDLY_EXITED)
        self.assertTrue(console.endswith(tail), console[-len(tail) - 40:])

    def test_halted_for_good_even_after_an_nmi(self):
        # boot() has sent the NMI and seen no byte and no wake-up after it.
        self.assertTrue(RESULT.registers.dead_halt)
        self.assertTrue(RESULT.after_nmi.dead_halt)
        # It did arrive: the kernel's handler never returns, so the frame
        # the processor pushed for it stays on the stack.
        self.assertLess(RESULT.after_nmi["ESP"], RESULT.registers["ESP"])


if __name__ == "__main__":
    standalone.main()
