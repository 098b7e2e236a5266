// What the machine holds, shared by its parts: the mapped memory, the code
// as decoded, the two engines and the state of the current run. The parts
// are instruction_decoding (what the hooks need to know of each instruction,
// and the blocks the fast engine counts by), device_memory (the callbacks
// of memory mapped as a device: the writable segments, the structure's
// partial pages, the granted framebuffer), placed_memory (the structure's
// and the framebuffer's pages, mapped for each run), engines (the two
// engines' set-up), hooks (the checks on every fetch, read, write and port
// access) and run (one run from the hand-over to its end).
//
// Memory is mapped in 4 KiB pages, so the checks are made against byte
// ranges, never by what happens to be mapped: a read may touch the
// structure's bytes or the image's segments, a write only the writable
// segment, an instruction only the executable segment, and a port access
// only a byte out to the debug console (or, with COM1 on, a byte to the
// UART registers the serial console uses).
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
#pragma once

#include <unicorn/unicorn.h>

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "machine.hpp"

namespace kestrune::emulator {

inline constexpr u64 PAGE = 4096;
inline constexpr u16 DEBUG_PORT = 0xE9;
inline constexpr u32 EFLAGS_ALWAYS_ONE = 1u << 1;
inline constexpr u32 EFLAGS_TF = 1u << 8;
inline constexpr u32 EFLAGS_IF = 1u << 9;

constexpr u64 page_down(u64 address) { return address & ~(PAGE - 1); }
constexpr u64 page_up(u64 address) { return (address + PAGE - 1) & ~(PAGE - 1); }

// A run of mapped pages and the host memory behind them.
struct Region {
    u64 start;
    u64 size;
    u8* memory;

    u64 end() const { return start + size; }
};

// Page-aligned, zero-filled host memory for a region, and its release.
u8* allocate_pages(u64 size);
void free_pages(u8* memory);

struct Range {
    u64 start;
    u64 end;
};

// Whether every byte of [start, end) lies in one of `ranges`.
bool covered(std::vector<Range> ranges, u64 start, u64 end);

inline bool within(const std::vector<Range>& ranges, u64 address, u64 width) {
    for (const Range& range : ranges) {
        if (address >= range.start && address <= range.end && width <= range.end - address) {
            return true;
        }
    }
    return false;
}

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
    std::vector<u8> decoded;  // one per byte (instruction_decoding.hpp)
    // The size of the instruction at each byte, as the engine decoded it
    // in a counted run; 0 where none has started yet.
    std::vector<u8> sizes;
    // The last block found to start at each byte (the machine holds them),
    // so the fast engine finds a block without hashing.
    std::vector<const Block*> blocks;
};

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

    ~Machine();
};

inline u32 eip_of(uc_engine* uc) {
    u32 eip = 0;
    uc_reg_read(uc, UC_X86_REG_EIP, &eip);
    return eip;
}

// Ends the run; the first ending is the one that counts.
void end_run(Machine& m, Ending ending, u32 eip, u64 address, u32 width);

// The image's live byte at `address`; null outside its regions.
const u8* live_byte(const Machine& m, u64 address);

// Every write the image may make lies here. The image's own writable
// memory is all a run allows today; a range the machine grants a run (a
// framebuffer it has validated from the boot information, say) joins it
// here, mapped beside the structure.
inline bool may_write(const Machine& m, u64 address, u64 width) {
    return within(m.writable, address, width) ||
           (address >= m.granted.start && address <= m.granted.end &&
            width <= m.granted.end - address);
}

inline bool readable(const Machine& m, u64 address, u64 width) {
    return within(m.readable, address, width) ||
           (address >= m.structure.start && address <= m.structure.end &&
            width <= m.structure.end - address);
}

}  // namespace kestrune::emulator
