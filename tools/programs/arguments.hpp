// The command line tools/replay and tools/emulate share: the same options
// read the same way, the same refusals (one line on stderr, status 2) and
// the same placement of FILE's structure below 4 GiB. Each program adds
// its own name, its --help text and the options only it takes.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "util.hpp"

namespace kestrune::tools {

constexpr u64 FOUR_GIB = u64{1} << 32;

// One program as its user sees it.
struct Program {
    const char* name;   // what its refusals begin with, and tools/NAME
    const char* usage;  // the whole --help text, on stdout
};

// "NAME: MESSAGE" on stderr, then exit status 2.
[[noreturn]] void refuse(const Program& program, const std::string& message);

// An option only one of the programs takes: a switch that sets `on`; with
// `value`, one that takes the next argument as it is; with `number`, one
// that takes it as a number from `least` to `most`.
struct OwnOption {
    const char* name;
    bool* on = nullptr;
    std::string* value = nullptr;
    std::optional<u64>* number = nullptr;
    u64 least = 0;
    u64 most = 0;
};

struct Arguments {
    u64 magic;    // EAX at the hand-over
    u64 address;  // where the structure lies: 8-byte aligned, below 4 GiB
    bool record;  // --record
    const char* path;
};

// The command line, or a refusal: an unknown option, one given twice (the
// second would silently win), a value missing or empty, a number out of
// its range. -h and --help print the usage and exit 0.
Arguments parse_arguments(const Program& program, int argc, char** argv,
                          std::initializer_list<OwnOption> own = {});

// The bytes of `path` that a run places at `address`: the structure's, and
// only as many as fit below 4 GiB; a file that cannot be read, or a
// structure that would run past 4 GiB, is refused.
std::vector<u8> placed_structure(const Program& program, const char* path, u64 address);

}  // namespace kestrune::tools
