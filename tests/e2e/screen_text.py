"""The screen console as its tests see it: what a console stream should
look like on a screen of so many cells (the layout rule written out again,
independently of the kernel's grid), and what a real screen shows, read
back cell by cell: an RGB picture (a PNG screendump, or video memory in the
framebuffer's own pixel format) matched 8 x 16 cell by cell against the
console's font, or an EGA text buffer read as characters and attributes.

A screen is a list of rows, each a list of (character, colour) cells:
the character as a one-byte bytes (b"?" for the substitute glyph), the
colour one of COLOURS' names."""

import gzip
import struct
import sys
import zlib
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "cmake"))

import psf_font  # noqa: E402  (the build step's own reading of the font file)

FONT_FILE = Path("/usr/share/consolefonts/Lat15-Terminus16.psf.gz")
CELL_WIDTH, CELL_HEIGHT = 8, 16

# The most cells the console's grid holds.
MAX_COLUMNS, MAX_ROWS = 480, 135

# The text colours as 0xRRGGBB and as EGA attributes, on black.
COLOURS = {"grey": 0xAAAAAA, "red": 0xFF5555, "yellow": 0xFFFF55}
ATTRIBUTES = {"grey": 0x07, "red": 0x0C, "yellow": 0x0E}
SUBSTITUTE = b"?"
EGA_SUBSTITUTE = 0xFE  # code page 437's small filled square
BLANK = (b" ", "grey")


# --- The layout rule --------------------------------------------------------

def line_colour(line):
    if line.startswith(b"[ERROR]") or line.startswith(b"[FATAL]"):
        return "red"
    if line.startswith(b"[WARN]"):
        return "yellow"
    return "grey"


def cell(byte):
    if byte == 0:
        return b" "
    if 0x20 <= byte <= 0x7E:
        return bytes([byte])
    return SUBSTITUTE


def layout(console, columns, rows):
    """The screen a console stream leaves on `columns` x `rows` cells: each
    line its own rows (an empty line one blank row), wrapped at `columns`,
    coloured by its level prefix; a line feed at the very end opens no row;
    when more rows came than the screen has, the last `rows` of them."""
    lines = console.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    laid = []
    for line in lines:
        colour = line_colour(line)
        cells = [(cell(b), colour) for b in line]
        chunks = [cells[i:i + columns] for i in range(0, len(cells), columns)] or [[]]
        for chunk in chunks:
            laid.append(chunk + [(b" ", colour)] * (columns - len(chunk)))
    laid = laid[-rows:]
    # Rows never written are blank, in the grid's first colour.
    return laid + [[BLANK] * columns for _ in range(rows - len(laid))]


