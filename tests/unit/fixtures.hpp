// The boot information captured from real loaders, in tests/fixtures.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "bootinfo.hpp"

namespace testing_bootinfo {

// The whole file; a missing one fails the test that asked for it.
inline Bytes fixture(const std::string& name) {
    std::ifstream in(std::string(KESTRUNE_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace testing_bootinfo
