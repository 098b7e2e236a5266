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

// Repaints the cells from `damage`'s row on that differ from what the
// screen shows, each row as far as it holds text now or held text before,
// so that old glyphs are overwritten. A row whose colour changed has all
// its text repainted; a blank cell looks the same in any colour. The cells
// of that first row before `damage` are the ones shown already.
void paint(Damage damage) {
    ScreenConsole& c = console();
    const Grid& grid = c.grid;
    for (u32 row = damage / grid.columns; row < grid.rows; ++row) {
        const Colour colour = grid.colours[row];
        const bool recoloured = colour != c.shown_colours[row];
        const u32 used = grid.used[row];
        const u32 to = used > c.painted[row] ? used : c.painted[row];
        for (u32 column = 0; column < to; ++column) {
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
    ScreenConsole& c = console();
    const u32 oldest = c.pending_wrapped ? c.pending_at : 0;
    const u32 count = c.pending_wrapped ? PENDING_BYTES : c.pending_at;
    u32 first = 0;
    if (c.pending_wrapped) {
        for (u32 i = 0; i < count; ++i) {
            if (c.pending[(oldest + i) & PENDING_MASK] == LINE_FEED) {
                first = i + 1;
                break;
            }
        }
    }
    Damage ignored = NO_DAMAGE;
    for (u32 at = oldest + first, left = count - first; left > 0; ++at, --left) {
        put(c.grid, c.pending[at & PENDING_MASK], ignored);
    }
}

}  // namespace

void copy_console(util::ByteString bytes) {
    ScreenConsole& c = console();
    const u8* at = reinterpret_cast<const u8*>(bytes.address);
    if (c.state == ScreenState::waiting) {
        for (usize i = 0; i < bytes.length; ++i) {
            c.pending[c.pending_at] = at[i];
            c.pending_at = static_cast<u16>((c.pending_at + 1) & PENDING_MASK);
            if (c.pending_at == 0) {
                c.pending_wrapped = true;
            }
        }
        return;
    }
    if (c.state != ScreenState::live) {
        return;
    }
    Damage damage = NO_DAMAGE;
    for (usize i = 0; i < bytes.length; ++i) {
        put(c.grid, at[i], damage);
    }
    if (damage != NO_DAMAGE) {
        paint(damage);
    }
}

Refusal take_screen(const multiboot2::BootInfo& info, u64 boot_start, u64 boot_end) {
    ScreenConsole& c = console();
    const Refusal refusal = check_screen(info, boot_start, boot_end);
    if (refusal != Refusal::none) {
        c.state = ScreenState::refused;
        return refusal;
    }
    c.screen = screen_of(info.framebuffer_info.value, info.color_info);
    const Screen& screen = c.screen;
    // The painted part is at most the largest grid's.
    start_grid(c.grid, screen.width / screen.cell_width, screen.height / screen.cell_height);
    // The screen as clear() leaves it: no row painted and every one light
    // grey, as the zero fill at load leaves them, every cell blank.
    for (u8& cell : c.shown) {
        cell = BLANK;
    }
    clear(screen);
    replay_pending();
    paint(0);
    c.state = ScreenState::live;
    return Refusal::none;
}

}  // namespace kestrune::arch::x86::screen
