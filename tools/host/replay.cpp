// Runs the kernel, built for the host, on a boot-information file placed at
// a physical address, and writes its console bytes to stdout exactly as the
// image would write them to the debug port. See tools/replay.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "entry.hpp"
#include "host.hpp"
#include "multiboot2.hpp"
#include "placement.hpp"
#include "record.hpp"

namespace {

using namespace kestrune;

constexpr u64 FOUR_GIB = u64{1} << 32;
constexpr u64 DEFAULT_ADDRESS = 0x10000;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "replay: %s\n", message.c_str());
    std::exit(2);
}

void usage() {
    std::fprintf(stderr,
                 "usage: tools/replay [--magic M] [--at ADDR] [--record] [--no-build] FILE\n"
                 "  --magic M   hand-over magic in EAX (default 0x36D76289)\n"
                 "  --at ADDR   physical address of the boot information, 8-byte aligned\n"
                 "              (default 0x10000)\n"
                 "  --record    also print the boot-information record, field by field,\n"
                 "              to stderr\n"
                 "  --no-build  run what is built, build nothing\n");
    std::exit(2);
}

// A number in hex (0x...) or decimal, no larger than `max`.
u64 number(const char* option, const char* text, u64 max) {
    errno = 0;
    char* rest = nullptr;
    const unsigned long long value = std::strtoull(text, &rest, 0);
    if (text[0] == '\0' || text[0] == '-' || *rest != '\0' || errno != 0 || value > max) {
        fail(std::string(option) + " wants a number up to " + std::to_string(max) +
             " (hex 0x... or decimal), not '" + text + "'");
    }
    return value;
}

std::vector<u8> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail(std::string("cannot read ") + path + ": " + std::strerror(errno));
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    u64 magic = multiboot2::MULTIBOOT2_BOOTLOADER_MAGIC;
    u64 address = DEFAULT_ADDRESS;
    bool record = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--magic" || arg == "--at") && i + 1 < argc) {
            if (arg == "--magic") {
                magic = number("--magic", argv[++i], 0xFFFFFFFFu);
            } else {
                address = number("--at", argv[++i], FOUR_GIB);
            }
        } else if (arg == "--record") {
            record = true;
        } else if (arg == "-h" || arg == "--help" || arg.rfind("--", 0) == 0 || path != nullptr) {
            usage();
        } else {
            path = argv[i];
        }
    }
    if (path == nullptr) {
        usage();
    }
    if (address % multiboot2::TAG_ALIGNMENT != 0) {
        fail("--at " + std::to_string(address) + " is not 8-byte aligned");
    }

    std::vector<u8> blob = read_file(path);
    // The structure's bytes are placed whatever total size it declares, as
    // a loader and tools/emulate place them: the kernel decides what to make
    // of a size that runs past 4 GiB. Only bytes that exist must fit below.
    blob.resize(host::placed_length(blob));
    if (blob.size() > FOUR_GIB - address) {
        fail("the " + std::to_string(blob.size()) + " bytes of the structure at " +
             std::to_string(address) + " would run past 4 GiB");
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
