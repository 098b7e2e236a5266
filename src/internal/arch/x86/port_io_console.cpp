// The image's port input and output with the debug console copied to the
// console devices it was built with, in place of platform.cpp's weak port
// writes: COM1 (CONFIG_CONSOLE_SERIAL) and the screen
// (CONFIG_CONSOLE_SCREEN). Every write goes to its port exactly as in the
// default image, and what goes to the debug console also goes to each
// device first, so that COM1 is set up before the first byte.
#include "arch/x86/console_copy.hpp"
#include "arch/x86/output.hpp"
#include "arch/x86/port_instructions.hpp"
#include "platform.hpp"

namespace kestrune::platform {

namespace output = arch::x86::output;
namespace instructions = arch::x86::port_instructions;

void port_write(u16 port, u8 value) {
    if (port == output::DEBUG_PORT) {
        arch::x86::copy_to_console_devices({reinterpret_cast<usize>(&value), 1});
    }
    instructions::out_byte(port, value);
}

// One string instruction for the whole text, as in the default image.
void port_write_bytes(u16 port, util::ByteString bytes) {
    if (port == output::DEBUG_PORT) {
        arch::x86::copy_to_console_devices(bytes);
    }
    if (bytes.length == 0) {
        return;
    }
    instructions::out_bytes(port, reinterpret_cast<const u8*>(bytes.address), bytes.length);
}

u8 port_read(u16 port) { return instructions::in_byte(port); }

}  // namespace kestrune::platform
