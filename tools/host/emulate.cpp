// Runs the built image's own machine code in-process on a boot-information
// file placed at a physical address, and writes its console bytes to
// stdout exactly as the image writes them to the debug port. Every access
// the image makes is checked (emulator.hpp). See tools/emulate.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "boot_file.hpp"
#include "emulator.hpp"
#include "image_record.hpp"
#include "multiboot2.hpp"
#include "number.hpp"
#include "placement.hpp"
#include "record.hpp"

namespace {

using namespace kestrune;

constexpr u64 FOUR_GIB = u64{1} << 32;
// The help text repeats this value and has to change with it.
constexpr u64 DEFAULT_ADDRESS = 0x10000;
// Symbol tables hold the mangled name, so renaming the variable or its namespace means changing
// this string.
constexpr const char* BI_SYMBOL = "_ZN10entrypoint2BIE";  // entrypoint::BI

// Callers rely on this not returning: number, for one, dereferences its optional right after the
// check.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "emulate: %s\n", message.c_str());
    std::exit(2);
}

void usage() {
    std::fprintf(stdout,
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
    std::exit(0);
}

// A number as every kestrune tool reads it, no larger than `max`.
u64 number(const char* option, const char* text, u64 max) {
    const std::optional<u64> value = host::parse_number(text, max);
    if (!value) {
        // For example, --at 4294967296 is refused with "--at wants a number up to 4294967295" and
        // the text as typed.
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
    if (file.bytes.empty()) {
        fail(std::string(path) + " is empty: there is no boot information to place");
    }
    // A member of a local is not moved implicitly on return; without std::move the whole file
    // would be copied.
    return std::move(file.bytes);
}

}  // namespace

// Checks the options, the image and the placement before anything runs, so refused input leaves
// stdout empty. Exit status is 0 for a halted run or for help, and 2 for whatever goes through
// fail.
int main(int argc, char** argv) {
    u64 magic = multiboot2::MULTIBOOT2_BOOTLOADER_MAGIC;
    u64 address = DEFAULT_ADDRESS;
    std::string image_path = KESTRUNE_DEFAULT_IMAGE;
    bool record = false;
    bool stats = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // These options take the next argument whatever it looks like, so "--at --stats" fails as
        // a bad number. When one is repeated, the last value wins.
        if (arg == "--magic" || arg == "--at" || arg == "--image") {
            if (i + 1 == argc) {
                fail(arg + " wants a value");
            }
            if (arg == "--magic") {
                magic = number("--magic", argv[++i], 0xFFFFFFFFu);
            } else if (arg == "--at") {
                address = number("--at", argv[++i], FOUR_GIB - 1);
            } else {
                image_path = argv[++i];
            }
        } else if (arg == "--record") {
            record = true;
        } else if (arg == "--stats") {
            stats = true;
        } else if (arg == "-h" || arg == "--help") {
            usage();
        } else if (arg.rfind("-", 0) == 0 && arg != "-") {
            // The prefix test lets a lone "-" through, which is then taken as FILE.
            fail("unknown option " + arg + " (tools/emulate --help lists them)");
        } else if (path != nullptr) {
            fail("one FILE only, not also " + arg + " (tools/emulate --help)");
        } else {
            path = argv[i];
        }
    }
    if (path == nullptr) {
        fail("no FILE given (tools/emulate --help)");
    }
    // The address is printed in decimal here, so 0x10004 is reported as 65540.
    if (address % multiboot2::TAG_ALIGNMENT != 0) {
        fail("--at " + std::to_string(address) + " is not 8-byte aligned");
    }

    const emulator::ImageOrError loaded = emulator::load_image(image_path);
    if (!loaded.image) {
        fail(loaded.error);
    }
    const emulator::Image& image = *loaded.image;
    // As tools/replay places it: no more of the file than can lie below
    // 4 GiB (one byte more tells whether the structure's bytes run past),
    // and of that, the structure's bytes.
    std::vector<u8> placed = read_file(path, FOUR_GIB - address + 1);
    placed.resize(host::placed_length(placed));
    // At the default address 4294901760 bytes are left below 4 GiB, and the read above allows
    // 4294901761, so a structure that is too long shows up here. The subtraction cannot wrap, as
    // --at stops at 4 GiB - 1.
    if (placed.size() > FOUR_GIB - address) {
        fail("a structure of " + std::to_string(host::declared_length(placed)) + " bytes at " +
             std::to_string(address) + " would run past 4 GiB");
    }
    const std::string problem = emulator::placement_problem(image, address, placed.size());
    if (!problem.empty()) {
        fail("cannot place the boot information: " + problem);
    }
    // A missing symbol matters only with --record. Testing it before the run means bi can be used
    // below without another null check, and a size other than the expected layout's is never
    // decoded.
    const emulator::Symbol* bi = emulator::find_symbol(image, BI_SYMBOL);
    if (record && (bi == nullptr || bi->size != host::image_layout::BOOT_INFO_SIZE)) {
        fail(image_path + " has no record BI of " +
             std::to_string(host::image_layout::BOOT_INFO_SIZE) + " bytes to print");
    }

    emulator::MachineOrError opened = emulator::open_machine(image);
    if (!opened.machine) {
        fail(opened.error);
    }
    // Both casts keep the value, since number limited each to 32 bits. The hand-over holds only a
    // span of placed, which must stay alive and unresized during the run. COM1 keeps its default,
    // Off, so any port read ends the run.
    const emulator::Outcome outcome =
        emulator::run(*opened.machine, {static_cast<u32>(magic), static_cast<u32>(address), placed,
                                        emulator::QUIET_HAND_OVER,
                                        emulator::default_instruction_limit(placed.size())});

    // Written by length, because the console may hold zero bytes. The flush puts it ahead of the
    // stderr output when both go to the same place.
    std::fwrite(outcome.console.data(), 1, outcome.console.size(), stdout);
    std::fflush(stdout);
    if (record) {
        const std::optional<std::vector<u8>> bytes =
            emulator::image_memory(*opened.machine, bi->address, bi->size);
        // The address comes from the symbol table, which does not ensure that the range lies
        // within one loaded segment.
        if (!bytes) {
            fail("the record BI lies outside the image's segments");
        }
        host::print_record(host::boot_info_from_image(*bytes), placed, address);
    }
    // Goes to stderr so that stdout carries the console bytes alone, and comes before the ending
    // is judged, so a failed run still shows its counts.
    if (stats) {
        std::fprintf(stderr,
                     "instructions %llu\nport_output_instructions %llu\nconsole_bytes %zu\n",
                     static_cast<unsigned long long>(outcome.instructions),
                     static_cast<unsigned long long>(outcome.port_writes), outcome.console.size());
    }
    // Judged last, so the console output that led up to a failure has already been written.
    if (outcome.ending != emulator::Ending::Halted) {
        fail(emulator::describe(outcome));
    }
    return 0;
}
