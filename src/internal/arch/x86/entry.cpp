#include "entry.hpp"

#include "panic.hpp"

namespace entrypoint {

// Absent everywhere from the moment the image is loaded, so a debugger at
// _start already reads a true record.
kestrune::multiboot2::BootInfo BI = kestrune::multiboot2::EMPTY_BOOT_INFO;
const kestrune::multiboot2::RootTag* RT;
usize O;

void run(u32 magic, usize boot_info) {
    O = boot_info;
    if (magic != kestrune::multiboot2::MULTIBOOT2_BOOTLOADER_MAGIC) {
        stop("unknown bootloader");
    }
    RT = reinterpret_cast<const kestrune::multiboot2::RootTag*>(boot_info);
    walk_tags();
    report_framebuffer();
    stop("kernel unexpectedly exited");
}

}  // namespace entrypoint
