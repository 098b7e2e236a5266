// Differential runs: one input through the host build of the kernel and
// through the built image under the emulator, and what differs between
// the two.
//
// An input is a 40-byte prefix of what Multiboot2 leaves undefined at
// hand-over, followed by an input of fuzz_walk (input.hpp):
//
//   byte 0        bits 0-1  ESP: 0 zero, 1 the value of bytes 4..7,
//                           2 inside the boot information (its address +
//                           the value mod its length), 3 just below it
//                           (its address - 1 - the value mod 4096)
//                 bit 2     EFLAGS.DF set
//                 bit 3     EFLAGS.AC set
//                 bit 4     EFLAGS.NT set
//   bytes 1..3    unused
//   bytes 4..7    the ESP value, little-endian
//   bytes 8..27   ECX, EDX, ESI, EDI, EBP, little-endian
//   bytes 28..33  GDTR base (4 bytes) and limit (2 bytes)
//   bytes 34..39  IDTR base and limit
//   bytes 40..    the fuzz_walk input: magic, placement, boot information
//
// None of the prefix may change what the image does.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "emulator.hpp"
#include "input.hpp"

namespace kestrune::fuzz {

inline constexpr usize UNDEFINED_PREFIX_SIZE = 40;

struct DifferentialInput {
    HandOver hand_over;
    emulator::Undefined undefined;
};

std::optional<DifferentialInput> decode_differential(const u8* data, usize size);

// `walk_input` (an input of fuzz_walk) behind a prefix of `undefined`,
// whose ESP is taken as is (mode 1).
std::vector<u8> encode_differential(const emulator::Undefined& undefined,
                                    const std::vector<u8>& walk_input);

// Runs `input` through the host kernel and through `machine`; the first
// difference in console bytes, ending or record, described, or empty.
// `bi` is the image's record symbol.
std::string compare_runs(emulator::Machine& machine, const emulator::Symbol& bi,
                         const DifferentialInput& input);

}  // namespace kestrune::fuzz
