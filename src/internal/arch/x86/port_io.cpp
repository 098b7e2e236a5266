// The image's port input and output: straight to the port.
#include "platform.hpp"

namespace kestrune::platform {

void port_write(u16 port, u8 value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

// The same byte writes as one string instruction for the whole run, first
// byte first: the direction flag is clear (_start clears it).
void port_write_bytes(u16 port, util::ByteString bytes) {
    if (bytes.length == 0) {
        return;
    }
    const u8* at = reinterpret_cast<const u8*>(bytes.address);
    usize count = bytes.length;
    asm volatile("rep outsb" : "+S"(at), "+c"(count) : "d"(port) : "memory");
}

u8 port_read(u16 port) {
    u8 value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

}  // namespace kestrune::platform
