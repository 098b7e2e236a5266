#!/usr/bin/env python3
"""Fuzzes the whole run of the kernel on the host for a bounded time.

Seeds the fuzz target with the captured boot information of tests/fixtures
(each also at the address it was captured at) and the hand-made structures
of the corpus tool, runs libFuzzer on JOBS workers for SECONDS, keeps the
corpus, and prints at the end:

  - executions and executions per second, from libFuzzer's last status line
    (in fork mode its counts add up every worker);
  - coverage: libFuzzer's "cov:", the edges of the kernel (and its host
    platform) that some input reached, and the dispatch rows of the walk,
    counted by replaying the whole corpus through the host kernel and
    reading each run's console against its bytes (fuzz_corpus rows).

Exits non-zero when libFuzzer found a crash (an input breaking an invariant,
a sanitizer report, a timeout) or when the replay finds a breach. Crash
inputs land in BUILD/fuzz-crashes; `fuzz_corpus show FILE` explains one.
"""

import argparse
import os
import re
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


def last_status(log):
    """Executions, exec/s, cov, ft and corpus size from libFuzzer's output."""
    status = {}
    for line in log.splitlines():
        # Plain mode: "#123 NEW cov: 50 ft: 60 corp: 7/200b ... exec/s: 99 rss: 30Mb"
        # Fork mode:  "#123: cov: 50 ft: 60 corp: 7 exec/s: 99 oom/timeout/crash: 0/0/0 ..."
        found = re.match(r"#(\d+):?\s+(?:\w+\s+)?cov: (\d+) ft: (\d+) corp: (\d+)", line)
        if found:
            status["executions"] = int(found.group(1))
            status["cov"] = int(found.group(2))
            status["ft"] = int(found.group(3))
            status["corpus"] = int(found.group(4))
            rate = re.search(r"exec/s: (\d+)", line)
            if rate:
                status["exec/s"] = int(rate.group(1))
        units = re.match(r"stat::number_of_executed_units: (\d+)", line)
        if units:
            status["executions"] = int(units.group(1))
        rate = re.match(r"stat::average_exec_per_sec: (\d+)", line)
        if rate:
            status["exec/s"] = int(rate.group(1))
    return status


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True, help="the CMake build tree")
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--corpus", help="corpus directory (default BUILD/fuzz-corpus)")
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
    started = time.monotonic()
    fuzzing = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, errors="replace")
    elapsed = time.monotonic() - started
    log = build / "fuzz-last.log"
    log.write_text(fuzzing.stdout)

    status = last_status(fuzzing.stdout)
    executions = status.get("executions", 0)
    rate = executions / elapsed if elapsed > 0 else 0
    print(f"executions: {executions} in {elapsed:.1f} s, {rate:.0f} per second "
          f"(libFuzzer's own figure: {status.get('exec/s', '?')}/s)")
    print(f"coverage: {status.get('cov', '?')} edges (cov), {status.get('ft', '?')} features, "
          f"corpus of {status.get('corpus', '?')} inputs in {corpus}")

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
    sys.exit(main())
