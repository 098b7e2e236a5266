"""tools/setup takes no arguments: one it does not know is refused before
anything is checked or installed, and --help is its usage."""

import re
import unittest

import standalone  # first: run directly, it sets the path and the first stage
from cases import REPO, Case, ToolCases

USAGE = "usage: tools/setup (no arguments)"
USAGE_RE = re.escape(USAGE)


def setup(name, *args, status=2, line=None, **options):
    return Case(name, [str(REPO / "tools/setup"), *args], status, line, **options)


CASES = (
    setup("an unknown option", "--bogus", line=rf"^setup: takes no arguments, not '--bogus' \({USAGE_RE}\)$"),
    setup("an empty argument", "", line=rf"^setup: takes no arguments, not '' \({USAGE_RE}\)$"),
    setup("--help with more", "--help", "x", line=rf"^setup: takes no arguments, not '--help' \({USAGE_RE}\)$"),
    setup("--help", "--help", status=0, stdout=f"{USAGE}\n".encode()),
)


class Setup(ToolCases, unittest.TestCase):
    CASES = CASES


if __name__ == "__main__":
    standalone.main()
