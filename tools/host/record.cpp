// The record BI, field by field, as tools/replay --record prints it: what
// the kernel kept, and what it points at (strings, memory-map entries,
// palette entries) read back from the placed boot information. Addresses
// are hex; a size is hex with its decimal value beside it; a count is
// decimal. Nothing outside the placed structure is ever read: a pointer
// that leads out of it is said so instead.
#include "record.hpp"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "little_endian.hpp"

namespace kestrune::tools {

namespace {

// A memory-map entry: u64 base, u64 length, u32 type, u32 reserved. The
// reserved word is not shown, so an entry needs 20 bytes to be decoded.
constexpr u64 MMAP_BASE_OFFSET = 0;
constexpr u64 MMAP_LENGTH_OFFSET = 8;
constexpr u64 MMAP_TYPE_OFFSET = 16;
constexpr u64 MMAP_DECODED_SIZE = 20;

std::string format(const char* pattern, auto... values) {
    char line[160];
    std::snprintf(line, sizeof line, pattern, values...);
    return line;
}

std::string hex(u64 value) { return format("0x%" PRIx64, value); }

// Memory-map figures all have sixteen digits, so the entries line up.
std::string hex16(u64 value) { return format("0x%016" PRIx64, value); }

std::string size(u64 value) { return format("0x%" PRIx64 " (%" PRIu64 ")", value, value); }

// The placed structure: `bytes` at physical address `base`.
struct Placed {
    const std::vector<u8>& bytes;
    u64 base;

    // Whether [at, at + width) lies wholly inside, checked by subtraction
    // so that no sum can wrap.
    bool holds(u64 at, u64 width) const {
        return at >= base && at - base <= bytes.size() && width <= bytes.size() - (at - base);
    }

