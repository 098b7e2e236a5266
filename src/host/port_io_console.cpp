// The host's port writes as an image built with a console switch makes them
// (src/internal/arch/x86/port_io_console.cpp): what goes to the debug
// console goes to COM1 (CONFIG_CONSOLE_SERIAL) and to the screen
// (CONFIG_CONSOLE_SCREEN) first. Every byte, COM1's register writes
// included, lands in the capture buffer, the UART's status comes from the
// device that answers port reads, and the screen paints the host
// framebuffer. These strong definitions take the place of platform.cpp's
// weak ones.
#include "arch/x86/console_copy.hpp"
#include "arch/x86/output.hpp"
#include "host.hpp"
#include "platform.hpp"

namespace kestrune::platform {

void port_write(u16 port, u8 value) {
    if (port == arch::x86::output::DEBUG_PORT) {
        arch::x86::copy_to_console_devices({reinterpret_cast<usize>(&value), 1});
    }
    host::record_port_write(port, value);
}

void port_write_bytes(u16 port, util::ByteString bytes) {
    if (port == arch::x86::output::DEBUG_PORT) {
        arch::x86::copy_to_console_devices(bytes);
    }
    const u8* at = reinterpret_cast<const u8*>(bytes.address);
    for (usize i = 0; i < bytes.length; ++i) {
        host::record_port_write(port, at[i]);
    }
}

}  // namespace kestrune::platform
