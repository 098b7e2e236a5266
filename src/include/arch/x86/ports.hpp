// Byte output to x86 I/O ports.
#pragma once

#include "platform.hpp"
#include "util.hpp"

namespace kestrune::arch::x86::ports {

inline void outb(u16 port, u8 byte) { platform::port_write(port, byte); }

// Every byte of `bytes`, first to last, one port write each.
void outbs(u16 port, util::ByteString bytes);

}  // namespace kestrune::arch::x86::ports
