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

#include "record_decode.hpp"

namespace kestrune::tools {

namespace {

std::string format(const char* pattern, auto... values) {
    char line[160];
    std::snprintf(line, sizeof line, pattern, values...);
    return line;
}

std::string hex(u64 value) { return format("0x%" PRIx64, value); }

// Memory-map figures all have sixteen digits, so the entries line up.
std::string hex16(u64 value) { return format("0x%016" PRIx64, value); }

std::string size(u64 value) { return format("0x%" PRIx64 " (%" PRIu64 ")", value, value); }

// A string kept from the boot information, with anything unprintable
// escaped.
std::string quoted(const Placed& placed, util::ByteString string) {
    const DecodedString decoded = decode_string(string, placed);
    std::string out = "\"";
    for (const u8 c : decoded.bytes) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += format("\\x%02x", c);
        }
    }
    return out + (decoded.whole ? "\"" : "...\" (outside the structure)");
}

std::string string_line(const char* name, const multiboot2::Optional<util::ByteString>& field,
                        const Placed& placed) {
    if (!field.present) {
        return std::string(name) + ": absent\n";
    }
    return std::string(name) + ": address " + hex(field.value.address) + " length " +
           size(field.value.length) + " " + quoted(placed, field.value) + "\n";
}

std::string type_name(u32 type) {
    const char* name = memory_type_name(type);
    return name != nullptr ? name : "unknown " + std::to_string(type);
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

// "at ADDRESS, outside the structure: not read[, nor the N after it]"
std::string cut_text(const Cut& cut) {
    std::string out = "at " + hex(cut.address) + ", outside the structure: not read";
    if (cut.count > 1) {
        out += format(", nor the %" PRIu64 " after it", cut.count - 1);
    }
    return out;
}

std::string memory_map_lines(const multiboot2::MemoryMap& map, const Placed& placed) {
    std::string out = format("memory_map: version %" PRIu32 " entry_size ", map.version) +
                      size(map.entry_size) + " entries_address " + hex(map.entries) +
                      " entry_count " + std::to_string(map.entry_count) + "\n";
    const DecodedMap decoded = decode_memory_map(map, placed);
    if (!decoded.decodable) {
        return out + "memory_map entries: not decoded: an entry of " + size(map.entry_size) +
               " bytes has no room for base, length and type (20 bytes)\n";
    }
    for (usize i = 0; i < decoded.entries.size(); ++i) {
        const MapEntry& e = decoded.entries[i];
        out += "memory_map[" + std::to_string(i) + "]: base " + hex16(e.base) + " length " +
               hex16(e.length) + format(" (%" PRIu64 ") end ", e.length) +
               end_of(e.base, e.length) + format(" type %" PRIu32 " ", e.type) + type_name(e.type) +
               "\n";
    }
    if (decoded.cut.count != 0) {
        out += "memory_map[" + std::to_string(decoded.cut.index) + "]: " + cut_text(decoded.cut) +
               "\n";
    }
    return out;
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
    const DecodedPalette decoded = decode_palette(palette, placed);
    for (usize i = 0; i < decoded.colors.size(); ++i) {
        const auto red = unsigned{decoded.colors[i].red};
        const auto green = unsigned{decoded.colors[i].green};
        const auto blue = unsigned{decoded.colors[i].blue};
        out += format("palette[%zu]: red %u green %u blue %u (#%02x%02x%02x)\n", i, red, green,
                      blue, red, green, blue);
    }
    if (decoded.cut.count != 0) {
        out += format("palette[%zu]: ", decoded.cut.index) + cut_text(decoded.cut) + "\n";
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
