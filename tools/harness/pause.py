"""Holding a QEMU guest at an address and reading it there: the one way a
boot is stopped part way, by tools/capture (the boot information at
`_start`), make bench (its instruction trace from `_start`), the fault
injector (its code written into the kernel) and the screen tests (memory
before the kernel runs).

    def at_entry(paused):
        info = paused.registers["EBX"]
        size = int.from_bytes(paused.read(info, 4), "little")
        saved["info"] = paused.read(info, size)
    result = pause.boot(image.entry, at_entry, Request(), name="_start")

QEMU starts held at reset with its gdb stub on the run's own socket
(rundir.GDB_SOCKET), or on a TCP port of 127.0.0.1 when `port` is given.
The harness's gdb client (gdbstub) sets a hardware breakpoint at the
address (every loader copies the image into place after QEMU starts,
over any software breakpoint set before), runs the guest to it and checks
that the processor stopped there; `at_pause(paused)` reads and writes the
held guest; then the breakpoint is cleared and the stub detached, and the
guest runs on. The boot is judged as every other: console, dead halt,
NMI. A guest that never gets there, or a stub that fails, is a
BootFailure of the caller's `kind` ("stop" unless told)."""

import dataclasses

from . import accel, timeouts
from .boot import boot as boot_kernel
from .gdbstub import GdbStub, GdbStubError
from .request import Request
from .results import BootFailure, RequestError
from .rundir import GDB_SOCKET


class Paused:
    """The guest held at the breakpoint, for `at_pause`: its registers,
    its memory as the processor sees it, and QEMU's monitor. Every call
    must finish by the boot's deadline."""

    def __init__(self, machine, stub, address, deadline):
        self.machine = machine
        self.address = address
        self.deadline = deadline
        self._stub = stub
        self._registers = None

    @property
    def registers(self):
        """The processor state as QEMU's `info registers` shows it, parsed
        (qemu_run.Registers): the 32-bit names on either emulator."""
        if self._registers is None:
            self._registers = self.machine.registers()
        return self._registers

    def read(self, address, size):
        """Guest memory at a linear address, through the stub."""
        return self._stub.read_memory(address, size, self.deadline)

    def read_physical(self, address, size):
        """Guest physical memory through QEMU's monitor (its pmemsave), in
        one piece however large."""
        return self.machine.read_memory(address, size)

    def write(self, address, data):
        """Writes `data` at `address` and reads it back."""
        self._stub.write_memory(address, data, self.deadline)
        found = self._stub.read_memory(address, len(data), self.deadline)
        if found != data:
            raise GdbStubError(f"wrote {data.hex()} at {address:#x}, read back {found.hex()}")

    def monitor(self, command):
        """One command of QEMU's human monitor (`log exec`), its answer."""
        return self.machine.hmp(command)


def stub_arguments(port=None):
    """QEMU's options for a guest held at reset with a gdb stub: on the
    run's own socket, or on 127.0.0.1:`port`."""
    where = f"tcp:127.0.0.1:{port}" if port is not None else f"unix:{GDB_SOCKET},server=on,wait=off"
    return ("-gdb", where, "-S")


def boot(address, at_pause, request=None, *, build=None, on_output=None, on_serial=None,
         name=None, kind="stop", port=None):
    """harness.boot(request) with the guest held at `address` (`name` is
    what messages call it; its hex by default) while `at_pause(paused)`
    runs; the same result and failures, and a BootFailure of `kind` when
    the guest is never held there or at_pause's reads and writes fail."""
    request = request or Request()
    if not 0 <= address <= 0xFFFFFFFF:
        raise RequestError(f"breakpoint address {address:#x} does not fit in 32 bits")
    name = name or f"{address:#x}"
    request = dataclasses.replace(request, timeout=timeouts.budget(request.timeout,
                                                                   accel.boot_seconds(request.accel)),
                                  extra_args=(*request.extra_args, *stub_arguments(port)))
    return boot_kernel(request, build=build, on_output=on_output, on_serial=on_serial,
                       on_start=lambda machine: _hold(machine, address, at_pause, name, kind,
                                                      request.timeout, port))


def _connect(machine, deadline, port):
    if port is not None:
        return GdbStub.connect_tcp(port, deadline, alive=machine.alive)
    return GdbStub.connect(machine.workdir / GDB_SOCKET, deadline, alive=machine.alive)


def _hold(machine, address, at_pause, name, kind, timeout, port):
    deadline = machine.started + timeout
    try:
        stub = _connect(machine, deadline, port)
    except GdbStubError as e:
        machine.read_console()
        raise BootFailure(kind, f"before {name}: {e}", machine.console) from None
    held = False
    try:
        stub.set_hardware_breakpoint(address, deadline)
        try:
            reply = stub.continue_until_stop(deadline)
        except TimeoutError:
            raise BootFailure(kind, f"timed out after {timeout:g} s before the boot reached {name}",
                              machine.console) from None
        paused = Paused(machine, stub, address, deadline)
        eip = paused.registers.values.get("EIP")
        if eip != address:
            where = "an unreadable EIP" if eip is None else f"{eip:#x}"
            raise GdbStubError(f"the processor stopped at {where} ({reply}), not at the "
                               f"breakpoint {address:#x}")
        held = True
        at_pause(paused)
        stub.clear_hardware_breakpoint(address, deadline)
        stub.detach(deadline)
    except BootFailure as e:
        machine.read_console()
        e.console = machine.console
        raise
    except (GdbStubError, TimeoutError, OSError) as e:
        machine.read_console()
        if not machine.ends_within(0.5):
            raise BootFailure(kind, f"at {name}: {e}", machine.console) from None
        # The stub went with QEMU (a triple fault under -no-reboot ends it).
        when = f"while the boot was held at {name}" if held else f"before the boot reached {name}"
        raise BootFailure("qemu-exited", f"{machine.exit_message()}, {when}",
                          machine.console) from None
    finally:
        stub.close()
