// Little-endian fields of a byte buffer, for the tools that read files
// and memory images byte by byte. The caller has checked that the bytes
// lie inside the buffer.
#pragma once

#include "util.hpp"

namespace kestrune::little_endian {

constexpr u64 read(const u8* at, u32 width) {
    u64 value = 0;
    for (u32 i = 0; i < width; ++i) {
        value |= u64{at[i]} << (8 * i);
    }
    return value;
}

constexpr u16 read16(const u8* at) { return static_cast<u16>(read(at, 2)); }
constexpr u32 read32(const u8* at) { return static_cast<u32>(read(at, 4)); }
constexpr u64 read64(const u8* at) { return read(at, 8); }

}  // namespace kestrune::little_endian
