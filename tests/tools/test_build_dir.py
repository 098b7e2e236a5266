"""The build-tree option, spelt `--build-dir DIR` by every tool: an empty
value is refused in one line before anything runs, and a given tree wins
over KESTRUNE_BUILD, which names the tree when the option is absent (an
empty KESTRUNE_BUILD is unset, to the Python tools as to the wrappers of
the host programs). What every Python tool's parser does alike is here
too: usage errors exit 2, an option is never taken from an abbreviation,
and one given twice is refused rather than the last one winning."""

import sys
import unittest

import standalone  # first: run directly, it sets the path and the first stage
from cases import BUILD, REPO, Case, ToolCases
from harness import fixtures
from harness.timeouts import scaled

PYTHON = sys.executable
# Each tool as a user starts it, with what else it needs to get as far as
# its build tree, and the status its usage errors exit with.
TOOLS = {
    "boot": ([str(REPO / "tools/boot"), "--no-build"], 2),
    "capture": ([str(REPO / "tools/capture"), "--no-build", "-o", "out.bin"], 2),
    "debug": ([str(REPO / "tools/debug"), "--no-build"], 2),
    "map": ([str(REPO / "tools/map"), "--no-build", "-o", "out.svg"], 2),
    "replay": ([str(REPO / "tools/replay"), "--no-build"], 2),
    "emulate": ([str(REPO / "tools/emulate"), "--no-build"], 2),
    "bench": ([PYTHON, str(REPO / "bench/bench.py")], 2),
    "run_fuzz": ([PYTHON, str(REPO / "tests/fuzz/run_fuzz.py")], 2),
    "soak": ([PYTHON, str(REPO / "tests/soak/soak.py")], 2),
}
CAPTURED = fixtures.get("grub-bios")
CAPTURE = str(CAPTURED.bin)
CAPTURED_AT = hex(CAPTURED.address)


def empty(name, spelling):
    argv, status = TOOLS[name]
    return Case(f"{name} {spelling}", [*argv, *spelling], status,
                line=rf"^{name}: (argument )?--build-dir: an empty value names no build tree$")


# A tree that holds nothing: the tool must look there, not in KESTRUNE_BUILD's.
def elsewhere(name, *args, line, status=1):
    argv, _ = TOOLS[name]
    return Case(f"{name} in an empty tree", [*argv, "--build-dir", "{dir}", *args], status,
                line=line, env={"KESTRUNE_BUILD": str(BUILD)})


def configured_here(name):
    """An after() that holds when the tree `name` was made in the run's
    directory and nowhere in the checkout."""
    def after(test, run_dir, completed):
        test.assertTrue((run_dir / name / "build.ninja").is_file(), f"{name} is not configured")
        test.assertFalse((REPO / name).exists(), f"{name} was made in the checkout")
    return after


def older_tree(run_dir):
    """A tree configured from another checkout whose commit had none of
    today's host programs."""
    tree = run_dir / "old"
    tree.mkdir()
    (tree / "CMakeCache.txt").write_text("CMAKE_HOME_DIRECTORY:INTERNAL=/old/kestrune\n"
                                         "CMAKE_GENERATOR:INTERNAL=Ninja\n")
    (tree / "build.ninja").write_text("rule stamp\n  command = touch $out\n"
                                      "build kestrune_replay: phony\n"
                                      "build kestrune_emulate: phony\n")


PYTHON_TOOLS = ("boot", "capture", "debug", "map", "bench", "run_fuzz", "soak")
# The tree an empty KESTRUNE_BUILD stands for.
DEFAULT_TREE = (REPO / "build").resolve()


