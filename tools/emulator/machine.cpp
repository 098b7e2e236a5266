// The image under Unicorn. Memory is mapped in 4 KiB pages, so the checks
// are made against byte ranges, never by what happens to be mapped: a read
// may touch the structure's bytes or the image's segments, a write only
// the writable segment, an instruction only the executable segment, and a
// port access only a byte out to the debug console (or, with COM1 on, a
// byte to the UART registers the serial console uses).
//
// Where the checks are made, for speed: the engine's writes to ordinary
// memory are slow (each one asks whether it overwrote translated code), so
// pages that hold writable segments and no code are device memory whose
// every access comes to the machine, checked there. Pages that take no
// write are mapped without write permission, so a write to them faults
// without a hook; only an image whose code and writable data share a page
// needs the hook on every write. Reads are checked by a hook on the counted
// engine. The fast engine has none unless a page of code holds bytes outside
// the segments (a read hook sends every read through the engine's slow
// path): every page it maps is readable throughout, or device memory (the
// structure's partial pages among them) whose callbacks check each read.
// Instructions are checked by the per-instruction hook (which counts them
// and finds the halt) or, on the fast engine, by each block's lying in the
// code, and the console's `rep outsb` texts are taken whole.
#include "machine.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

#include "arch/x86/output.hpp"
#include "hex.hpp"

namespace kestrune::emulator {
namespace {

using tools::hex;

constexpr u64 PAGE = 4096;
constexpr u16 DEBUG_PORT = 0xE9;
// The machine's debug console, held to the port the kernel writes.
static_assert(DEBUG_PORT == arch::x86::output::DEBUG_PORT);
constexpr u32 EFLAGS_ALWAYS_ONE = 1u << 1;
constexpr u32 EFLAGS_TF = 1u << 8;
constexpr u32 EFLAGS_IF = 1u << 9;
constexpr u32 CR0_PE = 1u << 0;
constexpr u32 CR0_PG = 1u << 31;
constexpr u32 MAX_INSTRUCTION_BYTES = 15;

constexpr u64 page_down(u64 address) { return address & ~(PAGE - 1); }
constexpr u64 page_up(u64 address) { return (address + PAGE - 1) & ~(PAGE - 1); }

// A run of mapped pages and the host memory behind them.
struct Region {
    u64 start;
    u64 size;
    u8* memory;

    u64 end() const { return start + size; }
};

u8* allocate_pages(u64 size) {
    u8* memory = static_cast<u8*>(::operator new (size, std::align_val_t{PAGE}));
    std::memset(memory, 0, size);
    return memory;
}

void free_pages(u8* memory) { ::operator delete (memory, std::align_val_t{PAGE}); }

struct Range {
    u64 start;
    u64 end;
};

// Whether every byte of [start, end) lies in one of `ranges`.
bool covered(std::vector<Range> ranges, u64 start, u64 end) {
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return a.start < b.start; });
    for (const Range& range : ranges) {
        if (range.start <= start && range.end > start) {
            start = range.end;
        }
    }
    return start >= end;
}

bool within(const std::vector<Range>& ranges, u64 address, u64 width) {
    for (const Range& range : ranges) {
        if (address >= range.start && address <= range.end && width <= range.end - address) {
            return true;
        }
    }
    return false;
}

// What the instruction hook needs to know of the instruction at each byte
// of the code, decoded once from the image as loaded (code is never
// written: a write to it ends the run): the number of prefix bytes, and
// whether a repeat prefix or an opcode the hook looks at (hlt, out, outs)
// is among them or follows.
constexpr u8 DECODED_PREFIXES = 0x0F;
constexpr u8 DECODED_REPEATED = 0x40;
constexpr u8 DECODED_NOTABLE = 0x80;

