// The parts of a 32-bit ELF file the tools read: the file header, the
// program headers, the section headers and the symbol table, as named
// constants and field offsets. Freestanding, so that the test loader (which
// reads the kernel image in place) and the host tools (which read it from
// a file) share one description of the format.
#pragma once

#include "util.hpp"

namespace kestrune::elf32 {

inline constexpr u8 MAGIC[4] = {0x7F, 'E', 'L', 'F'};
inline constexpr u8 CLASS_32 = 1;
inline constexpr u8 DATA_LITTLE_ENDIAN = 1;
inline constexpr u16 TYPE_EXEC = 2;
inline constexpr u16 MACHINE_386 = 3;

inline constexpr u32 HEADER_BYTES = 52;
inline constexpr u32 PROGRAM_HEADER_BYTES = 32;
inline constexpr u32 SECTION_HEADER_BYTES = 40;
inline constexpr u32 SYMBOL_BYTES = 16;

// File header offsets.
inline constexpr u32 IDENT_CLASS = 4;
inline constexpr u32 IDENT_DATA = 5;
inline constexpr u32 TYPE = 16;     // u16
inline constexpr u32 MACHINE = 18;  // u16
inline constexpr u32 ENTRY = 24;
inline constexpr u32 PHOFF = 28;
inline constexpr u32 SHOFF = 32;
inline constexpr u32 PHENTSIZE = 42;  // u16
inline constexpr u32 PHNUM = 44;      // u16
inline constexpr u32 SHENTSIZE = 46;  // u16
inline constexpr u32 SHNUM = 48;      // u16

// Program header offsets and values.
inline constexpr u32 P_TYPE = 0;
inline constexpr u32 P_OFFSET = 4;
inline constexpr u32 P_VADDR = 8;
inline constexpr u32 P_PADDR = 12;
inline constexpr u32 P_FILESZ = 16;
inline constexpr u32 P_MEMSZ = 20;
inline constexpr u32 P_FLAGS = 24;
inline constexpr u32 PT_LOAD = 1;
inline constexpr u32 PF_X = 1;
inline constexpr u32 PF_W = 2;

// Section header offsets and values.
inline constexpr u32 SH_TYPE = 4;
inline constexpr u32 SH_OFFSET = 16;
inline constexpr u32 SH_SIZE = 20;
inline constexpr u32 SH_LINK = 24;
inline constexpr u32 SH_ENTSIZE = 36;
inline constexpr u32 SHT_SYMTAB = 2;

// Symbol offsets.
inline constexpr u32 ST_NAME = 0;
inline constexpr u32 ST_VALUE = 4;
inline constexpr u32 ST_SIZE = 8;

}  // namespace kestrune::elf32
