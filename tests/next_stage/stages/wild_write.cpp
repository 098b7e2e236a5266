// A next stage that writes through a wild pointer, at the global label
// next_stage_fault: below 4 GiB where neither the image nor the boot
// information lies (and where a host process has nothing mapped).
#include "next_stage.hpp"

namespace entrypoint {

void next_stage(const kestrune::multiboot2::BootInfo&) {
    asm volatile(
        "movl $0xFFFFF000, %%eax\n"
        ".globl next_stage_fault\n"
        "next_stage_fault: movl $1, (%%eax)" ::
            : "eax", "memory");
}

}  // namespace entrypoint
