#include "entry.hpp"

#include "next_stage.hpp"
#include "panic.hpp"

namespace entrypoint {

// Absent everywhere from the moment the image is loaded, so a debugger at
// _start already reads a true record.
kestrune::multiboot2::BootInfo BI = kestrune::multiboot2::EMPTY_BOOT_INFO;
const kestrune::multiboot2::RootTag* RT;
usize O;

// The screen console build's screen_attach.cpp takes the screen here; the
// other builds have nothing to do between the walk and the report.
[[gnu::weak]] void attach_screen() {}

void run(u32 magic, usize boot_info) {
    O = boot_info;
    if (magic != kestrune::multiboot2::MULTIBOOT2_BOOTLOADER_MAGIC) {
        stop("unknown bootloader");
    }
    RT = reinterpret_cast<const kestrune::multiboot2::RootTag*>(boot_info);
    walk_tags();
    attach_screen();
    report_framebuffer();
    // A kernel built on this one continues in its next stage, with BI kept
    // and the framebuffer reported. When it returns, this stage has nothing
    // more to do, so it stops: "[FATAL] kernel unexpectedly exited" is the
    // end of a good run, the line that says control came back from
    // everything above.
    next_stage(BI);
    stop("kernel unexpectedly exited");
}

}  // namespace entrypoint
