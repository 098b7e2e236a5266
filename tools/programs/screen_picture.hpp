// What tools/replay --screen shows: the video memory the screen console
// build of the host kernel painted, as the picture the screen shows.
#pragma once

#include <vector>

#include "arch/x86/screen.hpp"
#include "multiboot2.hpp"
#include "util.hpp"

namespace kestrune::tools {

// The memory the kernel may paint for the framebuffer the walk keeps (the
// last framebuffer tag inside the structure, which ends where its total
// size says when that is before the bytes placed end), found in the structure
// before the run: the rows of its painted part, up to 4 GiB. Empty when
// there is no such tag or the region is too large to hold
// (`MAX_WINDOW_BYTES`); the kernel's check decides whether it is painted.
struct Window {
    u64 base;
    u64 size;
};
inline constexpr u64 MAX_WINDOW_BYTES = u64{1} << 30;

Window paint_window(const std::vector<u8>& structure);

// The painted part of the screen as 8-bit RGB: RGB pixels unpacked by
// their field positions and sizes, or EGA text cells drawn with the
// console's font and the 16-colour palette.
struct Picture {
    u32 width;
    u32 height;
    std::vector<u8> rgb;
};

Picture picture_of(const arch::x86::screen::Screen& screen, const multiboot2::RGBColors& fields,
                   const std::vector<u8>& video, u64 video_base);

}  // namespace kestrune::tools
