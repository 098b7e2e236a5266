// The screen console build's step between the walk and the framebuffer
// report, in place of entry.cpp's weak one that does nothing: the walk has
// kept the framebuffer, and the structure holds every memory map the
// region is checked against.
#include "arch/x86/screen.hpp"
#include "entry.hpp"
#include "platform.hpp"

namespace entrypoint {

void attach_screen() {
    const kestrune::u64 start = O;
    // The walk has read this size; its end, as the walk's, at most 4 GiB.
    const kestrune::u64 end = start + kestrune::platform::read_u32(start);
    const kestrune::u64 limit = kestrune::arch::x86::screen::ADDRESS_SPACE_END;
    // The record's address hidden from the optimiser, as the console's is.
    const kestrune::multiboot2::BootInfo* info = &BI;
    asm("" : "+r"(info));
    kestrune::arch::x86::screen::take_screen(*info, start, end < limit ? end : limit);
}

}  // namespace entrypoint
