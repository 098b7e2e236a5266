/*
 * Decides from the boot information alone whether the framebuffer may be painted, and gives the
 * first reason against it. Control runs from the tag's own numbers (type, size, pixel layout) to
 * the address range they span, then to what that range may overlap. Each stage relies on the
 * earlier ones: the range is computed only from an accepted geometry, and its end only once it is
 * known to fit below 4 GiB.
 */
#include "arch/x86/screen_region.hpp"

#include "arch/x86/screen_paint.hpp"
#include "platform.hpp"

namespace kestrune::arch::x86::screen {
namespace {

namespace mb = multiboot2;

// Whether [start, end) and [base, base + length) share a byte; the second
// range's end is taken at 2^64 when the sum would pass it.
bool overlaps(u64 start, u64 end, u64 base, u64 length) {
    const u64 last = length > ~u64{0} - base ? ~u64{0} : base + length;
    return base < end && start < last;
}

// A size of 1 to bpp (at most 32) keeps the painter's shift by 32 - size defined. Position 16 with
// size 8 just fits 24 bits.
bool field_fits(u8 position, u8 size, u8 bpp) { return size != 0 && u32{position} + size <= bpp; }

Refusal check_geometry(const mb::FramebufferInfo& fb, const mb::ColorInfo& color) {
    if (fb.fb_type == mb::Palette) {
        return Refusal::indexed;
    }
    if (fb.width == 0 || fb.height == 0) {
        return Refusal::geometry;
    }
    if (fb.fb_type == mb::EGAText) {
        // The product is taken in 64 bits: in 32, a width of 0x80000000 would give 0 and pass with
        // any pitch.
        if (fb.bpp != 16 || fb.pitch < u64{fb.width} * EGA_CELL_BYTES) {
            return Refusal::geometry;
        }
        return Refusal::none;
    }
    if (fb.bpp != 15 && fb.bpp != 16 && fb.bpp != 24 && fb.bpp != 32) {
        return Refusal::geometry;
    }
    // Rounded up to whole bytes, so 15 bits take 2.
    if (fb.pitch < u64{fb.width} * ((fb.bpp + 7u) / 8u)) {
        return Refusal::geometry;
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
Refusal check_memory_maps(u64 start, u64 end, u64 boot_start, u64 boot_end) {
    constexpr u64 HEADER = sizeof(mb::TagHeader);
    u64 at = boot_start + mb::FIRST_TAG_OFFSET;
    // The first test keeps the subtraction from wrapping when the last step went past the end.
    while (at <= boot_end && boot_end - at >= HEADER) {
        const u32 type = platform::read_u32(at);
        const u32 size = platform::read_u32(at + 4);
        if (type == mb::TAG_END) {
            break;
        }
        const u64 left = boot_end - at;
        const u64 readable = size < left ? size : left;
        if (type == mb::TAG_MMAP && readable >= mb::MMAP_ENTRIES_OFFSET) {
            const u32 entry_size = platform::read_u32(at + mb::MMAP_ENTRY_SIZE_OFFSET);
            // This also rules out a stride of 0, with which the loop below would never advance.
            if (entry_size < MMAP_ENTRY_TYPED_SIZE) {
                return Refusal::untyped_map;
            }
            // With 64 readable bytes and a stride of 24, entries are read at 16 and 40; at 64
            // nothing is left.
            for (u64 entry = mb::MMAP_ENTRIES_OFFSET;
                 entry <= readable && readable - entry >= entry_size; entry += entry_size) {
                const u64 base = platform::read_u64(at + entry);
                const u64 length = platform::read_u64(at + entry + 8);
                if (platform::read_u32(at + entry + 16) == AVAILABLE_RAM &&
                    overlaps(start, end, base, length)) {
                    return Refusal::available_ram;
                }
            }
        }
        // A size of 20 steps 24. A size of 0 would step nowhere, so it moves on by 8.
        const u64 step = (u64{size} + (mb::TAG_ALIGNMENT - 1)) & ~u64{mb::TAG_ALIGNMENT - 1};
        at += step == 0 ? mb::TAG_ALIGNMENT : step;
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
    // Both factors are below 2^32: the product fits 64 bits.
    const u64 size = u64{fb.pitch} * fb.height;
    // The first test keeps the subtraction from wrapping; a region ending exactly at 4 GiB passes.
    if (fb.address >= ADDRESS_SPACE_END || size > ADDRESS_SPACE_END - fb.address) {
        return Refusal::past_4_gib;
    }
    const u64 start = fb.address;
    const u64 end = start + size;
    if (overlaps(start, end, KERNEL_MEMORY_START, KERNEL_MEMORY_END - KERNEL_MEMORY_START)) {
        return Refusal::kernel;
    }
    if (overlaps(start, end, boot_start, boot_end - boot_start)) {
        return Refusal::boot_information;
    }
    return check_memory_maps(start, end, boot_start, boot_end);
}

}  // namespace kestrune::arch::x86::screen
