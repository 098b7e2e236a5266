"""What the end-to-end tests share: where the build is, the kernel's
console lines as bytes, small boot informations, and running tools/boot
and tools/capture, and boots run side by side."""

import os
import re
import struct
import subprocess
import sys
import threading
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import harness
from harness import bootinfo
from harness.timeouts import scaled

REPO = Path(__file__).resolve().parents[2]
BUILD = harness.default_build()
STANDIN = Path(os.environ.get("KESTRUNE_STANDIN", BUILD.dir / "tests/e2e/standin.elf"))
BOOT = REPO / "tools/boot"
CAPTURE = REPO / "tools/capture"
REPLAY = REPO / "tools/replay"

PREFIXES = (b"[FATAL] ", b"[ERROR] ", b"[DEBUG] ", b"[INFO] ", b"[WARN] ")

UNKNOWN_BOOTLOADER = b"[FATAL] unknown bootloader\n"
UNEXPECTEDLY_EXITED = b"[FATAL] kernel unexpectedly exited\n"


def digits(value, positions):
    """A number's decimal digit field as the kernel writes it: right-aligned
    with zero bytes in front; 0 is '0' in the first position."""
    if value == 0:
        return b"0" + b"\0" * (positions - 1)
    text = str(value).encode()
    return b"\0" * (positions - len(text)) + text


def u32_field(value):
    return digits(value, 10)


def usize_field(value):
    return digits(value, 20)


def error_line(label, field):
    return b"[ERROR] " + label + field + b"\n"


def report_lines(vector, eip, error_code=None):
    """The kernel's report of an exception, its fatal line apart."""
    lines = error_line(b"Exception vector: ", digits(vector, 3))
    if error_code is not None:
        lines += error_line(b"Exception error code: ", digits(error_code, 10))
    return (lines + error_line(b"Exception EIP: ", digits(eip, 20))
            + error_line(b"Exception CS: ", digits(0x08, 10)))


def report(vector, eip, name, error_code=None):
    """The report and its one fatal line, naming the exception."""
    return report_lines(vector, eip, error_code) + b"[FATAL] " + name + b"\n"


def debug(text, field=b""):
    return b"[DEBUG] " + text + field + b"\n"


def minimal_boot_info():
    """Total size 16: the fixed header and one end tag."""
    return bootinfo.structure(bootinfo.END_TAG)


def minimal_stream(address):
    """The whole console of a boot with minimal_boot_info() at `address`."""
    return (debug(b"Total boot info length is ", u32_field(16))
            + debug(b"Root tag address is ", usize_field(address))
            + b"\n"
            + debug(b"Tag address is ", usize_field(address + 8))
            + debug(b"Tag type is ", u32_field(0))
            + debug(b"Tag length is ", u32_field(8))
            + debug(b"Bootloader information has been successfully loaded")
            + b"\n"
            + UNEXPECTEDLY_EXITED)


def side_by_side(jobs, at_once=None):
    """Runs each of `jobs` (a name and a function that boots) in a thread
    of its own, `at_once` at a time (all at once by default), and returns
    each name with what its function returned or the exception it raised,
    so that each test reports its own boot's failure."""
    outcomes = {}

    def run(name, job):
        try:
            outcomes[name] = job()
        except Exception as e:
            outcomes[name] = e

    items = list(jobs.items())
    step = at_once or max(len(items), 1)
    for start in range(0, len(items), step):
        threads = [threading.Thread(target=run, args=item) for item in items[start:start + step]]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    return outcomes


def outcome(test, outcomes, name, label=None):
    """What side_by_side's job `name` returned; the test fails, saying
    `label` (by default the name), when it raised."""
    found = outcomes[name]
    if isinstance(found, Exception):
        test.fail(f"{name if label is None else label}: {found}")
    return found


