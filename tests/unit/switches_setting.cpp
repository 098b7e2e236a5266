/*
 * Defines the expected setting from a macro; the included extern declaration gives the constant
 * external linkage.
 */
#include "switches_setting.hpp"

namespace testing_switches {

const std::string_view EXPECTED_SETTING = KESTRUNE_SWITCHES;

}  // namespace testing_switches
