// The stop path: at most one fatal line, then the halt, whatever the message.
#include <gtest/gtest.h>

#include <string>

#include "entry.hpp"
#include "host.hpp"
#include "panic.hpp"

namespace {

using namespace kestrune;

// Runs `raise`, which must stop; returns what the stop wrote.
template <typename Raise>
std::string written_by_stop(Raise raise) {
    host::reset_console();
    EXPECT_THROW(raise(), host::Halted);
    EXPECT_EQ(host::halt_count(), 1u);
    return host::console();
}

TEST(Stop, PlainTextWritesOneFatalLine) {
    EXPECT_EQ(written_by_stop([] { entrypoint::stop("kernel unexpectedly exited"); }),
              "[FATAL] kernel unexpectedly exited\n");
}

TEST(Stop, EmptyTextWritesNothing) {
    EXPECT_EQ(written_by_stop([] { entrypoint::stop(""); }), "");
}

TEST(Stop, MessageWithValuesWritesNothing) {
    EXPECT_EQ(written_by_stop([] { entrypoint::stop_index_out_of_range(0, 0); }), "");
}

// The location is carried, never written: nothing of it reaches the console.
TEST(Stop, HandlerDoesNotWriteTheLocation) {
    const entrypoint::SourceLocation location{"src/internal/arch/x86/walk.cpp", 4321, 17};
    EXPECT_EQ(written_by_stop([&] {
                  entrypoint::panic_handler({util::text("boom"), nullptr, 0, nullptr, 0}, location);
              }),
              "[FATAL] boom\n");
}

TEST(Handover, WrongMagicStopsBeforeAnythingElse) {
    for (u32 magic : {0u, 0x2BADB002u, 0xDEADBEEFu, 0x36D76288u}) {
        // Nothing is placed in memory: the kernel must not read it.
        const host::Run run = host::run_kernel(magic, 0x10000, {});
        EXPECT_FALSE(run.stray_read) << std::hex << magic;
        EXPECT_EQ(run.console, "[FATAL] unknown bootloader\n") << std::hex << magic;
        EXPECT_EQ(entrypoint::O, 0x10000u);
        EXPECT_EQ(entrypoint::RT, nullptr);
    }
}

}  // namespace
