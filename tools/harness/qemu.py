"""QEMU's command line for a boot: the machine type, memory, processors
and display device of the request, the loader's firmware and devices, the
console, COM1 and QMP files of the run's working directory (rundir), and
the boot medium its loader stages there (medium)."""

import os
from pathlib import Path

from . import accel, loaders, memory
from .request import DEFAULT_DISPLAY, DEFAULT_MACHINE
from .rundir import CONSOLE, QMP_SOCKET, SERIAL


def machine_argv(loader, request):
    """Machine type, memory and processors of a boot, as QEMU arguments."""
    machine = request.machine or DEFAULT_MACHINE
    asked = request.memory or loader.memory
    size = memory.memory_bytes(str(asked)) if asked else memory.LOW_MEMORY[machine]
    # In bytes, or in MiB when whole: QEMU reads exactly the size checked.
    megabytes = f"{size >> 20}M" if size % (1 << 20) == 0 else f"{size}B"
    argv = ["-M", machine + loader.machine_options, *accel.qemu_argv(request.accel),
            "-m", megabytes]
    if request.processors is not None:
        argv += ["-smp", str(request.processors)]
    return argv


# Each display device (request.DISPLAYS) as QEMU's arguments.
DISPLAY_DEVICES = {"std": ("-vga", "std"), "virtio-gpu": ("-device", "virtio-gpu-pci")}


def display_argv(loader, request):
    """The display device of a boot, none for a machine without a display."""
    if not loader.display:
        return ()
    return DISPLAY_DEVICES[request.display or DEFAULT_DISPLAY]


def qemu_argv(loader, build, workdir, request, extra=()):
    """Stages the boot medium in `workdir` and returns QEMU's whole argv,
    to be run with `workdir` as its working directory. The debug console
    goes to CONSOLE, COM1 (when the request has one) to SERIAL, the QMP
    server listens on QMP_SOCKET."""
    if isinstance(loader, str):
        loader = loaders.get(loader)
    attached = loader.stage(build, Path(workdir), request)
    return [os.environ.get("KESTRUNE_QEMU", loader.qemu),
            *machine_argv(loader, request), *display_argv(loader, request), *loader.devices,
            "-nodefaults", "-display", "none", "-no-reboot",
            "-debugcon", f"file:{CONSOLE}",
            "-qmp", f"unix:{QMP_SOCKET},server=on,wait=off",
            *(("-serial", f"file:{SERIAL}") if request.serial else ()),
            *attached, *extra]
