// The machine as the image sees it: real ports, a real halt, and physical
// memory read and written in place (paging is off, so addresses are
// physical). The port writes are weak: an image built with a console switch
// (CONFIG_CONSOLE_SERIAL, CONFIG_CONSOLE_SCREEN) also links
// port_io_console.cpp, whose port writes (and port reads) take their place.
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

namespace {

// Volatile, so that every store reaches video memory as written, and of
// alignment 1: a pitch need not be a multiple of the pixel's size.
template <typename T>
void write(u64 address, T value) {
    using Unaligned [[gnu::aligned(1)]] = T;
    *reinterpret_cast<volatile Unaligned*>(static_cast<usize>(address)) = value;
}

}  // namespace

void write_u8(u64 address, u8 value) { write(address, value); }
void write_u16(u64 address, u16 value) { write(address, value); }
void write_u32(u64 address, u32 value) { write(address, value); }

}  // namespace kestrune::platform
