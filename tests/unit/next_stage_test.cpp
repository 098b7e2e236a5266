// The first stage's promise to a next stage: it runs once, after the
// framebuffer report and before the final stop, with the first stage's own
// record, and nothing else comes between; a run that stops earlier never
// reaches it. Built with the marker next stage in place of the stock one.
#include <gtest/gtest.h>

#include <string>

#include "bootinfo.hpp"
#include "entry.hpp"
#include "marker_next_stage.hpp"

namespace {

using namespace testing_bootinfo;
namespace mb = kestrune::multiboot2;

// Tags start 8 bytes into a structure, so with this base the first tag's address in each expected
// stream is 0x10008.
constexpr u64 AT = 0x10000;

// Has to agree with the payload in cases(): 80 columns of 2 bytes give the pitch of 160, and 32 is
// the size of the whole tag, not of its payload.
std::string ega_report() {
    return debug_line("Framebuffer width: ", field(80, 10)) +
           debug_line("Framebuffer height: ", field(25, 10)) +
           debug_line("Framebuffer pitch: ", field(160, 10)) +
           debug_line("Framebuffer address: ", field(0xB8000, 20)) +
           debug_line("Framebuffer bpp: ", field(16, 3)) +
           debug_line("Framebuffer type: ", field(2, 3)) +
           debug_line("Framebuffer length: ", field(32, 20));
}

struct Case {
    const char* name;
    Bytes blob;
    u32 magic;
    std::string stream;  // the whole console of the run
    bool reaches_next_stage;
};

// The framebuffer case has to stay first, because IsHandedTheFirstStagesOwnRecord takes it with
// front().
std::vector<Case> cases() {
    const u32 magic = mb::MULTIBOOT2_BOOTLOADER_MAGIC;
    std::vector<Case> all;

    Builder framebuffer;
    add_tag(framebuffer, mb::TAG_FRAMEBUFFER,
            framebuffer_payload({0xB8000, 160, 80, 25, 16, 2}, {0}));
    add_end(framebuffer);
    const Bytes with_framebuffer = finish(framebuffer);
    // The framebuffer tag fills bytes 8 to 39, so the end tag is expected at AT + 40.
    all.push_back({"a framebuffer: the report, then the next stage", with_framebuffer, magic,
                   root_lines(static_cast<u32>(with_framebuffer.size()), AT) + "\n" +
                       tag_lines(AT + 8, mb::TAG_FRAMEBUFFER, 32) + "\n" +
                       tag_lines(AT + 40, mb::TAG_END, 8) + SUCCESS + ega_report() + marker::LINE +
                       FINAL,
                   true});

    Builder plain;
    add_tag(plain, mb::TAG_BASIC_MEMINFO, meminfo_payload(639, 129916));
    add_end(plain);
    const Bytes without_framebuffer = finish(plain);
    all.push_back({"no framebuffer: right after the success line", without_framebuffer, magic,
                   root_lines(static_cast<u32>(without_framebuffer.size()), AT) + "\n" +
                       tag_lines(AT + 8, mb::TAG_BASIC_MEMINFO, 16) + "\n" +
                       tag_lines(AT + 24, mb::TAG_END, 8) + SUCCESS + marker::LINE + FINAL,
                   true});

    // The tag claims 64 bytes but has no payload, and no end tag is added. Its header and the
    // unknown-type warning are still printed before the overrun is reported.
    Builder overrun;
    add_tag_sized(overrun, 77, 64, {});
    const Bytes overrunning = finish(overrun);
    all.push_back({"an overrun ends the walk: the next stage still runs", overrunning, magic,
                   root_lines(static_cast<u32>(overrunning.size()), AT) + "\n" +
                       tag_lines(AT + 8, 77, 64) + unknown_line(77) + "\n" + OVERRUN_ERROR +
                       OVERRUN_INFO + SUCCESS + marker::LINE + FINAL,
                   true});

    // The blob is the valid one from the first case, so the magic alone causes the stop, before
    // even the root lines are printed.
    all.push_back({"a wrong magic stops first", with_framebuffer, 0x2BADB002,
                   fatal("unknown bootloader"), false});

    // The size covers just the 8-byte header. The tag's lines come out before the refusal, and the
    // fatal line then stands in place of both the success line and the final stop.
    Builder bad;
    add_tag_sized(bad, mb::TAG_BASIC_MEMINFO, 8, {});
    add_end(bad);
    const Bytes refused = finish(bad);
    all.push_back({"a refused tag stops the walk", refused, magic,
                   root_lines(static_cast<u32>(refused.size()), AT) + "\n" +
                       tag_lines(AT + 8, mb::TAG_BASIC_MEMINFO, 8) +
                       fatal("size of basic memory information tag != 16"),
                   false});
    return all;
}

TEST(NextStage, RunsOnceBetweenTheReportAndTheFinalStop) {
    for (const Case& c : cases()) {
        // The marker's counter outlives a run, so without this the calls of earlier cases would
        // add up.
        marker::reset();
        const kestrune::host::Run run = kestrune::host::run_kernel(c.magic, AT, c.blob);
        ASSERT_FALSE(run.stray_read) << c.name;
        EXPECT_EQ(run.console, c.stream) << c.name;
        EXPECT_EQ(marker::calls, c.reaches_next_stage ? 1 : 0) << c.name;
    }
}

TEST(NextStage, IsHandedTheFirstStagesOwnRecord) {
    marker::reset();
    // Copied by value: the vector cases() returns is gone after this statement, and a reference
    // into it would dangle.
    const Case with_framebuffer = cases().front();
    kestrune::host::run_kernel(with_framebuffer.magic, AT, with_framebuffer.blob);
    ASSERT_EQ(marker::calls, 1);
    // The record itself, not a copy: what the walk kept, framebuffer and all.
    EXPECT_EQ(marker::handed, &entrypoint::BI);
    // The optional has to be present before its value means anything, so this check ends the test
    // if it is not.
    ASSERT_TRUE(entrypoint::BI.framebuffer_info.present);
    EXPECT_EQ(entrypoint::BI.framebuffer_info.value.address, 0xB8000u);
}

}  // namespace
