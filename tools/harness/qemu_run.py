"""One QEMU run: started with its working directory, watched through its
debug console file and its QMP socket, and always shut down."""

import re
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path

from . import lifetime, rundir
from .files import shown
from .qmp import Qmp, QmpClosed

# How often the processor state is sampled while waiting for the halt.
POLL_SECONDS = 0.02

# How long a QEMU that is exiting (its monitor closed, or a shutdown
# announced) gets to end before it counts as hung in its exit.
EXIT_SECONDS = 10.0

# How long QEMU gets to open its monitor socket, and then to answer each
# command: far more than either takes, even on a loaded machine; only a
# QEMU that is stuck waits them out.
MONITOR_SECONDS = 30.0

EFLAGS_IF = 0x200


@dataclass(frozen=True)
class SegmentRegister:
    selector: int
    base: int
    limit: int
    flags: int


@dataclass(frozen=True)
class Registers:
    """The processor state `info registers` shows, parsed."""
    text: str
    values: dict = field(default_factory=dict)      # EAX, EFL, HLT, CR0, ...
    segments: dict = field(default_factory=dict)    # CS, DS, ... -> SegmentRegister
    tables: dict = field(default_factory=dict)      # GDT, IDT -> (base, limit)

    def __getitem__(self, name):
        return self.values[name]

    @property
    def dead_halt(self):
        """Halted with interrupts off: only an NMI, SMI or reset wakes it.
        An idle `sti; hlt` is not a dead halt."""
        return self.values.get("HLT") == 1 and not self.values.get("EFL", EFLAGS_IF) & EFLAGS_IF


_SEGMENT = re.compile(r"^(ES|CS|SS|DS|FS|GS|LDT|TR)\s*=([0-9a-f]+) ([0-9a-f]+) ([0-9a-f]+) ([0-9a-f]+)")
_TABLE = re.compile(r"^(GDT|IDT)=\s*([0-9a-f]+) ([0-9a-f]+)")
_VALUE = re.compile(r"\b([A-Z][A-Z0-9]*)=([0-9a-fA-F]+)\b")


# What QEMU writes to its log when KVM cannot run an instruction of the guest.
KVM_INTERNAL_ERROR = "KVM internal error"


def parse_registers(text):
    values, segments, tables = {}, {}, {}
    for line in text.splitlines():
        line = line.strip()
        if m := _SEGMENT.match(line):
            segments[m[1]] = SegmentRegister(*(int(g, 16) for g in m.groups()[1:]))
        elif m := _TABLE.match(line):
            tables[m[1]] = (int(m[2], 16), int(m[3], 16))
        else:
            for name, value in _VALUE.findall(line):
                values.setdefault(name, int(value, 16))
    # qemu-system-x86_64 shows 64-bit names while the processor is in long
    # mode (the UEFI firmware); the low halves keep the 32-bit names.
    for wide, narrow in _WIDE_NAMES.items():
        if wide in values:
            values.setdefault(narrow, values[wide] & 0xFFFFFFFF)
    return Registers(text, values, segments, tables)


_WIDE_NAMES = {"R" + name[1:]: name for name in
               ("EAX", "EBX", "ECX", "EDX", "ESI", "EDI", "EBP", "ESP", "EIP", "EFL")}


class QemuExited(RuntimeError):
    pass


class EmulatorMissing(RuntimeError):
    """The emulator's program cannot be run: not installed, or not a program."""


def start_emulator(argv, **options):
    """Popen of an emulator that dies with its parent and is killed by a
    stop signal (lifetime); a program that cannot be run is
    EmulatorMissing."""
    try:
        process = subprocess.Popen(argv, preexec_fn=lifetime.die_with_parent, **options)
    except OSError as e:
        raise EmulatorMissing(f"cannot run {shown(argv[0])}: {e.strerror} "
                              "(tools/setup installs the emulators)") from None
    lifetime.started(process)
    return process


class GrowingFile:
    """A file an emulator writes as the guest runs (its debug console, its
    COM1, its log), read as it grows: it need not exist yet."""

    def __init__(self, path):
        self.path = path
        self.bytes = bytearray()  # every byte read so far
        self._file = None

    def read(self):
        """The bytes written since the last read."""
        if self._file is None:
            try:
                self._file = open(self.path, "rb")
            except FileNotFoundError:
                return b""
        chunk = self._file.read()
        self.bytes += chunk
        return chunk

    def close(self):
        if self._file is not None:
            self._file.close()
            self._file = None


