// The kernel's only contacts with the machine. Everything else is plain
// code that runs the same in the image and on the host.
//
// The image links src/internal/arch/x86/platform.cpp: real port writes,
// cli/hlt, and physical memory read and written in place (paging is off).
// Built with CONFIG_CONSOLE_SERIAL or CONFIG_CONSOLE_SCREEN it also links
// port_io_console.cpp, whose port writes also copy the debug console to
// COM1 or the screen, and the port reads COM1 needs.
// Host builds link src/host/platform.cpp: a capture buffer, emulated port
// reads, an unwind back to the harness, a bounded buffer that traps every
// stray read and a host framebuffer that traps every stray write; the
// console builds' host programs add src/host/port_io_console.cpp, the
// console images' port writes.
#pragma once

#include "util.hpp"

namespace kestrune::platform {

// One byte-sized write to an I/O port.
void port_write(u16 port, u8 value);

// One byte-sized write to an I/O port for each byte of `bytes`, first to
// last; nothing for an empty string.
void port_write_bytes(u16 port, util::ByteString bytes);

// One byte-sized read from an I/O port. Only the serial console reads a
// port, and only a UART's line status.
u8 port_read(u16 port);

// Interrupts off, processor halted, for good.
[[noreturn]] void halt();

// Little-endian reads of physical memory at any byte address, aligned or not.
u8 read_u8(u64 address);
u16 read_u16(u64 address);
u32 read_u32(u64 address);
u64 read_u64(u64 address);

// Little-endian writes of physical memory, aligned or not. Only the screen
// console writes, and only inside the framebuffer region it has checked;
// it never reads that memory back.
void write_u8(u64 address, u8 value);
void write_u16(u64 address, u16 value);
void write_u32(u64 address, u32 value);

}  // namespace kestrune::platform
