"""The one way every boot is made: validate the request, start QEMU under
the chosen loader, stream the console, detect the dead halt, check the
boot information is untouched and that an NMI leaves the kernel halted,
and shut QEMU down on every path."""

import dataclasses
import shutil
import tempfile
import time
from pathlib import Path

from . import bochs, files, lifetime, loaders, qemu
from .buildtree import default_build
from .qemu_run import EXIT_SECONDS, POLL_SECONDS, EmulatorMissing, Machine, QemuExited
from .medium import StagingError
from .qmp import QmpError
from .request import Request, prepared
from .results import BootFailure, BootResult, RequestError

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
            # A guest KVM could not run is held stopped, never halts.
            stopped = machine.internal_error()
            if stopped is not None:
                raise BootFailure("kvm-internal-error", f"QEMU stopped the guest: {stopped}",
                                  machine.console)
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


def boot(request=None, *, build=None, on_output=None, on_serial=None, on_start=None):
    """Boots the kernel as `request` (a Request; the build's image under
    GRUB BIOS when None) asks, from `build` (default_build() when None),
    and returns a BootResult once it is in a dead halt and has passed the
    after-halt checks; raises RequestError (nothing was started) or
    BootFailure.

    on_output: called with each chunk of console bytes as they come.
    on_serial: called with each chunk of COM1 bytes as they come.
    on_start: called with the running Machine before the wait for the
              halt (QEMU loaders only; the guest is held at reset when
              the request's extra_args hold -S, and pause holds it at an
              address from there)."""
    build = build or default_build()
    request = request or Request()
    spec = _loader(request)
    request = prepared(spec, build, request)
    emit = on_output or (lambda chunk: None)
    emit_serial = on_serial or (lambda chunk: None)
    # A stop signal kills the emulator and unwinds through the cleanup
    # below before it takes effect.
    with lifetime.guarded():
        if spec.emulator == "bochs":
            if on_start is not None:
                raise RequestError(f"the {spec.name} loader runs in Bochs: no QEMU machine to hand over")
            return bochs.boot(spec, build, request, emit, emit_serial)
        return _boot_qemu(spec, build, request, emit, emit_serial, on_start)


def _loader(request):
    try:
        return loaders.get(request.loader_name)
    except KeyError as e:
        raise RequestError(e.args[0]) from None


def _machine(spec, build, request, workdir):
    """QEMU on the request's medium, staged in `workdir`, to be started."""
    try:
        argv = qemu.qemu_argv(spec, build, workdir, request, request.extra_args)
    except StagingError as e:
        raise BootFailure("staging", str(e)) from None
    except (OSError, ValueError) as e:
        raise RequestError(f"cannot stage the {spec.name} boot medium: "
                           f"{files.describe(e)}") from None
    return Machine(argv, workdir)


def _boot_qemu(spec, build, request, emit, emit_serial, on_start):
    workdir = Path(tempfile.mkdtemp(prefix=f"kestrune-{spec.name}-"))
    kept = workdir if request.keep else None
    machine = None
    try:
        machine = _machine(spec, build, request, workdir)
        machine.start()
        if on_start is not None:
            on_start(machine)

        def pump(chunk):
            if chunk:
                emit(chunk)
            if request.serial and (more := machine.read_serial()):
                emit_serial(more)

        result = _run(machine, spec, request, pump)
        if request.serial:
            _check_serial_silent_after_nmi(machine, pump, result)
            result = dataclasses.replace(result, serial=machine.serial)
        if request.screenshot:
            machine.screendump(workdir / SCREENSHOT)
            result = dataclasses.replace(result, screenshot=(workdir / SCREENSHOT).read_bytes())
        return dataclasses.replace(result, workdir=kept)
    except EmulatorMissing as e:
        raise RequestError(str(e)) from None
    except BootFailure as e:
        e.workdir = kept
        raise
    except QmpError as e:
        failure = _monitor_failure(machine, e)
        failure.workdir = kept
        raise failure from None
    except QemuExited as e:
        machine.read_console()
        failure = BootFailure("qemu-exited", f"{e}, before the kernel halted (a triple fault "
                              "under -no-reboot ends QEMU)", machine.console)
        failure.workdir = kept
        raise failure from None
    finally:
        if machine is not None:
            machine.close()
        if not request.keep:
            shutil.rmtree(workdir, ignore_errors=True)


def _run(machine, spec, request, emit):
    timeout = request.timeout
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