class Machine:
    """A running QEMU. Use as a context manager: leaving it always stops
    QEMU, on every path."""

    def __init__(self, argv, workdir):
        self.argv = list(argv)
        self.workdir = Path(workdir)
        self.started = None
        self._process = None
        self._qmp = None
        self._console = GrowingFile(self.workdir / rundir.CONSOLE)
        self._serial = GrowingFile(self.workdir / rundir.SERIAL)

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self, connect_seconds=MONITOR_SECONDS):
        log = open(self.workdir / rundir.QEMU_LOG, "wb")
        try:
            self.started = time.monotonic()
            self._process = start_emulator(self.argv, cwd=self.workdir, stdin=subprocess.DEVNULL,
                                           stdout=log, stderr=subprocess.STDOUT)
        finally:
            log.close()
        try:
            self._qmp = Qmp.connect(self.workdir / rundir.QMP_SOCKET,
                                    time.monotonic() + connect_seconds, alive=self.alive,
                                    timeout=MONITOR_SECONDS)
        except QmpClosed:
            raise QemuExited(self.exit_message()) from None

    def alive(self):
        return self._process is not None and self._process.poll() is None

    def ends_within(self, seconds):
        """Whether QEMU exits within `seconds`: a monitor command that
        fails while QEMU shuts down is its exit, not a monitor fault."""
        if self._process is None:
            return False
        try:
            self._process.wait(timeout=seconds)
            return True
        except subprocess.TimeoutExpired:
            return False

    def log(self):
        try:
            return (self.workdir / rundir.QEMU_LOG).read_text(errors="replace").strip()
        except FileNotFoundError:
            return ""

    def internal_error(self):
        """What QEMU said when KVM could not run the guest on ("KVM internal
        error. Suberror: 1: emulation failure at EIP=0x..."), or None. QEMU
        then holds the guest stopped instead of exiting."""
        log = self.log()
        at = log.find(KVM_INTERNAL_ERROR)
        if at < 0:
            return None
        lines = log[at:].splitlines()
        # Its lines of extra data, then what failed, then the registers.
        what = next((line for line in lines[1:] if line and not line.startswith("extra data")), "")
        eip = re.search(r"\bEIP=([0-9a-fA-F]+)", log[at:])
        return (lines[0] + (f": {what}" if what and "=" not in what else "")
                + (f" at EIP=0x{eip[1].lower()}" if eip else ""))

    def exit_message(self):
        shutdown = self._qmp.shutdown if self._qmp is not None else None
        try:
            # A QEMU that announced its shutdown may hang in its exit (see
            # qmp): its status is worth a short wait only.
            status = self._process.wait(timeout=EXIT_SECONDS if shutdown is None else 2)
        except subprocess.TimeoutExpired:
            status = None
        log = self.log()
        if status is None and shutdown is not None:
            return f"QEMU shut down ({shutdown})" + (f": {log}" if log else "")
        return f"QEMU exited (status {status})" + (f": {log}" if log else "")

    def read_console(self):
        """New console bytes since the last call (all of them are kept in
        `console`)."""
        return self._console.read()

    @property
    def console(self):
        return bytes(self._console.bytes)

    def read_serial(self):
        """New COM1 bytes since the last call, for a machine with a COM1
        (all of them are kept in `serial`)."""
        return self._serial.read()

    @property
    def serial(self):
        return bytes(self._serial.bytes)

    def hmp(self, command_line):
        try:
            return self._qmp.hmp(command_line)
        except QmpClosed:
            raise QemuExited(self.exit_message()) from None

    def registers(self):
        return parse_registers(self.hmp("info registers"))

    def nmi(self):
        self.hmp("nmi")

    def read_memory(self, address, size):
        """Guest physical memory, through QEMU's pmemsave."""
        dump = self.workdir / f"memory-{address:x}-{size:x}.bin"
        reply = self.hmp(f'pmemsave {address} {size} "{dump.name}"')
        if reply.strip():
            raise RuntimeError(f"pmemsave: {reply.strip()}")
        return dump.read_bytes()

    def screendump(self, path):
        """The display as QEMU shows it, saved to `path` as PNG."""
        try:
            self._qmp.execute("screendump", filename=str(Path(path).resolve()), format="png")
        except QmpClosed:
            raise QemuExited(self.exit_message()) from None

    def close(self):
        asked_to_quit = False
        if self._qmp is not None:
            if self.alive():
                try:
                    self._qmp.execute("quit")
                    asked_to_quit = True
                except Exception:
                    pass
            self._qmp.close()
            self._qmp = None
        if self._process is not None:
            if not asked_to_quit and self.alive():
                self._process.kill()
            try:
                self._process.wait(timeout=3)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
            lifetime.ended(self._process)
        self._console.close()
        self._serial.close()
