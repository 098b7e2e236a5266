// Runs the kernel, built for the host, on a boot-information file placed at
// a physical address, and writes its console bytes to stdout exactly as the
// image would write them to the debug port, or, with --json, the run as
// one JSON document. See tools/replay.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "entry.hpp"
#include "host.hpp"
#include "output.hpp"
#include "record.hpp"
#include "run_json.hpp"

namespace {

using namespace kestrune;

const tools::Program REPLAY{
    "replay",
    "usage: tools/replay [--magic M] [--at ADDR] [--record] [--json] [--no-build] FILE\n"
    "  --magic M   hand-over magic in EAX (default 0x36D76289)\n"
    "  --at ADDR   physical address of the boot information, 8-byte aligned\n"
    "              (default 0x10000)\n"
    "  --record    also print the boot-information record, field by field,\n"
    "              to stderr\n"
    "  --json      write the run as one JSON document to stdout in place of\n"
    "              the console bytes: the structure, the record and the\n"
    "              console's lines (README.md, \"The run as JSON\")\n"
    "  --no-build  run what is built, build nothing\n"};

// The longest result is 0x, 16 digits and the terminator, 19 characters, so the 24-byte buffer
// cannot cut a value short.
std::string hex(u64 value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

// Where the kernel read outside the structure, said as tools/emulate says
// it of the image.
std::string stray_read(const host::StrayRead& stray, u64 address, usize placed) {
    // For a 4-byte read at 0x10040 with 64 bytes placed at 0x10000 this gives "the kernel read 4
    // bytes at 0x10040, outside the structure (64 bytes at 0x10000)".
    return "the kernel read " + std::to_string(stray.width) +
           (stray.width == 1 ? " byte" : " bytes") + " at " + hex(stray.address) +
           ", outside the structure (" + std::to_string(placed) + " bytes at " + hex(address) + ")";
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    const tools::Arguments arguments =
        tools::parse_arguments(REPLAY, argc, argv, {{"--json", &json}});
    tools::require_stdout(REPLAY);
    const u64 address = arguments.address;
    std::vector<u8> blob = tools::placed_structure(REPLAY, arguments.path, address);

    const std::vector<u8> placed = blob;
    const host::Run run = host::run_kernel(static_cast<u32>(arguments.magic), address, blob);
    const std::string stop =
        run.stray_read ? stray_read(run.stray, address, placed.size()) : std::string();
    if (json) {
        const std::string record = tools::record_json(entrypoint::BI, placed, address);
        tools::write_all(REPLAY, stdout,
                         tools::run_json({"replay", arguments.magic, address, placed, record,
                                          run.console, stop}),
                         "the run's JSON to stdout");
    } else {
        tools::write_all(REPLAY, stdout, run.console, "the console bytes to stdout");
    }
    if (arguments.record) {
        tools::write_all(REPLAY, stderr, tools::record_text(entrypoint::BI, placed, address),
                         "the record to stderr");
    }
    if (!stop.empty()) {
        tools::refuse(REPLAY, stop);
    }
    return 0;
}
