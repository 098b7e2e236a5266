// A next stage that never returns: it writes its line, then spins.
#include "next_stage.hpp"

namespace entrypoint {

void next_stage(const kestrune::multiboot2::BootInfo&) {
    kestrune::arch::x86::output::sinfos(kestrune::util::text("next stage spins"));
    kestrune::arch::x86::output::snewline();
    for (;;) {
        asm volatile("pause");
    }
}

}  // namespace entrypoint
