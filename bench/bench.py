#!/usr/bin/env python3
"""What a boot costs, measured side by side in one run.

    bench/bench.py [--build-dir DIR] [--runs N]

`make bench` builds and runs it. It prints a table, then one `name value`
line per figure:

- insn_start_to_hlt, console_bytes, insn_per_console_byte: guest
  instructions from `_start` to the final `hlt` of a GRUB BIOS boot. QEMU
  boots at full speed to a hardware breakpoint at `_start` (harness.pause,
  through QEMU's gdb stub); there its monitor turns on the single-stepping
  translation and the `exec,nochain` log, the guest goes on, and every
  instruction executed from then on is one Trace line (a rep-prefixed
  one, one line per iteration; a line QEMU says it
  stopped before running is not counted). The trace is checked against
  the console: one traced port write per console byte.
- insn_per_console_byte_serial: the same count for the serial console
  image (the build tree's serial/), booted with a COM1, per byte of the
  debug console; its trace is checked against the debug console, COM1's
  terminal text and COM1's setup.
- insn_per_console_byte_screen, insn_start_to_hlt_screen: the same count
  for the screen console image (the build tree's screen/) on a real GRUB
  x86_64 UEFI capture that hands over 1024x768x32
  (tests/fixtures/grub-efi-x86_64-screen.bin, placed at its address by the
  test loader), per byte of its debug console, which must be the
  capture's. Its run is tens of millions of instructions, nearly all of
  them painting, too many to single-step: it is traced by translated
  block (QEMU's in_asm and exec logs), each block counted by the
  instructions it was translated with. The table shows the default image
  counted the same way beside its single-stepped count.
- boot_latency_ratio_screen: median wall time from QEMU's start to the
  halt under GRUB x86_64 UEFI of the screen console image over that of
  the default image, booted in turns as for boot_latency_ratio
  (--screen-runs boots of each, 9 by default: a UEFI boot takes seconds).
- boot_latency_ratio: median wall time from QEMU's start to the kernel's
  halt under GRUB BIOS, over the median of the same boot of a baseline
  image (a Multiboot2 header and a halt), the two booted in turns. The
  table adds the median and quartiles of the boot-by-boot ratios, which
  show how much of the figure is the machine's noise.
- image_loadable_file_bytes, image_loadable_mem_bytes, elf_file_bytes: the
  image's loadable segments in the file and in memory (the stack apart),
  and the whole file.
- image_loadable_file_bytes_screen, _serial, _pc: the same for the screen
  console image (the build tree's screen/, its font included), the serial
  console image and the pc image (both consoles).
- room_loadable_file_bytes, room_loadable_file_bytes_screen: what the
  first stage leaves of its goal in the default and the screen image: the
  room a next stage has within the goals, which are the first stage's and
  no limit on a kernel built on it; next_stage_loadable_file_bytes: what
  the shipped default image's next stage (src/next_stage/) takes of it.
- walk_insn_per_tag_N: instructions of the image itself per tag, under
  tools/emulate, on generated boot information of N tags
  (bench/many_tags.py): the run's instructions from `_start` to the halt,
  less those of the run on the end tag alone, over the N - 1 other tags.
  The emulator counts like QEMU's trace: one per instruction, a rep outsb
  once per byte it writes (once when it writes none).
- host_walk_insn_per_tag_N: the same walk in tools/replay's host build,
  counted by valgrind's callgrind inside walk_tags. Most of them are the
  host platform's console capture; the table adds the kernel's own code
  alone.
- emulated_runs_per_second: whole runs of the image under the emulator on
  one core (bench_emulator_rate: one engine, the GRUB BIOS capture placed
  again before every run, every check on), as the differential fuzzer
  makes them.
- host_runs_per_second, host_to_emulated_ratio: whole runs of the host
  build on the same capture, in-process, on the same core right after
  (bench_host_rate), and how many host runs one emulated run costs. Both
  are pinned to one processor of those this process may use; the table
  names it and the load average, since the machine may be shared.
- emulated_runs_per_second_serial: the same for the serial console image
  (the build tree's serial/) with an emulated COM1 that is always ready;
  emulated_insn_start_to_hlt_serial its instructions, beside
  insn_start_to_hlt of its boot with a COM1.
- emulated_runs_per_second_screen, emulated_insn_per_console_byte_screen:
  the same rate for the screen console image (the build tree's screen/),
  which paints the capture's 80x25 EGA text framebuffer in the region the
  emulator grants it, and the run's instructions per console byte. The
  capture's address lies inside that image (its grid), so both place it
  where a loader would: right above the image, 8-byte aligned.
- emulated_insn_start_to_hlt: tools/emulate's count on the GRUB BIOS
  capture (tests/fixtures/grub-bios.bin at its address), beside
  insn_start_to_hlt of the live boot, and beside tools/emulate's count on
  the live boot's own boot information (dumped at `_start`, at the
  address it lay at): the live count must equal the latter, and equals
  the former when the boot's information is the capture's. Where GRUB puts
  it follows the image file it loaded (the same at any path, but not
  after a change of the image): the table says what differs.

Goals are reported, never enforced: the exit status is non-zero only when
a figure could not be measured.
"""

import hashlib
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, replace
from pathlib import Path
from types import SimpleNamespace

BENCH = Path(__file__).resolve().parent
REPO = BENCH.parent
sys.path.insert(0, str(REPO / "tools"))
sys.path.insert(0, str(BENCH))

