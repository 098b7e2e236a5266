// The image under Unicorn. Memory is mapped in 4 KiB pages, so the checks
// are made by hooks against byte ranges, never by what happens to be
// mapped: a read may touch the structure's bytes or the image's segments,
// a write only the writable segment, an instruction only the executable
// segment, and a port access only a byte out to the debug console (or,
// with COM1 on, a byte to the UART registers the serial console uses).
#include "emulator.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace kestrune::emulator {
namespace {

// Unicorn maps memory only at starts and in sizes that are multiples of 4 KiB, so each mapped
// region is rounded outward to this unit.
constexpr u64 PAGE = 4096;
constexpr u16 DEBUG_PORT = 0xE9;
constexpr u32 EFLAGS_ALWAYS_ONE = 1u << 1;
constexpr u32 EFLAGS_TF = 1u << 8;
constexpr u32 EFLAGS_IF = 1u << 9;
constexpr u32 CR0_PE = 1u << 0;
constexpr u32 CR0_PG = 1u << 31;
constexpr u32 INVALID_OPCODE_VECTOR = 6;
constexpr u32 MAX_INSTRUCTION_BYTES = 15;
constexpr usize MAX_ELF_BYTES = usize{64} << 20;

// The mask works because PAGE is a power of two: page_down(0x12345) is 0x12000 and
// page_up(0x12345) is 0x13000. An address already on a boundary is left as it is by both.
constexpr u64 page_down(u64 address) { return address & ~(PAGE - 1); }
constexpr u64 page_up(u64 address) { return (address + PAGE - 1) & ~(PAGE - 1); }

std::string hex(u64 value) {
    // A 64-bit value needs at most 19 characters: the 0x, sixteen digits and the closing zero.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// --- ELF -------------------------------------------------------------------

constexpr u16 ET_EXEC = 2;
constexpr u16 EM_386 = 3;
constexpr u32 PT_LOAD = 1;
constexpr u32 PF_X = 1;
constexpr u32 PF_W = 2;
constexpr u32 SHT_SYMTAB = 2;
constexpr usize ELF_HEADER_SIZE = 52;
constexpr usize PROGRAM_HEADER_SIZE = 32;
constexpr usize SECTION_HEADER_SIZE = 40;
constexpr usize SYMBOL_SIZE = 16;

// Like le32, this checks no bounds; the caller must know that the bytes lie inside the file.
u16 le16(const std::vector<u8>& bytes, usize at) {
    return static_cast<u16>(bytes[at] | bytes[at + 1] << 8);
}

u32 le32(const std::vector<u8>& bytes, usize at) {
    // Each byte is widened before its shift, since a byte of 0x80 or more moved up by 24 would not
    // fit in an int. The bytes 78 56 34 12 give 0x12345678.
    return static_cast<u32>(bytes[at]) | static_cast<u32>(bytes[at + 1]) << 8 |
           static_cast<u32>(bytes[at + 2]) << 16 | static_cast<u32>(bytes[at + 3]) << 24;
}

// Whether `length` bytes at `offset` lie inside a file of `size` bytes.
bool inside_file(u64 offset, u64 length, u64 size) {
    // The length is compared with what is left after the offset, so that no sum of the two can
    // wrap.
    return offset <= size && length <= size - offset;
}

// The symbol table, when the file has a well-formed one; a file without
// one is still an image.
std::vector<Symbol> symbols_of(const std::vector<u8>& file) {
    std::vector<Symbol> symbols;
    // In the ELF32 header the section table's offset is at 32, its entry size at 46 and its entry
    // count at 48. parse_image has checked that the 52 header bytes are there before it calls
    // this.
    const u32 table = le32(file, 32);
    const u16 entry_size = le16(file, 46);
    const u16 count = le16(file, 48);
    if (table == 0 || entry_size != SECTION_HEADER_SIZE ||
        !inside_file(table, u64{count} * SECTION_HEADER_SIZE, file.size())) {
        return symbols;
    }
    for (u16 i = 0; i < count; ++i) {
        const usize header = table + usize{i} * SECTION_HEADER_SIZE;
        // A section header has its type at 4 and its entry size at 36. Symbols of any other size
        // would be read out of step, so such a section is passed over.
        if (le32(file, header + 4) != SHT_SYMTAB || le32(file, header + 36) != SYMBOL_SIZE) {
            continue;
        }
        // At 16, 20 and 24 are the section's file offset, its size and its link, which for a
        // symbol table is the index of the section with the names.
        const u32 offset = le32(file, header + 16);
        const u32 size = le32(file, header + 20);
        const u32 link = le32(file, header + 24);
        if (!inside_file(offset, size, file.size()) || link >= count) {
            continue;
        }
        const usize strings_header = table + usize{link} * SECTION_HEADER_SIZE;
        const u32 strings = le32(file, strings_header + 16);
        const u32 strings_size = le32(file, strings_header + 20);
        if (!inside_file(strings, strings_size, file.size())) {
            continue;
        }
        // Only whole entries are read, and the end is formed in 64 bits.
        for (usize at = offset; at + SYMBOL_SIZE <= u64{offset} + size; at += SYMBOL_SIZE) {
            const u32 name = le32(file, at);
            // A name outside the string table costs this one symbol, not the table.
            if (name >= strings_size) {
                continue;
            }
            const char* start = reinterpret_cast<const char*>(file.data()) + strings + name;
            // Bounded by what is left of the string table, as the last name may lack its closing
            // zero.
            const usize length = strnlen(start, strings_size - name);
            symbols.push_back({std::string(start, length), le32(file, at + 4), le32(file, at + 8)});
        }
    }
    return symbols;
}

}  // namespace

ImageOrError parse_image(const std::vector<u8>& file) {
    // The size is tested first, so that the magic and the header fields below can be read. The
    // literal is in two parts because a hex escape takes in every hex digit after it, and the E of
    // ELF is one.
    if (file.size() < ELF_HEADER_SIZE || std::memcmp(file.data(),
                                                     "\x7f"
                                                     "ELF",
                                                     4) != 0) {
        return {std::nullopt, "not an ELF file"};
    }
    // Bytes 4 and 5 are the class and the byte order, where 1 and 1 mean 32-bit and little-endian;
    // the type is at 16 and the machine at 18.
    if (file[4] != 1 || file[5] != 1 || le16(file, 16) != ET_EXEC || le16(file, 18) != EM_386) {
        return {std::nullopt, "not a 32-bit little-endian i386 executable"};
    }
    // The entry address is at 24; the program header table has its offset at 28, its entry size at
    // 42 and its count at 44.
    Image image{le32(file, 24), {}, {}};
    const u32 table = le32(file, 28);
    const u16 entry_size = le16(file, 42);
    const u16 count = le16(file, 44);
    if (count != 0 && (entry_size != PROGRAM_HEADER_SIZE ||
                       !inside_file(table, u64{count} * PROGRAM_HEADER_SIZE, file.size()))) {
        return {std::nullopt, "its program headers lie outside the file"};
    }
    for (u16 i = 0; i < count; ++i) {
        const usize header = table + usize{i} * PROGRAM_HEADER_SIZE;
        // A segment without memory takes up no address, so it is dropped. Each one kept has at
        // least one byte, and the overlap test relies on that.
        if (le32(file, header) != PT_LOAD || le32(file, header + 20) == 0) {
            continue;
        }
        const u32 offset = le32(file, header + 4);
        const u32 address = le32(file, header + 12);  // physical: where a loader puts it
        const u32 file_size = le32(file, header + 16);
        const u32 memory_size = le32(file, header + 20);
        const u32 flags = le32(file, header + 24);
        // Checked before the copy below, whose iterators would otherwise run past the file. Memory
        // beyond the file's part stays out of the vector, and open_machine provides it as zeros.
        if (file_size > memory_size || !inside_file(offset, file_size, file.size())) {
            return {std::nullopt, "a loadable segment's bytes lie outside the file"};
        }
        if (u64{address} + memory_size > ADDRESS_SPACE_END) {
            return {std::nullopt, "a loadable segment runs past 4 GiB"};
        }
        image.segments.push_back(
            {address, memory_size, (flags & PF_W) != 0, (flags & PF_X) != 0,
             std::vector<u8>(file.begin() + offset, file.begin() + offset + file_size)});
    }
    if (image.segments.empty()) {
        return {std::nullopt, "it has no loadable segments"};
    }
    // image_page_ranges depends on this order too, as it merges a segment only with the region
    // before it.
    std::sort(image.segments.begin(), image.segments.end(),
              [](const Segment& a, const Segment& b) { return a.address < b.address; });
    for (usize i = 1; i < image.segments.size(); ++i) {
        if (image.segments[i].address < image.segments[i - 1].end()) {
            return {std::nullopt, "two loadable segments overlap"};
        }
    }
    image.symbols = symbols_of(file);
    return {std::move(image), {}};
}

ImageOrError load_image(const std::string& path) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        return {std::nullopt, "cannot read " + path + ": " + std::strerror(errno)};
    }
    std::vector<u8> file;
    u8 chunk[65536];
    bool failed = false;
    // The cap is tested between chunks, so at most one chunk is read beyond it.
    while (file.size() <= MAX_ELF_BYTES) {
        const usize got = std::fread(chunk, 1, sizeof chunk, in);
        file.insert(file.end(), chunk, chunk + got);
        if (got < sizeof chunk) {
            failed = std::ferror(in) != 0;
            break;
        }
    }
    // fclose may change errno, so the read's own error is taken first.
    const int error = errno;
    std::fclose(in);
    if (failed) {
        return {std::nullopt, "cannot read " + path + ": " + std::strerror(error)};
    }
    if (file.size() > MAX_ELF_BYTES) {
        return {std::nullopt, path + " is larger than any kernel image (64 MiB)"};
    }
    // parse_image knows no path and names only the fault; the path is put in front here.
    ImageOrError parsed = parse_image(file);
    if (!parsed.image) {
        parsed.error = path + ": " + parsed.error;
    }
    return parsed;
}

