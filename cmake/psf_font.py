#!/usr/bin/env python3
"""Converts an 8x16 PSF1 console font (gzipped, as Debian's console-setup
packages install them) into the screen console's built-in font: a C++ file
defining FONT, the glyphs of U+0020 to U+007E and then the substitute,
U+25A0 (a filled square), each looked up through the font's Unicode table.
Each glyph keeps only its rows from the first to the last with a pixel set,
behind one byte: that first row in the high nibble, the number of rows in
the low (a blank glyph: 0). The rows around them are blank.

usage: psf_font.py FONT.psf.gz OUT.cpp"""

import gzip
import os
import struct
import sys

PSF1_MAGIC = b"\x36\x04"
MODE_512 = 0x01
MODE_HAS_TABLE = 0x02 | 0x04
TABLE_SEPARATOR = 0xFFFF
SEQUENCE_START = 0xFFFE
HEIGHT = 16
SUBSTITUTE = 0x25A0
CODE_POINTS = list(range(0x20, 0x7F)) + [SUBSTITUTE]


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


def trimmed(glyph):
    lit = [i for i, byte in enumerate(glyph) if byte]
    if not lit:
        return [0]
    first, count = lit[0], lit[-1] - lit[0] + 1
    if count > 15:
        raise FontError("a glyph of more than 15 rows with pixels does not fit its header")
    return [first << 4 | count] + list(glyph[first:first + count])


def source(name, rows):
    lines = [
        f"// Generated from {name} by cmake/psf_font.py at build time: not edited.",
        '#include "arch/x86/screen_paint.hpp"',
        "",
        "namespace kestrune::arch::x86::screen {",
        "",
        "const u8 FONT[] = {",
    ]
    for code_point, glyph in zip(CODE_POINTS, rows):
        values = ", ".join(f"0x{byte:02X}" for byte in trimmed(glyph))
        lines.append(f"    {values},  // U+{code_point:04X}")
    lines += ["};", "", "}  // namespace kestrune::arch::x86::screen", ""]
    return "\n".join(lines)


def main(argv):
    if len(argv) != 3:
        print("usage: psf_font.py FONT.psf.gz OUT.cpp", file=sys.stderr)
        return 2
    font, out = argv[1], argv[2]
    try:
        with gzip.open(font, "rb") as stream:
            data = stream.read()
        text = source(os.path.basename(font), glyphs(data))
    except (OSError, EOFError, FontError) as error:
        print(f"psf_font.py: {font}: {error}", file=sys.stderr)
        return 1
    with open(out + ".tmp", "w", encoding="ascii") as stream:
        stream.write(text)
    os.replace(out + ".tmp", out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
