// Decimal digit fields: exact bytes at each width, 0 standing first, maxima.
#include <gtest/gtest.h>

#include <string>

#include "util.hpp"

namespace {

using namespace kestrune;

template <usize N>
std::string bytes(const util::DigitField<N>& field) {
    return std::string(reinterpret_cast<const char*>(field.bytes), N);
}

struct DigitCase {
    u64 value;
    std::string u8_field;   // when the value fits 8 bits
    std::string u32_field;  // when it fits 32 bits
    std::string u64_field;
};

using namespace std::string_literals;

const DigitCase CASES[] = {
    {0, "0\0\0"s, "0\0\0\0\0\0\0\0\0\0"s, "0"s + std::string(19, '\0')},
    {7,
     "\0\0"
     "7"s,
     std::string(9, '\0') + "7", std::string(19, '\0') + "7"},
    {10,
     "\0"
     "10"s,
     std::string(8, '\0') + "10", std::string(18, '\0') + "10"},
    {118, "118", std::string(7, '\0') + "118", std::string(17, '\0') + "118"},
    {255, "255", std::string(7, '\0') + "255", std::string(17, '\0') + "255"},
    {512, "", std::string(7, '\0') + "512", std::string(17, '\0') + "512"},
    {1000000000, "", "1000000000", std::string(10, '\0') + "1000000000"},
    {0xFFFFFFFFu, "", "4294967295", std::string(10, '\0') + "4294967295"},
    // Above 32 bits: every 16-bit piece of the divide carries.
    {0x100000000u, "", "", std::string(10, '\0') + "4294967296"},
    {10000000000000000000u, "", "", "10000000000000000000"},
    {0xFFFFFFFFFFFFFFFFu, "", "", "18446744073709551615"},
};

TEST(DigitFields, ExactBytesAtEveryWidth) {
    for (const DigitCase& c : CASES) {
        if (!c.u8_field.empty()) {
            EXPECT_EQ(bytes(util::u8_as_u8_slice(static_cast<u8>(c.value))), c.u8_field) << c.value;
        }
        if (!c.u32_field.empty()) {
            EXPECT_EQ(bytes(util::u32_as_u8_slice(static_cast<u32>(c.value))), c.u32_field)
                << c.value;
        }
        EXPECT_EQ(bytes(util::usize_as_u8_slice(c.value)), c.u64_field) << c.value;
    }
}

// Every value of the two narrow widths, and a sweep across the wide one,
// against the decimal text of the standard library.
TEST(DigitFields, AgreeWithDecimalTextAcrossTheRange) {
    auto expected = [](u64 value, usize width) {
        const std::string digits = std::to_string(value);
        return value == 0 ? "0" + std::string(width - 1, '\0')
                          : std::string(width - digits.size(), '\0') + digits;
    };
    for (u32 v = 0; v <= 255; ++v) {
        ASSERT_EQ(bytes(util::u8_as_u8_slice(static_cast<u8>(v))), expected(v, 3)) << v;
    }
    u64 v = 1;
    for (int i = 0; i < 160; ++i, v = v * 3 + 7) {
        ASSERT_EQ(bytes(util::usize_as_u8_slice(v)), expected(v, 20)) << v;
        if (v <= 0xFFFFFFFFu) {
            ASSERT_EQ(bytes(util::u32_as_u8_slice(static_cast<u32>(v))), expected(v, 10)) << v;
        }
    }
}

}  // namespace
