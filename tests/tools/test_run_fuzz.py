"""tests/fuzz/run_fuzz.py's coverage report, on the fuzz target's own
-print_coverage output: the source lines of the edges never reached are
named whole and relative to the checkout, also when the checkout's path
holds spaces and a quote (as any path may)."""

import subprocess
import sys
import unittest

import standalone  # first: run directly, it sets the path and the first stage
from cases import BUILD, REPO

sys.path.insert(0, str(REPO / "tests/fuzz"))
import run_fuzz  # noqa: E402

FUZZ_WALK = BUILD / "tests/fuzz/fuzz_walk"
ODD_CHECKOUT = "/tmp/a b'c/check out"


class UncoveredLines(unittest.TestCase):
    def test_named_whole_under_any_path(self):
        # One plain pass over the committed crash inputs leaves edges unreached.
        passed = subprocess.run([str(FUZZ_WALK), "-runs=0", "-print_coverage=1",
                                 str(REPO / "tests/fuzz/crashes")], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, errors="replace", timeout=120)
        here = run_fuzz.uncovered_lines(passed.stdout)
        self.assertTrue(here, passed.stdout[-2000:])
        self.assertTrue(all(line.startswith(("src/", "tests/")) for line in here), here)
        # The same report from a checkout at a path with spaces in it.
        moved = passed.stdout.replace(f"{REPO}/", f"{ODD_CHECKOUT}/")
        self.assertEqual(run_fuzz.uncovered_lines(moved, ODD_CHECKOUT), here)


if __name__ == "__main__":
    standalone.main()
