"""QEMU's gdb stub on a TCP port of this host, for a user's gdb (tools/debug)
and the harness's own client when a port is asked for: a port to give
QEMU, whether the stub listens yet (seen without spending the one
connection it takes), and the gdb commands that run a boot to an address
on a hardware breakpoint (the loader writes the image over any software
breakpoint set before it)."""

import socket
import time
from pathlib import Path


def free_port():
    """A TCP port on 127.0.0.1 that nothing uses at the moment."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def listening(port):
    """Whether something listens on the TCP port, seen without connecting:
    QEMU's gdb stub takes one connection, and a probe would spend it."""
    want = f":{port:04X}"
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if fields[1].endswith(want) and fields[3] == "0A":
                return True
    return False


def wait_until_listening(port, deadline, alive=lambda: True):
    """True once something listens on `port`; False when `alive()` stops
    holding or `deadline` (time.monotonic()) passes first."""
    while not listening(port):
        if not alive() or time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def stop_at(stub, where):
    """gdb commands that attach to the stub (a TCP port on 127.0.0.1, or
    the path of a Unix socket) and run the guest to `where` (a gdb
    location: `_start`, `*0x100000`)."""
    target = f"127.0.0.1:{stub}" if isinstance(stub, int) else str(stub)
    return [f"target remote {target}", f"hbreak {where}", "continue"]


def options(commands):
    """`commands` as gdb's command-line options, one -ex each."""
    return [word for command in commands for word in ("-ex", command)]
