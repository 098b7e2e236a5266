// The record BI, field by field, as tools/replay --record prints it: what
// the kernel kept, with the strings it points at read back from the placed
// boot information.
#include "record.hpp"

#include <cstdio>
#include <string>

namespace kestrune::host {

namespace {

const char* yes_no(bool present) { return present ? "present" : "absent"; }

// A string kept from the boot information, read back from the placed
// blob, with anything unprintable escaped.
std::string quoted(const std::vector<u8>& blob, u64 base, util::ByteString string) {
    std::string out = "\"";
    for (usize i = 0; i < string.length; ++i) {
        const u64 at = string.address + i;
        if (at < base || at - base >= blob.size()) {
            return out + "...\" (outside the structure)";
        }
        const u8 c = blob[at - base];
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out + "\"";
}

void print_string(const char* name, const multiboot2::Optional<util::ByteString>& field,
                  const std::vector<u8>& blob, u64 base) {
    if (!field.present) {
        std::fprintf(stderr, "%s: absent\n", name);
        return;
    }
    std::fprintf(stderr, "%s: address %llu length %llu %s\n", name,
                 static_cast<unsigned long long>(field.value.address),
                 static_cast<unsigned long long>(field.value.length),
                 quoted(blob, base, field.value).c_str());
}

}  // namespace

void print_record(const multiboot2::BootInfo& bi, const std::vector<u8>& blob, u64 base) {
    for (const auto& [name, field] :
         {std::pair{"mem_lower", bi.mem_lower}, std::pair{"mem_upper", bi.mem_upper}}) {
        if (field.present) {
            std::fprintf(stderr, "%s: %u\n", name, field.value);
        } else {
            std::fprintf(stderr, "%s: absent\n", name);
        }
    }
    print_string("cmdline", bi.cmdline, blob, base);
    if (bi.memory_map.present) {
        const multiboot2::MemoryMap& map = bi.memory_map.value;
        std::fprintf(stderr, "memory_map: version %u entry_size %u entries %llu entry_count %llu\n",
                     map.version, map.entry_size, static_cast<unsigned long long>(map.entries),
                     static_cast<unsigned long long>(map.entry_count));
    } else {
        std::fprintf(stderr, "memory_map: absent\n");
    }
    print_string("bootloader_name", bi.bootloader_name, blob, base);
    if (bi.framebuffer_info.present) {
        const multiboot2::FramebufferInfo& fb = bi.framebuffer_info.value;
        std::fprintf(stderr,
                     "framebuffer_info: tag_type %u length %u address %llu pitch %u width %u "
                     "height %u bpp %u fb_type %u reserved %u\n",
                     fb.tag_type, fb.length, static_cast<unsigned long long>(fb.address), fb.pitch,
                     fb.width, fb.height, fb.bpp, fb.fb_type, fb.reserved);
    } else {
        std::fprintf(stderr, "framebuffer_info: %s\n", yes_no(false));
    }
    const multiboot2::ColorInfo& color = bi.color_info;
    switch (color.kind) {
        case multiboot2::Palette:
            std::fprintf(stderr, "color_info: Palette num_colors %u palette %llu\n",
                         color.palette.num_colors,
                         static_cast<unsigned long long>(color.palette.palette));
            break;
        case multiboot2::RGBColor:
            std::fprintf(stderr,
                         "color_info: RGBColor red %u/%u green %u/%u blue %u/%u "
                         "(field position/mask size)\n",
                         color.rgb.red_field_position, color.rgb.red_mask_size,
                         color.rgb.green_field_position, color.rgb.green_mask_size,
                         color.rgb.blue_field_position, color.rgb.blue_mask_size);
            break;
        case multiboot2::EGAText:
            std::fprintf(stderr, "color_info: EGAText\n");
            break;
        default:
            std::fprintf(stderr, "color_info: absent (kind %u)\n", color.kind);
            break;
    }
}

}  // namespace kestrune::host
