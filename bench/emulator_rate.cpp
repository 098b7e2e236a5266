// Runs per second of the emulated image on one core: one engine, the same
// boot information placed again and again, every check on, as the
// differential fuzzer uses it.
//
//   bench_emulator_rate IMAGE FILE ADDRESS SECONDS
//
// Prints "runs N seconds S instructions I" on one line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "emulator.hpp"
#include "multiboot2.hpp"

int main(int argc, char** argv) {
    using namespace kestrune;
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_emulator_rate IMAGE FILE ADDRESS SECONDS\n");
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
    const emulator::HandOver hand_over{multiboot2::MULTIBOOT2_BOOTLOADER_MAGIC, address, blob,
                                       emulator::QUIET_HAND_OVER,
                                       emulator::default_instruction_limit(blob.size())};
    const auto start = std::chrono::steady_clock::now();
    u64 runs = 0;
    u64 instructions = 0;
    double elapsed = 0;
    do {
        const emulator::Outcome outcome = emulator::run(*opened.machine, hand_over);
        if (outcome.ending != emulator::Ending::Halted) {
            std::fprintf(stderr, "bench_emulator_rate: %s\n", emulator::describe(outcome).c_str());
            return 1;
        }
        ++runs;
        instructions = outcome.instructions;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < seconds);
    std::printf("runs %llu seconds %.3f instructions %llu\n", static_cast<unsigned long long>(runs),
                elapsed, static_cast<unsigned long long>(instructions));
    return 0;
}
