"""The kestrune boot harness: one way to boot the kernel in QEMU under any
loader and observe it, used by tools/boot and every end-to-end test.

    from harness import Request, boot
    result = boot()                                             # GRUB BIOS, the build's ISO
    result = boot(Request(fixture=blob, magic=0, at=0x20000))   # the test loader
    result = boot(Request("grub-efi-x64", cmdline="quiet", modules=(path,), memory="6G",
                          machine="pc", processors=4))          # a configuration of a user's
    result = boot(Request(fixture=blob, hostile="info"))        # the worst hand-over
    result = boot(Request("grub-efi-ia32", medium="usb"))       # the boot image on a USB stick
    result.console                                              # every byte on port 0xE9
    boot(Request(serial=True)).serial                           # and every byte on COM1

boot() takes one Request (request: what to boot and how, every option of
a boot) and returns only after a dead halt (HLT with interrupts off) that
an NMI does not disturb, and, for fixtures, with the boot information read
back unchanged; otherwise it raises BootFailure (kind, message, console).
A bad request raises RequestError before QEMU starts. Lower layers for
other tools: results (BootResult, BootFailure, RequestError), request
(Request, prepared, check_options, check_fixture_request), buildtree
(Build, default_build), loaders (LOADERS, get), medium (each loader's
stage, make_boot_image, attach), grubcfg (grub_cfg), memory (memory_bytes,
low_ram), qemu (qemu_argv), rundir (the files of a run's working
directory), qemu_run (Machine, Registers, parse_registers), bochs, qmp
(Qmp), sockets (connect_when_open), elf (parse, read), gdbstub (the
harness's own gdb client), pause (a boot held at an address while its
registers and memory are read or written: the one way a boot is stopped
part way), gdb (the TCP port of a user's gdb: a free port, the wait for
it, the commands that stop at an address), cli (what every command-line
tool shares: the one-line refusal, the argument types, --build-dir). The
fault injector, inject (Fault, fault_at, boot), boots as boot() does after
writing instruction bytes into the running kernel through pause.
"""

from .boot import boot
from .buildtree import Build, default_build
from .loaders import LOADERS
from .qemu import qemu_argv
from .request import (DEFAULT_ADDRESS, DEFAULT_TIMEOUT, MULTIBOOT2_MAGIC, Request,
                      check_fixture_request, check_options)
from .qemu_run import Machine, Registers, parse_registers
from .results import BootFailure, BootResult, RequestError

__all__ = [
    "DEFAULT_ADDRESS", "DEFAULT_TIMEOUT", "LOADERS", "MULTIBOOT2_MAGIC", "BootFailure", "BootResult",
    "Build", "Machine", "Registers", "Request", "RequestError", "boot", "check_fixture_request",
    "check_options",
    "default_build", "parse_registers", "qemu_argv",
]
