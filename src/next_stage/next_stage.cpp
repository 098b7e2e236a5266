// Your kernel starts here. The first stage has checked the hand-over,
// walked the boot information into `bi` and reported the framebuffer;
// when this function returns, it writes "[FATAL] kernel unexpectedly
// exited" and halts. Every .cpp file in this folder is built into the
// images (build/kestrune.elf and its boot image, and the serial, screen
// and pc builds) and into tools/replay; the first stage's own tests never
// link this folder. next_stage.hpp lists what you may use; docs/next-stage.md
// shows a worked example.
#include "next_stage.hpp"

namespace entrypoint {

void next_stage([[maybe_unused]] const kestrune::multiboot2::BootInfo& bi) {}

}  // namespace entrypoint
