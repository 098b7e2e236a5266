#include "hooks.hpp"

#include <algorithm>

#include "arch/x86/output.hpp"
#include "instruction_decoding.hpp"

namespace kestrune::emulator {

// The machine's debug console, held to the port the kernel writes.
static_assert(DEBUG_PORT == arch::x86::output::DEBUG_PORT);

void end_run(Machine& m, Ending ending, u32 eip, u64 address, u32 width) {
    if (m.ended) {
        return;
    }
    m.ended = true;
    m.outcome.ending = ending;
    m.outcome.eip = eip;
    m.outcome.address = address;
    m.outcome.width = width;
    uc_emu_stop(m.running);
}

namespace {

// The mapped region holding `address`, of the image or the structure.
const Region* region_at(const Machine& m, u64 address) {
    for (const std::vector<Region>* regions : {&m.image_regions, &m.placed_regions}) {
        for (const Region& region : *regions) {
            if (address >= region.start && address < region.end()) {
                return &region;
            }
        }
    }
    return nullptr;
}

// A `rep outsb` of ECX bytes from ESI to the debug console, forward, as
// the console writers make it: taken as one event, when every byte lies in
// readable memory, in place of one port write (and one read) per byte.
// Anything else is left to the engine, byte by byte, with its checks.
bool take_console_text(uc_engine* uc, Machine& m) {
    u32 esi = 0;
    u32 ecx = 0;
    u32 edx = 0;
    u32 eflags = 0;
    int names[] = {UC_X86_REG_ESI, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EFLAGS};
    void* values[] = {&esi, &ecx, &edx, &eflags};
    uc_reg_read_batch(uc, names, values, 4);
    if (ecx == 0 || (edx & 0xFFFF) != DEBUG_PORT || (eflags & EFLAGS_DF) != 0 ||
        !readable(m, esi, ecx)) {
        return false;
    }
    // The limit falls inside the text: the engine takes it byte by byte.
    if (m.outcome.instructions - 1 + ecx > m.limit) {
        return false;
    }
    for (u64 at = esi, end = u64{esi} + ecx; at < end;) {
        const Region* region = region_at(m, at);
        const u64 run = std::min(end, region->end()) - at;
        m.outcome.console.append(
            reinterpret_cast<const char*>(region->memory + (at - region->start)), run);
        at += run;
    }
    m.outcome.instructions += ecx - 1;
    u32 after = esi + ecx;
    u32 none = 0;
    int written[] = {UC_X86_REG_ESI, UC_X86_REG_ECX};
    void* const settings[] = {&after, &none};
    uc_reg_write_batch(uc, written, settings, 2);
    return true;
}

// The executable segment holding the `size` bytes at `address`; null when
// none does.
Code* code_holding(Machine& m, u64 address, u32 size) {
    for (Code& segment : m.code) {  // nearly always one
        if (address >= segment.start && address <= segment.end && size <= segment.end - address) {
            return &segment;
        }
    }
    return nullptr;
}

// Ends the run when the instruction just counted at `address` is one past
// the limit: it does not run.
void check_limit(Machine& m, u64 address) {
    if (m.outcome.instructions > m.limit) {
        --m.outcome.instructions;
        end_run(m, Ending::NoHalt, static_cast<u32>(address), m.limit, 0);
    }
}

// An instruction the counted engine looks at (repeated, or hlt, out or
// outs), already counted and checked.
void look_at(uc_engine* uc, Machine& m, const Code& code, u64 address, u32 size) {
    const u8* bytes = code.memory + (address - code.start);
    u32 at = 0;
    bool repeated = false;
    while (at < size && is_prefix(bytes[at])) {
        repeated = repeated || is_repeat_prefix(bytes[at]);
        ++at;
    }
    const u8 opcode = at < size ? bytes[at] : 0;
    const bool again = address == m.previous;
    m.previous = address;
    if (repeated && again) {
        // The engine enters a repeated string instruction once more after
        // its last iteration, to find the count at zero: that entry does
        // nothing and is not counted. Every iteration is one instruction,
        // and one with a count of zero is one as well.
        u32 count = 0;
        uc_reg_read(uc, UC_X86_REG_ECX, &count);
        if (count == 0) {
            --m.outcome.instructions;
            return;
        }
    }
    if (repeated && opcode == OUTSB && !again && at + 1 == size && take_console_text(uc, m)) {
        // The whole text taken at once: the engine now finds the count at
        // zero and does nothing.
        ++m.outcome.port_writes;
        return;
    }
    if (opcode == HLT) {
        // The halt ends the run even as the one past the limit.
        u32 eflags = 0;
        uc_reg_read(uc, UC_X86_REG_EFLAGS, &eflags);
        end_run(m, (eflags & EFLAGS_IF) != 0 ? Ending::InterruptsOn : Ending::Halted,
                static_cast<u32>(address), 0, 0);
        return;
    }
    // A repeated outs counts once, whatever its count.
    if (!again && is_port_output(opcode)) {
        ++m.outcome.port_writes;
    }
    check_limit(m, address);
}

// The fast engine's run is given up, for the counted engine to make.
void give_up(Machine& m) {
    if (!m.ended && !m.given_up) {
        m.given_up = true;
        uc_emu_stop(m.running);
    }
}

}  // namespace

void on_code(uc_engine* uc, u64 address, u32 size, void* user) {
    Machine& m = *static_cast<Machine*>(user);
    if (m.ended) {
        return;
    }
    ++m.outcome.instructions;
    Code* code = code_holding(m, address, size);
    if (size > MAX_INSTRUCTION_BYTES) {
        // How the engine marks an instruction it cannot decode.
        end_run(m, Ending::Exception, static_cast<u32>(address), INVALID_OPCODE_VECTOR, 0);
        return;
    }
    if (code == nullptr) {
        end_run(m, Ending::StrayFetch, static_cast<u32>(address), address, size);
        return;
    }
    code->sizes[address - code->start] = static_cast<u8>(size);
    const u8 decoded = code->decoded[address - code->start];
    if ((decoded & DECODED_REPEATED) == 0 &&
        ((decoded & DECODED_NOTABLE) == 0 || (decoded & DECODED_PREFIXES) >= size)) {
        // Neither repeated nor one the hook looks at: only counted.
        m.previous = address;
        check_limit(m, address);
        return;
    }
    look_at(uc, m, *code, address, size);
}

void on_block(uc_engine* uc, u64 address, u32 size, void* user) {
    Machine& m = *static_cast<Machine*>(user);
    if (m.ended || m.given_up) {
        return;
    }
    const Block* block = block_at(m, address, size);
    const bool again = m.last_block != nullptr && m.last_block->last == address;
    if (block == nullptr || (again && block->starts_repeated && !block->repeated_alone)) {
        give_up(m);
        return;
    }
    if (again && block->repeated_alone) {
        // The loop of a repeated string instruction: one more iteration,
        // or its entry with the count at zero, which is not counted. The
        // first iteration of a `rep outsb` has run in the block before:
        // the rest of its text is taken at once, when it can be.
        u32 count = 0;
        uc_reg_read(uc, UC_X86_REG_ECX, &count);
        m.outcome.instructions += count != 0 ? 1 : 0;
        if (count != 0 && block->console_text) {
            take_console_text(uc, m);
        }
    } else {
        m.outcome.instructions += block->instructions;
        m.outcome.port_writes += block->port_writes;
    }
    m.last_block = block;
    if (m.outcome.instructions > m.limit) {
        give_up(m);
    }
}

void on_read(uc_engine* uc, uc_mem_type, u64 address, int size, int64_t, void* user) {
    Machine& m = *static_cast<Machine*>(user);
    if (!readable(m, address, static_cast<u64>(size))) {
        end_run(m, Ending::StrayRead, eip_of(uc), address, static_cast<u32>(size));
    }
}

void on_write(uc_engine* uc, uc_mem_type, u64 address, int size, int64_t, void* user) {
    Machine& m = *static_cast<Machine*>(user);
    if (!may_write(m, address, static_cast<u64>(size))) {
        end_run(m, Ending::StrayWrite, eip_of(uc), address, static_cast<u32>(size));
    }
}

bool on_unmapped(uc_engine* uc, uc_mem_type type, u64 address, int size, int64_t, void* user) {
    Machine& m = *static_cast<Machine*>(user);
    const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
    const Ending ending = write   ? Ending::StrayWrite
                          : fetch ? Ending::StrayFetch
                                  : Ending::StrayRead;
    const u32 eip = fetch ? static_cast<u32>(address) : eip_of(uc);
    end_run(m, ending, eip, address, static_cast<u32>(size));
    return false;
}

void on_out(uc_engine* uc, u32 port, int size, u32 value, void* user) {
    Machine& m = *static_cast<Machine*>(user);
    if (m.ended) {
        return;
    }
    if (port == DEBUG_PORT && size == 1) {
        m.outcome.console.push_back(static_cast<char>(value));
        return;
    }
    if (m.com1.setup.behaviour != Com1::Off && at_com1(port)) {
        switch (com1_write(m.com1, port, static_cast<u32>(size), static_cast<u8>(value))) {
            case Com1Write::Taken:
                return;
            case Com1Write::Stray:
                end_run(m, Ending::StrayCom1Write, eip_of(uc), port, static_cast<u32>(size));
                return;
            case Com1Write::Overrun:
                end_run(m, Ending::Com1Overrun, eip_of(uc), port, 1);
                return;
        }
    }
    end_run(m, Ending::StrayPort, eip_of(uc), port, static_cast<u32>(size));
}

u32 on_in(uc_engine* uc, u32 port, int size, void* user) {
    Machine& m = *static_cast<Machine*>(user);
    if (m.ended) {
        return 0;
    }
    if (m.com1.setup.behaviour == Com1::Off) {
        end_run(m, Ending::PortInput, eip_of(uc), port, static_cast<u32>(size));
        return 0;
    }
    if (port != COM1_LINE_STATUS || size != 1) {
        end_run(m, Ending::StrayCom1Read, eip_of(uc), port, static_cast<u32>(size));
        return 0;
    }
    return com1_line_status(m.com1);
}

void on_interrupt(uc_engine* uc, u32 vector, void* user) {
    Machine& m = *static_cast<Machine*>(user);
    end_run(m, Ending::Exception, eip_of(uc), vector, 0);
}

bool on_invalid(uc_engine* uc, void* user) {
    Machine& m = *static_cast<Machine*>(user);
    end_run(m, Ending::Exception, eip_of(uc), INVALID_OPCODE_VECTOR, 0);
    return false;
}

}  // namespace kestrune::emulator
