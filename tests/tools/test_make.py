"""The make targets: every variable checked before a recipe runs (a value
cannot run a command), BUILD honoured by run and debug, stdout of make run
and make debug the console alone, a fresh configure silent on stdout, and
make clean removing only a build tree."""

import shutil
import signal
import subprocess
import unittest

import standalone  # first: run directly, it sets the path and the first stage
from cases import BUILD, REPO, Case, ToolCases, stderr_has
from harness import gdb

# A port for make debug's gdb stub, not the default that other tests use.
DEBUG_PORT = gdb.free_port()

# What make itself adds after a failing recipe.
MAKE_ERROR = r"^make: \*\*\* \[Makefile:\d+: \w+\] Error \d+$"

# The outer make of `make test` hands its variables down; each case starts clean.
CLEAN_ENV = {name: None for name in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES", "BUILD",
                                     "LOADER", "JOBS", "FUZZ_SECONDS", "SOAK_RUNS", "SOAK_SEED",
                                     "SERIAL", "SCREEN", "PORT", "CMDLINE", "MODULES", "MEMORY",
                                     "MACHINE", "SMP", "MEDIUM")}


def make(name, *args, status=2, line=None, **options):
    return Case(name, ["make", *args], status, line, cwd=options.pop("cwd", str(REPO)),
                env={**CLEAN_ENV, **options.pop("env", {})}, **options)


def refused(name, assignment, message):
    return make(name, "run", assignment, line=rf"^Makefile:\d+: \*\*\* {message}\.  Stop\.$",
                stdout=b"")


def injected(test, run_dir, completed):
    test.assertFalse((run_dir / "INJECTED").exists(), "the injected command ran")


def fake_tree(run_dir, name="other tree"):
    """A tree CMake can "build" (there is nothing to do) holding no image and no ISO."""
    tree = run_dir / name
    tree.mkdir()
    (tree / "CMakeCache.txt").write_text(
        f"CMAKE_GENERATOR:INTERNAL=Ninja\nCMAKE_MAKE_PROGRAM:FILEPATH={shutil.which('ninja')}\n"
        "CMAKE_PROJECT_NAME:STATIC=other\n"
        f"CMAKE_HOME_DIRECTORY:INTERNAL={tree}\n")
    (tree / "build.ninja").write_text("build all: phony\nbuild boot: phony\ndefault all\n")


def fake_tree_and_module(run_dir):
    fake_tree(run_dir)
    (run_dir / "module.bin").write_bytes(b"a module\n")


