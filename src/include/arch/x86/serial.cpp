#include "arch/x86/serial.hpp"

#include "platform.hpp"

namespace kestrune::arch::x86::serial {

Uart UART;

namespace {

void set(u16 reg, u8 value) { platform::port_write(static_cast<u16>(COM1_PORT + reg), value); }

void start() {
    set(INTERRUPT_ENABLE, INTERRUPTS_OFF);
    set(LINE_CONTROL, LINE_DIVISOR_LATCH);
    set(TRANSMIT, static_cast<u8>(DIVISOR_115200 & 0xFF));
    set(INTERRUPT_ENABLE, static_cast<u8>(DIVISOR_115200 >> 8));
    set(LINE_CONTROL, LINE_8N1);
    set(FIFO_CONTROL, FIFO_ON_AND_CLEARED);
    set(MODEM_CONTROL, MODEM_DTR_RTS);
    // No room yet: the first byte reads the status, which finds an absent
    // port at once.
    UART = {UartState::up, 0};
}

// Reads only the line status, a bounded number of times. Whatever else the
// status says (receive errors, a break) does not matter to sending.
bool transmit_empty() {
    for (u32 polls = 0; polls < TRANSMIT_POLLS; ++polls) {
        const u8 status = platform::port_read(static_cast<u16>(COM1_PORT + LINE_STATUS));
        if (status == STATUS_ABSENT) {
            return false;
        }
        if ((status & STATUS_TRANSMIT_EMPTY) != 0) {
            return true;
        }
    }
    return false;
}

// The room in the transmit FIFO once it is empty, or none: COM1 is given up.
[[gnu::noinline]] u8 room_once_empty() {
    if (!transmit_empty()) {
        UART.state = UartState::given_up;
        return 0;
    }
    return TRANSMIT_FIFO_BYTES;
}

// One byte to the transmitter, false once COM1 is given up. Inlined, so
// that the room left stays in a register for the whole text.
[[gnu::always_inline]] inline bool send(u8& room, u8 byte) {
    if (room == 0 && (room = room_once_empty()) == 0) {
        return false;
    }
    --room;
    set(TRANSMIT, byte);
    return true;
}

}  // namespace

void copy_console(util::ByteString bytes) {
    if (UART.state == UartState::not_started) {
        start();
    }
    if (UART.state != UartState::up) {
        return;
    }
    u8 room = UART.room;
    const u8* at = reinterpret_cast<const u8*>(bytes.address);
    for (usize i = 0; i < bytes.length; ++i) {
        const u8 byte = at[i];
        if (byte == LINE_FEED && !send(room, CARRIAGE_RETURN)) {
            return;
        }
        if (!send(room, byte == 0 ? SPACE : byte)) {
            return;
        }
    }
    UART.room = room;
}

}  // namespace kestrune::arch::x86::serial
