"""The harness's own verdicts, shown on a stand-in kernel that misbehaves
in each way a boot can go wrong: none of these may pass as a clean halt."""

import os
import shutil
import stat
import sys
import tempfile
import unittest
from pathlib import Path

import standalone  # first: run directly, it sets the path and the first stage
import harness
from harness import elf, gdb, pause
from harness.boot import _check_stays_halted_after_nmi
from harness.qmp import QmpError
from support import (CHATTER, FAULT, HALT_ONCE, HOLD, IDLE, SCRIBBLE, SPIN, STANDIN, run_boot,
                     standin_boot_info)

SPIN_LOOP = elf.read(STANDIN).symbol("spin")

# The shortest timeout of the tests below, and the longest they go to: a
# machine too slow for the stand-in to get where it idles or spins before
# the deadline has the boot made again with twice the time.
SHORT_TIMEOUT, LONGEST_TIMEOUT = 1, 32


def until_reached(boot, reached):
    """boot(timeout) with SHORT_TIMEOUT, then doubled while its outcome
    shows the deadline came before the stand-in got where the test needs
    it (not reached(outcome)), up to LONGEST_TIMEOUT; the last outcome
    and its timeout."""
    timeout = SHORT_TIMEOUT
    while True:
        outcome = boot(timeout)
        if reached(outcome) or timeout >= LONGEST_TIMEOUT:
            return outcome, timeout
        timeout *= 2


def boot_standin(behaviour, **options):
    return harness.boot(harness.Request(fixture=standin_boot_info(behaviour), image=STANDIN,
                                        **options))


# A QEMU of the test's own that serves the monitor and answers what the
# harness asks with a dead halt, until the command `fail_at`, where it
# fails: `"hang"` is QEMU 7.2 as it sometimes ends a triple fault (it
# announces the shutdown while `info registers` waits for the processor,
# then hangs in its exit with that command never answered), `"error"` a
# monitor command failing as QEMU exits.
FAKE_QEMU = """\
import json, re, shutil, socket, sys, time
fail_at, how = sys.argv[1], sys.argv[2]
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind("qmp.sock")
server.listen(1)
client, _ = server.accept()
client.sendall(b'{"QMP": {"version": {}, "capabilities": []}}\\n')
def send(message):
    client.sendall(json.dumps(message).encode() + b"\\n")
for line in client.makefile("rb"):
    request = json.loads(line)
    command = request.get("arguments", {}).get("command-line", request["execute"])
    if command.split()[0] == fail_at and how == "hang":
        send({"event": "SHUTDOWN", "data": {"guest": True, "reason": "guest-reset"}})
        time.sleep(600)
    if command.split()[0] == fail_at:
        send({"error": {"class": "GenericError", "desc": "shutting down"}})
        sys.exit(0)
    if command.startswith("pmemsave"):
        shutil.copyfile("boot-info.bin", re.search(r'"(.*)"', command)[1])
    halted = "EIP=00100000 EFL=00000002 [-------] CPL=0 II=0 A20=1 SMM=0 HLT=1\\n"
    send({"return": halted if command == "info registers" else ({} if command == request["execute"] else "")})
"""


