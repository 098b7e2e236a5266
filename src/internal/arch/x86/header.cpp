// The Multiboot2 header, placed by the linker script at the very start of
// the code segment, 8-byte aligned, where boot loaders look for it.
#include "multiboot2.hpp"

namespace entrypoint {

[[gnu::used, gnu::section(".multiboot2")]] alignas(8) constexpr kestrune::multiboot2::Header
    MULTIBOOT2_HEADER = kestrune::multiboot2::make_header();

}  // namespace entrypoint
