"""tools/lint on a build tree that is not there, and in a checkout whose
path holds "/build": one line for a missing tree, and every source file of
the checkout handed to clang-tidy (a stand-in here, which records what it
is given), none of the files the build tree itself holds."""

import json
import os
import shlex
import unittest

from cases import REPO, Case, ToolCases

SOURCE = "src/host/platform.cpp"


def checkout_under_build(run_dir):
    """{dir}/build/check out'q is the checkout; {dir}/build/tree a build tree
    listing one of its files and one file of its own; clang-tidy a script
    that writes its arguments to {dir}/tidy.log."""
    (run_dir / "build").mkdir()
    (run_dir / "build" / "check out'q").symlink_to(REPO)
    tree = run_dir / "build" / "tree"
    tree.mkdir()
    checkout = run_dir / "build" / "check out'q"
    entries = [{"directory": str(tree), "file": str(checkout / SOURCE),
                "command": shlex.join(["clang++", "-c", str(checkout / SOURCE)])},
               {"directory": str(tree), "file": str(tree / "generated.cpp"),
                "command": shlex.join(["clang++", "-c", str(tree / "generated.cpp")])}]
    (tree / "compile_commands.json").write_text(json.dumps(entries))
    (tree / "generated.cpp").write_text("int generated;\n")
    bin_dir = run_dir / "bin"
    bin_dir.mkdir()
    stub = bin_dir / "clang-tidy"
    stub.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{run_dir}/tidy.log"\n')
    stub.chmod(0o755)


def linted_the_checkout(test, run_dir, completed):
    given = (run_dir / "tidy.log").read_text().splitlines()
    test.assertIn(str(run_dir / "build" / "check out'q" / SOURCE), given)
    test.assertFalse([arg for arg in given if arg.endswith("generated.cpp")], given)


CASES = (
    Case("a missing build tree", [str(REPO / "tools/lint"), "/nonexistent"], 2,
         r"^lint: /nonexistent/compile_commands.json does not exist"),
    Case("a directory that is no build tree", [str(REPO / "tools/lint"), "{dir}"], 2,
         r"^lint: .*/compile_commands.json does not exist"),
    Case("a checkout under a path holding /build, a space and a quote",
         ["{dir}/build/check out'q/tools/lint", "{dir}/build/tree"], 0,
         r"^lint: clang-tidy checked 1 distinct translation units of 1 compile commands$",
         setup=checkout_under_build, after=linted_the_checkout,
         env={"PATH": "{dir}/bin:" + os.environ.get("PATH", "")}),
)


class Lint(ToolCases, unittest.TestCase):
    CASES = CASES
