/*
 * Turns raw fuzz bytes into a hand-over, and a chosen blob back into such bytes. Decoding settles
 * the body's length first, then writes total_size into the body, then computes the address,
 * because both depend on the final length. The encoders write the same prefix that decoding reads,
 * so the two sides must change together.
 */
#include "input.hpp"

#include "multiboot2.hpp"

namespace kestrune::fuzz {
namespace {

u32 read_le32(const u8* at) {
    return static_cast<u32>(at[0]) | static_cast<u32>(at[1]) << 8 | static_cast<u32>(at[2]) << 16 |
           static_cast<u32>(at[3]) << 24;
}

void write_le32(u8* at, u32 value) {
    for (usize i = 0; i < 4; ++i) {
        at[i] = static_cast<u8>(value >> (8 * i));
    }
}

constexpr u64 round_up_8(u64 value) { return (value + 7) & ~u64{7}; }

}  // namespace

std::optional<HandOver> decode(const u8* data, usize size) {
    if (size < PREFIX_SIZE) {
        return std::nullopt;
    }
    const u8 control = data[0];
    const u32 parameter = static_cast<u32>(data[1]) | static_cast<u32>(data[2]) << 8 |
                          static_cast<u32>(data[3]) << 16;

    HandOver hand_over{multiboot2::MULTIBOOT2_BOOTLOADER_MAGIC, 0,
                       std::vector<u8>(data + PREFIX_SIZE, data + size), 0};
    if ((control & OWN_MAGIC) == OWN_MAGIC) {
        hand_over.magic = read_le32(data + 4);
    }
    std::vector<u8>& blob = hand_over.blob;
    // The declared size is written over the first four bytes below, so they have to exist even for
    // an empty body.
    if (blob.size() < 4) {
        blob.resize(4, 0);
    }
    const bool claims_past_4gib =
        (control & 3) == PLACE_NEAR_TOP && (control & CLAIMS_PAST_4GIB) != 0;
    if (claims_past_4gib) {
        blob.resize(round_up_8(blob.size()), 0);
    }
    hand_over.total_size = static_cast<u32>(blob.size());
    if (claims_past_4gib) {
        // The excess is 1 to 65536: a 24-byte blob with parameter 0x200 declares 24 + 1 + 2 = 27
        // bytes.
        hand_over.total_size += 1 + (parameter >> 8);
    }
    write_le32(blob.data(), hand_over.total_size);

    const u64 length = round_up_8(blob.size());
    switch (control & 3) {
        case PLACE_NEAR_TOP:
            hand_over.address = ADDRESS_SPACE_END - length;
            if (!claims_past_4gib) {
                // For 20 bytes and parameter 3, length is 24, so the address is 2^32 - 24 - 24 =
                // 0xFFFFFFD0 and the blob ends at 0xFFFFFFE4.
                hand_over.address -= 8 * u64{parameter % 256};
            }
            break;
        case PLACE_ANYWHERE: {
            u64 address = u64{parameter} << 8;
            if (address < LOW_FIRST) {
                address = LOW_FIRST;
            }
            if (address > ADDRESS_SPACE_END - length) {
                address = ADDRESS_SPACE_END - length;
            }
            hand_over.address = address;
            break;
        }
        default:
            hand_over.address = LOW_FIRST + 8 * (u64{parameter} % LOW_SLOTS);
            break;
    }
    return hand_over;
}

std::vector<u8> encode(u8 control, u32 parameter, u32 magic, const std::vector<u8>& blob) {
    std::vector<u8> input(PREFIX_SIZE, 0);
    input[0] = control;
    input[1] = static_cast<u8>(parameter);
    input[2] = static_cast<u8>(parameter >> 8);
    input[3] = static_cast<u8>(parameter >> 16);
    write_le32(input.data() + 4, magic);
    input.insert(input.end(), blob.begin(), blob.end());
    return input;
}

std::vector<u8> encode_at(u64 address, const std::vector<u8>& blob) {
    if (address >= LOW_FIRST && address <= LOW_LAST && address % 8 == 0) {
        return encode(PLACE_LOW, static_cast<u32>((address - LOW_FIRST) / 8), 0, blob);
    }
    // The shift drops the low eight bits, so 0x3000018 comes back from decode as 0x3000000.
    return encode(PLACE_ANYWHERE, static_cast<u32>(address >> 8), 0, blob);
}

std::vector<u8> encode_at_top(const std::vector<u8>& blob) {
    return encode(PLACE_NEAR_TOP, 0, 0, blob);
}

}  // namespace kestrune::fuzz
