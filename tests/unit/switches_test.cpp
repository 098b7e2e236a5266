// The overrun path as the two build-time switches set it. This file is built
// against the kernel once per setting of the switches; whatever the setting,
// the walk ends at the overrun, the success line follows, and nothing
// outside the structure is read.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "bootinfo.hpp"
#include "entry.hpp"
#include "switches_setting.hpp"

namespace {

using namespace testing_bootinfo;
namespace mb = kestrune::multiboot2;

// The lines each setting writes at an overrun, spelled out. Which setting
// this build has is the test's own (EXPECTED_SETTING, named in CMake beside
// the kernel's definitions), never the switches the kernel was built with:
// a switch that reached the kernel wrongly shows as a difference.
struct Setting {
    std::string_view name;
    std::string_view overrun;
};

constexpr Setting SETTINGS[] = {
    {"error1_exit1",
     "[ERROR] Current tag length would put pointer out-of-bounds; "
     "CONFIG_PREUSER_ERROR_ON_INVALID_LENGTH is set, continuing\n"
     "[INFO] Exiting loop as current tag length would put pointer out-of-bounds "
     "and CONFIG_PREUSER_EXIT_LOOP_ON_INVALID_LENGTH is set\n"},
    {"error1_exit0",
     "[ERROR] Current tag length would put pointer out-of-bounds; "
     "CONFIG_PREUSER_ERROR_ON_INVALID_LENGTH is set, continuing\n"},
    {"error0_exit1",
     "[INFO] Exiting loop as current tag length would put pointer out-of-bounds "
     "and CONFIG_PREUSER_EXIT_LOOP_ON_INVALID_LENGTH is set\n"},
    {"error0_exit0", ""},
};

TEST(OverrunSwitches, TheLinesTheSettingAsksForThenTheSuccessLine) {
    const Setting* setting = nullptr;
    for (const Setting& s : SETTINGS) {
        if (s.name == testing_switches::EXPECTED_SETTING) {
            setting = &s;
        }
    }
    ASSERT_NE(setting, nullptr) << "no expected lines for " << testing_switches::EXPECTED_SETTING;
    const std::string overrun(setting->overrun);
    struct Case {
        const char* name;
        u32 type;
        u32 size;
        Bytes payload;
    };
    const Case cases[] = {
        {"last tag ending at the end", mb::TAG_BASIC_MEMINFO, 16, meminfo_payload(1, 2)},
        {"jump over an end tag", 42, 16, {0, 0, 0, 0, 8, 0, 0, 0}},
        {"size far past the end", 42, 0xFFFFFFFFu, {0, 0, 0, 0, 8, 0, 0, 0}},
        {"command line past the end", mb::TAG_CMDLINE, 4096, text_bytes("abcdefgh")},
    };
    constexpr u64 FOUR_GIB = u64{1} << 32;
    for (const Case& c : cases) {
        Builder b;
        add_tag_sized(b, c.type, c.size, c.payload);
        const Bytes blob = finish(b);
        for (u64 address : {u64{0x10000}, FOUR_GIB - blob.size()}) {
            const kestrune::host::Run run = boot(address, blob);
            EXPECT_FALSE(run.stray_read) << c.name;
            const std::string warning = c.type == 42 ? unknown_line(42) : "";
            EXPECT_EQ(run.console, root_lines(24, address) + "\n" +
                                       tag_lines(address + 8, c.type, c.size) + warning + "\n" +
                                       overrun + SUCCESS + FINAL)
                << c.name << " at " << address;
        }
    }
}

}  // namespace
