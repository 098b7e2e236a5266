// The record BI read out of the image's memory (image_layout.hpp) into
// the host's record, and two records compared as the image sees them.
#pragma once

#include <string>
#include <vector>

#include "image_layout.hpp"
#include "multiboot2.hpp"

namespace kestrune::tools {

// `bytes` are the BOOT_INFO_SIZE bytes at the image's BI.
multiboot2::BootInfo boot_info_from_image(const std::vector<u8>& bytes);

// The first field in which the two records differ, every field compared
// whether present or not, and pointer-width values in 32 bits as the image
// holds them; empty when they agree.
std::string record_difference(const multiboot2::BootInfo& host, const multiboot2::BootInfo& image);

}  // namespace kestrune::tools
