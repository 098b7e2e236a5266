#include "util.hpp"

#include "platform.hpp"

namespace kestrune::util {
namespace {

constexpr usize USIZE_MAX = ~usize{0};

// Divides a 64-bit value by 10 with 32-bit operations only, 16 bits at a
// time, so the i686 image needs no runtime library routine for it. Each
// partial dividend stays below 10 * 2^16 and fits 32 bits.
constexpr u64 divide_by_10(u64 value, u32& remainder) {
    u32 high = static_cast<u32>(value >> 32);
    u32 low = static_cast<u32>(value);
    u32 quotient_high = high / 10;
    u32 rest = high % 10;
    u32 part = (rest << 16) | (low >> 16);
    u32 quotient_mid = part / 10;
    rest = part % 10;
    part = (rest << 16) | (low & 0xFFFFu);
    u32 quotient_low = part / 10;
    remainder = part % 10;
    return (static_cast<u64>(quotient_high) << 32) | (quotient_mid << 16) | quotient_low;
}

template <usize N>
constexpr DigitField<N> digits(u64 value) {
    DigitField<N> field{};
    if (value == 0) {
        field.bytes[0] = '0';
        return field;
    }
    usize i = N;
    // Digits beyond the low 32 bits' reach take the 64-bit division; the
    // rest, all of most values, one 32-bit division each. The last digit
    // needs no division.
    while (value > 0xFFFFFFFFu) {
        u32 digit = 0;
        value = divide_by_10(value, digit);
        field.bytes[--i] = static_cast<u8>('0' + digit);
    }
    u32 low = static_cast<u32>(value);
    while (low > 9) {
        field.bytes[--i] = static_cast<u8>('0' + low % 10);
        low /= 10;
    }
    field.bytes[--i] = static_cast<u8>('0' + low);
    return field;
}

}  // namespace

DigitField<3> u8_as_u8_slice(u8 value) { return digits<3>(value); }
DigitField<10> u32_as_u8_slice(u32 value) { return digits<10>(value); }
DigitField<20> usize_as_u8_slice(u64 value) { return digits<20>(value); }

usize bounded_string_length(u64 start, u64 limit) {
    // Counted in pointer width, one register on the image: no string in the
    // address space is longer.
    const u64 room = start < limit ? limit - start : 0;
    const usize most = room < USIZE_MAX ? static_cast<usize>(room) : USIZE_MAX;
    usize length = 0;
    while (length < most && platform::read_u8(start + length) != 0) {
        ++length;
    }
    return length;
}

}  // namespace kestrune::util
