// Whether the screen console may paint the framebuffer the boot information
// describes. It paints only where the boot information says the screen is,
// and refuses a framebuffer whose region, address to address + pitch x
// height, could be anything else: memory the kernel or the loader's boot
// information lives in, or RAM a memory map calls available. A refused
// framebuffer is never written: the screen stays as the loader left it.
#pragma once

#include "multiboot2.hpp"
#include "util.hpp"

namespace kestrune::arch::x86::screen {

// The kernel's own memory: the image is linked at 1 MiB, and its code,
// texts, statics, grid and stack all end well below 2 MiB (the image tests
// hold the screen image to it). A fixed range rather than the linker's, so
// that the host build decides exactly as the image does.
inline constexpr u64 KERNEL_MEMORY_START = 0x100000;
inline constexpr u64 KERNEL_MEMORY_END = 0x200000;

inline constexpr u64 ADDRESS_SPACE_END = u64{1} << 32;

enum class Refusal : u8 {
    none,
    no_framebuffer,
    indexed,           // type 0: a palette the console does not program
    zero_size,         // width or height 0
    depth,             // bits per pixel the console does not paint
    pitch,             // a pitch smaller than a row
    pixel_layout,      // an RGB channel empty or outside the pixel
    too_small,         // not one 8 x 16 character
    address_zero,      // starts at physical address 0
    past_4_gib,        // not wholly below 4 GiB
    kernel,            // overlaps the kernel's own memory
    boot_information,  // overlaps the boot information
    available_ram,     // overlaps RAM a memory map calls available
    untyped_map,       // a memory map whose entries are too short for a type
};

// The boot information as the walk left it: its structure at
// [boot_start, boot_end) (the end at most 4 GiB), every memory-map tag in
// it read again, only inside it.
Refusal check_screen(const multiboot2::BootInfo& info, u64 boot_start, u64 boot_end);

// What a refusal says, in words that follow "Screen not used: " (empty for
// none): what the build with COM1 and the screen writes on COM1 where it
// leaves the screen alone, and what the tools say.
util::ByteString refusal_words(Refusal refusal);

}  // namespace kestrune::arch::x86::screen
