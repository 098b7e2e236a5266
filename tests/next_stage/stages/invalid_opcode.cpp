// A next stage that faults at once: an invalid opcode at the global label
// next_stage_fault, whose address the exception report's EIP must give.
#include "next_stage.hpp"

namespace entrypoint {

void next_stage(const kestrune::multiboot2::BootInfo&) {
    asm volatile(".globl next_stage_fault\nnext_stage_fault: ud2");
}

}  // namespace entrypoint
