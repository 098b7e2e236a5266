#include "entry.hpp"

#include "panic.hpp"

namespace entrypoint {

// Left zero, so it takes no bytes in the image file: the loader clears it.
// Zero is absent for every field but the colour information's kind, which
// run() sets before anything can read the record.
kestrune::multiboot2::BootInfo BI;
const kestrune::multiboot2::RootTag* RT;
usize O;

void run(u32 magic, usize boot_info) {
    BI.color_info.kind = kestrune::multiboot2::EMPTY_BOOT_INFO.color_info.kind;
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
