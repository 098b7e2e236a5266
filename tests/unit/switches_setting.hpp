// The setting of the two build-time switches that one build of the switch
// tests expects to find in its kernel: "error1_exit1", "error0_exit1" and
// so on. It is named by CMake beside the kernel's own definitions, in a
// file of its own, so that the tests never read the switches themselves.
#pragma once

#include <string_view>

namespace testing_switches {

extern const std::string_view EXPECTED_SETTING;

}  // namespace testing_switches
