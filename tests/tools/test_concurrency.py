"""Tools started side by side on one build tree that is out of date, in a
copy of the checkout: each builds what it runs first, and the tree's build
lock makes those builds take turns, so every run succeeds with the same
bytes. Without it two builds link one archive or program at once, and a
tool runs a program another build is still writing. A boot builds only
what it boots."""

import os
import shutil
import subprocess
import unittest
from pathlib import Path

import standalone  # first: run directly, it sets the path and the first stage
from cases import processes_in
from harness import fixtures
from harness.timeouts import scaled
from test_paths import copied_checkout

# The kernel's shared code: the host programs and the image both compile it.
SHARED_SOURCE = Path("src/include/util.cpp")


class SideBySide(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        copied_checkout(cls, "kestrune-concurrency-")
        cls.env.update(JOBS="4", CMAKE_BUILD_PARALLEL_LEVEL="4")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, ignore_errors=True)

    def change_source(self):
        path = self.checkout / SHARED_SOURCE
        path.write_bytes(path.read_bytes())

    def side_by_side(self, count, *argv):
        """`count` runs of argv started at once, each to its end."""
        started = [subprocess.Popen([str(a) for a in argv], cwd=self.checkout, env=self.env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
                   for _ in range(count)]
        runs = []
        for process in started:
            out, err = process.communicate(timeout=scaled(300))
            runs.append((process.returncode, out, err.decode(errors="replace")))
        return runs

    def assert_all_succeed(self, runs, stdout):
        for status, out, err in runs:
            self.assertEqual(status, 0, err)
            self.assertEqual(out, stdout)
        self.assertEqual(processes_in(self.top / "tmp"), [])

    # The tree is not even configured: whichever test comes first, its runs
    # configure it side by side too.
    def test_replays_started_together_all_build_and_run(self):
        capture = fixtures.get("grub-bios")
        console = capture.console.read_bytes()
        for state in ("never built", "a source changed"):
            with self.subTest(state):
                if state == "a source changed":
                    self.change_source()
                runs = self.side_by_side(3, self.checkout / "tools/replay", "--at",
                                         hex(capture.address), capture.bin)
                self.assert_all_succeed(runs, console)

    def test_boots_started_together_all_build_and_boot(self):
        for state in ("never built", "a source changed"):
            with self.subTest(state):
                if state == "a source changed":
                    self.change_source()
                runs = self.side_by_side(2, self.checkout / "tools/boot", "--build-dir", self.tree)
                self.assert_all_succeed(runs, runs[0][1])
                self.assertIn(b"[FATAL] ", runs[0][1])
                # A boot builds what it boots, not the tests and fuzzers.
                for program in ("tests/unit/unit_bootinfo", "tests/fuzz/fuzz_walk"):
                    self.assertFalse((self.tree / program).exists(), program)
        self.assertEqual(os.listdir(self.top / "tmp"), [])


if __name__ == "__main__":
    standalone.main()
