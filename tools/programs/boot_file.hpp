// A boot-information file as the host tools read it: tools/replay and
// tools/emulate refuse and bound the same files the same way.
#pragma once

#include <string>
#include <vector>

#include "util.hpp"

namespace kestrune::tools {

struct FileBytes {
    std::vector<u8> bytes;
    std::string error;  // one line saying why nothing was read; empty when read
};

// At most `limit` bytes from the start of the regular file at `path`: a
// directory, a device or a pipe is refused, since none of them is a boot
// information of a known size.
FileBytes read_regular_file(const char* path, u64 limit);

}  // namespace kestrune::tools
