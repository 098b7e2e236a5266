"""The loaders the kernel can be booted under, and the QEMU command line
for each.

A loader is a record: its name, the emulator it runs in, the machine and
devices, and a `stage` function that puts the boot medium into the run's
working directory and returns the arguments that attach it. Every QEMU
runs with its working directory set to that directory, and every file is
named relative to it, so paths with spaces or commas never reach QEMU's
option parser (and the QMP socket path stays short).

To add a loader (grub-efi-x64, ...): write its stage function and add one
`Loader` to LOADERS. Everything else (console, QMP, halt detection, the NMI
check) is shared by `qemu_argv` and `machine.Machine`. A loader that runs in
Bochs has emulator "bochs": its stage returns bochsrc lines instead of QEMU
arguments, and bochs.py runs it.
"""

import os
import shutil
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

REPO = Path(__file__).resolve().parents[2]

# Names inside a run's working directory.
CONSOLE = "console.bin"
SERIAL = "serial.bin"
QMP_SOCKET = "qmp.sock"
QEMU_LOG = "qemu.log"

# The hand-over a Multiboot2 loader makes, and where the test loader puts
# the boot information unless told otherwise.
MULTIBOOT2_MAGIC = 0x36D76289
DEFAULT_ADDRESS = 0x10000

# Guest memory of every QEMU machine the harness starts.
GUEST_MEMORY = 128 * 1024 * 1024

# UEFI firmware from Debian's ovmf and ovmf-ia32 packages. OVMF.fd holds
# code and variables in one image, volatile under -bios. The only 32-bit
# build is the Secure Boot one, which needs SMM and a variable store of its
# own: each run gets a fresh copy, since a store another boot has written
# can drop the firmware into its shell.
OVMF_X64 = "/usr/share/ovmf/OVMF.fd"
OVMF_IA32_CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
OVMF_IA32_VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"


@dataclass(frozen=True)
class Build:
    """Where one build tree keeps the artefacts the loaders boot."""
    dir: Path

    @property
    def image(self):
        return self.dir / "kestrune.elf"

    @property
    def iso(self):
        return self.dir / "kestrune.iso"

    @property
    def test_loader(self):
        return self.dir / "test-loader.elf"

    @property
    def efi_x64_iso(self):
        return self.dir / "kestrune-efi-x64.iso"

    @property
    def efi_ia32_iso(self):
        return self.dir / "kestrune-efi-ia32.iso"


def default_build():
    return Build(Path(os.environ.get("KESTRUNE_BUILD", REPO / "build")).resolve())


@dataclass(frozen=True)
class Request:
    """What to boot. `image` is the kernel ELF (the build's by default);
    `fixture`, `magic` and `at` are for loaders that take a boot
    information of the caller's (the test loader); `iso` is a GRUB ISO
    to boot instead of the build's (tools/capture's own); `serial` gives
    the machine a COM1 whose output goes to SERIAL (without it a QEMU
    machine has no serial port at all; Bochs keeps its own COM1, connected
    to nothing)."""
    image: Optional[Path] = None
    fixture: Optional[bytes] = None
    magic: int = MULTIBOOT2_MAGIC
    at: int = DEFAULT_ADDRESS
    iso: Optional[Path] = None
    serial: bool = False


@dataclass(frozen=True)
class Loader:
    name: str
    qemu: str                     # emulator binary, overridable by KESTRUNE_QEMU (KESTRUNE_BOCHS)
    machine: tuple                # machine, memory and devices
    stage: Callable               # (build, workdir, request) -> boot medium arguments
    takes_fixture: bool = False
    # Guest RAM as [start, end) ranges, as the machine's firmware reports it.
    ram: tuple = field(default=())
    # The boot ISO in the build tree (GRUB loaders), checked before a boot.
    iso: Optional[Callable] = None  # (build) -> path
    # "qemu" (machine.Machine) or "bochs" (bochs.Bochs).
    emulator: str = "qemu"


def _stage_grub_bios(build, workdir, request):
    return ["-cdrom", _link_iso(build, build.iso, workdir, request)]


def _link_iso(build, iso, workdir, request):
    if request.image is not None and Path(request.image).resolve() != build.image.resolve():
        raise ValueError("the GRUB ISO holds the build's own image; another image needs the test loader")
    os.symlink(Path(request.iso or iso).resolve(), workdir / "kestrune.iso")
    return "kestrune.iso"


def _stage_grub_efi_x64(build, workdir, request):
    return ["-cdrom", _link_iso(build, build.efi_x64_iso, workdir, request)]


