"""One Bochs run, the counterpart of machine.Machine for the "bochs" loader:
the GRUB BIOS ISO on Bochs's own BIOS, port 0xE9 as the console, and the
same BootResult and BootFailure as a QEMU boot.

Bochs has no monitor socket, so it is driven through what it does have:

- Its port 0xE9 bytes go to its stdout, between its banner and the lines
  of its built-in debugger, which are stripped off.
- Its debugger reads commands from an -rc file: `c` runs the machine from
  reset; after SIGINT it stops and reads the rest: `r` (registers), `creg`
  (control registers), then `q`.
- It logs "HLT instruction with IF=0" when the processor halts with
  interrupts off. That line is the halt detection; the registers read
  after the SIGINT confirm it: interrupts off, and the instruction just
  before EIP in the image is a HLT.

Bochs ignores SIGTERM; SIGKILL is the last resort when SIGINT and `q` do
not end it. QEMU's NMI check has no counterpart here (the debugger cannot
inject one), so `after_nmi` is None.
"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

from . import elf, files, lifetime, rundir
from .qemu_run import POLL_SECONDS, EmulatorMissing, GrowingFile, Registers, start_emulator
from .results import BootFailure, BootResult, RequestError

BOCHSRC = "bochsrc"
DEBUGGER_RC = "debugger.rc"
LOG = "bochs.log"
STDOUT = "stdout.bin"
STDERR = "stderr.txt"

HALT_LOGGED = b"HLT instruction with IF=0"
HLT = 0xF4
EFLAGS_IF = 0x200

# How long Bochs gets to stop after SIGINT and run its debugger's commands:
# a second or less, but far longer on a loaded machine.
STOP_SECONDS = 30.0

# Bochs 2.7 as Debian builds it has no headless display; `term` draws the
# screen on a pseudo-terminal of its own and costs nothing. Fewer than a
# million instructions per second make it exit at once; `sync=none` runs
# it as fast as it can, and a fixed time0 keeps the CMOS clock the same on
# every run. A triple fault stops it instead of resetting into a loop.
MACHINE = (
    "megs: 128",
    "romimage: file=/usr/share/bochs/BIOS-bochs-latest",
    "vgaromimage: file=/usr/share/bochs/VGABIOS-lgpl-latest",
    "display_library: term",
    "port_e9_hack: enabled=1",
    "clock: sync=none, time0=946684800",
    "cpu: count=1, ips=2000000, reset_on_triple_fault=0",
    "speaker: enabled=0",
    # The term display cannot draw a graphics mode and panics when GRUB
    # sets one (the screen console's image asks for one): reported in the
    # log instead, the machine runs on, its video memory as the guest wrote
    # it. A panic of any other device still ends the run.
    "panic: action=fatal, term=report",
    f"log: {LOG}",
)

DEBUGGER_COMMANDS = ("c", "r", "creg", "q")
# Where the debugger writes the memory a request asks to read (writemem,
# after creg, before q).
DUMP = "dump.bin"

# The debugger's lines around the console: its first stop, at the reset
# vector, and the stop that SIGINT makes.
_FIRST_STOP = re.compile(rb"Next at t=0\n[^\n]*\n")
_STOP = b"Next at t="

_REGISTER = re.compile(r"^(r[a-z0-9]+|eflags)\s*:?\s*(?:0x)?([0-9a-f_]+)", re.MULTILINE)
_CONTROL = re.compile(r"^(CR[0-4])=0x([0-9a-f]+)", re.MULTILINE)


def config(loader, build, workdir, request):
    """Stages the medium in `workdir` and returns the whole bochsrc."""
    serial = (f"com1: enabled=1, mode=file, dev={rundir.SERIAL}",) if request.serial else ()
    return "\n".join((*MACHINE, *serial, *loader.stage(build, Path(workdir), request))) + "\n"


def console_of(stdout):
    """The port 0xE9 bytes in what Bochs wrote to stdout: after its first
    debugger stop, before the last one."""
    first = _FIRST_STOP.search(stdout)
    if first is None:
        return b""
    end = stdout.rfind(_STOP, first.end())
    return stdout[first.end():end if end >= 0 else len(stdout)]


def parse_registers(text, halted_after):
    """The debugger's `r` and `creg` output as a Registers record, with the
    names QEMU's `info registers` uses (EAX, EIP, EFL, CR0, ...). HLT is
    `halted_after(EIP)`: whether the instruction just before is a HLT."""
    values = {}
    for name, value in _REGISTER.findall(text):
        key = "EFL" if name == "eflags" else "E" + name[1:].upper()
        values.setdefault(key, int(value.replace("_", ""), 16) & 0xFFFFFFFF)
    for name, value in _CONTROL.findall(text):
        values.setdefault(name, int(value, 16))
    if "EIP" in values:
        values["HLT"] = 1 if halted_after(values["EIP"]) else 0
    return Registers(text, values)


class Bochs:
    """A running Bochs, stopped on every path by close()."""

    def __init__(self, workdir, bochsrc, dump=None):
        self.workdir = Path(workdir)
        (self.workdir / BOCHSRC).write_text(bochsrc)
        commands = list(DEBUGGER_COMMANDS)
        if dump is not None:
            # Linear addresses, which are physical ones with paging off.
            commands.insert(-1, f'writemem "{DUMP}" {dump[0]:#x} {dump[1]}')
        (self.workdir / DEBUGGER_RC).write_text("\n".join(commands) + "\n")
        self.started = None
        self._process = None
        self._log = GrowingFile(self.workdir / LOG)

    def start(self, binary="bochs"):
        self.started = time.monotonic()
        with open(self.workdir / STDOUT, "wb") as out, open(self.workdir / STDERR, "wb") as err:
            try:
                self._process = start_emulator(
                    [binary, "-q", "-f", BOCHSRC, "-rc", DEBUGGER_RC], cwd=self.workdir,
                    stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            except EmulatorMissing as e:
                raise RequestError(str(e)) from None

    def alive(self):
        return self._process is not None and self._process.poll() is None

    def read_log(self):
        self._log.read()
        return bytes(self._log.bytes)

    def stdout(self):
        return (self.workdir / STDOUT).read_bytes()

    def exit_message(self):
        status = self._process.poll() if self._process else None
        lines = [line for line in self.read_log().decode(errors="replace").splitlines()
                 if re.match(r"^\d+[ep]\[", line)]
        try:
            err = (self.workdir / STDERR).read_text(errors="replace").splitlines()
        except FileNotFoundError:
            err = []
        last = lines[-1:] or [line for line in err if line.strip()][-1:]
        return f"Bochs exited (status {status})" + (f": {last[0].strip()}" if last else "")

    def stop(self):
        """SIGINT: the debugger stops the machine, runs `r`, `creg` and
        `q`. Returns True when Bochs ended that way."""
        if not self.alive():
            return False
        self._process.send_signal(signal.SIGINT)
        try:
            self._process.wait(timeout=STOP_SECONDS)
            return True
        except subprocess.TimeoutExpired:
            return False

    def close(self):
        if self.alive():
            self._process.kill()
        if self._process is not None:
            self._process.wait()
            lifetime.ended(self._process)
        self._log.close()


def _failure(kind, message, machine):
    return BootFailure(kind, message, console_of(machine.stdout()))


def boot(loader, build, request, emit, emit_serial=None):
    """The Bochs side of harness.boot(): returns a BootResult once Bochs has
    logged the dead halt and its registers confirm it."""
    timeout, keep = request.timeout, request.keep
    if request.extra_args:
        raise RequestError("extra arguments are for QEMU; Bochs takes none")
    try:
        image = elf.read(build.image, "kernel image")
    except files.FileRefused as e:
        raise RequestError(str(e)) from None
    except elf.ElfError as e:
        raise RequestError(f"kernel image {files.shown(build.image)} cannot be read ({e})") from None

    def halted_after(eip):
        return eip > 0 and image.file_bytes(eip - 1, 1) == bytes([HLT])

    workdir = Path(tempfile.mkdtemp(prefix=f"kestrune-{loader.name}-"))
    machine = None
    try:
        machine = Bochs(workdir, config(loader, build, workdir, request), request.dump)
        machine.start(os.environ.get("KESTRUNE_BOCHS", loader.qemu))
        deadline = machine.started + timeout
        while HALT_LOGGED not in machine.read_log():
            if not machine.alive():
                raise _failure("emulator-exited", f"{machine.exit_message()}, before the kernel "
                               "halted", machine)
            if time.monotonic() > deadline:
                machine.stop()
                raise _failure("timeout", f"timed out after {timeout:g} s waiting for the kernel "
                               "to halt", machine)
            time.sleep(POLL_SECONDS)
        seconds = time.monotonic() - machine.started
        if not machine.stop():
            raise _failure("emulator-exited", "Bochs did not stop on SIGINT after the halt",
                           machine)
        stdout = machine.stdout()
        console = console_of(stdout)
        if console:
            emit(console)
        serial = None
        if request.serial:
            path = workdir / rundir.SERIAL
            serial = path.read_bytes() if path.exists() else b""
            if serial and emit_serial:
                emit_serial(serial)
        stop = stdout.rfind(_STOP)
        registers = parse_registers(stdout[stop:].decode(errors="replace"), halted_after)
        if not registers.dead_halt:
            raise BootFailure("not-halted",
                              "Bochs logged a halt, but the processor was not in one when "
                              f"stopped (EIP={registers.values.get('EIP', 0):#x} "
                              f"EFL={registers.values.get('EFL', 0):#x})", console, registers)
        dump = None
        if request.dump is not None:
            dump = (workdir / DUMP).read_bytes() if (workdir / DUMP).exists() else b""
            if len(dump) != request.dump[1]:
                raise BootFailure("dump", f"Bochs wrote {len(dump)} bytes of memory, not "
                                  f"{request.dump[1]}", console, registers)
        return BootResult(loader=loader.name, console=console, registers=registers,
                          after_nmi=None, seconds=seconds, workdir=workdir if keep else None,
                          serial=serial, dump=dump)
    except BootFailure as e:
        e.workdir = workdir if keep else None
        raise
    finally:
        if machine is not None:
            machine.close()
        if not keep:
            shutil.rmtree(workdir, ignore_errors=True)
