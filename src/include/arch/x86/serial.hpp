// The debug console's copy on the first serial port, COM1, for machines
// that have no port 0xE9: real PCs and hypervisors. An image built with
// CONFIG_CONSOLE_SERIAL hands every console text to copy_console() as well;
// the default image does not contain this module.
//
// COM1 gets terminal text, so a terminal shows the log as its lines: each
// line feed goes out as CR LF, each zero byte as a space (the zero bytes in
// front of a digit field keep it right-aligned), every other byte as it is.
//
// The UART is only ever written, apart from its line status register. A
// port that is absent or never ready costs one bounded wait, after which
// COM1 is given up for the rest of the run.
#pragma once

#include "util.hpp"

namespace kestrune::arch::x86::serial {

// COM1's I/O base and its registers, as offsets from it.
inline constexpr u16 COM1_PORT = 0x3F8;
inline constexpr u16 TRANSMIT = 0;          // transmit holding; divisor low with DLAB set
inline constexpr u16 INTERRUPT_ENABLE = 1;  // divisor high with DLAB set
inline constexpr u16 FIFO_CONTROL = 2;
inline constexpr u16 LINE_CONTROL = 3;
inline constexpr u16 MODEM_CONTROL = 4;
inline constexpr u16 LINE_STATUS = 5;

// 115200 baud is the UART clock of 1.8432 MHz over 16, divided by 1.
inline constexpr u16 DIVISOR_115200 = 1;
inline constexpr u8 LINE_DIVISOR_LATCH = 0x80;
inline constexpr u8 LINE_8N1 = 0x03;  // 8 data bits, no parity, 1 stop bit
// FIFOs on, both emptied, receive trigger at 14 bytes.
inline constexpr u8 FIFO_ON_AND_CLEARED = 0xC7;
// DTR and RTS raised, for adapters and terminals that wait for them; OUT2,
// which would route the UART's interrupt, stays low.
inline constexpr u8 MODEM_DTR_RTS = 0x03;
inline constexpr u8 INTERRUPTS_OFF = 0x00;

// Line status: the transmit FIFO is empty. A port with no device behind it
// reads all ones, which no UART's line status does.
inline constexpr u8 STATUS_TRANSMIT_EMPTY = 0x20;
inline constexpr u8 STATUS_ABSENT = 0xFF;

// Bytes that may follow one "transmit empty": the 16550A's transmit FIFO.
inline constexpr u8 TRANSMIT_FIFO_BYTES = 16;

// Status reads before a transmitter that does not get empty is given up.
// A 16-byte FIFO drains in 1.4 ms at 115200 baud; a status read takes a
// microsecond or more on real hardware, so this waits well past that.
inline constexpr u32 TRANSMIT_POLLS = 65536;

inline constexpr u8 LINE_FEED = 0x0A;
inline constexpr u8 CARRIAGE_RETURN = 0x0D;
inline constexpr u8 SPACE = 0x20;

// Where COM1 stands. Zero-filled at load, which is "not started".
enum class UartState : u8 { not_started, up, given_up };

struct Uart {
    UartState state;
    u8 room;  // bytes the transmit FIFO takes before the next status read
};

extern Uart UART;

// Sets COM1 up on the first call: 115200 baud, 8N1, FIFOs on, interrupts
// off. Then sends `bytes` as terminal text (a line feed as CR LF, a zero
// byte as a space, any other byte as it is), unless COM1 has been given up.
void copy_console(util::ByteString bytes);

}  // namespace kestrune::arch::x86::serial