def ctest_lists_every(test, variable, names):
    """That CTest, which runs one test per name and gives each its name in
    `variable`, listed every one of `names` there: one missing would never
    run in make test. Skipped where CTest did not run the test."""
    listed = os.environ.get(variable)
    if listed is None:
        test.skipTest("not run by CTest")
    test.assertEqual(sorted(listed.split(",")), sorted(names))


def made_once(made, name, make):
    """make() the first time `name` is asked for, kept in `made` for the
    tests after; a failure is kept too, so that every test of `name`
    reports it."""
    if name not in made:
        try:
            made[name] = make()
        except Exception as e:  # every test of the boot reports it
            made[name] = e
    if isinstance(made[name], Exception):
        raise AssertionError(f"{name}: {made[name]}")
    return made[name]


def run_boot(*args, env=None, timeout=None):
    """tools/boot with the build as it is (no rebuild inside a test)."""
    return subprocess.run([sys.executable, str(BOOT), "--no-build", *map(str, args)],
                          capture_output=True, timeout=timeout or scaled(60),
                          env={**os.environ, **(env or {})})


# The stand-in kernel's behaviours, picked by the boot information's first u32.
HOLD, IDLE, SPIN, FAULT, HALT_ONCE, SCRIBBLE, STATE, PUSH, CHATTER = range(9)


def standin_boot_info(behaviour):
    return struct.pack("<IIII", behaviour, 0x11111111, 0x22222222, 0x33333333)


@dataclass
class Captured:
    """One boot under a real loader: the boot information dumped at
    `_start` and where it lay, the console of that same boot, and
    tools/replay of the dump."""
    address: int
    blob: bytes
    console: bytes
    replay: subprocess.CompletedProcess
    map: Optional[str] = None  # the SVG tools/capture --map drew of it, when asked
    serial: Optional[bytes] = None  # what its COM1 received, when it was given one


def capture(loader, tmp, *options, draw_map=False, serial=False):
    """tools/capture under `loader` with tools/boot's `options`, files in
    `tmp`, then the replay of what it captured at the address it was at;
    with `serial` the machine has a COM1, whose bytes are kept."""
    name = "-".join([loader, *(o.lstrip("-") for o in map(str, options) if o.startswith("--"))])
    blob, console = Path(tmp) / f"{name}.bin", Path(tmp) / f"{name}.console"
    svg, com1 = Path(tmp) / f"{name}.svg", Path(tmp) / f"{name}.com1"
    ran = subprocess.run([sys.executable, str(CAPTURE), "--no-build", "--loader", loader,
                          "-o", str(blob), "--console", str(console), *map(str, options),
                          *(["--map", str(svg)] if draw_map else []),
                          *(["--serial", str(com1)] if serial else [])],
                         capture_output=True, text=True, timeout=scaled(180))
    if ran.returncode != 0:
        raise RuntimeError(f"tools/capture --loader {loader} failed: {ran.stderr}")
    address = int(re.search(r" at address (0x[0-9a-f]+)", ran.stdout)[1], 16)
    replay = subprocess.run([str(REPLAY), "--no-build", "--at", hex(address), str(blob)],
                            capture_output=True, timeout=scaled(60))
    return Captured(address, blob.read_bytes(), console.read_bytes(), replay,
                    svg.read_text() if draw_map else None,
                    com1.read_bytes() if serial else None)


def terminal_text(console):
    """What a terminal on COM1 is sent for the debug console's bytes."""
    return console.replace(b"\n", b"\r\n").replace(b"\0", b" ")


def before_kernel(boot, console=None):
    """The COM1 bytes of `boot` (a boot result or a capture) in front of
    the kernel's terminal text of `console` (its debug console's by
    default), which COM1 must end with."""
    text = terminal_text(boot.console if console is None else console)
    if not boot.serial.endswith(text):
        raise AssertionError(f"COM1 does not end with the terminal text: {boot.serial[-200:]!r}")
    return boot.serial[:len(boot.serial) - len(text)]