import harness  # noqa: E402
import many_tags  # noqa: E402
from harness import bootinfo, buildtree, elf, fixtures, pause  # noqa: E402
from harness.cli import Parser, add_build_dir, fail, shown  # noqa: E402

GOAL_INSN_PER_BYTE = 3.0
GOAL_LATENCY_RATIO = 1.05
GOAL_LOADABLE_FILE_BYTES = 6144
GOAL_LOADABLE_FILE_BYTES_SCREEN = 8192
GOAL_LATENCY_RATIO_SCREEN = 1.25
SCREEN_CAPTURE = fixtures.get("grub-efi-x86_64-screen")
# A traced screen boot runs far slower than an untraced one: tens of
# millions of instructions, each block logged.
SCREEN_TRACE_TIMEOUT = 600.0
GOAL_WALK_FLATNESS = 0.10
WALK_SIZES = (10, 1000, 100000)
STACK_SYMBOL = "kernel_stack"
GRUB_BIOS = fixtures.get("grub-bios")
GOAL_EMULATED_RUNS_PER_SECOND = 30000
EMULATED_RATE_SECONDS = 3
# Register writes that set COM1 up before its first byte, in the serial image.
SERIAL_SETUP_WRITES = 7

BOOT_TIMEOUT = 60.0


class MeasurementError(RuntimeError):
    pass


# --- Instructions from _start to the halt ------------------------------------

# QEMU 7.2's exec log: "Trace CPU: HOST [CS_BASE/PC/FLAGS/CFLAGS] SYMBOL".
TRACE = re.compile(rb"^Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/")
# QEMU logs a translation block's Trace line as it enters it, and this line
# when a request to leave the processor loop (the main loop wanting the
# processor, at whatever moment the host gives it) stops the block before
# its first instruction ran: that block runs again, with a Trace line of
# its own.
STOPPED = re.compile(rb"^Stopped execution of TB chain before \S+ \[([0-9a-f]+)\]")
# llvm-objdump -d --no-show-raw-insn: "  100123:      \toutb\t%al, %dx".
DISASSEMBLY = re.compile(r"^\s*([0-9a-f]+):\s+(.*)$")
PORT_WRITE = re.compile(r"^(rep\s+)?outs?[bwl]?\b")


def instruction_addresses(image):
    """The addresses of the image's halts, of its port writes, and of those
    port writes that are rep-prefixed."""
    listing = subprocess.run(["llvm-objdump", "-d", "--no-show-raw-insn", str(image)],
                             check=True, capture_output=True, text=True).stdout
    halts, port_writes, repeated = set(), set(), set()
    for line in listing.splitlines():
        m = DISASSEMBLY.match(line)
        if not m:
            continue
        address, instruction = int(m[1], 16), m[2].strip()
        if re.match(r"^hlt\b", instruction):
            halts.add(address)
        elif w := PORT_WRITE.match(instruction):
            port_writes.add(address)
            if w[1]:
                repeated.add(address)
    if not halts or not port_writes:
        raise MeasurementError(f"{shown(image)}: no hlt or no port write found in its code")
    return halts, port_writes, repeated


def check_port_writes(run, port_writes, repeated, written):
    """Holds the trace against the `written` bytes (the console's, and
    COM1's in the serial image): every byte written is one traced port
    write. A rep-prefixed write traces once per iteration, and
    once when it writes nothing; a trace that is not one line per
    instruction (translation blocks of several) misses port writes."""
    lines, runs, previous = 0, 0, None
    for pc in run:
        if pc in port_writes:
            lines += 1
            if pc in repeated and pc != previous:
                runs += 1
        previous = pc
    if not lines - runs <= written <= lines:
        raise MeasurementError(f"the trace holds {lines} port writes ({runs} of them rep-prefixed "
                               f"runs) for {written} bytes written: it is not one line per "
                               "instruction")


# The most boot information a traced boot keeps of what EBX points at.
BOOT_INFO_KEPT = 0x100000


def tracing_from_entry(trace_file, found, blocks=False):
    """What the pause at `_start` does before the traced run: saves the
    boot information EBX points at (its total_size bytes when that is
    below BOOT_INFO_KEPT, else 8) and the address in `found`, then turns
    QEMU's instruction trace on into `trace_file`: single-stepped, one
    line per instruction, or with `blocks` one line per translated block
    run and each block's instructions as it is translated
    (blocks_executed). The guest runs on once it returns."""
    def at_entry(paused):
        at = paused.registers["EBX"]
        total = int.from_bytes(paused.read(at, 4), "little")
        found["boot_info"] = (at, paused.read(at, total if total < BOOT_INFO_KEPT else 8))
        for command in (f"logfile {trace_file}", *(() if blocks else ("singlestep on",)),
                        f"log {'in_asm,' if blocks else ''}exec,nochain"):
            answer = paused.monitor(command).strip()
            if answer:
                raise MeasurementError(f"QEMU's monitor answered {command!r} with: {answer}")
    return at_entry


def executed(lines):
    """The address of each instruction the trace shows executed, in order:
    a Trace line that a stop line says never ran is not one."""
    pcs = []
    for line in lines:
        if m := TRACE.match(line):
            pcs.append(int(m[1], 16))
        elif (m := STOPPED.match(line)) and pcs and pcs[-1] == int(m[1], 16):
            pcs.pop()
    return pcs


# QEMU 7.2's in_asm log: "IN: " then "0x0010145c:  bc 00 55 10 00   movl ...".
BLOCK_START = b"IN:"
BLOCK_INSTRUCTION = re.compile(rb"^0x([0-9a-f]+):\s")