def same_console_as_tools_boot(test, run_dir, completed):
    booted = subprocess.run([str(REPO / "tools/boot"), "--no-build", "--build-dir", str(BUILD)],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    test.assertEqual(completed.stdout, booted.stdout)


def nothing_built(test, run_dir, completed):
    test.assertEqual(sorted(p.name for p in run_dir.iterdir()), ["tmp"], "a tree was made")


def before_the_build(name, *args, message, goal="run"):
    """A make `goal` that its variables make one line, with nothing built:
    its tree ({dir}/tree) is never configured."""
    return make(name, goal, "BUILD={dir}/tree", *args, stdout=b"", after=nothing_built,
                line=rf"^Makefile:\d+: \*\*\* {message}\.  Stop\.$")


def fake_qemu(run_dir):
    """{dir}/bin/qemu-system-i386, which writes its arguments to {dir}/qemu.args
    and exits at once."""
    (run_dir / "bin").mkdir()
    fake = run_dir / "bin/qemu-system-i386"
    fake.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" > "{run_dir}/qemu.args"\nexit 1\n')
    fake.chmod(0o755)


def attached_as_a_usb_stick(test, run_dir, completed):
    given = (run_dir / "qemu.args").read_text().splitlines()
    test.assertIn("usb-storage,drive=stick", given)
    test.assertNotIn("-cdrom", given)


def not_a_tree(run_dir):
    (run_dir / "keep").mkdir()
    (run_dir / "keep" / "file").write_text("mine\n")


def kept(test, run_dir, completed):
    test.assertEqual((run_dir / "keep" / "file").read_text(), "mine\n")


CASES = (
    make("a command in LOADER", "run", "LOADER=x; touch {dir}/INJECTED >&2", stdout=b"",
         line=r"^Makefile:\d+: \*\*\* LOADER must be one of .*, not 'x; touch .*'\.  Stop\.$",
         after=injected),
    make("a make function in LOADER", "run", "LOADER=$(shell touch {dir}/INJECTED)", stdout=b"",
         line=r"^Makefile:\d+: \*\*\* LOADER must be one of .*, not '\$\(shell touch .*'\.  Stop\.$",
         after=injected),
    refused("a pattern as LOADER", "LOADER=%", r"LOADER must be one of .*, not '%'"),
    refused("two loaders", "LOADER=grub-bios bochs", r"LOADER must be one of .*, not 'grub-bios bochs'"),
    refused("an empty BUILD", "BUILD=", r"BUILD must name the build tree, not be empty"),
    refused("FUZZ_SECONDS=0", "FUZZ_SECONDS=0", r"FUZZ_SECONDS must be a positive decimal number, not '0'"),
    refused("FUZZ_SECONDS=-1", "FUZZ_SECONDS=-1", r"FUZZ_SECONDS must be a positive decimal number, not '-1'"),
    refused("SOAK_RUNS=0", "SOAK_RUNS=0", r"SOAK_RUNS must be a positive decimal number, not '0'"),
    refused("JOBS with a comma", "JOBS=1,2", r"JOBS must be a positive decimal number, not '1,2'"),
    refused("JOBS past any machine", "JOBS=99999999999999999999",
            r"JOBS must be at most 1024, not '99999999999999999999'"),
    refused("PORT=0", "PORT=0", r"PORT must be a positive decimal number, not '0'"),
    refused("PORT past 65535", "PORT=065536", r"PORT must be at most 65535, not '065536'"),
    refused("SOAK_SEED not a number", "SOAK_SEED=0x1", r"SOAK_SEED must be a decimal number, not '0x1'"),
    refused("SERIAL=2", "SERIAL=2", r"SERIAL must be 0 or 1, not '2'"),
    refused("SCREEN=yes", "SCREEN=yes", r"SCREEN must be 0 or 1, not 'yes'"),
    refused("MEDIUM=floppy", "MEDIUM=floppy", r"MEDIUM must be one of cd usb disk, not 'floppy'"),
    refused("two media", "MEDIUM=usb cd", r"MEDIUM must be one of cd usb disk, not 'usb cd'"),
    # What the loader cannot do, before its tree is configured or built.
    before_the_build("SCREEN=1 under Bochs", "LOADER=bochs", "SCREEN=1",
                     message=r"SCREEN=1: Bochs has no screendump; take the screen under a QEMU "
                             r"loader"),
    before_the_build("a USB stick under Bochs", "LOADER=bochs", "MEDIUM=usb",
                     message=r"MEDIUM=usb: the bochs loader boots the image only as a CD"),
    before_the_build("a command line under Bochs", "LOADER=bochs", "CMDLINE=quiet",
                     message=r"CMDLINE: the bochs loader boots the build's ISO on a machine of "
                             r"its own"),
    before_the_build("make debug under Bochs", "LOADER=bochs", goal="debug",
                     message=r"LOADER=bochs cannot be debugged: .*; debug the same ISO under "
                             r"grub-bios"),
    make("make fuzz FUZZ_SECONDS=0", "fuzz", "FUZZ_SECONDS=0", stdout=b"",
         line=r"FUZZ_SECONDS must be a positive decimal number, not '0'"),
    make("make soak SOAK_RUNS=0", "soak", "SOAK_RUNS=0", stdout=b"",
         line=r"SOAK_RUNS must be a positive decimal number, not '0'"),
    # make run shows the build's progress on stderr before the boot's own lines.
    make("run boots the BUILD it is given", "run", "BUILD={dir}/other tree", "JOBS=2",
         setup=fake_tree, stdout=b"", lines=None,
         line=r"^boot: boot ISO .*/other tree/first-stage/kestrune.iso does not exist"),
    # A relative module is the user's file where make was started (the
    # shell's PWD), not one in the checkout make -C moves to: found there,
    # the boot gets as far as the missing ISO.
    make("MODULES are found where make was started", "--no-print-directory", "-C", str(REPO), "run",
         "BUILD={dir}/other tree", "MODULES=module.bin", "JOBS=2", cwd=None, env={"PWD": "{dir}"}, setup=fake_tree_and_module,
         stdout=b"", lines=None, line=r"^boot: boot ISO .*/other tree/first-stage/kestrune.iso does not exist"),
    # The serial tree gets its suffix once, also in the make that tools/boot
    # builds through, which inherits SERIAL=1.
    make("run SERIAL=1 boots BUILD-serial", "run", "BUILD={dir}/other tree", "SERIAL=1", "JOBS=2",
         setup=lambda run_dir: fake_tree(run_dir, "other tree-serial"), stdout=b"", lines=None,
         line=r"^boot: boot ISO .*/other tree-serial/first-stage/kestrune.iso does not exist"),
    make("run SCREEN=1 boots BUILD-screen", "run", "BUILD={dir}/other tree", "SCREEN=1", "JOBS=2",
         setup=lambda run_dir: fake_tree(run_dir, "other tree-screen"), stdout=b"", lines=None,
         line=r"^boot: boot ISO .*/other tree-screen/first-stage/kestrune.iso does not exist"),
    make("run SERIAL=1 SCREEN=1 boots BUILD-serial-screen", "run", "BUILD={dir}/other tree",
         "SERIAL=1", "SCREEN=1", "JOBS=2",
         setup=lambda run_dir: fake_tree(run_dir, "other tree-serial-screen"), stdout=b"",
         lines=None, line=r"^boot: boot ISO .*/other tree-serial-screen/first-stage/kestrune.iso does not exist"),
    make("debug debugs the BUILD it is given", "debug", "BUILD={dir}/other tree", "JOBS=2",
         setup=fake_tree, stdout=b"", lines=None,
         line=r"^debug: boot ISO .*/other tree/first-stage/kestrune.iso does not exist"),
    # The largest values each bound takes, leading zeros and all, get as far
    # as the missing ISO.
    make("the most JOBS and the highest PORT", "debug", "BUILD={dir}/other tree", "JOBS=01024",
         "PORT=65535", setup=fake_tree, stdout=b"", lines=None,
         line=r"^debug: boot ISO .*/other tree/first-stage/kestrune.iso does not exist"),
    make("MEDIUM reaches tools/boot", "run", f"BUILD={BUILD}", "JOBS=4", "MEDIUM=usb",
         setup=fake_qemu, env={"KESTRUNE_QEMU": "{dir}/bin/qemu-system-i386"}, stdout=b"",
         lines=None, line=r"^boot: .*QEMU", after=attached_as_a_usb_stick, timeout=400),
    # These two build the tree first. Ninja cannot read a quote in the
    # paths of the compiler's dependency files, so under such a path that
    # build is a whole rebuild: hence the long timeouts.
    make("make run: stdout is the console alone", "run", f"BUILD={BUILD}", "JOBS=4", status=0,
         lines=None, line=r"^boot: halted after [0-9.]+ s under grub-bios$", after=same_console_as_tools_boot,
         timeout=400),
    # The signal reaches make and its recipe together. Make then either dies
    # of it or, when its child is reaped before make waits for it, stops
    # with "wait: No child processes" and status 2: a race inside make.
    # PORT reaches tools/debug: the gdb command it prints names it.
    make("make debug: stdout is the console alone", "debug", f"BUILD={BUILD}", "JOBS=4",
         f"PORT={DEBUG_PORT}", status=(-signal.SIGTERM, 2), stdout=b"", lines=None,
         line=r"^debug: stopped by SIGTERM$", signal=signal.SIGTERM,
         ready=stderr_has(f"target remote 127.0.0.1:{DEBUG_PORT}"), timeout=400),
    make("a fresh configure says nothing on stdout", "configure", "BUILD={dir}/fresh tree",
         status=0, stdout=b"", lines=None, line=r"Build files have been written to: .*/fresh tree$"),
    make("make clean keeps what is not a build tree", "clean", "BUILD={dir}/keep", status=2,
         setup=not_a_tree, after=kept, lines=2,
         line=r"^make clean: .*/keep is not a CMake build tree; it stays$"),
)


class Make(ToolCases, unittest.TestCase):
    CASES = CASES


if __name__ == "__main__":
    standalone.main()