const Symbol* find_symbol(const Image& image, std::string_view name) {
    for (const Symbol& symbol : image.symbols) {
        if (symbol.name == name) {
            return &symbol;
        }
    }
    return nullptr;
}

std::string placement_problem(const Image& image, u64 address, u64 size) {
    const std::string what = std::to_string(size) + " bytes at " + hex(address);
    // Says no before address + size is formed, so the sum in the loop stays at or below 4 GiB.
    if (address > ADDRESS_SPACE_END || size > ADDRESS_SPACE_END - address) {
        return what + " would run past 4 GiB";
    }
    for (const Segment& segment : image.segments) {
        if (size != 0 && address < segment.end() && segment.address < address + size) {
            return what + " would overlap the image's segment at " + hex(segment.address) + ".." +
                   hex(segment.end());
        }
    }
    return {};
}

// The limit for a machine without COM1. The overload below starts from it and scales it by the
// UART's behaviour.
u64 default_instruction_limit(u64 placed_bytes) {
    return BASE_INSTRUCTIONS + INSTRUCTIONS_PER_BYTE * placed_bytes;
}

namespace {

// The serial console's bounded wait: status reads before it gives COM1
// up, and twice the instructions each takes (the read, the tests, the
// loop: 7 in the serial image).
constexpr u64 COM1_POLLS = 65536;
constexpr u64 INSTRUCTIONS_PER_POLL = 16;
// The serial image spends about eight times the default image's
// instructions on a console byte with its copy to COM1 (CR LF, the space
// for a zero, the room in the FIFO): ten keeps the margin of four.
constexpr u64 COM1_COPY_FACTOR = 10;

}  // namespace

