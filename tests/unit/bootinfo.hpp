// A little builder of boot-information blobs for tests, and the exact
// console lines the walk writes about them.
#pragma once

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "host.hpp"
#include "multiboot2.hpp"

namespace testing_bootinfo {

using kestrune::u16;
using kestrune::u32;
using kestrune::u64;
using kestrune::u8;
using kestrune::usize;

// Filled into the padding between tags: real loaders leave garbage there.
inline constexpr u8 PADDING = 0xA5;

using Bytes = std::vector<u8>;

inline void put_u16(Bytes& bytes, usize at, u16 value) {
    bytes.at(at) = static_cast<u8>(value);
    bytes.at(at + 1) = static_cast<u8>(value >> 8);
}

inline void put_u32(Bytes& bytes, usize at, u32 value) {
    for (usize i = 0; i < 4; ++i) {
        bytes.at(at + i) = static_cast<u8>(value >> (8 * i));
    }
}

inline void put_u64(Bytes& bytes, usize at, u64 value) {
    put_u32(bytes, at, static_cast<u32>(value));
    put_u32(bytes, at + 4, static_cast<u32>(value >> 32));
}

inline Bytes le32(u32 value) {
    Bytes bytes(4);
    put_u32(bytes, 0, value);
    return bytes;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

inline Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A boot information under construction: the fixed header, then tags, each
// on an 8-byte boundary (relative to the start, which is placed 8-aligned).
struct Builder {
    Bytes bytes = Bytes(8, 0);
};

// Appends a tag with `payload` after its header and a size field of 8 + the
// payload, after padding up to the next 8-byte boundary. Returns the tag's
// offset from the start of the structure.
inline usize add_tag(Builder& builder, u32 type, const Bytes& payload) {
    while (builder.bytes.size() % 8 != 0) {
        builder.bytes.push_back(PADDING);
    }
    const usize at = builder.bytes.size();
    builder.bytes.resize(at + 8);
    put_u32(builder.bytes, at, type);
    put_u32(builder.bytes, at + 4, static_cast<u32>(8 + payload.size()));
    builder.bytes.insert(builder.bytes.end(), payload.begin(), payload.end());
    return at;
}

// The same with a declared size that need not match the payload.
inline usize add_tag_sized(Builder& builder, u32 type, u32 declared, const Bytes& payload) {
    const usize at = add_tag(builder, type, payload);
    put_u32(builder.bytes, at + 4, declared);
    return at;
}

inline usize add_end(Builder& builder) {
    return add_tag(builder, kestrune::multiboot2::TAG_END, {});
}

// The finished structure: total_size is every byte so far.
inline Bytes finish(Builder builder) {
    put_u32(builder.bytes, 0, static_cast<u32>(builder.bytes.size()));
    return builder.bytes;
}

// Payloads of the recognised tags, after their 8-byte header.
inline Bytes meminfo_payload(u32 lower, u32 upper) { return concat({le32(lower), le32(upper)}); }

inline Bytes mmap_payload(u32 entry_size, u32 version, usize entries) {
    Bytes bytes = concat({le32(entry_size), le32(version)});
    for (usize i = 0; i < entries * entry_size; ++i) {
        bytes.push_back(static_cast<u8>(i));
    }
    return bytes;
}

// One memory-map entry, and a memory map's payload of them: the stride and
// version 0, then each entry's base, length and type at 0, 8 and 16 as far
// as the stride holds them, `fill` after; then `tail` bytes of `fill`, an
// entry cut short.
struct MapEntry {
    u64 base;
    u64 length;
    u32 type;
    bool operator==(const MapEntry&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const MapEntry& e) {
    return out << "{" << std::hex << "0x" << e.base << ", 0x" << e.length << ", 0x" << e.type
               << std::dec << "}";
}

inline Bytes map_payload(u32 entry_size, const std::vector<MapEntry>& entries, u8 fill = 0,
                         u32 tail = 0) {
    Bytes bytes = concat({le32(entry_size), le32(0)});
    for (const MapEntry& e : entries) {
        Bytes entry(entry_size, fill);
        Bytes fields(20);
        put_u64(fields, 0, e.base);
        put_u64(fields, 8, e.length);
        put_u32(fields, 16, e.type);
        for (usize i = 0; i < entry_size && i < fields.size(); ++i) {
            entry[i] = fields[i];
        }
        bytes.insert(bytes.end(), entry.begin(), entry.end());
    }
    bytes.insert(bytes.end(), tail, fill);
    return bytes;
}

// The framebuffer fixed part after the header: 23 bytes, up to and with the
// reserved byte at offset 30. What follows is the caller's: GRUB's second
// reserved byte at 31, then the colour information from 32.
struct Framebuffer {
    u64 address;
    u32 pitch;
    u32 width;
    u32 height;
    u8 bpp;
    u8 type;
};

inline Bytes framebuffer_payload(const Framebuffer& fb, const Bytes& color_info) {
    Bytes bytes(23, 0);
    put_u64(bytes, 0, fb.address);
    put_u32(bytes, 8, fb.pitch);
    put_u32(bytes, 12, fb.width);
    put_u32(bytes, 16, fb.height);
    bytes[20] = fb.bpp;
    bytes[21] = fb.type;
    bytes.insert(bytes.end(), color_info.begin(), color_info.end());
    return bytes;
}

inline Bytes palette_info(u16 count, usize entries) {
    Bytes bytes(2);
    put_u16(bytes, 0, count);
    for (usize i = 0; i < entries * 3; ++i) {
        bytes.push_back(static_cast<u8>(0x10 + i));
    }
    return bytes;
}

// --- The console, line by line --------------------------------------------

// A number as a digit field of `width` positions, written independently of
// the kernel's conversion: right-aligned digits behind zero bytes, and 0 as
// '0' in the first position.
inline std::string field(u64 value, usize width) {
    const std::string digits = std::to_string(value);
    if (value == 0) {
        return "0" + std::string(width - 1, '\0');
    }
    return std::string(width - digits.size(), '\0') + digits;
}

inline std::string debug_line(const std::string& label, const std::string& digits) {
    return "[DEBUG] " + label + digits + "\n";
}

inline std::string root_lines(u32 total_size, u64 address) {
    return debug_line("Total boot info length is ", field(total_size, 10)) +
           debug_line("Root tag address is ", field(address, 20));
}

inline std::string tag_lines(u64 address, u32 type, u32 size) {
    return debug_line("Tag address is ", field(address, 20)) +
           debug_line("Tag type is ", field(type, 10)) +
           debug_line("Tag length is ", field(size, 10));
}

inline std::string unknown_line(u32 type) {
    return "[WARN] Unknown tag type " + field(type, 10) + "\n";
}

inline const std::string OVERRUN_ERROR =
    "[ERROR] Current tag length would put pointer out-of-bounds; "
    "CONFIG_PREUSER_ERROR_ON_INVALID_LENGTH is set, continuing\n";
inline const std::string OVERRUN_INFO =
    "[INFO] Exiting loop as current tag length would put pointer out-of-bounds "
    "and CONFIG_PREUSER_EXIT_LOOP_ON_INVALID_LENGTH is set\n";
inline const std::string SUCCESS =
    "[DEBUG] Bootloader information has been successfully loaded\n\n";
inline const std::string FINAL = "[FATAL] kernel unexpectedly exited\n";

inline std::string fatal(const std::string& message) { return "[FATAL] " + message + "\n"; }

// One whole run with the right magic; the blob is the only memory there is,
// so any read outside the structure ends the run as a stray read.
inline kestrune::host::Run boot(u64 address, const Bytes& blob) {
    return kestrune::host::run_kernel(kestrune::multiboot2::MULTIBOOT2_BOOTLOADER_MAGIC, address,
                                      blob);
}

}  // namespace testing_bootinfo

namespace testing_bootinfo {

// Every field of the record, so that two records compare field by field
// and a difference shows which field it is.
inline std::string describe(const kestrune::multiboot2::BootInfo& bi) {
    auto number = [](u64 value) { return std::to_string(value); };
    auto optional_u32 = [&](const char* name, const kestrune::multiboot2::Optional<u32>& field) {
        return std::string(name) + "=" + (field.present ? number(field.value) : "absent") + "\n";
    };
    auto string = [&](const char* name,
                      const kestrune::multiboot2::Optional<kestrune::util::ByteString>& field) {
        return std::string(name) + "=" +
               (field.present ? number(field.value.address) + "+" + number(field.value.length)
                              : "absent") +
               "\n";
    };
    std::string out = optional_u32("mem_lower", bi.mem_lower) +
                      optional_u32("mem_upper", bi.mem_upper) + string("cmdline", bi.cmdline);
    out += "memory_map=";
    if (bi.memory_map.present) {
        const auto& map = bi.memory_map.value;
        out += "version " + number(map.version) + " entry_size " + number(map.entry_size) +
               " entries " + number(map.entries) + " entry_count " + number(map.entry_count);
    } else {
        out += "absent";
    }
    out += "\n" + string("bootloader_name", bi.bootloader_name) + "framebuffer_info=";
    if (bi.framebuffer_info.present) {
        const auto& fb = bi.framebuffer_info.value;
        out += "tag_type " + number(fb.tag_type) + " length " + number(fb.length) + " address " +
               number(fb.address) + " pitch " + number(fb.pitch) + " width " + number(fb.width) +
               " height " + number(fb.height) + " bpp " + number(fb.bpp) + " fb_type " +
               number(fb.fb_type) + " reserved " + number(fb.reserved);
    } else {
        out += "absent";
    }
    const auto& color = bi.color_info;
    out += "\ncolor_info=kind " + number(color.kind) + " num_colors " +
           number(color.palette.num_colors) + " palette " + number(color.palette.palette) +
           " rgb " + number(color.rgb.red_field_position) + "/" + number(color.rgb.red_mask_size) +
           " " + number(color.rgb.green_field_position) + "/" + number(color.rgb.green_mask_size) +
           " " + number(color.rgb.blue_field_position) + "/" + number(color.rgb.blue_mask_size) +
           "\n";
    return out;
}

}  // namespace testing_bootinfo
