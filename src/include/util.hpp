// Fixed-width integers, byte strings and decimal digit fields: the few
// utilities every other module of the kernel is written with.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kestrune {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using usize = uintptr_t;

}  // namespace kestrune

namespace kestrune::util {

// A run of bytes by address and length; never zero-terminated. Texts of the
// kernel itself are addressed where they are linked. Strings kept from the
// boot information hold their physical address, which only the platform's
// physical-memory reads may dereference.
struct ByteString {
    usize address;
    usize length;
};

// A text of the kernel's own, without the terminating zero of its literal.
template <usize N>
inline ByteString text(const char (&literal)[N]) {
    return {reinterpret_cast<usize>(&literal[0]), N - 1};
}

// A number's decimal digits right-aligned in N positions, zero bytes in
// front; the value 0 is '0' in the first position. Written whole.
template <usize N>
struct DigitField {
    u8 bytes[N];
};

template <usize N>
inline ByteString bytes_of(const DigitField<N>& field) {
    return {reinterpret_cast<usize>(&field.bytes[0]), N};
}

DigitField<3> u8_as_u8_slice(u8 value);
DigitField<10> u32_as_u8_slice(u32 value);
DigitField<20> usize_as_u8_slice(u64 value);

// Length of a zero-terminated string in the boot information, scanning no
// further than `limit` (exclusive): a string with no zero byte before the
// limit ends there.
usize bounded_string_length(u64 start, u64 limit);

}  // namespace kestrune::util
