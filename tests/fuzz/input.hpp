// How a fuzz input becomes one hand-over: the magic in EAX, the address in
// EBX and the boot information placed there.
//
// An input is an 8-byte prefix followed by the boot information:
//
//   byte 0      control
//                 bits 0-1  placement: 0 or 1 low, 2 near 4 GiB, 3 anywhere
//                 bits 2-3  3: the magic is bytes 4..7; otherwise the right one
//                 bit 4     near 4 GiB only: the structure claims to reach
//                           past 4 GiB (see below)
//   bytes 1..3  placement parameter P, 24 bits, little-endian
//   bytes 4..7  magic, little-endian, used only when bits 2-3 ask for it
//   bytes 8..   the boot information
//
// The boot information's total_size (its first four bytes) is overwritten
// with its real length, so the structure the kernel is told about is
// exactly the memory that exists: any read outside it traps. A body
// shorter than four bytes is padded with zeros to four. Placements, all
// 8-byte aligned, with L the body's length rounded up to 8:
//
//   low       0x1000 + 8 * (P mod 2^21), so 0x1000 up to just above 16 MiB;
//   near top  2^32 - 8 * (P mod 256) - L: the structure ends at most 2040
//             bytes below 4 GiB, exactly at it when P mod 256 is 0 and the
//             length is a multiple of 8;
//   anywhere  P * 256, at least 0x1000, moved down so that it ends by 4 GiB.
//
// A structure that claims to reach past 4 GiB (control bit 4, near 4 GiB)
// is padded with zeros to a multiple of 8 and placed to end exactly at
// 4 GiB; its total_size is then its length + 1 + (P >> 8): all of it that a
// 32-bit address space holds is there, and the rest of its claim is not.
//
// An input shorter than the prefix is not a hand-over and is skipped.
#pragma once

#include <optional>
#include <vector>

#include "util.hpp"

namespace kestrune::fuzz {

inline constexpr usize PREFIX_SIZE = 8;

inline constexpr u64 LOW_FIRST = 0x1000;
inline constexpr u64 LOW_SLOTS = u64{1} << 21;
inline constexpr u64 LOW_LAST = LOW_FIRST + 8 * (LOW_SLOTS - 1);
inline constexpr u64 ADDRESS_SPACE_END = u64{1} << 32;

enum Placement : u8 {
    PLACE_LOW = 0,
    PLACE_NEAR_TOP = 2,
    PLACE_ANYWHERE = 3,
};

inline constexpr u8 OWN_MAGIC = 0x0C;         // control bits 2-3 both set
inline constexpr u8 CLAIMS_PAST_4GIB = 0x10;  // control bit 4

struct HandOver {
    u32 magic;
    u64 address;
    std::vector<u8> blob;  // what is placed, its total_size field included
    u32 total_size;        // as declared: the blob's length, or more when
                           // the blob ends at 4 GiB and claims past it
};

std::optional<HandOver> decode(const u8* data, usize size);

// The input that decodes to `blob` placed by `control` and `parameter`.
std::vector<u8> encode(u8 control, u32 parameter, u32 magic, const std::vector<u8>& blob);

// Inputs for a blob at a given address (exactly, when it is a low one or a
// multiple of 256) and ending exactly at 4 GiB.
std::vector<u8> encode_at(u64 address, const std::vector<u8>& blob);
std::vector<u8> encode_at_top(const std::vector<u8>& blob);

}  // namespace kestrune::fuzz
