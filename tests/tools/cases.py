"""Runs a command the way a careless user would and checks that it holds
to the one rule of every kestrune command: the expected exit status, one
line on stderr saying why (or none on success), and nothing left behind:
no directory in the run's TMPDIR, no process still working in it.

Each run gets a directory of its own: the command runs there with TMPDIR
pointing inside it, so every working directory it makes and every emulator
it starts (their working directories are inside TMPDIR) can be found."""

import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

from harness.buildtree import Build
from harness.timeouts import scaled

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("KESTRUNE_BUILD", REPO / "build")).resolve()
# The image the tools run: the first stage's under CTest.
IMAGE = Build(BUILD).image
STANDIN = Path(os.environ.get("KESTRUNE_STANDIN", BUILD / "tests/e2e/standin.elf"))

# How long a killed process may take to disappear.
GONE_SECONDS = scaled(5.0)


@dataclass
class Case:
    name: str
    argv: list                      # relative to the run's directory; {dir} is that directory
    status: object                  # the exit status, or a tuple of those allowed
    line: Optional[str] = None      # regex one stderr line must match; None: no stderr
    env: dict = field(default_factory=dict)
    # Sent, to the command's whole process group, once ready(run_dir, stderr so far) holds.
    signal: Optional[int] = None
    ready: Optional[Callable] = None
    stdout: Optional[bytes] = None  # when given, stdout must be exactly this
    lines: Optional[int] = 1        # how many stderr lines there are; None: any number
    setup: Optional[Callable] = None  # (run_dir) -> None, before the command
    after: Optional[Callable] = None  # (test, run_dir, completed) -> None
    timeout: float = scaled(60.0)
    cwd: Optional[str] = None       # where the command runs; the run's directory by default


def processes_in(directory):
    """(pid, command line) of every process whose working directory lies in `directory`."""
    found = []
    prefix = str(directory)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            cwd = os.readlink(f"/proc/{entry}/cwd")
            cmdline = Path(f"/proc/{entry}/cmdline").read_bytes().replace(b"\0", b" ").decode(
                errors="replace")
        except OSError:
            continue
        if cwd == prefix or cwd.startswith(prefix + "/"):
            found.append((int(entry), cmdline.strip()))
    return found


def tmp_dirs_with_workdirs(tmp):
    return [tmp / "tmp" / name for name in os.listdir(tmp / "tmp")]


def workdir_with(name):
    """A ready() that holds once a working directory in TMPDIR holds `name`."""
    def ready(run_dir, stderr):
        return any((d / name).exists() for d in tmp_dirs_with_workdirs(run_dir))
    return ready


def tool_case(tool, name, *args, status=2, line=None, **options):
    """A Case of tools/`tool` that builds nothing, on BUILD unless `args`
    give a --build-dir."""
    tree = [] if "--build-dir" in args else ["--build-dir", str(BUILD)]
    return Case(name, [str(REPO / "tools" / tool), "--no-build", *tree, *args],
                status, line, **options)


def hard_linked(name, alias, content):
    """A setup() that writes `content` to the file `name` and links `alias` to it."""
    def setup(run_dir):
        (run_dir / name).write_bytes(content)
        os.link(run_dir / name, run_dir / alias)
    return setup


def kept(name, content):
    """An after() that finds the file `name` holding `content` still."""
    def after(test, run_dir, completed):
        test.assertEqual((run_dir / name).read_bytes(), content, name)
    return after


def empty(name):
    """An after() that holds when the file `name` holds nothing."""
    def after(test, run_dir, completed):
        test.assertEqual((run_dir / name).read_bytes(), b"", f"{name} was written")
    return after


def lists(*words):
    """An after() that holds when stdout holds each of `words` (a usage that
    names every option, say)."""
    def after(test, run_dir, completed):
        for word in words:
            test.assertIn(word.encode(), completed.stdout)
    return after


