// Numbers on a command line, read the way every kestrune tool reads them:
// hex with 0x (or 0X), or decimal digits; no sign, no spaces, nothing
// after. A decimal with leading zeros is decimal (010 is ten, never octal).
#pragma once

#include <optional>
#include <string_view>

#include "util.hpp"

namespace kestrune::tools {

// The value `text` spells, when it is a number as above and at most `max`.
constexpr std::optional<u64> parse_number(std::string_view text, u64 max) {
    u64 base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    u64 value = 0;
    for (const char c : text) {
        u64 digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<u64>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<u64>(c - 'a') + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<u64>(c - 'A') + 10;
        } else {
            return std::nullopt;
        }
        if (value > (max - digit) / base) {
            return std::nullopt;
        }
        value = value * base + digit;
    }
    return value;
}

}  // namespace kestrune::tools
