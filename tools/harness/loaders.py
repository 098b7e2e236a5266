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
check) is shared by `qemu_argv` and `machine.Machine`.
"""

import os
import shutil
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

REPO = Path(__file__).resolve().parents[2]

# Names inside a run's working directory.
CONSOLE = "console.bin"
QMP_SOCKET = "qmp.sock"
QEMU_LOG = "qemu.log"

# The hand-over a Multiboot2 loader makes, and where the test loader puts
# the boot information unless told otherwise.
MULTIBOOT2_MAGIC = 0x36D76289
DEFAULT_ADDRESS = 0x10000

# Guest memory of every QEMU machine the harness starts.
GUEST_MEMORY = 128 * 1024 * 1024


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


def default_build():
    return Build(Path(os.environ.get("KESTRUNE_BUILD", REPO / "build")).resolve())


@dataclass(frozen=True)
class Request:
    """What to boot. `image` is the kernel ELF (the build's by default);
    `fixture`, `magic` and `at` are for loaders that take a boot
    information of the caller's (the test loader)."""
    image: Optional[Path] = None
    fixture: Optional[bytes] = None
    magic: int = MULTIBOOT2_MAGIC
    at: int = DEFAULT_ADDRESS


@dataclass(frozen=True)
class Loader:
    name: str
    qemu: str                     # emulator binary, overridable by KESTRUNE_QEMU
    machine: tuple                # machine, memory and devices
    stage: Callable               # (build, workdir, request) -> boot medium arguments
    takes_fixture: bool = False
    # Guest RAM as [start, end) ranges, as the machine's firmware reports it.
    ram: tuple = field(default=())


def _stage_grub_bios(build, workdir, request):
    if request.image is not None and Path(request.image).resolve() != build.image.resolve():
        raise ValueError("the GRUB ISO holds the build's own image; another image needs the test loader")
    os.symlink(build.iso, workdir / "kestrune.iso")
    return ["-cdrom", "kestrune.iso"]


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
        stage=_stage_grub_bios),
    # microvm boots a Multiboot image in about half the time of q35. Its
    # firmware reports RAM below the EBDA at 0x9FC00 and from 1 MiB up.
    "test-loader": Loader(
        name="test-loader",
        qemu="qemu-system-i386",
        machine=("-M", "microvm", *_MEMORY),
        stage=_stage_test_loader,
        takes_fixture=True,
        ram=((0x0, 0x9FC00), (0x100000, GUEST_MEMORY))),
}


def get(name):
    try:
        return LOADERS[name]
    except KeyError:
        raise KeyError(f"unknown loader {name!r} (known: {', '.join(sorted(LOADERS))})") from None


def qemu_argv(loader, build, workdir, request, extra=()):
    """Stages the boot medium in `workdir` and returns QEMU's whole argv,
    to be run with `workdir` as its working directory. The debug console
    goes to CONSOLE, the QMP server listens on QMP_SOCKET."""
    if isinstance(loader, str):
        loader = get(loader)
    medium = loader.stage(build, Path(workdir), request)
    return [os.environ.get("KESTRUNE_QEMU", loader.qemu),
            *loader.machine,
            "-nodefaults", "-display", "none", "-no-reboot",
            "-debugcon", f"file:{CONSOLE}",
            "-qmp", f"unix:{QMP_SOCKET},server=on,wait=off",
            *medium, *extra]
