// What the machine's hooks need to know of the image's instructions,
// decoded once from the code as loaded (code is never written: a write to
// it ends the run), and the blocks the fast engine counts by, made from
// the instruction sizes the counted engine has learnt.
#pragma once

#include "machine_state.hpp"

namespace kestrune::emulator {

inline constexpr u32 MAX_INSTRUCTION_BYTES = 15;

// The decoded form of a byte of the code, for the instruction starting
// there: the number of prefix bytes, and whether a repeat prefix or an
// opcode the hook looks at (hlt, out, outs) is among them or follows.
inline constexpr u8 DECODED_PREFIXES = 0x0F;
inline constexpr u8 DECODED_REPEATED = 0x40;
inline constexpr u8 DECODED_NOTABLE = 0x80;

inline constexpr u8 HLT = 0xF4;
inline constexpr u8 OUTSB = 0x6E;

bool is_prefix(u8 byte);
inline bool is_repeat_prefix(u8 byte) { return byte == 0xF3 || byte == 0xF2; }

// out of a byte or a word (to an immediate port or to DX), outs of a byte
// or a word.
inline bool is_port_output(u8 opcode) {
    return opcode == 0xE6 || opcode == 0xE7 || opcode == 0xEE || opcode == 0xEF ||
           opcode == OUTSB || opcode == 0x6F;
}

// The decoded form of each byte of `code`.
std::vector<u8> decode(const u8* code, u64 size);

// The block of `size` bytes at `address` in `code`, made from the sizes the
// counted engine has learnt, and remembered at its first byte; null while
// an instruction in it is unknown.
const Block* learn_block(Machine& m, Code& code, u64 address, u32 size);

// The block of `size` bytes at `address`, when it lies in the code and the
// counted engine has seen every instruction in it; null otherwise.
inline const Block* block_at(Machine& m, u64 address, u32 size) {
    if (size > 0xFFFF) {
        return nullptr;
    }
    for (Code& code : m.code) {
        if (address < code.start || address > code.end || size > code.end - address) {
            continue;
        }
        const Block* known = code.blocks[address - code.start];
        if (known != nullptr && known->size == size) {
            return known;
        }
        return learn_block(m, code, address, size);
    }
    return nullptr;
}

}  // namespace kestrune::emulator
