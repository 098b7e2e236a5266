// A PNG writer with no library beneath it: 8-bit RGB, the image data in
// stored (uncompressed) deflate blocks, CRC-32 and Adler-32 computed here.
#pragma once

#include <string>
#include <vector>

#include "util.hpp"

namespace kestrune::tools {

// `rgb` holds width x height pixels, three bytes each, row by row from the
// top. The whole file's bytes.
std::string png_of(u32 width, u32 height, const std::vector<u8>& rgb);

}  // namespace kestrune::tools
