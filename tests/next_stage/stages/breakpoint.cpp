// A next stage that stops at a breakpoint: an int3 at the global label
// next_stage_fault.
#include "next_stage.hpp"

namespace entrypoint {

void next_stage(const kestrune::multiboot2::BootInfo&) {
    asm volatile(".globl next_stage_fault\nnext_stage_fault: int3");
}

}  // namespace entrypoint
