"""What ties an emulator's life to the program that started it.

Every emulator the harness starts dies with its parent thread (a
parent-death signal, so not even a SIGKILL of the harness leaves one
running) and is listed here while it runs. SIGINT, SIGTERM and SIGHUP kill
every listed emulator at once and raise Stopped in the main thread, so the
`finally` blocks that remove working directories run before the program
ends:

- a command calls stop_on_signals() first and turns Stopped into one line
  and the exit status 128 + the signal's number;
- harness.boot() guards itself with guarded(): a signal the program left
  at its default does the same during a boot, and once the boot has
  cleaned up the signal is raised again with its default action.
"""

import contextlib
import ctypes
import os
import signal
import subprocess
import threading

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

_running = set()
_stopping = False
# The process whose handlers these are: a child between fork and exec (a
# preexec_fn runs Python there) inherits them and must not unwind the
# parent's code in its copy.
_owner = os.getpid()


class Stopped(BaseException):
    """A stop signal arrived; every emulator has been killed."""

    def __init__(self, signum):
        super().__init__(f"stopped by {signal.Signals(signum).name}")
        self.signum = signum

    @property
    def status(self):
        return 128 + self.signum


def die_with_parent(signum=signal.SIGKILL):
    """For preexec_fn: the child gets `signum` (SIGKILL unless told) when
    the thread that started it ends, however it ends."""
    PR_SET_PDEATHSIG = 1
    try:
        ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signum)
    except (OSError, AttributeError):
        pass


def started(process):
    _running.add(process)


def ended(process):
    _running.discard(process)


def kill_all():
    for process in list(_running):
        try:
            process.kill()
        except OSError:
            pass


def _on_signal(signum, frame):
    global _stopping
    if os.getpid() != _owner:
        os._exit(128 + signum)
    if _stopping:
        return  # the first signal's cleanup is under way
    _stopping = True
    kill_all()
    raise Stopped(signum)


def _is_default(signum, handler):
    return handler is signal.SIG_DFL or (signum == signal.SIGINT and handler is signal.default_int_handler)


def stop_on_signals():
    """Makes SIGINT, SIGTERM and SIGHUP kill every emulator and raise
    Stopped in the main thread, for good. Only the main thread can set
    handlers; elsewhere this does nothing."""
    global _owner
    if threading.current_thread() is threading.main_thread():
        _owner = os.getpid()
        for signum in SIGNALS:
            signal.signal(signum, _on_signal)


@contextlib.contextmanager
def guarded():
    """For the length of the block, the stop signals the program left at
    their defaults kill every emulator and raise Stopped; after the block
    has unwound, such a signal is raised again as it would have been."""
    global _stopping, _owner
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    installed = {}
    _owner = os.getpid()
    for signum in SIGNALS:
        previous = signal.getsignal(signum)
        if _is_default(signum, previous):
            installed[signum] = previous
            signal.signal(signum, _on_signal)
    try:
        yield
    except Stopped as stop:
        if stop.signum not in installed:
            raise
        for signum, previous in installed.items():
            signal.signal(signum, previous)
        installed = {}
        _stopping = False
        signal.raise_signal(stop.signum)
        raise
    finally:
        for signum, previous in installed.items():
            signal.signal(signum, previous)


def run_group(argv, **options):
    """subprocess.run of a helper (make and what it starts) in a process
    group of its own: when the caller is stopped, the whole group gets
    SIGTERM, so no compiler goes on building after the command has ended.
    A program that cannot be run raises OSError as Popen does."""
    with subprocess.Popen(argv, start_new_session=True, **options) as process:
        try:
            out, err = process.communicate()
        except BaseException:
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except OSError:
                pass
            process.wait()
            raise
        return subprocess.CompletedProcess(argv, process.returncode, out, err)
