"""The fault injector: boots the kernel as boot() does, but holds the
processor at an address once the kernel is running (pause), writes
instruction bytes into its code there, and lets it go on. The kernel then
meets a processor exception of the caller's choosing, and the boot is
judged like any other: console, dead halt, NMI.

    from harness import Request, inject
    fault = inject.fault_at(image.symbol("enter_kernel"), inject.UD2)
    result = inject.boot(fault)                                 # GRUB BIOS
    result = inject.boot(fault, Request(fixture=blob))          # the test loader

The processor is held on a hardware breakpoint, since every loader copies
the image into place after QEMU starts and would overwrite a software one.
A fault may write several places at that stop (the instruction it stopped
at, or code that runs later, such as the report itself).
"""

from dataclasses import dataclass

from . import loaders, pause
from .request import Request
from .results import RequestError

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


def boot(fault, request=None, *, build=None, on_output=None):
    """boot(request) with `fault` injected; the same result and failures,
    plus a BootFailure of kind "inject" when the breakpoint is never
    reached or the stub refuses the write."""
    request = request or Request()
    _check(fault)
    try:
        chosen = loaders.get(request.loader_name)
    except KeyError as e:
        raise RequestError(e.args[0]) from None
    if chosen.emulator != "qemu":
        raise RequestError(f"the fault injector drives QEMU loaders only, not {chosen.name}")

    def write(paused):
        for address, code in fault.writes:
            paused.write(address, code)

    return pause.boot(fault.stop_at, write, request, build=build, on_output=on_output,
                      name=f"the fault's breakpoint {fault.stop_at:#x}", kind="inject")


def _check(fault):
    if not 0 <= fault.stop_at <= 0xFFFFFFFF:
        raise RequestError(f"breakpoint address {fault.stop_at:#x} does not fit in 32 bits")
    if not fault.writes:
        raise RequestError("a fault needs at least one write")
    for address, code in fault.writes:
        if not code:
            raise RequestError(f"the write at {address:#x} holds no byte")
        if not 0 <= address <= 0x100000000 - len(code):
            raise RequestError(f"the write at {address:#x} does not fit below 4 GiB")