// A block of instructions as the engine translates it, known from the
// sizes: what running it adds to the run.
struct Block {
    u32 size;  // its bytes
    u32 instructions;
    u32 port_writes;       // out and outs among them
    u64 last;              // the last instruction's address
    u32 last_size;         // and its size
    bool halts;            // the last one is hlt
    bool repeated_alone;   // one instruction, repeated (a string instruction's loop)
    bool starts_repeated;  // the first one is repeated
    bool console_text;     // one `rep outsb` alone
};

struct Code {
    u64 start;
    u64 end;
    const u8* memory;
    std::vector<u8> decoded;  // one per byte
    // The size of the instruction at each byte, as the engine decoded it
    // in a counted run; 0 where none has started yet.
    std::vector<u8> sizes;
    // The last block found to start at each byte (the machine holds them),
    // so the fast engine finds a block without hashing.
    std::vector<const Block*> blocks;
};

}  // namespace

// What a region mapped as device memory hands its callbacks.
struct Device {
    Machine* machine;
    Region region;
};

// Two engines run the image, on the same memory and with the same checks.
// The counted one calls back before every instruction: it counts them one
// by one, finds the halt and learns each instruction's size. The fast one
// calls back once per block of instructions and counts with what the
// counted one learned. A run goes to the fast engine first; unless it ends
// in the halt, every block known, the count within the limit, it is run
// again from the start on the counted engine, whose outcome is the run's:
// every ending but the halt, and the count where the limit runs out, are
// always the counted engine's own.
struct Machine {
    uc_engine* uc = nullptr;  // counted
    uc_context* initial = nullptr;
    uc_engine* fast = nullptr;
    uc_context* fast_initial = nullptr;
    uc_engine* running = nullptr;           // the engine of the current run
    std::unordered_map<u64, Block> blocks;  // by address << 16 | size
    MachineRuns runs{0, 0};
    Image image;
    std::vector<Region> image_regions;
    std::vector<std::vector<u8>> pristine;  // each image region as loaded
    std::vector<Region> placed_regions;     // pages of the structure alone
    std::vector<Range> readable;            // the segments (the structure is checked apart)
    std::vector<Range> writable;            // the writable segments
    std::vector<Code> code;                 // the executable segments, with their live bytes
    // What each image region mapped as device memory hands its callbacks.
    std::vector<Device> device_users;
    // The fast engine's mapping of the structure's pages: device memory
    // where a page holds bytes outside the structure, memory elsewhere.
    std::vector<std::unique_ptr<Device>> placed_devices;
    std::vector<Range> placed_memory;
    // Whether the fast engine hooks its reads: only when a page of code
    // holds bytes outside the segments (code cannot run from device
    // memory). Otherwise every mapped page is readable throughout, or
    // device memory whose callbacks check each read.
    bool fast_read_hook = true;
    bool code_cache_stale = false;

    // COM1, when the current run has it.
    Com1State com1 = com1_reset({});

    // The framebuffer granted to the current run: its pages (less any the
    // image holds) mapped as device memory, each piece's start handed to
    // its callbacks, and the bytes of each page kept once it is written.
    Range granted{0, 0};
    std::vector<Range> granted_pieces;
    std::vector<std::pair<Machine*, u64>> granted_users;
    std::unordered_map<u64, std::unique_ptr<u8[]>> granted_bytes;  // by page
    u64 granted_writes = 0;

    // The current run.
    Outcome outcome{};
    bool ended = false;
    u64 limit = 0;
    Range structure{0, 0};
    u64 previous = ~u64{0};  // the last instruction's address
    // On the fast engine: the last block, and whether it gave up the run.
    const Block* last_block = nullptr;
    bool given_up = false;

    ~Machine() {
        for (const Region& region : placed_regions) {
            free_pages(region.memory);
        }
        for (const Region& region : image_regions) {
            free_pages(region.memory);
        }
        for (uc_context* context : {initial, fast_initial}) {
            if (context != nullptr) {
                uc_context_free(context);
            }
        }
        for (uc_engine* engine : {uc, fast}) {
            if (engine != nullptr) {
                uc_close(engine);
            }
        }
    }
};