def grid_of(width, height, text=False):
    """The grid's columns and rows on a screen of `width` x `height` pixels
    (characters, for EGA text)."""
    if text:
        return min(width, MAX_COLUMNS), min(height, MAX_ROWS)
    return min(width // CELL_WIDTH, MAX_COLUMNS), min(height // CELL_HEIGHT, MAX_ROWS)


def _seen(row):
    # A space shows no colour on RGB, and in an EGA row beyond its text the
    # attribute is whichever colour last painted the cell.
    return [(c, None) if c == b" " else (c, colour) for c, colour in row]


def difference(found, expected):
    """The first row that differs, as a readable line, or None."""
    for number, (a, b) in enumerate(zip(found, expected)):
        a, b = _seen(a), _seen(b)
        if a != b:
            return (f"row {number}: found {render(a)!r}, expected {render(b)!r}")
    if len(found) != len(expected):
        return f"{len(found)} rows found, {len(expected)} expected"
    return None


def render(row):
    """A row as text with each change of colour marked: 'grey:[DEBUG] ...'."""
    out, colour = [], None
    for character, c in row:
        if c != colour:
            out.append(f"<{c}>")
            colour = c
        out.append(character.decode("latin-1"))
    return "".join(out).rstrip()


# --- Reading RGB pictures back ----------------------------------------------

def glyph_table():
    """Each glyph's 16 rows, as the font file holds them, to its character;
    blank cells are spaces."""
    with gzip.open(FONT_FILE, "rb") as f:
        rows = psf_font.glyphs(f.read())
    table = {}
    for code_point, glyph in zip(psf_font.CODE_POINTS, rows):
        character = SUBSTITUTE if code_point == psf_font.SUBSTITUTE else bytes([code_point])
        # Two characters drawn alike could not be told apart on the screen.
        if bytes(glyph) in table and glyph != bytes(16):
            raise AssertionError(f"the font draws {character!r} as {table[bytes(glyph)]!r}")
        table.setdefault(bytes(glyph), character)
    table[bytes(16)] = b" "
    return table


GLYPHS = None


def decode_pixels(pixel, width, height, columns, rows):
    """The cells of a picture whose pixel (x, y) is pixel(x, y) as 0xRRGGBB.
    A cell that is not one glyph in one text colour on black is (b'!', its
    colours) and fails any comparison; so does a lit pixel outside the grid,
    reported as an extra row."""
    global GLYPHS
    if GLYPHS is None:
        GLYPHS = glyph_table()
    names = {value: name for name, value in COLOURS.items()}
    screen = []
    for row in range(rows):
        cells = []
        for column in range(columns):
            bits, lit = bytearray(), set()
            for y in range(CELL_HEIGHT):
                byte = 0
                for x in range(CELL_WIDTH):
                    value = pixel(column * CELL_WIDTH + x, row * CELL_HEIGHT + y)
                    if value:
                        byte |= 0x80 >> x
                        lit.add(value)
                bits.append(byte)
            character = GLYPHS.get(bytes(bits))
            if not lit:
                cells.append(BLANK)
            elif character is None or len(lit) != 1 or next(iter(lit)) not in names:
                cells.append((b"!", ",".join(f"{v:06x}" for v in sorted(lit))))
            else:
                cells.append((character, names[next(iter(lit))]))
        screen.append(cells)
    stray = [(x, y) for y in range(height) for x in range(width)
             if (x >= columns * CELL_WIDTH or y >= rows * CELL_HEIGHT) and pixel(x, y)]
    if stray:
        screen.append([(b"!", f"lit outside the grid at {stray[0]}")])
    return screen


def read_png(data):
    """An 8-bit RGB or RGBA PNG (no interlace) as (width, height, rows of
    RGB bytes)."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    at, idat, header = 8, bytearray(), None
    while at < len(data):
        length, kind = struct.unpack_from(">I4s", data, at)
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour_type, _, _, interlace = header
    if depth != 8 or colour_type not in (2, 6) or interlace:
        raise ValueError(f"PNG of depth {depth}, colour type {colour_type}: not 8-bit RGB")
    step = 3 if colour_type == 2 else 4
    raw = zlib.decompress(bytes(idat))
    stride = width * step
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        _unfilter(kind, line, previous, step)
        rows.append(bytes(line) if step == 3 else bytes(
            b for i, b in enumerate(line) if i % 4 != 3))
        previous = line
    return width, height, rows


def _unfilter(kind, line, previous, step):
    if kind == 0:
        return
    for i in range(len(line)):
        left = line[i - step] if i >= step else 0
        up = previous[i]
        if kind == 1:
            line[i] = (line[i] + left) & 0xFF
        elif kind == 2:
            line[i] = (line[i] + up) & 0xFF
        elif kind == 3:
            line[i] = (line[i] + ((left + up) >> 1)) & 0xFF
        elif kind == 4:
            corner = previous[i - step] if i >= step else 0
            p = left + up - corner
            pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
            predicted = left if pa <= pb and pa <= pc else up if pb <= pc else corner
            line[i] = (line[i] + predicted) & 0xFF
        else:
            raise ValueError(f"PNG filter {kind}")


def decode_png(data, columns=None, rows=None):
    """The screen a PNG picture shows, on the grid its size gives unless
    told."""
    width, height, lines = read_png(data)
    default_columns, default_rows = grid_of(width, height)
    return decode_pixels(lambda x, y: int.from_bytes(lines[y][3 * x:3 * x + 3], "big"),
                         width, height, columns or default_columns, rows or default_rows)


# --- Video memory in a framebuffer's own format ------------------------------

def channel(value, position, size):
    """An 8-bit channel in a field of `size` bits at `position`: its top
    bits, or for a field wider than 8 bits the value in the field's top 8."""
    if size <= 8:
        return (value >> (8 - size)) << position
    return value << (position + size - 8)


def pack(rgb, fields):
    """0xRRGGBB as a pixel of the field layout ((position, size) of red,
    green and blue)."""
    (rp, rs), (gp, gs), (bp, bs) = fields
    return (channel(rgb >> 16 & 0xFF, rp, rs) | channel(rgb >> 8 & 0xFF, gp, gs)
            | channel(rgb & 0xFF, bp, bs))


def decode_memory(memory, width, height, pitch, bpp, fields):
    """The screen that video memory holds, read in the framebuffer's format:
    each pixel matched against the text colours as that format packs them
    (anything else is not text and fails the comparison)."""
    size = (bpp + 7) // 8
    rgb_of = {pack(value, fields): value for value in COLOURS.values()}
    rgb_of[0] = 0

    def pixel(x, y):
        at = y * pitch + x * size
        value = int.from_bytes(memory[at:at + size], "little")
        return rgb_of.get(value, 0x1000000 | value)

    columns, rows = grid_of(width, height)
    return decode_pixels(pixel, min(width, columns * CELL_WIDTH),
                         min(height, rows * CELL_HEIGHT), columns, rows)


def decode_text_buffer(memory, columns, rows, pitch):
    """An EGA text buffer's cells; a character or attribute the console
    does not write is (b'!', what was found)."""
    names = {value: name for name, value in ATTRIBUTES.items()}
    screen = []
    for row in range(rows):
        cells = []
        for column in range(columns):
            at = row * pitch + 2 * column
            character, attribute = memory[at], memory[at + 1]
            if attribute not in names or not (0x20 <= character <= 0x7E
                                              or character == EGA_SUBSTITUTE):
                cells.append((b"!", f"{character:#04x}/{attribute:#04x}"))
            else:
                cells.append((SUBSTITUTE if character == EGA_SUBSTITUTE else bytes([character]),
                              names[attribute]))
        screen.append(cells)
    return screen