def blocks_executed(trace_file, halts, port_writes, repeated):
    """From a trace of translated blocks (in_asm: each block's instruction
    addresses as it is translated, just before it first runs; exec,
    nochain: a line per block run), what scan of executed() and
    check_port_writes() would find in a single-stepped one, without ever
    holding the run: its first address, the instructions up to and
    including the first halt (None if none), and the port writes among
    them with the rep-prefixed runs they hold. A screen image's run is
    tens of millions of instructions, nearly all painting, too many to
    single-step and keep. A rep-prefixed instruction ends its block and
    each iteration runs again from it, so it counts once per iteration as
    when single-stepped; a block that a stop line says never ran is not
    counted. The kernel runs with interrupts off and faults nowhere up to
    its halt, so no block is left part way."""
    first, count, lines, runs, previous = None, 0, 0, 0, None
    translated, translating, pending = {}, None, None

    def run(block):
        nonlocal count, lines, runs, previous
        for address in block:
            count += 1
            if address in port_writes:
                lines += 1
                if address in repeated and address != previous:
                    runs += 1
            previous = address
            if address in halts:
                return True
        return False

    with open(trace_file, "rb") as trace:
        for line in trace:
            if line.startswith(BLOCK_START):
                translating = []
                continue
            if translating is not None:
                if m := BLOCK_INSTRUCTION.match(line):
                    translating.append(int(m[1], 16))
                    continue
                if translating:
                    translated[translating[0]] = translating
                translating = None
            if m := TRACE.match(line):
                if pending is not None and run(pending):
                    return first, count, lines, runs
                pc = int(m[1], 16)
                first = pc if first is None else first
                pending = translated.get(pc)
                if pending is None:
                    raise MeasurementError(f"the trace runs a block at {pc:#x} it never translated")
            elif (m := STOPPED.match(line)) and pending and pending[0] == int(m[1], 16):
                pending = None
    if pending is not None and run(pending):
        return first, count, lines, runs
    return first, None, lines, runs


def traced_boot(build, entry, port, read, request, blocks=False):
    """A boot of `build` as `request` asks, held at `entry` (gdb's stub on
    `port`, the run's own socket when None) and traced from there
    (tracing_from_entry, by block with `blocks`): the boot's result, the
    boot information at `_start` (its address and bytes) and what `read`
    made of the trace file, which is gone after."""
    workdir = Path(tempfile.mkdtemp(prefix="kestrune-bench-trace-"))
    try:
        trace_file = workdir / "trace.log"
        found = {}
        result = pause.boot(entry, tracing_from_entry(trace_file, found, blocks), request,
                            build=build, name="_start", port=port)
        return result, found["boot_info"], read(trace_file)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def count_by_block(build, traced, port=None, request=None):
    """Instructions from _start to the halt of the image file `traced`, and
    its console, traced by block (blocks_executed) on a boot of `build` as
    `request` asks (GRUB BIOS when None)."""
    image = traced
    entry = elf.read(image).entry
    halts, port_writes, repeated = instruction_addresses(image)
    def read(trace_file):
        return blocks_executed(trace_file, halts, port_writes, repeated)
    result, _, (first, count, lines, runs) = traced_boot(
        build, entry, port, read, request or harness.Request(timeout=BOOT_TIMEOUT), blocks=True)
    if first != entry:
        raise MeasurementError(f"{shown(image)}: the block trace does not begin at _start ({entry:#x})")
    if count is None:
        raise MeasurementError(f"{shown(image)}: the block trace never reaches a hlt")
    if not lines - runs <= len(result.console) <= lines:
        raise MeasurementError(f"{shown(image)}: the block trace holds {lines} port writes ({runs} "
                               f"rep-prefixed runs) for {len(result.console)} console bytes")
    return {"insn_start_to_hlt": count, "console_bytes": len(result.console),
            "console": result.console}


def count_screen_instructions(build, screen, port=None):
    """count_by_block of the screen console image (Build `screen`) on its
    GRUB UEFI x64 capture, placed at its address by the test loader of
    `build`; its console must be the capture's."""
    found = count_by_block(build, screen.image, port, harness.Request(
        loader="test-loader", timeout=SCREEN_TRACE_TIMEOUT, fixture=SCREEN_CAPTURE.bin,
        at=SCREEN_CAPTURE.address, image=screen.image))
    if found["console"] != SCREEN_CAPTURE.console.read_bytes():
        raise MeasurementError("the screen image's console on its capture is not the capture's "
                               f"({SCREEN_CAPTURE.console})")
    return found


def terminal_text(console):
    return console.replace(b"\n", b"\r\n").replace(b"\0", b" ")


def count_instructions(build, serial=False, port=None):
    """Instructions from _start to the halt; `serial` boots with a COM1,
    for the serial console image. QEMU's gdb stub is on `port` (the
    boot's own socket when None)."""
    image = build.image
    entry = elf.read(image).entry
    halts, port_writes, repeated = instruction_addresses(image)
    def read(trace_file):
        return executed(trace_file.read_bytes().splitlines())
    result, boot_info, pcs = traced_boot(build, entry, port, read,
                                         harness.Request(timeout=BOOT_TIMEOUT, serial=serial))

    if not pcs or pcs[0] != entry:
        raise MeasurementError(f"the trace does not begin at _start ({entry:#x})")
    # The harness wakes the halted kernel with an NMI after the halt: the
    # count ends at the first halt, which is the kernel's last instruction.
    last = next((i for i, pc in enumerate(pcs) if pc in halts), None)
    if last is None:
        raise MeasurementError("the trace never reaches a hlt")
    run = pcs[:last + 1]
    written = len(result.console)
    if serial:
        text = terminal_text(result.console)
        if not result.console or not result.serial.endswith(text):
            raise MeasurementError(f"{shown(image)}: COM1 did not receive the console's terminal text")
        written += len(text) + SERIAL_SETUP_WRITES
    check_port_writes(run, port_writes, repeated, written)
    return {"insn_start_to_hlt": len(run), "console_bytes": len(result.console),
            "boot_info": boot_info}


