// The screen console's painters, one per kind of framebuffer: EGA text
// cells, and RGB pixels drawn from the built-in 8 x 16 font and packed by
// the framebuffer's own field positions and mask sizes. Every write goes
// through the platform's physical-memory writes, inside the region the
// region check has accepted, and none is ever read back.
#pragma once

#include "arch/x86/screen_grid.hpp"
#include "multiboot2.hpp"
#include "util.hpp"

namespace kestrune::arch::x86::screen {

inline constexpr u32 CELL_WIDTH = 8;
inline constexpr u32 CELL_HEIGHT = 16;

// The built-in font: a glyph for each byte from 0x20 to 0x7E, then the
// substitute, 16 rows of 8 pixels each, the leftmost pixel the top bit.
// Generated at build time from the installed font package, each glyph
// trimmed to its rows from the first to the last with a pixel: a byte
// with that first row in its high nibble and their count in its low one,
// then those rows.
inline constexpr u32 GLYPH_COUNT = 96;
extern const u8 FONT[];

// Where each glyph starts in FONT; screen_of() fills it in.
extern u16 GLYPH_AT[GLYPH_COUNT];
void index_font();

// Row `y` (0 to 15) of the glyph of `cell`, once the font is indexed.
u8 glyph_row(u8 cell, u32 y);

// The text colours as 0xRRGGBB, and as EGA attributes (the same colours of
// the 16-colour palette, on black).
inline constexpr u32 COLOUR_RGB[COLOUR_COUNT] = {0xAAAAAA, 0xFF5555, 0xFFFF55};
inline constexpr u8 COLOUR_ATTRIBUTE[COLOUR_COUNT] = {0x07, 0x0C, 0x0E};

// The substitute in the EGA's own character set (code page 437: a small
// filled square, the same shape as the font's substitute).
inline constexpr u8 EGA_SUBSTITUTE = 0xFE;
inline constexpr u32 EGA_CELL_BYTES = 2;

enum class Kind : u8 { text, rgb };

// A framebuffer the region check accepted, with what painting needs. Both
// kinds are painted alike: EGA text as cells of one 2-byte "pixel", the
// character and its attribute.
struct Screen {
    Kind kind;
    u8 pixel_bytes;  // RGB: 2, 3 or 4; text: 2
    u8 cell_width;   // pixels to a cell: 8 x 16, or 1 x 1 for text
    u8 cell_height;
    u32 address;
    u32 pitch;
    // Pixels (characters for text) of the part painted: the whole screen,
    // or the top left part the largest grid covers, which bounds the work.
    u32 width;
    u32 height;
    // The packed pixel (RGB) or the attribute in the high byte (text) of
    // each text colour.
    u32 colours[COLOUR_COUNT];
};

// `rgb` (0xRRGGBB) packed as a pixel of the framebuffer's field layout,
// every mask size 1 to 32 bits: each channel's top bits at its position,
// or, for a mask wider than 8 bits, the channel in its top 8 bits.
u32 pack_colour(const multiboot2::RGBColors& fields, u32 rgb);

// What painting needs of an accepted framebuffer.
Screen screen_of(const multiboot2::FramebufferInfo& info, const multiboot2::ColorInfo& color);

// Every pixel of the painted part black, or every text cell a light grey
// space. The padding between a row's end and the pitch is left as it is.
void clear(const Screen& screen);

// One cell at `column`, `row` of the grid.
void paint_cell(const Screen& screen, u32 column, u32 row, u8 cell, Colour colour);

}  // namespace kestrune::arch::x86::screen
