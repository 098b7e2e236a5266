/*
 * Judges each COM1 access of a run and keeps the UART's state in a Com1State that the caller owns.
 * com1_reset starts that state, com1_write stores register values and queues transmitted bytes,
 * and com1_line_status answers by the chosen behaviour. The two meet in the queued count: writes
 * raise it, and only a status read that reports empty sets it back to 0.
 */
#include "com1_model.hpp"

#include <algorithm>

#include "arch/x86/serial.hpp"
#include "hex.hpp"

namespace kestrune::emulator {
namespace {

namespace serial = arch::x86::serial;

constexpr u8 LINE_DIVISOR_LATCH = 0x80;
constexpr u8 STATUS_TRANSMIT_EMPTY = 0x60;  // holding register and transmitter both empty
constexpr u8 STATUS_BUSY = 0x00;
constexpr u8 STATUS_ABSENT = 0xFF;
constexpr u32 COM1_WRITTEN_REGISTERS = 5;  // transmit holding to modem control
constexpr u32 COM1_PORTS = 8;

// The model is the machine's, and judges by its own constants; where they
// meet the serial console's, they are held equal here, so that neither
// side drifts from the other unseen (the instruction limit depends on the
// poll bound).
static_assert(COM1_BASE == serial::COM1_PORT);
static_assert(COM1_LINE_STATUS == serial::COM1_PORT + serial::LINE_STATUS);
static_assert(COM1_FIFO_BYTES == serial::TRANSMIT_FIFO_BYTES);
static_assert(COM1_POLLS == serial::TRANSMIT_POLLS);
static_assert(LINE_DIVISOR_LATCH == serial::LINE_DIVISOR_LATCH);
static_assert(STATUS_ABSENT == serial::STATUS_ABSENT);
// Masks are compared here, not values: the console's own test must see its bit in the empty status
// and miss it in the busy one.
static_assert((STATUS_TRANSMIT_EMPTY & serial::STATUS_TRANSMIT_EMPTY) != 0);
static_assert((STATUS_BUSY & serial::STATUS_TRANSMIT_EMPTY) == 0);
static_assert(COM1_WRITTEN_REGISTERS == serial::MODEM_CONTROL + 1u);

}  // namespace

// The values follow the member order of Com1State. Line control starts at 0, so the latch is clear
// and offset 0 transmits until a write sets bit 0x80.
Com1State com1_reset(const Com1Setup& setup) { return {setup, 0, {}, 0, {}}; }

bool at_com1(u32 port) { return port >= COM1_BASE && port < COM1_BASE + COM1_PORTS; }

Com1Write com1_write(Com1State& com1, u32 port, u32 size, u8 value) {
    // A port below the base wraps to a huge offset, 0x3F7 to 0xFFFFFFFF, so the one upper bound
    // below refuses it too.
    const u32 offset = port - COM1_BASE;
    if (size != 1 || offset >= COM1_WRITTEN_REGISTERS) {
        return Com1Write::Stray;
    }
    Com1Registers& r = com1.registers;
    const bool latch = (r.line_control & LINE_DIVISOR_LATCH) != 0;
    switch (offset) {
        case 0:
            if (latch) {
                r.divisor = static_cast<u16>((r.divisor & 0xFF00) | value);
                return Com1Write::Taken;
            }
            // An absent UART never reports empty, so nothing would drain its queue; counting here
            // would turn the 17th byte into an overrun.
            if (com1.setup.behaviour != Com1::Absent) {
                if (com1.queued == COM1_FIFO_BYTES) {
                    return Com1Write::Overrun;
                }
                ++com1.queued;
            }
            com1.transmitted.push_back(static_cast<char>(value));
            return Com1Write::Taken;
        case 1:
            if (latch) {
                // Only the high byte changes: 0x01 at offset 0, then 0x00 here, leaves divisor
                // 0x0001.
                r.divisor = static_cast<u16>((r.divisor & 0x00FF) | value << 8);
            } else {
                r.interrupt_enable = value;
            }
            return Com1Write::Taken;
        case 2:
            r.fifo_control = value;
            return Com1Write::Taken;
        case 3:
            r.line_control = value;
            return Com1Write::Taken;
        default:
            r.modem_control = value;
            return Com1Write::Taken;
    }
}

u8 com1_line_status(Com1State& com1) {
    // Counted before the test, so with `every` at 3 reads 1 and 2 are busy and read 3 is empty.
    const u64 reads = ++com1.status_reads;
    switch (com1.setup.behaviour) {
        case Com1::Absent:
            return STATUS_ABSENT;
        case Com1::Stuck:
            return STATUS_BUSY;
        case Com1::Slow:
            if (reads % std::max<u32>(com1.setup.every, 1) != 0) {
                return STATUS_BUSY;
            }
            break;
        case Com1::Ready:
        case Com1::Off:
            break;
    }
    // Reached only when the answer is empty; the busy and absent answers return earlier and leave
    // the queue as it was.
    com1.queued = 0;
    return STATUS_TRANSMIT_EMPTY;
}

std::string com1_port_name(u64 port, bool read) {
    static constexpr const char* READ[] = {
        "receive buffer", "interrupt enable", "interrupt identification",
        "line control",   "modem control",    "line status",
        "modem status",   "scratch"};
    static constexpr const char* WRITTEN[] = {
        "transmit holding", "interrupt enable", "FIFO control", "line control",
        "modem control",    "line status",      "modem status", "scratch"};
    // This check keeps the index into the name tables within 0 to 7.
    if (port < COM1_BASE || port >= COM1_BASE + COM1_PORTS) {
        return "port " + tools::hex(port);
    }
    return "port " + tools::hex(port) + " (COM1's " + (read ? READ : WRITTEN)[port - COM1_BASE] +
           " register)";
}

}  // namespace kestrune::emulator
