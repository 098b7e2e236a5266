// The run of the kernel from the hand-over to the final stop, and the
// statics it keeps for its whole life.
#pragma once

#include "multiboot2.hpp"
#include "util.hpp"

namespace entrypoint {

using kestrune::u32;
using kestrune::usize;

// What the walk understood of the boot information; written only by it.
extern kestrune::multiboot2::BootInfo BI;
// The boot information's fixed header, as handed over in EBX.
extern const kestrune::multiboot2::RootTag* RT;
// The same address as a number.
extern usize O;

// Everything after the hand-over: records the boot information's address,
// checks the magic, walks, reports, stops. `_start` calls it with EAX and
// EBX as the boot loader left them.
[[noreturn]] void run(u32 magic, usize boot_info);

void walk_tags();
// Between the walk and the report: where a console device that needs the
// walk's record (the screen) starts.
void attach_screen();
void report_framebuffer();

}  // namespace entrypoint
