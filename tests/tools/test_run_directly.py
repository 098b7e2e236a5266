"""A test module runs directly as CTest runs it (python3 tests/e2e/test_walk.py):
each imports tests/standalone.py first, through the link in its own folder,
which puts the harness on the path and picks the first stage alone, and
ends by running its tests; run directly before the tree is built, it says
in one line how to build it, never a traceback."""

import ast
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import standalone  # first: run directly, it sets the path and the first stage
from cases import REPO

TESTS = REPO / "tests"
# Folders whose scripts set their own path (the fuzzer and the soak are tools).
OWN_PATH = ("fuzz", "soak")


def test_modules():
    return sorted(p for p in TESTS.glob("*/test_*.py") if p.parent.name not in OWN_PATH)


def first_import(tree):
    """The module the first import statement of `tree` names."""
    for node in tree.body:
        if isinstance(node, ast.Import):
            return node.names[0].name
        if isinstance(node, ast.ImportFrom):
            return node.module
    return None


def runs_standalone_main(tree):
    for node in tree.body:
        if isinstance(node, ast.If) and "__main__" in ast.unparse(node.test):
            return "standalone.main()" in ast.unparse(node)
    return False


def without_ctest(env):
    """The environment less what CTest gives a test."""
    return {k: v for k, v in env.items()
            if k not in ("PYTHONPATH", "KESTRUNE_FIRST_STAGE", "KESTRUNE_BUILD")}


class RunDirectly(unittest.TestCase):
    def test_every_test_module_imports_standalone_first_and_runs_through_it(self):
        for path in test_modules():
            with self.subTest(str(path.relative_to(REPO))):
                tree = ast.parse(path.read_text(), str(path))
                names = [n for n in tree.body if isinstance(n, (ast.Import, ast.ImportFrom))]
                standard = set(sys.stdlib_module_names)
                local = [n for n in names
                         if (n.names[0].name if isinstance(n, ast.Import) else n.module)
                         .split(".")[0] not in standard]
                self.assertTrue(local, "it imports the harness or its folder's modules")
                first = local[0]
                self.assertEqual(first.names[0].name if isinstance(first, ast.Import)
                                 else first.module, "standalone")
                self.assertTrue(runs_standalone_main(tree), "its __main__ runs standalone.main()")
                link = path.parent / "standalone.py"
                self.assertEqual(link.resolve(), TESTS / "standalone.py")

    def test_a_module_run_directly_runs(self):
        with tempfile.TemporaryDirectory() as elsewhere:
            done = subprocess.run([sys.executable, str(TESTS / "tools" / "test_bootinfo.py")],
                                  cwd=elsewhere, env=without_ctest(os.environ),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace")[-2000:])
            self.assertTrue(done.stderr.rstrip().endswith(b"OK"))
            self.assertEqual(os.listdir(elsewhere), [])

    def test_run_directly_it_takes_the_first_stage(self):
        script = ("import os, sys; sys.path.insert(0, sys.argv[1]); import standalone; "
                  "from harness.buildtree import default_build; print(default_build().image)")
        for setting, images in ((None, "first-stage/kestrune.elf"), ("0", "/kestrune.elf")):
            with self.subTest(KESTRUNE_FIRST_STAGE=setting):
                env = without_ctest(os.environ)
                if setting is not None:
                    env["KESTRUNE_FIRST_STAGE"] = setting
                done = subprocess.run([sys.executable, "-c", script, str(TESTS / "e2e")],
                                      env=env, stdout=subprocess.PIPE, check=True)
                printed = done.stdout.decode().strip()
                self.assertTrue(printed.endswith(images), printed)
                self.assertEqual(Path(printed).parent.name == "first-stage", setting is None)

    def test_before_the_tree_is_built_it_says_how_in_one_line(self):
        with tempfile.TemporaryDirectory() as empty:
            env = dict(without_ctest(os.environ), KESTRUNE_BUILD=empty)
            done = subprocess.run([sys.executable, str(TESTS / "e2e" / "test_walk.py")], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.assertEqual(done.returncode, 1)
            self.assertEqual(done.stdout, b"")
            self.assertRegex(done.stderr.decode(),
                             rf"^test_walk.py: {empty} is not a built tree: run `make build`, "
                             r"then this file again \(.*ctest --test-dir build -R NAME.*\)\n$")


if __name__ == "__main__":
    standalone.main()
