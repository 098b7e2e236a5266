"""The plain CMake recipe works as written: `cmake -S . -B DIR`, with or
without a console switch, then `cmake --build DIR --target boot`, with
CMake's default generator (Unix Makefiles) and no compiler named. The
tree it makes holds the images the Ninja tree holds, byte for byte where
they are loaded, and the tools boot it."""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import standalone  # first: run directly, it sets the path and the first stage
from harness import elf
from harness.buildtree import Build

from cases import BUILD, REPO

# What would name a compiler or a generator for CMake, and what an outer
# make hands down: none of it is the recipe's.
UNSET = ("CXX", "CC", "CMAKE_GENERATOR", "CMAKE_CXX_COMPILER", "MAKEFLAGS", "MFLAGS",
         "MAKELEVEL", "MAKEOVERRIDES", "BUILD")

# The recipe's switch, and where the Ninja tree keeps the image it must give.
RECIPES = (
    ("default", [], Path(".")),
    ("screen console", ["-DCONFIG_CONSOLE_SCREEN=ON"], Path("screen")),
)


def loaded(path):
    """The image's loadable segments as a loader sees them: addresses and bytes."""
    image = elf.read(path)
    return [(s.start, s.memsz, image.file_bytes(s.start, s.filesz)) for s in image.loads()]


class CMakeRecipe(unittest.TestCase):
    def setUp(self):
        self.top = Path(tempfile.mkdtemp(prefix="kestrune-recipe-"))
        self.addCleanup(shutil.rmtree, self.top, ignore_errors=True)
        self.env = {k: v for k, v in os.environ.items() if k not in UNSET}

    def run_step(self, *argv):
        done = subprocess.run(argv, cwd=REPO, env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
        self.assertEqual(done.returncode, 0, done.stdout.decode(errors="replace")[-3000:])
        return done.stdout.decode(errors="replace")

    def test_recipe(self):
        for name, switches, shipped in RECIPES:
            with self.subTest(name):
                tree = self.top / name.replace(" ", "-")
                configured = self.run_step("cmake", "-S", ".", "-B", str(tree), *switches)
                self.assertIn("Clang", configured, "clang is taken with no compiler named")
                self.assertTrue((tree / "Makefile").is_file(), "the default generator's tree")
                self.run_step("cmake", "--build", str(tree), "--target", "boot", "-j4")
                for first_stage in (False, True):
                    made = Build(tree, first_stage=first_stage)
                    ninja = Build(BUILD / shipped, first_stage=first_stage)
                    self.assertTrue(made.iso.is_file(), f"{made.iso} is made")
                    self.assertEqual(loaded(made.image), loaded(ninja.image),
                                     f"{made.image} is loaded as {ninja.image} is")
                self.assertTrue(made.test_loader.is_file())
                # The tools take such a tree: it boots under GRUB.
                booted = subprocess.run([str(REPO / "tools/boot"), "--build-dir", str(tree),
                                         "--first-stage"], env=self.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                self.assertEqual(booted.returncode, 0, booted.stderr.decode(errors="replace"))
                self.assertTrue(booted.stdout.endswith(b"[FATAL] kernel unexpectedly exited\n"))


if __name__ == "__main__":
    standalone.main()
