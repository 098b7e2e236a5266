#include "arch/x86/screen.hpp"

namespace kestrune::arch::x86::screen {

ScreenConsole CONSOLE;

namespace {

constexpr u16 PENDING_MASK = PENDING_BYTES - 1;

// The console's address, hidden from the optimiser: the code then reaches
// its fields through a register and short offsets rather than each by its
// 32-bit absolute address, in fewer bytes (the image's size is a goal).
ScreenConsole& console() {
    ScreenConsole* console = &CONSOLE;
    asm("" : "+r"(console));
    return *console;
}

Grid& grid_in_register() { return console().grid; }

u32 smaller(u32 value, u32 limit) { return value < limit ? value : limit; }

// Repaints the cells from `damage` on that differ from what the screen
// shows, each row as far as it holds text now or held text before, so that
// old glyphs are overwritten. A row whose colour changed has all its text
// repainted; a blank cell looks the same in any colour.
void paint(Damage damage) {
    ScreenConsole& c = console();
    const Grid& grid = c.grid;
    const u32 first = damage / grid.columns;
    for (u32 row = first; row < grid.rows; ++row) {
        const Colour colour = grid.colours[row];
        const bool recoloured = colour != c.shown_colours[row];
        const u32 from = row == first && !recoloured ? damage % grid.columns : 0;
        const u32 used = grid.used[row];
        const u32 to = used > c.painted[row] ? used : c.painted[row];
        for (u32 column = from; column < to; ++column) {
            const u32 at = row * grid.columns + column;
            const u8 cell = grid.cells[at];
            if (cell != c.shown[at] || (recoloured && cell != BLANK)) {
                paint_cell(c.screen, column, row, cell, colour);
                c.shown[at] = cell;
            }
        }
        c.shown_colours[row] = colour;
        c.painted[row] = static_cast<u16>(used);
    }
}

// The buffered text into the grid, oldest first. A buffer that has wrapped
// starts at its first whole line, so that every line keeps its colour.
void replay_pending() {
    Damage ignored = NO_DAMAGE;
    u16 at = CONSOLE.pending_wrapped ? CONSOLE.pending_at : 0;
    u32 left = CONSOLE.pending_wrapped ? PENDING_BYTES : CONSOLE.pending_at;
    if (CONSOLE.pending_wrapped) {
        u32 skipped = 0;
        while (skipped < left && CONSOLE.pending[(at + skipped) & PENDING_MASK] != LINE_FEED) {
            ++skipped;
        }
        if (skipped < left) {
            at = static_cast<u16>((at + skipped + 1) & PENDING_MASK);
            left -= skipped + 1;
        }
    }
    for (; left > 0; --left) {
        put(grid_in_register(), CONSOLE.pending[at], ignored);
        at = static_cast<u16>((at + 1) & PENDING_MASK);
    }
}

}  // namespace

void copy_console(util::ByteString bytes) {
    const u8* at = reinterpret_cast<const u8*>(bytes.address);
    if (CONSOLE.state == ScreenState::waiting) {
        for (usize i = 0; i < bytes.length; ++i) {
            CONSOLE.pending[CONSOLE.pending_at] = at[i];
            CONSOLE.pending_at = static_cast<u16>((CONSOLE.pending_at + 1) & PENDING_MASK);
            if (CONSOLE.pending_at == 0) {
                CONSOLE.pending_wrapped = true;
            }
        }
        return;
    }
    if (CONSOLE.state != ScreenState::live) {
        return;
    }
    Damage damage = NO_DAMAGE;
    for (usize i = 0; i < bytes.length; ++i) {
        put(grid_in_register(), at[i], damage);
    }
    if (damage != NO_DAMAGE) {
        paint(damage);
    }
}

Refusal take_screen(const multiboot2::BootInfo& info, u64 boot_start, u64 boot_end) {
    const Refusal refusal = check_screen(info, boot_start, boot_end);
    if (refusal != Refusal::none) {
        CONSOLE.state = ScreenState::refused;
        return refusal;
    }
    const Screen screen = screen_of(info.framebuffer_info.value, info.color_info);
    CONSOLE.screen = screen;
    start_grid(CONSOLE.grid, smaller(screen.width / screen.cell_width, MAX_COLUMNS),
               smaller(screen.height / screen.cell_height, MAX_ROWS));
    // The screen as clear() leaves it.
    for (u32 row = 0; row < MAX_ROWS; ++row) {
        CONSOLE.painted[row] = 0;
        CONSOLE.shown_colours[row] = LIGHT_GREY;
    }
    for (u8& cell : CONSOLE.shown) {
        cell = BLANK;
    }
    clear(screen);
    replay_pending();
    paint(0);
    CONSOLE.state = ScreenState::live;
    return Refusal::none;
}

}  // namespace kestrune::arch::x86::screen
