// The test loader: started by QEMU as a Multiboot (version 1) image with
// two modules, the kernel's ELF image and a boot information blob. It
// loads the kernel's segments, places the blob, and enters the kernel as a
// Multiboot2 loader would, with the magic and address it was told to use.
//
// Its command line holds those two values as `magic=M at=ADDR` (hex with
// 0x, or decimal), and `hostile=info` or `hostile=zero` for the worst
// hand-over Multiboot2 allows, with ESP in the boot information's first
// bytes or 0 (start.cpp). Everything it is asked to do is checked before
// the first byte is copied; a request it cannot honour is refused with one
// line "test-loader: ..." on port 0xE9 and a halt.
#include "arch/x86/output.hpp"
#include "arch/x86/port_instructions.hpp"
#include "elf32.hpp"
#include "multiboot1.hpp"
#include "util.hpp"

using kestrune::u16;
using kestrune::u32;
using kestrune::u64;
using kestrune::u8;
using kestrune::usize;

namespace mb1 = test_loader::multiboot1;
namespace elf = kestrune::elf32;

// Only the addresses of these two symbols are used: load_kernel turns them into the Keep range
// that no copy may touch.
extern "C" u8 __loader_start[];
extern "C" u8 __loader_end[];

// Neither hand-over returns. Both enter the kernel with magic in EAX and boot_info in EBX, so the
// checks and copies must be finished before the call.
extern "C" [[noreturn]] void hand_over(u32 magic, u32 boot_info, u32 entry);
extern "C" [[noreturn]] void hand_over_hostile(u32 magic, u32 boot_info, u32 entry, u32 stack);

