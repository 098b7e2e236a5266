// The Multiboot2 header of the screen console build: the default header's
// fields with a framebuffer request tag before the end tag. Placed like the
// default one, at the very start of the code segment.
#include "multiboot2.hpp"

namespace entrypoint {

[[gnu::used, gnu::section(".multiboot2")]] alignas(8) constexpr kestrune::multiboot2::ScreenHeader
    MULTIBOOT2_HEADER = kestrune::multiboot2::make_screen_header();

}  // namespace entrypoint
