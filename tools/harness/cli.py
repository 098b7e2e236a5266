"""What every command-line tool shares: the one-line refusal, the parser
whose usage errors are such a refusal, the argument types they read the
same way, and the build-tree option.

A tool's messages begin with its name: the file name of the script it was
started as, without a suffix (boot, capture, debug, run_fuzz, soak, bench)."""

import argparse
import math
import re
import subprocess
import sys
from pathlib import Path

from . import lifetime
from .buildtree import REPO, Build, default_build


def name():
    return Path(sys.argv[0]).stem


def fail(message, status=1):
    """One line on stderr, the tool's name first, and the exit."""
    sys.stderr.write(f"{name()}: {message}\n")
    sys.exit(status)


class Parser(argparse.ArgumentParser):
    """An argument parser whose usage errors are one line and exit
    `refusal_status` (2 unless the tool documents another)."""

    def __init__(self, *args, refusal_status=2, **kwargs):
        super().__init__(*args, **kwargs)
        self.refusal_status = refusal_status

    def error(self, message):
        fail(message, self.refusal_status)


def seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds") from None
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"{text} is not a positive number of seconds")
    return value


def processors(text):
    if not re.fullmatch(r"[0-9]+", text):
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of processors")
    return int(text)


def positive_whole(text):
    # libFuzzer reads -max_total_time=0 as no limit at all, so zero is refused.
    if not text.isascii() or not text.isdigit() or int(text) == 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a positive whole number")
    return int(text)


def build_tree(text):
    if not text:
        raise argparse.ArgumentTypeError("an empty value names no build tree")
    return Build(Path(text).resolve())


def add_build_dir(parser):
    """The one spelling of the build-tree option, `--build-dir DIR`; its
    value is a buildtree.Build, KESTRUNE_BUILD's tree (else build/) when
    it is not given."""
    parser.add_argument("--build-dir", metavar="DIR", type=build_tree, default=default_build(),
                        help="build tree (default: $KESTRUNE_BUILD, else build)")


def make_build(build, quiet=True, target="build"):
    """Builds the tree (make build, or the make `target` given: `boot` is
    only what a boot needs) before a tool uses it: its output on stderr, as
    it comes or, when `quiet`, only if the build fails (then stdout carries
    nothing but what the tool writes). A build that cannot run or fails
    ends the tool with status 1."""
    output = dict(stdout=subprocess.PIPE, stderr=subprocess.STDOUT) if quiet else dict(stdout=sys.stderr)
    try:
        made = lifetime.run_group(["make", "-s", "-C", str(REPO), f"BUILD={build.dir}", target],
                                  stdin=subprocess.DEVNULL, **output)
    except OSError as e:
        fail(f"cannot run make: {e.strerror} (tools/setup installs it)")
    if made.returncode != 0:
        if quiet:
            sys.stderr.buffer.write(made.stdout)
        fail("the build failed")
