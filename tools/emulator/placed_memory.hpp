// What each run maps beside the image: the pages of the structure it
// places, and those of the framebuffer the machine grants it. A mapping is
// kept from one run to the next when the pages are the same.
#pragma once

#include <span>

#include "machine_state.hpp"

namespace kestrune::emulator {

// Maps the pages of the run's granted range [start, end) that the image
// does not hold as device memory on both engines; false when the engine
// refuses.
bool map_granted(Machine& m, u64 start, u64 end);

// Maps the pages of the structure's `size` bytes at `address` that neither
// the image nor the granted range holds: ordinary memory on the counted
// engine; on the fast one, memory where a page lies wholly inside the
// structure and device memory elsewhere. False when the engine refuses.
bool map_structure(Machine& m, u64 address, u64 size);

// Writes `bytes` at `address` into whatever memory is mapped there: the
// image's, the structure's pages, the granted pages.
void place_bytes(Machine& m, u64 address, std::span<const u8> bytes);

}  // namespace kestrune::emulator
