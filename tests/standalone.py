"""What a test module needs to run as CTest runs it, when it is run
directly (python3 tests/e2e/test_walk.py): the harness and the tests'
shared modules on the path, and the first stage alone, as every test
runs it (KESTRUNE_FIRST_STAGE=1 unless the caller set it). The build tree
is build/ unless KESTRUNE_BUILD names another. Each test folder has this
file as a link; a test module's first import of its own folder's code
comes through it, so that the path is set before the harness is imported.
Under CTest the path and the environment are already so."""

import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
# The checkout's top: the first folder up that holds the harness (the
# link's target is tests/, a copy of the link the test folder itself).
REPO = next(p for p in (HERE, *HERE.parents) if (p / "tools" / "harness").is_dir())

for folder in (REPO / "tools", REPO / "tests" / "tools", REPO / "tests" / "e2e"):
    if str(folder) not in sys.path:
        sys.path.insert(1, str(folder))
os.environ.setdefault("KESTRUNE_FIRST_STAGE", "1")

# Run directly, a test needs the tree built, as make test builds it first.
_script = Path(sys.argv[0]).name
_tree = Path(os.environ.get("KESTRUNE_BUILD") or REPO / "build")
if _script.startswith("test_") and not (_tree / "CMakeCache.txt").is_file():
    sys.exit(f"{_script}: {_tree} is not a built tree: run `make build`, then this file again "
             f"(or `make test`, or `ctest --test-dir build -R NAME` for one test)")


def main():
    """What a test module run directly runs: its tests, as unittest runs
    them under CTest."""
    import unittest

    unittest.main(module="__main__", verbosity=2)
