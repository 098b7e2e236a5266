// What goes to the debug console, copied to the console devices a build
// was made with: COM1 (CONFIG_CONSOLE_SERIAL), then the screen
// (CONFIG_CONSOLE_SCREEN). Shared by the image's port writes and the
// host's, so that both copy alike; only a build with a console switch
// includes it, and a device it was built without costs no code.
#pragma once

#include "arch/x86/screen.hpp"
#include "arch/x86/serial.hpp"
#include "util.hpp"

namespace kestrune::arch::x86 {

inline constexpr bool COPY_TO_COM1 = CONFIG_CONSOLE_SERIAL != 0;
inline constexpr bool COPY_TO_SCREEN = CONFIG_CONSOLE_SCREEN != 0;

[[gnu::always_inline]] inline void copy_to_console_devices(util::ByteString bytes) {
    if constexpr (COPY_TO_COM1) {
        serial::copy_console(bytes);
    }
    if constexpr (COPY_TO_SCREEN) {
        screen::copy_console(bytes);
    }
}

}  // namespace kestrune::arch::x86
