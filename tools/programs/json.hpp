// The few pieces of JSON the host tools write: numbers, byte strings and
// objects and arrays built of them. Every string is pure ASCII: a byte
// outside printable ASCII, and every byte of a text field may be any, is
// written as \u00XX, so each code point of the decoded string is one byte
// and a reader gets the exact bytes back (Python: value.encode("latin-1")).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util.hpp"

namespace kestrune::tools::json {

std::string number(u64 value);

// base + length as the exact integer it is, past 2^64 too.
std::string sum(u64 base, u64 length);

std::string boolean(bool value);

inline const std::string null = "null";

// The bytes as a JSON string: printable ASCII as itself (the quote and the
// backslash as \" and \\), every other byte as \u00XX.
std::string bytes(std::string_view text);
std::string bytes(const std::vector<u8>& raw);

// An object, its members in the order added; each value is JSON already.
struct Object {
    std::string text;
    Object& add(std::string_view key, const std::string& value);
    std::string done() const;
};

// An array of values that are JSON already.
std::string array(const std::vector<std::string>& values);

}  // namespace kestrune::tools::json