class Verdicts(unittest.TestCase):
    def failure(self, behaviour, **options):
        with self.assertRaises(harness.BootFailure) as caught:
            boot_standin(behaviour, **options)
        return caught.exception

    def test_a_dead_halt_that_an_nmi_does_not_disturb_passes(self):
        result = boot_standin(HOLD)
        self.assertTrue(result.registers.dead_halt)
        self.assertTrue(result.after_nmi.dead_halt)
        self.assertEqual(result.console, b"")
        # The NMI really arrived: its frame (EFLAGS, CS, EIP) is on the stack.
        self.assertEqual(result.registers["ESP"] - result.after_nmi["ESP"], 12)

    def test_an_idle_halt_with_interrupts_on_times_out(self):
        failure, _ = until_reached(lambda timeout: self.failure(IDLE, timeout=timeout),
                                   lambda failure: failure.console == b"idle\n")
        self.assertEqual(failure.kind, "timeout")
        self.assertEqual(failure.console, b"idle\n")
        self.assertEqual(failure.registers["HLT"], 1)
        self.assertTrue(failure.registers["EFL"] & 0x200)

    def test_a_spin_times_out(self):
        failure, _ = until_reached(lambda timeout: self.failure(SPIN, timeout=timeout),
                                   lambda failure: failure.registers["EIP"] == SPIN_LOOP)
        self.assertEqual(failure.kind, "timeout")
        self.assertEqual(failure.registers["EIP"], SPIN_LOOP)
        self.assertEqual(failure.registers["HLT"], 0)

    def test_a_triple_fault_is_qemu_exiting_not_a_halt(self):
        self.assertEqual(self.failure(FAULT).kind, "qemu-exited")

    def fake_qemu_failure(self, fail_at, how):
        tmp = Path(tempfile.mkdtemp(prefix="kestrune-harness-"))
        self.addCleanup(shutil.rmtree, tmp)
        fake = tmp / "qemu"
        fake.write_text(f"#!/bin/sh\nexec '{sys.executable}' '{tmp / 'qemu.py'}' {fail_at} {how}\n")
        fake.chmod(fake.stat().st_mode | stat.S_IEXEC)
        (tmp / "qemu.py").write_text(FAKE_QEMU)
        os.environ["KESTRUNE_QEMU"] = str(fake)
        try:
            return self.failure(HOLD)
        finally:
            del os.environ["KESTRUNE_QEMU"]

    def test_a_monitor_that_fails_as_qemu_exits_is_qemu_exiting(self):
        cases = [("info", "hang", "qemu-exited", "QEMU shut down (guest-reset), before the kernel halted"),
                 ("info", "error", "qemu-exited", "QEMU exited (status 0), before the kernel halted"),
                 ("nmi", "hang", "nmi", "after an NMI the kernel did not stay halted: QEMU shut down"),
                 ("nmi", "error", "nmi", "after an NMI the kernel did not stay halted: QEMU exited")]
        for fail_at, how, kind, message in cases:
            with self.subTest(fail_at=fail_at, how=how):
                failure = self.fake_qemu_failure(fail_at, how)
                self.assertEqual(failure.kind, kind, failure)
                self.assertIn(message, str(failure))

    def test_a_halt_an_nmi_breaks_fails_the_nmi_check(self):
        failure = self.failure(HALT_ONCE)
        self.assertEqual(failure.kind, "nmi")
        self.assertIn("did not stay halted", str(failure))

    def test_a_single_byte_after_the_nmi_fails_the_nmi_check(self):
        failure = self.failure(CHATTER)
        self.assertEqual(failure.kind, "nmi")
        self.assertEqual(str(failure), "after an NMI the kernel wrote 1 more bytes: b'!'")
        self.assertEqual(failure.console, b"!")

    def test_a_changed_boot_information_is_reported_at_its_first_offset(self):
        failure = self.failure(SCRIBBLE, at=0x40000)
        self.assertEqual(failure.kind, "boot-info-changed")
        self.assertIn("first difference at offset 4 (address 0x40004): expected 0x11, found 0xff",
                      str(failure))


