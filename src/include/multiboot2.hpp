// The Multiboot2 structures the kernel speaks: its own image header, the
// hand-over, and the boot information as far as the kernel reads it. All
// multi-byte fields are little-endian and unsigned.
#pragma once

#include "util.hpp"

namespace kestrune::multiboot2 {

// --- The image header the boot loader searches for -----------------------

inline constexpr u32 MULTIBOOT2_HEADER_MAGIC = 0xE85250D6;
inline constexpr u32 ARCHITECTURE_I386 = 0;  // 32-bit protected mode

// The magic the boot loader leaves in EAX at hand-over.
inline constexpr u32 MULTIBOOT2_BOOTLOADER_MAGIC = 0x36D76289;

// The default header carries no request tags: only the end tag that closes
// it.
struct Header {
    u32 magic;
    u32 architecture;
    u32 header_length;
    u32 checksum;
    u16 end_tag_type;
    u16 end_tag_flags;
    u32 end_tag_size;
};
static_assert(sizeof(Header) == 24);

constexpr Header make_header() {
    constexpr u32 length = sizeof(Header);
    // The four fields sum to 0 modulo 2^32.
    constexpr u32 checksum = 0u - (MULTIBOOT2_HEADER_MAGIC + ARCHITECTURE_I386 + length);
    return {MULTIBOOT2_HEADER_MAGIC, ARCHITECTURE_I386, length, checksum, 0, 0, 8};
}

// The screen console build's header asks for a framebuffer, and lets the
// loader boot the kernel without one (the tag's optional flag).
inline constexpr u16 HEADER_TAG_FRAMEBUFFER = 5;
inline constexpr u16 HEADER_TAG_OPTIONAL = 1;

// The geometry asked for. Any request makes GRUB on BIOS set a graphics mode
// (EGA text comes only without one), and GRUB on UEFI reads the numbers
// literally (80 x 25 becomes 80 x 25 pixels) or, for 0/0/0, picks 800 x 600
// at 24 bits. 1024 x 768 at 32 bits is honoured by GRUB on BIOS and UEFI
// alike and by nearly every real adapter, gives 128 x 48 characters, and
// its pixels are whole 32-bit stores. The console takes whatever the loader
// hands over all the same.
inline constexpr u32 SCREEN_WIDTH = 1024;
inline constexpr u32 SCREEN_HEIGHT = 768;
inline constexpr u32 SCREEN_DEPTH = 32;

struct ScreenHeader {
    u32 magic;
    u32 architecture;
    u32 header_length;
    u32 checksum;
    u16 framebuffer_tag_type;
    u16 framebuffer_tag_flags;
    u32 framebuffer_tag_size;  // 20: the padding to the next tag is not counted
    u32 width;
    u32 height;
    u32 depth;
    u32 padding;  // the next tag starts on an 8-byte boundary
    u16 end_tag_type;
    u16 end_tag_flags;
    u32 end_tag_size;
};
static_assert(sizeof(ScreenHeader) == 48);

constexpr ScreenHeader make_screen_header() {
    constexpr u32 length = sizeof(ScreenHeader);
    constexpr u32 checksum = 0u - (MULTIBOOT2_HEADER_MAGIC + ARCHITECTURE_I386 + length);
    return {MULTIBOOT2_HEADER_MAGIC,
            ARCHITECTURE_I386,
            length,
            checksum,
            HEADER_TAG_FRAMEBUFFER,
            HEADER_TAG_OPTIONAL,
            20,
            SCREEN_WIDTH,
            SCREEN_HEIGHT,
            SCREEN_DEPTH,
            0,
            0,
            0,
            8};
}

// --- The boot information ------------------------------------------------

// The fixed header at the address handed over in EBX.
struct RootTag {
    u32 total_size;  // bytes of the whole structure, this header included
    u32 reserved;
};
static_assert(sizeof(RootTag) == 8);

// Every tag starts on an 8-byte boundary with this header. `size` counts
// the header and excludes the padding up to the next tag.
struct TagHeader {
    u32 type;
    u32 size;
};
static_assert(sizeof(TagHeader) == 8);

inline constexpr u32 TAG_ALIGNMENT = 8;

// Where the tags begin, after the fixed header.
inline constexpr u32 FIRST_TAG_OFFSET = 8;

// The step from a tag to the next one: the tag's size rounded up to the
// tag alignment, and 8 for a size of 0, so that a walk always moves on.
// `left` is the structure's bytes from the tag's start on, its own header
// included (at least 8). The step is 0 when no whole tag header would fit
// after the tag: a size that runs past the structure's end is never a
// step, and no sum wraps.
constexpr u32 next_tag_offset(u32 size, u32 left) {
    const u32 room = left - sizeof(TagHeader);
    if (size > room) {
        return 0;
    }
    // At most 2^32 - 9 before rounding: it cannot wrap.
    const u32 step =
        size == 0 ? TAG_ALIGNMENT : (size + (TAG_ALIGNMENT - 1)) & ~(TAG_ALIGNMENT - 1);
    return step <= room ? step : 0;
}

enum TagType : u32 {
    TAG_END = 0,
    TAG_CMDLINE = 1,
    TAG_BOOTLOADER_NAME = 2,
    TAG_BASIC_MEMINFO = 4,
    TAG_BOOTDEV = 5,
    TAG_MMAP = 6,
    TAG_FRAMEBUFFER = 8,
};

// --- Field offsets inside the tags the kernel reads, from the tag's start -

// Boot command line and boot loader name: a zero-terminated string.
inline constexpr u32 STRING_OFFSET = 8;

// Basic memory information: two u32 values, KiB below 1 MiB and above it.
inline constexpr u32 MEM_LOWER_OFFSET = 8;
inline constexpr u32 MEM_UPPER_OFFSET = 12;

// Memory map: a u32 stride and a u32 version, then the entries.
inline constexpr u32 MMAP_ENTRY_SIZE_OFFSET = 8;
inline constexpr u32 MMAP_ENTRY_VERSION_OFFSET = 12;
inline constexpr u32 MMAP_ENTRIES_OFFSET = 16;

// Each memory-map entry, from its start: a range of physical memory and its
// type. The entry size the tag gives is the stride from one entry to the
// next, whatever it is (GRUB's is 24: a reserved u32 follows the type). A
// map whose entry size is below MMAP_ENTRY_TYPED_SIZE has no types, and
// none of its entries is read.
inline constexpr u32 MMAP_ENTRY_BASE_OFFSET = 0;
inline constexpr u32 MMAP_ENTRY_LENGTH_OFFSET = 8;
inline constexpr u32 MMAP_ENTRY_TYPE_OFFSET = 16;
inline constexpr u32 MMAP_ENTRY_TYPED_SIZE = 20;

// What the memory of an entry is. The type is all 32 bits: 0x101 is not
// available memory, nor is any other value but 1.
enum MemoryType : u32 {
    MEMORY_AVAILABLE = 1,
    MEMORY_RESERVED = 2,
    MEMORY_ACPI_RECLAIMABLE = 3,
    MEMORY_ACPI_NVS = 4,
    MEMORY_BAD = 5,
};

// Framebuffer info: the fixed part, 31 bytes when its reserved field is one
// byte wide.
inline constexpr u32 FB_ADDRESS_OFFSET = 8;
inline constexpr u32 FB_PITCH_OFFSET = 16;
inline constexpr u32 FB_WIDTH_OFFSET = 20;
inline constexpr u32 FB_HEIGHT_OFFSET = 24;
inline constexpr u32 FB_BPP_OFFSET = 28;
inline constexpr u32 FB_TYPE_OFFSET = 29;
inline constexpr u32 FB_RESERVED_OFFSET = 30;
inline constexpr u32 FB_FIXED_PART_SIZE = 31;

// GRUB writes the reserved field as a u16 (bytes 30 and 31, both zero in
// every tag captured from it), so the colour information starts at 32, and
// the palette's entry count there is a u16 followed by the entries, three
// bytes (red, green, blue) each.
inline constexpr u32 FB_COLOR_INFO_OFFSET = 32;
inline constexpr u32 FB_PALETTE_COUNT_SIZE = 2;
inline constexpr u32 FB_PALETTE_ENTRY_SIZE = 3;
// Direct RGB colour: six bytes, position and mask size of red, green, blue.
inline constexpr u32 FB_RGB_INFO_SIZE = 6;

// --- What the kernel keeps of it -----------------------------------------

template <typename T>
struct Optional {
    bool present;
    T value;
};

struct MemoryMap {
    u32 version;     // the tag's entry version
    u32 entry_size;  // the tag's stride between entries
    usize entries;   // physical address of the first entry
    usize entry_count;
};

// The framebuffer tag's fixed part, field for field.
struct FramebufferInfo {
    u32 tag_type;
    u32 length;  // the tag's size, colour information included
    u64 address;
    u32 pitch;
    u32 width;
    u32 height;
    u8 bpp;
    u8 fb_type;
    u8 reserved;
};

// Framebuffer types, which colour-information kinds share.
enum ColorKind : u8 {
    Palette = 0,
    RGBColor = 1,
    EGAText = 2,
    ColorAbsent = 3,
};

// The palette's entries stay in the boot information, three bytes each.
// Only whole entries inside the tag count, and a palette of no entries
// keeps no address (0).
struct PaletteColors {
    u32 num_colors;
    usize palette;  // physical address of the first palette entry
};

struct RGBColors {
    u8 red_field_position;
    u8 red_mask_size;
    u8 green_field_position;
    u8 green_mask_size;
    u8 blue_field_position;
    u8 blue_mask_size;
};

// A kind with the payload that kind uses; the other payload stays zero.
struct ColorInfo {
    ColorKind kind;
    PaletteColors palette;
    RGBColors rgb;
};

struct BootInfo {
    Optional<u32> mem_lower;
    Optional<u32> mem_upper;
    Optional<util::ByteString> cmdline;
    Optional<MemoryMap> memory_map;
    Optional<util::ByteString> bootloader_name;
    Optional<FramebufferInfo> framebuffer_info;
    ColorInfo color_info;
};

// Everything absent: the record before the walk.
inline constexpr BootInfo EMPTY_BOOT_INFO = {{}, {}, {}, {}, {}, {}, {ColorAbsent, {}, {}}};

// --- A memory map's entries, visited in order ------------------------------

// One entry as read.
struct MemoryMapEntry {
    u64 base;
    u64 length;
    u32 type;  // a MemoryType, or whatever else the loader wrote
};

// Where a visit of one memory map stands: the next entry's address, the
// map's bytes from there on that lie inside its tag and the structure, and
// the stride. next_entry() reads an entry only when all of its stride lies
// in those bytes, and only when the stride holds a type; the entries stay
// where the loader put them and are read through the platform's
// physical-memory reads alone.
//
//     u64 available = 0;
//     if (bi.memory_map.present) {
//         MemoryMapCursor cursor = map_cursor(bi.memory_map.value);
//         MemoryMapEntry entry;
//         while (next_entry(cursor, entry)) {
//             if (entry.type == MEMORY_AVAILABLE) {
//                 available += entry.length;
//             }
//         }
//     }
struct MemoryMapCursor {
    u64 entry;
    u32 left;
    u32 entry_size;
};

// The map the walk kept (BI.memory_map): its whole entries, every one of
// which lies inside the structure.
MemoryMapCursor map_cursor(const MemoryMap& map);

// The map of the memory-map tag at `tag`, of whose bytes `readable` lie
// inside the structure (its size, or fewer where the structure ends
// first). Absent when those bytes do not hold the map's own header (its
// entry size and version): nothing of the tag is read then.
Optional<MemoryMapCursor> tag_cursor(u64 tag, u32 readable);

// Whether the map's entries are long enough to hold their type. A map
// whose entries are not yields no entry at all.
constexpr bool has_types(const MemoryMapCursor& cursor) {
    return cursor.entry_size >= MMAP_ENTRY_TYPED_SIZE;
}

// The next entry into `entry`, and the cursor past it; false, with neither
// changed, once no whole typed entry is left.
bool next_entry(MemoryMapCursor& cursor, MemoryMapEntry& entry);

}  // namespace kestrune::multiboot2