def can_make_devices():
    """Whether this process may make device nodes (root's CAP_MKNOD), for
    the cases that give a tool a device of their own as output rather than
    one of the system's."""
    with tempfile.TemporaryDirectory() as scratch:
        try:
            os.mknod(Path(scratch) / "null", 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        except OSError:
            return False
    return True


# What a case needs to make device nodes, when it cannot.
NO_DEVICES = "making device nodes needs CAP_MKNOD (root)"


# The device nodes made(): one like /dev/full and one like /dev/loop0.
DEVICES = {"char": (stat.S_IFCHR, stat.S_ISCHR, os.makedev(1, 7)),
           "block": (stat.S_IFBLK, stat.S_ISBLK, os.makedev(7, 0))}


def made(name, kind):
    """A setup() that makes `name` in the run's directory as `kind`: "fifo",
    or a device node of DEVICES ("char" or "block")."""
    def setup(run_dir):
        if kind == "fifo":
            os.mkfifo(run_dir / name)
        else:
            mode, _, device = DEVICES[kind]
            os.mknod(run_dir / name, 0o600 | mode, device)
    return setup


def still(name, kind):
    """An after() that finds `name` still the node made(name, kind) made:
    not replaced by a regular file."""
    def after(test, run_dir, completed):
        found = os.lstat(run_dir / name)
        if kind == "fifo":
            test.assertTrue(stat.S_ISFIFO(found.st_mode), f"{name} is no longer a FIFO")
            return
        _, is_kind, device = DEVICES[kind]
        test.assertTrue(is_kind(found.st_mode), f"{name} is no longer a {kind} device")
        test.assertEqual(found.st_rdev, device)
    return after


def device_outputs(case, path, line):
    """A case for each kind of DEVICES: `case(name, setup=..., line=...,
    after=...)` given a device node of the run's own at `path` as its
    output, which must stay that node; `line` is the stderr line's regex,
    "{kind}" standing for the kind ("char" or "block")."""
    return tuple(case(f"a {kind} device as output", setup=made(path, kind),
                      line=line.replace("{kind}", kind), after=still(path, kind))
                 for kind in DEVICES)


def stderr_has(text):
    def ready(run_dir, stderr):
        return text in stderr
    return ready


class ToolCases:
    """Mixed into a unittest.TestCase that gives CASES; each case is a subtest."""
    CASES = ()

    def run_case(self, case):
        run_dir = Path(tempfile.mkdtemp(prefix="kestrune-tooltest-"))
        try:
            (run_dir / "tmp").mkdir()
            if case.setup:
                case.setup(run_dir)
            env = dict(os.environ)
            env["TMPDIR"] = str(run_dir / "tmp")
            for name, value in case.env.items():
                if value is None:
                    env.pop(name, None)
                else:
                    env[name] = value.format(dir=run_dir)
            argv = [a.format(dir=run_dir) if isinstance(a, str) else str(a) for a in case.argv]
            completed = self.execute(case, argv, run_dir, env)
            stderr = completed.stderr.decode(errors="replace")
            lines = stderr.splitlines()
            if case.lines is not None:
                self.assertEqual(len(lines), case.lines if case.line else 0,
                                 f"{case.name}: stderr is {stderr!r}")
            if case.line is not None:
                self.assertTrue(any(re.search(case.line, line) for line in lines),
                                f"{case.name}: no stderr line matches {case.line!r}: {stderr!r}")
            self.assertNotIn("Traceback", stderr, case.name)
            allowed = case.status if isinstance(case.status, tuple) else (case.status,)
            self.assertIn(completed.returncode, allowed, f"{case.name}: stderr {stderr!r}")
            if case.stdout is not None:
                self.assertEqual(completed.stdout, case.stdout, f"{case.name}: stdout")
            self.assert_nothing_left(case, run_dir)
            if case.after:
                case.after(self, run_dir, completed)
        finally:
            for pid, _ in processes_in(run_dir):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            shutil.rmtree(run_dir, ignore_errors=True)

    def execute(self, case, argv, run_dir, env):
        process = subprocess.Popen(argv, cwd=case.cwd or run_dir, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   start_new_session=True)
        if case.signal is None:
            try:
                out, err = process.communicate(timeout=case.timeout)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.communicate()
                self.fail(f"{case.name}: still running after {case.timeout:g} s")
            return subprocess.CompletedProcess(argv, process.returncode, out, err)
        # Read stderr as it comes, to see when the command is ready.
        os.set_blocking(process.stderr.fileno(), False)
        err = b""
        deadline = time.monotonic() + case.timeout
        while not case.ready(run_dir, err.decode(errors="replace")):
            err += process.stderr.read() or b""
            if process.poll() is not None:
                out = process.stdout.read()
                self.fail(f"{case.name}: ended ({process.returncode}) before it was ready: "
                          f"{err + (process.stderr.read() or b'')!r}")
            if time.monotonic() > deadline:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
                self.fail(f"{case.name}: not ready after {case.timeout:g} s: {err!r}")
            time.sleep(0.02)
        os.killpg(process.pid, case.signal)
        os.set_blocking(process.stderr.fileno(), True)
        try:
            out, rest = process.communicate(timeout=case.timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            self.fail(f"{case.name}: still running {case.timeout:g} s after the signal")
        return subprocess.CompletedProcess(argv, process.returncode, out, err + rest)

    def assert_nothing_left(self, case, run_dir):
        deadline = time.monotonic() + GONE_SECONDS
        while True:
            left = processes_in(run_dir)
            dirs = os.listdir(run_dir / "tmp")
            if not left and not dirs or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(left, [], f"{case.name}: processes left behind")
        self.assertEqual(dirs, [], f"{case.name}: left in TMPDIR")

    def test_cases(self):
        for case in self.CASES:
            with self.subTest(case.name):
                self.run_case(case)


class DeviceToolCases(ToolCases):
    """ToolCases whose cases make device nodes (device_outputs): skipped,
    saying why, where this process may not make them."""

    def setUp(self):
        if not can_make_devices():
            self.skipTest(NO_DEVICES)
