"""The walk on the real image, and the host build of the same sources
agreeing with it byte for byte: a GRUB BIOS boot against the replay of the
boot information captured from that very boot, and fixture boots through
the test loader for the stops and the overrun path."""

import os
import struct
import subprocess
import tempfile
import unittest
from pathlib import Path

import standalone  # first: run directly, it sets the path and the first stage
from harness import bootinfo
from support import REPO, UNEXPECTEDLY_EXITED, debug, run_boot, scaled, u32_field, usize_field

CAPTURE = REPO / "tools/capture"
REPLAY = REPO / "tools/replay"
AT = 0x10000


def replay(blob, at):
    """tools/replay of the blob file at `at`, with the build as it is."""
    return subprocess.run([str(REPLAY), "--no-build", "--at", hex(at), str(blob)],
                          capture_output=True, timeout=scaled(60), env=os.environ)


def root_lines(total, at):
    return (debug(b"Total boot info length is ", u32_field(total))
            + debug(b"Root tag address is ", usize_field(at)) + b"\n")


def tag_lines(address, type_, size):
    return (debug(b"Tag address is ", usize_field(address))
            + debug(b"Tag type is ", u32_field(type_))
            + debug(b"Tag length is ", u32_field(size)))


OVERRUN = (b"[ERROR] Current tag length would put pointer out-of-bounds; "
           b"CONFIG_PREUSER_ERROR_ON_INVALID_LENGTH is set, continuing\n"
           b"[INFO] Exiting loop as current tag length would put pointer out-of-bounds "
           b"and CONFIG_PREUSER_EXIT_LOOP_ON_INVALID_LENGTH is set\n")
SUCCESS = debug(b"Bootloader information has been successfully loaded") + b"\n"

# The basic memory information's two values, and 4 bytes more.
MEMINFO_AND_MORE = struct.pack("<III", 639, 129916, 0)

# name, boot information, its exact console stream at AT.
FIXTURES = [
    ("a size check stops the walk",
     # Padded with bytes that are not zero, as GRUB leaves them.
     bootinfo.structure(bootinfo.tag(4, MEMINFO_AND_MORE, size=15, fill=b"\xa5"),
                        bootinfo.END_TAG),
     root_lines(40, AT) + tag_lines(AT + 8, 4, 15)
     + b"[FATAL] size of basic memory information tag != 16\n"),
    ("a memory map without a whole entry halts silently",
     bootinfo.structure(bootinfo.memory_map([]), bootinfo.END_TAG),
     root_lines(32, AT) + tag_lines(AT + 8, 6, 16)),
    ("the last tag ends at the structure's end: the overrun path",
     bootinfo.structure(bootinfo.basic_memory(639, 129916)),
     root_lines(24, AT) + tag_lines(AT + 8, 4, 16) + b"\n" + OVERRUN + SUCCESS
     + UNEXPECTEDLY_EXITED),
    ("a size that jumps over an end tag: the overrun path",
     bootinfo.structure(bootinfo.tag(42, bootinfo.END_TAG, size=0xFFFFFFF0)),
     root_lines(24, AT) + tag_lines(AT + 8, 42, 0xFFFFFFF0)
     + b"[WARN] Unknown tag type " + u32_field(42) + b"\n\n" + OVERRUN + SUCCESS
     + UNEXPECTEDLY_EXITED),
]


class ImageAndHostAgree(unittest.TestCase):
    def test_grub_bios_boot_equals_the_replay_of_its_own_capture(self):
        with tempfile.TemporaryDirectory() as tmp:
            blob, console = Path(tmp) / "boot-info.bin", Path(tmp) / "console.bin"
            captured = subprocess.run(
                [str(CAPTURE), "--no-build", "--loader", "grub-bios", "-o", str(blob),
                 "--console", str(console)], capture_output=True, text=True, timeout=scaled(120))
            self.assertEqual(captured.returncode, 0, captured.stderr)
            address = int(captured.stdout.split(" at address ")[1].split()[0], 16)
            stream = console.read_bytes()
            # A real walk and report, not an early stop.
            self.assertIn(b"[DEBUG] Framebuffer width: ", stream)
            self.assertTrue(stream.endswith(UNEXPECTEDLY_EXITED), stream[-80:])
            self.assertEqual(len(blob.read_bytes()), bootinfo.total_size(blob.read_bytes()))
            replayed = replay(blob, address)
            self.assertEqual(replayed.returncode, 0, replayed.stderr)
            self.assertEqual(replayed.stdout, stream)

    def test_fixture_boots_stop_as_the_host_build_does(self):
        for name, info, expected in FIXTURES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                blob = Path(tmp) / "boot-info.bin"
                blob.write_bytes(info)
                booted = run_boot("--fixture", blob, "--at", hex(AT))
                self.assertEqual(booted.returncode, 0, booted.stderr)
                self.assertEqual(booted.stdout, expected)
                replayed = replay(blob, AT)
                self.assertEqual(replayed.returncode, 0, replayed.stderr)
                self.assertEqual(replayed.stdout, expected)


if __name__ == "__main__":
    standalone.main()