def _stage_grub_efi_ia32(build, workdir, request):
    shutil.copyfile(OVMF_IA32_VARS, workdir / "ovmf-vars.fd")
    return ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={OVMF_IA32_CODE}",
            "-drive", "if=pflash,format=raw,unit=1,file=ovmf-vars.fd",
            "-cdrom", _link_iso(build, build.efi_ia32_iso, workdir, request)]


# Bochs reads its whole machine from a bochsrc; the stage adds the medium.
def _stage_bochs(build, workdir, request):
    return ["ata0-master: type=cdrom, path=" + _link_iso(build, build.iso, workdir, request)
            + ", status=inserted",
            "boot: cdrom"]


# QEMU passes the loader's own file name first on its command line, then
# -append; the loader skips words without '='.
def _stage_test_loader(build, workdir, request):
    shutil.copyfile(build.test_loader, workdir / "test-loader.elf")
    shutil.copyfile(request.image or build.image, workdir / "kernel.elf")
    (workdir / "boot-info.bin").write_bytes(request.fixture)
    return ["-kernel", "test-loader.elf",
            "-append", f"magic={request.magic:#x} at={request.at:#x}",
            "-initrd", "kernel.elf,boot-info.bin"]


_MEMORY = ("-m", f"{GUEST_MEMORY // (1024 * 1024)}M")

LOADERS = {
    # GRUB needs a VGA device to hand over a framebuffer tag.
    "grub-bios": Loader(
        name="grub-bios",
        qemu="qemu-system-i386",
        machine=("-M", "q35", *_MEMORY, "-vga", "std"),
        stage=_stage_grub_bios,
        iso=lambda build: build.iso),
    # GRUB under UEFI sets no video mode for an image that requests none,
    # so these boots hand over no framebuffer tag.
    "grub-efi-x64": Loader(
        name="grub-efi-x64",
        qemu="qemu-system-x86_64",
        machine=("-M", "q35", *_MEMORY, "-vga", "std", "-bios", OVMF_X64),
        stage=_stage_grub_efi_x64,
        iso=lambda build: build.efi_x64_iso),
    "grub-efi-ia32": Loader(
        name="grub-efi-ia32",
        qemu="qemu-system-i386",
        machine=("-M", "q35,smm=on", *_MEMORY, "-vga", "std",
                 "-global", "driver=cfi.pflash01,property=secure,value=on"),
        stage=_stage_grub_efi_ia32,
        iso=lambda build: build.efi_ia32_iso),
    # The GRUB BIOS ISO on Bochs's own BIOS, its port 0xE9 as the console.
    "bochs": Loader(
        name="bochs",
        qemu="bochs",
        machine=(),
        stage=_stage_bochs,
        iso=lambda build: build.iso,
        emulator="bochs"),
    # q35, as under GRUB. microvm boots in half the time, but its firmware
    # leaves the local APIC's LINT1 masked, so QEMU's `nmi` never reaches
    # the processor there and the NMI check would prove nothing. SeaBIOS
    # reports RAM below the EBDA at 0x9FC00 and from 1 MiB to 128 KiB
    # short of the top.
    "test-loader": Loader(
        name="test-loader",
        qemu="qemu-system-i386",
        machine=("-M", "q35", *_MEMORY),
        stage=_stage_test_loader,
        takes_fixture=True,
        ram=((0x0, 0x9FC00), (0x100000, GUEST_MEMORY - 0x20000))),
}


def get(name):
    try:
        return LOADERS[name]
    except KeyError:
        raise KeyError(f"unknown loader {name!r} (known: {', '.join(sorted(LOADERS))})") from None


def qemu_argv(loader, build, workdir, request, extra=()):
    """Stages the boot medium in `workdir` and returns QEMU's whole argv,
    to be run with `workdir` as its working directory. The debug console
    goes to CONSOLE, COM1 (when the request has one) to SERIAL, the QMP
    server listens on QMP_SOCKET."""
    if isinstance(loader, str):
        loader = get(loader)
    medium = loader.stage(build, Path(workdir), request)
    return [os.environ.get("KESTRUNE_QEMU", loader.qemu),
            *loader.machine,
            "-nodefaults", "-display", "none", "-no-reboot",
            "-debugcon", f"file:{CONSOLE}",
            "-qmp", f"unix:{QMP_SOCKET},server=on,wait=off",
            *(("-serial", f"file:{SERIAL}") if request.serial else ()),
            *medium, *extra]
