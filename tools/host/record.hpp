// Prints the record BI the way tools/replay --record shows it, to stderr.
#pragma once

#include <vector>

#include "multiboot2.hpp"

namespace kestrune::host {

// `blob` is the boot information as placed at `base`: the strings the
// record points at are read back from it, never from anywhere else.
void print_record(const multiboot2::BootInfo& bi, const std::vector<u8>& blob, u64 base);

}  // namespace kestrune::host
