#include "arch/x86/screen_paint.hpp"

#include "platform.hpp"

namespace kestrune::arch::x86::screen {
namespace {

// An 8-bit channel value in a field of `size` bits (1 to 32, as the region
// check demands): its top bits, or for a field wider than 8 bits the value
// in the field's top 8.
u32 channel(u32 value, u8 position, u8 size) { return ((value << 24) >> (32u - size)) << position; }

// `count` pixels of a row from `at` on, each `lit` where `bits` has its top
// bit and `unlit` where not, the bits moving up by one a pixel: a glyph's
// row (0x80 its leftmost pixel), or 0 for a row of `unlit` as wide as the
// screen. Each pixel's bytes in little-endian order, its address in 32 bits:
// the accepted region ends at 4 GiB at the latest. Clearing and painting
// share it, the one place that writes pixels.
[[gnu::noinline]] void put_row(const Screen& screen, u32 at, u32 count, u32 bits, u32 lit,
                               u32 unlit) {
    // In locals: the volatile byte writes could otherwise alias the record.
    const u32 pixel_bytes = screen.pixel_bytes;
    for (; count > 0; --count) {
        const u32 pixel = (bits & 0x80) != 0 ? lit : unlit;
        bits <<= 1;
        if (pixel_bytes == 4) {
            platform::write_u32(at, pixel);
        } else {
            platform::write_u16(at, static_cast<u16>(pixel));
            if (pixel_bytes == 3) {
                platform::write_u8(at + 2u, static_cast<u8>(pixel >> 16));
            }
        }
        at += pixel_bytes;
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

// Out of line: inlined into paint(), whose loops keep many values live, it
// costs 9 bytes more.
[[gnu::noinline]] void unpack_glyph(u8 cell, u8 (&rows)[CELL_HEIGHT]) {
    const u8* glyph = &FONT[GLYPH_AT[cell - FIRST_PRINTABLE]];
    for (u8& row : rows) {
        row = 0;
    }
    // The font's generator keeps every glyph within its 16 rows.
    u8* row = &rows[glyph[0] >> 4];
    for (u32 runs = glyph[0] & 0x0Fu; runs > 0; --runs) {
        const u8 run = *++glyph;
        for (u32 more = 0; more <= (run & 3u); ++more) {
            *row++ = FONT_ROWS[run >> 2];
        }
    }
}

u8 glyph_row(u8 cell, u32 y) {
    u8 rows[CELL_HEIGHT];
    unpack_glyph(cell, rows);
    return rows[y];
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
        put_row(screen, line, screen.width, 0, blank, blank);
        line += screen.pitch;
    }
}

void paint_cell(const Screen& screen, u32 column, u32 row, u8 cell, Colour colour) {
    // Text: one "pixel", the character under its attribute whether the
    // glyph's bit is lit or not. RGB: each pixel lit in the foreground
    // colour where the glyph has a bit, else black.
    const bool text = screen.kind == Kind::text;
    const u32 character = cell == SUBSTITUTE ? EGA_SUBSTITUTE : cell;
    const u32 lit = text ? screen.colours[colour] | character : screen.colours[colour];
    const u32 unlit = text ? lit : 0;
    u32 line = screen.address + row * screen.cell_height * screen.pitch +
               column * screen.cell_width * screen.pixel_bytes;
    u8 rows[CELL_HEIGHT];
    unpack_glyph(cell, rows);
    for (u32 y = 0; y < screen.cell_height; ++y) {
        put_row(screen, line, screen.cell_width, rows[y], lit, unlit);
        line += screen.pitch;
    }
}

}  // namespace kestrune::arch::x86::screen
