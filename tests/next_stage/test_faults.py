"""A next stage that faults, or never returns, under a real loader: built
as a user's next stage is built (into its own image and boot image), booted
under GRUB BIOS. A fault ends in the first stage's exception report, with
the faulting instruction's address, after everything the first stage
wrote; a stage that never returns ends at the boot tool's time-out, its
own line the last the console got. What the first stage wrote is the
replay of the boot's own boot information, with the stock next stage.

The same stages under the tools: built into tools/replay's program (the
kernel's sources on the host), a fault is a signal, which ends the run in
one line with status 2 and no core file; under tools/emulate (the image's
own code) the processor exception, or the stray access, ends the run in
the emulator's one line, with the faulting instruction's address. Both
keep what the first stage wrote. A stage that never returns ends at
tools/emulate's instruction budget, and under tools/replay at a stop
signal, in one line with status 128 + N."""

import json
import os
import re
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import standalone  # first: run directly, it sets the path and the first stage
from harness import elf, fixtures
from harness.buildtree import Build, default_build
from harness.timeouts import scaled
from support import digits, report

REPO = Path(__file__).resolve().parents[2]
BUILD = default_build()
STAGES = Path(os.environ.get("KESTRUNE_NEXT_STAGES", BUILD.dir / "tests" / "next_stage"))
FINAL = b"[FATAL] kernel unexpectedly exited\n"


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


CAPTURED = fixtures.get("grub-bios")
FIXTURE = CAPTURED.bin
FIXTURE_AT = CAPTURED.address


def run_in(directory, argv):
    return subprocess.run([str(a) for a in argv], cwd=directory, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=scaled(60))


# name, the host's signal under replay, emulate's line (EIP as {eip}), and
# where the EIP stands from the faulting instruction
TOOL_FAULTS = (
    ("invalid_opcode", r"SIGILL \(illegal instruction\)",
     r"processor exception 6 \(invalid opcode\) \(eip {eip}\)", 0),
    ("divide_error", r"SIGFPE \(arithmetic error, such as a divide by zero\)",
     r"processor exception 0 \(divide error\) \(eip {eip}\)", 0),
    # A trap: EIP is the next instruction's.
    ("breakpoint", r"SIGTRAP \(trap, such as an int3\)",
     r"processor exception 3 \(breakpoint\) \(eip {eip}\)", 1),
    ("wild_write", r"SIGSEGV \(invalid memory access\)",
     r"the image wrote 4 bytes at 0xfffff000, outside its writable segment \(eip {eip}\)", 0),
)


class FaultsUnderTheTools(unittest.TestCase):
    def test_replay_ends_a_fault_in_one_line_without_a_core(self):
        first_stage = stock_replay(FIXTURE, FIXTURE_AT)
        for name, host_signal, _, _ in TOOL_FAULTS:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                done = run_in(tmp, [STAGES / f"replay_{name}", "--at", hex(FIXTURE_AT), FIXTURE])
                errors = done.stderr.decode(errors="replace")
                self.assertEqual(done.returncode, 2, errors)
                self.assertRegex(errors, rf"^replay: the run raised {host_signal}: the kernel's "
                                         r"code faulted on the host\n$")
                self.assertEqual(done.stdout, first_stage, "what the first stage wrote")
                self.assertEqual(os.listdir(tmp), [], "a core file or anything else left")

    def test_replay_json_says_the_fault_as_the_run_s_stop(self):
        done = run_in(STAGES, [STAGES / "replay_divide_error", "--json", "--at",
                               hex(FIXTURE_AT), FIXTURE])
        self.assertEqual(done.returncode, 2)
        document = json.loads(done.stdout)
        self.assertFalse(document["halted"])
        self.assertTrue(document["stop"].startswith("the run raised SIGFPE"), document["stop"])
        self.assertEqual(done.stderr.decode(), f"replay: {document['stop']}\n")

    def test_emulate_ends_a_fault_in_its_own_line(self):
        first_stage = stock_replay(FIXTURE, FIXTURE_AT)
        for name, _, line, after in TOOL_FAULTS:
            with self.subTest(name):
                tree = stage_tree(name)
                eip = elf.read(tree.image).symbol("next_stage_fault") + after
                done = run_in(STAGES, [BUILD.program("kestrune_emulate"), "--image", tree.image,
                                       "--at", hex(FIXTURE_AT), FIXTURE])
                errors = done.stderr.decode(errors="replace")
                self.assertEqual(done.returncode, 2, errors)
                self.assertRegex(errors, "^emulate: " + line.format(eip=hex(eip)) + "\n$")
                self.assertEqual(done.stdout, first_stage, "what the first stage wrote")


