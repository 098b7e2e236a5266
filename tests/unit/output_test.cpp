// The debug console writers: exact bytes, prefixes, and the port they go to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/x86/output.hpp"
#include "arch/x86/ports.hpp"
#include "host.hpp"

namespace {

using namespace kestrune;
namespace output = arch::x86::output;

using Writer = void (*)(util::ByteString);

// One row of the table. Both texts are std::string so that they can hold zero bytes; expected is
// the whole console after one call.
struct WriterCase {
    const char* name;
    Writer write;
    std::string input;
    std::string expected;
};

// Hands the writer the address and size of the input, so a zero byte counts as text and does not
// end it.
std::string written_by(Writer write, const std::string& input) {
    host::reset_console();
    write({reinterpret_cast<usize>(input.data()), input.size()});
    return host::console();
}

TEST(ConsoleWriters, WriteExactBytes) {
    // The prefixed writers add no line feed, while sdebugbnpln adds one and no prefix; an empty
    // input still gets its prefix or its line feed.
    const std::vector<WriterCase> cases = {
        {"debug, empty text", output::sdebugs, "", "[DEBUG] "},
        {"debug", output::sdebugs, "Tag type is ", "[DEBUG] Tag type is "},
        {"info prefix is 7 bytes", output::sinfos, "x", "[INFO] x"},
        {"warn prefix is 7 bytes", output::swarns, "x", "[WARN] x"},
        {"error", output::serrors, "e", "[ERROR] e"},
        {"fatal", output::sfatals, "kernel unexpectedly exited",
         "[FATAL] kernel unexpectedly exited"},
        {"raw bytes, empty: a blank line", output::sdebugbnpln, "", "\n"},
        {"raw bytes keep zero bytes", output::sdebugbnpln, std::string(2, '\0') + "7",
         std::string(2, '\0') + "7\n"},
        {"raw bytes get no prefix", output::sdebugbnpln, "[x]", "[x]\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written_by(c.write, c.input), c.expected) << c.name;
    }
}

TEST(ConsoleWriters, NewlineIsOneByte) {
    host::reset_console();
    output::snewline();
    EXPECT_EQ(host::console(), "\n");
}

TEST(ConsoleWriters, DigitFieldIsWrittenWhole) {
    host::reset_console();
    output::sdebugbnpln(util::bytes_of(util::u32_as_u8_slice(7)));
    // The number arrives as a field of ten bytes: nine zero bytes, then the digit. All ten must
    // reach the console.
    EXPECT_EQ(host::console(), std::string(9, '\0') + "7\n");
}

TEST(ConsoleWriters, EverythingGoesToTheDebugPort) {
    host::reset_console();
    output::sinfos(util::text("a"));
    output::sdebugbnpln(util::text("b"));
    output::snewline();
    // One port is recorded for each byte: 8 for "[INFO] a", 2 for "b" and its line feed, 1 for the
    // newline, 11 in all.
    ASSERT_EQ(host::console_ports().size(), host::console().size());
    for (u16 port : host::console_ports()) {
        EXPECT_EQ(port, 0xE9);
    }
}

TEST(Ports, OutbsWritesEachByteInOrderAndNothingForEmpty) {
    host::reset_console();
    // Address 0 with length 0: there is nothing to read, so no byte may go out.
    arch::x86::ports::outbs(0x80, {0, 0});
    EXPECT_TRUE(host::console().empty());
    const u8 bytes[] = {1, 0, 0xFF};
    arch::x86::ports::outbs(0x80, {reinterpret_cast<usize>(bytes), 3});
    // The explicit length 3 is needed because the middle byte is zero.
    EXPECT_EQ(host::console(), std::string("\x01\x00\xFF", 3));
    EXPECT_EQ(host::console_ports(), (std::vector<u16>{0x80, 0x80, 0x80}));
}

}  // namespace
