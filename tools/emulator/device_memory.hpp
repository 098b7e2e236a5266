// Memory mapped as a device: every access to it comes to these callbacks,
// which check it and make it in the host memory behind it. The machine
// maps so the image's pages that hold writable segments and no code, the
// structure's pages that hold bytes outside it (on the fast engine), and
// the framebuffer granted to a run, whose bytes are kept by page once
// written.
#pragma once

#include "machine_state.hpp"

namespace kestrune::emulator {

// A read or write of device memory (a Device is the user): checked, then
// made in the region's memory. A write has no other check, nor a read on
// the fast engine.
u64 device_read(uc_engine* uc, u64 offset, unsigned size, void* user);
void device_write(uc_engine* uc, u64 offset, unsigned size, u64 value, void* user);

// A read or write of a granted page (the user is the machine and the
// piece's start): only the structure's bytes placed on it may be read (the
// framebuffer never is).
u64 granted_read(uc_engine* uc, u64 offset, unsigned size, void* user);
void granted_write(uc_engine* uc, u64 offset, unsigned size, u64 value, void* user);

// The granted page's byte at `address`, its page made (zero) when `make` is
// set; null when it was never written.
u8* granted_byte(Machine& m, u64 address, bool make);

}  // namespace kestrune::emulator
