"""The one way every boot is made: validate the request, start QEMU under
the chosen loader, stream the console, detect the dead halt, check the
boot information is untouched and that an NMI leaves the kernel halted,
and shut QEMU down on every path."""

import dataclasses
import os
import shutil
import tempfile
import time
from pathlib import Path

from . import bochs, files, lifetime, loaders, qemu, timeouts
from .buildtree import default_build
from .qemu_run import EXIT_SECONDS, POLL_SECONDS, EmulatorMissing, Machine, QemuExited
from .medium import StagingError
from .qmp import QmpError
from .request import (DEFAULT_ADDRESS, MULTIBOOT2_MAGIC, Request, check_fixture_request,
                      check_options, read_fixture)
from .results import BootFailure, BootResult, RequestError

# Seconds a boot gets unless the caller says otherwise, scaled (timeouts).
DEFAULT_TIMEOUT = 20.0

# How long the kernel must stay halted and silent after the NMI.
NMI_WATCH_POLLS = 5

# The screendump in the run's working directory, before it is copied out.
SCREENSHOT = "screen.png"

# Whatever the test loader refuses starts with this on the console.
LOADER_REFUSAL = b"test-loader: "

def _wait_for_dead_halt(machine, deadline, emit):
    """Samples the processor until it is in a dead halt on two samples in
    a row at the same place; a QEMU that exits or a deadline passed is a
    failure carrying what was captured."""
    confirmed, last = 0, None
    while True:
        emit(machine.read_console())
        if not machine.alive():
            raise QemuExited(machine.exit_message())
        registers = machine.registers()
        if registers.dead_halt:
            confirmed = confirmed + 1 if last is not None and registers["EIP"] == last["EIP"] else 1
            if confirmed >= 2:
                emit(machine.read_console())
                return registers
        else:
            confirmed = 0
        last = registers
        if time.monotonic() > deadline:
            raise TimeoutError(last)
        time.sleep(POLL_SECONDS)


def _check_boot_info_untouched(machine, request):
    found = machine.read_memory(request.at, len(request.fixture))
    if found == request.fixture:
        return
    offset = next((i for i, (a, b) in enumerate(zip(found, request.fixture)) if a != b),
                  min(len(found), len(request.fixture)))
    expected = request.fixture[offset] if offset < len(request.fixture) else None
    actual = found[offset] if offset < len(found) else None
    raise BootFailure(
        "boot-info-changed",
        f"the boot information changed: first difference at offset {offset} "
        f"(address {request.at + offset:#x}): expected {expected:#04x}, found {actual:#04x}"
        if expected is not None and actual is not None else
        f"the boot information read back is {len(found)} bytes, not {len(request.fixture)}",
        machine.console)


def _monitor_failure(machine, error, after_nmi=False):
    """What a monitor command's failure means: QEMU exiting when it ends
    within EXIT_SECONDS (it may answer with an error while it shuts down),
    otherwise a fault of the monitor itself. QEMU exiting after the NMI is
    the kernel not staying halted, as when the monitor closes then."""
    if not machine.ends_within(EXIT_SECONDS):
        return BootFailure("qemu-error", f"QEMU's monitor failed: {error}", machine.console)
    machine.read_console()
    if after_nmi:
        return BootFailure("nmi", "after an NMI the kernel did not stay halted: "
                           f"{machine.exit_message()}", machine.console)
    return BootFailure("qemu-exited", f"{machine.exit_message()}, before the kernel halted "
                       "(a triple fault under -no-reboot ends QEMU)", machine.console)


def _check_stays_halted_after_nmi(machine):
    before = machine.console
    registers = None
    try:
        machine.nmi()
        for _ in range(NMI_WATCH_POLLS):
            time.sleep(POLL_SECONDS)
            if not machine.alive():
                raise QemuExited(machine.exit_message())
            registers = machine.registers()
            if not registers.dead_halt:
                raise BootFailure("nmi", "after an NMI the processor left the halt "
                                  f"(EIP={registers['EIP']:#x} EFL={registers['EFL']:#x} "
                                  f"HLT={registers.values.get('HLT')})",
                                  machine.console, registers)
    except QmpError as e:
        raise _monitor_failure(machine, e, after_nmi=True) from None
    except QemuExited as e:
        machine.read_console()
        raise BootFailure("nmi", f"after an NMI the kernel did not stay halted: {e}",
                          machine.console) from None
    machine.read_console()
    extra = machine.console[len(before):]
    if extra:
        raise BootFailure("nmi", f"after an NMI the kernel wrote {len(extra)} more bytes: {extra!r}",
                          machine.console, registers)
    return registers


