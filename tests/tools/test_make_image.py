"""tools/iso/make_image.py, the boot image's maker, on bad arguments, a
failing or stopped tool beneath it, and a good run: one line on stderr
(none on success), status 2 for refusals, 1 for failures, 128 + N on
signal N, no temporary directory left, and no image but a whole one."""

import os
import signal
import stat
import sys
import unittest

from cases import BUILD, IMAGE, REPO, Case, ToolCases

MAKE_IMAGE = REPO / "tools/iso/make_image.py"
CFG = REPO / "tools/iso/grub.cfg"


def make_image(name, *args, status=2, line=None, **options):
    return Case(name, [sys.executable, str(MAKE_IMAGE), *map(str, args)], status, line, **options)


def fake_tool(name, body):
    """A `name` earlier on PATH than the real one, doing `body`."""
    def setup(run_dir):
        tools = run_dir / "bin"
        tools.mkdir()
        fake = tools / name
        fake.write_text(f"#!/bin/sh\n{body}\n")
        fake.chmod(fake.stat().st_mode | stat.S_IEXEC)
    return setup


# The run's bin/ first on PATH ({dir} is the run's directory).
FAKES_FIRST = {"PATH": f"{{dir}}/bin{os.pathsep}{os.environ['PATH']}"}


def no_image(test, run_dir, completed):
    test.assertFalse((run_dir / "out.iso").exists(), "an image was written")


def a_whole_image(test, run_dir, completed):
    image = (run_dir / "out.iso").read_bytes()
    # An ISO 9660 volume descriptor at 32 KiB, the MBR's signature at 510.
    test.assertEqual(image[0x8001:0x8006], b"CD001")
    test.assertEqual(image[510:512], b"\x55\xaa")
    test.assertEqual(sorted(p.name for p in run_dir.iterdir()), ["out.iso", "tmp"])


def xorriso_started(run_dir, stderr):
    return (run_dir / "xorriso-started").exists()


CASES = (
    make_image("no arguments", line=r"^make_image: the following arguments are required: "
                                    r"--elf, --cfg, -o/--output$"),
    make_image("a missing kernel", "--elf", "missing.elf", "--cfg", CFG, "-o", "out.iso",
               line=r"^make_image: --elf missing.elf is not a file$", after=no_image),
    make_image("a directory as grub.cfg", "--elf", IMAGE, "--cfg", "{dir}", "-o", "out.iso",
               line=r"^make_image: --cfg .* is not a file$", after=no_image),
    make_image("a missing module", "--elf", IMAGE, "--cfg", CFG, "--module", "gone", "-o",
               "out.iso", line=r"^make_image: --module gone is not a file$", after=no_image),
    make_image("an output in no directory", "--elf", IMAGE, "--cfg", CFG, "-o", "no/out.iso",
               line=r"^make_image: -o no/out.iso is not a file in a directory that exists$"),
    make_image("a directory as output", "--elf", IMAGE, "--cfg", CFG, "-o", "tmp",
               line=r"^make_image: -o tmp is not a file in a directory that exists$"),
    make_image("a failing xorriso", "--elf", IMAGE, "--cfg", CFG, "-o", "out.iso", status=1,
               line=r"^make_image: xorriso failed: xorriso : FAILURE : no space left$",
               setup=fake_tool("xorriso", "echo 'xorriso : FAILURE : no space left'; exit 1"),
               env=FAKES_FIRST, after=no_image),
    make_image("a missing grub-mkimage", "--elf", IMAGE, "--cfg", CFG, "-o", "out.iso", status=1,
               line=r"^make_image: grub-mkimage failed: .*not found",
               setup=fake_tool("grub-mkimage", "echo 'grub-mkimage: not found' >&2; exit 127"),
               env=FAKES_FIRST, after=no_image),
    make_image("SIGTERM while xorriso works", "--elf", IMAGE, "--cfg", CFG, "-o", "out.iso",
               status=128 + signal.SIGTERM, line=r"^make_image: stopped by SIGTERM$",
               setup=fake_tool("xorriso", "touch \"$TMPDIR/../xorriso-started\"; exec sleep 60"),
               env=FAKES_FIRST, signal=signal.SIGTERM, ready=xorriso_started, after=no_image),
    make_image("a good run", "--elf", IMAGE, "--cfg", CFG, "-o", "out.iso", status=0,
               after=a_whole_image),
)


class MakeImage(ToolCases, unittest.TestCase):
    CASES = CASES


if __name__ == "__main__":
    unittest.main()
