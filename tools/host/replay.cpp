// Runs the kernel, built for the host, on a boot-information file placed at
// a physical address, and writes its console bytes to stdout exactly as the
// image would write them to the debug port. See tools/replay.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "entry.hpp"
#include "host.hpp"
#include "multiboot2.hpp"
#include "number.hpp"
#include "record.hpp"

namespace {

using namespace kestrune;

constexpr u64 FOUR_GIB = u64{1} << 32;
constexpr u64 DEFAULT_ADDRESS = 0x10000;
constexpr usize ROOT_HEADER_SIZE = sizeof(multiboot2::RootTag);

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "replay: %s\n", message.c_str());
    std::exit(2);
}

void usage() {
    std::fprintf(stdout,
                 "usage: tools/replay [--magic M] [--at ADDR] [--record] [--no-build] FILE\n"
                 "  --magic M   hand-over magic in EAX (default 0x36D76289)\n"
                 "  --at ADDR   physical address of the boot information, 8-byte aligned\n"
                 "              (default 0x10000)\n"
                 "  --record    also print the boot-information record, field by field,\n"
                 "              to stderr\n"
                 "  --no-build  run what is built, build nothing\n");
    std::exit(0);
}

// A number in hex (0x...) or decimal, no larger than `max`.
u64 number(const char* option, const char* text, u64 max) {
    const std::optional<u64> value = host::parse_number(text, max);
    if (!value) {
        fail(std::string(option) + " wants a number up to " + std::to_string(max) +
             " (hex 0x... or decimal, no sign or spaces), not '" + text + "'");
    }
    return *value;
}

// At most `limit` bytes from the start of the regular file at `path`: a
// directory, a device or a pipe is refused, since none of them is a boot
// information of a known size.
std::vector<u8> read_file(const char* path, u64 limit) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        fail(std::string("cannot read ") + path + ": " + std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        fail(std::string("cannot read ") + path + ": " + std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        fail(std::string(path) + " is not a regular file");
    }
    const u64 size = static_cast<u64>(info.st_size);
    std::vector<u8> bytes(static_cast<usize>(size < limit ? size : limit));
    usize got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail(std::string("cannot read ") + path + ": " + std::strerror(errno));
        }
        if (n == 0) {
            break;  // the file shrank while it was read
        }
        got += static_cast<usize>(n);
    }
    ::close(fd);
    bytes.resize(got);
    return bytes;
}

u32 u32_at(const std::vector<u8>& bytes, usize at) {
    u32 value = 0;
    for (usize i = 0; i < 4; ++i) {
        value |= static_cast<u32>(bytes[at + i]) << (8 * i);
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    u64 magic = multiboot2::MULTIBOOT2_BOOTLOADER_MAGIC;
    u64 address = DEFAULT_ADDRESS;
    bool record = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--magic" || arg == "--at") {
            if (i + 1 == argc) {
                fail(arg + " wants a value");
            }
            if (arg == "--magic") {
                magic = number("--magic", argv[++i], 0xFFFFFFFFu);
            } else {
                address = number("--at", argv[++i], FOUR_GIB - 1);
            }
        } else if (arg == "--record") {
            record = true;
        } else if (arg == "-h" || arg == "--help") {
            usage();
        } else if (arg.rfind("-", 0) == 0 && arg != "-") {
            fail("unknown option " + arg + " (tools/replay --help lists them)");
        } else if (path != nullptr) {
            fail("one FILE only, not also " + arg + " (tools/replay --help)");
        } else {
            path = argv[i];
        }
    }
    if (path == nullptr) {
        fail("no FILE given (tools/replay --help)");
    }
    if (address % multiboot2::TAG_ALIGNMENT != 0) {
        fail("--at " + std::to_string(address) + " is not 8-byte aligned");
    }

    // Nothing of the file beyond 4 GiB from the address can be placed.
    std::vector<u8> blob = read_file(path, FOUR_GIB - address);
    // The structure is the first total_size bytes (never less than its
    // fixed header); only those are placed, so any read of bytes the file
    // holds beyond it fails like any other read outside the structure.
    const u64 total_size = blob.size() >= 4 ? u32_at(blob, 0) : blob.size();
    const u64 structure = total_size < ROOT_HEADER_SIZE ? ROOT_HEADER_SIZE : total_size;
    if (structure > FOUR_GIB - address) {
        fail("a structure of " + std::to_string(structure) + " bytes at " +
             std::to_string(address) + " would run past 4 GiB");
    }
    if (blob.size() > structure) {
        blob.resize(structure);
    }

    const std::vector<u8> placed = blob;
    const host::Run run = host::run_kernel(static_cast<u32>(magic), address, blob);
    std::fwrite(run.console.data(), 1, run.console.size(), stdout);
    std::fflush(stdout);
    if (record) {
        host::print_record(entrypoint::BI, placed, address);
    }
    if (run.stray_read) {
        fail("the kernel read " + std::to_string(run.stray.width) + " bytes at " +
             std::to_string(run.stray.address) + ", outside the " + std::to_string(placed.size()) +
             " bytes placed at " + std::to_string(address));
    }
    return 0;
}
