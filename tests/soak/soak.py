#!/usr/bin/env python3
"""Soak of the real image: boots it through the test loader on a few hundred
generated malformed boot informations and checks every run.

    tests/soak/soak.py [--build-dir DIR] [--runs N] [--seed S] [--jobs J]

The cases come from generate.py (seeded: the same seed, the same cases) and
are written to BUILD/soak/cases. Each is booted with
`tools/boot --fixture CASE --magic M --at ADDR`, all cores in parallel, and
must:

  - end in the kernel's dead halt, stay halted after an NMI and leave the
    boot information byte for byte as it was placed (tools/boot checks
    these three itself and fails the run otherwise);
  - write a console stream of whole lines, each a level prefix and text or
    blank, with at most one fatal line and that one last, and no more bytes
    than the structure's size allows;
  - write exactly the bytes that the host build writes for the same case
    (fuzz_corpus check), where the fuzz target's full invariant checker
    also reads the run against the structure's bytes and the record.

Failures are listed with the command that repeats them; the exit status is
1 when any case failed.
"""

import concurrent.futures
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(REPO / "tools"))

import generate  # noqa: E402
from harness import lifetime  # noqa: E402
from harness.cli import Parser, add_build_dir, fail, positive_whole  # noqa: E402

PREFIXES = (b"[FATAL] ", b"[ERROR] ", b"[DEBUG] ", b"[INFO] ", b"[WARN] ")


def console_budget(size):
    # As the fuzz target's: fixed lines, then at most 160 bytes per 8 bytes.
    return 1024 + 160 * (size // 8 + 1)


def stream_breach(console, size):
    """The first way the console breaks the line discipline, or None."""
    if len(console) > console_budget(size):
        return f"{len(console)} console bytes for a {size}-byte structure"
    if console and not console.endswith(b"\n"):
        return "the stream ends inside a line"
    lines = console.split(b"\n")[:-1] if console else []
    for number, line in enumerate(lines, 1):
        if not line:
            continue
        if not line.startswith(PREFIXES):
            return f"line {number} begins with no level prefix: {line[:60]!r}"
        if any(line.find(prefix, 1) >= 0 for prefix in PREFIXES):
            return f"line {number} holds a second level prefix: {line[:60]!r}"
        if line.startswith(b"[FATAL] ") and number != len(lines):
            return f"line {number} is a fatal line but not the last: {line[:60]!r}"
    return None


def stop_with_parent():
    # A boot outliving the soak gets SIGTERM: tools/boot then ends its QEMU
    # and removes its working directory.
    lifetime.die_with_parent(signal.SIGTERM)


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def run_case(case, build, timeout):
    name, path, magic, address = case
    # The first stage, as the host run below builds it (the stock next stage).
    boot = [str(REPO / "tools" / "boot"), "--no-build", "--build-dir", str(build), "--first-stage",
            "--fixture", str(path), "--magic", f"{magic:#x}", "--at", f"{address:#x}",
            "--timeout", str(timeout)]
    host = [str(build / "tests" / "fuzz" / "fuzz_corpus"), "check", str(path), f"{address:#x}",
            f"{magic:#x}"]
    booted = subprocess.run(boot, capture_output=True, stdin=subprocess.DEVNULL,
                            preexec_fn=stop_with_parent)
    problems = []
    if booted.returncode != 0:
        problems.append(f"tools/boot exited {booted.returncode}: "
                        f"{booted.stderr.decode(errors='replace').strip().splitlines()[-1:]}")
    breach = stream_breach(booted.stdout, path.stat().st_size)
    if breach:
        problems.append(breach)
    replayed = subprocess.run(host, capture_output=True, stdin=subprocess.DEVNULL)
    if replayed.returncode != 0:
        problems.append(f"host run: {replayed.stderr.decode(errors='replace').strip()}")
    elif booted.returncode == 0 and replayed.stdout != booted.stdout:
        at = first_difference(replayed.stdout, booted.stdout)
        problems.append(f"the image's console differs from the host's at byte {at} "
                        f"(image {len(booted.stdout)} bytes, host {len(replayed.stdout)})")
    last = booted.stdout.rstrip(b"\n").rsplit(b"\n", 1)[-1]
    ending = last.decode(errors="replace") if last.startswith(b"[FATAL] ") else "silent halt"
    return name, problems, " ".join(boot), ending


def main():
    parser = Parser(description=__doc__.split("\n")[0])
    add_build_dir(parser)
    parser.add_argument("--runs", type=positive_whole, default=300)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=positive_whole, default=os.cpu_count() or 1)
    parser.add_argument("--timeout", type=float, default=30.0, help="per boot, seconds")
    args = parser.parse_args()

    build = args.build_dir.dir
    if not (build / "tests" / "fuzz" / "fuzz_corpus").exists():
        fail(f"{build}/tests/fuzz/fuzz_corpus is not built (make build)")
    out = build / "soak" / "cases"
    out.mkdir(parents=True, exist_ok=True)
    for old in out.glob("*.bin"):
        old.unlink()
    cases = []
    for name, blob, magic, address in generate.generate(args.seed, args.runs):
        path = out / f"{name}.bin"
        path.write_bytes(blob)
        cases.append((name, path, magic, address))

    print(f"soak: {len(cases)} cases from seed {args.seed}, {args.jobs} boots at a time", flush=True)
    started = time.monotonic()
    failures = []
    endings = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for name, problems, command, ending in pool.map(
                lambda case: run_case(case, build, args.timeout), cases):
            endings[ending] = endings.get(ending, 0) + 1
            if problems:
                failures.append((name, problems, command))
    elapsed = time.monotonic() - started

    print(f"soak: {len(cases)} boots in {elapsed:.1f} s ({len(cases) / elapsed:.1f} per second), "
          f"{len(cases) - len(failures)} clean, {len(failures)} failed")
    print("how the runs ended:")
    for ending, times in sorted(endings.items(), key=lambda item: -item[1]):
        print(f"  {times:5d}  {ending}")
    for name, problems, command in failures:
        print(f"FAILED {name}")
        for problem in problems:
            print(f"    {problem}")
        print(f"    repeat: {command}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
