// The machine as the image sees it: real ports, a real halt, and physical
// memory read in place (paging is off, so addresses are physical). The port
// writes are weak: an image built with CONFIG_CONSOLE_SERIAL also links
// port_io_serial.cpp, whose port writes (and port reads) take their place.
#include "platform.hpp"

#include "arch/x86/port_instructions.hpp"

namespace kestrune::platform {

namespace instructions = arch::x86::port_instructions;

[[gnu::weak]] void port_write(u16 port, u8 value) { instructions::out_byte(port, value); }

// The same byte writes as one string instruction for the whole run, first
// byte first: the direction flag is clear (_start clears it).
[[gnu::weak]] void port_write_bytes(u16 port, util::ByteString bytes) {
    if (bytes.length == 0) {
        return;
    }
    instructions::out_bytes(port, reinterpret_cast<const u8*>(bytes.address), bytes.length);
}

void halt() {
    // A non-maskable interrupt can wake a halted processor: halt again.
    for (;;) {
        asm volatile("cli\n hlt");
    }
}

namespace {

template <typename T>
T read(u64 address) {
    T value;
    __builtin_memcpy(&value, reinterpret_cast<const void*>(static_cast<usize>(address)),
                     sizeof value);
    return value;
}

}  // namespace

u8 read_u8(u64 address) { return read<u8>(address); }
u16 read_u16(u64 address) { return read<u16>(address); }
u32 read_u32(u64 address) { return read<u32>(address); }
u64 read_u64(u64 address) { return read<u64>(address); }

}  // namespace kestrune::platform
