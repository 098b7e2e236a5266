// The processor's port instructions, for the freestanding i686 code that
// makes them (the image's platform and the test loader): their assembly is
// written once, here. Host builds never include this.
#pragma once

#include "util.hpp"

namespace kestrune::arch::x86::port_instructions {

inline void out_byte(u16 port, u8 value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

// One byte write to `port` for each of the `count` bytes at `bytes`, first
// to last, as one string instruction: the direction flag must be clear.
inline void out_bytes(u16 port, const u8* bytes, usize count) {
    asm volatile("rep outsb" : "+S"(bytes), "+c"(count) : "d"(port) : "memory");
}

inline u8 in_byte(u16 port) {
    u8 value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

}  // namespace kestrune::arch::x86::port_instructions
