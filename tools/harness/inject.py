"""The fault injector: boots the kernel as boot() does, but with QEMU's gdb
stub, stops the processor on a hardware breakpoint once the kernel is
running, writes instruction bytes into its code, and lets it go on. The
kernel then meets a processor exception of the caller's choosing, and the
boot is judged like any other: console, dead halt, NMI.

    from harness import inject
    fault = inject.fault_at(image.symbol("enter_kernel"), inject.UD2)
    result = inject.boot(fault)                    # GRUB BIOS
    result = inject.boot(fault, fixture=blob)      # the test loader

The processor is stopped on a hardware breakpoint, since every loader
copies the image into place after QEMU starts and would overwrite a
software one. A fault may write several places at that stop (the
instruction it stopped at, or code that runs later, such as the report
itself).
"""

from dataclasses import dataclass

from . import accel, loaders, timeouts
from .boot import boot as boot_kernel
from .gdbstub import GdbStub, GdbStubError
from .results import BootFailure, RequestError
from .rundir import GDB_SOCKET

# gdb's number for EIP in the i386 register set.
EIP_REGISTER = 8

# Instruction sequences that raise one exception each at ring 0, whatever
# the registers hold.
UD2 = bytes.fromhex("0f0b")                  # ud2: invalid opcode at its own address
DIVIDE_BY_ZERO = bytes.fromhex("31c9f7f1")   # xor %ecx,%ecx; div %ecx: divide error at the div
INT3 = bytes.fromhex("cc")                   # int3: breakpoint, EIP after it


def load_selector(selector):
    """mov $selector,%ax; mov %ax,%ds: a selector beyond the GDT raises a
    general protection fault at the second instruction, 4 bytes in, with
    the selector's index and table bit (selector & ~3) as error code."""
    return bytes.fromhex("66b8") + selector.to_bytes(2, "little") + bytes.fromhex("8ed8")


@dataclass(frozen=True)
class Fault:
    """Once the processor reaches `stop_at`, each (address, bytes) of
    `writes` is written in turn, and it goes on from `stop_at`."""
    stop_at: int
    writes: tuple


def fault_at(address, code):
    """The fault most tests want: `code` written over the instruction the
    processor stops at."""
    return Fault(address, ((address, bytes(code)),))


def boot(fault, loader=None, *, timeout=None, extra_args=(), **options):
    """boot() with `fault` injected; the same result and failures, plus a
    BootFailure of kind "inject" when the breakpoint is never reached or
    the stub refuses the write."""
    if not 0 <= fault.stop_at <= 0xFFFFFFFF:
        raise RequestError(f"breakpoint address {fault.stop_at:#x} does not fit in 32 bits")
    if not fault.writes:
        raise RequestError("a fault needs at least one write")
    for address, code in fault.writes:
        if not code:
            raise RequestError(f"the write at {address:#x} holds no byte")
        if not 0 <= address <= 0x100000000 - len(code):
            raise RequestError(f"the write at {address:#x} does not fit below 4 GiB")
    timeout = timeouts.budget(timeout, accel.boot_seconds(options.get("accel")))
    name = loader or ("test-loader" if options.get("fixture") is not None else "grub-bios")
    try:
        chosen = loaders.get(name)
    except KeyError as e:
        raise RequestError(e.args[0]) from None
    # The x86_64 emulator numbers its registers otherwise; Bochs has no stub.
    if chosen.emulator != "qemu" or chosen.qemu != "qemu-system-i386":
        raise RequestError(f"the fault injector drives qemu-system-i386 loaders only, not {chosen.name}")
    stub = ("-gdb", f"unix:{GDB_SOCKET},server=on,wait=off", "-S")
    return boot_kernel(name, timeout=timeout, extra_args=(*extra_args, *stub),
                            on_start=lambda machine: _inject(machine, fault, machine.started + timeout),
                            **options)


def _inject(machine, fault, deadline):
    try:
        stub = GdbStub.connect(machine.workdir / GDB_SOCKET, deadline, alive=machine.alive)
    except GdbStubError as e:
        machine.read_console()
        raise BootFailure("inject", f"fault injection: {e}", machine.console) from None
    try:
        stub.set_hardware_breakpoint(fault.stop_at, deadline)
        reply = stub.continue_until_stop(deadline)
        eip = stub.register(EIP_REGISTER, deadline)
        if eip != fault.stop_at:
            where = "an unreadable EIP" if eip is None else f"{eip:#x}"
            raise GdbStubError(f"the processor stopped at {where} ({reply}), "
                               f"not at the breakpoint {fault.stop_at:#x}")
        stub.clear_hardware_breakpoint(fault.stop_at, deadline)
        for address, code in fault.writes:
            stub.write_memory(address, code, deadline)
            found = stub.read_memory(address, len(code), deadline)
            if found != code:
                raise GdbStubError(f"wrote {code.hex()} at {address:#x}, read back {found.hex()}")
        stub.detach(deadline)
    except (GdbStubError, TimeoutError, OSError) as e:
        machine.read_console()
        raise BootFailure("inject", f"fault injection at {fault.stop_at:#x}: {e}",
                          machine.console) from None
    finally:
        stub.close()