def _check_serial_silent_after_nmi(machine, pump, result):
    """COM1 as read at the halt, before the NMI, is all there is."""
    before = machine.serial
    pump(b"")
    extra = machine.serial[len(before):]
    if extra:
        raise BootFailure("nmi", f"after an NMI the kernel wrote {len(extra)} more bytes to COM1: "
                          f"{extra!r}", machine.console, result.after_nmi)


def boot(loader=None, *, fixture=None, magic=None, at=None, image=None,
         timeout=None, build=None, on_output=None, check_request=True,
         extra_args=(), keep=False, on_start=None, cmdline=None, modules=(), memory=None,
         machine=None, processors=None, hostile=None, serial=False, on_serial=None, medium=None,
         display=None, dump=None, screenshot=None):
    """Boots the kernel and returns a BootResult once it is in a dead halt
    and has passed the after-halt checks; raises RequestError (nothing was
    started) or BootFailure.

    loader:   a name from loaders.LOADERS; "test-loader" when a fixture is
              given, else "grub-bios".
    fixture:  the boot information (bytes, or a file's path) the test
              loader places at `at` (default 0x10000) and hands over with
              `magic` (default the Multiboot2 magic) in EAX.
    image:    the kernel ELF to load (test loader only; the build's image
              by default).
    cmdline:  GRUB loaders: the text (str or bytes, taken literally) after
              the image's path on the multiboot2 line.
    modules:  GRUB loaders: files, one module2 line each, in order.
    memory, machine, processors: QEMU's -m size, q35 or pc, -smp; the
              loader's defaults when None.
    hostile:  test loader: "info" or "zero" for the hostile hand-over, with
              ESP in the boot information's first bytes or 0.
    medium:   GRUB loaders: the boot image as "cd" (the default), "usb"
              or "disk" (request.MEDIA).
    display:  GRUB loaders in QEMU: the machine's display device, "std"
              (the default) or "virtio-gpu" (request.DISPLAYS).
    dump:     (address, length): guest memory read after the halt, in
              BootResult.dump.
    timeout:  seconds from QEMU's start to the halt; None: DEFAULT_TIMEOUT
              times KESTRUNE_TIMEOUT_FACTOR (timeouts).
    on_output: called with each chunk of console bytes as they come.
    check_request: False skips the host's checks of the image and the
              placement, so the test loader's own checks can be exercised.
    extra_args: appended to QEMU's argv (e.g. a gdb stub).
    keep:     keep the run's working directory (its path is in the
              failure message or printed by the caller).
    on_start: called with the running Machine before the wait for the
              halt (QEMU loaders only; the fault injector drives the gdb
              stub from there).
    serial:   give the machine a COM1 and return what it receives in
              BootResult.serial; without it a QEMU machine has no
              serial port at all (Bochs keeps a COM1 connected to nothing).
    on_serial: called with each chunk of COM1 bytes as they come.
    screenshot: a path: once the halt has passed its checks, the display
              as QEMU shows it is saved there as PNG (the GRUB loaders in
              QEMU only: Bochs has no screendump, the test loader's
              machine no display)."""
    build = build or default_build()
    if loader is None:
        loader = "test-loader" if fixture is not None else "grub-bios"
    try:
        spec = loaders.get(loader)
    except KeyError as e:
        raise RequestError(e.args[0]) from None
    timeout = timeouts.budget(timeout, DEFAULT_TIMEOUT)
    if not timeout or timeout <= 0:
        raise RequestError(f"timeout {timeout} is not a positive number of seconds")
    if isinstance(cmdline, str):
        cmdline = os.fsencode(cmdline)
    options = dict(cmdline=cmdline, modules=tuple(Path(m) for m in modules), memory=memory,
                   machine=machine, processors=processors, hostile=hostile, serial=serial,
                   medium=medium, display=display, dump=dump)
    if screenshot is not None and spec.emulator == "bochs":
        raise RequestError(f"the {spec.name} loader runs in Bochs, which has no screendump: "
                           "a screenshot needs a QEMU loader")
    if screenshot is not None and not spec.display:
        raise RequestError(f"the {spec.name} loader's machine has no display to take a "
                           "screenshot of")

    if spec.takes_fixture:
        if fixture is None:
            raise RequestError(f"the {spec.name} loader needs a boot information fixture")
        request = Request(image=Path(image) if image else None, fixture=read_fixture(fixture),
                          magic=MULTIBOOT2_MAGIC if magic is None else magic,
                          at=DEFAULT_ADDRESS if at is None else at, **options)
        check_options(spec, request)
        check_fixture_request(spec, build, request, check_files=check_request)
    else:
        if fixture is not None or magic is not None or at is not None:
            raise RequestError(f"the {spec.name} loader makes its own hand-over: "
                               "a fixture, magic or address needs the test loader")
        if image is not None:
            raise RequestError(f"the {spec.name} loader boots the build's image; "
                               "another image needs the test loader")
        request = Request(**options)
        check_options(spec, request)
        iso = spec.iso(build) if spec.iso else build.iso
        if not iso.is_file():
            raise RequestError(f"boot ISO {iso} does not exist (build it with: make build)")

    emit = on_output or (lambda chunk: None)
    emit_serial = on_serial or (lambda chunk: None)
    # A stop signal kills the emulator and unwinds through the cleanup
    # below before it takes effect.
    with lifetime.guarded():
        if spec.emulator == "bochs":
            if on_start is not None:
                raise RequestError(f"the {spec.name} loader runs in Bochs: no QEMU machine to hand over")
            return bochs.boot(spec, build, request, timeout, emit, keep, extra_args, emit_serial)
        return _boot_qemu(spec, build, request, timeout, emit, keep, extra_args, on_start,
                          emit_serial, screenshot)