u64 default_instruction_limit(u64 placed_bytes, const Com1Setup& com1) {
    const u64 limit = default_instruction_limit(placed_bytes);
    switch (com1.behaviour) {
        case Com1::Off:
            return limit;
        case Com1::Ready:
        case Com1::Absent:
            return COM1_COPY_FACTOR * limit;
        case Com1::Stuck:
            // One full wait is added, after which the console has given COM1 up: 65536 polls of 16
            // instructions are 1048576 more.
            return COM1_COPY_FACTOR * limit + COM1_POLLS * INSTRUCTIONS_PER_POLL;
        case Com1::Slow:
            break;
    }
    // The limit allows at most a quarter of it in console bytes, twice as
    // many COM1 bytes, and a wait of `every` polls for each 16 of them.
    const u64 polls = std::min<u64>(std::max<u32>(com1.every, 1), COM1_POLLS);
    // With a limit of 1000000 this is 250000 console bytes, 500000 for COM1 and 31250 FIFO fills,
    // plus one so that a small limit still allows a wait. With `every` at 100 the waits then add
    // 31251 * 100 * 16 = 50001600 instructions.
    const u64 waits = limit / 4 * 2 / COM1_FIFO_BYTES + 1;
    return COM1_COPY_FACTOR * limit + waits * polls * INSTRUCTIONS_PER_POLL;
}

namespace {

// The name of COM1's register at `offset` from its base, as read or as
// written (with the divisor latch bit clear).
const char* com1_register(u64 offset, bool read) {
    static constexpr const char* READ[] = {
        "receive buffer", "interrupt enable", "interrupt identification",
        "line control",   "modem control",    "line status",
        "modem status",   "scratch"};
    static constexpr const char* WRITTEN[] = {
        "transmit holding", "interrupt enable", "FIFO control", "line control",
        "modem control",    "line status",      "modem status", "scratch"};
    return offset < 8 ? (read ? READ : WRITTEN)[offset] : "";
}

std::string com1_port(u64 port, bool read) {
    if (port < COM1_BASE || port >= COM1_BASE + 8) {
        return "port " + hex(port);
    }
    return "port " + hex(port) + " (COM1's " + com1_register(port - COM1_BASE, read) + " register)";
}

}  // namespace

// What outcome.address means depends on the ending: a memory address for stray accesses, a port
// for port accesses, the limit for NoHalt, the vector for Exception and Unicorn's error code for
// EngineError. A new call of end_run has to pass the value that its text here expects.
std::string describe(const Outcome& outcome) {
    const std::string at = " (eip " + hex(outcome.eip) + ")";
    const std::string bytes =
        std::to_string(outcome.width) + (outcome.width == 1 ? " byte" : " bytes");
    const std::string access = bytes + " at " + hex(outcome.address);
    switch (outcome.ending) {
        case Ending::Halted:
            return "halted with interrupts off at " + hex(outcome.eip);
        case Ending::StrayRead:
            return "the image read " + access + ", outside the structure and the image" + at;
        case Ending::StrayWrite:
            return "the image wrote " + access + ", outside its writable segment" + at;
        case Ending::StrayFetch:
            // The address of the access is the eip itself, so it is not given a second time.
            return "the image ran an instruction of " + access + ", outside its code segment";
        case Ending::StrayPort:
            return "the image wrote " + bytes + " to port " + hex(outcome.address) +
                   ", not a byte to the debug console" + at;
        case Ending::PortInput:
            return "the image read " + bytes + " from port " + hex(outcome.address) +
                   ": it only ever writes to the debug console" + at;
        case Ending::StrayCom1Write:
            return "the image wrote " + bytes + " to " + com1_port(outcome.address, false) +
                   ": of COM1 the serial console writes only a byte to the transmit holding, "
                   "interrupt enable, FIFO control, line control and modem control registers" +
                   at;
        case Ending::StrayCom1Read:
            return "the image read " + bytes + " from " + com1_port(outcome.address, true) +
                   ": it may read only a byte of COM1's line status (" + hex(COM1_LINE_STATUS) +
                   ")" + at;
        case Ending::Com1Overrun:
            return "the image wrote a byte to COM1's transmit FIFO holding " +
                   std::to_string(COM1_FIFO_BYTES) +
                   " bytes, with no line status read finding it empty since" + at;
        case Ending::InterruptsOn:
            return "the image halted with interrupts on" + at;
        case Ending::NoHalt:
            return "the image did not halt within " + std::to_string(outcome.address) +
                   " instructions" + at;
        case Ending::Exception:
            return "processor exception " + std::to_string(outcome.address) +
                   (outcome.address == INVALID_OPCODE_VECTOR ? " (invalid opcode)" : "") + at;
        case Ending::EngineError:
            break;
    }
    return "the emulator stopped: " +
           std::string(uc_strerror(static_cast<uc_err>(outcome.address))) + at;
}

