/*
 * Follows the record's pointers into the placed boot information and copies out what they reach:
 * memory-map entries, palette colours and string bytes. Each decoder works out an item's address
 * in 64 bits, asks Placed::holds about it and reads only after a yes. The first item outside ends
 * the decoding; what came before it is kept, and the stop is noted in a Cut or in `whole`.
 */
#include "record_decode.hpp"

namespace kestrune::tools {
namespace {

constexpr u64 MMAP_BASE_OFFSET = 0;
constexpr u64 MMAP_LENGTH_OFFSET = 8;
constexpr u64 MMAP_TYPE_OFFSET = 16;

}  // namespace

DecodedMap decode_memory_map(const multiboot2::MemoryMap& map, const Placed& placed) {
    // An entry size below 20 leaves the map undecodable with a zero cut. A larger one is taken as
    // the stride, and the bytes past the first 20 are stepped over.
    DecodedMap out{map.entry_size >= MMAP_DECODED_SIZE, {}, {0, 0, 0}};
    if (!out.decodable) {
        return out;
    }
    for (usize i = 0; i < map.entry_count; ++i) {
        // Entries lie in address order, so once one is outside the
        // structure every later one is too; the loop stops there, before
        // any sum could wrap.
        const u64 at = u64{map.entries} + u64{i} * map.entry_size;
        // Only the 20 decoded bytes must lie inside, so a last entry that lacks its reserved word
        // is still read.
        if (!placed.holds(at, MMAP_DECODED_SIZE)) {
            // With 5 entries and the third one outside, i is 2 and 5 - 2 = 3 are counted as
            // unread.
            out.cut = {i, at, u64{map.entry_count - i}};
            return out;
        }
        out.entries.push_back({placed.read(at + MMAP_BASE_OFFSET, 8),
                               placed.read(at + MMAP_LENGTH_OFFSET, 8),
                               static_cast<u32>(placed.read(at + MMAP_TYPE_OFFSET, 4))});
    }
    return out;
}

DecodedPalette decode_palette(const multiboot2::PaletteColors& palette, const Placed& placed) {
    DecodedPalette out{{}, {0, 0, 0}};
    for (u32 i = 0; i < palette.num_colors; ++i) {
        const u64 at = u64{palette.palette} + u64{i} * multiboot2::FB_PALETTE_ENTRY_SIZE;
        if (!placed.holds(at, multiboot2::FB_PALETTE_ENTRY_SIZE)) {
            out.cut = {i, at, u64{palette.num_colors - i}};
            return out;
        }
        out.colors.push_back({static_cast<u8>(placed.read(at, 1)),
                              static_cast<u8>(placed.read(at + 1, 1)),
                              static_cast<u8>(placed.read(at + 2, 1))});
    }
    return out;
}

DecodedString decode_string(util::ByteString string, const Placed& placed) {
    DecodedString out{{}, true};
    // Going byte by byte keeps the prefix of a string that runs past the end. A zero length gives
    // no bytes and stays whole.
    for (usize i = 0; i < string.length; ++i) {
        const u64 at = u64{string.address} + i;
        if (!placed.holds(at, 1)) {
            out.whole = false;
            return out;
        }
        out.bytes.push_back(static_cast<u8>(placed.read(at, 1)));
    }
    return out;
}

const char* memory_type_name(u32 type) {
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
            return nullptr;
    }
}

// Never null, unlike memory_type_name, so the result can be used without a check.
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

}  // namespace kestrune::tools
