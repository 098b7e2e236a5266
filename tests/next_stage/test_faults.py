"""A next stage that faults, or never returns, under a real loader: built
as a user's next stage is built (into its own image and boot image), booted
under GRUB BIOS. A fault ends in the first stage's exception report, with
the faulting instruction's address, after everything the first stage
wrote; a stage that never returns ends at the boot tool's time-out, its
own line the last the console got. What the first stage wrote is the
replay of the boot's own boot information, with the stock next stage."""

import os
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

from harness import elf
from harness.buildtree import Build, default_build
from harness.timeouts import scaled

REPO = Path(__file__).resolve().parents[2]
BUILD = default_build()
STAGES = Path(os.environ.get("KESTRUNE_NEXT_STAGES", BUILD.dir / "tests" / "next_stage"))
FINAL = b"[FATAL] kernel unexpectedly exited\n"


def digits(value, positions):
    if value == 0:
        return b"0" + b"\0" * (positions - 1)
    text = str(value).encode()
    return b"\0" * (positions - len(text)) + text


def report(vector, eip, name):
    """The first stage's report of an exception without an error code."""
    return (b"[ERROR] Exception vector: " + digits(vector, 3) + b"\n"
            + b"[ERROR] Exception EIP: " + digits(eip, 20) + b"\n"
            + b"[ERROR] Exception CS: " + digits(0x08, 10) + b"\n"
            + b"[FATAL] " + name + b"\n")


def stage_tree(name):
    """A next stage's image directory: its image is the shipped kind."""
    return Build(STAGES / name, first_stage=False)


def tool(name, *argv, timeout):
    # These images carry their own next stage: the first stage's
    # selection must not move the tools off them.
    env = dict(os.environ, KESTRUNE_FIRST_STAGE="0")
    return subprocess.run([str(REPO / "tools" / name), *map(str, argv)], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)


def stock_replay(boot_info, at):
    """The first stage's stream on `boot_info` at `at`, with the stock next stage."""
    replayed = subprocess.run([str(BUILD.program("kestrune_replay")), "--at", hex(at),
                               str(boot_info)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert replayed.returncode == 0, replayed.stderr.decode(errors="replace")
    assert replayed.stdout.endswith(FINAL)
    return replayed.stdout[:-len(FINAL)]


# name, vector, the exception's name in the fatal line
FAULTS = (
    ("invalid_opcode", 6, b"invalid opcode"),
    ("divide_error", 0, b"divide error"),
)


class FaultsUnderGrubBios(unittest.TestCase):
    def test_a_fault_ends_in_the_exception_report(self):
        for name, vector, fatal in FAULTS:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                tree = stage_tree(name)
                fault = elf.read(tree.image).symbol("next_stage_fault")
                self.assertIsNotNone(fault, "the stage marks its faulting instruction")
                captured = Path(tmp) / "boot.bin"
                console = Path(tmp) / "console"
                done = tool("capture", "--loader", "grub-bios", "--build-dir", tree.dir,
                            "--no-build", "-o", captured, "--console", console,
                            timeout=scaled(180))
                self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
                at = int(re.search(rb"at address (0x[0-9a-f]+)", done.stdout).group(1), 16)
                self.assertEqual(console.read_bytes(),
                                 stock_replay(captured, at) + report(vector, fault, fatal))


class NeverReturnsUnderGrubBios(unittest.TestCase):
    def test_the_boot_ends_at_its_time_out(self):
        tree = stage_tree("never_returns")
        done = tool("boot", "--build-dir", tree.dir, "--no-build", "--timeout", "8",
                    timeout=scaled(120))
        self.assertEqual(done.returncode, 1)
        self.assertRegex(done.stderr.decode(errors="replace"),
                         r"^boot: timed out after 8 s waiting for the kernel to halt "
                         r"\([0-9]+ console bytes captured\)\n$")
        # Everything the first stage writes, its framebuffer report last,
        # then the stage's own line, and no stop.
        self.assertTrue(done.stdout.endswith(b"[DEBUG] Framebuffer length: " + digits(32, 20)
                                             + b"\n[INFO] next stage spins\n"),
                        done.stdout[-200:])


if __name__ == "__main__":
    unittest.main()
