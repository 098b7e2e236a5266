#include "framebuffer_grant.hpp"

#include <algorithm>

namespace kestrune::emulator {
namespace {

namespace mb = multiboot2;

constexpr u32 AVAILABLE = 1;
constexpr u64 ENTRY_TYPE_OFFSET = 16;
constexpr u64 ENTRY_TYPED_SIZE = 20;
constexpr u32 EGA_CELL_BYTES = 2;

u64 le(std::span<const u8> bytes, u64 at, u32 width) {
    u64 value = 0;
    for (u32 i = 0; i < width; ++i) {
        value |= u64{bytes[at + i]} << (8 * i);
    }
    return value;
}

// Whether [start, end) and [base, base + length) share a byte, the second
// range's end taken at 2^64 when the sum would pass it.
bool overlaps(u64 start, u64 end, u64 base, u64 length) {
    const u64 last = length > ~u64{0} - base ? ~u64{0} : base + length;
    return base < end && start < last;
}

// Each tag of the structure in turn, stepped over by its size rounded up
// to 8, up to the end tag or the structure's end (where its total size
// says, when that is before the bytes placed end, as the walk ends there);
// `visit` sees each with the bytes of it that lie inside the structure.
template <typename Visit>
void each_tag(std::span<const u8> placed, Visit visit) {
    const u64 total = placed.size() >= 4 ? le(placed, 0, 4) : 0;
    const std::span<const u8> structure = placed.first(std::min<u64>(total, placed.size()));
    u64 at = mb::FIRST_TAG_OFFSET;
    while (at <= structure.size() && structure.size() - at >= sizeof(mb::TagHeader)) {
        const u32 type = static_cast<u32>(le(structure, at, 4));
        const u32 size = static_cast<u32>(le(structure, at + 4, 4));
        if (type == mb::TAG_END) {
            return;
        }
        visit(type, at, std::min<u64>(size, structure.size() - at), size);
        const u64 step = (u64{size} + mb::TAG_ALIGNMENT - 1) & ~u64{mb::TAG_ALIGNMENT - 1};
        at += step == 0 ? mb::TAG_ALIGNMENT : step;
    }
}

bool field_fits(u8 position, u8 size, u32 bpp) { return size != 0 && u32{position} + size <= bpp; }

std::string geometry_problem(const Grant& g) {
    const mb::FramebufferInfo& fb = g.framebuffer;
    if (fb.fb_type != mb::RGBColor && fb.fb_type != mb::EGAText) {
        return "its type is " + std::to_string(fb.fb_type) + ", neither RGB nor EGA text";
    }
    if (fb.width == 0 || fb.height == 0) {
        return "its width or height is 0";
    }
    const bool text = fb.fb_type == mb::EGAText;
    if (text ? fb.bpp != 16 : fb.bpp != 15 && fb.bpp != 16 && fb.bpp != 24 && fb.bpp != 32) {
        return "it has " + std::to_string(fb.bpp) + " bits per pixel";
    }
    const u64 row = u64{fb.width} * (text ? EGA_CELL_BYTES : (fb.bpp + 7u) / 8u);
    if (fb.pitch < row) {
        return "its pitch " + std::to_string(fb.pitch) + " is less than a row of " +
               std::to_string(row) + " bytes";
    }
    const mb::RGBColors& f = g.fields;
    if (!text && (!field_fits(f.red_field_position, f.red_mask_size, fb.bpp) ||
                  !field_fits(f.green_field_position, f.green_mask_size, fb.bpp) ||
                  !field_fits(f.blue_field_position, f.blue_mask_size, fb.bpp))) {
        return "an RGB field is empty or outside the pixel";
    }
    return {};
}

// Why [start, end) may not be written as far as the memory maps say.
std::string memory_map_problem(std::span<const u8> structure, u64 start, u64 end) {
    std::string problem;
    each_tag(structure, [&](u32 type, u64 at, u64 inside, u32) {
        if (!problem.empty() || type != mb::TAG_MMAP || inside < mb::MMAP_ENTRIES_OFFSET) {
            return;
        }
        const u64 entry_size = le(structure, at + mb::MMAP_ENTRY_SIZE_OFFSET, 4);
        if (entry_size < ENTRY_TYPED_SIZE) {
            problem = "a memory map's entries are too short to have a type";
            return;
        }
        for (u64 entry = mb::MMAP_ENTRIES_OFFSET; entry <= inside && inside - entry >= entry_size;
             entry += entry_size) {
            const u64 base = le(structure, at + entry, 8);
            const u64 length = le(structure, at + entry + 8, 8);
            if (le(structure, at + entry + ENTRY_TYPE_OFFSET, 4) == AVAILABLE &&
                overlaps(start, end, base, length)) {
                problem = "it overlaps available RAM in a memory map";
                return;
            }
        }
    });
    return problem;
}

// The last framebuffer tag whole inside the structure, read into `g`;
// false when there is none.
bool read_framebuffer_tag(std::span<const u8> structure, Grant& g) {
    bool found = false;
    each_tag(structure, [&](u32 type, u64 at, u64 inside, u32 size) {
        if (type != mb::TAG_FRAMEBUFFER || size < mb::FB_FIXED_PART_SIZE ||
            inside < mb::FB_FIXED_PART_SIZE) {
            return;
        }
        found = true;
        g.framebuffer = {type,
                         size,
                         le(structure, at + mb::FB_ADDRESS_OFFSET, 8),
                         static_cast<u32>(le(structure, at + mb::FB_PITCH_OFFSET, 4)),
                         static_cast<u32>(le(structure, at + mb::FB_WIDTH_OFFSET, 4)),
                         static_cast<u32>(le(structure, at + mb::FB_HEIGHT_OFFSET, 4)),
                         structure[at + mb::FB_BPP_OFFSET],
                         structure[at + mb::FB_TYPE_OFFSET],
                         structure[at + mb::FB_RESERVED_OFFSET]};
        g.fields = {};
        if (inside >= mb::FB_COLOR_INFO_OFFSET + mb::FB_RGB_INFO_SIZE) {
            const u64 c = at + mb::FB_COLOR_INFO_OFFSET;
            g.fields = {structure[c],     structure[c + 1], structure[c + 2],
                        structure[c + 3], structure[c + 4], structure[c + 5]};
        }
    });
    return found;
}

// What is wrong with where the region [start, end) lies: at 0, past 4 GiB,
// over the image, over the boot information or over available RAM; empty
// when nothing is.
std::string region_problem(const Image& image, std::span<const u8> structure, u64 address,
                           u64 start, u64 size) {
    if (start == 0) {
        return "it starts at address 0";
    }
    if (start >= ADDRESS_SPACE_END || size > ADDRESS_SPACE_END - start) {
        return "it does not end below 4 GiB";
    }
    const u64 end = start + size;
    for (const Segment& segment : image.segments) {
        if (overlaps(start, end, segment.address, segment.end() - segment.address)) {
            return "it overlaps the image";
        }
    }
    const u64 total = structure.size() >= 4 ? le(structure, 0, 4) : 0;
    if (overlaps(start, end, address, std::max<u64>(total, structure.size()))) {
        return "it overlaps the boot information";
    }
    return memory_map_problem(structure, start, end);
}

}  // namespace

Grant framebuffer_grant(const Image& image, std::span<const u8> structure, u64 address) {
    Grant g{0, 0, {}, {}, {}};
    if (!read_framebuffer_tag(structure, g)) {
        return g;
    }
    g.refusal = geometry_problem(g);
    const mb::FramebufferInfo& fb = g.framebuffer;
    // Both factors are below 2^32: the product fits.
    const u64 size = u64{fb.pitch} * fb.height;
    if (g.refusal.empty()) {
        g.refusal = region_problem(image, structure, address, fb.address, size);
    }
    if (g.refusal.empty()) {
        g.start = fb.address;
        g.end = fb.address + size;
    }
    return g;
}

bool has_screen_console(const Image& image) {
    // Any symbol of kestrune::arch::x86::screen: link-time optimisation
    // may split or rename the console's state, never keep none of them.
    constexpr std::string_view SCREEN_NAMESPACE = "_ZN8kestrune4arch3x866screen";
    return std::any_of(image.symbols.begin(), image.symbols.end(), [&](const Symbol& symbol) {
        return symbol.name.rfind(SCREEN_NAMESPACE, 0) == 0;
    });
}

}  // namespace kestrune::emulator
