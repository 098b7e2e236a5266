"""tools/lint on arguments it cannot take, on a build tree that is not there
or whose compile database is none, and in a checkout whose path holds
"/build": one line for each refusal, and every source file of the
checkout handed to clang-tidy (a stand-in here, which records what it is
given), none of the files the build tree itself holds nor any outside the
checkout. In a checkout of a few files, pyflakes and shellcheck find what
is wrong in its Python and shell files, with or without a suffix; a
checker that is not installed is one line."""

import json
import os
import shlex
import shutil
import subprocess
import unittest

import standalone  # first: run directly, it sets the path and the first stage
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
    includes = [f"-I{checkout / 'src/include'}", f"-I{checkout / 'src/host'}"]
    entries = [{"directory": str(tree), "file": str(checkout / SOURCE),
                "command": shlex.join(["clang++", "-std=c++20", *includes, "-c", str(checkout / SOURCE)])},
               {"directory": str(tree), "file": str(tree / "generated.cpp"),
                "command": shlex.join(["clang++", "-c", str(tree / "generated.cpp")])},
               {"directory": "/", "file": "/etc/passwd", "command": "clang++ -c /etc/passwd"}]
    (tree / "compile_commands.json").write_text(json.dumps(entries))
    (tree / "generated.cpp").write_text("int generated;\n")
    bin_dir = run_dir / "bin"
    bin_dir.mkdir()
    stub = bin_dir / "clang-tidy"
    stub.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{run_dir}/tidy.log"\n')
    stub.chmod(0o755)


