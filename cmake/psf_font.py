#!/usr/bin/env python3
"""Converts an 8x16 PSF1 console font (gzipped, as Debian's console-setup
packages install them) into the screen console's built-in font: a C++ file
defining FONT, the glyphs of U+0020 to U+007E and then the substitute,
U+25A0 (a filled square), each looked up through the font's Unicode table.
Each glyph keeps only its rows from the first to the last with a pixel set
(the rows around them are blank), as runs of equal rows: a byte that
names a row in a table of the rows the glyphs use (FONT_ROWS, at most 64
of them) in its top 6 bits and holds the run's length less one (a run is
1 to 4 rows) in its low 2. The runs follow one byte: that first row in
the high nibble, the number of runs in the low (a blank glyph: 0).

usage: psf_font.py FONT.psf.gz OUT.cpp

Failures are one line on stderr: exit status 2 for an OUT.cpp that cannot
be written whole (in no directory that exists, anything but a regular
file, or the font itself), 1 for a font that cannot be read, is no gzip
stream, expands past FONT_LIMIT or is no font of the kind above. OUT.cpp
is made beside itself under a name of its own and renamed into place."""

import gzip
import io
import os
import struct
import sys
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
from harness import files  # noqa: E402

PSF1_MAGIC = b"\x36\x04"
MODE_512 = 0x01
MODE_HAS_TABLE = 0x02 | 0x04
TABLE_SEPARATOR = 0xFFFF
SEQUENCE_START = 0xFFFE
HEIGHT = 16
SUBSTITUTE = 0x25A0
CODE_POINTS = list(range(0x20, 0x7F)) + [SUBSTITUTE]
# How far a font is read and decompressed: a PSF1 font of 512 glyphs of 16
# rows with a Unicode table is some 20 KiB, so a file that is larger, or
# expands further, is no such font (and is not decompressed into memory).
FONT_LIMIT = 1 << 20


class FontError(Exception):
    pass


def glyph_of_code_point(table, count):
    """Each glyph's entry in the Unicode table: its code points, then
    sequences each opened by 0xFFFE, then 0xFFFF."""
    found = {}
    glyph, at, in_sequence = 0, 0, False
    while glyph < count:
        if at + 2 > len(table):
            raise FontError("the Unicode table ends before its last glyph")
        (value,) = struct.unpack_from("<H", table, at)
        at += 2
        if value == TABLE_SEPARATOR:
            glyph, in_sequence = glyph + 1, False
        elif value == SEQUENCE_START:
            in_sequence = True
        elif not in_sequence:
            found.setdefault(value, glyph)
    return found


def glyphs(data):
    if data[:2] != PSF1_MAGIC or len(data) < 4:
        raise FontError("not a PSF1 font")
    mode, height = data[2], data[3]
    if height != HEIGHT:
        raise FontError(f"glyphs are {height} rows high, not {HEIGHT}")
    if not mode & MODE_HAS_TABLE:
        raise FontError("the font has no Unicode table")
    count = 512 if mode & MODE_512 else 256
    bitmaps = data[4:4 + count * height]
    if len(bitmaps) < count * height:
        raise FontError("the font ends inside its glyphs")
    table = glyph_of_code_point(data[4 + count * height:], count)
    rows = []
    for code_point in CODE_POINTS:
        if code_point not in table:
            raise FontError(f"the font has no glyph for U+{code_point:04X}")
        index = table[code_point]
        rows.append(bitmaps[index * height:(index + 1) * height])
    return rows


MAX_RUN = 4
MAX_ROWS = 64


def kept_rows(glyph):
    lit = [i for i, byte in enumerate(glyph) if byte]
    return list(glyph[lit[0]:lit[-1] + 1]) if lit else []


def row_values(glyphs):
    """Every row the glyphs keep, in the order of first use."""
    values = []
    for glyph in glyphs:
        for byte in kept_rows(glyph):
            if byte not in values:
                values.append(byte)
    if len(values) > MAX_ROWS:
        raise FontError(f"the glyphs use {len(values)} different rows, more than {MAX_ROWS}")
    return values


def trimmed(glyph, values):
    lit = [i for i, byte in enumerate(glyph) if byte]
    if not lit:
        return [0]
    rows = kept_rows(glyph)
    runs = []
    while rows:
        count = 1
        while count < len(rows) and count < MAX_RUN and rows[count] == rows[0]:
            count += 1
        runs.append(values.index(rows[0]) << 2 | (count - 1))
        rows = rows[count:]
    if len(runs) > 15:
        raise FontError("a glyph of more than 15 runs of rows does not fit its header")
    return [lit[0] << 4 | len(runs)] + runs


def source(name, rows):
    values = row_values(rows)
    lines = [
        f"// Generated from {name} by cmake/psf_font.py at build time: not edited.",
        '#include "arch/x86/screen_paint.hpp"',
        "",
        "namespace kestrune::arch::x86::screen {",
        "",
        "const u8 FONT_ROWS[] = {" + ", ".join(f"0x{v:02X}" for v in values) + "};",
        "",
        "const u8 FONT[] = {",
    ]
    for code_point, glyph in zip(CODE_POINTS, rows):
        values_text = ", ".join(f"0x{byte:02X}" for byte in trimmed(glyph, values))
        lines.append(f"    {values_text},  // U+{code_point:04X}")
    lines += ["};", "", "}  // namespace kestrune::arch::x86::screen", ""]
    return "\n".join(lines)


def expanded(path):
    """The decompressed bytes of the font file `path`, at most FONT_LIMIT;
    files.FileRefused for a file that cannot be read."""
    data = files.read_file(path, "the font", FONT_LIMIT)
    try:
        with gzip.GzipFile(fileobj=io.BytesIO(data)) as stream:
            font = stream.read(FONT_LIMIT + 1)
    except (OSError, EOFError, zlib.error) as e:
        raise FontError(f"not a whole gzip stream ({e})") from None
    if len(font) > FONT_LIMIT:
        raise FontError(f"expands past {FONT_LIMIT >> 20} MiB, more than any console font")
    return font


def main(argv):
    if len(argv) != 3:
        print("psf_font: usage: psf_font.py FONT.psf.gz OUT.cpp", file=sys.stderr)
        return 2
    font, out = argv[1], argv[2]
    try:
        files.check_whole_output(out, "the output", [("the font", font)])
    except files.FileRefused as error:
        print(f"psf_font: {error}", file=sys.stderr)
        return 2
    try:
        text = source(os.path.basename(font), glyphs(expanded(font)))
    except files.FileRefused as error:
        print(f"psf_font: {error}", file=sys.stderr)
        return 1
    except FontError as error:
        print(f"psf_font: {font}: {error}", file=sys.stderr)
        return 1
    try:
        files.write_whole(out, lambda stream: stream.write(text.encode("ascii")))
    except OSError as error:
        print(f"psf_font: cannot write {out}: {files.os_reason(error)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
