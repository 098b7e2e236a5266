"""tools/boot refusing bad requests before QEMU starts, failing with QEMU's
own verdict, and ending cleanly on SIGINT, SIGTERM and SIGHUP: each run one
line on stderr, and no QEMU or working directory left behind."""

import signal
import struct
import unittest

from cases import BUILD, FIXTURES, REPO, STANDIN, Case, ToolCases, workdir_with

BIOS = str(FIXTURES / "grub-bios.bin")
SPIN, HOLD = 2, 0  # the stand-in kernel's behaviours (tests/e2e/standin)


def standin(behaviour):
    def setup(run_dir):
        (run_dir / "standin.bin").write_bytes(
            struct.pack("<IIII", behaviour, 0x11111111, 0x22222222, 0x33333333))
    return setup


def boot(name, *args, status=2, line=None, **options):
    return Case(name, [str(REPO / "tools/boot"), "--no-build", "--build-dir", str(BUILD), *args],
                status, line, **options)


def spinning(name, signum):
    return boot(name, "--fixture", "standin.bin", "--image", str(STANDIN), "--timeout", "60",
                status=128 + signum, line=f"^boot: stopped by {signal.Signals(signum).name}$",
                setup=standin(SPIN), signal=signum, ready=workdir_with("console.bin"))


def library(name, signum):
    """harness.boot() in a program that leaves the signal at its default:
    the boot cleans up, then the signal ends the program as it would have."""
    program = ("import sys; sys.path.insert(0, sys.argv[1]); import harness; "
               "harness.boot(fixture='standin.bin', image=sys.argv[2], timeout=60)")
    return Case(name, ["python3", "-c", program, str(REPO / "tools"), str(STANDIN)], -signum,
                setup=standin(SPIN), signal=signum, ready=workdir_with("console.bin"),
                env={"KESTRUNE_BUILD": str(BUILD)})


def no_file(name):
    def check(test, run_dir, completed):
        test.assertFalse((run_dir / name).exists(), f"{name} was written")
    return check


def a_png(name):
    def check(test, run_dir, completed):
        test.assertEqual((run_dir / name).read_bytes()[:8], b"\x89PNG\r\n\x1a\n")
    return check


NUMBER = r"is not a number \(hex 0x\.\.\. or decimal\)$"

CASES = (
    boot("a missing QEMU", line=r"^boot: cannot run /nonexistent/qemu: No such file or directory",
         env={"KESTRUNE_QEMU": "/nonexistent/qemu"}),
    boot("QEMU is a directory", line=r"^boot: cannot run /: Permission denied",
         env={"KESTRUNE_QEMU": "/"}),
    boot("an unknown loader", "--loader", "nope", line=r"^boot: argument --loader: invalid choice"),
    boot("the test loader without a fixture", "--loader", "test-loader",
         line=r"^boot: the test loader needs --fixture FILE$"),
    boot("a missing fixture", "--fixture", "missing.bin",
         line=r"^boot: boot information file missing.bin does not exist$"),
    boot("a directory as fixture", "--fixture", "{dir}", line=r"is not a regular file$"),
    boot("--at without a fixture", "--at", "0x10000", line=r"^boot: --magic, --at and --image need --fixture$"),
    boot("a plus sign", "--fixture", BIOS, "--at", "+65536", line=NUMBER),
    boot("a space", "--fixture", BIOS, "--at", "65536 ", line=NUMBER),
    boot("a magic over 32 bits", "--fixture", BIOS, "--magic", "4294967296",
         line=r"4294967296 does not fit in 32 bits$"),
    # The same number as tools/replay reads it: 010 is ten.
    boot("a leading zero is decimal", "--fixture", BIOS, "--at", "010",
         line=r"^boot: address 0xa is not 8-byte aligned$"),
    boot("a zero timeout", "--timeout", "0", line=r"0 is not a positive number of seconds$"),
    boot("a timeout of nan", "--timeout", "nan", line=r"nan is not a positive number of seconds$"),
    boot("a build tree without an ISO", "--build-dir", "{dir}",
         line=r"^boot: boot ISO .*/kestrune.iso does not exist \(build it with: make build\)$"),
    boot("a kernel that never halts", "--fixture", "standin.bin", "--image", str(STANDIN),
         "--timeout", "1", status=1, setup=standin(SPIN),
         line=r"^boot: timed out after 1 s waiting for the kernel to halt"),
    # The factor scales the default timeout; a --timeout is taken as given
    # (the case above runs with the test suite's factor).
    boot("a timeout factor", "--fixture", "standin.bin", "--image", str(STANDIN), status=1,
         setup=standin(SPIN), env={"KESTRUNE_TIMEOUT_FACTOR": "0.05"},
         line=r"^boot: timed out after 1 s waiting for the kernel to halt"),
    boot("a timeout factor that is not a positive number", "--fixture", "standin.bin",
         setup=standin(HOLD), env={"KESTRUNE_TIMEOUT_FACTOR": "-1"},
         line=r"^boot: KESTRUNE_TIMEOUT_FACTOR='-1' is not a positive number$"),
    boot("a stand-in that halts", "--fixture", "standin.bin", "--image", str(STANDIN), status=0,
         setup=standin(HOLD), line=r"^boot: halted after [0-9.]+ s under test-loader$"),
    spinning("SIGINT during a boot", signal.SIGINT),
    spinning("SIGTERM during a boot", signal.SIGTERM),
    spinning("SIGHUP during a boot", signal.SIGHUP),
    boot("SIGTERM during a Bochs boot", "--loader", "bochs", "--timeout", "60",
         status=128 + signal.SIGTERM, line=r"^boot: stopped by SIGTERM$", signal=signal.SIGTERM,
         ready=workdir_with("stdout.bin")),
    boot("a missing Bochs", "--loader", "bochs", env={"KESTRUNE_BOCHS": "/nonexistent/bochs"},
         line=r"^boot: cannot run /nonexistent/bochs: No such file or directory"),
    boot("a screenshot under Bochs", "--loader", "bochs", "--screenshot", "screen.png",
         line=r"^boot: --screenshot: Bochs has no screendump; take the screen under a QEMU loader$",
         after=no_file("screen.png")),
    boot("a screenshot into a missing directory", "--screenshot", "no/screen.png",
         line=r"^boot: --screenshot: there is no directory no$"),
    boot("a screenshot onto a directory", "--screenshot", "{dir}",
         line=r"^boot: --screenshot: .* is a directory$"),
    boot("a screenshot through the test loader", "--fixture", "standin.bin", "--image",
         str(STANDIN), "--screenshot", "screen.png", setup=standin(HOLD),
         line=r"^boot: --screenshot: the test-loader loader's machine has no display$",
         after=no_file("screen.png")),
    boot("a screenshot of a GRUB BIOS boot", "--screenshot", "screen.png", status=0, lines=2,
         line=r"^boot: the screen at the stop is in screen.png$", after=a_png("screen.png")),
    library("SIGTERM during a harness boot", signal.SIGTERM),
    library("SIGHUP during a harness boot", signal.SIGHUP),
)


class Boot(ToolCases, unittest.TestCase):
    CASES = CASES
