// Runs per second of the emulated image on one core: one engine, the same
// boot information placed again and again, every check on, as the
// differential fuzzer uses it.
//
//   bench_emulator_rate IMAGE FILE ADDRESS SECONDS [ready|absent|stuck]
//
// Prints "runs N seconds S instructions I" on one line. With a COM1
// behaviour the machine has an emulated COM1 (for the serial console
// image), and "com1_bytes B" follows; then "fast_runs F counted_runs C",
// how many runs the machine made on its fast engine and how many it made
// again on its counted one. The screen console image is granted the
// framebuffer the machine's own check finds in FILE, as tools/emulate
// grants it, and paints it on every run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "emulator.hpp"
#include "framebuffer_grant.hpp"
#include "multiboot2.hpp"

int main(int argc, char** argv) {
    using namespace kestrune;
    emulator::Com1Setup com1{};
    const std::string behaviour = argc == 6 ? argv[5] : "";
    if (behaviour == "ready") {
        com1.behaviour = emulator::Com1::Ready;
    } else if (behaviour == "absent") {
        com1.behaviour = emulator::Com1::Absent;
    } else if (behaviour == "stuck") {
        com1.behaviour = emulator::Com1::Stuck;
    }
    if ((argc != 5 && argc != 6) || (argc == 6 && com1.behaviour == emulator::Com1::Off)) {
        std::fprintf(
            stderr, "usage: bench_emulator_rate IMAGE FILE ADDRESS SECONDS [ready|absent|stuck]\n");
        return 2;
    }
    const emulator::ImageOrError loaded = emulator::load_image(argv[1]);
    std::ifstream in(argv[2], std::ios::binary);
    const std::vector<u8> blob{std::istreambuf_iterator<char>(in), {}};
    if (!loaded.image || blob.empty()) {
        std::fprintf(stderr, "bench_emulator_rate: %s\n",
                     loaded.image ? "no boot information" : loaded.error.c_str());
        return 2;
    }
    emulator::MachineOrError opened = emulator::open_machine(*loaded.image);
    if (!opened.machine) {
        std::fprintf(stderr, "bench_emulator_rate: %s\n", opened.error.c_str());
        return 2;
    }
    const auto address = static_cast<u32>(std::strtoul(argv[3], nullptr, 0));
    const double seconds = std::strtod(argv[4], nullptr);
    const emulator::Grant grant = emulator::has_screen_console(*loaded.image)
                                      ? emulator::framebuffer_grant(*loaded.image, blob, address)
                                      : emulator::Grant{0, 0, {}, {}, {}};
    const emulator::HandOver hand_over{
        multiboot2::MULTIBOOT2_BOOTLOADER_MAGIC,
        address,
        blob,
        emulator::QUIET_HAND_OVER,
        emulator::instruction_limit(blob.size(), com1, emulator::has_screen_console(*loaded.image),
                                    grant),
        com1,
        grant.start,
        grant.end};
    const auto start = std::chrono::steady_clock::now();
    u64 runs = 0;
    u64 instructions = 0;
    usize com1_bytes = 0;
    double elapsed = 0;
    do {
        const emulator::Outcome outcome = emulator::run(*opened.machine, hand_over);
        if (outcome.ending != emulator::Ending::Halted) {
            std::fprintf(stderr, "bench_emulator_rate: %s\n", emulator::describe(outcome).c_str());
            return 1;
        }
        ++runs;
        instructions = outcome.instructions;
        com1_bytes = outcome.com1.size();
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < seconds);
    std::printf("runs %llu seconds %.3f instructions %llu", static_cast<unsigned long long>(runs),
                elapsed, static_cast<unsigned long long>(instructions));
    if (com1.behaviour != emulator::Com1::Off) {
        std::printf(" com1_bytes %zu", com1_bytes);
    }
    const emulator::MachineRuns made = emulator::machine_runs(*opened.machine);
    std::printf(" fast_runs %llu counted_runs %llu", static_cast<unsigned long long>(made.fast),
                static_cast<unsigned long long>(made.counted));
    std::printf("\n");
    return 0;
}
