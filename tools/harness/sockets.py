"""Connecting to a Unix socket that QEMU serves once it has started (its
QMP server, its gdb stub): the path appears some time after the process,
or never, when QEMU ends first."""

import socket
import time


def connect_when_open(path, deadline, alive, exited, absent):
    """A stream socket connected to `path`, retrying until `deadline`
    (time.monotonic()) while `alive()` holds; raises `exited` once it no
    longer holds and `absent` past the deadline."""
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(str(path))
            return sock
        except (FileNotFoundError, ConnectionRefusedError):
            sock.close()
            if not alive():
                raise exited from None
            if time.monotonic() > deadline:
                raise absent from None
            time.sleep(0.005)