class Pause(unittest.TestCase):
    """A boot held at an address (harness.pause): the registers and memory
    read there are the hand-over's, the boot goes on to its own verdict,
    and a breakpoint the guest never reaches is a failure of its own."""
    AT = 0x40000
    MAGIC = 0x12345678

    def test_held_at_an_address(self):
        entry = elf.read(STANDIN).entry
        fixture = standin_boot_info(HOLD)
        cases = [
            # (name, address, behaviour, pause options, what at_pause finds or None, failure kind)
            ("at the entry, on the run's socket", entry, HOLD, {}, True, None),
            ("at the entry, on a TCP port", entry, HOLD, {"port": gdb.free_port()}, True, None),
            ("at the entry of a kernel that never halts", entry, SPIN, {}, True, "timeout"),
            ("at code the kernel never runs", SPIN_LOOP, HOLD, {}, False, "stop"),
            ("at code a kernel that triple-faults never reaches", SPIN_LOOP, FAULT, {}, False,
             "qemu-exited"),
        ]
        for name, address, behaviour, options, reached, kind in cases:
            with self.subTest(name):
                found = {}

                def at_pause(paused):
                    found["registers"] = paused.registers
                    found["memory"] = paused.read(paused.registers["EBX"], len(fixture))
                    found["physical"] = paused.read_physical(self.AT, len(fixture))

                request = harness.Request(fixture=standin_boot_info(behaviour), image=STANDIN,
                                          at=self.AT, magic=self.MAGIC, timeout=2)
                try:
                    result, failure = pause.boot(address, at_pause, request, name="the place",
                                                 **options), None
                except harness.BootFailure as e:
                    result, failure = None, e
                self.assertEqual(failure.kind if failure else None, kind, failure)
                self.assertEqual(bool(found), reached)
                if reached:
                    registers = found["registers"]
                    self.assertEqual((registers["EIP"], registers["EAX"], registers["EBX"]),
                                     (address, self.MAGIC, self.AT))
                    self.assertEqual(found["memory"], standin_boot_info(behaviour))
                    self.assertEqual(found["physical"], found["memory"])
                if result is not None:
                    self.assertTrue(result.after_nmi.dead_halt)
                if kind == "stop":
                    self.assertEqual(str(failure), "timed out after 2 s before the boot reached "
                                                   "the place")
                if kind == "qemu-exited":
                    self.assertRegex(str(failure), r"^QEMU exited \(status 0\).*, before the boot "
                                                   r"reached the place$")

    def test_an_address_past_32_bits_is_refused_before_qemu_starts(self):
        with self.assertRaisesRegex(harness.RequestError, "0x100000000 does not fit in 32 bits"):
            pause.boot(1 << 32, lambda paused: None, harness.Request(fixture=b"\0" * 16))


class MonitorFailsAtTheNmi(unittest.TestCase):
    """A monitor that fails while the NMI check watches the halt, as when
    QEMU shuts down under it: no QEMU is needed to show the verdict."""

    class Machine:
        console = b"halted\n"

        def __init__(self, ends):
            self.ends = ends

        def nmi(self):
            raise QmpError("the monitor went away")

        def ends_within(self, seconds):
            return self.ends

        def read_console(self):
            pass

        def exit_message(self):
            return "QEMU exited with status 0"

    def test_it_is_the_kernel_not_staying_halted_when_qemu_ends_and_a_monitor_fault_otherwise(self):
        # QEMU ending after the NMI is the NMI's doing, as when the monitor
        # closes then (the halt-once stand-in above).
        for ends, kind, message in (
                (True, "nmi", "after an NMI the kernel did not stay halted: QEMU exited with status 0"),
                (False, "qemu-error", "QEMU's monitor failed: the monitor went away")):
            with self.subTest(ends=ends):
                with self.assertRaises(harness.BootFailure) as caught:
                    _check_stays_halted_after_nmi(self.Machine(ends))
                self.assertEqual(caught.exception.kind, kind)
                self.assertEqual(str(caught.exception), message)
                self.assertEqual(caught.exception.console, b"halted\n")


class ToolsBootOnFailure(unittest.TestCase):
    def test_a_timeout_prints_what_was_captured_and_fails(self):
        tmp = Path(tempfile.mkdtemp(prefix="kestrune-harness-"))
        self.addCleanup(shutil.rmtree, tmp)
        fixture = tmp / "idle.bin"
        fixture.write_bytes(standin_boot_info(IDLE))
        run, timeout = until_reached(
            lambda timeout: run_boot("--fixture", fixture, "--image", STANDIN, "--timeout", timeout),
            lambda run: run.stdout == b"idle\n")
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, b"idle\n")
        self.assertEqual(run.stderr, f"boot: timed out after {timeout} s waiting for the kernel to "
                                     "halt (5 console bytes captured)\n".encode())


if __name__ == "__main__":
    standalone.main()
