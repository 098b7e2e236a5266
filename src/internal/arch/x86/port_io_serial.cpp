// The image's port input and output with the debug console copied to COM1
// (CONFIG_CONSOLE_SERIAL), in place of platform.cpp's weak port writes:
// every write goes to its port exactly as in the default image, and what
// goes to the debug console also goes to COM1 as terminal text, COM1 first,
// so that it is set up before the first byte.
#include "arch/x86/output.hpp"
#include "arch/x86/port_instructions.hpp"
#include "arch/x86/serial.hpp"
#include "platform.hpp"

namespace kestrune::platform {

namespace output = arch::x86::output;
namespace serial = arch::x86::serial;
namespace instructions = arch::x86::port_instructions;

void port_write(u16 port, u8 value) {
    if (port == output::DEBUG_PORT) {
        serial::copy_console({reinterpret_cast<usize>(&value), 1});
    }
    instructions::out_byte(port, value);
}

// One string instruction for the whole text, as in the default image.
void port_write_bytes(u16 port, util::ByteString bytes) {
    if (port == output::DEBUG_PORT) {
        serial::copy_console(bytes);
    }
    if (bytes.length == 0) {
        return;
    }
    instructions::out_bytes(port, reinterpret_cast<const u8*>(bytes.address), bytes.length);
}

u8 port_read(u16 port) { return instructions::in_byte(port); }

}  // namespace kestrune::platform