# --- Boot latency -------------------------------------------------------------

def boot_latencies(kernel, baseline, runs, loader="grub-bios"):
    """Seconds from QEMU's start to the halt, `runs` boots of each image,
    and the processor time each boot's QEMU used in all. The two images
    take turns, in the order kernel, baseline, baseline, kernel and again,
    so that a drift of the machine's load falls on both alike; one boot of
    each comes first uncounted, with the files still cold."""
    def boot(build):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        seconds = harness.boot(harness.Request(loader, timeout=BOOT_TIMEOUT), build=build).seconds
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        return seconds, (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)

    boot(kernel)
    boot(baseline)
    times = {"kernel": [], "baseline": []}
    cpu = {"kernel": [], "baseline": []}
    for i in range(runs):
        order = (("kernel", kernel), ("baseline", baseline))
        for name, build in order if i % 2 == 0 else reversed(order):
            seconds, used = boot(build)
            times[name].append(seconds)
            cpu[name].append(used)
    return times, cpu


# --- Image size ---------------------------------------------------------------

def symbol_size(image, suffix):
    """The size of the one symbol whose name ends in `suffix` (mangled
    names included: `_ZN12_GLOBAL__N_112kernel_stackE`)."""
    found = [s.size for s in image.symbols() if re.search(rf"(^|\d){suffix}E?$", s.name) and s.size]
    if len(found) != 1:
        raise MeasurementError(f"{len(found)} symbols named like {suffix!r} in the image")
    return found[0]


def image_size(path):
    image = elf.read(path)
    loads = image.loads()
    stack = symbol_size(image, STACK_SYMBOL)
    return {
        "image_loadable_file_bytes": sum(s.filesz for s in loads),
        "image_loadable_mem_bytes": sum(s.memsz for s in loads) - stack,
        "elf_file_bytes": path.stat().st_size,
        "stack_bytes": stack,
    }


# --- Walk scaling -------------------------------------------------------------

# callgrind_annotate: "  1,234 (12.3%)  FILE:FUNCTION [OBJECT]".
ANNOTATED = re.compile(r"^\s*([\d,]+) \([^)]*\)\s+(?:[^:\s]*):(.*) \[(.*)\]$")
# The kernel's own functions, as against the host platform's console
# capture and bounded memory behind them.
KERNEL_CODE = re.compile(r"^(entrypoint|kestrune)::")
HOST_SEAMS = re.compile(r"^kestrune::(platform|host)::")


def built(path):
    """`path`, a program of the build tree that make bench builds."""
    if not path.is_file():
        raise MeasurementError(f"{shown(path)} is not built (make bench builds it)")
    return path


def walk_instructions(replay, tags, workdir):
    blob = workdir / f"bootinfo-{tags}.bin"
    blob.write_bytes(many_tags.generate(tags))
    out = workdir / f"callgrind-{tags}.out"
    result = subprocess.run(
        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
         "--toggle-collect=entrypoint::walk_tags()",
         str(replay), "--at", f"{many_tags.ADDRESS:#x}", str(blob)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise MeasurementError(f"replay of {tags} tags failed:\n" + result.stderr.decode(errors="replace"))
    listing = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", str(out)],
                             check=True, capture_output=True, text=True).stdout
    total = kernel = 0
    for line in listing.splitlines():
        if line.rstrip().endswith("PROGRAM TOTALS"):
            total = int(line.split()[0].replace(",", ""))
        elif (m := ANNOTATED.match(line)) and m[3] == str(replay):
            if KERNEL_CODE.match(m[2]) and not HOST_SEAMS.match(m[2]):
                kernel += int(m[1].replace(",", ""))
    if total == 0 or kernel == 0:
        raise MeasurementError(f"callgrind counted nothing in the walk for {tags} tags")
    return total, kernel


def walk_scaling(build):
    replay = built(build.program("kestrune_replay"))
    workdir = Path(tempfile.mkdtemp(prefix="kestrune-bench-walk-"))
    try:
        # Valgrind 3.19 cannot read clang 14's DWARF 5; the symbol table
        # is all callgrind needs to find the walk.
        stripped = workdir / "kestrune_replay"
        subprocess.run(["llvm-objcopy", "--strip-debug", str(replay), str(stripped)], check=True)
        replay = stripped
        with ThreadPoolExecutor(len(WALK_SIZES)) as pool:
            counts = dict(zip(WALK_SIZES, pool.map(lambda n: walk_instructions(replay, n, workdir),
                                                   WALK_SIZES)))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return counts


# --- Walk scaling on the image, under the emulator ---------------------------

