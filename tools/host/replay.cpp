// Runs the kernel, built for the host, on a boot-information file placed at
// a physical address, and writes its console bytes to stdout exactly as the
// image would write them to the debug port. See tools/replay.
#include <cstdio>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "entry.hpp"
#include "host.hpp"
#include "record.hpp"

namespace {

using namespace kestrune;

const tools::Program REPLAY{
    "replay",
    "usage: tools/replay [--magic M] [--at ADDR] [--record] [--no-build] FILE\n"
    "  --magic M   hand-over magic in EAX (default 0x36D76289)\n"
    "  --at ADDR   physical address of the boot information, 8-byte aligned\n"
    "              (default 0x10000)\n"
    "  --record    also print the boot-information record, field by field,\n"
    "              to stderr\n"
    "  --no-build  run what is built, build nothing\n"};

}  // namespace

int main(int argc, char** argv) {
    const tools::Arguments arguments = tools::parse_arguments(REPLAY, argc, argv);
    const u64 address = arguments.address;
    std::vector<u8> blob = tools::placed_structure(REPLAY, arguments.path, address);

    const std::vector<u8> placed = blob;
    const host::Run run = host::run_kernel(static_cast<u32>(arguments.magic), address, blob);
    std::fwrite(run.console.data(), 1, run.console.size(), stdout);
    std::fflush(stdout);
    if (arguments.record) {
        tools::print_record(entrypoint::BI, placed, address);
    }
    if (run.stray_read) {
        tools::refuse(REPLAY, "the kernel read " + std::to_string(run.stray.width) + " bytes at " +
                                  std::to_string(run.stray.address) + ", outside the " +
                                  std::to_string(placed.size()) + " bytes placed at " +
                                  std::to_string(address));
    }
    return 0;
}
