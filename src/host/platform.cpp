// The platform for host builds: ports write into a capture buffer, halt
// unwinds to the harness, and physical memory is a bounded buffer placed
// at any 32-bit address, outside of which every read fails loudly.
#include "host.hpp"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "platform.hpp"

namespace kestrune::host {
namespace {

std::string captured;
std::vector<u16> captured_ports;
int echo_fd = -1;
usize halts = 0;

u64 memory_base = 0;
std::vector<u8> memory;

}  // namespace

void place_memory(u64 base, std::vector<u8> bytes) {
    memory_base = base;
    memory = std::move(bytes);
}

const std::string& console() { return captured; }
const std::vector<u16>& console_ports() { return captured_ports; }
void echo_console_to(int fd) { echo_fd = fd; }

void reset_console() {
    captured.clear();
    captured_ports.clear();
    halts = 0;
}

usize halt_count() { return halts; }

}  // namespace kestrune::host

namespace kestrune::platform {

using host::memory;
using host::memory_base;

void port_write(u16 port, u8 value) {
    host::captured.push_back(static_cast<char>(value));
    host::captured_ports.push_back(port);
    if (host::echo_fd >= 0) {
        // Echo is best effort: the capture buffer is the record.
        [[maybe_unused]] const ssize_t echoed = write(host::echo_fd, &value, 1);
    }
}

void port_write_bytes(u16 port, util::ByteString bytes) {
    const u8* at = reinterpret_cast<const u8*>(bytes.address);
    for (usize i = 0; i < bytes.length; ++i) {
        port_write(port, at[i]);
    }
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
        const unsigned long long end = memory_base + memory.size();
        std::fprintf(stderr, "stray read of %zu bytes at 0x%llx, outside [0x%llx, 0x%llx)\n",
                     sizeof(T), static_cast<unsigned long long>(address),
                     static_cast<unsigned long long>(memory_base), end);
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

}  // namespace kestrune::platform
