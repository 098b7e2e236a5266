// The walk over the boot information: its exact console stream, its stops,
// the record it fills, and on every case no read outside the structure
// (the blob is the only memory there is, so any such read fails the run).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bootinfo.hpp"
#include "entry.hpp"

namespace {

using namespace testing_bootinfo;
namespace mb = kestrune::multiboot2;
using entrypoint::BI;

// A multiple of 8, so tags that start at multiples of 8 in the blob also start at such addresses
// in memory.
constexpr u64 AT = 0x10000;
// Computed in 64 bits because the value does not fit in 32. A blob placed at FOUR_GIB minus its
// size ends exactly at the limit.
constexpr u64 FOUR_GIB = u64{1} << 32;

// Runs the kernel on `blob` at `address`; the run must reach the halt
// without a stray read.
std::string console_of(u64 address, const Bytes& blob) {
    // The run also fills BI, so a test that checks the record reads it after this call and before
    // the next one.
    const kestrune::host::Run run = boot(address, blob);
    EXPECT_FALSE(run.stray_read) << "read of " << run.stray.width << " bytes at "
                                 << run.stray.address;
    // Holds for a fatal stop as well as for a walk that succeeds: both must end in exactly one
    // halt. These checks do not abort the test, so the caller still compares the text.
    EXPECT_EQ(kestrune::host::halt_count(), 1u);
    return run.console;
}

// --- The whole stream of simple structures ----------------------------------

TEST(Walk, SingleEndTagAtAnyAddress) {
    Builder b;
    add_end(b);
    const Bytes blob = finish(b);
    // The structure is 16 bytes: an 8-byte header and the end tag. At 0x7FFFFFF8 the end tag
    // starts at 0x80000000, where a signed 32-bit address would turn negative; at FOUR_GIB - 16 it
    // ends exactly at 4 GiB. Address 0 must be walked like any other.
    for (u64 address : {u64{0}, u64{8}, AT, u64{0x7FFFFFF8}, FOUR_GIB - 16}) {
        EXPECT_EQ(console_of(address, blob),
                  root_lines(16, address) + "\n" + tag_lines(address + 8, 0, 8) + SUCCESS + FINAL)
            << address;
        // An end tag stores nothing, so the record must equal the empty one at each address.
        EXPECT_EQ(describe(BI), describe(mb::EMPTY_BOOT_INFO));
    }
}

TEST(Walk, TotalBelowSixteenStopsAfterTheRootLines) {
    for (u32 total : {0u, 8u, 15u}) {
        // At least 8 bytes exist even for a total of 0, so that the header itself can be read. The
        // total is written by hand because it need not match the blob's size. 15 is the largest
        // total refused; the test above walks one of 16.
        Bytes blob(total < 8 ? 8 : total, 0);
        put_u32(blob, 0, total);
        EXPECT_EQ(console_of(AT, blob), root_lines(total, AT) + fatal("total length < 16"))
            << total;
    }
}

TEST(Walk, UnknownTypesWarnAndStepByTheRoundedSize) {
    struct Step {
        u32 size;
        u64 step;
    };
    // Each step is the size rounded up to a multiple of 8, and at least 8. Size 13 gives 16, and
    // 17 gives 24.
    const Step steps[] = {{8, 8},
                          {12, 16},
                          {13, 16},
                          {16, 16},
                          {17, 24},
                          // Sizes below a header still step 8; size 0 too,
                          // so the walk always moves on.
                          {0, 8},
                          {1, 8},
                          {7, 8}};
    // 3 and 7 lie between the recognised types and 9 just above them; the last value has all bits
    // set.
    for (u32 type : {3u, 7u, 9u, 10u, 21u, 42u, 0xFFFFFFFFu}) {
        for (const Step& s : steps) {
            Builder b;
            // The guard keeps the unsigned subtraction from wrapping: size 7 would otherwise ask
            // for a payload of almost 4 GiB. The 0x5A filler would show up as a strange type or
            // size if the walk stepped into the payload.
            const u32 payload = s.size > 8 ? s.size - 8 : 0;
            add_tag_sized(b, type, s.size, Bytes(payload, 0x5A));
            add_end(b);
            const Bytes blob = finish(b);
            const u32 total = static_cast<u32>(blob.size());
            // Checks the blob's own layout first: header, one rounded tag, end tag. For size 13
            // that is 8 + 16 + 8 = 32. A mismatch here means the test data is wrong, not the walk.
            ASSERT_EQ(total, 8 + s.step + 8);
            EXPECT_EQ(console_of(AT, blob), root_lines(total, AT) + "\n" +
                                                tag_lines(AT + 8, type, s.size) +
                                                unknown_line(type) + "\n" +
                                                tag_lines(AT + 8 + s.step, 0, 8) + SUCCESS + FINAL)
                << "type " << type << " size " << s.size;
        }
    }
}

// --- Every stop of the dispatch table ---------------------------------------

struct StopCase {
    const char* name;
    u32 type;
    // Written into the tag as it is, independent of how many payload bytes follow.
    u32 size;
    Bytes payload;
    const char* message;  // empty: the stop writes nothing
};

// With the one extra byte this is a 24-byte payload, so the tag is 32 bytes and passes the minimum
// of 31. Only the type byte can then cause the stop.
Bytes fixed_part(u8 type) { return framebuffer_payload({0xB8000, 160, 80, 25, 16, type}, {0}); }

const std::vector<StopCase>& stop_cases() {
    // The sizes sit next to the limits where they can: 15 and 17 around 16, 30 below 31. A zero
    // entry size is reported even when no entry follows. With entry size 24, size 39 leaves 39 -
    // 16 = 23 bytes, so 23 / 24 gives no entry and the silent stop. Framebuffer type 3 is the
    // first past the known 0, 1 and 2.
    static const std::vector<StopCase> cases = {
        {"end tag of size 16", 0, 16, Bytes(8), "size of ending tag != 8"},
        {"end tag of size 0", 0, 0, {}, "size of ending tag != 8"},
        {"command line of size 7", 1, 7, {}, "size of command line tag < 8"},
        {"command line of size 0", 1, 0, {}, "size of command line tag < 8"},
        {"boot loader name of size 7", 2, 7, {}, "size of boot loader name tag < 8"},
        {"basic memory of size 8", 4, 8, {}, "size of basic memory information tag != 16"},
        {"basic memory of size 15", 4, 15, Bytes(8), "size of basic memory information tag != 16"},
        {"basic memory of size 17", 4, 17, Bytes(16), "size of basic memory information tag != 16"},
        {"bios boot device of size 19", 5, 19, Bytes(12), "size of bios boot device tag != 20"},
        {"bios boot device of size 24", 5, 24, Bytes(16), "size of bios boot device tag != 20"},
        {"memory map of size 15", 6, 15, Bytes(8), "size of memory map tag < 16"},
        {"memory map of size 0", 6, 0, {}, "size of memory map tag < 16"},
        {"memory map with entry size 0", 6, 16, mmap_payload(0, 0, 0), "attempt to divide by zero"},
        {"memory map with entry size 0 and bytes after", 6, 40,
         concat({mmap_payload(0, 0, 0), Bytes(24, 1)}), "attempt to divide by zero"},
        // No whole entry: the index stop, which writes nothing.
        {"memory map of size 16 (empty map)", 6, 16, mmap_payload(24, 0, 0), ""},
        {"memory map one byte short of an entry", 6, 39,
         concat({mmap_payload(24, 0, 0), Bytes(23, 1)}), ""},
        {"framebuffer of size 30", 8, 30, Bytes(24), "size of framebuffer info tag < 31"},
        {"framebuffer of size 8", 8, 8, {}, "size of framebuffer info tag < 31"},
        {"framebuffer of type 3", 8, 32, fixed_part(3), "internal error: entered unreachable code"},
        {"framebuffer of type 255", 8, 32, fixed_part(255),
         "internal error: entered unreachable code"},
    };
    return cases;
}

TEST(Walk, EveryFailedCheckStopsWithItsMessageAfterTheTagLines) {
    for (const StopCase& c : stop_cases()) {
        Builder b;
        add_tag_sized(b, c.type, c.size, c.payload);
        // A valid end tag follows, so a walk that failed to stop would print its lines and be
        // noticed.
        add_end(b);
        const Bytes blob = finish(b);
        const u32 total = static_cast<u32>(blob.size());
        // A silent stop is an empty string here, never null, as the first character is read. The
        // stream then ends right after the tag lines, without the success line.
        const std::string stop = *c.message != '\0' ? fatal(c.message) : "";
        EXPECT_EQ(console_of(AT, blob),
                  root_lines(total, AT) + "\n" + tag_lines(AT + 8, c.type, c.size) + stop)
            << c.name;
        // A failed framebuffer check keeps no record of it.
        EXPECT_EQ(describe(BI), describe(mb::EMPTY_BOOT_INFO)) << c.name;
    }
}

TEST(Walk, AStopRollsNothingBack) {
    Builder b;
    add_tag(b, mb::TAG_BASIC_MEMINFO, meminfo_payload(639, 129916));
    add_tag_sized(b, mb::TAG_FRAMEBUFFER, 32, fixed_part(3));
    add_end(b);
    const Bytes blob = finish(b);
    const std::string console = console_of(AT, blob);
    // The 50 characters are a newline and the 49 of the fatal line, 40 of which are the message.
    // The newline shows that the fatal line starts on a line of its own. A console shorter than 50
    // would make the subtraction wrap and substr throw.
    EXPECT_EQ(console.substr(console.size() - 50),
              std::string("\n") + fatal("internal error: entered unreachable code"));
    // The memory values came from a tag before the failing one and stay. The framebuffer is absent
    // because its type is checked before anything of it is stored.
    EXPECT_EQ(BI.mem_lower.value, 639u);
    EXPECT_TRUE(BI.mem_upper.present);
    EXPECT_FALSE(BI.framebuffer_info.present);
    EXPECT_EQ(BI.color_info.kind, mb::ColorAbsent);
}

// --- The record after each recognised tag -----------------------------------

struct FillCase {
    const char* name;
    u32 type;
    Bytes payload;
    u32 size;  // 0: 8 + the payload
    // Edits a copy of the empty record into the expected one. What it leaves alone must still be
    // absent after the run, so a tag that fills a wrong field fails the case.
    std::function<void(mb::BootInfo&)> expect;
};

constexpr u64 TAG = AT + 8;  // where the one tag of each case starts

// The leading 8 is the tag type and `length` is the size the tag declares, which may exceed the
// bytes that are really there. The initialiser is positional, so it depends on the field order of
// the record.
mb::FramebufferInfo fb_info(u32 length, const Framebuffer& fb, u8 reserved = 0) {
    return {8, length, fb.address, fb.pitch, fb.width, fb.height, fb.bpp, fb.type, reserved};
}

// The last value of each is the framebuffer type: 2 gives EGAText, 1 gives RGBColor and 0 gives a
// palette.
const Framebuffer EGA{0xB8000, 160, 80, 25, 16, 2};
const Framebuffer RGB{0xFD000000, 4096, 1024, 768, 32, 1};
const Framebuffer INDEXED{0xC0000000, 1024, 1024, 768, 8, 0};
// Three pairs of bit position and bit count, for red, green and blue. They start at offset 32 of
// the tag: 8 of header, 23 of fixed part and the one zero byte put before them.
const Bytes RGB_INFO{16, 8, 8, 8, 0, 8};

const std::vector<FillCase>& fill_cases() {
    // Built at the first call and kept, so the reference stays valid. Strings with zero bytes are
    // given an explicit length, because the constructor would otherwise stop at the first zero.
    static const std::vector<FillCase> cases = {
        {"command line", 1, text_bytes(std::string("root=/dev/sda quiet\0", 20)), 0,
         [](mb::BootInfo& bi) {
             // The string starts after the 8-byte tag header. Of its 20 bytes the closing zero is
             // not counted.
             bi.cmdline = {true, {TAG + 8, 19}};
         }},
        {"command line of one zero byte",
         1,
         {0},
         0,
         [](mb::BootInfo& bi) {
             // An empty command line is present with length 0, which is not the same as having no
             // command line tag.
             bi.cmdline = {true, {TAG + 8, 0}};
         }},
        {"command line of no string bytes",
         1,
         {},
         0,
         [](mb::BootInfo& bi) {
             // The tag is only its header, so the recorded address is already that of the next
             // tag. With length 0 no byte belongs to the string.
             bi.cmdline = {true, {TAG + 8, 0}};
         }},
        {"command line with bytes after its zero", 1, text_bytes(std::string("abc\0def\0", 8)), 0,
         [](mb::BootInfo& bi) {
             // The first zero ends the string: 3, not the 7 bytes before the last zero.
             bi.cmdline = {true, {TAG + 8, 3}};
         }},
        // The padding after the tag is not zero: the scan stops at the tag's end.
        {"command line without a zero byte", 1, text_bytes("abcde"), 0,
         [](mb::BootInfo& bi) {
             bi.cmdline = {true, {TAG + 8, 5}};
         }},
        {"boot loader name", 2, text_bytes(std::string("GRUB 2.06\0", 10)), 0,
         [](mb::BootInfo& bi) {
             bi.bootloader_name = {true, {TAG + 8, 9}};
         }},
        {"boot loader name without a zero byte", 2, text_bytes("GRUB"), 0,
         [](mb::BootInfo& bi) {
             // The tag is 12 bytes, so 4 bytes of padding follow it. They must not be counted as
             // part of the name.
             bi.bootloader_name = {true, {TAG + 8, 4}};
         }},
        {"basic memory information", 4, meminfo_payload(639, 129916), 0,
         [](mb::BootInfo& bi) {
             bi.mem_lower = {true, 639};
             bi.mem_upper = {true, 129916};
         }},
        {"bios boot device keeps nothing", 5, concat({le32(0xE0), le32(~0u), le32(~0u)}), 20,
         [](mb::BootInfo&) {}},
        {"memory map of three entries", 6, mmap_payload(24, 0, 3), 0,
         [](mb::BootInfo& bi) {
             // The payload helper takes the entry size before the version, while the record has
             // the version first. Entries start at offset 16, after the header and these two
             // fields: (88 - 16) / 24 = 3.
             bi.memory_map = {true, {0, 24, TAG + 16, 3}};
         }},
        {"memory map with a partial entry at its end", 6,
         concat({mmap_payload(20, 1, 2), Bytes(7, 1)}), 0,
         [](mb::BootInfo& bi) {
             // The tag is 16 + 40 + 7 = 63 bytes, and 47 / 20 gives 2 whole entries. The last 7
             // bytes are dropped without a stop.
             bi.memory_map = {true, {1, 20, TAG + 16, 2}};
         }},
        {"EGA text framebuffer", 8, framebuffer_payload(EGA, {0}), 0,
         [](mb::BootInfo& bi) {
             bi.framebuffer_info = {true, fb_info(32, EGA)};
             bi.color_info.kind = mb::EGAText;
         }},
        {"framebuffer of size 31 keeps its reserved byte", 8,
         [] {
             Bytes p = framebuffer_payload(EGA, {});
             // Index 22 is the last byte of the fixed part, at offset 30 of the tag. A tag of 31
             // bytes is the smallest one accepted, so this byte must still be read.
             p[22] = 0x5A;
             return p;
         }(),
         31,
         [](mb::BootInfo& bi) {
             bi.framebuffer_info = {true, fb_info(31, EGA, 0x5A)};
             bi.color_info.kind = mb::EGAText;
         }},
        {"RGB framebuffer", 8, framebuffer_payload(RGB, concat({{0}, RGB_INFO})), 0,
         [](mb::BootInfo& bi) {
             bi.framebuffer_info = {true, fb_info(38, RGB)};
             // The palette half stays zero when the colours are RGB, and the other way round for a
             // palette.
             bi.color_info = {mb::RGBColor, {0, 0}, {16, 8, 8, 8, 0, 8}};
         }},
        {"RGB framebuffer too short for its colours", 8,
         framebuffer_payload(RGB, {0, 16, 8, 8, 8, 0}), 0,
         [](mb::BootInfo& bi) {
             // 37 bytes leave 5 for the colours, which need 6. The kind is still recorded, but the
             // colour values stay zero rather than being filled in part.
             bi.framebuffer_info = {true, fb_info(37, RGB)};
             bi.color_info.kind = mb::RGBColor;
         }},
        {"indexed framebuffer", 8, framebuffer_payload(INDEXED, concat({{0}, palette_info(2, 2)})),
         0,
         [](mb::BootInfo& bi) {
             // The count is a u16 at offset 32, so the entries start at 34. Two entries of 3 bytes
             // make the tag 40 bytes.
             bi.framebuffer_info = {true, fb_info(40, INDEXED)};
             bi.color_info = {mb::Palette, {2, TAG + 34}, {}};
         }},
        {"palette count beyond the tag keeps the entries inside", 8,
         framebuffer_payload(INDEXED, concat({{0}, palette_info(16, 3), {0x77, 0x77}})), 0,
         [](mb::BootInfo& bi) {
             // The count says 16, but the 45 bytes leave 11 for entries, and 11 / 3 gives 3. The
             // two bytes left over form no entry.
             bi.framebuffer_info = {true, fb_info(45, INDEXED)};
             bi.color_info = {mb::Palette, {3, TAG + 34}, {}};
         }},
        // The count is a u16: a count read as one byte keeps 0x23 (or 1)
        // colours here, and none at 256.
        {"palette count above 255 is read whole", 8,
         framebuffer_payload(INDEXED, concat({{0}, palette_info(0x0123, 0x0123)})), 0,
         [](mb::BootInfo& bi) {
             // 0x0123 is 291, so the tag is 34 + 873 = 907 bytes.
             bi.framebuffer_info = {true, fb_info(34 + 3 * 0x0123, INDEXED)};
             bi.color_info = {mb::Palette, {0x0123, TAG + 34}, {}};
         }},
        {"palette count of 256", 8,
         framebuffer_payload(INDEXED, concat({{0}, palette_info(256, 256)})), 0,
         [](mb::BootInfo& bi) {
             bi.framebuffer_info = {true, fb_info(34 + 3 * 256, INDEXED)};
             bi.color_info = {mb::Palette, {256, TAG + 34}, {}};
         }},
        {"palette of no entries keeps no address", 8,
         framebuffer_payload(INDEXED, concat({{0}, palette_info(0, 0)})), 0,
         [](mb::BootInfo& bi) {
             // With no entries inside, the palette's address stays 0 instead of pointing at the
             // tag's end.
             bi.framebuffer_info = {true, fb_info(34, INDEXED)};
             bi.color_info.kind = mb::Palette;
         }},
        {"palette count cut off by the tag's end", 8, framebuffer_payload(INDEXED, {0, 16}), 0,
         [](mb::BootInfo& bi) {
             // At 33 bytes only the first byte of the u16 count is inside. The count is not read
             // at all, yet the kind is recorded.
             bi.framebuffer_info = {true, fb_info(33, INDEXED)};
             bi.color_info.kind = mb::Palette;
         }},
    };
    return cases;
}

TEST(Walk, EachRecognisedTagFillsTheRecord) {
    for (const FillCase& c : fill_cases()) {
        Builder b;
        const usize at = add_tag(b, c.type, c.payload);
        if (c.size != 0) {
            // The size field lies 4 bytes into the tag, after the type.
            put_u32(b.bytes, at + 4, c.size);
        }
        const u32 size = c.size != 0 ? c.size : static_cast<u32>(8 + c.payload.size());
        // Size 13 becomes 20 and then 16 once the low three bits are cleared, so the end tag is
        // expected at TAG + 16.
        const u64 end_tag = TAG + ((size + 7u) & ~7u);
        add_end(b);
        const Bytes blob = finish(b);
        const std::string walk = root_lines(static_cast<u32>(blob.size()), AT) + "\n" +
                                 tag_lines(TAG, c.type, size) + "\n" + tag_lines(end_tag, 0, 8) +
                                 SUCCESS;
        const std::string console = console_of(AT, blob);
        // Compares the stream up to the success line and leaves out what follows. A console that
        // is too short gives a shorter string, which fails the comparison instead of throwing.
        EXPECT_EQ(console.substr(0, walk.size()), walk) << c.name;
        mb::BootInfo expected = mb::EMPTY_BOOT_INFO;
        c.expect(expected);
        EXPECT_EQ(describe(BI), describe(expected)) << c.name;
    }
}

TEST(Walk, NoFramebufferTagLeavesTheRecordAbsent) {
    Builder b;
    add_tag(b, mb::TAG_BASIC_MEMINFO, meminfo_payload(1, 2));
    add_end(b);
    // The text is not needed here, but the call still checks the halt and stray reads, and it
    // fills BI.
    console_of(AT, finish(b));
    EXPECT_FALSE(BI.framebuffer_info.present);
    EXPECT_EQ(BI.color_info.kind, mb::ColorAbsent);
}

TEST(Walk, ALaterTagOfTheSameTypeOverwrites) {
    Builder b;
    add_tag(b, mb::TAG_BOOTLOADER_NAME, text_bytes(std::string("first\0", 6)));
    add_tag(b, mb::TAG_BASIC_MEMINFO, meminfo_payload(1, 2));
    add_tag(b, mb::TAG_FRAMEBUFFER,
            framebuffer_payload(INDEXED, concat({{0}, palette_info(1, 1)})));
    // Keeps the offset of the second name: the record must point at that one. The first has length
    // 5 and the second 6, so the length tells them apart too.
    const usize second =
        add_tag(b, mb::TAG_BOOTLOADER_NAME, text_bytes(std::string("second\0", 7)));
    add_tag(b, mb::TAG_BASIC_MEMINFO, meminfo_payload(3, 4));
    add_tag(b, mb::TAG_FRAMEBUFFER, framebuffer_payload(EGA, {0}));
    add_end(b);
    console_of(AT, finish(b));
    EXPECT_EQ(BI.bootloader_name.value.address, AT + second + 8);
    EXPECT_EQ(BI.bootloader_name.value.length, 6u);
    EXPECT_EQ(BI.mem_lower.value, 3u);
    EXPECT_EQ(BI.mem_upper.value, 4u);
    EXPECT_EQ(BI.framebuffer_info.value.fb_type, 2);
    // The palette of the first framebuffer does not linger.
    EXPECT_EQ(BI.color_info.kind, mb::EGAText);
    // The colour record has to be replaced as a whole. Changing just its kind would leave the
    // count and address of the first framebuffer's palette behind.
    EXPECT_EQ(BI.color_info.palette.num_colors, 0u);
    EXPECT_EQ(BI.color_info.palette.palette, 0u);
}

// --- The overrun path -------------------------------------------------------

const std::string OVERRUN = OVERRUN_ERROR + OVERRUN_INFO;

TEST(Walk, LastTagEndingAtTheStructuresEndTakesTheOverrunPath) {
    Builder b;
    add_tag(b, mb::TAG_BASIC_MEMINFO, meminfo_payload(639, 129916));
    const Bytes blob = finish(b);
    // 8 bytes of header and a 16-byte tag, with no end tag. The next tag would start exactly at
    // the end, where no header fits.
    ASSERT_EQ(blob.size(), 24u);
    EXPECT_EQ(console_of(AT, blob), root_lines(24, AT) + "\n" + tag_lines(AT + 8, 4, 16) + "\n" +
                                        OVERRUN + SUCCESS + FINAL);
    // The overrun is found when looking for the next tag, after this one has been stored.
    EXPECT_EQ(BI.mem_lower.value, 639u);
    EXPECT_EQ(BI.mem_upper.value, 129916u);
}

TEST(Walk, TooFewBytesLeftForAHeaderIsAnOverrun) {
    // A tag header takes 8 bytes, so 7 is the most that is still too few. With 4 zero bytes the
    // type alone would read as an end tag, but its size is missing, so it must not be accepted as
    // one.
    for (usize trailing : {1u, 4u, 7u}) {
        Builder b;
        add_tag(b, 42, {});
        b.bytes.resize(b.bytes.size() + trailing, 0);
        const Bytes blob = finish(b);
        const u32 total = static_cast<u32>(blob.size());
        EXPECT_EQ(console_of(AT, blob), root_lines(total, AT) + "\n" + tag_lines(AT + 8, 42, 8) +
                                            unknown_line(42) + "\n" + OVERRUN + SUCCESS + FINAL)
            << trailing;
    }
}

TEST(Walk, ASizeThatJumpsOverAnEndTagIsAnOverrun) {
    // The end tag lies inside the first tag, which reaches the structure's
    // end exactly or claims to run far past it; it is never read as a tag.
    for (u32 size : {16u, 256u, 0xFFFFFFF8u, 0xFFFFFFFFu}) {
        // The payload is a well-formed end tag at offset 16, which a step of 8 would reach. Size
        // 16 steps to offset 24, the structure's end; the others go far beyond. With 0xFFFFFFFF,
        // rounding up in 32 bits would give 0.
        Builder b;
        add_tag_sized(b, 42, size, {0, 0, 0, 0, 8, 0, 0, 0});
        const Bytes blob = finish(b);
        EXPECT_EQ(console_of(AT, blob), root_lines(24, AT) + "\n" + tag_lines(AT + 8, 42, size) +
                                            unknown_line(42) + "\n" + OVERRUN + SUCCESS + FINAL)
            << size;
    }
}

TEST(Walk, HugeSizesNearFourGibNeverWrap) {
    // A size that in 32 bits would wrap the next address back to the tag or
    // before it: in 64 bits it lies past the end.
    for (u32 size : {0xFFFFFFF8u, 0xFFFFFFF0u, 0xFFFFFFFFu, 0x80000000u}) {
        Builder b;
        add_tag_sized(b, 42, size, {});
        add_end(b);
        const Bytes blob = finish(b);
        // The blob is 24 bytes, so it starts at 0xFFFFFFE8 and the tag at 0xFFFFFFF0. In 32 bits,
        // adding 0xFFFFFFF8 would lead back to 0xFFFFFFE8, the start of the structure, and the
        // rounded 0xFFFFFFFF would lead to the tag itself, again and again.
        const u64 address = FOUR_GIB - blob.size();
        EXPECT_EQ(console_of(address, blob),
                  root_lines(24, address) + "\n" + tag_lines(address + 8, 42, size) +
                      unknown_line(42) + "\n" + OVERRUN + SUCCESS + FINAL)
            << size;
    }
}

TEST(Walk, AStructureClaimingToRunPastFourGibIsReadOnlyBelowIt) {
    // Only the 8 bytes below 4 GiB exist: no room for a first tag header.
    Bytes header(8, 0);
    // The declared total of 16 passes the minimum check and is printed as it is, although only
    // half of it exists. The bound for reading tags has to be the lower of the declared end and 4
    // GiB.
    put_u32(header, 0, 16);
    EXPECT_EQ(console_of(FOUR_GIB - 8, header),
              root_lines(16, FOUR_GIB - 8) + "\n" + OVERRUN + SUCCESS + FINAL);

    // One tag header fits below 4 GiB; the next would start there.
    Bytes one_tag(16, 0);
    // The total claims 64 bytes. By that alone the walk would go on after the tag at offset 8,
    // whose size of 8 leads exactly to 4 GiB.
    put_u32(one_tag, 0, 64);
    put_u32(one_tag, 8, 42);
    put_u32(one_tag, 12, 8);
    EXPECT_EQ(console_of(FOUR_GIB - 16, one_tag),
              root_lines(64, FOUR_GIB - 16) + "\n" + tag_lines(FOUR_GIB - 8, 42, 8) +
                  unknown_line(42) + "\n" + OVERRUN + SUCCESS + FINAL);
}

// --- Tags that claim to run past the structure's end ------------------------

struct CutCase {
    const char* name;
    u32 type;
    // The size checks use this value, while reads of the payload are bounded by the structure's
    // end. That is why a cut tag can pass its check and still keep little or nothing.
    u32 declared;
    Bytes inside;         // the payload bytes that lie inside the structure
    const char* message;  // a stop by the declared size, or null
    std::function<void(mb::BootInfo&)> expect;
};

const std::vector<CutCase>& cut_cases() {
    // No end tag follows these, so the structure ends with the last byte of `inside`. Fixed fields
    // are kept whole or not at all: memory information with just its lower value stores neither.
    // Strings, map entries and palette entries keep the part that is inside.
    static const std::vector<CutCase> cases = {
        {"command line without its zero", 1, 64, text_bytes("abcd"), nullptr,
         [](mb::BootInfo& bi) {
             // Neither a zero byte nor the declared size ends this string, but the end of the
             // structure after its 4 bytes.
             bi.cmdline = {true, {TAG + 8, 4}};
         }},
        {"command line with its zero", 1, 64, text_bytes(std::string("ab\0d", 4)), nullptr,
         [](mb::BootInfo& bi) {
             bi.cmdline = {true, {TAG + 8, 2}};
         }},
        {"boot loader name of only a header",
         2,
         200,
         {},
         nullptr,
         [](mb::BootInfo& bi) {
             // The address is the structure's end itself, which is acceptable with length 0
             // because nothing is read there.
             bi.bootloader_name = {true, {TAG + 8, 0}};
         }},
        {"basic memory cut after its lower value", 4, 16, le32(639), nullptr, [](mb::BootInfo&) {}},
        {"basic memory of a wrong size", 4, 24, meminfo_payload(1, 2),
         "size of basic memory information tag != 16", [](mb::BootInfo&) {}},
        {"bios boot device", 5, 20, le32(0x80), nullptr, [](mb::BootInfo&) {}},
        {"memory map with one whole entry inside", 6, 16 + 24 * 4,
         concat({mmap_payload(24, 0, 1), Bytes(10, 3)}), nullptr,
         [](mb::BootInfo& bi) {
             // The tag declares 112 bytes and so four entries, but 50 are inside: (50 - 16) / 24 =
             // 1. The 10 bytes after that entry are ignored.
             bi.memory_map = {true, {0, 24, TAG + 16, 1}};
         }},
        {"memory map with no whole entry inside", 6, 16 + 24 * 4,
         concat({mmap_payload(24, 0, 0), Bytes(10, 3)}), nullptr, [](mb::BootInfo&) {}},
        // The entry size is not readable whole with its version: not checked.
        {"memory map cut inside its fields", 6, 88, le32(0), nullptr, [](mb::BootInfo&) {}},
        {"memory map of a wrong size",
         6,
         15,
         {},
         "size of memory map tag < 16",
         [](mb::BootInfo&) {}},
        {"memory map whose declared size holds no entry", 6, 39, mmap_payload(24, 0, 0), "",
         [](mb::BootInfo&) {}},
        {"RGB framebuffer cut inside its colours", 8, 38, framebuffer_payload(RGB, {0, 16, 8}),
         nullptr,
         [](mb::BootInfo& bi) {
             // The record keeps the declared length of 38 although 34 bytes exist. Two of the six
             // colour bytes are inside, so none are stored.
             bi.framebuffer_info = {true, fb_info(38, RGB)};
             bi.color_info.kind = mb::RGBColor;
         }},
        {"palette cut inside its entries", 8, 82,
         framebuffer_payload(INDEXED, concat({{0}, palette_info(16, 5), {9}})), nullptr,
         [](mb::BootInfo& bi) {
             bi.framebuffer_info = {true, fb_info(82, INDEXED)};
             // 50 bytes are inside, and (50 - 34) / 3 gives 5 entries. The declared 82 bytes would
             // have held the full 16.
             bi.color_info = {mb::Palette, {5, TAG + 34}, {}};
         }},
        // Its type byte would be bad, but the fixed part is not all inside.
        {"framebuffer cut inside its fixed part", 8, 32,
         [] {
             Bytes part = fixed_part(3);
             // 22 bytes keep the type byte, at index 21, and drop the byte after it. With 30 of
             // the 31 fixed bytes inside, the type is not judged, so there is no stop and no
             // record.
             part.resize(22);
             return part;
         }(),
         nullptr, [](mb::BootInfo&) {}},
        {"framebuffer of a wrong size", 8, 30, Bytes(8), "size of framebuffer info tag < 31",
         [](mb::BootInfo&) {}},
        {"end tag of a wrong size", 0, 16, {}, "size of ending tag != 8", [](mb::BootInfo&) {}},
    };
    return cases;
}

TEST(Walk, ATagRunningPastTheEndIsReadOnlyInsideTheStructure) {
    for (const CutCase& c : cut_cases()) {
        Builder b;
        add_tag_sized(b, c.type, c.declared, c.inside);
        const Bytes blob = finish(b);
        const u32 total = static_cast<u32>(blob.size());
        std::string expected = root_lines(total, AT) + "\n" + tag_lines(TAG, c.type, c.declared);
        // Three outcomes: null means the walk goes on, an empty string is a stop without a
        // message, and anything else is a fatal line.
        if (c.message != nullptr) {
            expected += *c.message != '\0' ? fatal(c.message) : "";
        } else {
            // A tag that runs past the end also puts the next tag's address there, so each case
            // without a stop finishes on the overrun path.
            expected += "\n" + OVERRUN + SUCCESS;
        }
        const std::string console = console_of(AT, blob);
        EXPECT_EQ(console.substr(0, expected.size()), expected) << c.name;
        mb::BootInfo record = mb::EMPTY_BOOT_INFO;
        c.expect(record);
        EXPECT_EQ(describe(BI), describe(record)) << c.name;
    }
}

TEST(Walk, ACutTagClearsNothingKeptBefore) {
    Builder b;
    add_tag(b, mb::TAG_FRAMEBUFFER, framebuffer_payload(EGA, {0}));
    add_tag(b, mb::TAG_BASIC_MEMINFO, meminfo_payload(5, 6));
    // The second framebuffer has 18 of its 31 fixed bytes inside. Unlike a complete later tag, it
    // must neither overwrite nor reset what the first one stored.
    add_tag_sized(b, mb::TAG_FRAMEBUFFER, 38, Bytes(10, 1));
    console_of(AT, finish(b));
    EXPECT_EQ(BI.framebuffer_info.value.fb_type, 2);
    EXPECT_EQ(BI.color_info.kind, mb::EGAText);
    EXPECT_EQ(BI.mem_lower.value, 5u);
}

// --- A whole boot information at low addresses and up to 4 GiB -------------

TEST(Walk, AFullStructureAnywhereInTheAddressSpace) {
    Builder b;
    // Offsets within the blob, kept so that the expected lines and addresses can be worked out for
    // any base address. The odd-sized strings also make the walk cross padding between tags.
    const usize cmdline = add_tag(b, mb::TAG_CMDLINE, text_bytes(std::string("quiet\0", 6)));
    const usize name = add_tag(b, mb::TAG_BOOTLOADER_NAME, text_bytes(std::string("GRUB\0", 5)));
    const usize meminfo = add_tag(b, mb::TAG_BASIC_MEMINFO, meminfo_payload(639, 129916));
    const usize mmap = add_tag(b, mb::TAG_MMAP, mmap_payload(24, 0, 6));
    const usize unknown = add_tag(b, 21, le32(0x100000));
    const usize fb = add_tag(b, mb::TAG_FRAMEBUFFER,
                             framebuffer_payload(INDEXED, concat({{0}, palette_info(4, 4)})));
    const usize end = add_end(b);
    const Bytes blob = finish(b);
    const u32 total = static_cast<u32>(blob.size());
    // Puts together the low two bytes of the little-endian size, enough for tags this small. The
    // largest is the memory map, with 16 + 6 * 24 = 160 bytes.
    auto size_at = [&](usize at) { return static_cast<u32>(blob[at + 4] | blob[at + 5] << 8); };

    for (u64 address : {u64{0}, u64{8}, u64{0x1000}, AT, FOUR_GIB - total}) {
        std::string expected = root_lines(total, address) + "\n";
        for (usize at : {cmdline, name, meminfo, mmap, unknown, fb}) {
            // One byte of the type is enough, since the types used here are below 256. Each tag's
            // lines end with an empty line, the end tag's do not.
            expected += tag_lines(address + at, blob[at], size_at(at)) +
                        (at == unknown ? unknown_line(21) : "") + "\n";
        }
        expected += tag_lines(address + end, 0, 8) + SUCCESS;
        const std::string console = console_of(address, blob);
        EXPECT_EQ(console.substr(0, expected.size()), expected) << address;

        // Built anew for each address, because the record holds absolute addresses. A pointer left
        // from the previous run would therefore differ.
        mb::BootInfo record = mb::EMPTY_BOOT_INFO;
        record.cmdline = {true, {address + cmdline + 8, 5}};
        record.bootloader_name = {true, {address + name + 8, 4}};
        record.mem_lower = {true, 639};
        record.mem_upper = {true, 129916};
        record.memory_map = {true, {0, 24, address + mmap + 16, 6}};
        // 46 is 34 bytes up to the first palette entry and 4 entries of 3 bytes.
        record.framebuffer_info = {true, fb_info(46, INDEXED)};
        record.color_info = {mb::Palette, {4, address + fb + 34}, {}};
        EXPECT_EQ(describe(BI), describe(record)) << address;
    }
}

}  // namespace
