#include "arguments.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "boot_file.hpp"
#include "checked_output.hpp"
#include "multiboot2.hpp"
#include "number.hpp"
#include "placement.hpp"

namespace kestrune::tools {
namespace {

constexpr u64 DEFAULT_ADDRESS = 0x10000;

// A number in hex (0x...) or decimal, no larger than `max`.
u64 number(const Program& program, const std::string& option, const char* text, u64 max) {
    const std::optional<u64> value = parse_number(text, max);
    if (!value) {
        refuse(program, option + " wants a number up to " + std::to_string(max) +
                            " (hex 0x... or decimal, no sign or spaces), not '" + text + "'");
    }
    return *value;
}

}  // namespace

void refuse(const Program& program, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", program.name, message.c_str());
    std::exit(2);
}

Arguments parse_arguments(const Program& program, int argc, char** argv,
                          std::initializer_list<OwnOption> own) {
    const std::string tool = std::string("tools/") + program.name;
    Arguments arguments{multiboot2::MULTIBOOT2_BOOTLOADER_MAGIC, DEFAULT_ADDRESS, false, nullptr};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const OwnOption* option = nullptr;
        for (const OwnOption& o : own) {
            if (arg == o.name) {
                option = &o;
            }
        }
        const bool takes_value =
            arg == "--magic" || arg == "--at" || (option != nullptr && option->value != nullptr);
        if (takes_value && i + 1 == argc) {
            refuse(program, arg + " wants a value");
        }
        if (arg == "--magic") {
            arguments.magic = number(program, arg, argv[++i], 0xFFFFFFFFu);
        } else if (arg == "--at") {
            arguments.address = number(program, arg, argv[++i], FOUR_GIB - 1);
        } else if (option != nullptr && option->value != nullptr) {
            *option->value = argv[++i];
            if (option->value->empty()) {
                refuse(program, arg + " wants a value, not ''");
            }
        } else if (option != nullptr) {
            *option->on = true;
        } else if (arg == "--record") {
            arguments.record = true;
        } else if (arg == "-h" || arg == "--help") {
            write_all(program, stdout, program.usage, "the usage to stdout");
            std::exit(0);
        } else if (arg.rfind('-', 0) == 0 && arg != "-") {
            refuse(program, "unknown option " + arg + " (" + tool + " --help lists them)");
        } else if (arguments.path != nullptr) {
            refuse(program, "one FILE only, not also " + arg + " (" + tool + " --help)");
        } else {
            arguments.path = argv[i];
        }
    }
    if (arguments.path == nullptr) {
        refuse(program, "no FILE given (" + tool + " --help)");
    }
    if (arguments.address % multiboot2::TAG_ALIGNMENT != 0) {
        refuse(program, "--at " + std::to_string(arguments.address) + " is not 8-byte aligned");
    }
    return arguments;
}

std::vector<u8> placed_structure(const Program& program, const char* path, u64 address) {
    // Nothing of the file beyond 4 GiB from the address can be placed; one
    // byte more tells whether the structure's bytes would run past it.
    FileBytes file = read_regular_file(path, FOUR_GIB - address + 1);
    if (!file.error.empty()) {
        refuse(program, file.error);
    }
    // The structure's bytes are placed whatever total size it declares, as
    // a loader places them: the kernel decides what to make of a size that
    // claims past 4 GiB. Only bytes the file holds must fit.
    std::vector<u8> placed = std::move(file.bytes);
    placed.resize(placed_length(placed));
    if (placed.size() > FOUR_GIB - address) {
        refuse(program, "a structure of " + std::to_string(declared_length(placed)) + " bytes at " +
                            std::to_string(address) + " would run past 4 GiB");
    }
    return placed;
}

}  // namespace kestrune::tools
