// The marker next stage, written as a user writes one: through the console
// writers next_stage.hpp gives.
#include "marker_next_stage.hpp"

#include "next_stage.hpp"

namespace marker {

int calls = 0;
const kestrune::multiboot2::BootInfo* handed = nullptr;

}  // namespace marker

namespace entrypoint {

void next_stage(const kestrune::multiboot2::BootInfo& bi) {
    ++marker::calls;
    marker::handed = &bi;
    kestrune::arch::x86::output::sinfos(kestrune::util::text("next stage ran"));
    kestrune::arch::x86::output::snewline();
}

}  // namespace entrypoint