// --- The machine -------------------------------------------------------------

namespace {

// A run of mapped pages and the host memory behind them.
struct Region {
    u64 start;
    u64 size;
    // Not owned by the Region, which is copied freely. The pages are released by map_structure
    // when the structure moves, or else by Machine's destructor.
    u8* memory;

    u64 end() const { return start + size; }
};

u8* allocate_pages(u64 size) {
    // Memory from this aligned form of new has to go back through the matching delete in
    // free_pages. A failure throws, so the memset does not meet a null pointer.
    u8* memory = static_cast<u8*>(::operator new (size, std::align_val_t{PAGE}));
    std::memset(memory, 0, size);
    return memory;
}

void free_pages(u8* memory) { ::operator delete (memory, std::align_val_t{PAGE}); }

// The end is the first address outside. It is 64 bits wide so that a range reaching the top of
// memory can end at 0x100000000.
struct Range {
    u64 start;
    u64 end;
};

// An access has to fit into one range as a whole. For the range 0x1000 to 0x2000, 4 bytes at
// 0x1FFC are within it and 4 bytes at 0x1FFE are not.
bool within(const std::vector<Range>& ranges, u64 address, u64 width) {
    for (const Range& range : ranges) {
        if (address >= range.start && address <= range.end && width <= range.end - address) {
            return true;
        }
    }
    return false;
}

// The memory pointer leads into the mapped pages, so on_code looks at the bytes as they are when
// the instruction is reached, not as they were loaded.
struct Code {
    u64 start;
    u64 end;
    const u8* memory;
};

}  // namespace

// Holds all that the hooks share. Its address is registered with them as user data, so the object
// must not move, and it is handed around by pointer. The image's regions and ranges are fixed once
// open_machine is done; the structure's pages change from run to run, and run resets the outcome
// and the counters at its start.
struct Machine {
    uc_engine* uc = nullptr;
    uc_context* initial = nullptr;
    Image image;
    std::vector<Region> image_regions;
    std::vector<std::vector<u8>> pristine;  // each image region as loaded
    std::vector<Region> placed_regions;     // pages of the structure alone
    std::vector<Range> readable;            // the segments (the structure is checked apart)
    std::vector<Range> writable;
    std::vector<Code> code;  // the executable segments, with their live bytes
    // Set by a run that did not end in the halt, and cleared by the next one after it has dropped
    // the translated code.
    bool code_cache_stale = false;

    // COM1, when the current run has it.
    Com1Setup com1{};
    u32 com1_queued = 0;  // bytes in its transmit FIFO

    // The current run.
    Outcome outcome{};
    bool ended = false;
    u64 limit = 0;
    Range structure{0, 0};
    // All ones is no 32-bit address, so the first instruction of a run is not taken for a
    // repetition.
    u64 previous = ~u64{0};  // the last instruction's address

    // Also clears up after an open_machine that failed halfway: a region not yet allocated has a
    // null pointer, which delete accepts, and a missing context or engine is skipped. Unicorn does
    // not free memory mapped by pointer, so the pages are freed here.
    ~Machine() {
        for (const Region& region : placed_regions) {
            free_pages(region.memory);
        }
        for (const Region& region : image_regions) {
            free_pages(region.memory);
        }
        if (initial != nullptr) {
            uc_context_free(initial);
        }
        if (uc != nullptr) {
            uc_close(uc);
        }
    }
};

// Stands after Machine's definition, because delete needs the complete type to run the destructor.
void MachineDeleter::operator()(Machine* machine) const { delete machine; }