def linted_once_before(findings):
    """checkout_under_build, then one lint of it, with a clang-tidy that
    finds nothing or, with `findings`, a warning in every unit."""
    def setup(run_dir):
        checkout_under_build(run_dir)
        if findings:
            stub = run_dir / "bin" / "clang-tidy"
            stub.write_text(stub.read_text() + 'case "$1" in --version) ;; *) echo "a.cpp:1:1: warning: x"; exit 1;; esac\n')
        subprocess.run([str(run_dir / "build" / "check out'q" / "tools/lint"), "--first-stage",
                        str(run_dir / "build" / "tree")],
                       env={**os.environ, "PATH": f"{run_dir}/bin:" + os.environ.get("PATH", "")},
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        (run_dir / "tidy.log").unlink()
    return setup


def checked_again(expected):
    def after(test, run_dir, completed):
        given = (run_dir / "tidy.log").read_text().splitlines()
        test.assertEqual(str(run_dir / "build" / "check out'q" / SOURCE) in given, expected, given)
    return after


def linted_the_checkout(test, run_dir, completed):
    given = (run_dir / "tidy.log").read_text().splitlines()
    test.assertIn(str(run_dir / "build" / "check out'q" / SOURCE), given)
    test.assertFalse([arg for arg in given if arg.endswith(("generated.cpp", "passwd"))], given)


# What tools/lint runs before it checks that each checker is there.
LINT_NEEDS = ("bash", "dirname", "realpath", "python3", "git", "nproc")
CHECKERS = ("clang-format", "pyflakes3", "shellcheck")


def without(checker):
    """checkout_under_build, with {dir}/only, a PATH of what tools/lint
    needs and every checker but `checker`."""
    def setup(run_dir):
        checkout_under_build(run_dir)
        only = run_dir / "only"
        only.mkdir()
        (only / "clang-tidy").symlink_to(run_dir / "bin" / "clang-tidy")
        for program in LINT_NEEDS + CHECKERS:
            if program != checker:
                (only / program).symlink_to(shutil.which(program))
    return setup


# A checkout of a few files, each with what its checker finds: a Python
# file and a Python script without a suffix, a shell script without one.
FLAWED = {"bad.py": "import os\n",
          "tools/script": "#!/usr/bin/env python3\nimport sys\n",
          "tools/shell": "#!/bin/sh\necho $1\n",
          "src/clean.cpp": "int clean;\n"}


def small_checkout(run_dir, name, sources, copied):
    """{dir}/NAME, a git checkout of `sources` (name: text, each executable)
    and the checkout's files `copied`, with a build tree listing its .cpp
    files, and a clang-tidy in {dir}/bin that finds nothing."""
    checkout = run_dir / name
    for source, text in sources.items():
        (checkout / source).parent.mkdir(parents=True, exist_ok=True)
        (checkout / source).write_text(text)
        (checkout / source).chmod(0o755)
    for copy in copied:
        (checkout / copy).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(REPO / copy, checkout / copy)
    (checkout / ".gitignore").write_text("/build/\n")
    subprocess.run(["git", "init", "-q", str(checkout)], check=True)
    subprocess.run(["git", "-C", str(checkout), "add", "."], check=True)
    tree = checkout / "build"
    tree.mkdir()
    (tree / "compile_commands.json").write_text(json.dumps(
        [{"directory": str(tree), "file": str(checkout / source),
          "command": f"clang++ -c {checkout / source}"}
         for source in sources if source.endswith(".cpp")]))
    bin_dir = run_dir / "bin"
    bin_dir.mkdir()
    (bin_dir / "clang-tidy").write_text("#!/bin/sh\n")
    (bin_dir / "clang-tidy").chmod(0o755)


def flawed_checkout(run_dir):
    """{dir}/small, a git checkout of FLAWED and tools/lint, its build tree
    {dir}/small/build listing src/clean.cpp."""
    small_checkout(run_dir, "small", FLAWED, ("tools/lint", ".clang-tidy"))


def with_a_next_stage(run_dir):
    """{dir}/next, a git checkout of tools/lint, a clean src/clean.cpp and
    a next stage in src/next_stage/ that clang-format would change, both
    in its build tree's database."""
    small_checkout(run_dir, "next", {"src/clean.cpp": "int clean;\n",
                                     "src/next_stage/next_stage.cpp": "int   unformatted ;\n"},
                   ("tools/lint", ".clang-tidy", ".clang-format"))


def each_finding_shown(test, run_dir, completed):
    shown = completed.stdout.decode(errors="replace")
    test.assertIn("bad.py:1:1: 'os' imported but unused", shown)
    test.assertIn("tools/script:2:1: 'sys' imported but unused", shown)
    test.assertRegex(shown, r"In tools/shell line 2:(.|\n)*SC2086")


def database(text):
    """A setup: {dir}/tree, a build tree whose compile database is `text`."""
    def setup(run_dir):
        (run_dir / "tree").mkdir()
        (run_dir / "tree" / "compile_commands.json").write_text(text.replace("{dir}", str(run_dir)))
    return setup


def lint(name, *args, status=2, line=None, **options):
    return Case(name, [str(REPO / "tools/lint"), *args], status, line, **options)


USAGE = r"\(usage: tools/lint \[--first-stage\] \[BUILD_DIR\]"
ENTRY = {"directory": "/", "file": "a.cpp", "command": "clang++ -c a.cpp"}

CASES = (
    lint("--help", "--help", status=0, stdout=b"usage: tools/lint [--first-stage] [BUILD_DIR] (default: the checkout's build)\n"),
    lint("two build trees", "a", "b", line=rf"^lint: one build tree at most, not 2 {USAGE}"),
    lint("an empty build tree", "", line=rf"^lint: the build tree is an empty path {USAGE}"),
    lint("an unknown option", "--bogus", line=rf"^lint: unknown option '--bogus' {USAGE}"),
    lint("--first-stage twice", "--first-stage", "--first-stage",
         line=rf"^lint: --first-stage is given twice \(give it once\) {USAGE}"),
    lint("a database that is not JSON", "{dir}/tree", setup=database("{not json"),
         line=r"^lint: .*/tree/compile_commands.json is not a compile database: not JSON \("),
    lint("a database that is not a list", "{dir}/tree", setup=database('{"file": "a.cpp"}'),
         line=r"^lint: .*/tree/compile_commands.json is not a compile database: not a list of commands$"),
    lint("a command without its file", "{dir}/tree",
         setup=database(json.dumps([ENTRY, {k: v for k, v in ENTRY.items() if k != "file"}])),
         line=r"^lint: .*/tree/compile_commands.json is not a compile database: entry 1 has no file$"),
    lint("a command without a command line", "{dir}/tree",
         setup=database(json.dumps([{**ENTRY, "command": 7}])),
         line=r"^lint: .* is not a compile database: entry 0 has neither a command nor arguments$"),
    lint("a file named with a zero byte", "{dir}/tree",
         setup=database(json.dumps([{**ENTRY, "file": "a\0.cpp"}])),
         line=r"^lint: .* is not a compile database: entry 0's file holds a zero byte, which no "
              r"path can$"),
    lint("a file outside the checkout alone", "{dir}/tree",
         setup=database(json.dumps([{**ENTRY, "file": "/etc/passwd"}])),
         line=r"^lint: .*/tree/compile_commands.json lists no source file of the checkout: "
              r"nothing to check$"),
    lint("a command in a directory that is not there", "{dir}/tree",
         setup=database(json.dumps([{**ENTRY, "directory": "/nonexistent"}])),
         line=r"^lint: .* is not a compile database: entry 0's directory /nonexistent does not exist$"),
    lint("an empty database", "{dir}/tree", setup=database("[]"),
         line=r"^lint: .*/tree/compile_commands.json lists no command: nothing to check$"),
    lint("a database of the tree's own files alone", "{dir}/tree",
         setup=database(json.dumps([{**ENTRY, "directory": "{dir}/tree"}])),
         line=r"^lint: .*/tree/compile_commands.json lists no source file of the checkout: nothing to check$"),
    Case("a missing build tree", [str(REPO / "tools/lint"), "/nonexistent"], 2,
         r"^lint: /nonexistent/compile_commands.json does not exist"),
    Case("a directory that is no build tree", [str(REPO / "tools/lint"), "{dir}"], 2,
         r"^lint: .*/compile_commands.json does not exist"),
    Case("a checkout under a path holding /build, a space and a quote",
         ["{dir}/build/check out'q/tools/lint", "--first-stage", "{dir}/build/tree"], 0,
         r"^lint: clang-tidy checked 1 distinct translation units of 1 compile commands$",
         setup=checkout_under_build, after=linted_the_checkout,
         env={"PATH": "{dir}/bin:" + os.environ.get("PATH", "")}),
    # A unit clang-tidy found clean is not checked again while its text,
    # flags and checker stay the same; one with findings is.
    Case("a unit found clean before", ["{dir}/build/check out'q/tools/lint", "--first-stage", "{dir}/build/tree"], 0,
         r"^lint: clang-tidy checked 0 distinct translation units of 1 compile commands; "
         r"1 more unchanged since clang-tidy found them clean$",
         setup=linted_once_before(findings=False), after=checked_again(False),
         env={"PATH": "{dir}/bin:" + os.environ.get("PATH", "")}),
    Case("a unit with findings before", ["{dir}/build/check out'q/tools/lint", "--first-stage", "{dir}/build/tree"], 1,
         r"^lint: clang-tidy found problems \(above\)$", lines=2,
         setup=linted_once_before(findings=True), after=checked_again(True),
         env={"PATH": "{dir}/bin:" + os.environ.get("PATH", "")}),
    Case("findings of pyflakes and shellcheck", ["{dir}/small/tools/lint"], 1,
         r"^lint: pyflakes found problems \(above\)$", lines=3, setup=flawed_checkout,
         after=each_finding_shown, env={"PATH": "{dir}/bin:" + os.environ.get("PATH", "")}),
    # The first stage's sources alone: the user's next stage is theirs to check.
    Case("the first stage alone leaves the next stage out", ["{dir}/next/tools/lint",
                                                             "--first-stage"], 0,
         r"^lint: clang-tidy checked 1 distinct translation units of 1 compile commands$",
         setup=with_a_next_stage, env={"PATH": "{dir}/bin:" + os.environ.get("PATH", "")}),
    Case("every source, the next stage's too", ["{dir}/next/tools/lint"], 1,
         r"^lint: formatting differs; run: clang-format -i", lines=None,
         setup=with_a_next_stage, env={"PATH": "{dir}/bin:" + os.environ.get("PATH", "")}),
    *(Case(f"{checker} not installed", ["{dir}/build/check out'q/tools/lint", "--first-stage", "{dir}/build/tree"],
           2, rf"^lint: {checker} is not installed \(tools/setup installs it\)$",
           setup=without(checker), env={"PATH": "{dir}/only"})
      for checker in CHECKERS),
)


class Lint(ToolCases, unittest.TestCase):
    CASES = CASES


if __name__ == "__main__":
    standalone.main()
