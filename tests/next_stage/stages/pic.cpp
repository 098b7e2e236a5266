// A next stage that touches hardware beyond the kernel's seams: it masks
// every interrupt line at the PIC, through the port-write seam, and
// returns. A real machine takes it; the host and the emulated machine have
// nothing behind that port.
#include "next_stage.hpp"

namespace entrypoint {

void next_stage(const kestrune::multiboot2::BootInfo&) {
    constexpr kestrune::u16 PIC_MASTER_DATA = 0x21;
    kestrune::platform::port_write(PIC_MASTER_DATA, 0xFF);
}

}  // namespace entrypoint
