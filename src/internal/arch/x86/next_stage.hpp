// The next stage: where a kernel built on this one continues. The first
// stage has checked the hand-over, walked the boot information into `bi`
// and reported the framebuffer; it calls next_stage() once, with the
// kernel's own stack, GDT and interrupt table loaded and interrupts off,
// and stops with "kernel unexpectedly exited" if it returns.
//
// Everything a next stage needs comes with this header, by the include
// paths the kernel's own sources use: the record's types and the
// memory-map visit (multiboot2.hpp), the console writers
// (arch/x86/output.hpp) and the digit fields (util.hpp), and the seams
// to the machine (platform.hpp: port writes, physical-memory reads). A
// next stage that uses only these runs the same in the image and in the
// host tools.
//
// `bi` is the first stage's record, read-only: the first stage's statics
// are not the next stage's to write.
#pragma once

#include "arch/x86/output.hpp"
#include "arch/x86/ports.hpp"
#include "multiboot2.hpp"
#include "platform.hpp"
#include "util.hpp"

namespace entrypoint {

void next_stage(const kestrune::multiboot2::BootInfo& bi);

}  // namespace entrypoint
