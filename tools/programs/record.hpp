// Prints the record BI the way tools/replay --record shows it, to stderr.
#pragma once

#include <string>
#include <vector>

#include "multiboot2.hpp"

namespace kestrune::tools {

// `blob` is the boot information as placed at `base`: the strings, the
// memory-map entries and the palette the record points at are read back
// from it, never from anywhere else.
void print_record(const multiboot2::BootInfo& bi, const std::vector<u8>& blob, u64 base);

// The text print_record writes: one line per field of the record, and one
// per memory-map entry and palette entry it points at.
std::string record_text(const multiboot2::BootInfo& bi, const std::vector<u8>& blob, u64 base);

}  // namespace kestrune::tools
