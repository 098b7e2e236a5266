#include "arch/x86/screen_region.hpp"

#include "arch/x86/screen_paint.hpp"
#include "platform.hpp"

namespace kestrune::arch::x86::screen {
namespace {

namespace mb = multiboot2;

// Whether the region's bytes `first` to `last` (below 4 GiB) and the range
// [base, base + length) share a byte, in 32 bits where the region bounds
// the range: one that starts inside the region counts even when empty,
// and one that starts below it reaches it when it is longer than the gap.
// An end past 2^64 is no special case.
bool overlaps(u32 first, u32 last, u64 base, u64 length) {
    return base <= last && (base > first || first - static_cast<u32>(base) < length);
}

// A size of 1 to bpp (at most 32) keeps the painter's shift by 32 - size defined. Position 16 with
// size 8 just fits 24 bits.
bool field_fits(u8 position, u8 size, u8 bpp) { return size != 0 && u32{position} + size <= bpp; }

// Out of line: inlined into the one caller, its many live fields spill
// there, and the image is 40 bytes larger.
[[gnu::noinline]] Refusal check_geometry(const mb::FramebufferInfo& fb,
                                         const mb::ColorInfo& color) {
    if (fb.fb_type == mb::Palette) {
        return Refusal::indexed;
    }
    if (fb.width == 0 || fb.height == 0) {
        return Refusal::zero_size;
    }
    const bool text = fb.fb_type == mb::EGAText;
    if (text ? fb.bpp != 16 : fb.bpp != 15 && fb.bpp != 16 && fb.bpp != 24 && fb.bpp != 32) {
        return Refusal::depth;
    }
    // A row's bytes: 2 for each EGA cell (16 bits) as for each 15- or
    // 16-bit pixel. The pitch holds fewer than `width` of them exactly
    // when it is smaller than the row, with no 64-bit product.
    if (fb.pitch / ((fb.bpp + 7u) / 8u) < fb.width) {
        return Refusal::pitch;
    }
    if (text) {
        return Refusal::none;
    }
    const mb::RGBColors& rgb = color.rgb;
    if (!field_fits(rgb.red_field_position, rgb.red_mask_size, fb.bpp) ||
        !field_fits(rgb.green_field_position, rgb.green_mask_size, fb.bpp) ||
        !field_fits(rgb.blue_field_position, rgb.blue_mask_size, fb.bpp)) {
        return Refusal::pixel_layout;
    }
    if (fb.width < CELL_WIDTH || fb.height < CELL_HEIGHT) {
        return Refusal::too_small;
    }
    return Refusal::none;
}

// Every memory-map tag of the structure, stepped over as the walk steps,
// each entry read only when it lies wholly inside its tag and the structure.
// Offsets into the structure are 32-bit, as its size is.
Refusal check_memory_maps(u32 first, u32 last, u64 boot_start, u32 structure) {
    u32 offset = mb::FIRST_TAG_OFFSET;
    while (offset <= structure && structure - offset >= sizeof(mb::TagHeader)) {
        const u64 at = boot_start + offset;
        const u32 type = platform::read_u32(at);
        const u32 size = platform::read_u32(at + 4);
        if (type == mb::TAG_END) {
            break;
        }
        const u32 left = structure - offset;
        if (type == mb::TAG_MMAP) {
            const mb::Optional<mb::MemoryMapCursor> map =
                mb::tag_cursor(at, size < left ? size : left);
            if (map.present) {
                if (!mb::has_types(map.value)) {
                    return Refusal::untyped_map;
                }
                mb::MemoryMapCursor cursor = map.value;
                mb::MemoryMapEntry entry;
                while (mb::next_entry(cursor, entry)) {
                    if (entry.type == mb::MEMORY_AVAILABLE &&
                        overlaps(first, last, entry.base, entry.length)) {
                        return Refusal::available_ram;
                    }
                }
            }
        }
        const u32 step = mb::next_tag_offset(size, left);
        if (step == 0) {
            break;
        }
        offset += step;
    }
    return Refusal::none;
}

}  // namespace

Refusal check_screen(const mb::BootInfo& info, u64 boot_start, u64 boot_end) {
    if (!info.framebuffer_info.present) {
        return Refusal::no_framebuffer;
    }
    const mb::FramebufferInfo& fb = info.framebuffer_info.value;
    const Refusal geometry = check_geometry(fb, info.color_info);
    if (geometry != Refusal::none) {
        return geometry;
    }
    if (fb.address == 0) {
        return Refusal::address_zero;
    }
    // Both factors are below 2^32: the product fits 64 bits. It is at
    // least 2: a row holds at least one 2-byte cell or pixel.
    const u64 size = u64{fb.pitch} * fb.height;
    if (fb.address >= ADDRESS_SPACE_END || size > ADDRESS_SPACE_END - fb.address) {
        return Refusal::past_4_gib;
    }
    const u32 first = static_cast<u32>(fb.address);
    const u32 last = static_cast<u32>(fb.address + (size - 1));
    // Ranges whose ends lie at most at 4 GiB, compared end to end: they
    // share a byte (or an empty one starts inside the region) exactly when
    // each starts before the other ends.
    if (last >= KERNEL_MEMORY_START && first < KERNEL_MEMORY_END) {
        return Refusal::kernel;
    }
    if (boot_start <= last && first < boot_end) {
        return Refusal::boot_information;
    }
    return check_memory_maps(first, last, boot_start, static_cast<u32>(boot_end - boot_start));
}

namespace {

struct Words {
    const char* text;
    u8 length;
};

template <usize N>
constexpr Words words(const char (&text)[N]) {
    return {text, static_cast<u8>(N - 1)};
}

// In the order of Refusal: a table costs the PC image fewer bytes than a
// switch.
constexpr Words REFUSAL_WORDS[] = {
    words(""),
    words("the loader handed over no framebuffer"),
    words("the framebuffer has indexed colour"),
    words("the framebuffer's width or height is 0"),
    words("the framebuffer's depth is not one the console paints"),
    words("the framebuffer's pitch is below a row"),
    words("a colour field of the framebuffer is empty or outside the pixel"),
    words("the framebuffer is smaller than one character"),
    words("the framebuffer is at address 0"),
    words("the framebuffer is not below 4 GiB"),
    words("the framebuffer overlaps the kernel's memory"),
    words("the framebuffer overlaps the boot information"),
    words("the framebuffer overlaps available RAM"),
    words("a memory map's entries are too short to have types"),
};
static_assert(sizeof REFUSAL_WORDS / sizeof REFUSAL_WORDS[0] ==
                  static_cast<usize>(Refusal::untyped_map) + 1,
              "a refusal without words");

}  // namespace

util::ByteString refusal_words(Refusal refusal) {
    const Words& said = REFUSAL_WORDS[static_cast<u8>(refusal)];
    return {reinterpret_cast<usize>(said.text), said.length};
}

}  // namespace kestrune::arch::x86::screen
