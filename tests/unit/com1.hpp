// What reaches COM1 in a run of a build with the serial console, read from
// the host platform's record of port writes, and the terminal text the
// serial console makes of the debug console's bytes, written independently.
#pragma once

#include <string>

#include "host.hpp"

namespace testing_com1 {

inline constexpr kestrune::u16 COM1 = 0x3F8;
inline constexpr kestrune::u16 LINE_CONTROL = 0x3FB;
inline constexpr kestrune::u16 LINE_STATUS = 0x3FD;
inline constexpr kestrune::u16 DEBUG_PORT = 0xE9;

// A UART's line status with its transmit FIFO and shift register empty.
inline constexpr kestrune::u8 IDLE = 0x60;

// The bytes a UART would send: the writes to COM1's first register while
// the divisor latch is off. With the latch on, that register is the
// divisor's low byte.
inline std::string transmitted() {
    const std::string& written = kestrune::host::console();
    std::string sent;
    bool latch = false;
    for (kestrune::usize i = 0; i < written.size(); ++i) {
        const kestrune::u16 port = kestrune::host::console_ports()[i];
        const auto value = static_cast<kestrune::u8>(written[i]);
        if (port == LINE_CONTROL) {
            latch = (value & 0x80) != 0;
        } else if (port == COM1 && !latch) {
            sent.push_back(static_cast<char>(value));
        }
    }
    return sent;
}

// A line feed as CR LF, a zero byte as a space, every other byte as it is.
inline std::string terminal_text(const std::string& console) {
    std::string text;
    for (char c : console) {
        if (c == '\n') {
            text += "\r\n";
        } else {
            text.push_back(c == '\0' ? ' ' : c);
        }
    }
    return text;
}

}  // namespace testing_com1
