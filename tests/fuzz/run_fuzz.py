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

Exits non-zero when libFuzzer found a crash (an input breaking an invariant,
a sanitizer report, a timeout) or when the replay finds a breach. Crash
inputs land in BUILD/fuzz-crashes; `fuzz_corpus show FILE` explains one.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
FIXTURES = REPO / "tests" / "fixtures"


def captured_addresses():
    """The capture address of each fixture, from the table of its README."""
    addresses = {}
    readme = FIXTURES / "README.md"
    if readme.exists():
        for row in readme.read_text(errors="replace").splitlines():
            found = re.match(r"\|\s*`([^`]+\.bin)`\s*\|[^|]*\|\s*(0x[0-9A-Fa-f]+)", row)
            if found:
                addresses[found.group(1)] = found.group(2)
    return addresses


def seed_specs():
    addresses = captured_addresses()
    specs = []
    for blob in sorted(FIXTURES.glob("*.bin")):
        address = addresses.get(blob.name)
        specs.append(f"{blob}@{address}" if address else str(blob))
    return specs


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


def positive(text):
    # libFuzzer reads -max_total_time=0 as no limit at all.
    if not text.isascii() or not text.isdigit() or int(text) == 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a positive whole number")
    return int(text)


class Parser(argparse.ArgumentParser):
    def error(self, message):
        sys.exit(f"run_fuzz: {message}")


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
    parser.add_argument("--build", required=True, help="the CMake build tree")
    parser.add_argument("--seconds", type=positive, default=60)
    parser.add_argument("--jobs", type=positive, default=os.cpu_count() or 1)
    parser.add_argument("--corpus", help="corpus directory (default BUILD/fuzz-corpus)")
    parser.add_argument("--fresh", action="store_true",
                        help="empty the corpus directory first, so that the run starts from "
                             "the seeds alone")
    args = parser.parse_args()

    build = Path(args.build).resolve()
    fuzzer = build / "tests" / "fuzz" / "fuzz_walk"
    tool = build / "tests" / "fuzz" / "fuzz_corpus"
    for binary in (fuzzer, tool):
        if not binary.exists():
            sys.exit(f"run_fuzz: {binary} is not built")
    corpus = Path(args.corpus).resolve() if args.corpus else build / "fuzz-corpus"
    seeds = build / "fuzz-seeds"
    crashes = build / "fuzz-crashes"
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
    started = time.monotonic()
    fuzzing = run_fuzzer(command, env)
    elapsed = time.monotonic() - started
    log = build / "fuzz-last.log"
    log.write_text(fuzzing.stdout)

    runs = executions(fuzzing.stdout)
    rate = runs / elapsed if elapsed > 0 else 0
    print(f"executions: {runs} in {elapsed:.1f} s, {rate:.0f} per second on {args.jobs} worker(s)")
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


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit("run_fuzz: interrupted")
