// The image's port input and output: straight to the port.
#include "io.hpp"
#include "platform.hpp"

namespace kestrune::platform {

void port_write(u16 port, u8 value) { io::out_byte(port, value); }

// The same byte writes as one string instruction for the whole text.
void port_write_bytes(u16 port, util::ByteString bytes) { io::out_bytes(port, bytes); }

u8 port_read(u16 port) { return io::in_byte(port); }

}  // namespace kestrune::platform
