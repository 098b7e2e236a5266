// What the record points at, read back from the placed boot information:
// the one decoding that the record's text (record.cpp) and its JSON form
// (run_json.cpp) both show. Nothing outside the placed structure is
// ever read: a pointer that leads out of it ends the decoding there.
#pragma once

#include <vector>

#include "little_endian.hpp"
#include "multiboot2.hpp"

namespace kestrune::tools {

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

// A memory-map entry: u64 base, u64 length, u32 type, u32 reserved. The
// reserved word is not shown, so an entry needs 20 bytes to be decoded.
constexpr u64 MMAP_DECODED_SIZE = 20;

struct MapEntry {
    u64 base;
    u64 length;
    u32 type;
};

// Where the decoding of a list stopped because the next item lay outside
// the structure: that item's index and address; `count` of them were left
// unread, that one included. Zero count: every item was read.
struct Cut {
    usize index;
    u64 address;
    u64 count;
};

struct DecodedMap {
    bool decodable;  // the entry size leaves room for base, length and type
    std::vector<MapEntry> entries;
    Cut cut;
};

DecodedMap decode_memory_map(const multiboot2::MemoryMap& map, const Placed& placed);

struct PaletteEntry {
    u8 red;
    u8 green;
    u8 blue;
};

struct DecodedPalette {
    std::vector<PaletteEntry> colors;
    Cut cut;
};

DecodedPalette decode_palette(const multiboot2::PaletteColors& palette, const Placed& placed);

// The bytes of a string the record keeps that lie inside the structure,
// from its start up to the first one outside; `whole` when that is all
// of them.
struct DecodedString {
    std::vector<u8> bytes;
    bool whole;
};

DecodedString decode_string(util::ByteString string, const Placed& placed);

const char* memory_type_name(u32 type);  // nullptr for a type without a name
const char* framebuffer_type_name(u8 fb_type);

}  // namespace kestrune::tools
