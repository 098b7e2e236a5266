"""tools/debug: refused loaders and ports, a QEMU that cannot run or exits
at once, and real sessions under grub-bios and grub-efi-x64 where gdb,
run with the command tools/debug prints, stops at _start with the
hand-over in EAX and EBX; then a stop signal ends tools/debug and its QEMU
and leaves no working directory."""

import shlex
import signal
import socket
import subprocess
import unittest

import standalone  # first: run directly, it sets the path and the first stage
from cases import ToolCases, scaled, tool_case

# Held for the whole run: a port in use.
BUSY = socket.socket()
BUSY.bind(("127.0.0.1", 0))
BUSY.listen()
BUSY_PORT = BUSY.getsockname()[1]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def debug(name, *args, **options):
    return tool_case("debug", name, *args, **options)


class GdbAtStart:
    """ready(): once tools/debug has printed its gdb command, runs it in
    batch mode to _start and reads the hand-over registers there."""

    def __init__(self):
        self.output = None

    def __call__(self, run_dir, stderr):
        lines = stderr.splitlines()
        if len(lines) < 2 or "waits at reset" not in lines[0]:
            return False
        argv = shlex.split(lines[1]) + ["-batch", "-ex", "info registers eax ebx", "-ex", "detach"]
        self.output = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, timeout=scaled(60)).stdout
        return True

    def check(self, test, run_dir, completed):
        test.assertRegex(self.output, r"Breakpoint 1, _start \(\)")
        test.assertRegex(self.output, r"eax\s+0x36d76289")
        test.assertRegex(self.output, r"ebx\s+0x[0-9a-f]+")
        test.assertNotIn("too long", self.output)


def session(name, loader, signum):
    gdb = GdbAtStart()
    return debug(name, "--loader", loader, "--port", str(free_port()), status=128 + signum,
                 line=f"^debug: stopped by {signal.Signals(signum).name}$", lines=3,
                 signal=signum, ready=gdb, after=gdb.check)


CASES = (
    debug("a negative port", "--port", "-1", line=r"^debug: argument --port: '-1' is not a number"),
    debug("port 0", "--port", "0", line=r"^debug: argument --port: port 0 is not a port"),
    debug("a port over 65535", "--port", "65536", line=r"65536 is larger than 65535$"),
    debug("a port in use", "--port", str(BUSY_PORT),
          line=rf"^debug: port {BUSY_PORT} is in use; choose another with --port$"),
    debug("bochs", "--loader", "bochs",
          line=r"^debug: argument --loader: bochs cannot be debugged: .*gdb stub"),
    debug("the test loader", "--loader", "test-loader",
          line=r"^debug: argument --loader: test-loader cannot be debugged"),
    debug("an unknown loader", "--loader", "nope", line=r"unknown loader 'nope'"),
    debug("a build tree without an ISO", "--build-dir", "{dir}", "--port", str(free_port()),
          line=r"^debug: boot ISO .*/kestrune.iso does not exist"),
    debug("a missing QEMU", "--port", str(free_port()),
          env={"KESTRUNE_QEMU": "/nonexistent/qemu"},
          line=r"^debug: cannot run /nonexistent/qemu: No such file or directory"),
    debug("a QEMU that exits at once", "--port", str(free_port()), status=1,
          env={"KESTRUNE_QEMU": "/bin/false"},
          line=r"^debug: QEMU exited \(status 1\) before its gdb stub listened$"),
    session("grub-bios, then SIGTERM", "grub-bios", signal.SIGTERM),
    session("grub-efi-x64, then SIGHUP", "grub-efi-x64", signal.SIGHUP),
    session("grub-efi-ia32, then SIGINT", "grub-efi-ia32", signal.SIGINT),
)


class Debug(ToolCases, unittest.TestCase):
    CASES = CASES


if __name__ == "__main__":
    standalone.main()
