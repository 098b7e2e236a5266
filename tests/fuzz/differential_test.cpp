// The differential comparison itself: captured and hand-made boot
// information under quiet and hostile hand-overs agree between the host
// build and the emulated image, a changed image is caught, and records are
// compared as the image holds them, in 32 bits.
#include <gtest/gtest.h>

#include <string>

#include "builder.hpp"
#include "differential.hpp"
#include "fixtures.hpp"
#include "image_record.hpp"
#include "multiboot2.hpp"

namespace {

using namespace kestrune;
using namespace kestrune::fuzz;

constexpr u32 MAGIC = multiboot2::MULTIBOOT2_BOOTLOADER_MAGIC;

// A load that fails marks the test as failed but does not stop it: gtest's ASSERT macros cannot be
// used in a function that returns a value, so the caller goes on with an empty Image. Callers that
// index into the segments therefore check them first.
emulator::Image built_image(const char* path = KESTRUNE_IMAGE) {
    emulator::ImageOrError loaded = emulator::load_image(path);
    EXPECT_TRUE(loaded.image.has_value()) << loaded.error;
    return loaded.image.value_or(emulator::Image{});
}

namespace fx = testing_fixtures;
using testing_fixtures::fixture;

constexpr u64 BIOS = fx::GRUB_BIOS.address;

// One comparison on a machine opened for this call alone, so no state or learnt code passes from
// one comparison to the next. The result is compare_runs' description of the first difference, and
// empty means agreement. Passing the image by reference lets the tests hand in a patched copy.
std::string compared(const emulator::Image& image, const emulator::Undefined& undefined,
                     u64 address, const Bytes& blob, u32 magic = MAGIC,
                     const emulator::Com1Setup& com1 = {}) {
    emulator::MachineOrError opened = emulator::open_machine(image);
    EXPECT_TRUE(opened.machine) << opened.error;
    const emulator::Symbol* bi = emulator::find_symbol(image, BI_SYMBOL);
    EXPECT_NE(bi, nullptr);
    if (!opened.machine || bi == nullptr) {
        // Not empty on purpose of the callers' check: they compare the result with "", so a
        // machine or record symbol that is missing cannot pass for agreement.
        return "no machine";
    }
    const DifferentialInput input{
        {magic, address, blob, static_cast<u32>(blob.size())}, undefined, com1};
    // Off is the one behaviour that leaves COM1 out of the comparison. An absent or stuck UART
    // still switches it on, and then the expected text is nothing at all.
    return compare_runs(*opened.machine, *bi, input, com1.behaviour != emulator::Com1::Off);
}

TEST(Differential, CapturesAndHandMadeStructuresAgreeUnderAnyHandOver) {
    const emulator::Image image = built_image();
    struct Case {
        std::string name;
        u64 address;
        Bytes blob;
    };
    Bytes minimal = structure();
    add_end(minimal);
    // Address 0 in this table is a marker, not a place to put the structure: the loop below
    // replaces it once the blob's length is known.
    std::vector<Case> cases = {
        {"grub-bios", BIOS, fixture(fx::GRUB_BIOS.bin)},
        {"grub-efi-x86_64", fx::GRUB_EFI_X86_64.address, fixture(fx::GRUB_EFI_X86_64.bin)},
        {"grub-efi-x86_64-indexed", fx::GRUB_EFI_X86_64_INDEXED.address,
         fixture(fx::GRUB_EFI_X86_64_INDEXED.bin)},
        {"grub-like, ending at 4 GiB", 0, grub_like()},
        {"minimal, ending at 4 GiB", 0, finished(minimal)},
    };
    for (Case& c : cases) {
        if (c.address == 0) {
            // Puts the structure's last byte at the last address below 4 GiB. The minimal
            // structure is 16 bytes long, so it goes to 0xFFFFFFF0, and the address just past it
            // no longer fits in 32 bits, which exercises the end-of-structure arithmetic of the
            // image.
            c.address = emulator::ADDRESS_SPACE_END - c.blob.size();
        }
    }
    for (const Case& c : cases) {
        emulator::Undefined stack_inside = HOSTILE;
        // ESP points 4 bytes into the boot information. An image that pushed anything before
        // loading a stack of its own would overwrite the structure it is about to read. For the
        // minimal structure at 0xFFFFFFF0 this gives 0xFFFFFFF4.
        stack_inside.esp = static_cast<u32>(c.address + 4);
        for (const emulator::Undefined& undefined :
             {emulator::QUIET_HAND_OVER, HOSTILE, stack_inside}) {
            EXPECT_EQ(compared(image, undefined, c.address, c.blob), "")
                << c.name << ", esp " << undefined.esp;
        }
    }
    // A magic other than MAGIC, with a structure that is otherwise good: the two builds must also
    // agree on how they turn a hand-over down.
    EXPECT_EQ(compared(image, HOSTILE, 0x10000, finished(minimal), 0x2BADB002), "");
}

// Every behaviour of COM1 the serial console meets, through the prefix
// as the fuzzer reads it.
const emulator::Com1Setup UARTS[] = {{emulator::Com1::Ready, 1},
                                     {emulator::Com1::Absent, 1},
                                     {emulator::Com1::Stuck, 1},
                                     {emulator::Com1::Slow, 2},
                                     {emulator::Com1::Slow, 257}};

TEST(Differential, TheSerialImageAgreesAndCopiesTheStreamToComOneUnderAnyUart) {
    const emulator::Image image = built_image(KESTRUNE_SERIAL_IMAGE);
    ASSERT_TRUE(has_serial_console(image));
    // The negative half matters as much as the positive one: a check that said yes to any image
    // would let this test run on one without the serial code.
    ASSERT_FALSE(has_serial_console(built_image()));
    struct Case {
        std::string name;
        u64 address;
        Bytes blob;
    };
    Bytes minimal = structure();
    add_end(minimal);
    const std::vector<Case> cases = {
        {"grub-bios", BIOS, fixture(fx::GRUB_BIOS.bin)},
        {"grub-efi-ia32", 0x1000, fixture(fx::GRUB_EFI_IA32.bin)},
        {"grub-like, ending at 4 GiB", emulator::ADDRESS_SPACE_END - grub_like().size(),
         grub_like()},
        {"minimal, high", 0xC0000000, finished(minimal)},
    };
    for (const Case& c : cases) {
        for (const emulator::Com1Setup& uart : UARTS) {
            // Through the prefix and back, as the fuzzer gets it.
            const Bytes input = encode_differential(HOSTILE, encode_at(c.address, c.blob), uart);
            const std::optional<DifferentialInput> decoded =
                decode_differential(input.data(), input.size());
            ASSERT_TRUE(decoded.has_value());
            EXPECT_EQ(decoded->com1.behaviour, uart.behaviour);
            // The prefix stores the slow count less 2 in one byte, so the counts 2 and 257 become
            // 0 and 255, the two ends of its range. The other behaviours have to come back with a
            // count of 1.
            EXPECT_EQ(decoded->com1.every, uart.every);
            // Just the UART setup is taken from the decoded input. The registers come from this
            // loop, so the quiet hand-over is run too, although the prefix above was encoded from
            // HOSTILE.
            for (const emulator::Undefined& undefined : {emulator::QUIET_HAND_OVER, HOSTILE}) {
                EXPECT_EQ(compared(image, undefined, c.address, c.blob, MAGIC, decoded->com1), "")
                    << c.name << ", COM1 " << static_cast<int>(uart.behaviour) << " every "
                    << uart.every << ", esp " << undefined.esp;
            }
        }
    }
}

// The machine makes a run on its fast engine once its counted engine has
// seen the code: every figure of the outcome must be the same either way.
struct Engines {
    std::string name;
    const char* image;
    u64 address;
    Bytes blob;
    emulator::Undefined undefined;
    emulator::Com1Setup com1;
    u64 limit;  // 0: the default
};

// The first outcome is the yardstick and the second is held against it. The parameter names fit
// the usual call, but the limit test below also passes two outcomes of the counted engine. The
// checks are EXPECTs, so one call reports all figures that differ, not just the first.
void expect_same_outcome(const emulator::Outcome& counted, const emulator::Outcome& fast,
                         const std::string& name) {
    EXPECT_EQ(fast.ending, counted.ending) << name;
    EXPECT_EQ(fast.console, counted.console) << name;
    EXPECT_EQ(fast.instructions, counted.instructions) << name;
    EXPECT_EQ(fast.port_writes, counted.port_writes) << name;
    EXPECT_EQ(fast.eip, counted.eip) << name;
    EXPECT_EQ(fast.address, counted.address) << name;
    EXPECT_EQ(fast.com1, counted.com1) << name;
    EXPECT_EQ(fast.com1_status_reads, counted.com1_status_reads) << name;
    EXPECT_EQ(fast.com1_registers.divisor, counted.com1_registers.divisor) << name;
    EXPECT_EQ(fast.com1_registers.line_control, counted.com1_registers.line_control) << name;
}

TEST(Differential, TheFastEngineCountsAsTheCountedEngine) {
    Bytes minimal = structure();
    add_end(minimal);
    const Bytes bios = fixture(fx::GRUB_BIOS.bin);
    emulator::Undefined stack_inside = HOSTILE;
    stack_inside.esp = static_cast<u32>(BIOS + 4);
    const std::vector<Engines> cases = {
        {"grub-bios", KESTRUNE_IMAGE, BIOS, bios, emulator::QUIET_HAND_OVER, {}, 0},
        {"grub-bios, hostile", KESTRUNE_IMAGE, BIOS, bios, HOSTILE, {}, 0},
        {"grub-bios, stack inside", KESTRUNE_IMAGE, BIOS, bios, stack_inside, {}, 0},
        {"grub-efi",
         KESTRUNE_IMAGE,
         fx::GRUB_EFI_X86_64.address,
         fixture(fx::GRUB_EFI_X86_64.bin),
         emulator::QUIET_HAND_OVER,
         {},
         0},
        {"minimal", KESTRUNE_IMAGE, 0x10000, finished(minimal), HOSTILE, {}, 0},
        {"grub-like", KESTRUNE_IMAGE, 0x10000, grub_like(), emulator::QUIET_HAND_OVER, {}, 0},
        {"serial, ready", KESTRUNE_SERIAL_IMAGE, BIOS, bios, HOSTILE, UARTS[0], 0},
        {"serial, stuck", KESTRUNE_SERIAL_IMAGE, BIOS, bios, emulator::QUIET_HAND_OVER, UARTS[2],
         0},
        {"serial, slow", KESTRUNE_SERIAL_IMAGE, BIOS, bios, emulator::QUIET_HAND_OVER, UARTS[4], 0},
    };
    for (const Engines& c : cases) {
        const emulator::Image image = built_image(c.image);
        emulator::MachineOrError opened = emulator::open_machine(image);
        ASSERT_TRUE(opened.machine) << opened.error;
        // A limit of 0 asks for the default, which is worked out from the blob's size and the
        // UART, since the polling of a UART costs instructions too.
        const u64 limit =
            c.limit != 0 ? c.limit : emulator::default_instruction_limit(c.blob.size(), c.com1);
        const emulator::HandOver hand_over{
            MAGIC, static_cast<u32>(c.address), c.blob, c.undefined, limit, c.com1};
        // The order carries the test: the same hand-over is run twice on one machine, first by the
        // counted engine, which sees the code, then by the fast one. A new machine for the second
        // run would use the counted engine again and compare it with itself, which the two run
        // counts rule out.
        const emulator::Outcome counted = emulator::run(*opened.machine, hand_over);
        EXPECT_EQ(counted.ending, emulator::Ending::Halted) << c.name;
        EXPECT_EQ(emulator::machine_runs(*opened.machine).counted, 1u) << c.name;
        const emulator::Outcome fast = emulator::run(*opened.machine, hand_over);
        EXPECT_EQ(emulator::machine_runs(*opened.machine).fast, 1u) << c.name;
        expect_same_outcome(counted, fast, c.name);
    }
}

TEST(Differential, RunsTheFastEngineCannotFinishAreTheCountedEngines) {
    // Out of instructions halfway, and right before the final cli; hlt:
    // the fast engine gives both up, and the counted engine finds where
    // the limit runs out. With one instruction fewer than the run's, the
    // halt is the one past the limit and ends the run all the same.
    const emulator::Image image = built_image();
    emulator::MachineOrError opened = emulator::open_machine(image);
    ASSERT_TRUE(opened.machine) << opened.error;
    const Bytes bios = fixture(fx::GRUB_BIOS.bin);
    emulator::HandOver hand_over{MAGIC, static_cast<u32>(BIOS), bios, emulator::QUIET_HAND_OVER,
                                 emulator::default_instruction_limit(bios.size())};
    // The full run measures the length that the limits below are cut from, the final hlt included.
    // If it took 1000 instructions, limits of 500 and 998 end in NoHalt, while 999 and 1000 still
    // end in a halt.
    const emulator::Outcome whole = emulator::run(*opened.machine, hand_over);
    ASSERT_EQ(whole.ending, emulator::Ending::Halted);
    for (const u64 limit : {whole.instructions / 2, whole.instructions - 2}) {
        hand_over.instruction_limit = limit;
        const emulator::Outcome first = emulator::run(*opened.machine, hand_over);
        // The machine has already seen this code, yet the repeat is the counted engine's as well,
        // because the fast engine gives up a run that meets its limit. Both must stop at exactly
        // the same instruction.
        const emulator::Outcome again = emulator::run(*opened.machine, hand_over);
        EXPECT_EQ(first.ending, emulator::Ending::NoHalt) << limit;
        EXPECT_EQ(first.instructions, limit);
        expect_same_outcome(first, again, "limit " + std::to_string(limit));
    }
    for (const u64 limit : {whole.instructions - 1, whole.instructions}) {
        hand_over.instruction_limit = limit;
        // Compared with the full run, instruction count included: with a limit one short, the
        // outcome still reports the full length, one more than the limit.
        expect_same_outcome(whole, emulator::run(*opened.machine, hand_over),
                            "limit " + std::to_string(limit));
    }
    // The counts cover the machine's whole life: 1 full run, 2 limits run twice and the limit one
    // short make 6. The single fast run is the one with the full length as its limit. A run the
    // fast engine gives up is not counted as fast.
    const emulator::MachineRuns runs = emulator::machine_runs(*opened.machine);
    EXPECT_EQ(runs.counted, 6u);  // the first, the four short, the one the halt ends
    EXPECT_EQ(runs.fast, 1u);
}

TEST(Differential, TheFastEngineCatchesWhatTheCountedEngineCatches) {
    // The misbehaving stand-in, in both its layouts. Each misbehaviour is
    // first made where it is allowed (the byte past the structure is the
    // image's first, the byte below it the image's last, the structure lies
    // in the writable segment, where that holds its first 8 bytes): the
    // counted engine learns its blocks and the run halts. Made again where it is not, the run is
    // the fast engine's: a check it missed would show as a halt.
    struct Misbehaviour {
        u32 behaviour;
        emulator::Ending ending;
    };
    const Misbehaviour cases[] = {
        {1, emulator::Ending::StrayRead},   // the byte past the structure, on its page
        {2, emulator::Ending::StrayRead},   // the byte below it, on its page
        {3, emulator::Ending::StrayWrite},  // into the structure
    };
    for (const char* path : {KESTRUNE_MISBEHAVING, KESTRUNE_MISBEHAVING_PAGED}) {
        const emulator::Image image = built_image(path);
        // front() and back() below are undefined on an empty vector, and built_image returns an
        // image without segments when loading fails.
        ASSERT_FALSE(image.segments.empty()) << path;
        // Stays 0 when no writable segment has at least 8 bytes, and the loop over the cases takes
        // that as a reason to skip. With several that fit, the last one is used.
        u32 writable = 0;
        for (const emulator::Segment& segment : image.segments) {
            if (segment.writable && segment.memory_size >= 8) {
                writable = static_cast<u32>(segment.address);
            }
        }
        // Addresses in the order of `cases`. The 16 is the length of the blob below and must
        // change with it: with a first segment at 0x100000 the blob fills 0xFFFF0 to 0xFFFFF, and
        // the byte past it is the segment's first. For the second case the blob starts where the
        // last segment ends, so the byte below it belongs to the image.
        const u32 allowed[] = {static_cast<u32>(image.segments.front().address - 16),
                               static_cast<u32>(image.segments.back().end()), writable};
        for (usize i = 0; i < std::size(cases); ++i) {
            const Misbehaviour& c = cases[i];
            if (allowed[i] == 0) {
                continue;  // the shared layout's writable segment holds 4 bytes
            }
            const std::string name =
                std::string(path) + ", behaviour " + std::to_string(c.behaviour);
            // A total size of 16, a zero word, then a tag of size 8 whose type field, at byte 8,
            // carries the number of the behaviour asked for.
            const Bytes blob = {16, 0, 0, 0, 0, 0, 0, 0, static_cast<u8>(c.behaviour),
                                0,  0, 0, 8, 0, 0, 0};
            emulator::MachineOrError opened = emulator::open_machine(image);
            ASSERT_TRUE(opened.machine) << opened.error;
            const emulator::HandOver taught{MAGIC, allowed[i], blob, emulator::QUIET_HAND_OVER,
                                            10000};
            ASSERT_EQ(emulator::run(*opened.machine, taught).ending, emulator::Ending::Halted)
                << name;
            // Repeated on purpose: the first run teaches the machine the code, the second is made
            // by the fast engine, as the next check confirms. Without it, the run below could be
            // the counted engine's first look and prove nothing about the fast one.
            ASSERT_EQ(emulator::run(*opened.machine, taught).ending, emulator::Ending::Halted)
                << name;
            ASSERT_EQ(emulator::machine_runs(*opened.machine).fast, 1u) << name;
            // 0x10800 lies in the middle of a 4 KiB page, so the bytes at 0x107FF and 0x10810
            // share the structure's page. A check that worked by whole pages would let both reads
            // through.
            const emulator::HandOver caught{MAGIC, 0x10800, blob, emulator::QUIET_HAND_OVER, 10000};
            const emulator::Outcome fast = emulator::run(*opened.machine, caught);
            EXPECT_EQ(fast.ending, c.ending) << name;
            // Still the one taught run. Had the fast engine carried the misbehaviour through to a
            // halt, the count would be 2.
            EXPECT_EQ(emulator::machine_runs(*opened.machine).fast, 1u) << name;
            // The same run on a machine of its own, the counted engine's.
            emulator::MachineOrError fresh = emulator::open_machine(image);
            ASSERT_TRUE(fresh.machine) << fresh.error;
            expect_same_outcome(emulator::run(*fresh.machine, caught), fast, name);
        }
    }
}

TEST(Differential, ComOneOtherThanTheTerminalTextIsCaught) {
    emulator::Image image = built_image(KESTRUNE_SERIAL_IMAGE);
    // The serial console's space for a zero byte (push $0x20; pop %ebp)
    // made a '.': the debug console stays the same, COM1 does not.
    const std::string space{"\x6a\x20\x5d", 3};
    usize patches = 0;
    for (emulator::Segment& segment : image.segments) {
        const std::string bytes(segment.bytes.begin(), segment.bytes.end());
        // The search runs over a copy of the bytes, so patching the segment does not disturb it. A
        // segment that is not executable is left at once, since the same three bytes in data would
        // not be the instruction.
        for (usize at = bytes.find(space); segment.executable && at != std::string::npos;
             at = bytes.find(space, at + 1)) {
            // The byte after the opcode is the value pushed, so replacing it changes the character
            // sent and leaves the code's length and flow as they were.
            segment.bytes[at + 1] = '.';
            ++patches;
        }
    }
    // Exactly one match shows that the pattern found the intended instruction: none would leave
    // the image unchanged, and a second would alter code this test is not about.
    ASSERT_EQ(patches, 1u);
    // The test needs a capture whose console stream holds a zero byte; without one the patched
    // instruction would have no effect on COM1.
    const Bytes blob = fixture(fx::GRUB_BIOS.bin);
    const std::string difference =
        compared(image, emulator::QUIET_HAND_OVER, BIOS, blob, MAGIC, {emulator::Com1::Ready, 1});
    // rfind with position 0 tests for a prefix. The wording pins the difference to COM1, so a
    // change in the debug console's bytes would fail here.
    EXPECT_EQ(difference.rfind("COM1 differs from the stream's terminal text from byte ", 0), 0u)
        << difference;
    // Absent, COM1 gets nothing either way.
    EXPECT_EQ(
        compared(image, emulator::QUIET_HAND_OVER, BIOS, blob, MAGIC, {emulator::Com1::Absent, 1}),
        "");
}

TEST(Differential, AnImageThatSaysOtherwiseIsCaught) {
    emulator::Image image = built_image();
    bool patched = false;
    for (emulator::Segment& segment : image.segments) {
        const std::string bytes(segment.bytes.begin(), segment.bytes.end());
        const usize at = bytes.find("[DEBUG] ");
        if (!segment.executable && !segment.writable && at != std::string::npos) {
            // Index 6 of "[DEBUG] " is the closing bracket, so the image prints "[DEBUGX "
            // instead. Overwriting a byte in place keeps the string's length and the addresses of
            // what follows.
            segment.bytes[at + 6] = 'X';
            patched = true;
        }
    }
    ASSERT_TRUE(patched);
    Bytes minimal = structure();
    add_end(minimal);
    const std::string difference =
        compared(image, emulator::QUIET_HAND_OVER, 0x10000, finished(minimal));
    // The patched text opens the stream: bytes 0 to 5, "[DEBUG", still agree, and the first
    // difference is the bracket at byte 6.
    EXPECT_NE(difference.find("console bytes differ from byte 6"), std::string::npos) << difference;
}

TEST(Differential, RecordsAreComparedInThirtyTwoBits) {
    multiboot2::BootInfo host = multiboot2::EMPTY_BOOT_INFO;
    host.cmdline = {true, {usize{1} << 32, 0}};  // just past the last byte: 0 in the image
    multiboot2::BootInfo image = multiboot2::EMPTY_BOOT_INFO;
    image.cmdline = {true, {0, 0}};
    EXPECT_EQ(tools::record_difference(host, image), "");

    struct Case {
        const char* field;
        void (*change)(multiboot2::BootInfo&);
    };
    // A single field is changed per row. The values are changed with `present` left alone, so they
    // are compared whether or not they are marked present. The framebuffer address is a true
    // 64-bit field: cut to 32 bits as cmdline.address is, 2^32 would become 0 and the change would
    // go unseen.
    const Case cases[] = {
        {"mem_lower.present", [](multiboot2::BootInfo& bi) { bi.mem_lower.present = true; }},
        {"cmdline.address", [](multiboot2::BootInfo& bi) { bi.cmdline.value.address = 1; }},
        {"memory_map.entry_count",
         [](multiboot2::BootInfo& bi) { bi.memory_map.value.entry_count = 2; }},
        {"framebuffer_info.address",
         [](multiboot2::BootInfo& bi) { bi.framebuffer_info.value.address = u64{1} << 32; }},
        {"color_info.kind",
         [](multiboot2::BootInfo& bi) { bi.color_info.kind = multiboot2::RGBColor; }},
        {"color_info.blue_mask_size",
         [](multiboot2::BootInfo& bi) { bi.color_info.rgb.blue_mask_size = 8; }},
    };
    for (const Case& c : cases) {
        multiboot2::BootInfo changed = multiboot2::EMPTY_BOOT_INFO;
        c.change(changed);
        const std::string difference =
            tools::record_difference(multiboot2::EMPTY_BOOT_INFO, changed);
        // The description must start with the field's name, and the colon keeps a longer name with
        // the same beginning from matching.
        EXPECT_EQ(difference.rfind(std::string(c.field) + ":", 0), 0u)
            << c.field << ": " << difference;
    }
}

TEST(Differential, TheUndefinedPrefixDecodesAsWritten) {
    Bytes minimal = structure();
    add_end(minimal);
    const Bytes walk_input = encode_at(0x20000, finished(minimal));
    const Bytes input = encode_differential(HOSTILE, walk_input);
    ASSERT_EQ(input.size(), UNDEFINED_PREFIX_SIZE + walk_input.size());
    const std::optional<DifferentialInput> decoded =
        decode_differential(input.data(), input.size());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->hand_over.address, 0x20000u);
    const emulator::Undefined& u = decoded->undefined;
    EXPECT_EQ(u.ecx, HOSTILE.ecx);
    EXPECT_EQ(u.ebp, HOSTILE.ebp);
    // The prefix has bits for DF, AC and NT alone, so equality here also shows that decoding puts
    // back the constant 0x2 of HOSTILE's EFLAGS.
    EXPECT_EQ(u.eflags, HOSTILE.eflags);
    EXPECT_EQ(u.gdtr_base, HOSTILE.gdtr_base);
    EXPECT_EQ(u.idtr_limit, HOSTILE.idtr_limit);
    // ESP inside the structure: its address plus the value modulo its length.
    Bytes inside = input;
    // Replaces the ESP mode in bits 0-1 with 2 and keeps the EFLAGS bits above it.
    inside[0] = static_cast<u8>((inside[0] & ~3) | 2);
    inside[4] = 21;
    inside[5] = inside[6] = inside[7] = 0;
    // The value 21 is taken modulo the structure's 16 bytes, which leaves 5 and gives an ESP of
    // 0x20005, inside the structure.
    EXPECT_EQ(decode_differential(inside.data(), inside.size())->undefined.esp, 0x20000u + 21 % 16);
    // With 39 bytes the prefix itself is incomplete, and decoding must answer with no input
    // instead of reading past the end.
    EXPECT_FALSE(decode_differential(input.data(), UNDEFINED_PREFIX_SIZE - 1).has_value());
}

}  // namespace
