#include "arch/x86/screen_paint.hpp"

#include "platform.hpp"

namespace kestrune::arch::x86::screen {
namespace {

// An 8-bit channel value in a field of `size` bits (1 to 32, as the region
// check demands): its top bits, or for a field wider than 8 bits the value
// in the field's top 8.
u32 channel(u32 value, u8 position, u8 size) { return ((value << 24) >> (32u - size)) << position; }

// One pixel, its bytes in little-endian order.
// Addresses in 32 bits: the accepted region ends at 4 GiB at the latest.
[[gnu::always_inline]] inline void put_pixel(const Screen& screen, u32 at, u32 pixel) {
    if (screen.pixel_bytes == 4) {
        platform::write_u32(at, pixel);
        return;
    }
    platform::write_u16(at, static_cast<u16>(pixel));
    if (screen.pixel_bytes == 3) {
        platform::write_u8(at + 2u, static_cast<u8>(pixel >> 16));
    }
}

}  // namespace

u16 GLYPH_AT[GLYPH_COUNT];

void index_font() {
    u32 at = 0;
    for (u16& glyph : GLYPH_AT) {
        glyph = static_cast<u16>(at);
        at += 1u + (FONT[at] & 0x0Fu);
    }
}

u8 glyph_row(u8 cell, u32 y) {
    const u8* glyph = &FONT[GLYPH_AT[cell - FIRST_PRINTABLE]];
    // Rows above the first kept wrap around to large numbers.
    const u32 kept = y - (glyph[0] >> 4);
    return kept < (glyph[0] & 0x0Fu) ? glyph[1 + kept] : 0;
}

u32 pack_colour(const multiboot2::RGBColors& fields, u32 rgb) {
    return channel((rgb >> 16) & 0xFF, fields.red_field_position, fields.red_mask_size) |
           channel((rgb >> 8) & 0xFF, fields.green_field_position, fields.green_mask_size) |
           channel(rgb & 0xFF, fields.blue_field_position, fields.blue_mask_size);
}

Screen screen_of(const multiboot2::FramebufferInfo& info, const multiboot2::ColorInfo& color) {
    const bool rgb = info.fb_type == multiboot2::RGBColor;
    const u32 cell_width = rgb ? CELL_WIDTH : 1;
    const u32 cell_height = rgb ? CELL_HEIGHT : 1;
    const u32 widest = MAX_COLUMNS * cell_width;
    const u32 highest = MAX_ROWS * cell_height;
    Screen screen{rgb ? Kind::rgb : Kind::text,
                  static_cast<u8>((info.bpp + 7u) / 8u),
                  static_cast<u8>(cell_width),
                  static_cast<u8>(cell_height),
                  static_cast<u32>(info.address),
                  info.pitch,
                  info.width < widest ? info.width : widest,
                  info.height < highest ? info.height : highest,
                  {}};
    index_font();
    for (u32 c = 0; c < COLOUR_COUNT; ++c) {
        screen.colours[c] =
            rgb ? pack_colour(color.rgb, COLOUR_RGB[c]) : u32{COLOUR_ATTRIBUTE[c]} << 8;
    }
    return screen;
}

void clear(const Screen& screen) {
    const u32 blank = screen.kind == Kind::text ? screen.colours[LIGHT_GREY] | BLANK : 0;
    u32 line = screen.address;
    for (u32 y = 0; y < screen.height; ++y) {
        for (u32 x = 0; x < screen.width; ++x) {
            put_pixel(screen, line + x * screen.pixel_bytes, blank);
        }
        line += screen.pitch;
    }
}

void paint_cell(const Screen& screen, u32 column, u32 row, u8 cell, Colour colour) {
    // Text: one "pixel", lit, the character under its attribute. RGB: each
    // pixel lit in the foreground colour where the glyph has a bit, else
    // black.
    const bool text = screen.kind == Kind::text;
    const u32 character = cell == SUBSTITUTE ? EGA_SUBSTITUTE : cell;
    const u32 lit = text ? screen.colours[colour] | character : screen.colours[colour];
    const u32 unlit = text ? lit : 0;
    u32 line = screen.address + row * screen.cell_height * screen.pitch +
               column * screen.cell_width * screen.pixel_bytes;
    for (u32 y = 0; y < screen.cell_height; ++y) {
        const u32 bits = text ? 0x80 : glyph_row(cell, y);
        u32 at = line;
        for (u32 x = 0; x < screen.cell_width; ++x) {
            put_pixel(screen, at, ((bits << x) & 0x80) != 0 ? lit : unlit);
            at += screen.pixel_bytes;
        }
        line += screen.pitch;
    }
}

}  // namespace kestrune::arch::x86::screen
