#include "arguments.hpp"

#include <algorithm>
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

// A number in hex (0x...) or decimal, from `least` to `most`.
u64 number(const Program& program, const std::string& option, const char* text, u64 least,
           u64 most) {
    const std::optional<u64> value = parse_number(text, most);
    if (!value || *value < least) {
        const std::string range =
            least == 0 ? "up to " + std::to_string(most)
                       : "from " + std::to_string(least) + " to " + std::to_string(most);
        refuse(program, option + " wants a number " + range +
                            " (hex 0x... or decimal, no sign or spaces), not '" + text + "'");
    }
    return *value;
}

const OwnOption* own_option(std::initializer_list<OwnOption> own, const std::string& arg) {
    for (const OwnOption& option : own) {
        if (arg == option.name) {
            return &option;
        }
    }
    return nullptr;
}

// Takes the own option `option`, whose value (if it takes one) is `text`.
void take_own(const Program& program, const OwnOption& option, const char* text) {
    if (option.number != nullptr) {
        *option.number = number(program, option.name, text, option.least, option.most);
    } else if (option.value != nullptr) {
        *option.value = text;
        if (option.value->empty()) {
            refuse(program, std::string(option.name) + " wants a value, not ''");
        }
    } else {
        *option.on = true;
    }
}

// Everything on the command line that is not an option: FILE, once.
void take_path(const Program& program, Arguments& arguments, char* arg) {
    const std::string tool = std::string("tools/") + program.name;
    const std::string text = arg;
    if (text.rfind('-', 0) == 0 && text != "-") {
        refuse(program, "unknown option " + text + " (" + tool + " --help lists them)");
    }
    if (arguments.path != nullptr) {
        refuse(program, "one FILE only, not also " + text + " (" + tool + " --help)");
    }
    arguments.path = arg;
}

}  // namespace

void refuse(const Program& program, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", program.name, message.c_str());
    std::exit(2);
}

Arguments parse_arguments(const Program& program, int argc, char** argv,
                          std::initializer_list<OwnOption> own) {
    Arguments arguments{multiboot2::MULTIBOOT2_BOOTLOADER_MAGIC, DEFAULT_ADDRESS, false, nullptr};
    std::vector<std::string> given;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            write_all(program, stdout, program.usage, "the usage to stdout");
            std::exit(0);
        }
        const OwnOption* option = own_option(own, arg);
        const bool takes_value =
            arg == "--magic" || arg == "--at" || (option != nullptr && option->on == nullptr);
        if (option == nullptr && !takes_value && arg != "--record") {
            take_path(program, arguments, argv[i]);
            continue;
        }
        if (std::find(given.begin(), given.end(), arg) != given.end()) {
            refuse(program, arg + " is given twice (give it once)");
        }
        given.push_back(arg);
        if (takes_value && i + 1 == argc) {
            refuse(program, arg + " wants a value");
        }
        if (arg == "--magic") {
            arguments.magic = number(program, arg, argv[++i], 0, 0xFFFFFFFFu);
        } else if (arg == "--at") {
            arguments.address = number(program, arg, argv[++i], 0, FOUR_GIB - 1);
        } else if (option != nullptr) {
            take_own(program, *option, takes_value ? argv[++i] : nullptr);
        } else {
            arguments.record = true;
        }
    }
    if (arguments.path == nullptr) {
        refuse(program, "no FILE given (" + std::string("tools/") + program.name + " --help)");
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
