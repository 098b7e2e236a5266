// The parts of a 32-bit ELF executable the test loader reads: the file
// header's identity, its entry, and the program headers.
#pragma once

#include "util.hpp"

namespace test_loader::elf32 {

using kestrune::u32;
using kestrune::u8;

inline constexpr u8 MAGIC[4] = {0x7F, 'E', 'L', 'F'};
inline constexpr u8 CLASS_32 = 1;
inline constexpr u8 DATA_LITTLE_ENDIAN = 1;
inline constexpr u32 TYPE_EXEC = 2;
inline constexpr u32 MACHINE_386 = 3;
inline constexpr u32 PT_LOAD = 1;

inline constexpr u32 HEADER_BYTES = 52;
inline constexpr u32 PROGRAM_HEADER_BYTES = 32;

// File header offsets.
inline constexpr u32 IDENT_CLASS = 4;
inline constexpr u32 IDENT_DATA = 5;
inline constexpr u32 TYPE = 16;     // u16
inline constexpr u32 MACHINE = 18;  // u16
inline constexpr u32 ENTRY = 24;
inline constexpr u32 PHOFF = 28;
inline constexpr u32 PHENTSIZE = 42;  // u16
inline constexpr u32 PHNUM = 44;      // u16

// Program header offsets.
inline constexpr u32 P_TYPE = 0;
inline constexpr u32 P_OFFSET = 4;
inline constexpr u32 P_VADDR = 8;
inline constexpr u32 P_PADDR = 12;
inline constexpr u32 P_FILESZ = 16;
inline constexpr u32 P_MEMSZ = 20;

}  // namespace test_loader::elf32
