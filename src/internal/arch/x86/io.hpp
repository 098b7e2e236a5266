// The processor's port instructions, for the image's port files.
#pragma once

#include "util.hpp"

namespace kestrune::io {

inline void out_byte(u16 port, u8 value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

// All of `bytes` with one string instruction, first byte first: the
// direction flag is clear (_start clears it).
inline void out_bytes(u16 port, util::ByteString bytes) {
    if (bytes.length == 0) {
        return;
    }
    const u8* at = reinterpret_cast<const u8*>(bytes.address);
    usize count = bytes.length;
    asm volatile("rep outsb" : "+S"(at), "+c"(count) : "d"(port) : "memory");
}

inline u8 in_byte(u16 port) {
    u8 value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

}  // namespace kestrune::io
