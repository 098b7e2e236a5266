// The image's port input and output with the debug console copied to COM1
// (CONFIG_CONSOLE_SERIAL): every write goes to its port exactly as in the
// default image, and what goes to the debug console also goes to COM1 as
// terminal text, COM1 first, so that it is set up before the first byte.
#include "arch/x86/output.hpp"
#include "arch/x86/serial.hpp"
#include "io.hpp"
#include "platform.hpp"

namespace kestrune::platform {

namespace output = arch::x86::output;
namespace serial = arch::x86::serial;

void port_write(u16 port, u8 value) {
    if (port == output::DEBUG_PORT) {
        serial::copy_console({reinterpret_cast<usize>(&value), 1});
    }
    io::out_byte(port, value);
}

void port_write_bytes(u16 port, util::ByteString bytes) {
    if (port == output::DEBUG_PORT) {
        serial::copy_console(bytes);
    }
    io::out_bytes(port, bytes);
}

u8 port_read(u16 port) { return io::in_byte(port); }

}  // namespace kestrune::platform
