// Differential runs of the screen console image: against the screen console
// build of the host kernel, which paints video memory placed where the
// boot information's framebuffer is, the image under the emulator's write
// check with the framebuffer the machine grants. The console bytes, the
// ending and the record must agree (compare_runs), and so must every byte
// of the framebuffer's painted rows.
#pragma once

#include <string>

#include "differential.hpp"

namespace kestrune::fuzz {

// Fuzzed framebuffers larger than this (their painted rows) are not run:
// small geometries keep the fuzzer fast; large ones have tests of their own.
inline constexpr u64 MAX_FUZZED_WINDOW = u64{256} * 1024;

// The painted rows' size of the framebuffer in `blob`, 0 for none.
u64 screen_window_size(const std::vector<u8>& blob);

std::string compare_screen_runs(emulator::Machine& machine, const emulator::Image& image,
                                const emulator::Symbol& bi, const DifferentialInput& input);

}  // namespace kestrune::fuzz