class BuildDir(ToolCases, unittest.TestCase):
    CASES = [
        *(empty(name, ["--build-dir", ""]) for name in TOOLS),
        empty("boot", ["--build-dir="]),
        empty("replay", ["--build-dir="]),
        Case("replay --build-dir without a directory", [*TOOLS["replay"][0], "--build-dir"], 2,
             line=r"^replay: --build-dir needs a directory$"),
        elsewhere("replay", CAPTURE, line=r"^replay: .*/tools/programs/first-stage/kestrune_replay is not built"),
        elsewhere("emulate", CAPTURE, line=r"^emulate: .*/tools/programs/first-stage/kestrune_emulate is not built"),
        elsewhere("map", CAPTURE, status=2,
                  line=r"^map: tools/replay failed \(1\): replay: .*/kestrune_replay is not built"),
        elsewhere("bench", line=r"^bench: .*/kestrune\.iso is not built \(run: make bench\)$"),
        elsewhere("run_fuzz", line=r"^run_fuzz: .*/tests/fuzz/fuzz_walk is not built$"),
        elsewhere("soak", line=r"^soak: .*/tests/fuzz/fuzz_corpus is not built \(make build\)$"),
        # The option given a real tree while KESTRUNE_BUILD names an empty one.
        *(Case(f"{name} --build-dir beside a wrong KESTRUNE_BUILD",
               [*TOOLS[name][0], "--build-dir", str(BUILD), "--at", CAPTURED_AT, CAPTURE], 0,
               env={"KESTRUNE_BUILD": "{dir}"}, stdout=CAPTURED.console.read_bytes())
          for name in ("replay", "emulate")),
        Case("replay --build-dir=DIR", [*TOOLS["replay"][0], f"--build-dir={BUILD}", "--at",
                                        CAPTURED_AT, CAPTURE], 0,
             env={"KESTRUNE_BUILD": "{dir}"}, stdout=CAPTURED.console.read_bytes()),
        # Without the option, KESTRUNE_BUILD names the tree.
        Case("soak under KESTRUNE_BUILD", TOOLS["soak"][0], 1, env={"KESTRUNE_BUILD": "{dir}"},
             line=r"^soak: .*/tests/fuzz/fuzz_corpus is not built \(make build\)$"),
        Case("replay under KESTRUNE_BUILD", [*TOOLS["replay"][0], CAPTURE], 1,
             env={"KESTRUNE_BUILD": "{dir}"},
             line=r"^replay: .*/tools/programs/first-stage/kestrune_replay is not built"),
        *(Case(f"{name} --build-dir twice", [*TOOLS[name][0], "--build-dir", str(BUILD),
                                             "--build-dir", "{dir}"], 2,
               line=rf"^{name}: --build-dir is given twice \(give it once\)$")
          for name in (*PYTHON_TOOLS, "replay", "emulate")),
        Case("replay --build-dir twice, once with =", [*TOOLS["replay"][0], "--build-dir", str(BUILD),
                                                       "--build-dir={dir}"], 2,
             line=r"^replay: --build-dir is given twice \(give it once\)$"),
        # A relative tree is taken from where the caller stands, outside the
        # checkout: configured and built there, never inside the checkout.
        Case("replay --build-dir, relative, from outside the checkout",
             [str(REPO / "tools/replay"), "--build-dir", "relb", "--at", CAPTURED_AT, CAPTURE], 0,
             stdout=CAPTURED.console.read_bytes(), after=configured_here("relb"), lines=None,
             timeout=scaled(240)),
        Case("emulate under a relative KESTRUNE_BUILD, from outside the checkout",
             [*TOOLS["emulate"][0], CAPTURE], 1, env={"KESTRUNE_BUILD": "relc"},
             line=r"^emulate: /.*/kestrune-tooltest-[^/]+/relc/tools/programs/first-stage/"
                  r"kestrune_emulate is not built"),
        # A tree of an older checkout, without the program the tool runs.
        *(Case(f"{name} on a tree of an older commit{how}",
               [str(REPO / "tools" / name), *build, "--build-dir", "old", CAPTURE], 1,
               setup=older_tree,
               line=rf"^{name}: the build tree /.*/old has no target {program}_first_stage: it "
                    r"was configured from /old/kestrune, whose commit has none \(give "
                    r"--build-dir a tree of this checkout, .*\)$")
          for name, program in (("replay", "kestrune_replay"), ("emulate", "kestrune_emulate"))
          for how, build in (("", []), (", not built", ["--no-build"]))),
        *(Case(f"{name} --build, an abbreviation", [*TOOLS[name][0], "--build", "{dir}"], 2,
               line=rf"^{name}: unrecognized arguments: --build( |$)")
          for name in PYTHON_TOOLS),
    ]
    if BUILD == DEFAULT_TREE:
        # Run where no tree is: an empty KESTRUNE_BUILD is build/ of the
        # checkout, as tools/replay takes it, not the current directory.
        CASES += [
            Case("boot under an empty KESTRUNE_BUILD", [*TOOLS["boot"][0], "--fixture", CAPTURE,
                                                        "--at", CAPTURED_AT], 0,
                 env={"KESTRUNE_BUILD": ""}, line=r"^boot: halted after"),
            Case("map under an empty KESTRUNE_BUILD", [*TOOLS["map"][0], "--at", CAPTURED_AT,
                                                       CAPTURE], 0, env={"KESTRUNE_BUILD": ""}),
            Case("replay under an empty KESTRUNE_BUILD", [*TOOLS["replay"][0], "--at",
                                                          CAPTURED_AT, CAPTURE], 0,
                 env={"KESTRUNE_BUILD": ""}, stdout=CAPTURED.console.read_bytes()),
        ]


if __name__ == "__main__":
    standalone.main()
