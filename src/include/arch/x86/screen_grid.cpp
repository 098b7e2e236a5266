#include "arch/x86/screen_grid.hpp"

namespace kestrune::arch::x86::screen {
namespace {

// The level prefixes that colour a line.
struct LevelPrefix {
    char text[8];
    u8 length;
    Colour colour;
};
constexpr LevelPrefix LEVEL_PREFIXES[] = {
    {"[WARN]", 6, YELLOW}, {"[ERROR]", 7, RED}, {"[FATAL]", 7, RED}};
constexpr u32 HEAD_BYTES = sizeof(Grid::head);

void blank_row(Grid& grid, u32 row) {
    u8* cell = &grid.cells[usize{row} * grid.columns];
    for (u32 left = grid.columns; left > 0; --left) {
        *cell++ = BLANK;
    }
    grid.colours[row] = LIGHT_GREY;
    grid.used[row] = 0;
}

// Everything one row up; the last row comes back blank.
void scroll(Grid& grid, Damage& damage) {
    const u32 last = grid.rows - 1;
    for (u32 i = 0; i < last * grid.columns; ++i) {
        grid.cells[i] = grid.cells[i + grid.columns];
    }
    for (u32 row = 0; row < last; ++row) {
        grid.colours[row] = grid.colours[row + 1];
        grid.used[row] = grid.used[row + 1];
    }
    blank_row(grid, last);
    --grid.row;
    if (grid.line_row > 0) {
        --grid.line_row;
    }
    damage = 0;
}

// Keeps the line's first bytes; once they spell a level prefix, the whole
// line so far takes its colour.
void note_head(Grid& grid, u8 byte, Damage& damage) {
    if (grid.line_bytes == HEAD_BYTES) {
        return;
    }
    grid.head[grid.line_bytes] = byte;
    ++grid.line_bytes;
    Colour colour = grid.line_colour;
    for (const LevelPrefix& prefix : LEVEL_PREFIXES) {
        if (grid.line_bytes != prefix.length) {
            continue;
        }
        u32 same = 0;
        while (same < prefix.length && grid.head[same] == static_cast<u8>(prefix.text[same])) {
            ++same;
        }
        if (same == prefix.length) {
            colour = prefix.colour;
        }
    }
    if (colour == grid.line_colour) {
        return;
    }
    grid.line_colour = colour;
    for (u32 row = grid.line_row; row < grid.row; ++row) {
        grid.colours[row] = colour;
    }
    const u32 first = grid.line_row * grid.columns;
    if (first < damage) {
        damage = first;
    }
}

}  // namespace

void start_grid(Grid& grid, u32 columns, u32 rows) {
    grid.columns = columns;
    grid.rows = rows;
    grid.row = 0;
    grid.column = 0;
    grid.line_row = 0;
    grid.line_bytes = 0;
    grid.line_colour = LIGHT_GREY;
    for (u32 row = 0; row < rows; ++row) {
        blank_row(grid, row);
    }
}

void put(Grid& grid, u8 byte, Damage& damage) {
    const bool line_feed = byte == LINE_FEED;
    if (!line_feed && grid.column == grid.columns) {
        grid.column = 0;
        ++grid.row;
    }
    if (grid.row == grid.rows) {
        scroll(grid, damage);
    }
    if (line_feed) {
        ++grid.row;
        grid.column = 0;
        grid.line_row = grid.row;
        grid.line_bytes = 0;
        grid.line_colour = LIGHT_GREY;
        return;
    }
    note_head(grid, byte, damage);
    const u32 at = grid.row * grid.columns + grid.column;
    grid.cells[at] = cell_of(byte);
    grid.colours[grid.row] = grid.line_colour;
    ++grid.column;
    grid.used[grid.row] = static_cast<u16>(grid.column);
    if (at < damage) {
        damage = at;
    }
}

}  // namespace kestrune::arch::x86::screen
