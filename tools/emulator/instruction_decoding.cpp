/*
 * Scans code bytes for prefixes and opcodes, and sums up runs of instructions as blocks. decode
 * makes one flag byte per code offset; learn_block walks an address range using those flags with
 * the learnt sizes. A finished block is kept in the machine's map, and the code's slot for its
 * first byte points to it.
 */
#include "instruction_decoding.hpp"

namespace kestrune::emulator {

bool is_prefix(u8 byte) {
    switch (byte) {
        case 0x26:
        case 0x2E:
        case 0x36:
        case 0x3E:
        case 0x64:
        case 0x65:
        case 0x66:
        case 0x67:
        case 0xF2:
        case 0xF3:
            return true;
        default:
            return false;
    }
}

std::vector<u8> decode(const u8* code, u64 size) {
    std::vector<u8> decoded(size);
    // Any offset may turn out to start an instruction, so each is decoded on its own: F3 6E gives
    // 0xC1 (one prefix, repeated, notable), then 0x80 for the 6E alone.
    for (u64 offset = 0; offset < size; ++offset) {
        u8 prefixes = 0;
        bool repeated = false;
        // Stopping at 15 keeps the count inside the DECODED_PREFIXES bits, clear of the flags.
        while (offset + prefixes < size && prefixes < MAX_INSTRUCTION_BYTES &&
               is_prefix(code[offset + prefixes])) {
            repeated = repeated || is_repeat_prefix(code[offset + prefixes]);
            ++prefixes;
        }
        const u8 opcode = offset + prefixes < size ? code[offset + prefixes] : 0;
        const bool notable = opcode == HLT || is_port_output(opcode);
        decoded[offset] = static_cast<u8>(prefixes | (repeated ? DECODED_REPEATED : 0) |
                                          (notable ? DECODED_NOTABLE : 0));
    }
    return decoded;
}

[[gnu::noinline]] const Block* learn_block(Machine& m, Code& code, u64 address, u32 size) {
    const Block*& known = code.blocks[address - code.start];
    // The size fills the low 16 bits, so it must not exceed 0xFFFF; block_at refuses larger ones.
    const u64 key = address << 16 | size;
    if (const auto found = m.blocks.find(key); found != m.blocks.end()) {
        known = &found->second;
        return known;
    }
    Block block{size, 0, 0, 0, 0, false, false, false, false};
    for (u64 at = address; at != address + size;) {
        const u64 offset = at - code.start;
        const u8 length = code.sizes[offset];
        const u8 prefixes = code.decoded[offset] & DECODED_PREFIXES;
        // A zero length would loop forever, and one past the end would step over the exit test.
        // Nothing has been stored yet, so a later call can try again.
        if (length == 0 || length > address + size - at || prefixes >= length) {
            return nullptr;
        }
        const u8 opcode = code.memory[offset + prefixes];
        const bool repeated = (code.decoded[offset] & DECODED_REPEATED) != 0;
        block.starts_repeated = block.starts_repeated || (at == address && repeated);
        block.port_writes += is_port_output(opcode) ? 1 : 0;
        // Overwritten on each pass, so the last instruction decides.
        block.halts = opcode == HLT;
        block.last = at;
        block.last_size = length;
        ++block.instructions;
        at += length;
    }
    block.repeated_alone = block.starts_repeated && block.instructions == 1;
    const u8* first = code.memory + (address - code.start);
    block.console_text = block.repeated_alone && size == 2 && first[0] == 0xF3 && first[1] == OUTSB;
    // Elements of an unordered_map stay where they are as it grows.
    known = &m.blocks.emplace(key, block).first->second;
    return known;
}

}  // namespace kestrune::emulator
