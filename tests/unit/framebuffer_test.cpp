// The framebuffer report: seven lines from the record, or none.
#include <gtest/gtest.h>

#include <string>

#include "bootinfo.hpp"
#include "entry.hpp"

namespace {

using namespace testing_bootinfo;
namespace mb = kestrune::multiboot2;

// Builds the expected text from the record alone, so a missing, extra or swapped line shows as a
// string mismatch. The second argument of field is the number of positions: 10 for width, height
// and pitch, 20 for address and length, 3 for bpp and type. Unused positions are zero bytes in
// front, so 80 in 10 positions is eight zero bytes and then "80".
std::string report(const mb::FramebufferInfo& fb) {
    return debug_line("Framebuffer width: ", field(fb.width, 10)) +
           debug_line("Framebuffer height: ", field(fb.height, 10)) +
           debug_line("Framebuffer pitch: ", field(fb.pitch, 10)) +
           debug_line("Framebuffer address: ", field(fb.address, 20)) +
           debug_line("Framebuffer bpp: ", field(fb.bpp, 3)) +
           debug_line("Framebuffer type: ", field(fb.fb_type, 3)) +
           debug_line("Framebuffer length: ", field(fb.length, 20));
}

// The report reads the record and nothing else: no memory is placed.
std::string reported(const mb::BootInfo& bi) {
    entrypoint::BI = bi;
    kestrune::host::place_memory(0, {});
    // Without this the second case would find the first case's report still in front of its own.
    kestrune::host::reset_console();
    entrypoint::report_framebuffer();
    return kestrune::host::console();
}

TEST(FramebufferReport, SevenLinesInOrderFromTheRecord) {
    // Values stand in record order, not report order: tag type, length, address, pitch, width,
    // height, bpp, type, reserved. The 80 in fifth place is the width, which the report prints
    // first.
    const mb::FramebufferInfo cases[] = {
        {8, 32, 0xB8000, 160, 80, 25, 16, 2, 0},
        {8, 38, 0xFD000000, 4096, 1024, 768, 32, 1, 0},
        // An address above 4 GiB fills the 20 positions with its digits.
        {8, 82, 0xFFFFFFFFFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 255, 0, 0xFF},
        {8, 0xFFFFFFFFu, 0x100000000u, 0, 0, 0, 0, 0, 0},
    };
    for (const mb::FramebufferInfo& fb : cases) {
        mb::BootInfo bi = mb::EMPTY_BOOT_INFO;
        bi.framebuffer_info = {true, fb};
        const mb::BootInfo before = bi;
        EXPECT_EQ(reported(bi), report(fb)) << fb.address;
        EXPECT_EQ(describe(entrypoint::BI), describe(before));
    }
}

TEST(FramebufferReport, EgaTextLinesByteForByte) {
    mb::BootInfo bi = mb::EMPTY_BOOT_INFO;
    bi.framebuffer_info = {true, {8, 32, 0xB8000, 160, 80, 25, 16, 2, 0}};
    using namespace std::string_literals;
    const std::string z7(7, '\0');
    // The s suffix keeps zero bytes that a plain C string would end at. Digits get a literal of
    // their own because a zero escape followed by 25 would be read as one octal escape. The
    // address 0xB8000 is 753664, six digits after 14 zero bytes.
    EXPECT_EQ(reported(bi),
              "[DEBUG] Framebuffer width: \0\0\0\0\0\0\0\0"
              "80\n"s +
                  "[DEBUG] Framebuffer height: \0\0\0\0\0\0\0\0"
                  "25\n"s +
                  "[DEBUG] Framebuffer pitch: " + z7 + "160\n" +
                  "[DEBUG] Framebuffer address: " + std::string(14, '\0') + "753664\n" +
                  "[DEBUG] Framebuffer bpp: \0"
                  "16\n"s +
                  "[DEBUG] Framebuffer type: \0\0"
                  "2\n"s +
                  "[DEBUG] Framebuffer length: " + std::string(18, '\0') + "32\n");
}

TEST(FramebufferReport, NothingWithoutAFramebuffer) {
    mb::BootInfo bi = mb::EMPTY_BOOT_INFO;
    // Colour information alone does not make a report.
    bi.color_info.kind = mb::EGAText;
    EXPECT_EQ(reported(bi), "");
}

TEST(FramebufferReport, ComesBetweenTheSuccessLineAndTheFinalStop) {
    Builder b;
    add_tag(b, mb::TAG_FRAMEBUFFER, framebuffer_payload({0xB8000, 160, 80, 25, 16, 2}, {0}));
    add_end(b);
    const Bytes blob = finish(b);
    const kestrune::host::Run run = boot(0x10000, blob);
    ASSERT_FALSE(run.stray_read);
    const std::string tail = SUCCESS + report({8, 32, 0xB8000, 160, 80, 25, 16, 2, 0}) + FINAL;
    // The sizes are unsigned, so a console shorter than the tail would wrap the subtraction below
    // and make substr throw.
    ASSERT_GE(run.console.size(), tail.size());
    EXPECT_EQ(run.console.substr(run.console.size() - tail.size()), tail);

    // The same boot without the tag: the final stop must follow the success line directly.
    Builder none;
    add_end(none);
    const kestrune::host::Run plain = boot(0x10000, finish(none));
    const std::string plain_tail = SUCCESS + FINAL;
    EXPECT_EQ(plain.console.substr(plain.console.size() - plain_tail.size()), plain_tail);
}

}  // namespace
