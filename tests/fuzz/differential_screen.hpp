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

// Whether the framebuffer in `blob` placed at `address` is small enough
// to fuzz: the host's video memory for it, and the region the machine
// grants, at most MAX_FUZZED_WINDOW.
bool small_enough(const emulator::Image& image, const std::vector<u8>& blob, u64 address);

std::string compare_screen_runs(emulator::Machine& machine, const emulator::Image& image,
                                const emulator::Symbol& bi, const DifferentialInput& input);

}  // namespace kestrune::fuzz
