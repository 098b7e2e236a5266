/*
 * Turns the bytes of an executable into an Image and answers questions about it. load_image reads
 * the file with a size cap and hands the bytes to parse_image, which checks the file header, then
 * gathers, sorts and compares the loadable segments. Symbols are collected last and cannot make a
 * parse fail. Failures come back as text in ImageOrError, to which load_image adds the path.
 * find_symbol and placement_problem only read a finished Image.
 */
#include "elf_image.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "elf32.hpp"
#include "hex.hpp"
#include "little_endian.hpp"

namespace kestrune::emulator {
namespace {

constexpr usize MAX_ELF_BYTES = usize{64} << 20;

// The file's fields; every caller has checked that they lie inside it.
struct File {
    // A reference, not a copy: the vector must outlive this object.
    const std::vector<u8>& bytes;

    u8 u8_at(u64 at) const { return bytes[at]; }
    u16 u16_at(u64 at) const { return little_endian::read16(bytes.data() + at); }
    u32 u32_at(u64 at) const { return little_endian::read32(bytes.data() + at); }

    // Whether `length` bytes at `offset` lie inside the file.
    bool holds(u64 offset, u64 length) const {
        // The first test keeps the subtraction from wrapping. In a 100-byte file, offset 96 holds
        // 4 bytes but not 5, and offset 100 holds only a length of 0.
        return offset <= bytes.size() && length <= bytes.size() - offset;
    }
};

// The symbol table, when the file has a well-formed one; a file without
// one is still an image.
std::vector<Symbol> symbols_of(const File& file) {
    std::vector<Symbol> symbols;
    const u32 table = file.u32_at(elf32::SHOFF);
    const u16 count = file.u16_at(elf32::SHNUM);
    // Reading these header fields relies on parse_image having checked the header's length first.
    if (table == 0 || file.u16_at(elf32::SHENTSIZE) != elf32::SECTION_HEADER_BYTES ||
        !file.holds(table, u64{count} * elf32::SECTION_HEADER_BYTES)) {
        return symbols;
    }
    for (u16 i = 0; i < count; ++i) {
        const u64 header = table + u64{i} * elf32::SECTION_HEADER_BYTES;
        if (file.u32_at(header + elf32::SH_TYPE) != elf32::SHT_SYMTAB ||
            file.u32_at(header + elf32::SH_ENTSIZE) != elf32::SYMBOL_BYTES) {
            continue;
        }
        const u32 offset = file.u32_at(header + elf32::SH_OFFSET);
        const u32 size = file.u32_at(header + elf32::SH_SIZE);
        const u32 link = file.u32_at(header + elf32::SH_LINK);
        // `link` is the index of the section with the names; only indexes below `count` lie in the
        // header table checked above.
        if (!file.holds(offset, size) || link >= count) {
            continue;
        }
        const u64 strings_header = table + u64{link} * elf32::SECTION_HEADER_BYTES;
        const u32 strings = file.u32_at(strings_header + elf32::SH_OFFSET);
        const u32 strings_size = file.u32_at(strings_header + elf32::SH_SIZE);
        if (!file.holds(strings, strings_size)) {
            continue;
        }
        // The sum is taken in 64 bits so it cannot wrap; a partial entry at the end is ignored.
        for (u64 at = offset; at + elf32::SYMBOL_BYTES <= u64{offset} + size;
             at += elf32::SYMBOL_BYTES) {
            const u32 name = file.u32_at(at + elf32::ST_NAME);
            if (name >= strings_size) {
                continue;
            }
            const char* start = reinterpret_cast<const char*>(file.bytes.data()) + strings + name;
            // A name may lack its terminator, so the scan stops at the table's end: with a 10-byte
            // table and name offset 7, at most 3 bytes are read.
            const usize length = strnlen(start, strings_size - name);
            symbols.push_back({std::string(start, length), file.u32_at(at + elf32::ST_VALUE),
                               file.u32_at(at + elf32::ST_SIZE)});
        }
    }
    return symbols;
}

}  // namespace

ImageOrError parse_image(const std::vector<u8>& file) {
    const File fields{file};
    // The length test must come first: memcmp and the fixed-offset reads below depend on it.
    if (!fields.holds(0, elf32::HEADER_BYTES) ||
        std::memcmp(file.data(), elf32::MAGIC, sizeof elf32::MAGIC) != 0) {
        return {std::nullopt, "not an ELF file"};
    }
    if (fields.u8_at(elf32::IDENT_CLASS) != elf32::CLASS_32 ||
        fields.u8_at(elf32::IDENT_DATA) != elf32::DATA_LITTLE_ENDIAN ||
        fields.u16_at(elf32::TYPE) != elf32::TYPE_EXEC ||
        fields.u16_at(elf32::MACHINE) != elf32::MACHINE_386) {
        return {std::nullopt, "not a 32-bit little-endian i386 executable"};
    }
    Image image{fields.u32_at(elf32::ENTRY), {}, {}};
    const u32 table = fields.u32_at(elf32::PHOFF);
    const u16 count = fields.u16_at(elf32::PHNUM);
    // With no program headers the table's place is not checked; such a file fails later for having
    // no segments.
    if (count != 0 && (fields.u16_at(elf32::PHENTSIZE) != elf32::PROGRAM_HEADER_BYTES ||
                       !fields.holds(table, u64{count} * elf32::PROGRAM_HEADER_BYTES))) {
        return {std::nullopt, "its program headers lie outside the file"};
    }
    for (u16 i = 0; i < count; ++i) {
        const u64 header = table + u64{i} * elf32::PROGRAM_HEADER_BYTES;
        const u32 memory_size = fields.u32_at(header + elf32::P_MEMSZ);
        if (fields.u32_at(header + elf32::P_TYPE) != elf32::PT_LOAD || memory_size == 0) {
            continue;
        }
        const u32 offset = fields.u32_at(header + elf32::P_OFFSET);
        const u32 address = fields.u32_at(header + elf32::P_PADDR);  // where a loader puts it
        const u32 file_size = fields.u32_at(header + elf32::P_FILESZ);
        const u32 flags = fields.u32_at(header + elf32::P_FLAGS);
        if (file_size > memory_size || !fields.holds(offset, file_size)) {
            return {std::nullopt, "a loadable segment's bytes lie outside the file"};
        }
        // A segment may end exactly at 4 GiB: 0xFFFFF000 plus 0x1000 passes, one byte more does
        // not. In 32 bits the sum would wrap to 0.
        if (u64{address} + memory_size > ADDRESS_SPACE_END) {
            return {std::nullopt, "a loadable segment runs past 4 GiB"};
        }
        image.segments.push_back(
            {address, memory_size, (flags & elf32::PF_W) != 0, (flags & elf32::PF_X) != 0,
             std::vector<u8>(file.begin() + offset, file.begin() + offset + file_size)});
    }
    if (image.segments.empty()) {
        return {std::nullopt, "it has no loadable segments"};
    }
    // The overlap check below compares neighbours only, and image_page_ranges merges pages only
    // with the last region, so both need address order.
    std::sort(image.segments.begin(), image.segments.end(),
              [](const Segment& a, const Segment& b) { return a.address < b.address; });
    // Segments that merely touch are accepted: one ending at 0x2000 may be followed by one
    // starting there.
    for (usize i = 1; i < image.segments.size(); ++i) {
        if (image.segments[i].address < image.segments[i - 1].end()) {
            return {std::nullopt, "two loadable segments overlap"};
        }
    }
    image.symbols = symbols_of(fields);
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
    // A file of exactly 64 MiB takes 1024 full chunks, then an empty read that ends the loop. A
    // larger one stops the loop at most one chunk past the limit.
    while (file.size() <= MAX_ELF_BYTES) {
        const usize got = std::fread(chunk, 1, sizeof chunk, in);
        file.insert(file.end(), chunk, chunk + got);
        // A short read means end of file or an error; only ferror tells them apart.
        if (got < sizeof chunk) {
            failed = std::ferror(in) != 0;
            break;
        }
    }
    // Saved before fclose, which may change errno.
    const int error = errno;
    std::fclose(in);
    if (failed) {
        return {std::nullopt, "cannot read " + path + ": " + std::strerror(error)};
    }
    if (file.size() > MAX_ELF_BYTES) {
        return {std::nullopt, path + " is larger than any kernel image (64 MiB)"};
    }
    ImageOrError parsed = parse_image(file);
    if (!parsed.image) {
        parsed.error = path + ": " + parsed.error;
    }
    return parsed;
}

// The first match in file order wins when names repeat. The pointer refers into `image.symbols`
// and lasts only as long as that vector is unchanged.
const Symbol* find_symbol(const Image& image, std::string_view name) {
    for (const Symbol& symbol : image.symbols) {
        if (symbol.name == name) {
            return &symbol;
        }
    }
    return nullptr;
}

std::string placement_problem(const Image& image, u64 address, u64 size) {
    using tools::hex;
    const std::string what = std::to_string(size) + " bytes at " + hex(address);
    // Passing this check also means `address + size` below cannot wrap.
    if (address > ADDRESS_SPACE_END || size > ADDRESS_SPACE_END - address) {
        return what + " would run past 4 GiB";
    }
    for (const Segment& segment : image.segments) {
        // Ranges are half-open: for a segment at 0x100000, 0x1000 bytes at 0xFF000 fit and 0x1001
        // overlap. Zero bytes overlap nothing, even inside a segment.
        if (size != 0 && address < segment.end() && segment.address < address + size) {
            return what + " would overlap the image's segment at " + hex(segment.address) + ".." +
                   hex(segment.end());
        }
    }
    return {};
}

}  // namespace kestrune::emulator
