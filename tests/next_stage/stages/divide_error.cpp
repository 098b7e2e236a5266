// A next stage that divides by zero at the global label next_stage_fault,
// whose address the exception report's EIP must give.
#include "next_stage.hpp"

namespace entrypoint {

void next_stage(const kestrune::multiboot2::BootInfo&) {
    asm volatile(
        "xorl %%ecx, %%ecx\n"
        ".globl next_stage_fault\n"
        "next_stage_fault: divl %%ecx" ::
            : "eax", "ecx", "edx", "cc");
}

}  // namespace entrypoint