void MachineDeleter::operator()(Machine* machine) const { delete machine; }

namespace {

u32 eip_of(uc_engine* uc) {
    u32 eip = 0;
    uc_reg_read(uc, UC_X86_REG_EIP, &eip);
    return eip;
}

// Ends the run; the first ending is the one that counts.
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

const u8* live_byte(const Machine& m, u64 address) {
    for (const Region& region : m.image_regions) {
        if (address >= region.start && address < region.end()) {
            return region.memory + (address - region.start);
        }
    }
    return nullptr;
}

// Every write the image may make lies here. The image's own writable
// memory is all a run allows today; a range the machine grants a run (a
// framebuffer it has validated from the boot information, say) joins it
// here, mapped beside the structure.
bool may_write(const Machine& m, u64 address, u64 width) {
    return within(m.writable, address, width) ||
           (address >= m.granted.start && address <= m.granted.end &&
            width <= m.granted.end - address);
}

bool readable(const Machine& m, u64 address, u64 width) {
    return within(m.readable, address, width) ||
           (address >= m.structure.start && address <= m.structure.end &&
            width <= m.structure.end - address);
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

// Every instruction, before it runs: counted, checked against the code
// segment, and the halt recognised.
void on_code(uc_engine* uc, u64 address, u32 size, void* user) {
    Machine& m = *static_cast<Machine*>(user);
    if (m.ended) {
        return;
    }
    ++m.outcome.instructions;
    Code* code = nullptr;
    for (Code& segment : m.code) {  // nearly always one
        if (address >= segment.start && address <= segment.end && size <= segment.end - address) {
            code = &segment;
            break;
        }
    }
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
        if (m.outcome.instructions > m.limit) {
            --m.outcome.instructions;  // this one does not run
            end_run(m, Ending::NoHalt, static_cast<u32>(address), m.limit, 0);
        }
        return;
    }
    const u8* bytes = code->memory + (address - code->start);
    u32 at = 0;
    bool repeated = false;
    while (at < size && is_prefix(bytes[at])) {
        repeated = repeated || bytes[at] == 0xF3 || bytes[at] == 0xF2;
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
    if (repeated && opcode == 0x6E && !again && at + 1 == size && take_console_text(uc, m)) {
        // The whole text taken at once: the engine now finds the count at
        // zero and does nothing.
        ++m.outcome.port_writes;
        return;
    }
    if (opcode == 0xF4) {  // hlt
        u32 eflags = 0;
        uc_reg_read(uc, UC_X86_REG_EFLAGS, &eflags);
        end_run(m, (eflags & EFLAGS_IF) != 0 ? Ending::InterruptsOn : Ending::Halted,
                static_cast<u32>(address), 0, 0);
        return;
    }
    // out of a byte or a word, outs of a byte or a word; a repeated outs
    // counts once, whatever its count
    if (!again && (opcode == 0xE6 || opcode == 0xE7 || opcode == 0xEE || opcode == 0xEF ||
                   opcode == 0x6E || opcode == 0x6F)) {
        ++m.outcome.port_writes;
    }
    if (m.outcome.instructions > m.limit) {
        --m.outcome.instructions;  // this one does not run
        end_run(m, Ending::NoHalt, static_cast<u32>(address), m.limit, 0);
    }
}

bool is_port_output(u8 opcode) {
    return opcode == 0xE6 || opcode == 0xE7 || opcode == 0xEE || opcode == 0xEF || opcode == 0x6E ||
           opcode == 0x6F;
}

// The block of `size` bytes at `address` in `code`, made from the sizes the
// counted engine has learnt, and remembered at its first byte; null while
// an instruction in it is unknown.
[[gnu::noinline]] const Block* learn_block(Machine& m, Code& code, u64 address, u32 size) {
    const Block*& known = code.blocks[address - code.start];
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
        if (length == 0 || length > address + size - at || prefixes >= length) {
            return nullptr;
        }
        const u8 opcode = code.memory[offset + prefixes];
        const bool repeated = (code.decoded[offset] & DECODED_REPEATED) != 0;
        block.starts_repeated = block.starts_repeated || (at == address && repeated);
        block.port_writes += is_port_output(opcode) ? 1 : 0;
        block.halts = opcode == 0xF4;
        block.last = at;
        block.last_size = length;
        ++block.instructions;
        at += length;
    }
    block.repeated_alone = block.starts_repeated && block.instructions == 1;
    const u8* first = code.memory + (address - code.start);
    block.console_text = block.repeated_alone && size == 2 && first[0] == 0xF3 && first[1] == 0x6E;
    // Elements of an unordered_map stay where they are as it grows.
    known = &m.blocks.emplace(key, block).first->second;
    return known;
}

// The block of `size` bytes at `address`, when it lies in the code and the
// counted engine has seen every instruction in it; null otherwise.
const Block* block_at(Machine& m, u64 address, u32 size) {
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

// The fast engine's run is given up, for the counted engine to make.
void give_up(Machine& m) {
    if (!m.ended && !m.given_up) {
        m.given_up = true;
        uc_emu_stop(m.running);
    }
}

// Every block, before it runs, on the fast engine: counted as the counted
// engine counts its instructions.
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
    const u64 width = static_cast<u64>(size);
    if (within(m.readable, address, width)) {
        return;
    }
    if (address >= m.structure.start && address <= m.structure.end &&
        width <= m.structure.end - address) {
        return;
    }
    end_run(m, Ending::StrayRead, eip_of(uc), address, static_cast<u32>(size));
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

// A value of `size` bytes (1, 2, 4 or 8, as the engine splits its
// accesses) between device memory and the engine, copied at a fixed size.
u64 load(const u8* at, unsigned size) {
    switch (size) {
        case 1:
            return *at;
        case 2: {
            u16 value = 0;
            std::memcpy(&value, at, 2);
            return value;
        }
        case 4: {
            u32 value = 0;
            std::memcpy(&value, at, 4);
            return value;
        }
        default: {
            u64 value = 0;
            std::memcpy(&value, at, size);
            return value;
        }
    }
}

void store(u8* at, unsigned size, u64 value) {
    switch (size) {
        case 1:
            *at = static_cast<u8>(value);
            return;
        case 2: {
            const auto narrow = static_cast<u16>(value);
            std::memcpy(at, &narrow, 2);
            return;
        }
        case 4: {
            const auto narrow = static_cast<u32>(value);
            std::memcpy(at, &narrow, 4);
            return;
        }
        default:
            std::memcpy(at, &value, size);
            return;
    }
}

// A read or write of device memory: checked, then made in the region's
// memory. A write has no other check, nor a read on the fast engine.
u64 device_read(uc_engine* uc, u64 offset, unsigned size, void* user) {
    const Device& device = *static_cast<const Device*>(user);
    Machine* const m = device.machine;
    const Region* const region = &device.region;
    const u64 address = region->start + offset;
    if (offset > region->size || size > sizeof(u64) || size > region->size - offset) {
        end_run(*m, Ending::StrayRead, eip_of(uc), address, size);
        return 0;
    }
    if (!readable(*m, address, size)) {
        end_run(*m, Ending::StrayRead, eip_of(uc), address, size);
    }
    return load(region->memory + offset, size);
}

void device_write(uc_engine* uc, u64 offset, unsigned size, u64 value, void* user) {
    const Device& device = *static_cast<const Device*>(user);
    Machine* const m = device.machine;
    const Region* const region = &device.region;
    const u64 address = region->start + offset;
    if (offset > region->size || size > sizeof value || size > region->size - offset ||
        !may_write(*m, address, size)) {
        end_run(*m, Ending::StrayWrite, eip_of(uc), address, size);
        return;
    }
    store(region->memory + offset, size, value);
}

// The granted page holding `address`, made (zero) when `make` is set;
// null when it was never written.
u8* granted_byte(Machine& m, u64 address, bool make) {
    const auto found = m.granted_bytes.find(address / PAGE);
    if (found != m.granted_bytes.end()) {
        return found->second.get() + address % PAGE;
    }
    if (!make) {
        return nullptr;
    }
    auto page = std::make_unique<u8[]>(PAGE);
    u8* at = page.get() + address % PAGE;
    m.granted_bytes.emplace(address / PAGE, std::move(page));
    return at;
}

// A read of a granted page: only the structure's bytes placed on it may
// be read (the framebuffer never is).
u64 granted_read(uc_engine* uc, u64 offset, unsigned size, void* user) {
    const auto& [m, base] = *static_cast<std::pair<Machine*, u64>*>(user);
    const u64 address = base + offset;
    u64 value = 0;
    if (size > sizeof value || !readable(*m, address, size)) {
        end_run(*m, Ending::StrayRead, eip_of(uc), address, size);
        return 0;
    }
    for (unsigned i = 0; i < size; ++i) {
        const u8* byte = granted_byte(*m, address + i, false);
        value |= u64{byte != nullptr ? *byte : u8{0}} << (8 * i);
    }
    return value;
}

void granted_write(uc_engine* uc, u64 offset, unsigned size, u64 value, void* user) {
    const auto& [m, base] = *static_cast<std::pair<Machine*, u64>*>(user);
    const u64 address = base + offset;
    if (size > sizeof value || !may_write(*m, address, size)) {
        end_run(*m, Ending::StrayWrite, eip_of(uc), address, size);
        return;
    }
    ++m->granted_writes;
    for (unsigned i = 0; i < size; ++i) {
        *granted_byte(*m, address + i, true) = static_cast<u8>(value >> (8 * i));
    }
}

// The decoded form of each byte of `code` (see DECODED_PREFIXES).
std::vector<u8> decode(const u8* code, u64 size) {
    std::vector<u8> decoded(size);
    for (u64 offset = 0; offset < size; ++offset) {
        u8 prefixes = 0;
        bool repeated = false;
        while (offset + prefixes < size && prefixes < MAX_INSTRUCTION_BYTES &&
               is_prefix(code[offset + prefixes])) {
            repeated =
                repeated || code[offset + prefixes] == 0xF3 || code[offset + prefixes] == 0xF2;
            ++prefixes;
        }
        const u8 opcode = offset + prefixes < size ? code[offset + prefixes] : 0;
        const bool notable = opcode == 0xF4 || opcode == 0xE6 || opcode == 0xE7 || opcode == 0xEE ||
                             opcode == 0xEF || opcode == 0x6E || opcode == 0x6F;
        decoded[offset] = static_cast<u8>(prefixes | (repeated ? DECODED_REPEATED : 0) |
                                          (notable ? DECODED_NOTABLE : 0));
    }
    return decoded;
}

// The image's pages: each segment's, merged where they share one.
std::vector<Region> image_page_ranges(const Image& image) {
    std::vector<Region> regions;
    for (const Segment& segment : image.segments) {
        const u64 start = page_down(segment.address);
        const u64 end = page_up(segment.end());
        if (!regions.empty() && start < regions.back().end()) {
            regions.back().size = std::max(regions.back().end(), end) - regions.back().start;
        } else {
            regions.push_back({start, end - start, nullptr});
        }
    }
    return regions;
}

std::string engine_error(const char* what, uc_err error) {
    return std::string(what) + ": " + uc_strerror(error);
}

}  // namespace

namespace {

// One engine over the machine's memory, with its hooks, in the state every
// run starts from.
std::string open_engine(Machine& m, bool fast, uc_engine*& engine, uc_context*& initial) {
    uc_err error = uc_open(UC_ARCH_X86, UC_MODE_32, &engine);
    if (error != UC_ERR_OK) {
        engine = nullptr;
        return engine_error("cannot start the emulator", error);
    }
    bool write_hook = false;
    for (usize i = 0; i < m.image_regions.size(); ++i) {
        const Region& region = m.image_regions[i];
        bool code = false;
        bool writable = false;
        for (const Segment& segment : m.image.segments) {
            if (segment.address < region.end() && segment.end() > region.start) {
                code = code || segment.executable;
                writable = writable || segment.writable;
            }
        }
        const bool whole = covered(m.readable, region.start, region.end());
        if ((writable && !code) || (fast && !code && !whole)) {
            error = uc_mmio_map(engine, region.start, region.size, device_read, &m.device_users[i],
                                device_write, &m.device_users[i]);
        } else {
            write_hook = write_hook || writable;
            error =
                uc_mem_map_ptr(engine, region.start, region.size,
                               writable ? UC_PROT_ALL : UC_PROT_READ | UC_PROT_EXEC, region.memory);
        }
        if (error != UC_ERR_OK) {
            return engine_error("cannot map the image", error);
        }
    }

    struct Hook {
        int type;
        void* callback;
        int instruction;
    };
    const Hook hooks[] = {
        {fast ? UC_HOOK_BLOCK : UC_HOOK_CODE,
         fast ? reinterpret_cast<void*>(on_block) : reinterpret_cast<void*>(on_code), 0},
        {UC_HOOK_MEM_READ, reinterpret_cast<void*>(on_read), 0},
        {UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_write), 0},
        {UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT, reinterpret_cast<void*>(on_unmapped), 0},
        {UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), 0},
        {UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(on_invalid), 0},
        {UC_HOOK_INSN, reinterpret_cast<void*>(on_out), UC_X86_INS_OUT},
        {UC_HOOK_INSN, reinterpret_cast<void*>(on_in), UC_X86_INS_IN},
    };
    for (const Hook& hook : hooks) {
        if ((hook.type == UC_HOOK_MEM_WRITE && !write_hook) ||
            (fast && hook.type == UC_HOOK_MEM_READ && !m.fast_read_hook)) {
            continue;
        }
        uc_hook handle = 0;
        error =
            hook.type == UC_HOOK_INSN
                ? uc_hook_add(engine, &handle, hook.type, hook.callback, &m, 1, 0, hook.instruction)
                : uc_hook_add(engine, &handle, hook.type, hook.callback, &m, 1, 0);
        if (error != UC_ERR_OK) {
            return engine_error("cannot hook the emulator", error);
        }
    }
    // The processor as Unicorn starts it in 32-bit mode: protected mode,
    // flat 4 GiB segments, paging off. Every run begins from this state.
    u32 cr0 = 0;
    uc_reg_read(engine, UC_X86_REG_CR0, &cr0);
    if ((cr0 & CR0_PE) == 0 || (cr0 & CR0_PG) != 0) {
        return "the emulator does not start in protected mode without paging (cr0 " + hex(cr0) +
               ")";
    }
    error = uc_context_alloc(engine, &initial);
    if (error == UC_ERR_OK) {
        error = uc_context_save(engine, initial);
    }
    if (error != UC_ERR_OK) {
        if (initial != nullptr) {
            uc_context_free(initial);
        }
        initial = nullptr;
        return engine_error("cannot save the processor state", error);
    }
    return {};
}

}  // namespace