def emulated_instructions(emulate, blob, at, workdir, name):
    path = workdir / f"{name}.bin"
    path.write_bytes(blob)
    result = subprocess.run([str(emulate), "--stats", "--at", f"{at:#x}", str(path)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            errors="replace")
    found = re.search(r"^instructions (\d+)$", result.stderr, re.M)
    if result.returncode != 0 or not found:
        raise MeasurementError(f"tools/emulate on {name} failed:\n{result.stderr}")
    return int(found[1])


def emulated_boot(build, boot_info):
    """tools/emulate's count on a live boot's own boot information, at the
    address it lay at."""
    emulate = built(build.program("kestrune_emulate"))
    workdir = Path(tempfile.mkdtemp(prefix="kestrune-bench-emulate-"))
    try:
        return emulated_instructions(emulate, boot_info[1], boot_info[0], workdir, "this-boot")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def how_it_differs(boot_info, capture):
    """What sets a boot's information apart from the capture: its address,
    its size, the bytes that differ."""
    at, blob = boot_info
    differences = []
    if at != GRUB_BIOS.address:
        differences.append(f"at {at:#x}, the capture at {GRUB_BIOS.address:#x}")
    if len(blob) != len(capture):
        differences.append(f"{len(blob)} bytes, the capture {len(capture)}")
    changed = [i for i in range(min(len(blob), len(capture))) if blob[i] != capture[i]]
    if changed:
        where = {}
        for offset in changed:
            place = place_in(capture, offset)
            where[place] = where.get(place, 0) + 1
        differences.append(f"{len(changed)} bytes differ: "
                           + ", ".join(f"{count} in {place}" for place, count in where.items()))
    return "; ".join(differences) or "the same bytes at the same address"


def place_in(blob, offset):
    """Where `offset` lies in the well-formed structure `blob`: a tag (by
    type), the padding after one, or the fixed header."""
    if offset < bootinfo.HEADER_SIZE:
        return "the header"
    for tag in bootinfo.parse(blob).tags:
        if offset < tag.offset + tag.size:
            return f"tag type {tag.type}"
        if offset < tag.offset + tag.size + len(tag.padding):
            return f"the padding after tag type {tag.type}"
    return "the bytes past the end tag"


def emulated_walk(build):
    emulate = built(build.program("kestrune_emulate"))
    workdir = Path(tempfile.mkdtemp(prefix="kestrune-bench-emulate-"))
    try:
        alone = emulated_instructions(emulate, many_tags.generate(1), many_tags.ADDRESS, workdir,
                                      "end")
        per_tag = {}
        for n in WALK_SIZES:
            total = emulated_instructions(emulate, many_tags.generate(n), many_tags.ADDRESS, workdir,
                                          f"tags-{n}")
            per_tag[n] = (total - alone) / (n - 1)
        start_to_hlt = emulated_instructions(emulate, GRUB_BIOS.blob(), GRUB_BIOS.address,
                                             workdir, "grub-bios")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return per_tag, start_to_hlt


# The processor the run rates are measured on: one of this process's, the
# same for every rate, so that they compare.
RATE_PROCESSOR = max(os.sched_getaffinity(0))


def on_rate_processor():
    os.sched_setaffinity(0, {RATE_PROCESSOR})


def emulated_rate(build, image=None, com1=None, at=GRUB_BIOS.address):
    """Runs per second and the instructions of one run; `com1` (ready,
    absent, stuck) gives the machine a COM1, for the serial image."""
    rate = built(build.dir / "bench" / "bench_emulator_rate")
    result = subprocess.run([str(rate), str(image or build.image), str(GRUB_BIOS.bin),
                             f"{at:#x}", str(EMULATED_RATE_SECONDS),
                             *([com1] if com1 else [])],
                            capture_output=True, text=True, preexec_fn=on_rate_processor)
    found = re.match(r"runs (\d+) seconds ([\d.]+) instructions (\d+)", result.stdout)
    if result.returncode != 0 or not found:
        raise MeasurementError(f"bench_emulator_rate failed:\n{result.stderr}")
    return int(found[1]) / float(found[2]), int(found[3])


def screen_emulated(build, image):
    """Runs per second of the screen console image on the GRUB BIOS capture,
    placed right above it, and its instructions per console byte there."""
    at = (max(s.end for s in elf.read(image).loads()) + 7) & ~7
    runs_per_second, instructions = emulated_rate(build, image, at=at)
    emulate = built(build.program("kestrune_emulate"))
    result = subprocess.run([str(emulate), "--image", str(image), "--at", f"{at:#x}", "--stats",
                             str(GRUB_BIOS.bin)], capture_output=True)
    found = re.search(rb"^console_bytes (\d+)$", result.stderr, re.M)
    if result.returncode != 0 or not found or int(found[1]) != len(result.stdout):
        raise MeasurementError(f"tools/emulate of the screen image failed:\n"
                               f"{result.stderr.decode(errors='replace')}")
    return runs_per_second, instructions, len(result.stdout), at


def host_rate(build):
    """Runs per second of the host build on the same capture."""
    rate = built(build.dir / "bench" / "bench_host_rate")
    result = subprocess.run([str(rate), str(GRUB_BIOS.bin), f"{GRUB_BIOS.address:#x}",
                             str(EMULATED_RATE_SECONDS)],
                            capture_output=True, text=True, preexec_fn=on_rate_processor)
    found = re.match(r"runs (\d+) seconds ([\d.]+)", result.stdout)
    if result.returncode != 0 or not found:
        raise MeasurementError(f"bench_host_rate failed:\n{result.stderr}")
    return int(found[1]) / float(found[2])


# --- Report -------------------------------------------------------------------

def build_type_of(build_dir):
    """CMAKE_BUILD_TYPE of the build tree: the host replay's figures depend
    on it (the image's flags are its own)."""
    try:
        cache = (build_dir / "CMakeCache.txt").read_text()
    except FileNotFoundError:
        return "unknown"
    m = re.search(r"^CMAKE_BUILD_TYPE:STRING=(.*)$", cache, re.M)
    return (m[1].strip() if m else "") or "none"


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def verdict(met):
    return "met" if met else "MISSED"


def parse_arguments():
    parser = Parser(description=__doc__.splitlines()[0])
    add_build_dir(parser)
    parser.add_argument("--runs", type=int, default=31, help="boots of each image for the latency")
    parser.add_argument("--screen-runs", type=int, default=9,
                        help="UEFI boots of each image for the screen console's latency")
    parser.add_argument("--port", type=int, help="TCP port of QEMU's gdb stub for the traced boots "
                        "(default: a socket of each boot's own)")
    args = parser.parse_args()
    if args.runs < 7:
        parser.error("--runs: the latency's medians take at least 7 boots each")
    if args.screen_runs < 7:
        parser.error("--screen-runs: the latency's medians take at least 7 boots each")
    if args.port is not None and not 0 < args.port <= 65535:
        parser.error(f"--port: {args.port} is not a TCP port")
    return args


@dataclass(frozen=True)
class Trees:
    """The image directories measured: the goals are the first stage's,
    so every figure is of the images with the stock next stage, whatever
    src/next_stage/ holds."""
    kernel: buildtree.Build
    baseline: buildtree.Build
    serial: buildtree.Build
    screen: buildtree.Build
    pc: buildtree.Build


def trees_of(build_dir):
    kernel = buildtree.Build(build_dir, first_stage=True)
    trees = Trees(kernel, buildtree.Build(kernel.dir / "bench" / "baseline", first_stage=False),
                  buildtree.Build(kernel.dir / "serial", first_stage=True),
                  buildtree.Build(kernel.dir / "screen", first_stage=True),
                  buildtree.Build(kernel.dir / "pc", first_stage=True))
    for tree in (trees.kernel, trees.baseline, trees.serial, trees.screen, trees.pc):
        if not tree.iso.is_file():
            fail(f"{shown(tree.iso)} is not built (run: make bench)")
    return trees


def measure(trees, args):
    """Every measurement, side by side in one run, in a namespace."""
    kernel, serial, screen, port = trees.kernel, trees.serial, trees.screen, args.port
    m = SimpleNamespace(build_type=build_type_of(kernel.dir))
    m.instructions = count_instructions(kernel, port=port)
    m.serial_instructions = count_instructions(serial, serial=True, port=port)
    m.walk = walk_scaling(kernel)
    m.emulated_per_tag, m.emulated_start_to_hlt = emulated_walk(kernel)
    m.this_boot_emulated = emulated_boot(kernel, m.instructions["boot_info"])
    m.load = os.getloadavg()[0]
    m.runs_per_second, _ = emulated_rate(kernel)
    m.host_runs_per_second = host_rate(kernel)
    m.serial_runs_per_second, m.serial_emulated = emulated_rate(kernel, serial.image, "ready")
    m.screen_rate, m.screen_emulated_insn, m.screen_console, m.screen_at = screen_emulated(
        kernel, built(screen.image))
    m.times, m.cpu = boot_latencies(kernel, trees.baseline, args.runs)
    m.by_block = count_by_block(kernel, kernel.image, port)
    m.screen_instructions = count_screen_instructions(kernel, screen, port)
    m.screen_times, _ = boot_latencies(screen, kernel, args.screen_runs, loader="grub-efi-x64")
    m.size = image_size(kernel.image)
    m.size_screen = image_size(built(screen.image))
    m.size_serial = image_size(built(serial.image))
    m.size_pc = image_size(built(trees.pc.image))
    # The shipped images, with the user's next stage: how much of the
    # room it takes.
    m.shipped = {name: image_size(built(replace(tree, first_stage=False).image))
                 for name, tree in (("default", kernel), ("screen", screen))}
    return m


def per_byte(counted):
    return counted["insn_start_to_hlt"] / counted["console_bytes"]


def flatness(per_tag):
    """How the per-tag count changes from the middle size to the largest."""
    return per_tag[WALK_SIZES[-1]] / per_tag[WALK_SIZES[1]] - 1


def latency(times, cpu=None):
    """The medians of a latency's boots, their ratio, and the boot-by-boot
    ratios sorted."""
    kernel, baseline = statistics.median(times["kernel"]), statistics.median(times["baseline"])
    found = SimpleNamespace(kernel=kernel, baseline=baseline, ratio=kernel / baseline,
                            pairs=sorted(k / b for k, b in zip(times["kernel"], times["baseline"])))
    if cpu is not None:
        found.cpu_ratio = statistics.median(cpu["kernel"]) / statistics.median(cpu["baseline"])
    return found


def spread(values):
    return f"spread {min(values):.3f}..{max(values):.3f}"


def instruction_rows(m):
    live = m.instructions["insn_start_to_hlt"]
    own_note = ("equal" if m.this_boot_emulated == live else
                f"DIFFERENT: QEMU's trace counts {live} on this very boot information")
    capture_note = ("equal" if m.emulated_start_to_hlt == live else
                    "DIFFERENT: this boot's information is not the capture's ("
                    + how_it_differs(m.instructions["boot_info"], GRUB_BIOS.blob())
                    + ")")
    serial, screen = m.serial_instructions, m.screen_instructions
    return [
        ("instructions, _start to hlt", f"{live}", ""),
        ("  the same under tools/emulate, this boot's information", f"{m.this_boot_emulated}",
         own_note),
        ("  the same under tools/emulate, the GRUB BIOS capture", f"{m.emulated_start_to_hlt}",
         capture_note),
        ("console bytes", f"{m.instructions['console_bytes']}", ""),
        ("instructions per console byte", f"{per_byte(m.instructions):.3f}",
         f"<= {GOAL_INSN_PER_BYTE}: {verdict(per_byte(m.instructions) <= GOAL_INSN_PER_BYTE)}"),
        ("  serial console image, per console byte", f"{per_byte(serial):.3f}",
         f"{serial['insn_start_to_hlt']} for {serial['console_bytes']} "
         "bytes, COM1's copy included"),
        ("  screen console image, per console byte", f"{per_byte(screen):.1f}",
         f"{screen['insn_start_to_hlt']} for {screen['console_bytes']} "
         "bytes, GRUB UEFI x64 capture at 1024x768x32, traced by block"),
        ("  default image traced by block", f"{m.by_block['insn_start_to_hlt']}",
         "equal" if m.by_block["insn_start_to_hlt"] == live else
         "DIFFERENT from the single-stepped count"),
    ]


def latency_rows(m, args):
    bios, efi = latency(m.times, m.cpu), latency(m.screen_times)
    quartiles = statistics.quantiles(bios.pairs, n=4)
    return [
        (f"boot to halt, kernel (median of {args.runs})", f"{bios.kernel:.3f} s",
         spread(m.times["kernel"])),
        (f"boot to halt, baseline (median of {args.runs})", f"{bios.baseline:.3f} s",
         spread(m.times["baseline"])),
        ("boot latency ratio", f"{bios.ratio:.3f}",
         f"<= {GOAL_LATENCY_RATIO}: {verdict(bios.ratio <= GOAL_LATENCY_RATIO)}"),
        ("  boot by boot, median ratio", f"{statistics.median(bios.pairs):.3f}",
         f"quartiles {quartiles[0]:.3f}..{quartiles[2]:.3f}"),
        ("  QEMU processor time, ratio of medians", f"{bios.cpu_ratio:.3f}",
         f"{statistics.median(m.cpu['kernel']):.3f} s against "
         f"{statistics.median(m.cpu['baseline']):.3f} s"),
        (f"GRUB UEFI x64 boot to halt, screen image (median of {args.screen_runs})",
         f"{efi.kernel:.3f} s", spread(m.screen_times["kernel"])),
        (f"GRUB UEFI x64 boot to halt, default image (median of {args.screen_runs})",
         f"{efi.baseline:.3f} s", spread(m.screen_times["baseline"])),
        ("screen boot latency ratio", f"{efi.ratio:.3f}",
         f"<= {GOAL_LATENCY_RATIO_SCREEN}: {verdict(efi.ratio <= GOAL_LATENCY_RATIO_SCREEN)}"),
        ("  boot by boot, median ratio", f"{statistics.median(efi.pairs):.3f}",
         f"range {efi.pairs[0]:.3f}..{efi.pairs[-1]:.3f}"),
    ]


def loadable(size):
    return size["image_loadable_file_bytes"]


def room(m):
    """What the first stage leaves of each goal, and what the shipped
    image's next stage takes of it."""
    return {"default": (GOAL_LOADABLE_FILE_BYTES - loadable(m.size),
                        loadable(m.shipped["default"]) - loadable(m.size)),
            "screen": (GOAL_LOADABLE_FILE_BYTES_SCREEN - loadable(m.size_screen),
                       loadable(m.shipped["screen"]) - loadable(m.size_screen))}


def size_rows(m, trees):
    size, screen = loadable(m.size), loadable(m.size_screen)
    left = room(m)
    return [
        ("loadable bytes in the file", f"{size}",
         f"<= {GOAL_LOADABLE_FILE_BYTES}: {verdict(size <= GOAL_LOADABLE_FILE_BYTES)}; "
         f"{left['default'][0]} left, {left['default'][1]} taken by src/next_stage/"),
        ("  serial console image", f"{loadable(m.size_serial)}", ""),
        ("  screen console image", f"{screen}",
         f"<= {GOAL_LOADABLE_FILE_BYTES_SCREEN}: "
         f"{verdict(screen <= GOAL_LOADABLE_FILE_BYTES_SCREEN)}; "
         f"{left['screen'][0]} left, {left['screen'][1]} taken by src/next_stage/"),
        ("  pc image, COM1 and the screen", f"{loadable(m.size_pc)}",
         f"beside the screen image's {GOAL_LOADABLE_FILE_BYTES_SCREEN}"),
        ("loadable bytes in memory, stack apart", f"{m.size['image_loadable_mem_bytes']}",
         f"+ {m.size['stack_bytes']} of stack"),
        ("ELF file bytes", f"{m.size['elf_file_bytes']}", ""),
        ("boot image bytes (BIOS, UEFI x64 and ia32)", f"{trees.kernel.iso.stat().st_size}", ""),
    ]


def rate_rows(m):
    screen_per_byte = m.screen_emulated_insn / m.screen_console
    return [
        ("emulated runs per second, one core (GRUB BIOS capture)", f"{m.runs_per_second:.0f}",
         f">= {GOAL_EMULATED_RUNS_PER_SECOND}: "
         f"{verdict(m.runs_per_second >= GOAL_EMULATED_RUNS_PER_SECOND)}"),
        ("  host build in-process, same capture and core", f"{m.host_runs_per_second:.0f}",
         f"{m.host_runs_per_second / m.runs_per_second:.1f} host runs per emulated run"),
        ("  measured on processor", f"{RATE_PROCESSOR}",
         f"load average {m.load:.1f} of {os.cpu_count()} processors"),
        ("  serial console image, COM1 ready", f"{m.serial_runs_per_second:.0f}",
         f"{m.serial_emulated} instructions a run"),
        ("  screen console image, EGA text painted", f"{m.screen_rate:.0f}",
         f"capture at {m.screen_at:#x}; {m.screen_emulated_insn} instructions a run, "
         f"{screen_per_byte:.1f} per console byte"),
    ]


def walk_rows(m):
    per_tag = {n: m.walk[n][0] / n for n in WALK_SIZES}
    kernel_per_tag = {n: m.walk[n][1] / n for n in WALK_SIZES}
    emulated_flatness = flatness(m.emulated_per_tag)
    rows = [(f"image instructions per tag, {n} tags (tools/emulate)",
             f"{m.emulated_per_tag[n]:.1f}", "") for n in WALK_SIZES]
    rows.append((f"per-tag change, {WALK_SIZES[1]} to {WALK_SIZES[-1]} tags, image",
                 f"{emulated_flatness:+.2%}",
                 f"within {GOAL_WALK_FLATNESS:.0%}: "
                 f"{verdict(abs(emulated_flatness) <= GOAL_WALK_FLATNESS)}"))
    rows += [(f"walk instructions per tag, {n} tags ({m.build_type} host)", f"{per_tag[n]:.1f}",
              f"{m.walk[n][0]} in all; kernel code alone {kernel_per_tag[n]:.1f}")
             for n in WALK_SIZES]
    rows.append((f"per-tag change, {WALK_SIZES[1]} to {WALK_SIZES[-1]} tags, host",
                 f"{flatness(per_tag):+.2%}", f"kernel code alone {flatness(kernel_per_tag):+.2%}"))
    return rows


def figures_of(m, trees):
    """The `name value` lines, in the order make bench has always given them."""
    bios, efi = latency(m.times), latency(m.screen_times)
    kernel, serial = trees.kernel, trees.serial
    return [
        ("insn_per_console_byte", f"{per_byte(m.instructions):.3f}"),
        ("insn_per_console_byte_serial", f"{per_byte(m.serial_instructions):.3f}"),
        ("insn_per_console_byte_screen", f"{per_byte(m.screen_instructions):.1f}"),
        ("insn_start_to_hlt_screen", m.screen_instructions["insn_start_to_hlt"]),
        ("console_bytes", m.instructions["console_bytes"]),
        ("insn_start_to_hlt", m.instructions["insn_start_to_hlt"]),
        ("boot_latency_ratio", f"{bios.ratio:.3f}"),
        ("boot_latency_ratio_screen", f"{efi.ratio:.3f}"),
        ("image_loadable_file_bytes", m.size["image_loadable_file_bytes"]),
        ("image_loadable_file_bytes_screen", m.size_screen["image_loadable_file_bytes"]),
        ("image_loadable_file_bytes_serial", loadable(m.size_serial)),
        ("image_loadable_file_bytes_pc", loadable(m.size_pc)),
        ("room_loadable_file_bytes", room(m)["default"][0]),
        ("room_loadable_file_bytes_screen", room(m)["screen"][0]),
        ("next_stage_loadable_file_bytes", room(m)["default"][1]),
        ("image_loadable_mem_bytes", m.size["image_loadable_mem_bytes"]),
        ("elf_file_bytes", m.size["elf_file_bytes"]),
        ("emulated_insn_start_to_hlt", m.emulated_start_to_hlt),
        ("emulated_runs_per_second", f"{m.runs_per_second:.0f}"),
        ("host_runs_per_second", f"{m.host_runs_per_second:.0f}"),
        ("host_to_emulated_ratio", f"{m.host_runs_per_second / m.runs_per_second:.1f}"),
        ("emulated_runs_per_second_serial", f"{m.serial_runs_per_second:.0f}"),
        ("emulated_insn_start_to_hlt_serial", m.serial_emulated),
        ("emulated_runs_per_second_screen", f"{m.screen_rate:.0f}"),
        ("emulated_insn_per_console_byte_screen", f"{m.screen_emulated_insn / m.screen_console:.3f}"),
        *((f"walk_insn_per_tag_{n}", f"{m.emulated_per_tag[n]:.1f}") for n in WALK_SIZES),
        *((f"host_walk_insn_per_tag_{n}", f"{m.walk[n][0] / n:.1f}") for n in WALK_SIZES),
        # What a reproducible build gives: the same digests from the same
        # sources on any machine with the same packages.
        ("boot_image_bytes", kernel.iso.stat().st_size),
        ("kernel_elf_sha256", sha256(kernel.image)),
        ("boot_image_sha256", sha256(kernel.iso)),
        ("serial_kernel_elf_sha256", sha256(serial.image)),
        ("serial_boot_image_sha256", sha256(serial.iso)),
    ]


def print_table(rows):
    width = max(len(r[0]) for r in rows)
    value_width = max(len(r[1]) for r in rows)
    for label, value, note in rows:
        print(f"{label:<{width}}  {value:>{value_width}}  {note}".rstrip())


def main():
    args = parse_arguments()
    trees = trees_of(args.build_dir.dir)
    try:
        m = measure(trees, args)
    except (MeasurementError, harness.BootFailure, harness.RequestError) as e:
        fail(str(e))
    print_table(instruction_rows(m) + latency_rows(m, args) + size_rows(m, trees) + rate_rows(m)
                + walk_rows(m))
    print()
    for name, value in figures_of(m, trees):
        print(f"{name} {value}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
