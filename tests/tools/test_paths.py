"""Any path works: a copy of the checkout under a path holding a space, a
quote and "/build", configured and built there through make and CMake,
boots and replays as the checkout itself does, and nothing is written
beside it (an unquoted path once made CMake write a tree to its first
word)."""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import standalone  # first: run directly, it sets the path and the first stage
from cases import BUILD, REPO
from harness import fixtures

# The variables an outer make (make test) hands down are not this copy's.
MAKE_VARIABLES = ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES", "BUILD", "LOADER", "JOBS",
                  "FUZZ_SECONDS", "SOAK_RUNS", "SOAK_SEED")


def files_of_checkout():
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            cwd=REPO, stdout=subprocess.PIPE, check=True).stdout
    return [name for name in listed.decode().split("\0") if name and (REPO / name).is_file()]


def copy_checkout(to):
    """The checkout's files, as files_of_checkout lists them, copied below `to`."""
    for name in files_of_checkout():
        target = to / name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(REPO / name, target)


def environment_of_copy(tree, tmp):
    """This environment less an outer make's variables, for a copy of the
    checkout whose build tree is `tree`, with TMPDIR `tmp`."""
    env = {k: v for k, v in os.environ.items() if k not in MAKE_VARIABLES}
    env["KESTRUNE_BUILD"] = str(tree)
    env["TMPDIR"] = str(tmp)
    return env


def copied_checkout(test_class, prefix, checkout="checkout", tree="build"):
    """A copy of the checkout for `test_class`'s tests, in a temporary
    folder (`top`) of its own: `checkout` below it, its build tree `tree`
    below that (not yet configured), and the environment of the copy
    (`env`) with a TMPDIR of its own. The caller removes `top`."""
    test_class.top = Path(tempfile.mkdtemp(prefix=prefix))
    test_class.checkout = test_class.top / checkout
    copy_checkout(test_class.checkout)
    test_class.tree = test_class.checkout / tree
    (test_class.top / "tmp").mkdir()
    test_class.env = environment_of_copy(test_class.tree, test_class.top / "tmp")


class OddPath(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        copied_checkout(cls, "kestrune-paths-", Path("a b'c") / "build" / "checkout", "build dir")
        configured = subprocess.run(["make", "configure", f"BUILD={cls.tree}"], cwd=cls.checkout,
                                    env=cls.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        cls.configure_stdout = configured.stdout
        assert configured.returncode == 0, configured.stderr.decode(errors="replace")
        built = subprocess.run(["cmake", "--build", str(cls.tree), "--target", "kestrune", "iso"],
                               env=cls.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        assert built.returncode == 0, built.stdout.decode(errors="replace")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, ignore_errors=True)

    def run_tool(self, *argv, env=None):
        return subprocess.run([str(a) for a in argv], cwd=self.checkout, env=env or self.env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)

    def test_nothing_is_written_beside_the_copy(self):
        self.assertEqual(sorted(os.listdir(self.top)), ["a b'c", "tmp"])
        self.assertEqual(os.listdir(self.top / "a b'c"), ["build"])
        self.assertEqual(self.configure_stdout, b"")

    def test_it_boots_as_the_checkout_does(self):
        here = self.run_tool(self.checkout / "tools/boot", "--no-build", "--build-dir", self.tree)
        self.assertEqual(here.returncode, 0, here.stderr)
        there = self.run_tool(REPO / "tools/boot", "--no-build", "--build-dir", BUILD,
                              env={**self.env, "KESTRUNE_BUILD": str(BUILD)})
        self.assertEqual(there.returncode, 0, there.stderr)
        # The build holds no path of its checkout, so the two boot images
        # are the same bytes and GRUB hands over the same boot information.
        self.assertEqual(here.stdout, there.stdout)
        self.assertEqual(os.listdir(self.top / "tmp"), [])

    def test_it_replays_as_the_checkout_does(self):
        capture = fixtures.get("grub-bios")
        here = self.run_tool(self.checkout / "tools/replay", "--at", hex(capture.address),
                             capture.bin)
        self.assertEqual(here.returncode, 0, here.stderr)
        self.assertEqual(here.stdout, capture.console.read_bytes())


if __name__ == "__main__":
    standalone.main()
