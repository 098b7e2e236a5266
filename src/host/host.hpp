// The host side of the platform: what tests, replay and fuzzing use to
// hand the kernel a boot information and read back what it did.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util.hpp"

namespace kestrune::host {

// Thrown by the platform's halt: unwinds to the harness that started the run.
struct Halted {};

// Thrown on any read the kernel makes outside the placed memory.
struct StrayRead {
    u64 address;
    usize width;
};

// Makes `bytes` the only physical memory there is, starting at `base`.
// Nothing is mapped when `bytes` is empty.
void place_memory(u64 base, std::vector<u8> bytes);

// Every byte written to any port, in order, and the ports they went to.
const std::string& console();
const std::vector<u16>& console_ports();

// When set, each console byte is also copied to this file descriptor.
void echo_console_to(int fd);

// Clears the console and the halt count.
void reset_console();

// How often the kernel has halted since the last reset.
usize halt_count();

}  // namespace kestrune::host

namespace kestrune::host {

// One whole run of the kernel from the hand-over, as the image would make
// it: the kernel's statics start as they would after loading, `blob` is
// placed at `address`, and the run ends in the kernel's halt.
struct Run {
    std::string console;  // every byte the kernel wrote
    bool stray_read;      // a read outside the blob ended the run
    StrayRead stray;      // where, when it did
};

Run run_kernel(u32 magic, u64 address, std::vector<u8> blob);

}  // namespace kestrune::host
