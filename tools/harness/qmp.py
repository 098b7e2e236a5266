"""A minimal client for QEMU's machine protocol (QMP) on a Unix socket:
newline-separated JSON, one command at a time, events skipped but for
SHUTDOWN, which ends the session."""

import json
import socket

from .files import shown
from .sockets import connect_when_open


class QmpError(RuntimeError):
    pass


class QmpClosed(QmpError):
    """The socket closed, or QEMU announced its shutdown: QEMU has exited
    or is exiting."""


class Qmp:
    def __init__(self, sock):
        self._sock = sock
        self._buffer = b""
        # The reason of the SHUTDOWN event ("guest-reset" for a triple
        # fault under -no-reboot), once QEMU has sent one.
        self.shutdown = None

    @classmethod
    def connect(cls, path, deadline, alive=lambda: True, timeout=10.0):
        """Connects to the server QEMU opens at `path`, retrying until
        `deadline` (time.monotonic()) while `alive()` holds, then
        negotiates capabilities."""
        sock = connect_when_open(path, deadline, alive,
                                 QmpClosed("QEMU exited before its QMP socket opened"),
                                 QmpError(f"no QMP server at {shown(path)}"))
        sock.settimeout(timeout)
        client = cls(sock)
        greeting = client._receive()
        if "QMP" not in greeting:
            raise QmpError(f"unexpected QMP greeting: {greeting}")
        client.execute("qmp_capabilities")
        return client

    def _receive(self):
        while True:
            line, newline, rest = self._buffer.partition(b"\n")
            if newline:
                self._buffer = rest
                message = json.loads(line)
                if "event" not in message:
                    return message
                # No answer need follow a shutdown: QEMU 7.2 that shuts down
                # with a command waiting for the processor (`info
                # registers`) never finishes exiting, nor answers.
                if message["event"] == "SHUTDOWN":
                    self.shutdown = message.get("data", {}).get("reason", "unknown")
                    raise QmpClosed(f"QEMU shut down ({self.shutdown})")
                continue
            try:
                chunk = self._sock.recv(65536)
            except (ConnectionResetError, BrokenPipeError) as e:
                raise QmpClosed(str(e)) from None
            except socket.timeout:
                raise QmpError("QMP server did not answer") from None
            if not chunk:
                raise QmpClosed("QMP socket closed")
            self._buffer += chunk

    def execute(self, command, **arguments):
        if self.shutdown is not None:
            raise QmpClosed(f"QEMU shut down ({self.shutdown})")
        message = {"execute": command}
        if arguments:
            message["arguments"] = arguments
        try:
            self._sock.sendall(json.dumps(message).encode() + b"\n")
        except (BrokenPipeError, ConnectionResetError) as e:
            raise QmpClosed(str(e)) from None
        reply = self._receive()
        if "error" in reply:
            raise QmpError(f"{command}: {reply['error'].get('desc', reply['error'])}")
        return reply.get("return")

    def hmp(self, command_line):
        """Runs a human monitor command and returns its text."""
        return self.execute("human-monitor-command", **{"command-line": command_line})

    def close(self):
        try:
            self._sock.close()
        except OSError:
            pass
