/*
 * Assembles boot information in a growing byte vector, low byte first whatever the host. A blob
 * starts with structure(), takes its tags through add_tag, and is closed by add_end and then
 * finished(), which must come last because it records the length at that moment. The payload
 * functions give only a tag's body; add_tag writes the eight bytes of type and size before it.
 */
#include "builder.hpp"

#include <iterator>

namespace kestrune::fuzz {

void put_u16(Bytes& bytes, u16 value) {
    bytes.push_back(static_cast<u8>(value));
    bytes.push_back(static_cast<u8>(value >> 8));
}

void put_u32(Bytes& bytes, u32 value) {
    for (usize i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<u8>(value >> (8 * i)));
    }
}

void put_u64(Bytes& bytes, u64 value) {
    put_u32(bytes, static_cast<u32>(value));
    put_u32(bytes, static_cast<u32>(value >> 32));
}

Bytes structure() { return Bytes(8, 0); }

// The padding is not counted in `size`, and it is measured from the start of `bytes`, so the
// vector must hold the whole structure. A payload of 2 bytes declares size 10 and is followed by 6
// bytes of padding.
void add_tag(Bytes& bytes, u32 type, u32 size, const Bytes& payload) {
    put_u32(bytes, type);
    put_u32(bytes, size);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    while (bytes.size() % 8 != 0) {
        bytes.push_back(0xA5);
    }
}

void add_tag(Bytes& bytes, u32 type, const Bytes& payload) {
    add_tag(bytes, type, static_cast<u32>(8 + payload.size()), payload);
}

void add_end(Bytes& bytes) { add_tag(bytes, 0, 8, {}); }

// Works on a copy, so the caller's vector keeps its zero total. It needs at least the four bytes
// it overwrites; a header and an end tag give 16, stored as 10 00 00 00.
Bytes finished(Bytes bytes) {
    const u32 total = static_cast<u32>(bytes.size());
    for (usize i = 0; i < 4; ++i) {
        bytes[i] = static_cast<u8>(total >> (8 * i));
    }
    return bytes;
}

Bytes string_payload(const std::string& text) {
    Bytes payload(text.begin(), text.end());
    payload.push_back(0);
    return payload;
}

Bytes meminfo_payload(u32 lower, u32 upper) {
    Bytes payload;
    put_u32(payload, lower);
    put_u32(payload, upper);
    return payload;
}

Bytes mmap_payload(u32 entry_size, u32 version, u32 entries) {
    Bytes payload;
    put_u32(payload, entry_size);
    put_u32(payload, version);
    for (u32 i = 0; i < entries; ++i) {
        Bytes entry;
        put_u64(entry, u64{i} * 0x100000);  // base
        put_u64(entry, 0x100000);           // length
        put_u32(entry, 1 + i % 2);          // type
        // The three fields fill 20 bytes, so an entry_size of 24 leaves four zero bytes, while one
        // below 20 cuts fields off.
        entry.resize(entry_size, 0);
        payload.insert(payload.end(), entry.begin(), entry.end());
    }
    return payload;
}

// Gives the 24 bytes common to every framebuffer type; the caller appends the colour fields or
// palette.
Bytes framebuffer_payload(u64 address, u32 pitch, u32 width, u32 height, u8 bpp, u8 type) {
    Bytes payload;
    put_u64(payload, address);
    put_u32(payload, pitch);
    put_u32(payload, width);
    put_u32(payload, height);
    payload.push_back(bpp);
    payload.push_back(type);
    put_u16(payload, 0);  // reserved, two bytes wide as GRUB writes it
    return payload;
}

Bytes grub_like() {
    Bytes bytes = structure();
    add_tag(bytes, 1, string_payload("root=/dev/sda1 quiet"));
    add_tag(bytes, 2, string_payload("GRUB 2.06-13+deb12u1"));
    add_tag(bytes, 10, Bytes(16, 0x11));  // APM table: not read
    add_tag(bytes, 4, meminfo_payload(639, 523136));
    add_tag(bytes, 5, Bytes{0x80, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    add_tag(bytes, 6, mmap_payload(24, 0, 6));
    Bytes rgb = framebuffer_payload(0xFD000000, 4096, 1024, 768, 32, 1);
    const u8 fields[] = {16, 8, 8, 8, 0, 8};  // red at 16, green at 8, blue at 0, 8 bits each
    rgb.insert(rgb.end(), std::begin(fields), std::end(fields));
    add_tag(bytes, 8, rgb);
    add_tag(bytes, 14, Bytes(20, 0x52));  // ACPI old RSDP: not read
    add_end(bytes);
    return finished(bytes);
}

}  // namespace kestrune::fuzz
