// The stock next stage: nothing. Every test of the first stage links this
// one, never the user's in src/next_stage/, so that what a kernel built on
// this one adds there cannot change what the first stage's tests see. As
// one program under link-time optimisation, the call to it disappears.
#include "next_stage.hpp"

namespace entrypoint {

void next_stage(const kestrune::multiboot2::BootInfo&) {}

}  // namespace entrypoint
