// The record as tools/replay --record prints it: the memory maps of the GRUB
// captures decoded entry by entry against tables checked by hand, the whole
// printout of the BIOS capture, and records whose pointers lead out of the
// placed structure, which are said so and never read.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "bootinfo.hpp"
#include "entry.hpp"
#include "fixtures.hpp"
#include "record.hpp"
#include "run_json.hpp"

namespace {

using namespace testing_bootinfo;
using testing_fixtures::fixture;
namespace fx = testing_fixtures;
namespace mb = kestrune::multiboot2;
using kestrune::tools::record_json;
using kestrune::tools::record_text;

// Returns the lines in their order, without their newlines. The prefix counts at the start of a
// line alone, so "memory_map[" picks the entries and leaves out the "memory_map: version" summary.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // With a start position of 0, rfind can match at the first character alone, which makes it
        // a starts-with test that does not search the rest of the line.
        if (line.rfind(prefix, 0) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

// One expected entry. The end address is not stored, since the test derives it as base + length.
struct Entry {
    u64 base;
    u64 length;
    u32 type;
    // The name exactly as the printout ends the line. A type without a name of its own is written
    // with its number, such as "unknown 20".
    const char* name;
};

struct CapturedMap {
    fx::Capture capture;
    // In the order the tag holds them, because line i of the printout is compared with element i
    // here.
    std::vector<Entry> entries;
};

// QEMU q35 with 128 MiB under SeaBIOS, and OVMF's maps of the same
// machine, read off the captured bytes by hand. Type 20 is GRUB's own.
const CapturedMap CAPTURED_MAPS[] = {
    {fx::GRUB_BIOS,
     {{0x0, 0x9FC00, 1, "available"},
      {0x9FC00, 0x400, 2, "reserved"},
      {0xF0000, 0x10000, 2, "reserved"},
      {0x100000, 0x7EDF000, 1, "available"},
      {0x7FDF000, 0x21000, 2, "reserved"},
      {0xB0000000, 0x10000000, 2, "reserved"},
      {0xFED1C000, 0x4000, 2, "reserved"},
      {0xFFFC0000, 0x40000, 2, "reserved"}}},
    {fx::GRUB_EFI_X86_64,
     {{0x0, 0xA0000, 1, "available"},
      {0x100000, 0x700000, 1, "available"},
      {0x800000, 0x8000, 4, "ACPI NVS"},
      {0x808000, 0x3000, 1, "available"},
      {0x80B000, 0x1000, 4, "ACPI NVS"},
      {0x80C000, 0x4000, 1, "available"},
      {0x810000, 0xF0000, 4, "ACPI NVS"},
      {0x900000, 0x61B7000, 1, "available"},
      {0x6AB7000, 0xC1000, 2, "reserved"},
      {0x6B78000, 0x975000, 1, "available"},
      {0x74ED000, 0x100000, 2, "reserved"},
      {0x75ED000, 0x100000, 20, "unknown 20"},
      {0x76ED000, 0x80000, 2, "reserved"},
      {0x776D000, 0x12000, 3, "ACPI reclaimable"},
      {0x777F000, 0x80000, 4, "ACPI NVS"},
      {0x77FF000, 0x759000, 1, "available"},
      {0x7F58000, 0x20000, 2, "reserved"},
      {0x7F78000, 0x88000, 4, "ACPI NVS"},
      {0xB0000000, 0x10000000, 2, "reserved"}}},
    {fx::GRUB_EFI_IA32,
     {{0x0, 0x30000, 1, "available"},
      {0x30000, 0x20000, 2, "reserved"},
      {0x50000, 0x4F000, 1, "available"},
      {0x9F000, 0x1000, 2, "reserved"},
      {0x100000, 0x707000, 1, "available"},
      {0x807000, 0x1000, 4, "ACPI NVS"},
      {0x808000, 0x8000, 1, "available"},
      {0x810000, 0xF00000, 4, "ACPI NVS"},
      {0x1710000, 0x54E2000, 1, "available"},
      {0x6BF2000, 0x100000, 2, "reserved"},
      {0x6CF2000, 0x100000, 20, "unknown 20"},
      {0x6DF2000, 0x80000, 2, "reserved"},
      {0x6E72000, 0x12000, 3, "ACPI reclaimable"},
      {0x6E84000, 0x80000, 4, "ACPI NVS"},
      {0x6F04000, 0x74000, 1, "available"},
      {0x6F78000, 0x88000, 4, "ACPI NVS"},
      {0x7000000, 0x1000000, 2, "reserved"},
      {0xB0000000, 0x10000000, 2, "reserved"}}},
};

TEST(RecordPrintout, DecodesEveryEntryOfTheCapturedMaps) {
    for (const CapturedMap& c : CAPTURED_MAPS) {
        const Bytes blob = fixture(c.capture.bin);
        // The boot has to come before record_text: it is what fills entrypoint::BI from this
        // capture.
        ASSERT_FALSE(boot(c.capture.address, blob).stray_read) << c.capture.bin;
        const std::vector<std::string> lines =
            lines_starting(record_text(entrypoint::BI, blob, c.capture.address), "memory_map[");
        // Ends the test on a mismatch, because the loop below uses the line's index to reach into
        // c.entries.
        ASSERT_EQ(lines.size(), c.entries.size()) << c.capture.bin;
        for (usize i = 0; i < lines.size(); ++i) {
            usize index = 0;
            u64 base = 0;
            u64 length = 0;
            u64 decimal = 0;
            u64 end = 0;
            unsigned type = 0;
            // Room for the 31 characters that %31[^\n] may store and the terminator. That
            // conversion also takes spaces, so "ACPI NVS" arrives whole, where %s would stop after
            // "ACPI".
            char name[32] = {};
            const int parsed = std::sscanf(lines[i].c_str(),
                                           "memory_map[%zu]: base 0x%" SCNx64 " length 0x%" SCNx64
                                           " (%" SCNu64 ") end 0x%" SCNx64 " type %u %31[^\n]",
                                           &index, &base, &length, &decimal, &end, &type, name);
            // Seven conversions mean that every field was found. A line such as "memory_map[2]: at
            // 0x20038, outside the structure" would stop after the index and give 1.
            ASSERT_EQ(parsed, 7) << lines[i];
            const Entry& want = c.entries[i];
            EXPECT_EQ(index, i) << lines[i];
            EXPECT_EQ(base, want.base) << lines[i];
            EXPECT_EQ(length, want.length) << lines[i];
            // The printout gives the length twice, in hexadecimal and in decimal, and both have to
            // match the one expected value.
            EXPECT_EQ(decimal, want.length) << lines[i];
            // The end is exclusive: 0x9FC00 + 0x400 gives 0xA0000, the first byte after the entry.
            EXPECT_EQ(end, want.base + want.length) << lines[i];
            EXPECT_EQ(type, want.type) << lines[i];
            EXPECT_STREQ(name, want.name) << lines[i];
        }
    }
}

// Compares the full text, so an added, missing or reordered line fails here, while the other tests
// of the printout look at selected lines.
TEST(RecordPrintout, TheWholeRecordOfTheBiosCapture) {
    const Bytes blob = fixture(fx::GRUB_BIOS.bin);
    boot(fx::GRUB_BIOS.address, blob);
    EXPECT_EQ(record_text(entrypoint::BI, blob, fx::GRUB_BIOS.address),
              "mem_lower: 0x27f (639) KiB\n"
              "mem_upper: 0x1fb7c (129916) KiB\n"
              "cmdline: address 0x1102a0 length 0x0 (0) \"\"\n"
              "memory_map: version 0 entry_size 0x18 (24) entries_address 0x1102f8 entry_count 8\n"
              "memory_map[0]: base 0x0000000000000000 length 0x000000000009fc00 (654336) "
              "end 0x000000000009fc00 type 1 available\n"
              "memory_map[1]: base 0x000000000009fc00 length 0x0000000000000400 (1024) "
              "end 0x00000000000a0000 type 2 reserved\n"
              "memory_map[2]: base 0x00000000000f0000 length 0x0000000000010000 (65536) "
              "end 0x0000000000100000 type 2 reserved\n"
              "memory_map[3]: base 0x0000000000100000 length 0x0000000007edf000 (133033984) "
              "end 0x0000000007fdf000 type 1 available\n"
              "memory_map[4]: base 0x0000000007fdf000 length 0x0000000000021000 (135168) "
              "end 0x0000000008000000 type 2 reserved\n"
              "memory_map[5]: base 0x00000000b0000000 length 0x0000000010000000 (268435456) "
              "end 0x00000000c0000000 type 2 reserved\n"
              "memory_map[6]: base 0x00000000fed1c000 length 0x0000000000004000 (16384) "
              "end 0x00000000fed20000 type 2 reserved\n"
              "memory_map[7]: base 0x00000000fffc0000 length 0x0000000000040000 (262144) "
              "end 0x0000000100000000 type 2 reserved\n"
              "bootloader_name: address 0x1102b0 length 0x14 (20) \"GRUB 2.06-13+deb12u2\"\n"
              "framebuffer_info: tag_type 8 length 0x20 (32) address 0xb8000 pitch 0xa0 (160) "
              "width 80 height 25 bpp 16 fb_type 2 (EGA text) reserved 0\n"
              "color_info: EGAText\n");
}

// Samples the first, a middle and the last colour. Entry 6 has three different parts, 168, 84 and
// 0, so swapped channels would show in both the decimal values and #a85400.
TEST(RecordPrintout, ThePaletteOfTheIndexedCapture) {
    const Bytes blob = fixture(fx::GRUB_EFI_X86_64_INDEXED.bin);
    boot(fx::GRUB_EFI_X86_64_INDEXED.address, blob);
    const std::vector<std::string> palette = lines_starting(
        record_text(entrypoint::BI, blob, fx::GRUB_EFI_X86_64_INDEXED.address), "palette[");
    // The indices used below go up to 15, so a shorter palette has to end the test here.
    ASSERT_EQ(palette.size(), 16u);
    EXPECT_EQ(palette[0], "palette[0]: red 0 green 0 blue 0 (#000000)");
    EXPECT_EQ(palette[6], "palette[6]: red 168 green 84 blue 0 (#a85400)");
    EXPECT_EQ(palette[15], "palette[15]: red 254 green 254 blue 254 (#fefefe)");
}

// Records no walk of the kernel makes, as another reader of the image's
// memory may hand over: what they point at is shown only where it lies
// inside the 64 bytes placed at BASE.
constexpr u64 BASE = 0x20000;

// One 64-byte buffer serves the map, palette and string cases. Entries of 24 bytes lie at offsets
// 8 and 32. A third would start at 56 and need 20 bytes for its fields, which is more than the 8
// that are left.
Bytes placed_bytes() {
    // The zeros are part of the expected results: bytes 59 and 60 are the red and green of the
    // second palette entry, and byte 63 is the NUL that the string case shows after "ok".
    Bytes bytes(64, 0);
    // With the length of 0x2000 the end is 2^64 + 0x1000, which 64-bit arithmetic would wrap to
    // 0x1000.
    put_u64(bytes, 8, 0xFFFFFFFFFFFFF000);  // an entry at BASE + 8 past 2^64
    put_u64(bytes, 16, 0x2000);
    put_u32(bytes, 24, 5);
    put_u64(bytes, 32, 0x1000);  // and a second one of length 0 beside it
    put_u64(bytes, 40, 0);
    put_u32(bytes, 48, 7);
    bytes[56] = 0x11;  // a palette entry in the last whole 3 bytes there are
    bytes[57] = 0x22;
    bytes[58] = 0x33;
    // Read in two ways: as the first letter of the string at offset 61, and as the blue part, 111,
    // of the palette entry at offset 59.
    bytes[61] = 'o';
    bytes[62] = 'k';
    return bytes;
}

// Starts from the empty record, so the map is the one thing set. The address is not checked here,
// which lets a case point below, across or far beyond the placed bytes.
mb::BootInfo with_map(u32 entry_size, u64 entries, usize count) {
    mb::BootInfo bi = mb::EMPTY_BOOT_INFO;
    // The cast keeps an address such as 0xFFFFFFFFFFFFFFF0 whole just where usize has 64 bits,
    // which the expected lines rely on.
    bi.memory_map = {true, {0, entry_size, static_cast<usize>(entries), count}};
    return bi;
}

mb::BootInfo with_palette(u64 first, u32 count) {
    mb::BootInfo bi = mb::EMPTY_BOOT_INFO;
    // The record holds the count before the address, the reverse of this function's parameters.
    bi.color_info = {mb::Palette, {count, static_cast<usize>(first)}, {}};
    return bi;
}

// The length is taken as given, so it can claim more bytes than are placed.
mb::BootInfo with_cmdline(u64 address, usize length) {
    mb::BootInfo bi = mb::EMPTY_BOOT_INFO;
    bi.cmdline = {true, {static_cast<usize>(address), length}};
    return bi;
}

TEST(RecordPrintout, PointersOutOfTheStructureAreSaidSoAndNeverRead) {
    struct Case {
        const char* name;
        mb::BootInfo record;
        std::vector<std::string> lines;  // every line the printout must hold
    };
    // Worked offsets: entry 2 of the second case lies at 8 + 2 * 24 = 56, shown as 0x20038. At
    // offset 45 base and length fit, but the type ends at 65, one past the 64 bytes. For the entry
    // at 0xFFFFFFFFFFFFFFF0, adding 20 wraps to 4, so a bounds check on a wrapped sum would
    // wrongly let it through. Palette entries at 56 and 59 fit, the one at 62 would end at 65. The
    // string has 3 of its 5 bytes inside, hence the "..." after them.
    const Case cases[] = {
        {"an entry past 2^64, then one of length 0",
         with_map(24, BASE + 8, 2),
         {"memory_map: version 0 entry_size 0x18 (24) entries_address 0x20008 entry_count 2",
          "memory_map[0]: base 0xfffffffffffff000 length 0x0000000000002000 (8192) "
          "end 0x10000000000001000 (past 2^64) type 5 defective",
          "memory_map[1]: base 0x0000000000001000 length 0x0000000000000000 (0) "
          "end 0x0000000000001000 type 7 unknown 7"}},
        {"entries running out of the structure part way",
         with_map(24, BASE + 8, 4),
         {"memory_map[1]: base 0x0000000000001000 length 0x0000000000000000 (0) "
          "end 0x0000000000001000 type 7 unknown 7",
          "memory_map[2]: at 0x20038, outside the structure: not read, nor the 1 after it"}},
        {"the last entry's type one byte past the end",
         with_map(24, BASE + 45, 1),
         {"memory_map[0]: at 0x2002d, outside the structure: not read"}},
        {"entries below the structure",
         with_map(24, BASE - 24, 3),
         {"memory_map[0]: at 0x1ffe8, outside the structure: not read, nor the 2 after it"}},
        {"entries at the top of the 64-bit space",
         with_map(4096, 0xFFFFFFFFFFFFFFF0, 3),
         {"memory_map[0]: at 0xfffffffffffffff0, outside the structure: not read, nor the 2 "
          "after it"}},
        {"entries too small to hold base, length and type",
         with_map(16, BASE + 8, 3),
         {"memory_map entries: not decoded: an entry of 0x10 (16) bytes has no room for base, "
          "length and type (20 bytes)"}},
        {"a palette whose last entry is cut by the end",
         with_palette(BASE + 56, 3),
         {"color_info: Palette num_colors 3 palette_address 0x20038",
          "palette[0]: red 17 green 34 blue 51 (#112233)",
          "palette[1]: red 0 green 0 blue 111 (#00006f)",
          "palette[2]: at 0x2003e, outside the structure: not read"}},
        {"a palette outside the structure",
         with_palette(0xB8000, 2),
         {"palette[0]: at 0xb8000, outside the structure: not read, nor the 1 after it"}},
        {"a string running out of the structure",
         with_cmdline(BASE + 61, 5),
         {"cmdline: address 0x2003d length 0x5 (5) \"ok\\x00...\" (outside the structure)"}},
    };
    const Bytes bytes = placed_bytes();
    for (const Case& c : cases) {
        // No kernel run is needed: the record, the bytes and their address are passed in directly,
        // so pointers the walk would not produce can be tried.
        const std::string text = record_text(c.record, bytes, BASE);
        for (const std::string& line : c.lines) {
            // The added newline ties the match to the end of a line. Without it, an expected "not
            // read" would also be found in a line that goes on with ", nor the 1 after it".
            EXPECT_NE(text.find(line + "\n"), std::string::npos)
                << c.name << ": no line\n  " << line << "\nin\n"
                << text;
        }
    }
}

// The JSON form of the same records: the same entries decoded, the same
// place where a list first leads out of the structure.
TEST(RecordJson, PointersOutOfTheStructureAreSaidSoAndNeverRead) {
    struct Case {
        const char* name;
        mb::BootInfo record;
        std::vector<std::string> parts;  // every piece the JSON must hold
    };
    // The end 18446744073709555712 is 2^64 + 4096, more than 64 bits hold. The count in "outside"
    // includes the entry at "index": 2 here where the text form says "nor the 1 after it".
    // "decoded" is null when entries are too small to decode, but an empty list when the first one
    // already lies outside. A type without a name gives null, where the text writes "unknown 7".
    // The addresses are decimal: 131128 is 0x20038.
    const Case cases[] = {
        {"an entry past 2^64, then one of length 0",
         with_map(24, BASE + 8, 2),
         {R"("decoded":[{"base":18446744073709547520,"length":8192,"end":18446744073709555712,)"
          R"("type":5,"type_name":"defective"},{"base":4096,"length":0,"end":4096,"type":7,)"
          R"("type_name":null}],"outside":null})"}},
        {"entries running out of the structure part way",
         with_map(24, BASE + 8, 4),
         {R"("outside":{"index":2,"address":131128,"count":2})"}},
        {"entries at the top of the 64-bit space",
         with_map(4096, 0xFFFFFFFFFFFFFFF0, 3),
         {R"("decoded":[],"outside":{"index":0,"address":18446744073709551600,"count":3})"}},
        {"entries too small to hold base, length and type",
         with_map(16, BASE + 8, 3),
         {R"("decoded":null,"outside":null)"}},
        {"a palette whose last entry is cut by the end",
         with_palette(BASE + 56, 3),
         {R"("colors":[{"red":17,"green":34,"blue":51},{"red":0,"green":0,"blue":111}],)"
          R"("outside":{"index":2,"address":131134,"count":1})"}},
        {"a string running out of the structure",
         with_cmdline(BASE + 61, 5),
         {R"("cmdline":{"address":131133,"length":5,"bytes":"ok\u0000","whole":false})",
          R"("mem_lower":null,"mem_upper":null)", R"("color_info":null})"}},
    };
    const Bytes bytes = placed_bytes();
    for (const Case& c : cases) {
        const std::string json = record_json(c.record, bytes, BASE);
        for (const std::string& part : c.parts) {
            // A plain substring search, so each part has to match the key order and the spacing of
            // the output exactly. The rest of the JSON is not checked.
            EXPECT_NE(json.find(part), std::string::npos)
                << c.name << ": no\n  " << part << "\nin\n"
                << json;
        }
    }
}

}  // namespace
