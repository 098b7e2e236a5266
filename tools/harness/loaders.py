"""The loaders the kernel can be booted under: one record each, naming its
emulator, firmware and devices, the machine types it boots on, the request
options it honours, and its `stage` (medium.py), which puts the boot medium
into the run's working directory and returns what attaches it.

To add a loader (grub-efi-x64, ...): write its stage function and add one
`Loader` to LOADERS. Everything else (console, QMP, halt detection, the NMI
check) is shared by qemu.qemu_argv and machine.Machine. A loader that runs
in Bochs has emulator "bochs": its stage returns bochsrc lines instead of
QEMU arguments, and bochs.py runs it.
"""

from dataclasses import dataclass
from typing import Callable, Optional

from . import medium
from .request import GRUB_OPTIONS, MACHINES, MEDIA, TEST_LOADER_OPTIONS

# Guest memory of a GRUB boot unless a request asks for another size.
GUEST_MEMORY = "128M"

# UEFI firmware from Debian's ovmf package: OVMF.fd holds code and
# variables in one image, volatile under -bios.
OVMF_X64 = "/usr/share/ovmf/OVMF.fd"


@dataclass(frozen=True)
class Loader:
    name: str
    qemu: str                     # emulator binary, overridable by KESTRUNE_QEMU (KESTRUNE_BOCHS)
    devices: tuple                # firmware and devices, after machine, memory and processors
    stage: Callable               # (build, workdir, request) -> boot medium arguments
    takes_fixture: bool = False
    # The boot ISO in the build tree (GRUB loaders), checked before a boot.
    iso: Optional[Callable] = None  # (build) -> path
    # "qemu" (machine.Machine) or "bochs" (bochs.Bochs).
    emulator: str = "qemu"
    # The machine types it boots on, and what its firmware needs added to
    # the type (",smm=on").
    machines: tuple = MACHINES
    machine_options: str = ""
    # Guest memory unless the request gives a size; None: the most RAM
    # below 4 GiB that the machine type allows (memory.LOW_MEMORY).
    memory: Optional[str] = GUEST_MEMORY
    # How it can have the boot image attached (request.MEDIA); none: it
    # loads the kernel without one.
    media: tuple = ()
    # The request options it honours (GRUB_OPTIONS, TEST_LOADER_OPTIONS).
    options: frozenset = frozenset()
    # Whether its machine has a display device (the request's, qemu.py) to
    # take a screenshot of.
    display: bool = True
    # The least guest memory its firmware and GRUB boot the kernel in at
    # all: on q35 with one processor, found by booting under QEMU 7.2 with
    # Debian 12's firmware. With less the boot can only hang, so a request
    # for less is refused. More processors need a little more (grub-efi-x64:
    # 52 MiB with 8 processors, 59 MiB with 64; grub-efi-ia32: 54 MiB with
    # 8); such a request is left to boot or time out.
    least_memory: Optional[int] = None
    # Whether its firmware boots under a nested KVM (accel): OVMF stops
    # there with "KVM internal error. Suberror: 1" before GRUB starts.
    nested_kvm: bool = True


LOADERS = {
    # GRUB needs a display device to hand over a framebuffer tag.
    "grub-bios": Loader(
        name="grub-bios",
        qemu="qemu-system-i386",
        devices=(),
        stage=medium.stage_grub,
        iso=lambda build: build.iso,
        media=MEDIA,
        options=GRUB_OPTIONS,
        least_memory=2 << 20),
    # GRUB under UEFI sets no video mode for an image that requests none,
    # so these boots hand over no framebuffer tag.
    "grub-efi-x64": Loader(
        name="grub-efi-x64",
        qemu="qemu-system-x86_64",
        devices=("-bios", OVMF_X64),
        stage=medium.stage_grub,
        iso=lambda build: build.iso,
        media=MEDIA,
        options=GRUB_OPTIONS,
        least_memory=51 << 20,
        nested_kvm=False),
    # Its SMM keeps this firmware to q35: OVMF has no SMM on pc's chipset.
    "grub-efi-ia32": Loader(
        name="grub-efi-ia32",
        qemu="qemu-system-i386",
        devices=("-global", "driver=cfi.pflash01,property=secure,value=on"),
        stage=medium.stage_grub_efi_ia32,
        iso=lambda build: build.iso,
        machines=("q35",),
        machine_options=",smm=on",
        media=MEDIA,
        options=GRUB_OPTIONS,
        least_memory=53 << 20,
        nested_kvm=False),
    # The GRUB BIOS ISO on Bochs's own BIOS, its port 0xE9 as the console.
    # Its machine is bochs.MACHINE, whatever the request.
    "bochs": Loader(
        name="bochs",
        qemu="bochs",
        devices=(),
        stage=medium.stage_bochs,
        iso=lambda build: build.iso,
        media=("cd",),
        emulator="bochs"),
    # q35 by default, as under GRUB. microvm boots in half the time, but
    # its firmware leaves the local APIC's LINT1 masked, so QEMU's `nmi`
    # never reaches the processor there and the NMI check would prove
    # nothing. The guest has all the RAM below 4 GiB the machine type
    # keeps (low_ram).
    "test-loader": Loader(
        name="test-loader",
        qemu="qemu-system-i386",
        devices=(),
        stage=medium.stage_test_loader,
        takes_fixture=True,
        display=False,
        memory=None,
        options=TEST_LOADER_OPTIONS),
}


def get(name):
    try:
        return LOADERS[name]
    except KeyError:
        raise KeyError(f"unknown loader {name!r} (known: {', '.join(sorted(LOADERS))})") from None
