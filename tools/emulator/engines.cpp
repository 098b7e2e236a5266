// The machine's set-up: the image's pages in host memory, its code
// decoded, and the two engines over that memory, each with its hooks and
// the processor state every run starts from.
#include <algorithm>
#include <cstring>
#include <new>

#include "device_memory.hpp"
#include "hex.hpp"
#include "hooks.hpp"
#include "instruction_decoding.hpp"
#include "machine_state.hpp"

namespace kestrune::emulator {

u8* allocate_pages(u64 size) {
    u8* memory = static_cast<u8*>(::operator new (size, std::align_val_t{PAGE}));
    std::memset(memory, 0, size);
    return memory;
}

void free_pages(u8* memory) { ::operator delete (memory, std::align_val_t{PAGE}); }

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

const u8* live_byte(const Machine& m, u64 address) {
    for (const Region& region : m.image_regions) {
        if (address >= region.start && address < region.end()) {
            return region.memory + (address - region.start);
        }
    }
    return nullptr;
}

Machine::~Machine() {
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

void MachineDeleter::operator()(Machine* machine) const { delete machine; }

namespace {

constexpr u32 CR0_PE = 1u << 0;
constexpr u32 CR0_PG = 1u << 31;

std::string engine_error(const char* what, uc_err error) {
    return std::string(what) + ": " + uc_strerror(error);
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

// The image's regions on `engine`: device memory where they hold writable
// segments and no code (and, on the fast engine, bytes outside the
// segments without code), memory elsewhere, writable only where a segment
// is. Sets `write_hook` when a writable region is memory, whose writes the
// hook must check.
uc_err map_image(Machine& m, uc_engine* engine, bool fast, bool& write_hook) {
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
        uc_err error = UC_ERR_OK;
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
            return error;
        }
    }
    return UC_ERR_OK;
}

// The hooks of one engine: the counted one's on every instruction, the
// fast one's on every block; a write hook only where `write_hook`, a read
// hook on the fast engine only where the machine needs one.
uc_err add_hooks(Machine& m, uc_engine* engine, bool fast, bool write_hook) {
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
        const uc_err error =
            hook.type == UC_HOOK_INSN
                ? uc_hook_add(engine, &handle, hook.type, hook.callback, &m, 1, 0, hook.instruction)
                : uc_hook_add(engine, &handle, hook.type, hook.callback, &m, 1, 0);
        if (error != UC_ERR_OK) {
            return error;
        }
    }
    return UC_ERR_OK;
}

// The processor as Unicorn starts it in 32-bit mode (protected mode, flat
// 4 GiB segments, paging off), saved as the state every run begins from.
std::string save_initial_state(uc_engine* engine, uc_context*& initial) {
    u32 cr0 = 0;
    uc_reg_read(engine, UC_X86_REG_CR0, &cr0);
    if ((cr0 & CR0_PE) == 0 || (cr0 & CR0_PG) != 0) {
        return "the emulator does not start in protected mode without paging (cr0 " +
               tools::hex(cr0) + ")";
    }
    uc_err error = uc_context_alloc(engine, &initial);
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

// One engine over the machine's memory, with its hooks, in the state every
// run starts from.
std::string open_engine(Machine& m, bool fast, uc_engine*& engine, uc_context*& initial) {
    uc_err error = uc_open(UC_ARCH_X86, UC_MODE_32, &engine);
    if (error != UC_ERR_OK) {
        engine = nullptr;
        return engine_error("cannot start the emulator", error);
    }
    bool write_hook = false;
    error = map_image(m, engine, fast, write_hook);
    if (error != UC_ERR_OK) {
        return engine_error("cannot map the image", error);
    }
    error = add_hooks(m, engine, fast, write_hook);
    if (error != UC_ERR_OK) {
        return engine_error("cannot hook the emulator", error);
    }
    return save_initial_state(engine, initial);
}

// The image's segments copied into its regions' host memory, and the
// ranges a run may read and write.
void load_segments(Machine& m) {
    m.image_regions = image_page_ranges(m.image);
    for (Region& region : m.image_regions) {
        region.memory = allocate_pages(region.size);
    }
    for (const Segment& segment : m.image.segments) {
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
}

// Each executable segment, decoded, with room for what the runs learn.
void decode_code(Machine& m) {
    for (const Segment& segment : m.image.segments) {
        if (segment.executable) {
            const u8* memory = live_byte(m, segment.address);
            m.code.push_back({segment.address, segment.end(), memory,
                              decode(memory, segment.memory_size),
                              std::vector<u8>(segment.memory_size),
                              std::vector<const Block*>(segment.memory_size)});
        }
    }
}

// Each region as loaded, for every run to start from; what its device
// memory callbacks get; and whether the fast engine must hook its reads.
void keep_regions(Machine& m) {
    m.fast_read_hook = false;
    for (const Region& region : m.image_regions) {
        m.pristine.emplace_back(region.memory, region.memory + region.size);
        m.device_users.push_back({&m, region});
        for (const Segment& segment : m.image.segments) {
            m.fast_read_hook =
                m.fast_read_hook ||
                (segment.executable && segment.address < region.end() &&
                 segment.end() > region.start && !covered(m.readable, region.start, region.end()));
        }
    }
}

}  // namespace

MachineOrError open_machine(const Image& image) {
    MachinePtr machine(new Machine);
    Machine& m = *machine;
    m.image = image;
    load_segments(m);
    decode_code(m);
    keep_regions(m);
    for (const bool fast : {false, true}) {
        const std::string error = fast ? open_engine(m, true, m.fast, m.fast_initial)
                                       : open_engine(m, false, m.uc, m.initial);
        if (!error.empty()) {
            return {nullptr, error};
        }
    }
    return {std::move(machine), {}};
}

}  // namespace kestrune::emulator
