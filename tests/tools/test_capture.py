"""tools/capture on bad arguments, a QEMU that never reaches _start or
cannot run, and stop signals: one line, status 1 (128 + N on signal N), no
QEMU, gdb or working directory left behind; and one real capture."""

import signal
import unittest

from cases import BUILD, REPO, Case, ToolCases, workdir_with

# GRUB waits a minute before it loads the kernel: no boot reaches _start.
SLOW_CFG = 'set timeout=0\nmenuentry "slow" {\n  sleep 60\n  multiboot2 /boot/kestrune.elf\n  boot\n}\n'


def slow_cfg(run_dir):
    (run_dir / "slow.cfg").write_text(SLOW_CFG)


def capture(name, *args, status=1, line=None, **options):
    return Case(name, [str(REPO / "tools/capture"), "--no-build", "--build-dir", str(BUILD), *args],
                status, line, **options)


def stopped(name, signum):
    return capture(name, "--grub-cfg", "slow.cfg", "-o", "out.bin", status=128 + signum,
                   line=f"^capture: stopped by {signal.Signals(signum).name}$", setup=slow_cfg,
                   signal=signum, ready=workdir_with("qmp.sock"))


def captured(test, run_dir, completed):
    data = (run_dir / "out.bin").read_bytes()
    test.assertEqual(int.from_bytes(data[:4], "little"), len(data))
    test.assertRegex(completed.stdout.decode(),
                     rf"^captured {len(data)} bytes of boot information at address 0x[0-9a-f]+ "
                     r"\(\d+\) from grub-bios, magic 0x36d76289\n$")


CASES = (
    capture("a capture", "-o", "out.bin", status=0, after=captured),
    capture("no output", line=r"^capture: the following arguments are required: -o/--output$"),
    capture("a zero timeout", "--timeout", "0", "-o", "out.bin",
            line=r"^capture: argument --timeout: 0 is not a positive number of seconds$"),
    capture("a negative timeout", "--timeout", "-1", "-o", "out.bin",
            line=r"^capture: argument --timeout: -1 is not a positive number of seconds$"),
    capture("output to a directory", "-o", "{dir}", line=r"^capture: -o .* is a directory$"),
    capture("output to a missing directory", "-o", "/nonexistent/x",
            line=r"^capture: -o /nonexistent/x: there is no directory /nonexistent$"),
    capture("console to a directory", "-o", "out.bin", "--console", "{dir}",
            line=r"^capture: --console .* is a directory$"),
    capture("a missing grub.cfg", "-o", "out.bin", "--grub-cfg", "missing.cfg",
            line=r"^capture: --grub-cfg missing.cfg is not a file$"),
    capture("a directory as grub.cfg", "-o", "out.bin", "--grub-cfg", "{dir}",
            line=r"^capture: --grub-cfg .* is not a file$"),
    capture("a build tree without the image", "-o", "out.bin", "--build-dir", "{dir}",
            line=r"^capture: cannot read the image .*/kestrune.elf: No such file or directory"),
    capture("a bad probe mode", "-o", "out.bin", "--probe", "1024x768",
            line=r"^capture: --probe wants WIDTHxHEIGHTxDEPTH, not 1024x768$"),
    capture("a probe with a console", "-o", "out.bin", "--probe", "1024x768x32", "--console", "c",
            line=r"^capture: a probe boot writes no console stream$"),
    capture("a loader without a gdb stub", "-o", "out.bin", "--loader", "bochs",
            line=r"^capture: argument --loader: invalid choice: 'bochs'"),
    capture("a missing QEMU", "-o", "out.bin", env={"KESTRUNE_QEMU": "/nonexistent/qemu"},
            line=r"^capture: the boot ended before QEMU's gdb stub came up: cannot run /nonexistent/qemu"),
    # Long enough for QEMU's gdb stub to come up on a loaded machine, far
    # shorter than GRUB's wait.
    capture("a boot that never reaches _start", "--grub-cfg", "slow.cfg", "--timeout", "10",
            "-o", "out.bin", setup=slow_cfg,
            line=r"^capture: (timed out after 10 s before the boot reached _start|"
                 r"the boot did not reach _start: timed out after 10 s)"),
    stopped("SIGINT during a capture", signal.SIGINT),
    stopped("SIGTERM during a capture", signal.SIGTERM),
    stopped("SIGHUP during a capture", signal.SIGHUP),
)


class Capture(ToolCases, unittest.TestCase):
    CASES = CASES
