#include "multiboot2.hpp"

#include "platform.hpp"

namespace kestrune::multiboot2 {

MemoryMapCursor map_cursor(const MemoryMap& map) {
    // The walk keeps only entries inside the structure, whose bytes fit 32
    // bits; a record made otherwise is held to them all the same.
    const u64 bytes = u64{map.entry_count} * map.entry_size;
    const u32 most = ~u32{0};
    return {map.entries, bytes < most ? static_cast<u32>(bytes) : most, map.entry_size};
}

Optional<MemoryMapCursor> tag_cursor(u64 tag, u32 readable) {
    if (readable < MMAP_ENTRIES_OFFSET) {
        return {false, {}};
    }
    const u32 entry_size = platform::read_u32(tag + MMAP_ENTRY_SIZE_OFFSET);
    return {true, {tag + MMAP_ENTRIES_OFFSET, readable - MMAP_ENTRIES_OFFSET, entry_size}};
}

bool next_entry(MemoryMapCursor& cursor, MemoryMapEntry& entry) {
    if (!has_types(cursor) || cursor.left < cursor.entry_size) {
        return false;
    }
    const u64 at = cursor.entry;
    entry = {platform::read_u64(at + MMAP_ENTRY_BASE_OFFSET),
             platform::read_u64(at + MMAP_ENTRY_LENGTH_OFFSET),
             platform::read_u32(at + MMAP_ENTRY_TYPE_OFFSET)};
    cursor.entry = at + cursor.entry_size;
    cursor.left -= cursor.entry_size;
    return true;
}

}  // namespace kestrune::multiboot2