class OtherHardwareUnderTheTools(unittest.TestCase):
    """A next stage that writes a port beyond the kernel's seams (the
    PIC's): the tools end the run at that write, each in its own line,
    after what the first stage wrote."""

    def test_replay_and_emulate_stop_at_the_write(self):
        first_stage = stock_replay(FIXTURE, FIXTURE_AT)
        tree = stage_tree("pic")
        runs = {
            "replay": ([STAGES / "replay_pic"],
                       r"^replay: the run wrote 0xff to port 0x21, not the debug console's: on the "
                       r"host nothing is behind it \(hardware beyond the kernel's seams runs only "
                       r"under a real loader\)\n$"),
            "emulate": ([BUILD.program("kestrune_emulate"), "--image", tree.image],
                        r"^emulate: the image wrote 1 byte to port 0x21, not a byte to the debug "
                        r"console \(eip 0x[0-9a-f]+\)\n$"),
        }
        for name, (program, line) in runs.items():
            with self.subTest(name):
                done = run_in(STAGES, [*program, "--at", hex(FIXTURE_AT), FIXTURE])
                errors = done.stderr.decode(errors="replace")
                self.assertEqual(done.returncode, 2, errors)
                self.assertRegex(errors, line)
                self.assertEqual(done.stdout, first_stage, "what the first stage wrote")

    def test_a_real_loader_takes_it(self):
        tree = stage_tree("pic")
        done = tool("boot", "--build-dir", tree.dir, "--no-build", timeout=scaled(120))
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        self.assertTrue(done.stdout.endswith(FINAL))


def catches(pid, signum):
    """Whether the process has a handler for `signum`."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("SigCgt:"):
            return (int(line.split()[1], 16) >> (signum - 1)) & 1 == 1
    return False


class NeverReturnsUnderTheTools(unittest.TestCase):
    SPINS = b"[INFO] next stage spins\n"

    def test_emulate_ends_at_its_budget_and_says_how_to_raise_it(self):
        for budget in (None, "5000000"):
            with self.subTest(budget=budget):
                done = run_in(STAGES, [BUILD.program("kestrune_emulate"), "--image",
                                       stage_tree("never_returns").image,
                                       *(["--max-instructions", budget] if budget else []),
                                       "--at", hex(FIXTURE_AT), FIXTURE])
                errors = done.stderr.decode(errors="replace")
                self.assertEqual(done.returncode, 2, errors)
                self.assertRegex(errors, rf"^emulate: the image did not halt within "
                                         rf"{budget or '[0-9]+'} instructions \(eip 0x[0-9a-f]+\); "
                                         r"a next stage that does more work needs more "
                                         r"\(--max-instructions N\)\n$")
                self.assertTrue(done.stdout.endswith(self.SPINS), done.stdout[-100:])

    def test_replay_ends_at_a_stop_signal(self):
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signum.name):
                process = subprocess.Popen([str(STAGES / "replay_never_returns"), "--at",
                                            hex(FIXTURE_AT), str(FIXTURE)],
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                deadline = time.monotonic() + scaled(30)
                while not catches(process.pid, signum) and time.monotonic() < deadline:
                    time.sleep(0.01)
                process.send_signal(signum)
                out, err = process.communicate(timeout=scaled(30))
                self.assertEqual(process.returncode, 128 + signum, err)
                self.assertEqual(err.decode(), f"replay: stopped by {signum.name} during the run, "
                                               "before the kernel's stop\n")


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
    standalone.main()
