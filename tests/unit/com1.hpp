// COM1's ports for tests of a build with the serial console, and the
// terminal text it makes of the debug console's bytes, written
// independently. What COM1 sent is the host platform's com1_transmitted().
#pragma once

#include <string>

#include "host.hpp"

namespace testing_com1 {

inline constexpr kestrune::u16 LINE_STATUS = 0x3FD;
inline constexpr kestrune::u16 DEBUG_PORT = 0xE9;

// A UART's line status with its transmit FIFO and shift register empty.
inline constexpr kestrune::u8 IDLE = 0x60;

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
