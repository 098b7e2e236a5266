// The memory map's entries as a next stage and the screen check visit them:
// the stride the tag gives, whatever it is, no entry without a type, no
// read outside the tag or the structure, the type as all of its 32 bits;
// by the record the walk kept and by the tag itself, on crafted maps and
// on real loaders' captures. And the step from one tag to the next that
// the walk and the screen check share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bootinfo.hpp"
#include "entry.hpp"
#include "fixtures.hpp"

namespace {

using namespace testing_bootinfo;
namespace mb = kestrune::multiboot2;
using entrypoint::BI;

constexpr u64 AT = 0x10000;
// What a loader leaves in an entry's bytes after its type.
constexpr u8 GARBAGE = 0xEE;

using Entry = MapEntry;

// Every entry a visit yields; a read outside the placed structure fails.
std::vector<Entry> visited(mb::MemoryMapCursor cursor) {
    std::vector<Entry> seen;
    mb::MemoryMapEntry entry{};
    try {
        while (mb::next_entry(cursor, entry)) {
            seen.push_back({entry.base, entry.length, entry.type});
            if (seen.size() > 1000) {
                ADD_FAILURE() << "the visit does not end";
                break;
            }
        }
    } catch (const kestrune::host::StrayRead& stray) {
        ADD_FAILURE() << "read of " << stray.width << " bytes at " << stray.address;
    }
    return seen;
}

// What the example in multiboot2.hpp sums.
u64 available_bytes(const std::vector<Entry>& entries) {
    u64 sum = 0;
    for (const Entry& e : entries) {
        if (e.type == mb::MEMORY_AVAILABLE) {
            sum += e.length;
        }
    }
    return sum;
}

const std::vector<Entry> THREE = {{0, 0x9FC00, 1}, {0x9FC00, 0x400, 2}, {0x100000, 0x7EE0000, 1}};

struct MapCase {
    const char* name;
    u32 entry_size;
    std::vector<Entry> entries;  // written whole into the tag
    u32 tail;                    // bytes of a cut entry after them, inside the tag
    u32 structure_cut;           // the structure ends this many bytes before the tag does
    std::vector<Entry> seen;     // what a visit yields
    bool typed;
    u64 available;
};

TEST(MemoryMapVisit, EntriesByTheirStrideAndOnlyWholeTypedOnes) {
    const std::vector<Entry> types = {{0x1000, 0x1000, mb::MEMORY_RESERVED},
                                      {0x2000, 0x2000, mb::MEMORY_ACPI_RECLAIMABLE},
                                      {0x4000, 0x4000, mb::MEMORY_ACPI_NVS},
                                      {0x8000, 0x8000, mb::MEMORY_BAD},
                                      {0x10000, 0x10000, 20}};
    const std::vector<Entry> not_quite = {
        {0x100000, 0x1000, 0x101}, {0x200000, 0x2000, 1}, {0x300000, 0x4000, 0x100}};
    const MapCase cases[] = {
        {"24-byte entries, as GRUB writes them", 24, THREE, 0, 0, THREE, true, 0x7F7FC00},
        {"20-byte entries: the type is their last field", 20, THREE, 0, 0, THREE, true, 0x7F7FC00},
        {"32-byte entries: the stride passes what follows the type", 32, THREE, 0, 0, THREE, true,
         0x7F7FC00},
        {"16-byte entries have no type: none is read", 16, THREE, 0, 0, {}, false, 0},
        {"one entry", 24, {THREE[2]}, 0, 0, {THREE[2]}, true, 0x7EE0000},
        {"a last entry cut short by the tag's size is not read", 24, THREE, 20, 0, THREE, true,
         0x7F7FC00},
        {"a tag ending mid-entry, a stride of 20",
         20,
         {THREE[0], THREE[1]},
         19,
         0,
         {THREE[0], THREE[1]},
         true,
         0x9FC00},
        {"the structure ending mid-entry: nothing past it is read",
         24,
         THREE,
         0,
         10,
         {THREE[0], THREE[1]},
         true,
         0x9FC00},
        {"the structure ending inside the type",
         20,
         THREE,
         0,
         2,
         {THREE[0], THREE[1]},
         true,
         0x9FC00},
        {"the type is all 32 bits: 0x101 and 0x100 are not available", 24, not_quite, 0, 0,
         not_quite, true, 0x2000},
        {"reserved, ACPI, bad RAM and other types", 24, types, 0, 0, types, true, 0},
    };
    for (const MapCase& c : cases) {
        Builder b;
        const usize tag =
            add_tag(b, mb::TAG_MMAP, map_payload(c.entry_size, c.entries, GARBAGE, c.tail));
        add_end(b);
        Bytes blob = finish(b);
        const u32 tag_size = 16 + c.entry_size * static_cast<u32>(c.entries.size()) + c.tail;
        if (c.structure_cut != 0) {
            // No end tag: the structure stops inside the map.
            blob.resize(tag + tag_size - c.structure_cut);
            put_u32(blob, 0, static_cast<u32>(blob.size()));
        }
        const kestrune::host::Run run = boot(AT, blob);
        ASSERT_FALSE(run.stray_read) << c.name;
        // The tag itself, as the screen check visits every map tag; the
        // blob is still the only memory there is.
        const u32 readable = static_cast<u32>(std::min<usize>(tag_size, blob.size() - tag));
        const mb::Optional<mb::MemoryMapCursor> by_tag = mb::tag_cursor(AT + tag, readable);
        ASSERT_TRUE(by_tag.present) << c.name;
        EXPECT_EQ(mb::has_types(by_tag.value), c.typed) << c.name;
        const std::vector<Entry> seen = visited(by_tag.value);
        EXPECT_EQ(seen, c.seen) << c.name;
        EXPECT_EQ(available_bytes(seen), c.available) << c.name;
        // The record the walk kept: the same entries.
        ASSERT_TRUE(BI.memory_map.present) << c.name;
        EXPECT_EQ(mb::has_types(mb::map_cursor(BI.memory_map.value)), c.typed) << c.name;
        EXPECT_EQ(visited(mb::map_cursor(BI.memory_map.value)), c.seen) << c.name;
    }
}

TEST(MemoryMapVisit, ATagTooShortForTheMapsHeaderHasNoMap) {
    // The structure ends 8 and 12 bytes into a memory-map tag: its entry
    // size is not there to read.
    for (u32 inside : {8u, 12u, 15u}) {
        Builder b;
        const usize tag = add_tag(b, mb::TAG_MMAP, map_payload(24, THREE, GARBAGE));
        Bytes blob = b.bytes;
        blob.resize(tag + inside);
        put_u32(blob, 0, static_cast<u32>(blob.size()));
        kestrune::host::place_memory(AT, blob);
        mb::Optional<mb::MemoryMapCursor> cursor{true, {}};
        EXPECT_NO_THROW(cursor = mb::tag_cursor(AT + tag, inside)) << inside;
        EXPECT_FALSE(cursor.present) << inside;
    }
}

TEST(MemoryMapVisit, StridesThatCannotStepVisitNothing) {
    // Cursors no tag of a structure the walk accepted gives, but a next
    // stage may build: a stride of 0 must not visit one entry forever, and
    // one larger than what is left reads nothing.
    Builder b;
    const usize tag = add_tag(b, mb::TAG_MMAP, map_payload(24, THREE, GARBAGE));
    kestrune::host::place_memory(AT, finish(b));
    const u64 entries = AT + tag + 16;
    for (const mb::MemoryMapCursor& cursor :
         {mb::MemoryMapCursor{entries, 72, 0}, mb::MemoryMapCursor{entries, 72, 73},
          mb::MemoryMapCursor{entries, 72, 0xFFFFFFFF}, mb::MemoryMapCursor{entries, 0, 24}}) {
        EXPECT_EQ(visited(cursor), std::vector<Entry>{}) << cursor.entry_size;
    }
    // A record claiming more bytes than 32 bits hold is held to them.
    const mb::MemoryMap huge{0, 24, static_cast<usize>(entries), ~usize{0}};
    EXPECT_EQ(mb::map_cursor(huge).left, 0xFFFFFFFFu);
}

namespace fx = testing_fixtures;

struct Captured {
    fx::Capture capture;
    usize count;
    std::vector<Entry> first;  // its first entries
    u64 available;
};

TEST(MemoryMapVisit, RealLoadersMaps) {
    const std::vector<Entry> bios = {{0, 0x9FC00, 1},         {0x9FC00, 0x400, 2},
                                     {0xF0000, 0x10000, 2},   {0x100000, 0x7EDF000, 1},
                                     {0x7FDF000, 0x21000, 2}, {0xB0000000, 0x10000000, 2},
                                     {0xFED1C000, 0x4000, 2}, {0xFFFC0000, 0x40000, 2}};
    const Captured captures[] = {
        {fx::GRUB_BIOS, 8, bios, 0x7F7EC00},
        {fx::GRUB_EFI_X86_64,
         19,
         {{0, 0xA0000, 1}, {0x100000, 0x700000, 1}, {0x800000, 0x8000, mb::MEMORY_ACPI_NVS}},
         0x7A2C000},
        {fx::GRUB_EFI_IA32,
         18,
         {{0, 0x30000, 1}, {0x30000, 0x20000, 2}, {0x50000, 0x4F000, 1}},
         0x5CE4000},
    };
    for (const Captured& c : captures) {
        const char* blob = c.capture.bin;
        const kestrune::host::Run run = boot(c.capture.address, fx::fixture(blob));
        ASSERT_FALSE(run.stray_read) << blob;
        ASSERT_TRUE(BI.memory_map.present) << blob;
        const std::vector<Entry> seen = visited(mb::map_cursor(BI.memory_map.value));
        ASSERT_EQ(seen.size(), c.count) << blob;
        EXPECT_EQ(std::vector<Entry>(seen.begin(), seen.begin() + std::ssize(c.first)), c.first)
            << blob;
        EXPECT_EQ(available_bytes(seen), c.available) << blob;
        // The tag the record came from, visited as the screen check does.
        const u64 tag = BI.memory_map.value.entries - 16;
        const u32 size = static_cast<u32>(16 + c.count * 24);
        const mb::Optional<mb::MemoryMapCursor> by_tag = mb::tag_cursor(tag, size);
        ASSERT_TRUE(by_tag.present) << blob;
        EXPECT_EQ(visited(by_tag.value), seen) << blob;
    }
}

struct StepCase {
    u32 size;
    u32 left;  // the structure's bytes from the tag's start
    u32 step;  // 0: no tag header fits after it
};

TEST(NextTag, SizesRoundedUpToEightNeverPastTheStructure) {
    const StepCase cases[] = {
        {8, 24, 8},
        {13, 24, 16},
        {16, 24, 16},
        // Sizes below a header step 8, size 0 too: a walk always moves on.
        {0, 24, 8},
        {1, 24, 8},
        {7, 24, 8},
        // The next header must fit whole in what is left.
        {17, 32, 24},
        {17, 31, 0},
        {16, 23, 0},
        {9, 24, 16},
        {9, 23, 0},
        {0, 8, 0},
        {0, 16, 8},
        // Huge sizes never wrap into a step backwards or in place.
        {0xFFFFFFFF, 0xFFFFFFFF, 0},
        {0xFFFFFFF8, 0xFFFFFFFF, 0},
        {0xFFFFFFF1, 0xFFFFFFFF, 0},
        {0xFFFFFFF0, 0xFFFFFFF8, 0xFFFFFFF0},
        {0xFFFFFFEF, 0xFFFFFFFF, 0xFFFFFFF0},
    };
    for (const StepCase& c : cases) {
        EXPECT_EQ(mb::next_tag_offset(c.size, c.left), c.step)
            << "size " << c.size << ", " << c.left << " bytes left";
    }
}

}  // namespace
