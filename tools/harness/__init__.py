"""The kestrune boot harness: one way to boot the kernel in QEMU under any
loader and observe it, used by tools/boot and every end-to-end test.

    from harness import boot
    result = boot()                                   # GRUB BIOS, the build's ISO
    result = boot(fixture=blob, magic=0, at=0x20000)  # the test loader
    result.console                                    # every byte on port 0xE9
    boot(serial=True).serial                          # and every byte on COM1

boot() returns only after a dead halt (HLT with interrupts off) that an NMI
does not disturb, and, for fixtures, with the boot information read back
unchanged; otherwise it raises BootFailure (kind, message, console). A bad
request raises RequestError before QEMU starts. Lower layers for other
tools: loaders (LOADERS, qemu_argv, Build, Request), machine (Machine,
Registers, parse_registers), qmp (Qmp), elf (parse, read).
"""

from .boot import DEFAULT_TIMEOUT, BootFailure, BootResult, RequestError, boot, check_fixture_request
from .loaders import DEFAULT_ADDRESS, LOADERS, MULTIBOOT2_MAGIC, Build, Request, default_build, qemu_argv
from .machine import Machine, Registers, parse_registers

__all__ = [
    "DEFAULT_ADDRESS", "DEFAULT_TIMEOUT", "LOADERS", "MULTIBOOT2_MAGIC", "BootFailure", "BootResult",
    "Build", "Machine", "Registers", "Request", "RequestError", "boot", "check_fixture_request",
    "default_build", "parse_registers", "qemu_argv",
]
