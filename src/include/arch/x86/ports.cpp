#include "arch/x86/ports.hpp"

namespace kestrune::arch::x86::ports {

void outbs(u16 port, util::ByteString bytes) {
    const u8* at = reinterpret_cast<const u8*>(bytes.address);
    for (usize i = 0; i < bytes.length; ++i) {
        outb(port, at[i]);
    }
}

}  // namespace kestrune::arch::x86::ports
