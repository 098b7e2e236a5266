// The debug console's copy on the machine's own screen, for machines with
// neither port 0xE9 nor a serial cable: an image built with
// CONFIG_CONSOLE_SCREEN hands every console text to copy_console() as well;
// the default image does not contain this module.
//
// The framebuffer is known only after the walk. Until then the console
// text is kept in a bounded buffer; take_screen() then checks the
// framebuffer's region, clears the screen and paints the buffered text
// (its last part, when more came than the buffer or the screen holds).
// From then on every text is painted as it comes, the fatal line and a
// fault's report included. A stop or fault before it leaves the screen
// alone, and so does a framebuffer the check refuses.
#pragma once

#include "arch/x86/screen_grid.hpp"
#include "arch/x86/screen_paint.hpp"
#include "arch/x86/screen_region.hpp"
#include "multiboot2.hpp"
#include "util.hpp"

namespace kestrune::arch::x86::screen {

// The console text kept before the screen is known: the default log is
// under 2 KiB. Past this the oldest bytes go, whole lines first.
inline constexpr u32 PENDING_BYTES = 4096;
static_assert((PENDING_BYTES & (PENDING_BYTES - 1)) == 0, "the buffer wraps by a mask");

// Zero-filled at load, which is "waiting".
enum class ScreenState : u8 { waiting, live, refused };

struct ScreenConsole {
    ScreenState state;
    bool pending_wrapped;  // the buffer has been filled and starts over
    u16 pending_at;        // where the next byte goes
    Screen screen;
    u8 pending[PENDING_BYTES];
    u16 painted[MAX_ROWS];  // cells of each row that may show text on screen
    // What the screen shows, as the grid held it when it was painted: a
    // cell is repainted only when the grid's differs, so a scroll repaints
    // only the cells whose text moved onto a different character.
    Colour shown_colours[MAX_ROWS];
    u8 shown[MAX_ROWS * MAX_COLUMNS];
    Grid grid;
};

extern ScreenConsole CONSOLE;

// Keeps `bytes` until the screen is known, paints them once it is live,
// drops them once it is refused.
void copy_console(util::ByteString bytes);

// Checks the framebuffer `info` describes against the boot information at
// [boot_start, boot_end); takes the screen when it passes. Called once,
// after the walk.
Refusal take_screen(const multiboot2::BootInfo& info, u64 boot_start, u64 boot_end);

}  // namespace kestrune::arch::x86::screen
