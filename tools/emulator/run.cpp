// One run: the machine reset to the image as loaded with the structure
// placed, the hand-over made on the fast engine and, unless that run ends
// in the halt, made again on the counted one; and what the run left.
#include <cstring>

#include "machine_state.hpp"
#include "placed_memory.hpp"

namespace kestrune::emulator {
namespace {

// The machine as every run starts: the image as loaded, the structure
// placed, the run's state reset. False when the structure's pages cannot
// be mapped.
bool start_run(Machine& m, const HandOver& hand_over) {
    m.outcome = Outcome{Ending::EngineError, {}, 0, 0, 0, UC_ERR_OK, 0, {}, 0, {}};
    m.ended = false;
    m.given_up = false;
    m.last_block = nullptr;
    m.com1 = com1_reset(hand_over.com1);
    m.limit = hand_over.instruction_limit;
    m.previous = ~u64{0};

    for (usize i = 0; i < m.image_regions.size(); ++i) {
        std::memcpy(m.image_regions[i].memory, m.pristine[i].data(), m.pristine[i].size());
    }
    if (m.code_cache_stale) {
        // A failed run may have written over code it had translated.
        for (uc_engine* engine : {m.uc, m.fast}) {
            for (const Region& region : m.image_regions) {
                uc_ctl_remove_cache(engine, region.start, region.end());
            }
        }
        m.code_cache_stale = false;
    }
    const u64 address = hand_over.address;
    const u64 size = hand_over.bytes.size();
    m.structure = {address, address + size};
    if (!map_granted(m, hand_over.granted_start, hand_over.granted_end) ||
        !map_structure(m, address, size)) {
        m.outcome.address = UC_ERR_NOMEM;
        return false;
    }
    place_bytes(m, address, hand_over.bytes);
    return true;
}

// Hands over to the image on `engine` and runs it until it stops.
uc_err enter(Machine& m, uc_engine* engine, uc_context* initial, const HandOver& hand_over) {
    m.running = engine;
    uc_context_restore(engine, initial);
    const Undefined& u = hand_over.undefined;
    u32 eflags = (u.eflags | EFLAGS_ALWAYS_ONE) & ~(EFLAGS_IF | EFLAGS_TF);
    u32 eip = m.image.entry;
    const std::pair<int, u32> registers[] = {
        {UC_X86_REG_EAX, hand_over.magic}, {UC_X86_REG_EBX, hand_over.address},
        {UC_X86_REG_ECX, u.ecx},           {UC_X86_REG_EDX, u.edx},
        {UC_X86_REG_ESI, u.esi},           {UC_X86_REG_EDI, u.edi},
        {UC_X86_REG_EBP, u.ebp},           {UC_X86_REG_ESP, u.esp},
        {UC_X86_REG_EFLAGS, eflags},       {UC_X86_REG_EIP, eip},
    };
    for (const auto& [reg, value] : registers) {
        uc_reg_write(engine, reg, &value);
    }
    const uc_x86_mmr gdtr{0, u.gdtr_base, u.gdtr_limit, 0};
    const uc_x86_mmr idtr{0, u.idtr_base, u.idtr_limit, 0};
    uc_reg_write(engine, UC_X86_REG_GDTR, &gdtr);
    uc_reg_write(engine, UC_X86_REG_IDTR, &idtr);

    // No wall-clock limit: the instruction limit bounds every run (each
    // iteration of a repeated instruction counts), and a timer would cost
    // a thread per run.
    return uc_emu_start(engine, eip, ~u64{0}, 0, 0);
}

// Whether the fast engine's run ended in the halt with interrupts off:
// the engine stops after a hlt by itself, so the last block must end in
// one, and the processor must stand right after it. (Stopping the engine
// at the hlt's address instead, by an exit, costs the retranslation of
// the block there on every run.)
bool fast_run_halted(Machine& m, uc_err error) {
    if (m.ended || m.given_up || error != UC_ERR_OK || m.last_block == nullptr ||
        !m.last_block->halts || eip_of(m.fast) != m.last_block->last + m.last_block->last_size) {
        return false;
    }
    u32 eflags = 0;
    uc_reg_read(m.fast, UC_X86_REG_EFLAGS, &eflags);
    if ((eflags & EFLAGS_IF) != 0) {
        return false;
    }
    end_run(m, Ending::Halted, static_cast<u32>(m.last_block->last), 0, 0);
    return true;
}

}  // namespace

Outcome run(Machine& m, const HandOver& hand_over) {
    if (!start_run(m, hand_over)) {
        return m.outcome;
    }
    if (fast_run_halted(m, enter(m, m.fast, m.fast_initial, hand_over))) {
        ++m.runs.fast;
    } else {
        ++m.runs.counted;
        if (!start_run(m, hand_over)) {
            return m.outcome;
        }
        const uc_err error = enter(m, m.uc, m.initial, hand_over);
        if (!m.ended) {
            m.outcome.ending = Ending::EngineError;
            m.outcome.eip = eip_of(m.uc);
            m.outcome.address = error;
        }
    }
    if (m.outcome.ending != Ending::Halted) {
        m.code_cache_stale = true;
    }
    m.outcome.com1 = std::move(m.com1.transmitted);
    m.outcome.com1_status_reads = m.com1.status_reads;
    m.outcome.com1_registers = m.com1.registers;
    return m.outcome;
}

MachineRuns machine_runs(const Machine& m) { return m.runs; }

u64 granted_writes(const Machine& m) { return m.granted_writes; }

std::vector<u8> granted_memory(const Machine& m, u64 address, u64 size) {
    std::vector<u8> bytes(size);
    for (u64 i = 0; i < size; ++i) {
        const auto found = m.granted_bytes.find((address + i) / PAGE);
        if (found != m.granted_bytes.end()) {
            bytes[i] = found->second[(address + i) % PAGE];
        }
    }
    return bytes;
}

std::optional<std::vector<u8>> image_memory(const Machine& m, u32 address, u32 size) {
    for (const Segment& segment : m.image.segments) {
        if (address >= segment.address && u64{address} + size <= segment.end()) {
            const u8* start = live_byte(m, address);
            return std::vector<u8>(start, start + size);
        }
    }
    return std::nullopt;
}

}  // namespace kestrune::emulator
