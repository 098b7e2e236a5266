/*
 * Turns the bytes of a framebuffer into an RGB image in two independent steps that share only the
 * little-endian reader `le`. Before the run, `paint_window` walks the tags of the boot information
 * and works out which address range has to be captured. Afterwards, `picture_of` takes the
 * captured bytes with the screen's geometry and fills the image pixel by pixel, or glyph by glyph
 * for a text screen.
 */
#include "screen_picture.hpp"

namespace kestrune::tools {
namespace {

namespace mb = multiboot2;
namespace screen = arch::x86::screen;

// Reads `width` bytes, at most 4, lowest first: 34 12 gives 0x1234. `at()` throws
// std::out_of_range when a byte lies past the end.
u32 le(const std::vector<u8>& bytes, u64 at, u32 width) {
    u32 value = 0;
    for (u32 i = 0; i < width; ++i) {
        value |= u32{bytes.at(at + i)} << (8 * i);
    }
    return value;
}

// A field of `size` bits widened to 8 by repeating its bits, as a display
// shows it.
u8 widened(u32 pixel, u8 position, u8 size) {
    if (size == 0) {
        return 0;
    }
    // Shifting a 32-bit value by 32 is undefined, so a full-width field gets its mask directly.
    const u32 mask = size >= 32 ? 0xFFFFFFFFu : (1u << size) - 1;
    const u32 value = (pixel >> position) & mask;
    if (size >= 8) {
        return static_cast<u8>(value >> (size - 8));
    }
    u32 out = 0;
    // A negative shift keeps only the top bits of the last copy. For 5 bits holding 22, the shifts
    // are 3 and -2: 176 | 5 = 181. A 1-bit field becomes 0 or 255.
    for (int shift = 8 - size; shift > -static_cast<int>(size); shift -= size) {
        out |= shift >= 0 ? value << shift : value >> -shift;
    }
    return static_cast<u8>(out);
}

// The 16 colours of the EGA text palette.
constexpr u32 TEXT_PALETTE[16] = {0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA,
                                  0xAA5500, 0xAAAAAA, 0x555555, 0x5555FF, 0x55FF55, 0x55FFFF,
                                  0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF};

}  // namespace

Window paint_window(const std::vector<u8>& structure) {
    Window window{0, 0};
    // The walk ends where the total size says, when that is before the end
    // of what is placed: a framebuffer tag past it is not the one it keeps.
    const u64 total = structure.size() >= 4 ? le(structure, 0, 4) : 0;
    const u64 end = total < structure.size() ? total : structure.size();
    u64 at = mb::FIRST_TAG_OFFSET;
    // `at <= end` comes first because the unsigned `end - at` would wrap once a step has gone past
    // the end.
    while (at <= end && end - at >= sizeof(mb::TagHeader)) {
        const u32 type = le(structure, at, 4);
        const u32 size = le(structure, at + 4, 4);
        if (type == mb::TAG_END) {
            break;
        }
        if (type == mb::TAG_FRAMEBUFFER && size >= mb::FB_FIXED_PART_SIZE &&
            end - at >= mb::FB_FIXED_PART_SIZE) {
            const u64 address = le(structure, at + mb::FB_ADDRESS_OFFSET, 4) |
                                u64{le(structure, at + mb::FB_ADDRESS_OFFSET + 4, 4)} << 32;
            const u32 pitch = le(structure, at + mb::FB_PITCH_OFFSET, 4);
            const u32 height = le(structure, at + mb::FB_HEIGHT_OFFSET, 4);
            const bool rgb = structure.at(at + mb::FB_TYPE_OFFSET) == mb::RGBColor;
            // For a type other than RGB the height counts text rows, so the cap is in cells, not
            // pixel lines.
            const u32 rows = rgb ? screen::MAX_ROWS * screen::CELL_HEIGHT : screen::MAX_ROWS;
            const u64 size_painted = u64{pitch} * (height < rows ? height : rows);
            // Clears what an earlier tag left, so a last tag that fails the check below yields an
            // empty window.
            window = {0, 0};
            if (address < screen::ADDRESS_SPACE_END && size_painted <= MAX_WINDOW_BYTES) {
                window = {address, size_painted < screen::ADDRESS_SPACE_END - address
                                       ? size_painted
                                       : screen::ADDRESS_SPACE_END - address};
            }
        }
        // Tags start on 8-byte boundaries: size 20 steps 24. A size of 0 still steps 8, or the
        // walk would never end.
        const u64 step = (u64{size} + 7) & ~u64{7};
        at += step == 0 ? 8 : step;
    }
    return window;
}

// `video` holds the memory from `video_base` on and must cover each pixel or cell of `s`.
Picture picture_of(const screen::Screen& s, const mb::RGBColors& fields,
                   const std::vector<u8>& video, u64 video_base) {
    screen::index_font();
    const bool text = s.kind == screen::Kind::text;
    Picture picture{text ? s.width * screen::CELL_WIDTH : s.width,
                    text ? s.height * screen::CELL_HEIGHT : s.height,
                    {}};
    picture.rgb.resize(usize{picture.width} * picture.height * 3);
    auto set = [&](u32 x, u32 y, u32 rgb) {
        u8* at = &picture.rgb[(usize{y} * picture.width + x) * 3];
        at[0] = static_cast<u8>(rgb >> 16);
        at[1] = static_cast<u8>(rgb >> 8);
        at[2] = static_cast<u8>(rgb);
    };
    const u64 base = s.address - video_base;
    for (u32 y = 0; y < s.height; ++y) {
        for (u32 x = 0; x < s.width; ++x) {
            // `pitch` is the distance between rows in bytes, which may exceed the visible width.
            const u64 at = base + u64{y} * s.pitch + u64{x} * s.pixel_bytes;
            const u32 pixel = le(video, at, s.pixel_bytes);
            if (!text) {
                set(x, y,
                    u32{widened(pixel, fields.red_field_position, fields.red_mask_size)} << 16 |
                        u32{widened(pixel, fields.green_field_position, fields.green_mask_size)}
                            << 8 |
                        widened(pixel, fields.blue_field_position, fields.blue_mask_size));
                continue;
            }
            const u8 character = static_cast<u8>(pixel);
            // Low four bits pick the foreground, high four the background: cell 0x1F41 is 'A' in
            // white (15) on blue (1).
            const u8 attribute = static_cast<u8>(pixel >> 8);
            u8 cell = character;
            if (character == screen::EGA_SUBSTITUTE || character < screen::FIRST_PRINTABLE ||
                character > screen::LAST_PRINTABLE) {
                cell = screen::SUBSTITUTE;
            }
            for (u32 gy = 0; gy < screen::CELL_HEIGHT; ++gy) {
                const u8 bits = screen::glyph_row(cell, gy);
                for (u32 gx = 0; gx < screen::CELL_WIDTH; ++gx) {
                    // Bit 7 of a glyph row is its leftmost pixel.
                    const bool lit = ((bits << gx) & 0x80) != 0;
                    set(x * screen::CELL_WIDTH + gx, y * screen::CELL_HEIGHT + gy,
                        TEXT_PALETTE[lit ? attribute & 0x0F : attribute >> 4]);
                }
            }
        }
    }
    return picture;
}

}  // namespace kestrune::tools
