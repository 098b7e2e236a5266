#!/usr/bin/env python3
"""Fuzzes the whole run of the kernel on the host for a bounded time.

Seeds the fuzz target with the captured boot information of tests/fixtures
(each also at the address it was captured at) and the hand-made structures
of the corpus tool, runs libFuzzer on JOBS workers for SECONDS, keeps the
corpus (or, with --fresh, starts it empty), and prints at the end:

  - executions and executions per second, from libFuzzer's last status line
    (in fork mode its counts add up every worker);
  - coverage: the kernel's edges that the final corpus reaches, out of all
    it has (libFuzzer's "cov:" over one plain pass of the corpus, with
    -print_coverage naming the source lines of the edges never reached;
    only the kernel carries coverage, not the host side of its seams), and
    the dispatch rows of the walk, counted by replaying the whole corpus
    through the host kernel and reading each run's console against its
    bytes (fuzz_corpus rows).

With --differential it runs fuzz_differential instead: each input through
the host build and through the built image under the emulator, failing on
any difference. Its seeds are the same, each behind a quiet hand-over and
behind a hostile one (ESP inside the structure, DF, AC and NT set, garbage
in the other registers, GDTR and IDTR); its last line is
`differential_execs N`.

--differential puts every image the build ships against the host build,
one after the other, each for SECONDS (IMAGES below: the default image,
the serial console's and the screen console's); --image NAME picks one. The serial console image,
BUILD/serial/first-stage/kestrune.elf (or BUILD's own, in a tree configured with it),
runs under an emulated COM1: the seeds come behind each hand-over once for
each UART (ready, absent, stuck, slow), and COM1 must get the terminal text
of the stream the host build writes. --serial is --image serial. The
screen console image, BUILD/screen/first-stage/kestrune.elf, runs against the screen
console build of the host kernel (fuzz_differential_screen): the bytes of
the framebuffer's painted rows must agree too; its seeds add structures
with small framebuffers, and inputs with large ones are skipped.

Exits non-zero when libFuzzer found a crash (an input breaking an invariant,
a sanitizer report, a timeout) or when the replay finds a breach. Crash
inputs land in BUILD/fuzz-crashes; `fuzz_corpus show FILE` explains one.
"""

import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
from pathlib import Path
from typing import NamedTuple

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools"))

from harness import bootinfo, fixtures  # noqa: E402
from harness.cli import Parser, add_build_dir, positive_whole  # noqa: E402


def seed_specs():
    """FILE@ADDRESS of every capture, at the address it was captured at."""
    return [f"{capture.bin}@{capture.address:#x}" for capture in fixtures.captures()]


def executions(log):
    """Executions run, from libFuzzer's last status line; in fork mode its
    count adds up every worker."""
    count = 0
    for line in log.splitlines():
        # Plain mode: "#123  NEW    cov: 50 ft: 60 corp: 7/200b ..."
        # Fork mode:  "#123: cov: 50 ft: 60 corp: 7 exec/s 99 oom/timeout/crash: 0/0/0 ..."
        found = re.match(r"#(\d+):?\s+(?:\w+\s+)?cov: ", line)
        if found:
            count = int(found.group(1))
        units = re.match(r"stat::number_of_executed_units: (\d+)", line)
        if units:
            count = int(units.group(1))
    return count


