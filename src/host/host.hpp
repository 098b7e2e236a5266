// The host side of the platform: what tests, replay and fuzzing use to
// hand the kernel a boot information and read back what it did.
#pragma once

#include <cstdint>
#include <functional>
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

// Thrown on any write the kernel makes outside the placed video memory.
struct StrayWrite {
    u64 address;
    usize width;
};

// Makes `bytes` the only physical memory there is, starting at `base`.
// Nothing is mapped when `bytes` is empty.
void place_memory(u64 base, std::vector<u8> bytes);

// Makes `bytes` at `base` the only memory the kernel may write: the
// framebuffer the screen console paints. Kept across runs until placed
// again; nothing is writable when `bytes` is empty. The kernel never reads
// it: reads go to the memory placed above alone.
void place_video_memory(u64 base, std::vector<u8> bytes);

// The video memory as the kernel's writes left it.
const std::vector<u8>& video_memory();

// Every byte written to any port, in order, and the ports they went to.
const std::string& console();
const std::vector<u16>& console_ports();

// The bytes written to one port, in order.
std::string written_to(u16 port);

// The bytes COM1 sent: the writes to its transmit register while its
// divisor latch is off (with the latch on, that register takes the
// divisor's low byte), as a UART puts them on the line.
std::string com1_transmitted();

// Port reads answer from `device` (given the port, it returns the byte
// read); with none, every read returns 0xFF, as a port with nothing behind
// it does.
void answer_port_reads(std::function<u8(u16)> device);

// Every port read since the last reset, in order.
const std::vector<u16>& port_reads();

// One port write into the capture buffer: what the host's port writes do
// with every byte.
void record_port_write(u16 port, u8 value);

// Clears the console, the port reads and the halt count.
void reset_console();

// How often the kernel has halted since the last reset.
usize halt_count();

}  // namespace kestrune::host

namespace kestrune::host {

// One whole run of the kernel from the hand-over, as the image would make
// it: the kernel's statics start as they would after loading, `blob` is
// placed at `address`, and the run ends in the kernel's halt. The video
// memory stays as placed before the run.
struct Run {
    std::string console;       // every byte the kernel wrote
    bool stray_read;           // a read outside the blob ended the run
    StrayRead stray;           // where, when it did
    bool stray_write;          // a write outside the video memory ended the run
    StrayWrite stray_written;  // where, when it did
};

Run run_kernel(u32 magic, u64 address, std::vector<u8> blob);

}  // namespace kestrune::host