    // Little-endian, at an address holds() has accepted.
    u64 read(u64 at, usize width) const {
        return little_endian::read(bytes.data() + (at - base), static_cast<u32>(width));
    }
};

// A string kept from the boot information, with anything unprintable
// escaped.
std::string quoted(const Placed& placed, util::ByteString string) {
    std::string out = "\"";
    for (usize i = 0; i < string.length; ++i) {
        const u64 at = u64{string.address} + i;
        if (!placed.holds(at, 1)) {
            return out + "...\" (outside the structure)";
        }
        const u8 c = static_cast<u8>(placed.read(at, 1));
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += format("\\x%02x", c);
        }
    }
    return out + "\"";
}

std::string string_line(const char* name, const multiboot2::Optional<util::ByteString>& field,
                        const Placed& placed) {
    if (!field.present) {
        return std::string(name) + ": absent\n";
    }
    return std::string(name) + ": address " + hex(field.value.address) + " length " +
           size(field.value.length) + " " + quoted(placed, field.value) + "\n";
}

std::string memory_type_name(u32 type) {
    switch (type) {
        case 1:
            return "available";
        case 2:
            return "reserved";
        case 3:
            return "ACPI reclaimable";
        case 4:
            return "ACPI NVS";
        case 5:
            return "defective";
        default:
            return "unknown " + std::to_string(type);
    }
}

// The first address after [base, base + length): past 2^64 it is shown
// with its 17th hex digit, and said so.
std::string end_of(u64 base, u64 length) {
    const u64 end = base + length;
    if (end < base) {
        return format("0x1%016" PRIx64 " (past 2^64)", end);
    }
    return hex16(end);
}

std::string memory_map_lines(const multiboot2::MemoryMap& map, const Placed& placed) {
    std::string out = format("memory_map: version %" PRIu32 " entry_size ", map.version) +
                      size(map.entry_size) + " entries_address " + hex(map.entries) +
                      " entry_count " + std::to_string(map.entry_count) + "\n";
    if (map.entry_size < MMAP_DECODED_SIZE) {
        return out + "memory_map entries: not decoded: an entry of " + size(map.entry_size) +
               " bytes has no room for base, length and type (20 bytes)\n";
    }
    for (usize i = 0; i < map.entry_count; ++i) {
        // Entries lie in address order, so once one is outside the
        // structure every later one is too; the loop stops there, before
        // any sum could wrap.
        const u64 at = u64{map.entries} + u64{i} * map.entry_size;
        if (!placed.holds(at, MMAP_DECODED_SIZE)) {
            out += "memory_map[" + std::to_string(i) + "]: at " + hex(at) +
                   ", outside the structure: not read";
            if (map.entry_count - i > 1) {
                out += ", nor the " + std::to_string(map.entry_count - i - 1) + " after it";
            }
            return out + "\n";
        }
        const u64 base = placed.read(at + MMAP_BASE_OFFSET, 8);
        const u64 length = placed.read(at + MMAP_LENGTH_OFFSET, 8);
        const u32 type = static_cast<u32>(placed.read(at + MMAP_TYPE_OFFSET, 4));
        out += "memory_map[" + std::to_string(i) + "]: base " + hex16(base) + " length " +
               hex16(length) + format(" (%" PRIu64 ") end ", length) + end_of(base, length) +
               format(" type %" PRIu32 " ", type) + memory_type_name(type) + "\n";
    }
    return out;
}

const char* framebuffer_type_name(u8 fb_type) {
    switch (fb_type) {
        case multiboot2::Palette:
            return "indexed";
        case multiboot2::RGBColor:
            return "direct RGB";
        case multiboot2::EGAText:
            return "EGA text";
        default:
            return "unknown";
    }
}

std::string framebuffer_line(const multiboot2::Optional<multiboot2::FramebufferInfo>& field) {
    if (!field.present) {
        return "framebuffer_info: absent\n";
    }
    const multiboot2::FramebufferInfo& fb = field.value;
    return format("framebuffer_info: tag_type %" PRIu32 " length ", fb.tag_type) + size(fb.length) +
           " address " + hex(fb.address) + " pitch " + size(fb.pitch) +
           format(" width %" PRIu32 " height %" PRIu32 " bpp %u fb_type %u (%s) reserved %u\n",
                  fb.width, fb.height, unsigned{fb.bpp}, unsigned{fb.fb_type},
                  framebuffer_type_name(fb.fb_type), unsigned{fb.reserved});
}

std::string palette_lines(const multiboot2::PaletteColors& palette, const Placed& placed) {
    std::string out =
        format("color_info: Palette num_colors %" PRIu32 " palette_address ", palette.num_colors) +
        hex(palette.palette) + "\n";
    for (u32 i = 0; i < palette.num_colors; ++i) {
        const u64 at = u64{palette.palette} + u64{i} * multiboot2::FB_PALETTE_ENTRY_SIZE;
        if (!placed.holds(at, multiboot2::FB_PALETTE_ENTRY_SIZE)) {
            out += format("palette[%" PRIu32 "]: at ", i) + hex(at) +
                   ", outside the structure: not read";
            if (palette.num_colors - i > 1) {
                out += format(", nor the %" PRIu32 " after it", palette.num_colors - i - 1);
            }
            return out + "\n";
        }
        const auto red = static_cast<unsigned>(placed.read(at, 1));
        const auto green = static_cast<unsigned>(placed.read(at + 1, 1));
        const auto blue = static_cast<unsigned>(placed.read(at + 2, 1));
        out += format("palette[%" PRIu32 "]: red %u green %u blue %u (#%02x%02x%02x)\n", i, red,
                      green, blue, red, green, blue);
    }
    return out;
}

std::string color_lines(const multiboot2::ColorInfo& color, const Placed& placed) {
    switch (color.kind) {
        case multiboot2::Palette:
            return palette_lines(color.palette, placed);
        case multiboot2::RGBColor:
            return format(
                "color_info: RGBColor red %u/%u green %u/%u blue %u/%u "
                "(field position/mask size)\n",
                unsigned{color.rgb.red_field_position}, unsigned{color.rgb.red_mask_size},
                unsigned{color.rgb.green_field_position}, unsigned{color.rgb.green_mask_size},
                unsigned{color.rgb.blue_field_position}, unsigned{color.rgb.blue_mask_size});
        case multiboot2::EGAText:
            return "color_info: EGAText\n";
        default:
            return format("color_info: absent (kind %u)\n", unsigned{color.kind});
    }
}

}  // namespace

std::string record_text(const multiboot2::BootInfo& bi, const std::vector<u8>& blob, u64 base) {
    const Placed placed{blob, base};
    std::string out;
    // The basic memory information counts KiB: below 1 MiB, and above it.
    for (const auto& [name, field] :
         {std::pair{"mem_lower", bi.mem_lower}, std::pair{"mem_upper", bi.mem_upper}}) {
        out += std::string(name) + ": " + (field.present ? size(field.value) + " KiB" : "absent") +
               "\n";
    }
    out += string_line("cmdline", bi.cmdline, placed);
    out += bi.memory_map.present ? memory_map_lines(bi.memory_map.value, placed)
                                 : "memory_map: absent\n";
    out += string_line("bootloader_name", bi.bootloader_name, placed);
    out += framebuffer_line(bi.framebuffer_info);
    out += color_lines(bi.color_info, placed);
    return out;
}

void print_record(const multiboot2::BootInfo& bi, const std::vector<u8>& blob, u64 base) {
    const std::string text = record_text(bi, blob, base);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace kestrune::tools
