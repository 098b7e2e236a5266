"""What make bench reads from QEMU's instruction trace and how it tells a
live boot's information from the capture's: the trace line of a block QEMU
stopped before running is no instruction, and a difference is named by
where it lies."""

import sys
import unittest

import standalone  # first: run directly, it sets the path and the first stage
from cases import REPO
from harness import bootinfo, fixtures

sys.path.insert(0, str(REPO / "bench"))
import bench  # noqa: E402


def trace(pc):
    return f"Trace 0: 0x7f9b640046c0 [00000000/{pc:08x}/000000b0/ff000201] ".encode()


def stopped(pc):
    return f"Stopped execution of TB chain before 0x7f9b640046c0 [{pc:08x}] ".encode()


class Trace(unittest.TestCase):
    def test_a_block_stopped_before_it_ran_counts_once(self):
        lines = [trace(0x100810), trace(0x10081C), stopped(0x10081C), trace(0x10081C), trace(0x10081E)]
        self.assertEqual(bench.executed(lines), [0x100810, 0x10081C, 0x10081E])

    def test_repeated_lines_of_a_rep_instruction_all_count(self):
        lines = [trace(0x100AA9)] * 3 + [trace(0x100AAB)]
        self.assertEqual(bench.executed(lines), [0x100AA9] * 3 + [0x100AAB])

    def test_a_stop_line_for_another_block_takes_nothing_away(self):
        lines = [trace(0x100810), stopped(0x100900), trace(0x100815)]
        self.assertEqual(bench.executed(lines), [0x100810, 0x100815])


class HowItDiffers(unittest.TestCase):
    CAPTURED = fixtures.get("grub-bios")
    CAPTURE = CAPTURED.blob()

    def test_the_same_bytes_at_the_same_address(self):
        self.assertEqual(bench.how_it_differs((self.CAPTURED.address, self.CAPTURE), self.CAPTURE),
                         "the same bytes at the same address")

    def test_address_and_bytes_are_named_by_tag_and_padding(self):
        blob = bytearray(self.CAPTURE)
        blob[3] ^= 1        # the header's total_size
        blob[20] ^= 1       # the padding after the load base tag (type 21, at 8, 12 bytes)
        blob[16] ^= 1       # the load base tag itself
        at = self.CAPTURED.address + 0x10
        self.assertEqual(bench.how_it_differs((at, bytes(blob)), self.CAPTURE),
                         f"at {at:#x}, the capture at {self.CAPTURED.address:#x}; 3 bytes differ: "
                         "1 in the header, 1 in tag type 21, 1 in the padding after tag type 21")
        first = bootinfo.parse(self.CAPTURE).tags[0]
        self.assertEqual((first.offset, first.type, first.size), (8, 21, 12))

    def test_a_longer_structure_names_both_sizes(self):
        self.assertEqual(bench.how_it_differs((self.CAPTURED.address, self.CAPTURE + b"\0" * 8),
                                              self.CAPTURE),
                         f"{len(self.CAPTURE) + 8} bytes, the capture {len(self.CAPTURE)}")


if __name__ == "__main__":
    standalone.main()
