"""What a boot ends in, whichever emulator ran it: a BootResult after a
clean dead halt, a BootFailure when it ran but did not end in one, and a
RequestError when it could not be made at all. The QEMU path (boot) and
the Bochs driver (bochs) both report in these types."""

from dataclasses import dataclass
from pathlib import Path
from typing import Optional

from .qemu_run import Registers


class RequestError(ValueError):
    """A boot that cannot be made as asked; raised before the emulator starts."""


class BootFailure(RuntimeError):
    """A boot that ran but did not end in a clean dead halt.

    kind: "staging" (the boot medium could not be made), "timeout",
    "qemu-exited", "qemu-error", "loader-refused", "boot-info-changed",
    "nmi", "kvm-internal-error" (KVM could not run the guest on, and QEMU
    holds it stopped), "stop" (the guest not held at an address: pause),
    or "inject" (the fault injector; other emulators' drivers add their
    own);
    console: every byte captured; registers: the last state seen, when
    there was one."""

    def __init__(self, kind, message, console=b"", registers=None):
        super().__init__(message)
        self.kind = kind
        self.console = console
        self.registers = registers
        self.workdir = None  # the emulator's files, when the boot was asked to keep them


@dataclass(frozen=True)
class BootResult:
    loader: str
    console: bytes
    registers: Registers   # at the dead halt, before the NMI
    after_nmi: Optional[Registers]  # the last sample after the NMI (None under Bochs)
    seconds: float          # from the emulator's start to the detected halt
    workdir: Optional[Path] = None  # the emulator's files, when asked to keep them
    serial: Optional[bytes] = None  # every byte on COM1, for a boot with one
    dump: Optional[bytes] = None    # the guest memory a boot asked to read after the halt
    screenshot: Optional[bytes] = None  # the display at the stop as PNG, for a boot that asked
