// Runs the built image's own machine code in-process on a boot-information
// file placed at a physical address, and writes its console bytes to
// stdout exactly as the image writes them to the debug port. Every access
// the image makes is checked (emulator.hpp). See tools/emulate.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emulator.hpp"
#include "image_record.hpp"
#include "multiboot2.hpp"
#include "placement.hpp"
#include "record.hpp"

namespace {

using namespace kestrune;

constexpr u64 DEFAULT_ADDRESS = 0x10000;
constexpr u64 MAX_FILE_BYTES = u64{256} << 20;
constexpr const char* BI_SYMBOL = "_ZN10entrypoint2BIE";  // entrypoint::BI

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "emulate: %s\n", message.c_str());
    std::exit(2);
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: tools/emulate [--magic M] [--at ADDR] [--image ELF] [--record] [--stats]\n"
                 "                     [--no-build] FILE\n"
                 "  --magic M    hand-over magic in EAX (default 0x36D76289)\n"
                 "  --at ADDR    physical address of the boot information, 8-byte aligned\n"
                 "               (default 0x10000)\n"
                 "  --image ELF  the kernel image to run (default build/kestrune.elf)\n"
                 "  --record     also print the record BI from the image's memory after the\n"
                 "               halt, field by field, to stderr\n"
                 "  --stats      also print instructions, port-output instructions and\n"
                 "               console bytes to stderr\n"
                 "  --no-build   run what is built, build nothing\n");
    std::exit(2);
}

// A number in hex (0x...) or decimal, no larger than `max`.
u64 number(const char* option, const char* text, u64 max) {
    errno = 0;
    char* rest = nullptr;
    const unsigned long long value = std::strtoull(text, &rest, 0);
    if (text[0] == '\0' || text[0] == '-' || text[0] == '+' || text[0] == ' ' || *rest != '\0' ||
        errno != 0 || value > max) {
        fail(std::string(option) + " wants a number up to " + std::to_string(max) +
             " (hex 0x... or decimal), not '" + text + "'");
    }
    return value;
}

// The whole file, bounded: a boot information larger than any loader
// hands over, or a device that never ends, is refused.
std::vector<u8> read_file(const char* path) {
    std::FILE* in = std::fopen(path, "rb");
    if (in == nullptr) {
        fail(std::string("cannot read ") + path + ": " + std::strerror(errno));
    }
    struct stat about {};
    if (fstat(fileno(in), &about) == 0 && S_ISDIR(about.st_mode)) {
        std::fclose(in);
        fail(std::string("cannot read ") + path + ": it is a directory");
    }
    std::vector<u8> bytes;
    u8 chunk[65536];
    for (;;) {
        const usize got = std::fread(chunk, 1, sizeof chunk, in);
        bytes.insert(bytes.end(), chunk, chunk + got);
        if (bytes.size() > MAX_FILE_BYTES) {
            std::fclose(in);
            fail(std::string(path) + " holds more than " + std::to_string(MAX_FILE_BYTES) +
                 " bytes, more than any boot information");
        }
        if (got < sizeof chunk) {
            break;
        }
    }
    const bool failed = std::ferror(in) != 0;
    const int error = errno;
    std::fclose(in);
    if (failed) {
        fail(std::string("cannot read ") + path + ": " + std::strerror(error));
    }
    if (bytes.empty()) {
        fail(std::string(path) + " is empty: there is no boot information to place");
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    u64 magic = multiboot2::MULTIBOOT2_BOOTLOADER_MAGIC;
    u64 address = DEFAULT_ADDRESS;
    std::string image_path = KESTRUNE_DEFAULT_IMAGE;
    bool record = false;
    bool stats = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--magic" || arg == "--at" || arg == "--image") && i + 1 < argc) {
            if (arg == "--magic") {
                magic = number("--magic", argv[++i], 0xFFFFFFFFu);
            } else if (arg == "--at") {
                address = number("--at", argv[++i], 0xFFFFFFFFu);
            } else {
                image_path = argv[++i];
            }
        } else if (arg == "--record") {
            record = true;
        } else if (arg == "--stats") {
            stats = true;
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

    const emulator::ImageOrError loaded = emulator::load_image(image_path);
    if (!loaded.image) {
        fail(loaded.error);
    }
    const emulator::Image& image = *loaded.image;
    std::vector<u8> placed = read_file(path);
    placed.resize(host::placed_length(placed));
    const std::string problem = emulator::placement_problem(image, address, placed.size());
    if (!problem.empty()) {
        fail("cannot place the boot information: " + problem);
    }
    const emulator::Symbol* bi = emulator::find_symbol(image, BI_SYMBOL);
    if (record && (bi == nullptr || bi->size != host::image_layout::BOOT_INFO_SIZE)) {
        fail(image_path + " has no record BI of " +
             std::to_string(host::image_layout::BOOT_INFO_SIZE) + " bytes to print");
    }

    emulator::MachineOrError opened = emulator::open_machine(image);
    if (!opened.machine) {
        fail(opened.error);
    }
    const emulator::Outcome outcome =
        emulator::run(*opened.machine, {static_cast<u32>(magic), static_cast<u32>(address), placed,
                                        emulator::QUIET_HAND_OVER,
                                        emulator::default_instruction_limit(placed.size())});

    std::fwrite(outcome.console.data(), 1, outcome.console.size(), stdout);
    std::fflush(stdout);
    if (record) {
        const std::optional<std::vector<u8>> bytes =
            emulator::image_memory(*opened.machine, bi->address, bi->size);
        if (!bytes) {
            fail("the record BI lies outside the image's segments");
        }
        host::print_record(host::boot_info_from_image(*bytes), placed, address);
    }
    if (stats) {
        std::fprintf(stderr,
                     "instructions %llu\nport_output_instructions %llu\nconsole_bytes %zu\n",
                     static_cast<unsigned long long>(outcome.instructions),
                     static_cast<unsigned long long>(outcome.port_writes), outcome.console.size());
    }
    if (outcome.ending != emulator::Ending::Halted) {
        fail(emulator::describe(outcome));
    }
    return 0;
}
