// An example next stage: the sum of the memory the loader's memory map
// calls available, in bytes, as one line on the console before the first
// stage's final stop:
//
//     [INFO] Available memory in bytes: 133688320
//
// (GRUB BIOS in QEMU with 128 MiB; the digit field's zero bytes in front,
// as every number the kernel writes). To run it, copy this file over
// src/next_stage/next_stage.cpp and boot: make run, tools/replay,
// tools/emulate.
#include "next_stage.hpp"

namespace entrypoint {

namespace mb = kestrune::multiboot2;
namespace output = kestrune::arch::x86::output;
using kestrune::u64;

void next_stage(const mb::BootInfo& bi) {
    if (!bi.memory_map.present) {
        return;
    }
    u64 available = 0;
    mb::MemoryMapCursor cursor = mb::map_cursor(bi.memory_map.value);
    mb::MemoryMapEntry entry;
    while (mb::next_entry(cursor, entry)) {
        if (entry.type != mb::MEMORY_AVAILABLE) {
            continue;
        }
        // The loader's lengths are not to be trusted: the sum stops at the
        // largest u64 rather than wrap.
        const u64 room = ~u64{0} - available;
        available += entry.length < room ? entry.length : room;
    }
    output::sinfos(kestrune::util::text("Available memory in bytes: "));
    output::sdebugbnpln(kestrune::util::bytes_of(kestrune::util::usize_as_u8_slice(available)));
}

}  // namespace entrypoint
