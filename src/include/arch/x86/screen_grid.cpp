#include "arch/x86/screen_grid.hpp"

namespace kestrune::arch::x86::screen {
namespace {

// A line's first bytes as `head` holds them.
template <usize N>
constexpr u64 head_of(const char (&prefix)[N]) {
    u64 head = 0;
    for (usize i = 0; i + 1 < N; ++i) {
        head |= u64{static_cast<u8>(prefix[i])} << (8 * i);
    }
    return head;
}

constexpr u64 WARN_HEAD = head_of("[WARN]");
constexpr u64 ERROR_HEAD = head_of("[ERROR]");
constexpr u64 FATAL_HEAD = head_of("[FATAL]");
constexpr u32 HEAD_BYTES = 8;

void blank_row(Grid& grid, u32 row) {
    u8* cell = &grid.cells[usize{row} * grid.columns];
    for (u32 column = 0; column < grid.columns; ++column) {
        cell[column] = BLANK;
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
    // Shifted in from the top (a shift by a constant: the image has no
    // helper for 64-bit shifts by a variable).
    grid.head = (grid.head >> 8) | (u64{byte} << 56);
    ++grid.line_bytes;
    Colour colour = grid.line_colour;
    if (grid.line_bytes == 6 && grid.head >> 16 == WARN_HEAD) {
        colour = YELLOW;
    }
    if (grid.line_bytes == 7 && (grid.head >> 8 == ERROR_HEAD || grid.head >> 8 == FATAL_HEAD)) {
        colour = RED;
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
    grid.head = 0;
    grid.line_colour = LIGHT_GREY;
    for (u32 row = 0; row < rows; ++row) {
        blank_row(grid, row);
    }
}

void put(Grid& grid, u8 byte, Damage& damage) {
    if (byte == LINE_FEED) {
        if (grid.row == grid.rows) {
            scroll(grid, damage);
        }
        ++grid.row;
        grid.column = 0;
        grid.line_row = grid.row;
        grid.line_bytes = 0;
        grid.head = 0;
        grid.line_colour = LIGHT_GREY;
        return;
    }
    if (grid.column == grid.columns) {
        grid.column = 0;
        ++grid.row;
    }
    if (grid.row == grid.rows) {
        scroll(grid, damage);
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
