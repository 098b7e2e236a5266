// COM1 as the emulated machine has it, when a run asks for it: a
// 16550-like UART at 0x3F8, for the serial console image. Off, the machine
// has no COM1 and any access to it fails the run, as any port but the
// debug console's does. On, the image may write a byte to the registers
// the serial console sets (transmit holding, interrupt enable, FIFO
// control, line control, modem control; with the line control's divisor
// latch bit set, offsets 0 and 1 are the divisor) and read a byte of the
// line status; nothing else. Its transmit FIFO holds 16 bytes, and only a
// status read that reports it empty drains it: a byte written to a full
// FIFO fails the run.
#pragma once

#include <string>

#include "util.hpp"

namespace kestrune::emulator {

enum class Com1 : u8 {
    Off,
    Ready,   // every status read: transmitter empty
    Absent,  // every read is 0xFF, as with no device behind the port
    Stuck,   // the transmitter never gets empty
    Slow,    // empty only on every `every`-th status read
};

struct Com1Setup {
    Com1 behaviour = Com1::Off;
    u32 every = 1;  // Slow: status reads per "empty", at least 1
};

inline constexpr u16 COM1_BASE = 0x3F8;
inline constexpr u16 COM1_LINE_STATUS = COM1_BASE + 5;
inline constexpr u32 COM1_FIFO_BYTES = 16;
// The serial console's bounded wait: line status reads before it gives
// COM1 up (the kernel's own constant is held to it where the two meet).
inline constexpr u64 COM1_POLLS = 65536;

// The registers the serial console sets, as the run left them.
struct Com1Registers {
    u16 divisor;
    u8 interrupt_enable;
    u8 fifo_control;
    u8 line_control;
    u8 modem_control;
};

// The UART during one run.
struct Com1State {
    Com1Setup setup;
    u32 queued;  // bytes in its transmit FIFO
    // Every byte written to its transmit holding register (present or not).
    std::string transmitted;
    u64 status_reads;
    Com1Registers registers;
};

Com1State com1_reset(const Com1Setup& setup);

bool at_com1(u32 port);

enum class Com1Write : u8 {
    Taken,
    Stray,    // a register the serial console never writes, or not a byte
    Overrun,  // a byte to the transmit holding register with the FIFO full
};
Com1Write com1_write(Com1State& com1, u32 port, u32 size, u8 value);

// A read of the line status: what the behaviour says; "empty" drains the FIFO.
u8 com1_line_status(Com1State& com1);

// "port 0x3fd (COM1's line status register)", or "port 0x80" off COM1:
// its register as read or as written (with the divisor latch bit clear).
std::string com1_port_name(u64 port, bool read);

}  // namespace kestrune::emulator