MachineOrError open_machine(const Image& image) {
    MachinePtr machine(new Machine);
    Machine& m = *machine;
    m.image = image;
    m.image_regions = image_page_ranges(image);
    for (Region& region : m.image_regions) {
        region.memory = allocate_pages(region.size);
    }
    for (const Segment& segment : image.segments) {
        for (const Region& region : m.image_regions) {
            if (segment.address >= region.start && segment.end() <= region.end()) {
                std::memcpy(region.memory + (segment.address - region.start), segment.bytes.data(),
                            segment.bytes.size());
            }
        }
        m.readable.push_back({segment.address, segment.end()});
        if (segment.writable) {
            m.writable.push_back({segment.address, segment.end()});
        }
    }
    for (const Segment& segment : image.segments) {
        if (segment.executable) {
            const u8* memory = live_byte(m, segment.address);
            m.code.push_back({segment.address, segment.end(), memory,
                              decode(memory, segment.memory_size),
                              std::vector<u8>(segment.memory_size),
                              std::vector<const Block*>(segment.memory_size)});
        }
    }
    m.fast_read_hook = false;
    for (const Region& region : m.image_regions) {
        m.pristine.emplace_back(region.memory, region.memory + region.size);
        m.device_users.push_back({&m, region});
        for (const Segment& segment : image.segments) {
            m.fast_read_hook =
                m.fast_read_hook ||
                (segment.executable && segment.address < region.end() &&
                 segment.end() > region.start && !covered(m.readable, region.start, region.end()));
        }
    }
    for (const bool fast : {false, true}) {
        const std::string error = fast ? open_engine(m, true, m.fast, m.fast_initial)
                                       : open_engine(m, false, m.uc, m.initial);
        if (!error.empty()) {
            return {nullptr, error};
        }
    }
    return {std::move(machine), {}};
}

