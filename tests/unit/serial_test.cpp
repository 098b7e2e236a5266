// The serial console on emulated UARTs: the terminal text COM1 gets, its
// setup, the bounded wait, and whole runs on a UART that works, is absent,
// never gets ready or returns garbage. None of them may change the debug
// console's stream or keep the run from its halt.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "arch/x86/serial.hpp"
#include "com1.hpp"
#include "fixtures.hpp"
#include "host.hpp"
#include "multiboot2.hpp"

namespace {

using namespace kestrune;
namespace serial = arch::x86::serial;

using testing_com1::DEBUG_PORT;
using testing_com1::IDLE;
using testing_com1::LINE_STATUS;
using testing_com1::terminal_text;

// Line status values a UART may return.
constexpr u8 BUSY = 0x00;             // still sending
constexpr u8 NOTHING_THERE = 0xFF;    // the floating bus of a port with no device
constexpr u8 ERRORS_AND_IDLE = 0x7E;  // overrun, parity, framing, break; transmitter empty
constexpr u8 FIFO_ERROR_DATA = 0xE1;  // receive FIFO error and data held; transmitter empty
constexpr u8 ERRORS_AND_BUSY = 0x9F;  // every receive error, a byte held, still sending

using Device = std::function<u8(u16)>;

Device always(u8 status) {
    return [status](u16) { return status; };
}

// Busy for `busy` reads, then ready for `ready` reads, and so on.
Device ready_every(u32 busy, u32 ready) {
    return [busy, ready, read = u32{0}](u16) mutable {
        return (read++ % (busy + ready)) < busy ? BUSY : IDLE;
    };
}

// Idle for the first `reads` reads, then `after` for good.
Device idle_then(u32 reads, u8 after) {
    return [reads, after, read = u32{0}](u16) mutable { return read++ < reads ? IDLE : after; };
}

// Bytes a linear congruential generator makes: a UART that holds garbage.
Device garbage(u32 seed) {
    return [state = seed](u16) mutable {
        state = state * 1103515245u + 12345u;
        return static_cast<u8>(state >> 16);
    };
}

void copy(const std::string& bytes) {
    serial::copy_console({reinterpret_cast<usize>(bytes.data()), bytes.size()});
}

class SerialConsole : public ::testing::Test {
  protected:
    void SetUp() override {
        host::reset_console();
        serial::UART = {};
        host::answer_port_reads(always(IDLE));
    }
    void TearDown() override {
        host::answer_port_reads(nullptr);
        serial::UART = {};
    }
};

TEST_F(SerialConsole, SendsTerminalText) {
    struct Case {
        const char* name;
        std::string console;
        std::string terminal;
    };
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"plain text", "[DEBUG] Tag type is ", "[DEBUG] Tag type is "},
        {"a line feed is CR LF", "\n", "\r\n"},
        {"a blank line after a line", "x\n\n", "x\r\n\r\n"},
        {"a carriage return stays one", "\r", "\r"},
        {"CR LF gets a second CR", "\r\n", "\r\r\n"},
        {"zero bytes before digits are spaces", std::string(8, '\0') + "16", "        16"},
        {"zero bytes after the digit of 0 too", std::string("0\0\0", 3), "0  "},
        {"other control and high bytes as they are", "\x01\t\x1b\x7f\x80\xff",
         "\x01\t\x1b\x7f\x80\xff"},
    };
    for (const Case& c : cases) {
        host::reset_console();
        serial::UART = {};
        copy(c.console);
        EXPECT_EQ(host::com1_transmitted(), c.terminal) << c.name;
    }
}

TEST_F(SerialConsole, SetsCom1UpOnceBeforeItsFirstByte) {
    copy("");
    copy("ab");
    copy("\n");
    // Interrupts off; divisor 1 (115200 baud) under the latch; 8N1; FIFOs on
    // and emptied; DTR and RTS.
    const std::vector<u16> ports = {0x3F9, 0x3FB, 0x3F8, 0x3F9, 0x3FB, 0x3FA,
                                    0x3FC, 0x3F8, 0x3F8, 0x3F8, 0x3F8};
    const std::string values(
        "\x00\x80\x01\x00\x03\xC7\x03"
        "ab\r\n",
        11);
    EXPECT_EQ(host::console_ports(), ports);
    EXPECT_EQ(host::console(), values);
    EXPECT_EQ(host::port_reads(), std::vector<u16>{LINE_STATUS});
}

TEST_F(SerialConsole, ReadsTheStatusOncePerFifoLoad) {
    const struct {
        std::string console;
        usize reads;
    } cases[] = {{std::string(16, 'x'), 1},
                 {std::string(17, 'x'), 2},
                 {std::string(40, 'x'), 3},
                 {std::string(8, '\n'), 1},
                 {std::string(9, '\n'), 2}};
    for (const auto& c : cases) {
        host::reset_console();
        serial::UART = {};
        copy(c.console);
        EXPECT_EQ(host::port_reads(), std::vector<u16>(c.reads, LINE_STATUS)) << c.console.size();
        EXPECT_EQ(host::com1_transmitted(), terminal_text(c.console));
    }
}

