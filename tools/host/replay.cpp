// Runs the kernel, built for the host, on a boot-information file placed at
// a physical address, and writes its console bytes to stdout exactly as the
// image would write them to the debug port. See tools/replay.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "boot_file.hpp"
#include "entry.hpp"
#include "host.hpp"
#include "multiboot2.hpp"
#include "number.hpp"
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

std::vector<u8> read_file(const char* path, u64 limit) {
    host::FileBytes file = host::read_regular_file(path, limit);
    if (!file.error.empty()) {
        fail(file.error);
    }
    return std::move(file.bytes);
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

    // Nothing of the file beyond 4 GiB from the address can be placed; one
    // byte more tells whether the structure's bytes would run past it.
    std::vector<u8> blob = read_file(path, FOUR_GIB - address + 1);
    // The structure's bytes are placed whatever total size it declares, as
    // a loader and tools/emulate place them: the kernel decides what to make
    // of a size that claims past 4 GiB. Only bytes the file holds must fit.
    blob.resize(host::placed_length(blob));
    if (blob.size() > FOUR_GIB - address) {
        fail("a structure of " + std::to_string(host::declared_length(blob)) + " bytes at " +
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
