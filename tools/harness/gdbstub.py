"""A minimal client for QEMU's gdb stub (the gdb remote serial protocol)
on a Unix socket or a TCP port of this host: hardware breakpoints,
continue, memory reads and writes, and detach. Enough to stop a guest at
an address, read it and change its code there (pause does); gdb itself is
not needed."""

import socket
import time

from . import gdb
from .files import shown
from .sockets import connect_when_open

# The most bytes one memory packet moves: QEMU's stub takes and sends
# packets of at most 4096 bytes, two hex digits a byte.
MEMORY_CHUNK = 1024


class GdbStubError(RuntimeError):
    pass


def _checksum(data):
    return sum(data) & 0xFF


def frame(payload):
    """One packet as it goes on the wire: $payload#checksum. Payloads the
    harness sends never hold '$', '#', '}' or '*', so no escaping."""
    data = payload.encode()
    if any(c in data for c in b"$#}*"):
        raise ValueError(f"payload {payload!r} would need escaping")
    return b"$" + data + b"#" + f"{_checksum(data):02x}".encode()


class GdbStub:
    def __init__(self, sock):
        self._sock = sock
        self._buffer = b""

    @classmethod
    def connect(cls, path, deadline, alive=lambda: True):
        """Connects to the stub QEMU serves at `path`, retrying until
        `deadline` (time.monotonic()) while `alive()` holds."""
        return cls(connect_when_open(path, deadline, alive,
                                     GdbStubError("QEMU exited before its gdb stub opened"),
                                     GdbStubError(f"no gdb stub at {shown(path)}")))

    @classmethod
    def connect_tcp(cls, port, deadline, alive=lambda: True):
        """Connects to the stub QEMU serves on 127.0.0.1:`port`, once it
        listens (seen without spending the one connection it takes)."""
        if not gdb.wait_until_listening(port, deadline, alive):
            raise GdbStubError("QEMU exited before its gdb stub opened" if not alive()
                               else f"no gdb stub listens on port {port}")
        try:
            return cls(socket.create_connection(("127.0.0.1", port),
                                                timeout=max(0.1, deadline - time.monotonic())))
        except OSError as e:
            raise GdbStubError(f"cannot connect to the gdb stub on port {port}: "
                               f"{e.strerror or e}") from None

    def close(self):
        self._sock.close()

    def _read(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError("the gdb stub did not answer in time")
        self._sock.settimeout(remaining)
        try:
            chunk = self._sock.recv(4096)
        except socket.timeout:
            raise TimeoutError("the gdb stub did not answer in time") from None
        if not chunk:
            raise GdbStubError("the gdb stub closed the connection")
        self._buffer += chunk

    def _packet(self, deadline):
        """The next packet's payload, acknowledged; acks and stray bytes
        before it are skipped."""
        while True:
            start = self._buffer.find(b"$")
            if start >= 0:
                end = self._buffer.find(b"#", start)
                if end >= 0 and len(self._buffer) >= end + 3:
                    payload = self._buffer[start + 1:end]
                    sent = self._buffer[end + 1:end + 3]
                    self._buffer = self._buffer[end + 3:]
                    if int(sent, 16) != _checksum(payload):
                        self._sock.sendall(b"-")
                        continue
                    self._sock.sendall(b"+")
                    return payload.decode(errors="replace")
            self._read(deadline)

    def request(self, payload, deadline):
        """Sends one packet and returns the stub's answer."""
        self._sock.sendall(frame(payload))
        return self._packet(deadline)

    def _expect_ok(self, payload, deadline):
        answer = self.request(payload, deadline)
        if answer != "OK":
            raise GdbStubError(f"the gdb stub answered {answer!r} to {payload.split(':')[0]!r}")

    def set_hardware_breakpoint(self, address, deadline):
        self._expect_ok(f"Z1,{address:x},1", deadline)

    def clear_hardware_breakpoint(self, address, deadline):
        self._expect_ok(f"z1,{address:x},1", deadline)

    def continue_until_stop(self, deadline):
        """Resumes the guest and waits for its next stop; returns the stop
        reply (T05... for a breakpoint)."""
        answer = self.request("c", deadline)
        if not answer.startswith(("T", "S")):
            raise GdbStubError(f"the guest did not stop at a breakpoint: {answer!r}")
        return answer

    def read_memory(self, address, size, deadline):
        """`size` bytes of guest memory at `address`, as the processor
        sees it, in packets of MEMORY_CHUNK bytes."""
        data = bytearray()
        while len(data) < size:
            at, count = address + len(data), min(MEMORY_CHUNK, size - len(data))
            answer = self.request(f"m{at:x},{count:x}", deadline)
            try:
                chunk = bytes.fromhex(answer)
            except ValueError:
                chunk = b""
            if len(chunk) != count:
                raise GdbStubError(f"the gdb stub answered {answer[:40]!r} to a read of {count} "
                                   f"bytes at {at:#x}")
            data += chunk
        return bytes(data)

    def write_memory(self, address, data, deadline):
        for offset in range(0, len(data), MEMORY_CHUNK):
            chunk = data[offset:offset + MEMORY_CHUNK]
            self._expect_ok(f"M{address + offset:x},{len(chunk):x}:{chunk.hex()}", deadline)

    def detach(self, deadline):
        """Leaves the guest running: QEMU resumes it once no debugger is
        attached."""
        self._expect_ok("D", deadline)
