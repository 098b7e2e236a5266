// The machine as the image sees it: real ports, a real halt, and physical
// memory read in place (paging is off, so addresses are physical). Port
// input and output are in port_io.cpp, or port_io_serial.cpp in an image
// built with CONFIG_CONSOLE_SERIAL.
#include "platform.hpp"

namespace kestrune::platform {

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
