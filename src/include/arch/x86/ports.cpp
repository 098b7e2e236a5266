/*
 * Forwards a whole byte string to the platform's bulk port write.
 */
#include "arch/x86/ports.hpp"

namespace kestrune::arch::x86::ports {

void outbs(u16 port, util::ByteString bytes) { platform::port_write_bytes(port, bytes); }

}  // namespace kestrune::arch::x86::ports
