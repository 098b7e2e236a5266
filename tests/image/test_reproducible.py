"""The same sources give the same bytes: two copies of the checkout at
different paths, their files dated differently, each configured and built
on its own (the image targets only), give byte-identical kernel images and
boot images, the first stage's default, serial, screen and pc ones, and
the benchmark's baseline medium too.
Neither copy's path is anywhere in what it built."""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import standalone  # first: run directly, it sets the path and the first stage

REPO = Path(__file__).resolve().parents[2]

# What each copy builds, and the files compared (relative to its tree).
# The first stage's images: what src/next_stage/ makes of the shipped ones
# is the user's.
TARGETS = ("kestrune_first_stage_iso", "kestrune_serial_first_stage_iso",
           "kestrune_screen_first_stage_iso", "kestrune_pc_first_stage_iso", "bench_baseline")
PRODUCTS = (*(f"{build}first-stage/{name}" for build in ("", "serial/", "screen/", "pc/")
              for name in ("kestrune.elf", "kestrune.iso")),
            "bench/baseline/kestrune.elf", "bench/baseline/kestrune.iso")

# The first copy's files are a day older than the second's (dated ahead,
# they would keep the build tree out of date).
DAY = 86400

# The variables an outer make (make test) hands down are not the copies'.
MAKE_VARIABLES = ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES")


def files_of_checkout():
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            cwd=REPO, stdout=subprocess.PIPE, check=True).stdout
    return [name for name in listed.decode().split("\0") if name and (REPO / name).is_file()]


def copy_checkout(target, age):
    for name in files_of_checkout():
        path = target / name
        path.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(REPO / name, path)
        stat = path.stat()
        os.utime(path, (stat.st_atime + age, stat.st_mtime + age))


def build(checkout, tree, env):
    for argv in (["cmake", "-S", str(checkout), "-B", str(tree), "-G", "Ninja",
                  "-DCMAKE_CXX_COMPILER=clang++", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                 ["cmake", "--build", str(tree), "-j", os.environ.get("KESTRUNE_JOBS", "4"),
                  "--target", *TARGETS]):
        ran = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
        if ran.returncode != 0:
            raise AssertionError(f"{' '.join(argv[:2])} failed in {tree}:\n"
                                 + ran.stdout.decode(errors="replace")[-4000:])


def first_differences(a, b, count=8):
    """Up to `count` offsets where two byte strings differ, as cmp -l
    would list them."""
    found = [i for i in range(min(len(a), len(b))) if a[i] != b[i]][:count]
    return ", ".join(f"{i:#x}: {a[i]:#04x} != {b[i]:#04x}" for i in found)


class TwoCheckouts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = Path(tempfile.mkdtemp(prefix="kestrune-reproducible-"))
        env = {k: v for k, v in os.environ.items() if k not in MAKE_VARIABLES}
        env["TMPDIR"] = str(cls.top / "tmp")
        (cls.top / "tmp").mkdir()
        # The build tree inside the one checkout and beside the other,
        # under another name.
        cls.checkouts = (cls.top / "a" / "kestrune",
                         cls.top / "second place" / "deeper" / "kestrune")
        cls.trees = (cls.checkouts[0] / "build", cls.checkouts[1].parent / "tree")
        for age, (checkout, tree) in enumerate(zip(cls.checkouts, cls.trees)):
            copy_checkout(checkout, (age - 1) * DAY)
            build(checkout, tree, env)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, ignore_errors=True)

    def test_the_builds_are_byte_identical(self):
        for product in PRODUCTS:
            with self.subTest(product):
                first, second = ((tree / product).read_bytes() for tree in self.trees)
                self.assertEqual(len(first), len(second))
                self.assertTrue(first == second, first_differences(first, second))

    def test_no_path_of_either_copy_is_in_what_it_built(self):
        for checkout, tree in zip(self.checkouts, self.trees):
            for product in PRODUCTS:
                with self.subTest(f"{tree.name}/{product}"):
                    data = (tree / product).read_bytes()
                    for path in {checkout, tree, self.top}:
                        self.assertNotIn(os.fsencode(path), data)

    def test_the_image_maker_leaves_nothing_in_the_temporary_directory(self):
        self.assertEqual(os.listdir(self.top / "tmp"), [])


if __name__ == "__main__":
    standalone.main()
