// The screen console build's step between the walk and the framebuffer
// report, in place of entry.cpp's weak one that does nothing: the walk has
// kept the framebuffer, and the structure holds every memory map the
// region is checked against.
//
// A build with COM1 as well (the PC image) says there, in one line, why a
// framebuffer it refuses is left alone: on a PC whose screen stays black,
// COM1 is where to look. The line goes to COM1 alone, so port 0xE9 gets
// exactly what every other build writes there.
#include "arch/x86/console_copy.hpp"
#include "arch/x86/output.hpp"
#include "entry.hpp"
#include "platform.hpp"

namespace entrypoint {

namespace screen = kestrune::arch::x86::screen;

void attach_screen() {
    const kestrune::u64 start = O;
    // The walk has read this size; its end, as the walk's, at most 4 GiB.
    const kestrune::u64 end = start + kestrune::platform::read_u32(start);
    const kestrune::u64 limit = screen::ADDRESS_SPACE_END;
    // The record's address hidden from the optimiser, as the console's is.
    const kestrune::multiboot2::BootInfo* info = &BI;
    asm("" : "+r"(info));
    const screen::Refusal refusal = screen::take_screen(*info, start, end < limit ? end : limit);
    if constexpr (kestrune::arch::x86::COPY_TO_COM1) {
        if (refusal != screen::Refusal::none) {
            namespace serial = kestrune::arch::x86::serial;
            using kestrune::util::text;
            serial::copy_console(text(kestrune::arch::x86::output::WARN_PREFIX));
            serial::copy_console(text("Screen not used: "));
            serial::copy_console(screen::refusal_words(refusal));
            serial::copy_console(text("\n"));
        }
    }
}

}  // namespace entrypoint
