// The platform for host builds: ports write into a capture buffer, port
// reads come from an emulated device, halt unwinds to the harness,
// physical memory is a bounded buffer placed at any 32-bit address, outside
// of which every read ends the run with a StrayRead for the caller to
// report, and the only writable memory is a video memory buffer, outside of
// which every write ends the run with a StrayWrite.
#include "host.hpp"

#include <utility>

#include "arch/x86/serial.hpp"
#include "platform.hpp"

namespace kestrune::host {
namespace {

std::string captured;
std::vector<u16> captured_ports;
usize halts = 0;

std::function<u8(u16)> port_device;
std::vector<u16> ports_read;

u64 memory_base = 0;
std::vector<u8> memory;

u64 video_base = 0;
std::vector<u8> video;

}  // namespace

void place_memory(u64 base, std::vector<u8> bytes) {
    memory_base = base;
    memory = std::move(bytes);
}

void place_video_memory(u64 base, std::vector<u8> bytes) {
    video_base = base;
    video = std::move(bytes);
}

const std::vector<u8>& video_memory() { return video; }

const std::string& console() { return captured; }
const std::vector<u16>& console_ports() { return captured_ports; }

std::string written_to(u16 port) {
    std::string bytes;
    for (usize i = 0; i < captured.size(); ++i) {
        if (captured_ports[i] == port) {
            bytes.push_back(captured[i]);
        }
    }
    return bytes;
}

std::string com1_transmitted() {
    namespace serial = arch::x86::serial;
    std::string sent;
    bool latch = false;
    for (usize i = 0; i < captured.size(); ++i) {
        const u16 port = captured_ports[i];
        const auto value = static_cast<u8>(captured[i]);
        if (port == serial::COM1_PORT + serial::LINE_CONTROL) {
            latch = (value & serial::LINE_DIVISOR_LATCH) != 0;
        } else if (port == serial::COM1_PORT + serial::TRANSMIT && !latch) {
            sent.push_back(static_cast<char>(value));
        }
    }
    return sent;
}

void answer_port_reads(std::function<u8(u16)> device) { port_device = std::move(device); }
const std::vector<u16>& port_reads() { return ports_read; }

void reset_console() {
    captured.clear();
    captured_ports.clear();
    ports_read.clear();
    halts = 0;
}

usize halt_count() { return halts; }

// Inlined into the port writes below; port_io_console.cpp calls it.
[[gnu::always_inline]] void record_port_write(u16 port, u8 value) {
    captured.push_back(static_cast<char>(value));
    captured_ports.push_back(port);
}

}  // namespace kestrune::host

namespace kestrune::platform {

using host::memory;
using host::memory_base;

// Weak: a host build of a console switch adds port_io_console.cpp, whose
// port writes take the place of these two.
[[gnu::weak]] void port_write(u16 port, u8 value) { host::record_port_write(port, value); }

[[gnu::weak]] void port_write_bytes(u16 port, util::ByteString bytes) {
    const u8* at = reinterpret_cast<const u8*>(bytes.address);
    for (usize i = 0; i < bytes.length; ++i) {
        port_write(port, at[i]);
    }
}

u8 port_read(u16 port) {
    host::ports_read.push_back(port);
    return host::port_device ? host::port_device(port) : u8{0xFF};
}

void halt() {
    ++host::halts;
    throw host::Halted{};
}

namespace {

template <typename T>
T read(u64 address) {
    // Bounds by subtraction, so a read near the top of memory cannot wrap.
    if (address < memory_base || memory.size() < sizeof(T) ||
        address - memory_base > memory.size() - sizeof(T)) {
        throw host::StrayRead{address, sizeof(T)};
    }
    T value = 0;
    for (usize i = 0; i < sizeof(T); ++i) {
        value |= static_cast<T>(static_cast<T>(memory[address - memory_base + i]) << (8 * i));
    }
    return value;
}

}  // namespace

u8 read_u8(u64 address) { return read<u8>(address); }
u16 read_u16(u64 address) { return read<u16>(address); }
u32 read_u32(u64 address) { return read<u32>(address); }
u64 read_u64(u64 address) { return read<u64>(address); }

namespace {

using host::video;
using host::video_base;

template <typename T>
void write(u64 address, T value) {
    if (address < video_base || video.size() < sizeof(T) ||
        address - video_base > video.size() - sizeof(T)) {
        throw host::StrayWrite{address, sizeof(T)};
    }
    for (usize i = 0; i < sizeof(T); ++i) {
        video[address - video_base + i] = static_cast<u8>(value >> (8 * i));
    }
}

}  // namespace

void write_u8(u64 address, u8 value) { write(address, value); }
void write_u16(u64 address, u16 value) { write(address, value); }
void write_u32(u64 address, u32 value) { write(address, value); }

}  // namespace kestrune::platform
