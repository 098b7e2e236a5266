// The kernel image as a loader sees it: the loadable segments of a 32-bit
// i386 ELF executable at their physical addresses, its entry, and its
// symbols, read from the file with every offset checked against its size.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util.hpp"

namespace kestrune::emulator {

inline constexpr u64 ADDRESS_SPACE_END = u64{1} << 32;

struct Segment {
    u32 address;  // where the loader puts it (the physical address)
    u32 memory_size;
    bool writable;
    bool executable;
    std::vector<u8> bytes;  // the file's bytes; the rest up to memory_size is zero

    u64 end() const { return u64{address} + memory_size; }
};

struct Symbol {
    std::string name;
    u32 address;
    u32 size;
};

struct Image {
    u32 entry;
    std::vector<Segment> segments;  // in address order, none overlapping
    std::vector<Symbol> symbols;
};

// A 32-bit little-endian i386 executable with at least one loadable
// segment; anything else is an error of one line.
struct ImageOrError {
    std::optional<Image> image;
    std::string error;
};
ImageOrError parse_image(const std::vector<u8>& file);
ImageOrError load_image(const std::string& path);

const Symbol* find_symbol(const Image& image, std::string_view name);

// Why `size` bytes at `address` cannot be placed beside the image (they
// run past 4 GiB or overlap one of its segments); empty when they can.
std::string placement_problem(const Image& image, u64 address, u64 size);

}  // namespace kestrune::emulator
