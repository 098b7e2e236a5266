// Addresses and values as the tools' messages write them: hex with 0x.
#pragma once

#include <cstdio>
#include <string>

#include "util.hpp"

namespace kestrune::tools {

inline std::string hex(u64 value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace kestrune::tools
