"""tools/replay on what a careless user hands it: every refusal is one line
with status 2, a number reads as it does in every other tool, and no input
makes it read without end."""

import os
import unittest

from cases import FIXTURES, REPO, Case, ToolCases

BIOS = str(FIXTURES / "grub-bios.bin")  # 1168 bytes, captured at 0x110280


def replay(name, *args, status=2, line=None, **options):
    return Case(name, [str(REPO / "tools/replay"), "--no-build", *args], status, line, **options)


def fifo(run_dir):
    os.mkfifo(run_dir / "fifo")


NUMBER = r"^replay: --at wants a number up to 4294967295 \(hex 0x\.\.\. or decimal, no sign or spaces\), not '.*'$"

CASES = (
    replay("the capture at its own address", "--at", "0x110280", BIOS, status=0),
    replay("hex with 0X", "--at", "0X110280", BIOS, status=0),
    replay("decimal", "--at", "1114752", BIOS, status=0),
    replay("a directory", "{dir}", line=r"^replay: .* is not a regular file$"),
    replay("a device without end", "/dev/zero", line=r"^replay: /dev/zero is not a regular file$"),
    replay("a pipe", "fifo", line=r"^replay: fifo is not a regular file$", setup=fifo),
    replay("a missing file", "missing.bin",
           line=r"^replay: cannot read missing.bin: No such file or directory$"),
    # Octal 010 would be 8, which is aligned, and the run would succeed.
    replay("a leading zero is decimal", "--at", "010", BIOS,
           line=r"^replay: --at 10 is not 8-byte aligned$"),
    replay("a leading space", "--at", " 65536", BIOS, line=NUMBER),
    replay("a plus sign", "--at", "+65536", BIOS, line=NUMBER),
    replay("a minus sign", "--at", "-65536", BIOS, line=NUMBER),
    replay("4 GiB", "--at", "4294967296", BIOS, line=NUMBER),
    replay("0x alone", "--at", "0x", BIOS, line=NUMBER),
    replay("a trailing letter", "--at", "65536k", BIOS, line=NUMBER),
    replay("a magic over 32 bits", "--magic", "0x100000000", BIOS,
           line=r"^replay: --magic wants a number up to 4294967295 .*not '0x100000000'$"),
    replay("a structure past 4 GiB", "--at", "0xFFFFFFF8", BIOS,
           line=r"^replay: a structure of 1168 bytes at 4294967288 would run past 4 GiB$"),
    replay("no value", "--at", line=r"^replay: --at wants a value$"),
    replay("no file", line=r"^replay: no FILE given"),
    replay("two files", BIOS, BIOS, line=r"^replay: one FILE only"),
    replay("an unknown option", "--bogus", BIOS, line=r"^replay: unknown option --bogus"),
)


class Replay(ToolCases, unittest.TestCase):
    CASES = CASES
