/*
 * Builds JSON text directly in strings, with no document tree. Scalars and byte strings are turned
 * into finished JSON, which Object and array then join without looking inside, so a raw text must
 * pass through bytes first.
 */
#include "json.hpp"

#include <cstdio>

namespace kestrune::tools::json {

std::string number(u64 value) { return std::to_string(value); }

std::string sum(u64 base, u64 length) {
    const u64 low = base + length;
    // Unsigned addition wraps, and a wrapped result is always below `base`.
    if (low >= base) {
        return number(low);
    }
    // 2^64 + low, added digit by digit.
    const std::string two_64 = "18446744073709551616";
    const std::string add = std::to_string(low);
    // Adds from the rightmost digit. Base 2^64-1 and length 2 wrap to low 1 and give
    // 18446744073709551617.
    std::string out(two_64.size() + 1, '0');
    unsigned carry = 0;
    for (usize i = 0; i < out.size(); ++i) {
        unsigned digit = carry;
        if (i < two_64.size()) {
            digit += static_cast<unsigned>(two_64[two_64.size() - 1 - i] - '0');
        }
        if (i < add.size()) {
            digit += static_cast<unsigned>(add[add.size() - 1 - i] - '0');
        }
        out[out.size() - 1 - i] = static_cast<char>('0' + digit % 10);
        carry = digit / 10;
    }
    return out.substr(out.find_first_not_of('0'));
}

std::string boolean(bool value) { return value ? "true" : "false"; }

std::string bytes(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<u8>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c >= 0x20 && c < 0x7F) {
            out += ch;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned{c});
            out += escaped;
        }
    }
    return out + "\"";
}

std::string bytes(const std::vector<u8>& raw) {
    return bytes(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

Object& Object::add(std::string_view key, const std::string& value) {
    // An empty `text` marks the first member. The key is escaped here, the value is not.
    text += text.empty() ? "{" : ",";
    text += bytes(key);
    text += ":";
    text += value;
    return *this;
}

// The closing brace goes on a copy, so members can still be added afterwards.
std::string Object::done() const { return text.empty() ? "{}" : text + "}"; }

std::string array(const std::vector<std::string>& values) {
    std::string out = "[";
    for (usize i = 0; i < values.size(); ++i) {
        out += (i == 0 ? "" : ",") + values[i];
    }
    return out + "]";
}

}  // namespace kestrune::tools::json
