"""What every command-line tool shares: the one-line refusal, the parser
whose usage errors are such a refusal, the argument types they read the
same way, the build-tree option, and the checks on the files a tool reads
and writes.

A tool's messages begin with its name: the file name of the script it was
started as, without a suffix (boot, capture, debug, run_fuzz, soak, bench)."""

import argparse
import math
import re
import subprocess
import sys
from pathlib import Path

from . import lifetime
from .files import (BOOT_INFORMATION_LIMIT, ELF_LIMIT, TEXT_LIMIT, FileRefused, check_input,
                    describe, is_stdout, os_reason, read_file, same_file, shown)
import dataclasses

from .buildtree import REPO, Build, BuildTreeError, default_build

# What the tools take from here: this module's own, and the file readers
# of files.
__all__ = [
    "BOOT_INFORMATION_LIMIT", "ELF_LIMIT", "REFUSED", "TEXT_LIMIT", "FileRefused", "Parser",
    "add_build_dir", "build_tree", "check_input", "describe", "fail", "make_build", "name",
    "os_reason", "output_file", "positive_whole", "processors", "read_file", "refuse",
    "same_file", "seconds", "shown", "write_file",
]


def name():
    return Path(sys.argv[0]).stem


# The exit status of every refused request: a usage error, a bad value, a
# file that cannot be an input or an output.
REFUSED = 2


def fail(message, status=1):
    """One line on stderr, the tool's name first, and the exit."""
    sys.stderr.write(f"{name()}: {message}\n")
    sys.exit(status)


def refuse(message):
    fail(message, REFUSED)


def _checked(base):
    """`base`, an argparse action, refusing an empty value unless the option
    was added with empty_ok=True, and, for an option that keeps a single
    value, refusing it given twice: the second would silently win."""
    class Checked(base):
        def __call__(self, parser, namespace, values, option_string=None):
            shown = option_string or self.metavar or self.dest
            if values == "" and not getattr(self, "empty_ok", False):
                parser.error(f"{shown} wants a value, not ''" if option_string
                             else f"{shown}: an empty value names nothing")
            if option_string is not None and not issubclass(base, argparse._AppendAction):
                if self.dest in parser.given:
                    parser.error(f"{parser.given[self.dest]} is given twice (give it once)"
                                 if parser.given[self.dest] == option_string else
                                 f"{option_string} and {parser.given[self.dest]} both given "
                                 "(give one)")
                parser.given[self.dest] = option_string
            super().__call__(parser, namespace, values, option_string)
    Checked.__name__ = f"Checked{base.__name__}"
    return Checked


class Parser(argparse.ArgumentParser):
    """An argument parser whose usage errors are one line and exit 2. It
    takes no abbreviation of an option (so a new option can never change
    what an old command line means), refuses a single-valued option given
    twice and an empty value (unless added with empty_ok=True), and takes
    `--` as the end of the options."""

    def __init__(self, *args, **kwargs):
        kwargs.setdefault("allow_abbrev", False)
        super().__init__(*args, **kwargs)
        self.given = {}

    def add_argument(self, *args, empty_ok=False, **kwargs):
        action = kwargs.get("action")
        if action is None or isinstance(action, str):
            base = self._registry_get("action", action, action)
            if base in (argparse._StoreAction, argparse._StoreConstAction,
                        argparse._StoreTrueAction, argparse._StoreFalseAction,
                        argparse._AppendAction):
                kwargs["action"] = _checked(base)
        added = super().add_argument(*args, **kwargs)
        added.empty_ok = empty_ok
        return added

    def parse_known_args(self, args=None, namespace=None):
        self.given = {}
        return super().parse_known_args(args, namespace)

    def parse_args(self, args=None, namespace=None):
        parsed, rest = self.parse_known_args(args, namespace)
        # argparse keeps a `--` that no positional argument follows.
        if rest[:1] == ["--"]:
            rest = rest[1:]
        if rest:
            self.error(f"unrecognized arguments: {' '.join(rest)}")
        # --first-stage, wherever it stands, picks the tree's first stage.
        if getattr(parsed, "first_stage", False):
            parsed.build_dir = dataclasses.replace(parsed.build_dir, first_stage=True)
        return parsed

    def error(self, message):
        refuse(message)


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


def output_file(option, text, inputs=(), outputs=(), stdout=None):
    """The path an output option names, checked before anything is opened:
    not a directory, in a directory that exists, and neither one of the
    run's `inputs` nor another of its `outputs` ((option, path) pairs), by
    the file itself and not only by its name; and, for a tool whose stdout
    carries `stdout` (what it writes there: "the console"), not the file
    stdout is open on (/dev/stdout, or the file it is redirected to), by
    device and inode. Refused in one line. Nothing is created: the caller
    opens it once every other check has passed."""
    path = Path(text)
    named = f"{option} {shown(text)}"
    if path.is_dir():
        refuse(f"{named} is a directory")
    if not path.parent.is_dir():
        refuse(f"{named}: there is no directory {shown(path.parent)}")
    if stdout is not None and is_stdout(path):
        refuse(f"{named} is stdout's file, which takes {stdout}: give the output a file of its own")
    for what, other in inputs:
        if other is not None and same_file(path, other):
            refuse(f"{named} is {what}: an output must not overwrite an input")
    for other_option, other in outputs:
        if other is not None and same_file(path, other):
            refuse(f"{named} is also {other_option}'s file: give each output its own")
    return path


def write_file(path, data, what=None):
    """Writes an output file checked with output_file; a failure is one
    line, naming `what` it holds ("the screenshot") when given."""
    try:
        Path(path).write_bytes(data)
    except OSError as e:
        fail(f"cannot write {what + ' to ' if what else ''}{shown(path)}: {os_reason(e)}")


def build_tree(text):
    if not text:
        raise argparse.ArgumentTypeError("an empty value names no build tree")
    try:
        return Build(Path(text).resolve())
    except BuildTreeError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def add_build_dir(parser):
    """The one spelling of the build-tree option, `--build-dir DIR`; its
    value is a buildtree.Build, KESTRUNE_BUILD's tree (else build/) when
    it is not given. With it comes `--first-stage`: the tree's first stage
    alone, with the stock next stage (KESTRUNE_FIRST_STAGE=1 by default)."""
    try:
        default = default_build()
    except BuildTreeError as e:
        refuse(str(e))
    parser.add_argument("--build-dir", metavar="DIR", type=build_tree, default=default,
                        help="build tree (default: $KESTRUNE_BUILD, else build)")
    parser.add_argument("--first-stage", action="store_true",
                        help="the first stage alone, with the stock next stage: the images in "
                             "first-stage/, as the tests run them (default when "
                             "KESTRUNE_FIRST_STAGE=1)")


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
