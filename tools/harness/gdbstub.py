"""A minimal client for QEMU's gdb stub (the gdb remote serial protocol)
on a Unix socket: hardware breakpoints, continue, memory reads and
writes, and detach. Enough to stop a guest at an address and change its
code there; gdb itself is not needed."""

import socket
import time

from .sockets import connect_when_open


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
                                     GdbStubError(f"no gdb stub at {path}")))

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

    def register(self, number, deadline):
        """A 32-bit register of the stopped processor by its index in the
        i386 register set (8 is EIP), from the whole set: QEMU answers no
        single-register read before the features are negotiated."""
        answer = self.request("g", deadline)
        field = answer[8 * number:8 * number + 8]
        try:
            return int.from_bytes(bytes.fromhex(field), "little") if len(field) == 8 else None
        except ValueError:
            return None

    def read_memory(self, address, size, deadline):
        answer = self.request(f"m{address:x},{size:x}", deadline)
        try:
            data = bytes.fromhex(answer)
        except ValueError:
            data = b""
        if len(data) != size:
            raise GdbStubError(f"the gdb stub answered {answer!r} to a read at {address:#x}")
        return data

    def write_memory(self, address, data, deadline):
        self._expect_ok(f"M{address:x},{len(data):x}:{data.hex()}", deadline)

    def detach(self, deadline):
        """Leaves the guest running: QEMU resumes it once no debugger is
        attached."""
        self._expect_ok("D", deadline)
