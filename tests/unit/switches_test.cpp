// The overrun path as the two build-time switches set it. This file is built
// against the kernel once per setting of the switches; whatever the setting,
// the walk ends at the overrun, the success line follows, and nothing
// outside the structure is read.
#include <gtest/gtest.h>

#include <string>

#include "bootinfo.hpp"
#include "entry.hpp"

namespace {

using namespace testing_bootinfo;
namespace mb = kestrune::multiboot2;

constexpr bool ERROR_LINE = CONFIG_PREUSER_ERROR_ON_INVALID_LENGTH != 0;
constexpr bool EXIT_LINE = CONFIG_PREUSER_EXIT_LOOP_ON_INVALID_LENGTH != 0;

TEST(OverrunSwitches, TheLinesTheSettingAsksForThenTheSuccessLine) {
    const std::string overrun =
        std::string(ERROR_LINE ? OVERRUN_ERROR : "") + (EXIT_LINE ? OVERRUN_INFO : "");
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
