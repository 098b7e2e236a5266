// Hand-made boot information for seeds and tests: a root header, tags laid
// one after the other on 8-byte boundaries, total_size filled in at the end.
#pragma once

#include <string>
#include <vector>

#include "util.hpp"

namespace kestrune::fuzz {

using Bytes = std::vector<u8>;

void put_u16(Bytes& bytes, u16 value);
void put_u32(Bytes& bytes, u32 value);
void put_u64(Bytes& bytes, u64 value);

// An empty structure: the root header with total_size still 0.
Bytes structure();

// Appends a tag of `type` declaring `size`, with `payload` after its header
// (the payload may be shorter or longer than the size says), then pads to
// the next 8-byte boundary with non-zero bytes, as GRUB leaves it.
void add_tag(Bytes& bytes, u32 type, u32 size, const Bytes& payload);
void add_tag(Bytes& bytes, u32 type, const Bytes& payload);  // size = 8 + payload

void add_end(Bytes& bytes);

// Sets total_size to the structure's length and returns it.
Bytes finished(Bytes bytes);

// Payloads of the tags the kernel reads.
Bytes string_payload(const std::string& text);  // with its zero byte
Bytes meminfo_payload(u32 lower, u32 upper);
Bytes mmap_payload(u32 entry_size, u32 version, u32 entries);
Bytes framebuffer_payload(u64 address, u32 pitch, u32 width, u32 height, u8 bpp, u8 type);

// A structure with one tag of each kind the kernel reads, one it does not,
// an RGB framebuffer and the end tag, laid out as GRUB lays them.
Bytes grub_like();

}  // namespace kestrune::fuzz
