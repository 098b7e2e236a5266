"""The harness's own verdicts, shown on a stand-in kernel that misbehaves
in each way a boot can go wrong: none of these may pass as a clean halt."""

import shutil
import tempfile
import unittest
from pathlib import Path

import harness
from harness.boot import _check_stays_halted_after_nmi
from harness.qmp import QmpError
from support import FAULT, HALT_ONCE, HOLD, IDLE, SCRIBBLE, SPIN, STANDIN, run_boot, standin_boot_info


def boot_standin(behaviour, **options):
    return harness.boot(fixture=standin_boot_info(behaviour), image=STANDIN, **options)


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
        failure = self.failure(IDLE, timeout=1)
        self.assertEqual(failure.kind, "timeout")
        self.assertEqual(failure.console, b"idle\n")
        self.assertEqual(failure.registers["HLT"], 1)
        self.assertTrue(failure.registers["EFL"] & 0x200)

    def test_a_spin_times_out(self):
        failure = self.failure(SPIN, timeout=1)
        self.assertEqual(failure.kind, "timeout")
        self.assertEqual(failure.registers["HLT"], 0)

    def test_a_triple_fault_is_qemu_exiting_not_a_halt(self):
        self.assertEqual(self.failure(FAULT).kind, "qemu-exited")

    def test_a_halt_an_nmi_breaks_fails_the_nmi_check(self):
        failure = self.failure(HALT_ONCE)
        self.assertEqual(failure.kind, "nmi")
        self.assertIn("did not stay halted", str(failure))

    def test_a_changed_boot_information_is_reported_at_its_first_offset(self):
        failure = self.failure(SCRIBBLE, at=0x40000)
        self.assertEqual(failure.kind, "boot-info-changed")
        self.assertIn("first difference at offset 4 (address 0x40004): expected 0x11, found 0xff",
                      str(failure))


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

    def test_it_is_qemu_exiting_when_qemu_ends_and_a_monitor_fault_otherwise(self):
        for ends, kind, message in (
                (True, "qemu-exited", "QEMU exited with status 0, before the kernel halted "
                                      "(a triple fault under -no-reboot ends QEMU)"),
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
        run = run_boot("--fixture", fixture, "--image", STANDIN, "--timeout", "1")
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, b"idle\n")
        self.assertEqual(run.stderr, b"boot: timed out after 1 s waiting for the kernel to halt "
                                     b"(5 console bytes captured)\n")


if __name__ == "__main__":
    unittest.main()
