// A next stage that marks where it ran: one line on the console, and what
// it was handed. The first stage's promise to a next stage is tested with it.
#pragma once

#include "multiboot2.hpp"

namespace marker {

// The line the marker writes, whole.
inline constexpr char LINE[] = "[INFO] next stage ran\n";

// How often next_stage() ran since the last reset, and the record it got.
extern int calls;
extern const kestrune::multiboot2::BootInfo* handed;

inline void reset() {
    calls = 0;
    handed = nullptr;
}

}  // namespace marker
