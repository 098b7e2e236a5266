// The framebuffer a run of the screen console image may paint, found by the
// machine itself in the boot information it places, so that the write
// check does not take the kernel's word for it. The framebuffer is the last
// framebuffer tag inside the structure (the one the walk keeps: the
// structure ends where its total size says, or where the bytes placed do
// when that is sooner). Its whole
// region, address to address + pitch x height, is granted when:
//   - the tag is whole inside the structure, of type RGB or EGA text;
//   - width and height are non-zero, the pixel is 2 bytes of EGA text or
//     RGB of 15, 16, 24 or 32 bits, the pitch holds a row of them, and each
//     RGB field is non-empty and inside the pixel;
//   - the region starts above 0 and ends at 4 GiB at the latest;
//   - it overlaps no loadable segment of the image (its code, data and the
//     stack in its zero-filled part), nor the boot information (the bytes
//     placed, or as many as its total size says, whichever is more);
//   - it overlaps no range that a memory-map tag of the structure calls
//     available RAM (every entry wholly inside its tag; a map whose entries
//     are too short to have a type grants nothing).
// Anything else grants nothing, and every write outside the image's own
// writable memory stays a stray write.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "elf_image.hpp"
#include "multiboot2.hpp"
#include "util.hpp"

namespace kestrune::emulator {

// A granted range [start, end); empty (start == end) when nothing is.
struct Grant {
    u64 start;
    u64 end;
    std::string refusal;  // why nothing is granted, when there is a tag
    // The tag's geometry and field layout, as read from the structure.
    multiboot2::FramebufferInfo framebuffer;
    multiboot2::RGBColors fields;

    bool granted() const { return end > start; }
};

Grant framebuffer_grant(const Image& image, std::span<const u8> structure, u64 address);

// Whether `image` is the screen console image (it has its code): only its
// runs are granted a framebuffer.
bool has_screen_console(const Image& image);

}  // namespace kestrune::emulator
