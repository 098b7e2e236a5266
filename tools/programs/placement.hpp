// Which bytes of a boot-information file a run places at its address:
// shared by tools/replay and tools/emulate, so the two place the same.
#pragma once

#include <vector>

#include "little_endian.hpp"
#include "multiboot2.hpp"

namespace kestrune::tools {

// What the structure declares: its total_size, never less than its fixed
// header (the file's length, when the file is too short to hold the field).
inline u64 declared_length(const std::vector<u8>& file) {
    if (file.size() < 4) {
        return file.size();
    }
    const u64 total_size = little_endian::read32(file.data());
    return total_size < sizeof(multiboot2::RootTag) ? sizeof(multiboot2::RootTag) : total_size;
}

// The structure's bytes: the first declared_length of the file, or the
// whole file when it holds less. Whatever size the structure declares, the
// kernel decides what to make of it; bytes the file holds beyond the
// structure are not placed, so a read of them fails like any read outside
// the structure.
inline usize placed_length(const std::vector<u8>& file) {
    const u64 structure = declared_length(file);
    return structure < file.size() ? static_cast<usize>(structure) : file.size();
}

}  // namespace kestrune::tools