namespace {

// The debug console port, where the kernel's own output goes too.
constexpr u16 DEBUG_PORT = kestrune::arch::x86::output::DEBUG_PORT;

// Real-mode vectors and BIOS data: never a destination.
constexpr u64 FIRST_PAGE_END = 0x1000;
// One past the last 32-bit address. The value needs 33 bits, which is one reason ranges are kept
// in u64; a range ending exactly here is still accepted.
constexpr u64 ADDRESS_SPACE_END = 0x1'0000'0000;
constexpr u32 BOOT_INFO_ALIGNMENT = 8;
// Sizes of the fixed arrays in Image and Memory. One entry more than fits is refused, not dropped,
// so a large image or memory map ends in a message instead of a partial load.
constexpr u32 MAX_SEGMENTS = 16;
constexpr u32 MAX_REGIONS = 32;

using kestrune::arch::x86::port_instructions::out_byte;

void write_text(const char* text) {
    for (; *text != '\0'; ++text) {
        out_byte(DEBUG_PORT, static_cast<u8>(*text));
    }
}

// The loop matters: a non-maskable interrupt can still wake the processor from hlt with interrupts
// off, and execution must not run on past this point.
[[noreturn]] void halt() {
    for (;;) {
        asm volatile("cli\n hlt");
    }
}

// One line "test-loader: SUBJECT PROBLEM", then the halt.
[[noreturn]] void refuse(const char* subject, const char* problem = "") {
    write_text("test-loader: ");
    write_text(subject);
    // With the default empty problem, the subject alone forms the message and no trailing space is
    // written.
    if (*problem != '\0') {
        write_text(" ");
        write_text(problem);
    }
    write_text("\n");
    halt();
}

// Paging is off: physical addresses are read in place.
template <typename T>
T load(u64 address) {
    // Copying through memcpy puts no alignment demand on the address, which the u64 base at offset
    // 4 of a memory-map entry and the byte-wise command line both need.
    T value;
    __builtin_memcpy(&value, reinterpret_cast<const void*>(static_cast<usize>(address)),
                     sizeof value);
    return value;
}

// [start, end), end exclusive, in 64 bits so no sum wraps.
struct Range {
    u64 start;
    u64 end;
};

// The first two tests make an empty range overlap nothing. Ranges that merely touch do not overlap
// either: [0x1000, 0x2000) and [0x2000, 0x3000) fail the test b.start < a.end.
bool overlaps(Range a, Range b) {
    return a.start < a.end && b.start < b.end && a.start < b.end && b.start < a.end;
}

bool contains(Range outer, Range inner) {
    return outer.start <= inner.start && inner.end <= outer.end;
}

// One loadable piece of the kernel. file_bytes is at most the length of destination, as read_image
// refuses anything else; the rest of the destination is filled with zeros.
struct Segment {
    Range destination;
    u64 source;  // physical address of the file bytes
    u64 file_bytes;
};

// tidy must stay the first value, 0: parse_command_line starts from a zeroed Request, so a command
// line without hostile= selects it.
enum class HandOver : u8 { tidy, hostile_stack_in_info, hostile_stack_zero };

struct Request {
    u32 magic;
    u32 address;
    HandOver hand_over;
};

// Where the hostile hand-over points ESP with the stack "in the info": a
// push there lands on the boot information's first bytes, which the
// harness reads back after the halt.
constexpr u32 HOSTILE_STACK_INFO_OFFSET = 8;

// --- Command line ---------------------------------------------------------

bool is_space(u8 c) { return c == ' ' || c == '\t'; }

// Hex with a 0x prefix, or decimal; the whole token, at most 32 bits.
bool parse_number(u64 start, u64 end, u32& value) {
    u64 radix = 10;
    // The prefix counts only when at least one character follows it. "0x10" gives 16, while a bare
    // "0x" is read as decimal and fails at the 'x'.
    if (end - start > 2 && load<u8>(start) == '0' &&
        (load<u8>(start + 1) == 'x' || load<u8>(start + 1) == 'X')) {
        radix = 16;
        start += 2;
    }
    // An empty value, as in "magic=", is no number; without this test it would come out as 0.
    if (start == end) {
        return false;
    }
    u64 result = 0;
    for (u64 p = start; p < end; ++p) {
        const u8 c = load<u8>(p);
        u64 digit;
        if (c >= '0' && c <= '9') {
            digit = c - u64{'0'};
        } else if (radix == 16 && c >= 'a' && c <= 'f') {
            digit = c - u64{'a'} + 10;
        } else if (radix == 16 && c >= 'A' && c <= 'F') {
            digit = c - u64{'A'} + 10;
        } else {
            return false;
        }
        if (digit >= radix) {
            return false;
        }
        result = result * radix + digit;
        // Checked after each digit, so result is below 2^32 before the next step and result * 16 +
        // 15 cannot wrap 64 bits. "0xFFFFFFFF" passes; "4294967296" is refused at its last digit.
        if (result > 0xFFFF'FFFF) {
            return false;
        }
    }
    value = static_cast<u32>(result);
    return true;
}

// True only for an exact match: a token that ends early fails inside the loop, and one with extra
// characters, such as "magics", fails the final p == end.
bool key_is(u64 start, u64 end, const char* key) {
    u64 p = start;
    for (; *key != '\0'; ++key, ++p) {
        if (p == end || load<u8>(p) != static_cast<u8>(*key)) {
            return false;
        }
    }
    return p == end;
}

// Tokens without '=' (QEMU puts the loader's own path first) are skipped.
Request parse_command_line(u64 line) {
    bool have_magic = false;
    bool have_address = false;
    // A key given twice keeps its last value, since each match simply overwrites the field. A
    // malformed number is refused at once, even if a good one follows.
    Request request{};
    u64 p = line;
    for (;;) {
        // Zero is not a space, so this loop stops at the terminator and the test below sees it,
        // also when the line ends in blanks.
        while (is_space(load<u8>(p))) {
            ++p;
        }
        if (load<u8>(p) == 0) {
            break;
        }
        const u64 start = p;
        // 0 stands for "no '=' seen yet". Only the first '=' splits the token, so "at=1=2" has the
        // value "1=2", which parse_number rejects.
        u64 equals = 0;
        while (load<u8>(p) != 0 && !is_space(load<u8>(p))) {
            if (equals == 0 && load<u8>(p) == '=') {
                equals = p;
            }
            ++p;
        }
        if (equals == 0) {
            continue;
        }
        if (key_is(start, equals, "magic")) {
            if (!parse_number(equals + 1, p, request.magic)) {
                refuse("command line:", "magic= needs a 32-bit number (hex 0x... or decimal)");
            }
            have_magic = true;
        } else if (key_is(start, equals, "at")) {
            if (!parse_number(equals + 1, p, request.address)) {
                refuse("command line:", "at= needs a 32-bit number (hex 0x... or decimal)");
            }
            have_address = true;
        } else if (key_is(start, equals, "hostile")) {
            if (key_is(equals + 1, p, "info")) {
                request.hand_over = HandOver::hostile_stack_in_info;
            } else if (key_is(equals + 1, p, "zero")) {
                request.hand_over = HandOver::hostile_stack_zero;
            } else {
                refuse("command line:", "hostile= needs info or zero");
            }
        } else {
            refuse("command line:", "unknown key (only magic=, at= and hostile=)");
        }
    }
    if (!have_magic || !have_address) {
        refuse("command line:", "needs both magic= and at=");
    }
    return request;
}

// --- Memory ---------------------------------------------------------------

struct Memory {
    Range regions[MAX_REGIONS];
    u32 count;
};

// Collects the ranges the guest may use as destinations. The memory map is preferred; the two
// plain sizes are a fallback, and with neither there is nothing to check destinations against, so
// the loader refuses.
Memory available_memory(u64 info, u32 flags) {
    Memory memory{};
    if ((flags & mb1::INFO_MEMORY_MAP) != 0) {
        const u64 start = load<u32>(info + mb1::INFO_MMAP_ADDRESS);
        const u64 end = start + load<u32>(info + mb1::INFO_MMAP_LENGTH);
        // Each entry's size field does not count itself.
        for (u64 p = start; p + 4 <= end; p += u64{load<u32>(p + mb1::MMAP_SIZE)} + 4) {
            // Reserved and other non-available entries are left out, so a destination inside one
            // later fails in_memory.
            if (load<u32>(p + mb1::MMAP_TYPE) != mb1::MMAP_AVAILABLE) {
                continue;
            }
            if (memory.count == MAX_REGIONS) {
                refuse("memory map:", "too many regions");
            }
            const u64 base = load<u64>(p + mb1::MMAP_BASE);
            const u64 length = load<u64>(p + mb1::MMAP_LENGTH);
            memory.regions[memory.count++] = {base, base + length};
        }
    } else if ((flags & mb1::INFO_MEMORY) != 0) {
        memory.regions[0] = {0, u64{load<u32>(info + mb1::INFO_MEM_LOWER)} * 1024};
        // Upper memory is counted from 1 MiB: a value of 1024 KiB gives [0x100000, 0x200000).
        memory.regions[1] = {0x10'0000,
                             0x10'0000 + u64{load<u32>(info + mb1::INFO_MEM_UPPER)} * 1024};
        memory.count = 2;
    } else {
        refuse("boot information:", "no memory map and no memory sizes");
    }
    return memory;
}

// The range must fit inside a single region. One that spans two adjoining regions is refused,
// because regions are not merged.
bool in_memory(const Memory& memory, Range range) {
    for (u32 i = 0; i < memory.count; ++i) {
        if (contains(memory.regions[i], range)) {
            return true;
        }
    }
    return false;
}

// What may not be overwritten, whatever is placed.
struct Keep {
    Range loader;
    Range kernel_module;
    Range blob_module;
};

// Returns only if the destination is acceptable; otherwise refuse halts. The tests run in a fixed
// order, so a range with several problems is reported under the first that matches.
void check_destination(const char* subject, Range destination, const Keep& keep,
                       const Memory& memory) {
    if (destination.end > ADDRESS_SPACE_END) {
        refuse(subject, "runs past 4 GiB");
    }
    if (overlaps(destination, {0, FIRST_PAGE_END})) {
        refuse(subject, "overlaps the first 4 KiB");
    }
    if (overlaps(destination, keep.loader)) {
        refuse(subject, "overlaps the test loader");
    }
    if (overlaps(destination, keep.kernel_module)) {
        refuse(subject, "overlaps the kernel image module");
    }
    if (overlaps(destination, keep.blob_module)) {
        refuse(subject, "overlaps the boot information module");
    }
    if (!in_memory(memory, destination)) {
        refuse(subject, "lies outside the guest's memory");
    }
}

// --- The kernel's image ---------------------------------------------------

struct Image {
    Segment segments[MAX_SEGMENTS];
    u32 count;
    u32 entry;
};

// Checks the ELF file in place and lists its loadable segments without copying anything. The
// caller must already have established that the module does not end before it starts, or size
// would wrap.
Image read_image(Range module) {
    const u64 size = module.end - module.start;
    const u64 base = module.start;
    // The size test comes first and switches off the later reads through short-circuiting, so a
    // module shorter than the 52-byte header is refused without reading fields beyond its end.
    bool identity = size >= elf::HEADER_BYTES;
    for (u32 i = 0; identity && i < sizeof elf::MAGIC; ++i) {
        identity = load<u8>(base + i) == elf::MAGIC[i];
    }
    if (!identity || load<u8>(base + elf::IDENT_CLASS) != elf::CLASS_32 ||
        load<u8>(base + elf::IDENT_DATA) != elf::DATA_LITTLE_ENDIAN ||
        load<u16>(base + elf::MACHINE) != elf::MACHINE_386) {
        refuse("kernel image:", "not a 32-bit little-endian i386 ELF file");
    }
    if (load<u16>(base + elf::TYPE) != elf::TYPE_EXEC) {
        refuse("kernel image:", "not an executable (ELF type EXEC)");
    }
    const u64 phoff = load<u32>(base + elf::PHOFF);
    const u64 phnum = load<u16>(base + elf::PHNUM);
    // phoff > size is tested before size - phoff is computed, so the subtraction cannot wrap. For
    // a file of 4096 bytes with phoff 52 and three headers, 96 is compared with 4044.
    if (load<u16>(base + elf::PHENTSIZE) != elf::PROGRAM_HEADER_BYTES || phoff > size ||
        phnum * elf::PROGRAM_HEADER_BYTES > size - phoff) {
        refuse("kernel image:", "program headers lie outside the file");
    }

    Image image{};
    image.entry = load<u32>(base + elf::ENTRY);
    bool entry_loaded = false;
    for (u64 i = 0; i < phnum; ++i) {
        const u64 ph = base + phoff + i * elf::PROGRAM_HEADER_BYTES;
        if (load<u32>(ph + elf::P_TYPE) != elf::PT_LOAD) {
            continue;
        }
        const u64 offset = load<u32>(ph + elf::P_OFFSET);
        const u64 vaddr = load<u32>(ph + elf::P_VADDR);
        const u64 paddr = load<u32>(ph + elf::P_PADDR);
        const u64 filesz = load<u32>(ph + elf::P_FILESZ);
        const u64 memsz = load<u32>(ph + elf::P_MEMSZ);
        if (filesz > memsz) {
            refuse("kernel image:", "a segment's file size exceeds its memory size");
        }
        if (offset > size || filesz > size - offset) {
            refuse("kernel image:", "a segment's bytes lie outside the file");
        }
        // A segment that occupies no memory takes no slot in the array and cannot hold the entry,
        // but its file offset has still been checked above.
        if (memsz == 0) {
            continue;
        }
        if (image.count == MAX_SEGMENTS) {
            refuse("kernel image:", "too many loadable segments");
        }
        // The destination comes from the physical address, while the entry test on the next line
        // uses the virtual one. There, entry >= vaddr guards the subtraction: with vaddr 0x100000
        // and memsz 0x2000, 0x101FFF is inside and 0x102000 is not.
        image.segments[image.count++] = {{paddr, paddr + memsz}, base + offset, filesz};
        entry_loaded = entry_loaded || (image.entry >= vaddr && image.entry - vaddr < memsz);
    }
    if (image.count == 0) {
        refuse("kernel image:", "no loadable segment");
    }
    if (!entry_loaded) {
        refuse("kernel image:", "entry point outside the loadable segments");
    }
    return image;
}

// Copies upwards, byte by byte; check_destination has ruled out a destination that overlaps either
// module. The volatile accesses keep the compiler from dropping writes to memory this program does
// not read again.
void copy(u64 to, u64 from, u64 count) {
    auto* destination = reinterpret_cast<volatile u8*>(static_cast<usize>(to));
    const auto* source = reinterpret_cast<const volatile u8*>(static_cast<usize>(from));
    for (u64 i = 0; i < count; ++i) {
        destination[i] = source[i];
    }
}

void fill_zero(u64 to, u64 count) {
    auto* destination = reinterpret_cast<volatile u8*>(static_cast<usize>(to));
    for (u64 i = 0; i < count; ++i) {
        destination[i] = 0;
    }
}

// The two modules the loader was handed: the kernel image and the boot
// information, with the command line's request and the guest's memory.
struct Handed {
    Request request;
    Memory memory;
    Range kernel_module;
    Range blob_module;
};

// Everything the loader needs from its own boot information, read at once:
// the segments copied later may overwrite it.
Handed read_handed(u32 loader_magic, u64 info) {
    if (loader_magic != mb1::BOOTLOADER_MAGIC) {
        refuse("not started by a Multiboot loader");
    }
    const u32 flags = load<u32>(info + mb1::INFO_FLAGS);
    if ((flags & mb1::INFO_CMDLINE) == 0) {
        refuse("boot information:", "no command line (magic=M at=ADDR)");
    }
    if ((flags & mb1::INFO_MODULES) == 0 || load<u32>(info + mb1::INFO_MODS_COUNT) != 2) {
        refuse("boot information:", "needs two modules, the kernel image and the boot information");
    }
    const u64 modules = load<u32>(info + mb1::INFO_MODS_ADDRESS);
    const Handed handed{
        parse_command_line(load<u32>(info + mb1::INFO_CMDLINE_ADDRESS)),
        available_memory(info, flags),
        {load<u32>(modules + mb1::MODULE_START), load<u32>(modules + mb1::MODULE_END)},
        {load<u32>(modules + mb1::MODULE_ENTRY_BYTES + mb1::MODULE_START),
         load<u32>(modules + mb1::MODULE_ENTRY_BYTES + mb1::MODULE_END)}};
    if (handed.kernel_module.end < handed.kernel_module.start ||
        handed.blob_module.end < handed.blob_module.start) {
        refuse("boot information:", "a module ends before it starts");
    }
    if (handed.blob_module.end == handed.blob_module.start) {
        refuse("boot information module:", "is empty");
    }
    return handed;
}

// Where the kernel's segments and the boot information go, each checked
// against what the loader keeps, the guest's memory and one another.
Range check_placement(const Handed& handed, const Image& image) {
    const Keep keep{
        {reinterpret_cast<usize>(__loader_start), reinterpret_cast<usize>(__loader_end)},
        handed.kernel_module,
        handed.blob_module};
    for (u32 i = 0; i < image.count; ++i) {
        check_destination("kernel segment", image.segments[i].destination, keep, handed.memory);
        for (u32 j = 0; j < i; ++j) {
            if (overlaps(image.segments[i].destination, image.segments[j].destination)) {
                refuse("kernel segment", "overlaps another kernel segment");
            }
        }
    }
    const u32 address = handed.request.address;
    const Range blob{address, u64{address} + (handed.blob_module.end - handed.blob_module.start)};
    if (address % BOOT_INFO_ALIGNMENT != 0) {
        refuse("boot information address", "is not 8-byte aligned");
    }
    check_destination("boot information", blob, keep, handed.memory);
    for (u32 i = 0; i < image.count; ++i) {
        if (overlaps(blob, image.segments[i].destination)) {
            refuse("boot information", "overlaps the kernel's segments");
        }
    }
    return blob;
}

}  // namespace

extern "C" [[noreturn]] void load_kernel(u32 loader_magic, u32 info_address) {
    const Handed handed = read_handed(loader_magic, info_address);
    const Image image = read_image(handed.kernel_module);
    const Range blob = check_placement(handed, image);

    for (u32 i = 0; i < image.count; ++i) {
        const Segment& segment = image.segments[i];
        const u64 size = segment.destination.end - segment.destination.start;
        copy(segment.destination.start, segment.source, segment.file_bytes);
        fill_zero(segment.destination.start + segment.file_bytes, size - segment.file_bytes);
    }
    copy(blob.start, handed.blob_module.start, blob.end - blob.start);

    const Request& request = handed.request;
    if (request.hand_over == HandOver::tidy) {
        hand_over(request.magic, request.address, image.entry);
    }
    hand_over_hostile(request.magic, request.address, image.entry,
                      request.hand_over == HandOver::hostile_stack_zero
                          ? 0
                          : request.address + HOSTILE_STACK_INFO_OFFSET);
}
