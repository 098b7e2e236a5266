// The record BI as the image holds it: the i686 layout of
// multiboot2::BootInfo, where pointer-width fields are 32 bits and a u64 is
// 4-byte aligned. image_layout_check.cpp holds these offsets against the
// i686 compiler's own layout of the record: it is compiled for the image's
// target, and the build fails if one of them is wrong.
#pragma once

#include "util.hpp"

namespace kestrune::tools::image_layout {

// Offsets from the record's start; `_PRESENT` is the optional's flag, a
// bool of one byte.
inline constexpr u32 BOOT_INFO_SIZE = 116;
inline constexpr u32 MEM_LOWER_PRESENT = 0;
inline constexpr u32 MEM_LOWER_VALUE = 4;
inline constexpr u32 MEM_UPPER_PRESENT = 8;
inline constexpr u32 MEM_UPPER_VALUE = 12;
inline constexpr u32 CMDLINE_PRESENT = 16;
inline constexpr u32 CMDLINE_ADDRESS = 20;
inline constexpr u32 CMDLINE_LENGTH = 24;
inline constexpr u32 MEMORY_MAP_PRESENT = 28;
inline constexpr u32 MEMORY_MAP_VERSION = 32;
inline constexpr u32 MEMORY_MAP_ENTRY_SIZE = 36;
inline constexpr u32 MEMORY_MAP_ENTRIES = 40;
inline constexpr u32 MEMORY_MAP_ENTRY_COUNT = 44;
inline constexpr u32 BOOTLOADER_NAME_PRESENT = 48;
inline constexpr u32 BOOTLOADER_NAME_ADDRESS = 52;
inline constexpr u32 BOOTLOADER_NAME_LENGTH = 56;
inline constexpr u32 FRAMEBUFFER_PRESENT = 60;
inline constexpr u32 FRAMEBUFFER_TAG_TYPE = 64;
inline constexpr u32 FRAMEBUFFER_LENGTH = 68;
inline constexpr u32 FRAMEBUFFER_ADDRESS = 72;  // u64
inline constexpr u32 FRAMEBUFFER_PITCH = 80;
inline constexpr u32 FRAMEBUFFER_WIDTH = 84;
inline constexpr u32 FRAMEBUFFER_HEIGHT = 88;
inline constexpr u32 FRAMEBUFFER_BPP = 92;
inline constexpr u32 FRAMEBUFFER_FB_TYPE = 93;
inline constexpr u32 FRAMEBUFFER_RESERVED = 94;
inline constexpr u32 COLOR_KIND = 96;
inline constexpr u32 COLOR_NUM_COLORS = 100;
inline constexpr u32 COLOR_PALETTE = 104;
inline constexpr u32 COLOR_RGB = 108;  // six bytes, in the record's order

}  // namespace kestrune::tools::image_layout
