// The stop for a processor exception: the report's lines from the frame,
// the exception's name as the one fatal line, then the halt.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "arch/x86/exception.hpp"
#include "bootinfo.hpp"
#include "host.hpp"
#include "panic.hpp"

namespace {

using namespace kestrune;
using testing_bootinfo::field;
using Frame = arch::x86::exception::Frame;

// Every name by vector; the NMI (2) has none, since it never reports.
const char* const NAMES[] = {
    "divide error",
    "debug exception",
    "",
    "breakpoint",
    "overflow",
    "bound range exceeded",
    "invalid opcode",
    "device not available",
    "double fault",
    "coprocessor segment overrun",
    "invalid tss",
    "segment not present",
    "stack-segment fault",
    "general protection",
    "page fault",
    "reserved exception",
    "x87 floating-point error",
    "alignment check",
    "machine check",
    "simd floating-point exception",
    "virtualization exception",
    "control protection exception",
    "reserved exception",
    "reserved exception",
    "reserved exception",
    "reserved exception",
    "reserved exception",
    "reserved exception",
    "reserved exception",
    "reserved exception",
    "reserved exception",
    "reserved exception",
};

// The vectors whose frame holds an error code.
const std::set<u32> WITH_ERROR_CODE = {8, 10, 11, 12, 13, 14, 17, 21, 29, 30};

// The digits come from field(), so they hold zero bytes ahead of the number; joining std::string
// objects keeps those bytes, which a C string would cut off at the first one.
std::string error_line(const std::string& label, const std::string& digits) {
    return "[ERROR] " + label + digits + "\n";
}

std::string fatal_line(const std::string& text) { return "[FATAL] " + text + "\n"; }

// The name arrives as a numeric address and a length with no terminator to rely on, so exactly
// that many bytes are copied. Length 0, as for vector 2, gives an empty string.
std::string as_string(util::ByteString text) {
    return {reinterpret_cast<const char*>(text.address), text.length};
}

// The stop for `frame`, which must halt once; what it wrote. No memory is
// placed: the report reads the frame and the kernel's constants, nothing
// through the physical-memory seam, and writes only to the debug console.
std::string stop_for(const Frame& frame) {
    host::place_memory(0, {});
    // Callers run this in a loop, so the text returned and the halt count of 1 must belong to this
    // frame alone.
    host::reset_console();
    // The halt surfaces as a thrown Halted, which is what brings control back here to inspect the
    // output.
    EXPECT_THROW(entrypoint::stop_on_exception(frame), host::Halted);
    // EXPECT rather than ASSERT from here on, because a fatal assertion needs a function that
    // returns void.
    EXPECT_EQ(host::halt_count(), 1u);
    for (u16 port : host::console_ports()) {
        EXPECT_EQ(port, 0xE9);
    }
    return host::console();
}

// The vector is the index into NAMES, so the entries must stay in vector order and number 32.
TEST(ExceptionNames, ByVectorAndReservedBeyond) {
    for (u32 vector = 0; vector < 32; ++vector) {
        EXPECT_EQ(as_string(arch::x86::exception::name(vector)), NAMES[vector]) << vector;
    }
    // Just past the table, then far past it. A lookup that kept only the low five bits would turn
    // 32 into 0 and answer "divide error".
    for (u32 vector : {32u, 33u, 255u, 0xFFFFFFFFu}) {
        EXPECT_EQ(as_string(arch::x86::exception::name(vector)), "reserved exception") << vector;
    }
}

struct ReportCase {
    const char* what;
    // Filled by position: vector, error code, EIP, CS, CR2.
    Frame frame;
    std::string expected;
};

// Numbers are printed in decimal, in fields of 3 positions for the vector, 10 for the error code
// and CS, and 20 for EIP and CR2. EIP 0x100F3F thus becomes 13 zero bytes and "1052479", and a CS
// slot of 0xDEAD0010 shows as 16.
TEST(ExceptionReport, LinesFromTheFrame) {
    const std::vector<ReportCase> cases = {
        {"no error code: the frame's slot is not shown",
         {0, 0x1234, 0x100F3F, 0x08, 0},
         error_line("Exception vector: ", field(0, 3)) +
             error_line("Exception EIP: ", field(0x100F3F, 20)) +
             error_line("Exception CS: ", field(8, 10)) + fatal_line("divide error")},
        {"a trap at EIP 0",
         {3, 0, 0, 0x08, 0},
         error_line("Exception vector: ", field(3, 3)) +
             error_line("Exception EIP: ", field(0, 20)) +
             error_line("Exception CS: ", field(8, 10)) + fatal_line("breakpoint")},
        {"error code 0 is still shown",
         {8, 0, 0x101000, 0x08, 0},
         error_line("Exception vector: ", field(8, 3)) +
             error_line("Exception error code: ", field(0, 10)) +
             error_line("Exception EIP: ", field(0x101000, 20)) +
             error_line("Exception CS: ", field(8, 10)) + fatal_line("double fault")},
        {"a selector beyond the table",
         {13, 0x18, 0x100F43, 0x08, 0xABCD},
         error_line("Exception vector: ", field(13, 3)) +
             error_line("Exception error code: ", field(0x18, 10)) +
             error_line("Exception EIP: ", field(0x100F43, 20)) +
             error_line("Exception CS: ", field(8, 10)) + fatal_line("general protection")},
        {"the CS slot's upper half is not the selector",
         {6, 0, 0x100F3F, 0xDEAD0010, 0},
         error_line("Exception vector: ", field(6, 3)) +
             error_line("Exception EIP: ", field(0x100F3F, 20)) +
             error_line("Exception CS: ", field(16, 10)) + fatal_line("invalid opcode")},
        {"a page fault adds CR2",
         {14, 0x2, 0xFFFFFFFF, 0x08, 0xFFFFFFFF},
         error_line("Exception vector: ", field(14, 3)) +
             error_line("Exception error code: ", field(2, 10)) +
             error_line("Exception EIP: ", field(0xFFFFFFFF, 20)) +
             error_line("Exception CS: ", field(8, 10)) +
             error_line("Exception CR2: ", field(0xFFFFFFFF, 20)) + fatal_line("page fault")},
        {"a reserved vector with an error code",
         {30, 0xFFFFFFFF, 0x100000, 0x08, 0x1000},
         error_line("Exception vector: ", field(30, 3)) +
             error_line("Exception error code: ", field(0xFFFFFFFF, 10)) +
             error_line("Exception EIP: ", field(0x100000, 20)) +
             error_line("Exception CS: ", field(8, 10)) + fatal_line("reserved exception")},
        {"the last vector",
         {31, 0, 0x100000, 0x08, 0},
         error_line("Exception vector: ", field(31, 3)) +
             error_line("Exception EIP: ", field(0x100000, 20)) +
             error_line("Exception CS: ", field(8, 10)) + fatal_line("reserved exception")},
    };
    for (const auto& c : cases) {
        // The whole stream is compared, so an extra, missing or reordered line fails as well as a
        // wrong number.
        EXPECT_EQ(stop_for(c.frame), c.expected) << c.what;
    }
}

// Every exception: the error code exactly where the processor pushes one,
// CR2 for the page fault alone, and the name as the one fatal line, last.
TEST(ExceptionReport, EveryVectorEndsInItsOneFatalLine) {
    for (u32 vector = 0; vector < 32; ++vector) {
        // Its entry in NAMES is empty, so there is no fatal line to look for.
        if (vector == arch::x86::exception::NMI_VECTOR) {
            continue;
        }
        // The error code and CR2 slots are nonzero for every vector, so whether their lines appear
        // can depend only on the vector, not on what the slot holds.
        const std::string console = stop_for({vector, 7, 0x100F3F, 0x08, 0x5000});
        const std::string last = fatal_line(NAMES[vector]);
        // Stops the test before the subtraction below can wrap around: on a shorter console,
        // substr would get a huge offset and throw.
        ASSERT_GE(console.size(), last.size()) << vector;
        EXPECT_EQ(console.substr(console.size() - last.size()), last) << vector;
        // find gives the first match, so a match at the start of the last line proves that no
        // other fatal line comes before it.
        EXPECT_EQ(console.find("[FATAL] "), console.size() - last.size()) << vector;
        // Checked both ways: the line must be there for the vectors in the set and absent for the
        // others, such as 14 against 6.
        EXPECT_EQ(console.find("Exception error code: ") != std::string::npos,
                  WITH_ERROR_CODE.count(vector) == 1)
            << vector;
        EXPECT_EQ(console.find("Exception CR2: ") != std::string::npos, vector == 14) << vector;
    }
}

}  // namespace