namespace {

u32 eip_of(uc_engine* uc) {
    u32 eip = 0;
    uc_reg_read(uc, UC_X86_REG_EIP, &eip);
    return eip;
}

// Ends the run; the first ending is the one that counts.
void end_run(Machine& m, Ending ending, u32 eip, u64 address, u32 width) {
    // Hooks can still be called between the request to stop and the actual stop, and they must not
    // replace the cause already noted.
    if (m.ended) {
        return;
    }
    m.ended = true;
    m.outcome.ending = ending;
    m.outcome.eip = eip;
    m.outcome.address = address;
    m.outcome.width = width;
    uc_emu_stop(m.uc);
}

// Searches the image's pages only, not those mapped for the structure alone. The pointer is good
// up to the end of its region.
const u8* live_byte(const Machine& m, u64 address) {
    for (const Region& region : m.image_regions) {
        if (address >= region.start && address < region.end()) {
            return region.memory + (address - region.start);
        }
    }
    return nullptr;
}

// The segment overrides, the operand and address size prefixes and the two repeat prefixes. The
// lock prefix 0xF0 is left out; neither hlt nor the out instructions can carry it.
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
    // Counted at once and taken back below in two cases: the extra entry of a repeated
    // instruction, and the instruction that would pass the limit.
    ++m.outcome.instructions;
    const Code* code = nullptr;
    for (const Code& segment : m.code) {
        if (address >= segment.start && address <= segment.end && size <= segment.end - address) {
            code = &segment;
            break;
        }
    }
    // Comes before the segment's verdict: a marker size is no real length, would not fit into the
    // segment, and would be reported as a stray fetch.
    if (size > MAX_INSTRUCTION_BYTES) {
        // How the engine marks an instruction it cannot decode.
        end_run(m, Ending::Exception, static_cast<u32>(address), INVALID_OPCODE_VECTOR, 0);
        return;
    }
    if (code == nullptr) {
        end_run(m, Ending::StrayFetch, static_cast<u32>(address), address, size);
        return;
    }
    // The null test above makes this pointer valid for all `size` bytes of the instruction.
    const u8* bytes = code->memory + (address - code->start);
    u32 at = 0;
    bool repeated = false;
    // Leaves `at` on the opcode. For F3 6E, a repeated outs, it stops at 1 with `repeated` set.
    while (at < size && is_prefix(bytes[at])) {
        repeated = repeated || bytes[at] == 0xF3 || bytes[at] == 0xF2;
        ++at;
    }
    // Bytes that are all prefixes leave 0, which is none of the opcodes tested below.
    const u8 opcode = at < size ? bytes[at] : 0;
    // The same address twice in a row is either a further iteration of a repeated instruction or a
    // jump to itself; the prefix seen above tells the two apart.
    const bool again = address == m.previous;
    m.previous = address;
    if (repeated && again) {
        // The engine enters a repeated string instruction once more after
        // its last iteration, to find the count at zero: that entry does
        // nothing and is not counted. Every iteration is one instruction,
        // and one with a count of zero is one as well.
        u32 count = 0;
        // With ecx at 3 the entries at 3, 2 and 1 count and the one at 0 is taken back, which
        // makes three. Starting at 0, the single entry is not `again` and stays counted as one.
        uc_reg_read(uc, UC_X86_REG_ECX, &count);
        if (count == 0) {
            --m.outcome.instructions;
            return;
        }
    }
    if (opcode == 0xF4) {  // hlt
        // The run is stopped in front of the hlt, so the engine does not carry it out and the
        // reported eip is the hlt's own address. The interrupt flag decides the ending, since only
        // a halt with interrupts off is final for the image.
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
    // Comes after the test for hlt. With a limit of 100, the 101st instruction ends the run and
    // the count goes back to 100, but an hlt in that place has already been accepted as the halt.
    if (m.outcome.instructions > m.limit) {
        --m.outcome.instructions;  // this one does not run
        end_run(m, Ending::NoHalt, static_cast<u32>(address), m.limit, 0);
    }
}

void on_read(uc_engine* uc, uc_mem_type, u64 address, int size, int64_t, void* user) {
    Machine& m = *static_cast<Machine*>(user);
    const u64 width = static_cast<u64>(size);
    if (within(m.readable, address, width)) {
        return;
    }
    // Kept out of `readable` because the structure's place changes with each run, while the
    // segments' ranges stay as open_machine made them.
    if (address >= m.structure.start && address <= m.structure.end &&
        width <= m.structure.end - address) {
        return;
    }
    end_run(m, Ending::StrayRead, eip_of(uc), address, static_cast<u32>(size));
}

void on_write(uc_engine* uc, uc_mem_type, u64 address, int size, int64_t, void* user) {
    Machine& m = *static_cast<Machine*>(user);
    // The pages are mapped with all permissions, so it is this test that keeps the image off its
    // read-only segments and the structure. Neither is in `writable`.
    if (!within(m.writable, address, static_cast<u64>(size))) {
        end_run(m, Ending::StrayWrite, eip_of(uc), address, static_cast<u32>(size));
    }
}

bool on_unmapped(uc_engine* uc, uc_mem_type type, u64 address, int size, int64_t, void* user) {
    Machine& m = *static_cast<Machine*>(user);
    // Called only for addresses with no page behind them; within mapped pages the other hooks
    // judge. A type that is neither a write nor a fetch counts as a read.
    const Ending ending = type == UC_MEM_WRITE_UNMAPPED   ? Ending::StrayWrite
                          : type == UC_MEM_FETCH_UNMAPPED ? Ending::StrayFetch
                                                          : Ending::StrayRead;
    // On a failed fetch the address asked for is that of the instruction itself.
    const u32 eip = type == UC_MEM_FETCH_UNMAPPED ? static_cast<u32>(address) : eip_of(uc);
    end_run(m, ending, eip, address, static_cast<u32>(size));
    // Tells Unicorn that the page was not supplied, so the access is not tried again.
    return false;
}

constexpr u8 LINE_DIVISOR_LATCH = 0x80;
constexpr u8 STATUS_TRANSMIT_EMPTY = 0x60;  // holding register and transmitter both empty
constexpr u8 STATUS_BUSY = 0x00;
constexpr u8 STATUS_ABSENT = 0xFF;
constexpr u64 COM1_WRITTEN_REGISTERS = 5;  // transmit holding to modem control

bool at_com1(u32 port) { return port >= COM1_BASE && port < COM1_BASE + 8; }

// A write to COM1 with the model on.
void com1_write(uc_engine* uc, Machine& m, u32 port, int size, u32 value) {
    // on_out has checked the port with at_com1, so the offset is 0 to 7, and 5 to 7 are refused
    // below.
    const u32 offset = port - COM1_BASE;
    if (size != 1 || offset >= COM1_WRITTEN_REGISTERS) {
        end_run(m, Ending::StrayCom1Write, eip_of(uc), port, static_cast<u32>(size));
        return;
    }
    // The registers are kept in the outcome itself: run clears them with the rest of it and
    // returns them as the image left them.
    Com1Registers& r = m.outcome.com1_registers;
    const u8 byte = static_cast<u8>(value);
    const bool latch = (r.line_control & LINE_DIVISOR_LATCH) != 0;
    switch (offset) {
        case 0:
            // With the latch bit set, offset 0 is the low half of the divisor, and the byte must
            // not count as sent.
            if (latch) {
                r.divisor = static_cast<u16>((r.divisor & 0xFF00) | byte);
                return;
            }
            if (m.com1.behaviour != Com1::Absent) {
                // The FIFO takes 16 bytes between two drains. The 17th ends the run here, before
                // it is counted or recorded; with an absent UART nothing is queued, so no number
                // of bytes overruns it.
                if (m.com1_queued == COM1_FIFO_BYTES) {
                    end_run(m, Ending::Com1Overrun, eip_of(uc), port, 1);
                    return;
                }
                ++m.com1_queued;
            }
            m.outcome.com1.push_back(static_cast<char>(byte));
            return;
        case 1:
            if (latch) {
                // Replaces the high half only: 0x000C with 0x01 written becomes 0x010C.
                r.divisor = static_cast<u16>((r.divisor & 0x00FF) | byte << 8);
            } else {
                r.interrupt_enable = byte;
            }
            return;
        case 2:
            r.fifo_control = byte;
            return;
        case 3:
            r.line_control = byte;
            return;
        default:
            r.modem_control = byte;
            return;
    }
}

void on_out(uc_engine* uc, u32 port, int size, u32 value, void* user) {
    Machine& m = *static_cast<Machine*>(user);
    if (m.ended) {
        return;
    }
    // Tried before COM1 and independent of it. A word or more written to the debug port falls
    // through and ends the run as a stray port access.
    if (port == DEBUG_PORT && size == 1) {
        m.outcome.console.push_back(static_cast<char>(value));
        return;
    }
    // With COM1 off its ports go on to StrayPort, the ending stop_line looks for when it suggests
    // --serial.
    if (m.com1.behaviour != Com1::Off && at_com1(port)) {
        com1_write(uc, m, port, size, value);
        return;
    }
    end_run(m, Ending::StrayPort, eip_of(uc), port, static_cast<u32>(size));
}

// A read of COM1's line status: what the run's behaviour says, and a
// status of "empty" drains the transmit FIFO.
u8 line_status(Machine& m) {
    const u64 reads = ++m.outcome.com1_status_reads;
    switch (m.com1.behaviour) {
        case Com1::Absent:
            return STATUS_ABSENT;
        case Com1::Stuck:
            return STATUS_BUSY;
        case Com1::Slow:
            // With `every` at 4, reads 4, 8 and 12 find the transmitter empty. The lower bound of
            // 1 keeps the remainder defined.
            if (reads % std::max<u32>(m.com1.every, 1) != 0) {
                return STATUS_BUSY;
            }
            break;
        case Com1::Ready:
        case Com1::Off:
            break;
    }
    // Within a run only this lowers the count, so the image has to poll until it sees "empty"
    // before it sends a 17th byte.
    m.com1_queued = 0;
    return STATUS_TRANSMIT_EMPTY;
}

// The returned value is what the in instruction loads. The zeros belong to runs that have ended,
// where nothing more is made of it.
u32 on_in(uc_engine* uc, u32 port, int size, void* user) {
    Machine& m = *static_cast<Machine*>(user);
    if (m.ended) {
        return 0;
    }
    if (m.com1.behaviour == Com1::Off) {
        end_run(m, Ending::PortInput, eip_of(uc), port, static_cast<u32>(size));
        return 0;
    }
    // With COM1 on, a read of any other port ends here as well, even one outside COM1; com1_port
    // then names it by number alone.
    if (port != COM1_LINE_STATUS || size != 1) {
        end_run(m, Ending::StrayCom1Read, eip_of(uc), port, static_cast<u32>(size));
        return 0;
    }
    return line_status(m);
}

// No handler of the image is entered: the first exception or software interrupt ends the run, with
// its vector as the address.
void on_interrupt(uc_engine* uc, u32 vector, void* user) {
    Machine& m = *static_cast<Machine*>(user);
    end_run(m, Ending::Exception, eip_of(uc), vector, 0);
}

// An undecodable instruction can show up here or in on_code by its size. Both give the same
// ending, and end_run keeps whichever comes first. Returning false lets the engine stop.
bool on_invalid(uc_engine* uc, void* user) {
    Machine& m = *static_cast<Machine*>(user);
    end_run(m, Ending::Exception, eip_of(uc), INVALID_OPCODE_VECTOR, 0);
    return false;
}

// The image's pages: each segment's, merged where they share or touch.
std::vector<Region> image_page_ranges(const Image& image) {
    // Unicorn refuses to map a page twice, so segments that share one must share a region.
    // Segments at 0x100000..0x100800 and 0x100900..0x103000 first give 0x100000..0x101000, and the
    // second then extends it to 0x103000. Looking at the last region is enough because the
    // segments come in address order.
    std::vector<Region> regions;
    for (const Segment& segment : image.segments) {
        const u64 start = page_down(segment.address);
        const u64 end = page_up(segment.end());
        if (!regions.empty() && start <= regions.back().end()) {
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

MachineOrError open_machine(const Image& image) {
    // Owned from the start, so that each early return below releases the engine and the pages made
    // so far. Moving the pointer out at the end leaves the object where it is, and the hooks'
    // pointer to it stays good.
    MachinePtr machine(new Machine);
    Machine& m = *machine;
    m.image = image;
    uc_err error = uc_open(UC_ARCH_X86, UC_MODE_32, &m.uc);
    if (error != UC_ERR_OK) {
        // Keeps the destructor from closing an engine that was not opened.
        m.uc = nullptr;
        return {nullptr, engine_error("cannot start the emulator", error)};
    }
    m.image_regions = image_page_ranges(image);
    for (Region& region : m.image_regions) {
        region.memory = allocate_pages(region.size);
    }
    for (const Segment& segment : image.segments) {
        for (const Region& region : m.image_regions) {
            // The regions were built from these segments' pages, so each segment lies in one of
            // them as a whole. Memory past the file's bytes keeps the zeros from allocate_pages.
            if (segment.address >= region.start && segment.end() <= region.end()) {
                std::memcpy(region.memory + (segment.address - region.start), segment.bytes.data(),
                            segment.bytes.size());
            }
        }
        // Each segment may be read, whatever its flags say; only writing and executing depend on
        // them.
        m.readable.push_back({segment.address, segment.end()});
        if (segment.writable) {
            m.writable.push_back({segment.address, segment.end()});
        }
    }
    for (const Segment& segment : image.segments) {
        if (segment.executable) {
            m.code.push_back({segment.address, segment.end(), live_byte(m, segment.address)});
        }
    }
    for (const Region& region : m.image_regions) {
        // Taken once the segments' bytes are in place and before any run can change them, as this
        // is what each run starts from.
        m.pristine.emplace_back(region.memory, region.memory + region.size);
        error = uc_mem_map_ptr(m.uc, region.start, region.size, UC_PROT_ALL, region.memory);
        if (error != UC_ERR_OK) {
            return {nullptr, engine_error("cannot map the image", error)};
        }
    }

    // The instruction matters only for UC_HOOK_INSN, which needs to know which instruction to
    // watch; the other entries leave it 0.
    struct Hook {
        int type;
        void* callback;
        int instruction;
    };
    const Hook hooks[] = {
        {UC_HOOK_CODE, reinterpret_cast<void*>(on_code), 0},
        {UC_HOOK_MEM_READ, reinterpret_cast<void*>(on_read), 0},
        {UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_write), 0},
        {UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(on_unmapped), 0},
        {UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), 0},
        {UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(on_invalid), 0},
        {UC_HOOK_INSN, reinterpret_cast<void*>(on_out), UC_X86_INS_OUT},
        {UC_HOOK_INSN, reinterpret_cast<void*>(on_in), UC_X86_INS_IN},
    };
    for (const Hook& hook : hooks) {
        uc_hook handle = 0;
        // A begin of 1 above an end of 0 is Unicorn's way of asking for a hook on all addresses.
        // The instruction goes in as an extra variadic argument, hence the two calls.
        error =
            hook.type == UC_HOOK_INSN
                ? uc_hook_add(m.uc, &handle, hook.type, hook.callback, &m, 1, 0, hook.instruction)
                : uc_hook_add(m.uc, &handle, hook.type, hook.callback, &m, 1, 0);
        if (error != UC_ERR_OK) {
            return {nullptr, engine_error("cannot hook the emulator", error)};
        }
    }

    // The processor as Unicorn starts it in 32-bit mode: protected mode,
    // flat 4 GiB segments, paging off. Every run begins from this state.
    u32 cr0 = 0;
    uc_reg_read(m.uc, UC_X86_REG_CR0, &cr0);
    // The range checks compare the addresses the hooks see with physical ones, and the two are the
    // same only while paging is off.
    if ((cr0 & CR0_PE) == 0 || (cr0 & CR0_PG) != 0) {
        return {nullptr, "the emulator does not start in protected mode without paging (cr0 " +
                             hex(cr0) + ")"};
    }
    // Saved once and restored at the start of each run, so one machine can serve many runs without
    // carrying processor state from one to the next.
    error = uc_context_alloc(m.uc, &m.initial);
    if (error == UC_ERR_OK) {
        error = uc_context_save(m.uc, m.initial);
    }
    if (error != UC_ERR_OK) {
        m.initial = nullptr;
        return {nullptr, engine_error("cannot save the processor state", error)};
    }
    return {std::move(machine), {}};
}

namespace {

// Maps the structure's pages that the image does not already hold,
// keeping the last run's mapping when the pages are the same.
bool map_structure(Machine& m, u64 address, u64 size) {
    std::vector<Range> wanted;
    if (size != 0) {
        // Moves up through the structure's pages, leaving out the image's. For pages 0x10F000 to
        // 0x112000 around an image region 0x110000 to 0x111000, the wanted ranges are
        // 0x10F000..0x110000 and 0x111000..0x112000. The image's regions are in address order, so
        // one pass finds the gaps.
        u64 at = page_down(address);
        const u64 end = page_up(address + size);
        for (const Region& image : m.image_regions) {
            if (image.end() <= at || image.start >= end) {
                continue;
            }
            if (at < image.start) {
                wanted.push_back({at, image.start});
            }
            at = std::max(at, image.end());
        }
        // What is left above the last image region, or the whole range when no region cuts into
        // it.
        if (at < end) {
            wanted.push_back({at, end});
        }
    }
    bool same = wanted.size() == m.placed_regions.size();
    for (usize i = 0; same && i < wanted.size(); ++i) {
        same = wanted[i].start == m.placed_regions[i].start &&
               wanted[i].end == m.placed_regions[i].end();
    }
    if (same) {
        for (const Region& region : m.placed_regions) {
            // Clears what the last run's structure left, so that the bytes around a shorter one
            // are zero as in fresh pages.
            std::memset(region.memory, 0, region.size);
        }
        return true;
    }
    for (const Region& region : m.placed_regions) {
        // The engine lets go of the pages before they are freed, or it would keep a mapping to
        // released memory.
        uc_mem_unmap(m.uc, region.start, region.size);
        free_pages(region.memory);
    }
    m.placed_regions.clear();
    for (const Range& range : wanted) {
        const Region region{range.start, range.end - range.start,
                            allocate_pages(range.end - range.start)};
        // Noted before the mapping is tried, so the memory is still freed later if that fails.
        m.placed_regions.push_back(region);
        if (uc_mem_map_ptr(m.uc, region.start, region.size, UC_PROT_ALL, region.memory) !=
            UC_ERR_OK) {
            return false;
        }
    }
    return true;
}

void place_bytes(Machine& m, u64 address, std::span<const u8> bytes) {
    // The structure may begin or end on a page it shares with the image, so both lists are
    // searched and each region receives the part that falls inside it.
    for (const std::vector<Region>* regions : {&m.image_regions, &m.placed_regions}) {
        for (const Region& region : *regions) {
            const u64 start = std::max(address, region.start);
            // For 0x40 bytes at 0x10FFE0 and a region that starts at 0x110000, the overlap is
            // 0x110000..0x110020, filled from byte 0x20 of the structure on.
            const u64 end = std::min(address + bytes.size(), region.end());
            if (start < end) {
                std::memcpy(region.memory + (start - region.start),
                            bytes.data() + (start - address), end - start);
            }
        }
    }
}

}  // namespace

// Puts back what an earlier run may have changed, hands over the structure and the registers, and
// lets the engine go until a hook ends the run. It does not check the placement: the caller must
// have asked placement_problem, since bytes laid over a segment would simply replace the image's
// own.
Outcome run(Machine& m, const HandOver& hand_over) {
    m.outcome = Outcome{Ending::EngineError, {}, 0, 0, 0, UC_ERR_OK, 0, {}, 0, {}};
    m.ended = false;
    m.com1 = hand_over.com1;
    m.com1_queued = 0;
    m.limit = hand_over.instruction_limit;
    m.previous = ~u64{0};

    // Done before place_bytes, because the structure can share a page with the image and a later
    // restore would wipe it out.
    for (usize i = 0; i < m.image_regions.size(); ++i) {
        std::memcpy(m.image_regions[i].memory, m.pristine[i].data(), m.pristine[i].size());
    }
    // The engine keeps translated code between runs, and the copy above goes straight to host
    // memory, where the engine does not see the change.
    if (m.code_cache_stale) {
        // A failed run may have written over code it had translated.
        for (const Region& region : m.image_regions) {
            uc_ctl_remove_cache(m.uc, region.start, region.end());
        }
        m.code_cache_stale = false;
    }
    const u64 address = hand_over.address;
    const u64 size = hand_over.bytes.size();
    m.structure = {address, address + size};
    if (!map_structure(m, address, size)) {
        // The ending is still EngineError from the reset above, so describe turns this code into
        // Unicorn's own text.
        m.outcome.address = UC_ERR_NOMEM;
        return m.outcome;
    }
    place_bytes(m, address, hand_over.bytes);

    // Has to come before the register writes, which it would otherwise undo.
    uc_context_restore(m.uc, m.initial);
    const Undefined& u = hand_over.undefined;
    // Bit 1 of EFLAGS reads as one on every x86 processor. Interrupts and single-stepping are
    // forced off whatever the caller chose for the undefined bits, as a set trap flag would raise
    // an exception after the first instruction.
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
        uc_reg_write(m.uc, reg, &value);
    }
    // The members are selector, base, limit and flags; the selector and the flags have no meaning
    // for these two table registers.
    const uc_x86_mmr gdtr{0, u.gdtr_base, u.gdtr_limit, 0};
    const uc_x86_mmr idtr{0, u.idtr_base, u.idtr_limit, 0};
    uc_reg_write(m.uc, UC_X86_REG_GDTR, &gdtr);
    uc_reg_write(m.uc, UC_X86_REG_IDTR, &idtr);

    // No wall-clock limit: the instruction limit bounds every run (each
    // iteration of a repeated instruction counts), and a timer would cost
    // a thread per run.
    const uc_err error = uc_emu_start(m.uc, eip, ~u64{0}, 0, 0);
    // No hook ended the run, so the engine stopped by itself, and its own code becomes the address
    // that describe reads.
    if (!m.ended) {
        m.outcome.ending = Ending::EngineError;
        m.outcome.eip = eip_of(m.uc);
        m.outcome.address = error;
    }
    if (m.outcome.ending != Ending::Halted) {
        m.code_cache_stale = true;
    }
    return m.outcome;
}

std::optional<std::vector<u8>> image_memory(const Machine& m, u32 address, u32 size) {
    for (const Segment& segment : m.image.segments) {
        // The whole range has to lie in one segment, which also means that live_byte finds it and
        // the copy stays inside its region. The end is formed in 64 bits, so an address near the
        // top cannot wrap. The result is a copy, which a later run does not change.
        if (address >= segment.address && u64{address} + size <= segment.end()) {
            const u8* start = live_byte(m, address);
            return std::vector<u8>(start, start + size);
        }
    }
    return std::nullopt;
}

}  // namespace kestrune::emulator
