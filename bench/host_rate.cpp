// Runs per second of the host build on one core: the kernel's own sources
// with the host platform, in-process, the same boot information placed
// again before every run, as tools/replay and the differential fuzzer run
// it; the figure beside the emulator's.
//
//   bench_host_rate FILE ADDRESS SECONDS
//
// Prints "runs N seconds S console_bytes B" on one line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host.hpp"
#include "multiboot2.hpp"

int main(int argc, char** argv) {
    using namespace kestrune;
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_host_rate FILE ADDRESS SECONDS\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<u8> blob{std::istreambuf_iterator<char>(in), {}};
    if (blob.empty()) {
        std::fprintf(stderr, "bench_host_rate: no boot information in %s\n", argv[1]);
        return 2;
    }
    const u64 address = std::strtoull(argv[2], nullptr, 0);
    const double seconds = std::strtod(argv[3], nullptr);
    const auto start = std::chrono::steady_clock::now();
    u64 runs = 0;
    usize console_bytes = 0;
    double elapsed = 0;
    do {
        const host::Run run =
            host::run_kernel(multiboot2::MULTIBOOT2_BOOTLOADER_MAGIC, address, blob);
        if (run.stray_read) {
            std::fprintf(stderr, "bench_host_rate: the kernel read outside the structure\n");
            return 1;
        }
        ++runs;
        console_bytes = run.console.size();
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < seconds);
    std::printf("runs %llu seconds %.3f console_bytes %zu\n", static_cast<unsigned long long>(runs),
                elapsed, console_bytes);
    return 0;
}
