// The Multiboot (version 1) structures the test loader is started with:
// its own image header, the hand-over, and the parts of the boot
// information it reads (command line, modules, memory map).
#pragma once

#include "util.hpp"

namespace test_loader::multiboot1 {

using kestrune::u32;

inline constexpr u32 HEADER_MAGIC = 0x1BADB002;
// The magic a version 1 loader leaves in EAX.
inline constexpr u32 BOOTLOADER_MAGIC = 0x2BADB002;

// Header flags: modules page-aligned, memory information wanted.
inline constexpr u32 HEADER_PAGE_ALIGN = 1u << 0;
inline constexpr u32 HEADER_MEMORY_INFO = 1u << 1;

struct Header {
    u32 magic;
    u32 flags;
    u32 checksum;
};
static_assert(sizeof(Header) == 12);

// Which of the information's fields are valid.
inline constexpr u32 INFO_MEMORY = 1u << 0;
inline constexpr u32 INFO_CMDLINE = 1u << 2;
inline constexpr u32 INFO_MODULES = 1u << 3;
inline constexpr u32 INFO_MEMORY_MAP = 1u << 6;

// Byte offsets of the fields read from the boot information.
inline constexpr u32 INFO_FLAGS = 0;
inline constexpr u32 INFO_MEM_LOWER = 4;  // KiB from 0
inline constexpr u32 INFO_MEM_UPPER = 8;  // KiB from 1 MiB
inline constexpr u32 INFO_CMDLINE_ADDRESS = 16;
inline constexpr u32 INFO_MODS_COUNT = 20;
inline constexpr u32 INFO_MODS_ADDRESS = 24;
inline constexpr u32 INFO_MMAP_LENGTH = 44;
inline constexpr u32 INFO_MMAP_ADDRESS = 48;

// One module: [start, end) and its zero-terminated string.
inline constexpr u32 MODULE_START = 0;
inline constexpr u32 MODULE_END = 4;
inline constexpr u32 MODULE_ENTRY_BYTES = 16;

// One memory-map entry; `size` counts the bytes after itself.
inline constexpr u32 MMAP_SIZE = 0;
inline constexpr u32 MMAP_BASE = 4;     // u64
inline constexpr u32 MMAP_LENGTH = 12;  // u64
inline constexpr u32 MMAP_TYPE = 20;
inline constexpr u32 MMAP_AVAILABLE = 1;

}  // namespace test_loader::multiboot1
