"""cmake/psf_font.py, the screen console's font converter, as the build and
a user run it: the build's font gives the build's source; an output that
cannot be written whole (a device, a FIFO, a directory, in no directory,
the font itself) is refused and left as it was; a font that is cut short,
corrupt, no gzip stream, no regular file or expands past the bound is one
line, and the bound holds under an address space far smaller than what
the stream expands to. No file is left beside the output."""

import gzip
import re
import sys
import unittest
from pathlib import Path

import standalone  # first: run directly, it sets the path and the first stage
from cases import (BUILD, REPO, Case, DeviceToolCases, ToolCases, device_outputs, hard_linked,
                   kept, made, still)

PSF_FONT = REPO / "cmake/psf_font.py"
GENERATED = BUILD / "src/generated/screen_font.cpp"


def build_font():
    """The font the build converts, as CMake found it."""
    cache = (BUILD / "CMakeCache.txt").read_text(errors="replace")
    found = re.search(r"^KESTRUNE_SCREEN_FONT:FILEPATH=(.*)$", cache, re.M)
    return Path(found.group(1) if found else "/usr/share/consolefonts/Lat15-Terminus16.psf.gz")


FONT = build_font()
FONT_BYTES = FONT.read_bytes()


def psf_font(name, *args, status=2, line=None, **options):
    return Case(name, [sys.executable, str(PSF_FONT), *map(str, args)], status, line, **options)


def font_file(name, content):
    def setup(run_dir):
        (run_dir / name).write_bytes(content)
    return setup


def flipped(data, *offsets):
    """`data` with the bytes at `offsets` inverted."""
    changed = bytearray(data)
    for at in offsets:
        changed[at] ^= 0xFF
    return bytes(changed)


def expanding_to(name, mib):
    """A setup: `name`, a gzip stream of `mib` MiB of zeros (about 1 KiB of
    it per MiB), written as it is compressed."""
    def setup(run_dir):
        block = bytes(1 << 20)
        with gzip.open(run_dir / name, "wb") as stream:
            for _ in range(mib):
                stream.write(block)
    return setup


def only(*names):
    """An after(): the run's directory holds `names` (and its TMPDIR) alone:
    nothing was left beside the output."""
    def after(test, run_dir, completed):
        test.assertEqual(sorted(p.name for p in run_dir.iterdir()), sorted({*names, "tmp"}))
    return after


def the_build_source(test, run_dir, completed):
    test.assertEqual((run_dir / "font.cpp").read_bytes(), GENERATED.read_bytes())
    only("font.cpp")(test, run_dir, completed)


# Far less address space than the 600 MiB the stream expands to: the
# converter must stop at its bound instead of holding it all.
SMALL_ADDRESS_SPACE = ["prlimit", f"--as={256 << 20}", "--"]

CASES = (
    psf_font("no arguments", line=r"^psf_font: usage: psf_font.py FONT.psf.gz OUT.cpp$"),
    psf_font("the build's font", FONT, "font.cpp", status=0, after=the_build_source),
    psf_font("again over the last output", FONT, "font.cpp", status=0,
             setup=font_file("font.cpp", b"an older output\n"), after=the_build_source),
    psf_font("a missing font", "missing.psf.gz", "font.cpp", status=1,
             line=r"^psf_font: the font missing.psf.gz does not exist$", after=only()),
    psf_font("a FIFO as the font", "fifo", "font.cpp", status=1, setup=made("fifo", "fifo"),
             line=r"^psf_font: the font fifo is not a regular file$", after=only("fifo")),
    psf_font("a font cut short", "cut.gz", "font.cpp", status=1,
             setup=font_file("cut.gz", FONT_BYTES[:len(FONT_BYTES) // 2]),
             line=r"^psf_font: cut.gz: not a whole gzip stream \(Compressed file ended before",
             after=only("cut.gz")),
    psf_font("a corrupt stream", "corrupt.gz", "font.cpp", status=1,
             setup=font_file("corrupt.gz", flipped(FONT_BYTES, 100, 200, 300)),
             line=r"^psf_font: corrupt.gz: not a whole gzip stream \(Error -3 while decompressing",
             after=only("corrupt.gz")),
    psf_font("no gzip stream", REPO / "tools/iso/grub.cfg", "font.cpp", status=1,
             line=r"^psf_font: .*grub.cfg: not a whole gzip stream \(Not a gzipped file",
             after=only()),
    psf_font("a stream that is no font", "other.gz", "font.cpp", status=1,
             setup=font_file("other.gz", gzip.compress(b"not a font at all")),
             line=r"^psf_font: other.gz: not a PSF1 font$", after=only("other.gz")),
    Case("a stream expanding to 600 MiB", [*SMALL_ADDRESS_SPACE, sys.executable, str(PSF_FONT),
                                           "large.gz", "font.cpp"], 1,
         r"^psf_font: large.gz: expands past 1 MiB, more than any console font$",
         setup=expanding_to("large.gz", 600), after=only("large.gz")),
    psf_font("an output in no directory", FONT, "missing/font.cpp",
             line=r"^psf_font: the output missing/font.cpp: there is no directory missing$",
             after=only()),
    psf_font("a directory as output", FONT, "tmp",
             line=r"^psf_font: the output tmp is a directory, not a regular file$", after=only()),
    psf_font("a FIFO as output", FONT, "font.cpp", setup=made("font.cpp", "fifo"),
             line=r"^psf_font: the output font.cpp is a FIFO, not a regular file$",
             after=still("font.cpp", "fifo")),
    # The same file under another name: told by its inode.
    psf_font("the font as output", "font.psf.gz", "font.cpp",
             setup=hard_linked("font.psf.gz", "font.cpp", FONT_BYTES),
             line=r"^psf_font: the output font.cpp is the font: an output must not overwrite an "
                  r"input$", after=kept("font.cpp", FONT_BYTES)),
)

# Device nodes of the run's own, in the place of the system's: a rename
# over one of these once left a regular file where /dev/null was.
DEVICE_CASES = device_outputs(
    lambda name, **options: psf_font(name, FONT, "font.cpp", **options), "font.cpp",
    r"^psf_font: the output font.cpp is a {kind}\w* device, not a regular file$")


class PsfFont(ToolCases, unittest.TestCase):
    CASES = CASES


class PsfFontOnDevices(DeviceToolCases, unittest.TestCase):
    CASES = DEVICE_CASES


if __name__ == "__main__":
    standalone.main()