namespace {

// Maps [start, end) of the structure's `region` as device memory on the
// fast engine.
bool map_device(Machine& m, const Region& region, u64 start, u64 end) {
    m.placed_devices.push_back(std::make_unique<Device>(
        Device{&m, {start, end - start, region.memory + (start - region.start)}}));
    Device* device = m.placed_devices.back().get();
    if (uc_mmio_map(m.fast, start, end - start, device_read, device, device_write, device) !=
        UC_ERR_OK) {
        m.placed_devices.pop_back();
        return false;
    }
    return true;
}

// Unmaps the last run's structure from both engines.
void unmap_structure(Machine& m) {
    for (const Region& region : m.placed_regions) {
        uc_mem_unmap(m.uc, region.start, region.size);
        free_pages(region.memory);
    }
    for (const Range& range : m.placed_memory) {
        uc_mem_unmap(m.fast, range.start, range.end - range.start);
    }
    for (const std::unique_ptr<Device>& device : m.placed_devices) {
        uc_mem_unmap(m.fast, device->region.start, device->region.size);
    }
    m.placed_regions.clear();
    m.placed_memory.clear();
    m.placed_devices.clear();
}

// Maps the structure's pages that the image does not already hold,
// keeping the last run's mapping when the pages are the same.
bool map_structure(Machine& m, u64 address, u64 size) {
    std::vector<Range> wanted;
    if (size != 0) {
        u64 at = page_down(address);
        const u64 end = page_up(address + size);
        std::vector<Range> taken = m.granted_pieces;
        for (const Region& image : m.image_regions) {
            taken.push_back({image.start, image.end()});
        }
        std::sort(taken.begin(), taken.end(),
                  [](const Range& a, const Range& b) { return a.start < b.start; });
        for (const Range& held : taken) {
            if (held.end <= at || held.start >= end) {
                continue;
            }
            if (at < held.start) {
                wanted.push_back({at, held.start});
            }
            at = std::max(at, held.end);
        }
        if (at < end) {
            wanted.push_back({at, end});
        }
    }
    // On the fast engine, the pages wholly inside the structure are memory.
    std::vector<Range> memory;
    for (const Range& range : wanted) {
        const u64 start = std::clamp(page_up(address), range.start, range.end);
        const u64 end = std::clamp(page_down(address + size), start, range.end);
        if (start < end) {
            memory.push_back({start, end});
        }
    }
    bool same = wanted.size() == m.placed_regions.size() && memory.size() == m.placed_memory.size();
    for (usize i = 0; same && i < wanted.size(); ++i) {
        same = wanted[i].start == m.placed_regions[i].start &&
               wanted[i].end == m.placed_regions[i].end();
    }
    for (usize i = 0; same && i < memory.size(); ++i) {
        same =
            memory[i].start == m.placed_memory[i].start && memory[i].end == m.placed_memory[i].end;
    }
    if (same) {
        for (const Region& region : m.placed_regions) {
            std::memset(region.memory, 0, region.size);
        }
        return true;
    }
    unmap_structure(m);
    for (const Range& range : wanted) {
        const Region region{range.start, range.end - range.start,
                            allocate_pages(range.end - range.start)};
        m.placed_regions.push_back(region);
        if (uc_mem_map_ptr(m.uc, region.start, region.size, UC_PROT_READ | UC_PROT_EXEC,
                           region.memory) != UC_ERR_OK) {
            return false;
        }
        // The fast engine's pieces of it, in address order.
        u64 at = region.start;
        for (const Range& piece : memory) {
            if (piece.start < region.start || piece.end > region.end()) {
                continue;
            }
            if (at < piece.start && !map_device(m, region, at, piece.start)) {
                return false;
            }
            if (uc_mem_map_ptr(m.fast, piece.start, piece.end - piece.start,
                               UC_PROT_READ | UC_PROT_EXEC,
                               region.memory + (piece.start - region.start)) != UC_ERR_OK) {
                return false;
            }
            m.placed_memory.push_back(piece);
            at = piece.end;
        }
        if (at < region.end() && !map_device(m, region, at, region.end())) {
            return false;
        }
    }
    return true;
}

// Maps the pages of the run's granted range that the image does not hold
// as device memory, keeping the last run's mapping when they are the same.
bool map_granted(Machine& m, u64 start, u64 end) {
    std::vector<Range> wanted;
    if (end > start) {
        u64 at = page_down(start);
        const u64 last = page_up(end);
        for (const Region& image : m.image_regions) {
            if (image.end() <= at || image.start >= last) {
                continue;
            }
            if (at < image.start) {
                wanted.push_back({at, image.start});
            }
            at = std::max(at, image.end());
        }
        if (at < last) {
            wanted.push_back({at, last});
        }
    }
    m.granted = {start, end};
    m.granted_bytes.clear();
    m.granted_writes = 0;
    bool same = wanted.size() == m.granted_pieces.size();
    for (usize i = 0; same && i < wanted.size(); ++i) {
        same = wanted[i].start == m.granted_pieces[i].start &&
               wanted[i].end == m.granted_pieces[i].end;
    }
    if (same) {
        return true;
    }
    for (const Range& piece : m.granted_pieces) {
        for (uc_engine* engine : {m.uc, m.fast}) {
            uc_mem_unmap(engine, piece.start, piece.end - piece.start);
        }
    }
    // The last run's structure may hold pages the new pieces take: it is
    // mapped anew after them.
    unmap_structure(m);
    m.granted_pieces.clear();
    m.granted_users.clear();
    m.granted_users.reserve(wanted.size());
    for (const Range& piece : wanted) {
        m.granted_users.emplace_back(&m, piece.start);
        m.granted_pieces.push_back(piece);
        for (uc_engine* engine : {m.uc, m.fast}) {
            if (uc_mmio_map(engine, piece.start, piece.end - piece.start, granted_read,
                            &m.granted_users.back(), granted_write,
                            &m.granted_users.back()) != UC_ERR_OK) {
                return false;
            }
        }
    }
    return true;
}

void place_bytes(Machine& m, u64 address, std::span<const u8> bytes) {
    for (const Range& piece : m.granted_pieces) {
        const u64 start = std::max(address, piece.start);
        const u64 end = std::min(address + bytes.size(), piece.end);
        for (u64 at = start; at < end; ++at) {
            *granted_byte(m, at, true) = bytes[at - address];
        }
    }
    for (const std::vector<Region>* regions : {&m.image_regions, &m.placed_regions}) {
        for (const Region& region : *regions) {
            const u64 start = std::max(address, region.start);
            const u64 end = std::min(address + bytes.size(), region.end());
            if (start < end) {
                std::memcpy(region.memory + (start - region.start),
                            bytes.data() + (start - address), end - start);
            }
        }
    }
}

}  // namespace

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
