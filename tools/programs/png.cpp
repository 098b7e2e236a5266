/*
 * Builds a whole PNG in memory. png_of puts a filter byte before each row, wraps the rows in a
 * zlib stream of stored blocks and has chunk frame each part. Adler-32 covers the unwrapped rows,
 * CRC-32 each chunk.
 */
#include "png.hpp"

#include <array>

namespace kestrune::tools {
namespace {

// A stored block gives its length in 16 bits.
constexpr u32 STORED_BLOCK_MAX = 65535;

std::array<u32, 256> crc_table() {
    std::array<u32, 256> table{};
    for (u32 n = 0; n < 256; ++n) {
        u32 c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[n] = c;
    }
    return table;
}

u32 crc32(const std::string& bytes, usize from) {
    static const std::array<u32, 256> table = crc_table();
    u32 c = 0xFFFFFFFFu;
    for (usize i = from; i < bytes.size(); ++i) {
        c = table[(c ^ static_cast<u8>(bytes[i])) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

u32 adler32(const std::string& bytes) {
    u32 a = 1;
    u32 b = 0;
    for (char byte : bytes) {
        // Reduced at each step, so neither sum can overflow 32 bits.
        a = (a + static_cast<u8>(byte)) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

void put_u32_be(std::string& out, u32 value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

void chunk(std::string& out, const char* type, const std::string& data) {
    put_u32_be(out, static_cast<u32>(data.size()));
    // The CRC covers type and data but not the length, so it starts here.
    const usize start = out.size();
    out.append(type, 4);
    out += data;
    put_u32_be(out, crc32(out, start));
}

}  // namespace

std::string png_of(u32 width, u32 height, const std::vector<u8>& rgb) {
    // Each row: filter type 0 (none), then its pixels.
    std::string raw;
    const usize row_bytes = usize{width} * 3;
    for (u32 y = 0; y < height; ++y) {
        raw.push_back(0);
        // Relies on `rgb` holding width x height x 3 bytes; nothing here checks it.
        raw.append(reinterpret_cast<const char*>(rgb.data()) + y * row_bytes, row_bytes);
    }
    std::string deflated = {0x78, 0x01};  // deflate, 32 KiB window, no dictionary
    usize at = 0;
    // Runs at least once, so an empty image still gets its final block. 65536 bytes make two
    // blocks, of 65535 and 1.
    do {
        const usize length =
            raw.size() - at < STORED_BLOCK_MAX ? raw.size() - at : STORED_BLOCK_MAX;
        const bool last = at + length == raw.size();
        deflated.push_back(last ? 1 : 0);  // BFINAL, BTYPE 00: stored
        deflated.push_back(static_cast<char>(length & 0xFF));
        deflated.push_back(static_cast<char>(length >> 8));
        // The length's complement, which deflate requires after it, low byte first.
        deflated.push_back(static_cast<char>(~length & 0xFF));
        deflated.push_back(static_cast<char>((~length >> 8) & 0xFF));
        deflated.append(raw, at, length);
        at += length;
    } while (at < raw.size());
    put_u32_be(deflated, adler32(raw));

    std::string header;
    put_u32_be(header, width);
    put_u32_be(header, height);
    header += {8, 2, 0, 0, 0};  // 8 bits per channel, RGB, deflate, no filter choice, no interlace
    std::string out = "\x89PNG\r\n\x1a\n";
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", deflated);
    chunk(out, "IEND", "");
    return out;
}

}  // namespace kestrune::tools