TEST_F(SerialConsole, WaitsForATransmitterThatGetsReady) {
    host::answer_port_reads(ready_every(5000, 1));
    copy(std::string(20, 'y'));
    EXPECT_EQ(host::com1_transmitted(), std::string(20, 'y'));
    EXPECT_EQ(host::port_reads().size(), 2 * 5001u);
    EXPECT_EQ(serial::UART.state, serial::UartState::up);
}

TEST_F(SerialConsole, GivesUpAPortThatIsAbsentOrNeverReady) {
    const struct {
        const char* name;
        Device device;
        usize reads;
    } cases[] = {
        {"absent: one read", always(NOTHING_THERE), 1},
        {"never ready: the whole wait", always(BUSY), serial::TRANSMIT_POLLS},
        {"never ready, errors reported", always(ERRORS_AND_BUSY), serial::TRANSMIT_POLLS},
        {"ready one read too late", ready_every(serial::TRANSMIT_POLLS, 1), serial::TRANSMIT_POLLS},
    };
    for (const auto& c : cases) {
        host::reset_console();
        serial::UART = {};
        host::answer_port_reads(c.device);
        copy("[INFO] x\n");
        EXPECT_EQ(host::port_reads(), std::vector<u16>(c.reads, LINE_STATUS)) << c.name;
        EXPECT_EQ(host::com1_transmitted(), "") << c.name;
        EXPECT_EQ(serial::UART.state, serial::UartState::given_up) << c.name;
        // Given up for good: later texts touch no port at all.
        const usize writes = host::console().size();
        copy("[INFO] y\n");
        EXPECT_EQ(host::port_reads().size(), c.reads) << c.name;
        EXPECT_EQ(host::console().size(), writes) << c.name;
    }
}

TEST_F(SerialConsole, APortThatVanishesMidwayIsGivenUpThere) {
    host::answer_port_reads(idle_then(2, NOTHING_THERE));
    const std::string console(50, 'z');
    copy(console);
    EXPECT_EQ(host::com1_transmitted(), console.substr(0, 32));
    EXPECT_EQ(host::port_reads().size(), 3u);
    EXPECT_EQ(serial::UART.state, serial::UartState::given_up);
}

// Whole runs on GRUB's BIOS boot information. This program has the serial
// image's port writes, which copy the debug console to COM1.
TEST(SerialConsoleRun, EveryUartLeavesTheDebugConsoleAsItIsAndReachesTheHalt) {
    const testing_fixtures::Capture& bios = testing_fixtures::GRUB_BIOS;
    const std::vector<u8> blob = testing_fixtures::fixture(bios.bin);
    const std::vector<u8> expected = testing_fixtures::fixture(bios.console);
    const std::string console(expected.begin(), expected.end());
    ASSERT_FALSE(console.empty());
    const usize fifo_loads = (terminal_text(console).size() + 15) / 16;

    // What reaches COM1: all of the terminal text, none, or its start.
    enum class Sent { all, none, start };
    const struct {
        const char* name;
        Device device;
        Sent sent;
        usize max_reads;
    } cases[] = {
        {"idle UART", always(IDLE), Sent::all, fifo_loads},
        {"slow UART", ready_every(300, 1), Sent::all, 301 * fifo_loads},
        {"receive errors reported", always(ERRORS_AND_IDLE), Sent::all, fifo_loads},
        {"receive FIFO error, data held", always(FIFO_ERROR_DATA), Sent::all, fifo_loads},
        {"absent", always(NOTHING_THERE), Sent::none, 1},
        {"never ready", always(BUSY), Sent::none, serial::TRANSMIT_POLLS},
        {"never ready, every error", always(ERRORS_AND_BUSY), Sent::none, serial::TRANSMIT_POLLS},
        {"gone after the first load", idle_then(1, NOTHING_THERE), Sent::start, 2},
        {"garbage", garbage(1), Sent::start, fifo_loads * serial::TRANSMIT_POLLS},
        {"other garbage", garbage(0xC0FFEE), Sent::start, fifo_loads * serial::TRANSMIT_POLLS},
    };
    for (const auto& c : cases) {
        host::answer_port_reads(c.device);
        const host::Run run =
            host::run_kernel(multiboot2::MULTIBOOT2_BOOTLOADER_MAGIC, bios.address, blob);
        host::answer_port_reads(nullptr);

        EXPECT_FALSE(run.stray_read) << c.name;
        EXPECT_EQ(host::halt_count(), 1u) << c.name;
        EXPECT_EQ(host::written_to(DEBUG_PORT), console) << c.name;
        // Nothing but the line status is ever read, and only so often.
        EXPECT_LE(host::port_reads().size(), c.max_reads) << c.name;
        for (u16 port : host::port_reads()) {
            EXPECT_EQ(port, LINE_STATUS) << c.name;
        }
        for (u16 port : host::console_ports()) {
            EXPECT_TRUE(port == DEBUG_PORT || (port >= 0x3F8 && port <= 0x3FC))
                << c.name << ": a write to port " << port;
        }
        const std::string sent = host::com1_transmitted();
        const std::string terminal = terminal_text(console);
        switch (c.sent) {
            case Sent::all:
                EXPECT_EQ(sent, terminal) << c.name;
                break;
            case Sent::none:
                EXPECT_EQ(sent, "") << c.name;
                break;
            case Sent::start:
                EXPECT_EQ(sent, terminal.substr(0, sent.size())) << c.name;
                break;
        }
    }
}

}  // namespace
