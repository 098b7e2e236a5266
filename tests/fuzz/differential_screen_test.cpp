// The screen console image's differential comparison: small framebuffers
// of each kind it paints agree with the screen host build byte for byte
// under quiet and hostile hand-overs, and the write check is exact: a
// grant one byte short at either end of the painted region catches the
// image's write there; and the grant keeps clear of every byte an input
// places, past its structure's total size too.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "builder.hpp"
#include "differential_screen.hpp"
#include "multiboot2.hpp"

namespace {

using namespace kestrune;
using namespace kestrune::fuzz;

constexpr u32 MAGIC = multiboot2::MULTIBOOT2_BOOTLOADER_MAGIC;
// Far enough below 0xB8000, the lowest framebuffer used here, that no structure overlaps painted
// memory.
constexpr u64 AT = 0x10000;

// In the order the framebuffer tag stores them, position before size. For 16 bits per pixel, {11,
// 5, 5, 6, 0, 5} puts red in bits 11 to 15, green in 5 to 10 and blue in 0 to 4.
struct Fields {
    u8 red_position, red_size, green_position, green_size, blue_position, blue_size;
};

Bytes with_framebuffer(u64 address, u32 pitch, u32 width, u32 height, u8 bpp, u8 type,
                       const Fields& f = {16, 8, 8, 8, 0, 8}) {
    Bytes payload = framebuffer_payload(address, pitch, width, height, bpp, type);
    // Only an RGB framebuffer carries the colour fields, so `f` has no effect on a text one.
    if (type == multiboot2::RGBColor) {
        for (const u8 byte : {f.red_position, f.red_size, f.green_position, f.green_size,
                              f.blue_position, f.blue_size}) {
            payload.push_back(byte);
        }
    }
    Bytes bytes = structure();
    add_tag(bytes, multiboot2::TAG_CMDLINE,
            string_payload("a line long enough to wrap twice on "
                           "a screen five cells wide"));
    add_tag(bytes, multiboot2::TAG_FRAMEBUFFER, payload);
    add_end(bytes);
    return finished(bytes);
}

struct Opened {
    emulator::Image image;
    emulator::MachinePtr machine;
    const emulator::Symbol* bi;
};

// Uses EXPECT because ASSERT can only leave a function that returns void. After a failure the
// image may be empty and the machine or the symbol null, so each test asserts on the two before it
// uses them.
Opened opened() {
    emulator::ImageOrError loaded = emulator::load_image(KESTRUNE_SCREEN_IMAGE);
    EXPECT_TRUE(loaded.image.has_value()) << loaded.error;
    Opened o{loaded.image.value_or(emulator::Image{}), nullptr, nullptr};
    EXPECT_TRUE(emulator::has_screen_console(o.image));
    emulator::MachineOrError machine = emulator::open_machine(o.image);
    EXPECT_TRUE(machine.machine) << machine.error;
    o.machine = std::move(machine.machine);
    o.bi = emulator::find_symbol(o.image, BI_SYMBOL);
    EXPECT_NE(o.bi, nullptr);
    return o;
}

struct Case {
    const char* name;
    Bytes blob;
};

TEST(DifferentialScreen, SmallFramebuffersArePaintedAsTheHostPaintsThem) {
    Opened o = opened();
    ASSERT_TRUE(o.machine && o.bi != nullptr);
    // The pitch is in bytes: 40 pixels of 4 bytes in a pitch of 200 leave 40 bytes of padding in
    // each row, and 15 bits per pixel take 2 bytes, so 40 pixels fill 80. The last case starts 256
    // * 32 = 8192 bytes below the end of the address space, so its final row ends exactly there.
    const Case cases[] = {
        {"32 bpp", with_framebuffer(0xFD000000, 256, 64, 32, 32, 1)},
        {"32 bpp BGR, pitch past the row",
         with_framebuffer(0xFD000000, 200, 40, 48, 32, 1, {0, 8, 8, 8, 16, 8})},
        {"24 bpp", with_framebuffer(0xC0000000, 120, 40, 32, 24, 1)},
        {"16 bpp", with_framebuffer(0xFD000000, 96, 48, 16, 16, 1, {11, 5, 5, 6, 0, 5})},
        {"15 bpp BGR", with_framebuffer(0xFD000000, 80, 40, 16, 15, 1, {0, 5, 5, 5, 10, 5})},
        {"fields of 10 bits",
         with_framebuffer(0xFD000000, 256, 64, 32, 32, 1, {20, 10, 10, 10, 0, 10})},
        {"text, 5 x 3", with_framebuffer(0xB8000, 10, 5, 3, 16, 2)},
        {"text, 80 x 25", with_framebuffer(0xB8000, 160, 80, 25, 16, 2)},
        {"ending at 4 GiB",
         with_framebuffer(emulator::ADDRESS_SPACE_END - u64{256} * 32, 256, 64, 32, 32, 1)},
    };
    for (const Case& c : cases) {
        // One machine serves all the runs, so each must also be unaffected by what the one before
        // left behind.
        for (const emulator::Undefined& undefined : {emulator::QUIET_HAND_OVER, HOSTILE}) {
            const DifferentialInput input{
                {MAGIC, AT, c.blob, static_cast<u32>(c.blob.size())}, undefined, {}};
            EXPECT_EQ(compare_screen_runs(*o.machine, o.image, *o.bi, input), "") << c.name;
            // Not a comparison of two blank screens: the text is there.
            const emulator::Grant grant = emulator::framebuffer_grant(o.image, c.blob, AT);
            ASSERT_TRUE(small_enough(o.image, c.blob, AT)) << c.name;
            // Still the memory of the image's run inside compare_screen_runs, since nothing has
            // run on the machine since.
            const std::vector<u8> painted =
                emulator::granted_memory(*o.machine, grant.start, grant.end - grant.start);
            EXPECT_GT(std::count_if(painted.begin(), painted.end(), [](u8 b) { return b != 0; }), 0)
                << c.name;
        }
    }
}

// A fuzz input is placed whole, past the total size its structure
// declares: those bytes are the boot information's as much as the rest. A
// framebuffer over them is refused; one right after them is granted.
TEST(DifferentialScreen, TheGrantKeepsClearOfEveryByteThePlacedInputHolds) {
    const emulator::ImageOrError loaded = emulator::load_image(KESTRUNE_SCREEN_IMAGE);
    ASSERT_TRUE(loaded.image.has_value()) << loaded.error;
    constexpr u64 PLACED = 0x4000;
    struct Row {
        const char* name;
        u64 address;
        const char* refusal;  // empty: granted
    };
    for (const Row& row : {Row{"over the bytes past the total size", AT + 0x1000,
                               "it overlaps the boot information"},
                           Row{"right after the placed bytes", AT + PLACED, ""}}) {
        Bytes blob = with_framebuffer(row.address, 256, 64, 32, 32, 1);
        ASSERT_LT(blob.size(), 0x1000u);
        blob.resize(PLACED, 0xA5);
        const emulator::Grant grant = emulator::framebuffer_grant(*loaded.image, blob, AT);
        EXPECT_EQ(grant.refusal, row.refusal) << row.name;
        EXPECT_EQ(grant.granted(), *row.refusal == '\0') << row.name;
    }
}

// A quiet run of `blob` at AT that may write [start, end).
emulator::Outcome granted_run(Opened& o, const Bytes& blob, u64 limit, u64 start, u64 end) {
    return emulator::run(
        *o.machine,
        {MAGIC, static_cast<u32>(AT), blob, emulator::QUIET_HAND_OVER, limit, {}, start, end});
}

TEST(DifferentialScreen, AGrantOneByteShortAtEitherEndCatchesTheWrite) {
    Opened o = opened();
    ASSERT_TRUE(o.machine && o.bi != nullptr);
    // Every pixel of this screen is painted, black or not, by the clear.
    const Bytes blob = with_framebuffer(0xFD000000, 256, 64, 32, 32, 1);
    const emulator::Grant grant = emulator::framebuffer_grant(o.image, blob, AT);
    ASSERT_TRUE(grant.granted()) << grant.refusal;
    // A row of 64 pixels of 4 bytes fills the pitch of 256, so the region has no padding and its
    // first and last bytes both belong to pixels.
    ASSERT_EQ(grant.end - grant.start, 256u * 32u);
    // Computed as for a full grant and used for the shortened ones too, so that the run can get as
    // far as the last pixel before the limit ends it.
    const u64 limit = emulator::default_instruction_limit(blob.size()) +
                      emulator::screen_instruction_allowance(grant.framebuffer, true, blob.size());
    struct Short {
        u64 start;
        u64 end;
        u64 caught;
    };
    // A write is reported at its first byte, not at the first byte outside the range. With the end
    // one byte short, the last pixel's 4-byte write is the one caught, so the address is grant.end
    // - 4 although only its final byte lies outside. The empty range catches the very first write.
    for (const Short& s :
         {Short{grant.start + 1, grant.end, grant.start},
          Short{grant.start, grant.end - 1, grant.end - 4}, Short{0, 0, grant.start}}) {
        const emulator::Outcome outcome = granted_run(o, blob, limit, s.start, s.end);
        EXPECT_EQ(outcome.ending, emulator::Ending::StrayWrite) << emulator::describe(outcome);
        EXPECT_EQ(outcome.address, s.caught) << emulator::describe(outcome);
    }
    // The control: with the same blob and limit, the full range halts, so the stops above come
    // from the missing bytes alone.
    const emulator::Outcome whole = granted_run(o, blob, limit, grant.start, grant.end);
    EXPECT_EQ(whole.ending, emulator::Ending::Halted) << emulator::describe(whole);
}

}  // namespace