def _boot_qemu(spec, build, request, timeout, emit, keep, extra_args, on_start, emit_serial,
               screenshot=None):
    workdir = Path(tempfile.mkdtemp(prefix=f"kestrune-{spec.name}-"))
    machine = None
    try:
        try:
            argv = qemu.qemu_argv(spec, build, workdir, request, extra_args)
        except StagingError as e:
            raise BootFailure("staging", str(e)) from None
        except (OSError, ValueError) as e:
            raise RequestError(f"cannot stage the {spec.name} boot medium: "
                               f"{files.describe(e)}") from None
        machine = Machine(argv, workdir)
        machine.start()
        if on_start is not None:
            on_start(machine)

        def pump(chunk):
            if chunk:
                emit(chunk)
            if request.serial and (more := machine.read_serial()):
                emit_serial(more)

        result = _run(machine, spec, request, timeout, pump)
        if request.serial:
            _check_serial_silent_after_nmi(machine, pump, result)
            result = dataclasses.replace(result, serial=machine.serial)
        if screenshot is not None:
            machine.screendump(workdir / SCREENSHOT)
            shutil.copyfile(workdir / SCREENSHOT, screenshot)
        return dataclasses.replace(result, workdir=workdir if keep else None)
    except EmulatorMissing as e:
        raise RequestError(str(e)) from None
    except BootFailure as e:
        e.workdir = workdir if keep else None
        raise
    except QmpError as e:
        failure = _monitor_failure(machine, e)
        failure.workdir = workdir if keep else None
        raise failure from None
    except QemuExited as e:
        machine.read_console()
        failure = BootFailure("qemu-exited", f"{e}, before the kernel halted (a triple fault "
                              "under -no-reboot ends QEMU)", machine.console)
        failure.workdir = workdir if keep else None
        raise failure from None
    finally:
        if machine is not None:
            machine.close()
        if not keep:
            shutil.rmtree(workdir, ignore_errors=True)


def _run(machine, spec, request, timeout, emit):
    try:
        registers = _wait_for_dead_halt(machine, machine.started + timeout, emit)
    except TimeoutError as e:
        raise BootFailure("timeout", f"timed out after {timeout:g} s waiting for the kernel "
                          f"to halt ({len(machine.console)} console bytes captured)",
                          machine.console, e.args[0]) from None
    seconds = time.monotonic() - machine.started
    if spec.takes_fixture and machine.console.startswith(LOADER_REFUSAL):
        line = machine.console.split(b"\n", 1)[0][len(LOADER_REFUSAL):]
        raise BootFailure("loader-refused",
                          f"the test loader refused: {line.decode(errors='replace')}",
                          machine.console, registers)
    if spec.takes_fixture:
        _check_boot_info_untouched(machine, request)
    after_nmi = _check_stays_halted_after_nmi(machine)
    dump = machine.read_memory(*request.dump) if request.dump is not None else None
    return BootResult(spec.name, machine.console, registers, after_nmi, seconds, dump=dump)
