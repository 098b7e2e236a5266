// The screen console's text: a grid of character cells in the kernel's own
// memory, filled from the console bytes as a terminal would show them, from
// which the painters repaint the screen. Video memory is never read back.
//
// The layout rule: a zero byte is a space (so the digit fields stay
// right-aligned), a line feed starts a new row, a line longer than the
// screen is wide wraps onto the next row, and every other byte outside
// 0x20 to 0x7E shows as one substitute glyph. Wrapping and scrolling wait
// for the next character: a line exactly as wide as the screen takes one
// row, and the last line feed of the run scrolls nothing away. Each line
// has the colour of its level prefix: "[ERROR]" and "[FATAL]" red,
// "[WARN]" yellow, every other line light grey, all on black.
#pragma once

#include "util.hpp"

namespace kestrune::arch::x86::screen {

// The largest grid: 3840 x 2160 pixels in 8 x 16 cells. A larger screen
// shows the text in its top left part.
inline constexpr u16 MAX_COLUMNS = 480;
inline constexpr u16 MAX_ROWS = 135;

// Cells hold the byte shown, 0x20 to 0x7E, or the substitute.
inline constexpr u8 FIRST_PRINTABLE = 0x20;
inline constexpr u8 LAST_PRINTABLE = 0x7E;
inline constexpr u8 SUBSTITUTE = 0x7F;
inline constexpr u8 BLANK = 0x20;
inline constexpr u8 LINE_FEED = 0x0A;

enum Colour : u8 { LIGHT_GREY = 0, RED = 1, YELLOW = 2 };
inline constexpr u32 COLOUR_COUNT = 3;

// The first cell a run of puts changed, in row-major order: every change
// lies at or after it, up to the cursor, since text is only ever added at
// the cursor, a line's prefix recolours only that line, and a scroll
// changes everything (0).
using Damage = u32;
inline constexpr Damage NO_DAMAGE = ~u32{0};

struct Grid {
    u32 columns;
    u32 rows;
    // The cursor. column == columns: the row is full and the next
    // character wraps; row == rows: the next character scrolls first.
    u32 row;
    u32 column;
    u32 line_row;    // the row the current line began on, 0 once scrolled off
    u32 line_bytes;  // bytes of the current line so far, counted up to 8
    u64 head;        // its first bytes, shifted in from the top
    Colour line_colour;
    // Every row holds part of a single line, so a colour per row suffices.
    Colour colours[MAX_ROWS];
    u16 used[MAX_ROWS];                // cells written in each row, from its left
    u8 cells[MAX_ROWS * MAX_COLUMNS];  // row-major, `columns` to a row
};

// An empty grid of `columns` x `rows` (each 1 to its maximum), every cell
// blank and light grey, the cursor top left.
void start_grid(Grid& grid, u32 columns, u32 rows);

// One console byte into the grid; `damage` moves back to the first cell it
// changed.
void put(Grid& grid, u8 byte, Damage& damage);

// The cell a console byte other than the line feed shows as.
constexpr u8 cell_of(u8 byte) {
    if (byte == 0) {
        return BLANK;
    }
    return byte >= FIRST_PRINTABLE && byte <= LAST_PRINTABLE ? byte : SUBSTITUTE;
}

}  // namespace kestrune::arch::x86::screen