def coverage(fuzzer, dirs, env):
    """(edges reached, edges in all, uncovered source lines) of one plain
    pass of the fuzz target over `dirs`."""
    passed = subprocess.run([str(fuzzer), "-runs=0", "-print_coverage=1", *map(str, dirs)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            errors="replace", env=env)
    total = re.search(r"Loaded \d+ modules\s+\((\d+) inline 8-bit counters\)", passed.stdout)
    reached = re.findall(r"INITED cov: (\d+)", passed.stdout)
    uncovered = []
    for found in re.finditer(r"UNCOVERED_PC: (\S+)", passed.stdout):
        where = found.group(1).replace(f"{REPO}/", "")
        if where not in uncovered:
            uncovered.append(where)
    return (int(reached[-1]) if reached else None, int(total.group(1)) if total else None,
            uncovered)


# What Multiboot2 leaves undefined, ahead of every differential input
# (tests/fuzz/differential.hpp): all zero, then hostile.
QUIET_HAND_OVER = bytes(40)
HOSTILE_HAND_OVER = bytes([2 | 4 | 8 | 16, 0, 0, 0]) + struct.pack(
    "<IIIIIIIHIH", 12, 0xDEADBEEF, 0xFFFFFFFF, 0x12345678, 0x9ABCDEF0, 0x0BADF00D,
    0xFFFFF000, 0xFFFF, 0xFFFFFFF0, 0x7FF)


# COM1 in prefix bytes 1 and 2: ready, absent, stuck, and slow, empty on
# every 7th status read (byte 2 + 2).
UARTS = (("ready", 0, 0), ("absent", 1, 0), ("stuck", 2, 0), ("slow", 3, 5))


class Image(NamedTuple):
    """An image the differential target runs: its name (for --image and its
    directories), where it lies in the build tree (None: the default image,
    which the target knows), whether it runs behind an emulated COM1, and
    the target that runs it (the one whose host build is of its console)."""
    name: str
    paths: tuple
    com1: bool
    fuzzer: str = "fuzz_differential"


# Every image the build ships, as the first stage alone (the stock next
# stage, which the host builds link): a build switch that makes another
# joins here.
IMAGES = (
    Image("default", None, False),
    Image("serial", ("serial/first-stage/kestrune.elf", "first-stage/kestrune.elf"), True),
    Image("screen", ("screen/first-stage/kestrune.elf", "first-stage/kestrune.elf"), False,
          "fuzz_differential_screen"),
)


def screen_seeds(out):
    """Structures with small framebuffers of each kind the screen console
    paints, and some it must refuse, as fuzz_walk inputs placed at 0x10000:
    the fuzzer's framebuffers start from geometries that stay fast."""
    framebuffer = bootinfo.framebuffer
    ram = bootinfo.memory_map([(0, 0x9FC00, 1), (0x100000, 0x7F00000, 1)])
    xrgb, bgr, rgb565, bgr555 = (bootinfo.rgb(*f) for f in (
        (16, 8, 8, 8, 0, 8), (0, 8, 8, 8, 16, 8), (11, 5, 5, 6, 0, 5), (0, 5, 5, 5, 10, 5)))
    framebuffers = {
        "xrgb": framebuffer(0xFD000000, 256, 64, 32, 32, 1, xrgb),
        "bgr-wide-pitch": framebuffer(0xFD000000, 200, 40, 48, 32, 1, bgr),
        "24": framebuffer(0xC0000000, 120, 40, 32, 24, 1, xrgb),
        "565": framebuffer(0xFD000000, 96, 48, 16, 16, 1, rgb565),
        "555": framebuffer(0xFFFFF000 - 40 * 16 * 2, 80, 40, 16, 15, 1, bgr555),
        "text": framebuffer(0xB8000, 80, 40, 6, 16, 2),
        "text-in-ram": framebuffer(0x8000, 160, 80, 25, 16, 2),
        "zero": framebuffer(0, 256, 64, 32, 32, 1, xrgb),
    }
    for name, fb in framebuffers.items():
        for mapped in (True, False):
            blob = bootinfo.structure(ram if mapped else b"",
                                      bootinfo.command_line(b"console=screen"), fb, bootinfo.END_TAG)
            parameter = (0x10000 - 0x1000) // 8
            prefix = bytes([0]) + parameter.to_bytes(3, "little") + bytes(4)
            (out / f"seed-screen-{name}{'-mapped' if mapped else ''}").write_bytes(prefix + blob)


def differential_seeds(seeds, out, serial=False):
    """Every seed of fuzz_walk behind each undefined hand-over (and, for the
    serial image, each UART)."""
    if out.is_dir():
        shutil.rmtree(out)
    out.mkdir(parents=True)
    for seed in seeds.iterdir():
        body = seed.read_bytes()
        for name, prefix in (("quiet", QUIET_HAND_OVER), ("hostile", HOSTILE_HAND_OVER)):
            for uart, choice, slow in UARTS if serial else UARTS[:1]:
                suffix = f".{name}.{uart}" if serial else f".{name}"
                prefixed = prefix[:1] + bytes([choice, slow]) + prefix[3:]
                (out / f"{seed.name}{suffix}").write_bytes(prefixed + body)


def run_fuzzer(command, env):
    """libFuzzer in a process group of its own, so that its fork-mode
    workers end with it whatever ends this script (Ctrl-C included)."""
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace", env=env, start_new_session=True) as fuzzing:
        try:
            out, _ = fuzzing.communicate()
        finally:
            try:
                os.killpg(fuzzing.pid, signal.SIGKILL)
            except OSError:
                pass
        return subprocess.CompletedProcess(command, fuzzing.returncode, out)


def main():
    for stop in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(stop, lambda signum, frame: sys.exit(128 + signum))
    parser = Parser(description=__doc__.split("\n")[0])
    add_build_dir(parser)
    parser.add_argument("--seconds", type=positive_whole, default=60)
    parser.add_argument("--jobs", type=positive_whole, default=os.cpu_count() or 1)
    parser.add_argument("--corpus", help="corpus directory (default BUILD/fuzz-corpus, "
                        "BUILD/fuzz-corpus-differential)")
    parser.add_argument("--differential", action="store_true",
                        help="the host build against every emulated image, in turn")
    parser.add_argument("--image", choices=[image.name for image in IMAGES],
                        help="the host build against this emulated image only "
                             "(implies --differential)")
    parser.add_argument("--serial", action="store_const", dest="image", const="serial",
                        help="the same as --image serial")
    parser.add_argument("--fresh", action="store_true",
                        help="empty the corpus directory first, so that the run starts from "
                             "the seeds alone")
    args = parser.parse_args()
    if not args.differential and args.image is None:
        return fuzz(args, None)
    images = [image for image in IMAGES if args.image in (None, image.name)]
    if len(images) > 1 and args.corpus:
        parser.error("--corpus names the corpus of one image: give --image too")
    runs, failed = 0, False
    for image in images:
        print(f"differential: the {image.name} image", flush=True)
        executed, status = fuzz(args, image)
        runs += executed
        failed = failed or status != 0
        if len(images) > 1:
            print(f"the {image.name} image: differential_execs {executed}"
                  f"{'' if status == 0 else ', failed'}", flush=True)
    # Runs without a difference: all of them, unless one differed.
    print(f"differential_execs {runs}")
    return 1 if failed else 0


def fuzz(args, image):
    """One libFuzzer run: of fuzz_walk (image None), or of the differential
    target against `image`, when it gives (executions, exit status)."""
    build = args.build_dir.dir
    differential = image is not None
    # Each image's directories beside the others'; the default's keep
    # their plain names.
    serial = f"-{image.name}" if differential and image.name != "default" else ""
    name = image.fuzzer if differential else "fuzz_walk"
    fuzzer = build / "tests" / "fuzz" / name
    tool = build / "tests" / "fuzz" / "fuzz_corpus"
    for binary in (fuzzer, tool):
        if not binary.exists():
            sys.exit(f"run_fuzz: {binary} is not built")
    default_corpus = f"fuzz-corpus-differential{serial}" if differential else "fuzz-corpus"
    corpus = Path(args.corpus).resolve() if args.corpus else build / default_corpus
    # Each target seeds a directory of its own, so the two can run side by side.
    seeds = build / (f"fuzz-seeds-walk-for-differential{serial}" if differential
                     else "fuzz-seeds")
    crashes = build / (f"fuzz-crashes-differential{serial}" if differential
                       else "fuzz-crashes")
    # The seeds are made anew each run from what the repository holds; with
    # --fresh the corpus starts empty too, so that what a run tests does not
    # depend on the runs before it.
    remove = [seeds] + ([corpus] if args.fresh else [])
    for directory in remove:
        if directory.is_dir():
            shutil.rmtree(directory)
    for directory in (corpus, seeds, crashes):
        directory.mkdir(parents=True, exist_ok=True)

    made = subprocess.run([str(tool), "seeds", str(seeds), *seed_specs()],
                          capture_output=True, text=True)
    if made.returncode != 0:
        sys.exit(f"run_fuzz: seeding failed: {made.stderr.strip()}")
    print(made.stdout.strip())
    if differential:
        walk_seeds, seeds = seeds, build / f"fuzz-seeds-differential{serial}"
        if image.name == "screen":
            screen_seeds(walk_seeds)
        differential_seeds(walk_seeds, seeds, image.com1)

    command = [str(fuzzer), str(corpus), str(seeds),
               f"-max_total_time={args.seconds}", "-timeout=5", "-rss_limit_mb=2048",
               "-max_len=8192", f"-artifact_prefix={crashes}/", "-print_final_stats=1"]
    if args.jobs > 1:
        command.append(f"-fork={args.jobs}")
    print(f"fuzzing for {args.seconds} s on {args.jobs} worker(s): {' '.join(command)}", flush=True)
    # A small quarantine and short allocation stacks: a third faster, and a
    # tenth of the memory, which matters with a worker on every core.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, ["quarantine_size_mb=32:malloc_context_size=5",
                                                 env.get("ASAN_OPTIONS")]))
    if differential and image.paths:
        # The first that exists: the last is the tree's own image.
        found = [build / path for path in image.paths if (build / path).exists()]
        env["KESTRUNE_IMAGE"] = str(found[0] if found else build / image.paths[-1])
    started = time.monotonic()
    fuzzing = run_fuzzer(command, env)
    elapsed = time.monotonic() - started
    log = build / (f"fuzz-differential{serial}-last.log" if differential
                   else "fuzz-last.log")
    log.write_text(fuzzing.stdout)

    runs = executions(fuzzing.stdout)
    rate = runs / elapsed if elapsed > 0 else 0
    print(f"executions: {runs} in {elapsed:.1f} s, {rate:.0f} per second on {args.jobs} worker(s)")
    if differential:
        return runs, differential_report(fuzzing, log)
    reached, total, uncovered = coverage(fuzzer, (corpus, seeds), env)
    inputs = sum(1 for entry in corpus.iterdir() if entry.is_file())
    print(f"coverage: {reached} of the kernel's {total} edges (cov), corpus of {inputs} inputs "
          f"in {corpus}")
    if uncovered:
        print(f"  edges never reached, by source line: {', '.join(uncovered)}")

    replay = subprocess.run([str(tool), "rows", str(corpus), str(seeds)],
                            capture_output=True, text=True, errors="replace")
    print(replay.stdout, end="")
    if replay.stderr:
        print(replay.stderr, end="", file=sys.stderr)

    if fuzzing.returncode != 0:
        print(f"libFuzzer stopped with exit code {fuzzing.returncode}; its log is {log}")
        for line in fuzzing.stdout.splitlines():
            if re.search(r"invariant breached|hand-over:|==\d+==ERROR|SUMMARY|Test unit written"
                         r"|runtime error|ALARM|timeout", line):
                print("  " + line)
        return 1
    return replay.returncode


def differential_report(fuzzing, log):
    failed = fuzzing.returncode != 0
    if failed:
        print(f"libFuzzer stopped with exit code {fuzzing.returncode}; its log is {log}")
        for line in fuzzing.stdout.splitlines():
            if re.search(r"host and image differ|hand-over:|==\d+==ERROR|SUMMARY|Test unit written"
                         r"|runtime error|ALARM|timeout|fuzz_differential:", line):
                print("  " + line)
    return 1 if failed else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit("run_fuzz: interrupted")
