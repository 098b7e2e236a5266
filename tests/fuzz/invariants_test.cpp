// The fuzz target's decoding and its checker: well-formed and malformed runs
// pass, every kind of fault in a run is caught, and every crash input the
// fuzzer found replays clean.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "builder.hpp"
#include "input.hpp"
#include "invariants.hpp"
#include "multiboot2.hpp"

namespace {

using namespace kestrune;
using namespace kestrune::fuzz;

// What decoded inputs must carry as their magic unless the control byte selects the input's own.
constexpr u32 MAGIC = multiboot2::MULTIBOOT2_BOOTLOADER_MAGIC;

// Decodes an input the test expects to be valid. The helper returns a value, so it can't use a
// fatal assertion; a failed decode is recorded and an empty hand-over at address 0 returned
// instead, which keeps the optional from being read while empty.
HandOver decoded(const Bytes& input) {
    const std::optional<HandOver> hand_over = decode(input.data(), input.size());
    EXPECT_TRUE(hand_over.has_value());
    return hand_over.value_or(HandOver{0, 0, {}, 0});
}

// Reads the first four bytes as a little-endian number, so 4, 0, 0, 0 gives 4; the blob must hold
// at least four. Each byte is widened to u32 before its shift, since a byte of 0x80 or more
// shifted by 24 would reach the sign bit of an int.
u32 total_size_of(const Bytes& blob) {
    return static_cast<u32>(blob[0]) | static_cast<u32>(blob[1]) << 8 |
           static_cast<u32>(blob[2]) << 16 | static_cast<u32>(blob[3]) << 24;
}

TEST(Decode, PlacesTheStructureAsTheControlByteSays) {
    struct Case {
        const char* name;
        u8 control;
        // Its scale depends on the mode. Low placement counts 8-byte steps up from 0x1000,
        // near-top placement 8-byte steps down from the highest fit, and the anywhere mode
        // 256-byte steps from 0: 0x123456 becomes 0x12345600.
        u32 parameter;
        // The length matters near the top, where the start is rounded down to 8: 4 GiB less 13 is
        // 0xFFFFFFF3, which becomes 0xFFFFFFF0.
        usize body;
        u64 address;
    };
    // The low rows pin a 21-bit parameter: 0x1FE00 * 8 + 0x1000 is 0x100000, 0x1FFFFF gives the
    // highest start 0x1000FF8, and 0x200000 wraps back to 0x1000. The last row asks for 0xFFFFFF00
    // with 0x201 bytes, which would cross 4 GiB, so it moves down to 0xFFFFFDFF and then to the
    // multiple of 8 below.
    const Case cases[] = {
        {"lowest", PLACE_LOW, 0, 16, 0x1000},
        {"low mode 1", 1, 1, 16, 0x1008},
        {"one MiB", PLACE_LOW, 0x1FE00, 16, 0x100000},
        {"highest low", PLACE_LOW, 0x1FFFFF, 16, 0x1000FF8},
        {"low wraps", PLACE_LOW, 0x200000, 16, 0x1000},
        {"ends at 4 GiB", PLACE_NEAR_TOP, 0, 24, 0xFFFFFFE8},
        {"ends 8 below", PLACE_NEAR_TOP, 1, 24, 0xFFFFFFE0},
        {"odd length near top", PLACE_NEAR_TOP, 0, 13, 0xFFFFFFF0},
        {"anywhere", PLACE_ANYWHERE, 0x123456, 16, 0x12345600},
        {"anywhere not below 4 KiB", PLACE_ANYWHERE, 3, 16, 0x1000},
        {"anywhere, just fits", PLACE_ANYWHERE, 0xFFFFFF, 40, 0xFFFFFF00},
        {"anywhere moved under 4 GiB", PLACE_ANYWHERE, 0xFFFFFF, 0x201, 0xFFFFFDF8},
    };
    for (const Case& c : cases) {
        const HandOver h = decoded(encode(c.control, c.parameter, 0, Bytes(c.body, 0x77)));
        EXPECT_EQ(h.address, c.address) << c.name;
        EXPECT_EQ(h.address % 8, 0u) << c.name;
        // The sum is an exclusive end, so a structure may end exactly at the limit: 0xFFFFFFE8 +
        // 24 is 4 GiB itself.
        EXPECT_LE(h.address + h.blob.size(), ADDRESS_SPACE_END) << c.name;
        // The body is filled with 0x77, so a matching size shows that the size field was
        // overwritten with the real length.
        EXPECT_EQ(total_size_of(h.blob), c.body) << c.name;
        EXPECT_EQ(h.magic, MAGIC) << c.name;
    }
}

TEST(Decode, MagicLengthAndShortInputs) {
    EXPECT_EQ(decoded(encode(OWN_MAGIC, 0, 0xDEADBEEF, Bytes(16, 0))).magic, 0xDEADBEEFu);
    // Other bits set in the control byte must leave the supplied magic ignored.
    EXPECT_EQ(decoded(encode(0x04, 0, 0xDEADBEEF, Bytes(16, 0))).magic, MAGIC);
    EXPECT_EQ(decoded(encode(0x08, 0, 0xDEADBEEF, Bytes(16, 0))).magic, MAGIC);

    // A body too short for the size field is padded to four bytes, and the size then counts the
    // padding.
    const HandOver tiny = decoded(encode(0, 0, 0, Bytes{1}));
    EXPECT_EQ(tiny.blob, (Bytes{4, 0, 0, 0}));

    // Claiming past 4 GiB: padded to 8, ending at 4 GiB, the claim beyond it.
    const HandOver past =
        decoded(encode(PLACE_NEAR_TOP | CLAIMS_PAST_4GIB, 0x305, 0, Bytes(13, 1)));
    // The 13 bytes grow to 16 so that an aligned block can end exactly at 4 GiB. The claimed total
    // is 20, four bytes more than the blob really holds.
    EXPECT_EQ(past.blob.size(), 16u);
    EXPECT_EQ(past.address, ADDRESS_SPACE_END - 16);
    EXPECT_EQ(past.total_size, 16u + 1 + 3);
    EXPECT_EQ(total_size_of(past.blob), past.total_size);
    // The claim needs the near-top placement.
    EXPECT_EQ(decoded(encode(PLACE_LOW | CLAIMS_PAST_4GIB, 0x305, 0, Bytes(13, 1))).total_size,
              13u);

    // One byte less than the prefix is the longest input that must be refused.
    const Bytes short_input(PREFIX_SIZE - 1, 0);
    EXPECT_FALSE(decode(short_input.data(), short_input.size()).has_value());

    EXPECT_EQ(decoded(encode_at(0x10000, grub_like())).address, 0x10000u);
    // This address lies above 0x1000FF8, the highest the low placement reaches, so the encoder has
    // to use another mode for it.
    EXPECT_EQ(decoded(encode_at(0x7FFF0000, grub_like())).address, 0x7FFF0000u);
    const HandOver top = decoded(encode_at_top(grub_like()));
    EXPECT_EQ(top.address + top.blob.size(), ADDRESS_SPACE_END);
}

// Structures, well-formed and not, on which the kernel is correct: the
// checker must find nothing, wherever they lie.
std::vector<std::pair<const char*, Bytes>> structures() {
    std::vector<std::pair<const char*, Bytes>> made;
    made.emplace_back("grub-like", grub_like());
    Bytes minimal = structure();
    add_end(minimal);
    made.emplace_back("minimal", finished(minimal));
    // One byte below 16, the room an 8-byte header and an 8-byte end tag need.
    made.emplace_back("short total", Bytes{15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    Bytes open = structure();
    add_tag(open, 4, meminfo_payload(1, 2));
    made.emplace_back("no end tag", finished(open));
    Bytes jump = structure();
    add_tag(jump, 3, 64, {});  // jumps over the end tag inside it
    add_end(jump);
    made.emplace_back("size jumps over the end tag", finished(jump));
    Bytes bad_end = structure();
    add_tag(bad_end, 0, 16, Bytes(8, 0));
    made.emplace_back("end tag of 16", finished(bad_end));
    Bytes zero = structure();
    // With an entry size of 0, a walk over the entries would never advance, and a count could not
    // be had by division.
    add_tag(zero, 6, mmap_payload(0, 0, 0));
    add_end(zero);
    made.emplace_back("memory map entry size 0", finished(zero));
    Bytes empty = structure();
    add_tag(empty, 6, mmap_payload(24, 0, 0));
    add_end(empty);
    made.emplace_back("memory map without entries", finished(empty));
    Bytes fb3 = structure();
    add_tag(fb3, 8, framebuffer_payload(0xB8000, 160, 80, 25, 16, 3));
    add_end(fb3);
    made.emplace_back("framebuffer type 3", finished(fb3));
    Bytes unknown0 = structure();
    // The size is smaller than the tag's own 8-byte header; a walk that simply added it would stay
    // on this tag forever.
    add_tag(unknown0, 42, 0, {});
    add_end(unknown0);
    made.emplace_back("unknown tag of size 0", finished(unknown0));
    Bytes cut_map = structure();
    // The tag claims 16 + 96 = 112 bytes but carries 40, so it runs past the end of the structure.
    add_tag(cut_map, 6, 16 + 24 * 4, mmap_payload(24, 0, 1));  // three entries missing
    made.emplace_back("memory map cut by the end", finished(cut_map));
    Bytes unterminated = structure();
    // All 8 payload bytes are text, so the tag holds no terminator. The next zero byte belongs to
    // the end tag behind it.
    add_tag(unterminated, 1, 16, Bytes(8, 'x'));
    add_end(unterminated);
    made.emplace_back("command line without zero", finished(unterminated));
    return made;
}

TEST(Check, CorrectRunsPassEverywhere) {
    for (const auto& [name, blob] : structures()) {
        // Each structure is run low in memory, ending at 4 GiB, with a foreign magic, and with a
        // total size claiming more than is there. The last two turn even a well-formed structure
        // into a malformed hand-over.
        for (const Bytes& input :
             {encode_at(0x10000, blob), encode_at_top(blob), encode(OWN_MAGIC, 0, 0x2BADB002, blob),
              encode(PLACE_NEAR_TOP | CLAIMS_PAST_4GIB, 0x4000, 0, blob)}) {
            const HandOver h = decoded(input);
            EXPECT_EQ(check(h, run_and_observe(h)), "")
                << name << " at 0x" << std::hex << h.address;
        }
    }
}

TEST(Check, TalliesTheRowsARunGoesThrough) {
    Tally tally{};
    const HandOver grub = decoded(encode_at_top(grub_like()));
    // The counts below mean something only if the run passes, so a breach ends the test here.
    ASSERT_EQ(check(grub, run_and_observe(grub), &tally), "");
    for (Row row : {ROW_CMDLINE, ROW_NAME, ROW_MEMINFO, ROW_BOOTDEV, ROW_MMAP, ROW_FB, ROW_END,
                    PATH_REPORT_RGB, PATH_ENDS_AT_4GIB}) {
        EXPECT_EQ(tally.hits[row], 1u) << row_name(row);
    }
    EXPECT_EQ(tally.hits[ROW_UNKNOWN], 2u);
    EXPECT_EQ(tally.hits[ROW_MMAP_SIZE], 0u);
    EXPECT_EQ(tally.hits[PATH_OVERRUN], 0u);
}

// Every kind of fault, made by hand in an otherwise correct run: the checker
// must name it.
TEST(Check, CatchesEveryKindOfFault) {
    const HandOver h = decoded(encode_at(0x20000, grub_like()));
    const Observed good = run_and_observe(h);
    ASSERT_EQ(check(h, good), "");
    const u64 start = h.address;
    const u64 end = h.address + h.blob.size();

    struct Case {
        const char* name;
        std::function<void(Observed&)> fault;
        // A part of the message the checker must give. As it reports only the first breach, a
        // fault that breaks several rules must still be named by this one.
        const char* named;
    };
    const Case cases[] = {
        {"stray read",
         [&](Observed& o) {
             o.stray = host::StrayRead{end, 4};
         },
         "outside the structure"},
        {"no halt", [](Observed& o) { o.halts = 0; }, "0 halts"},
        {"write into the structure", [](Observed& o) { o.memory_after[40] ^= 1; },
         "changed at offset 40"},
        {"other port", [](Observed& o) { o.ports[3] = 0x80; }, "went to port 0x80"},
        {"unfinished line", [](Observed& o) { o.console.pop_back(); }, "ends inside a line"},
        {"lines run together", [](Observed& o) { o.console.erase(o.console.find('\n'), 1); },
         "second level prefix"},
        {"line without prefix", [](Observed& o) { o.console.insert(0, "oops\n"); },
         "no level prefix"},
        {"fatal line not last", [](Observed& o) { o.console += "[DEBUG] more\n"; },
         "not the last line"},
        {"second fatal line", [](Observed& o) { o.console += "[FATAL] again\n"; },
         "not the last line"},
        {"unbounded output", [](Observed& o) { o.console.append(100000, '\n'); },
         "above its bound"},
        {"string outside",
         [&](Observed& o) { o.record.cmdline.value.address = static_cast<usize>(end - 2); },
         "the command line"},
        {"map beyond the structure",
         [](Observed& o) { o.record.memory_map.value.entry_count += 1000; }, "memory map"},
        {"palette beyond the structure",
         [&](Observed& o) {
             // Kind and framebuffer type change together, so the mismatch between them is not what
             // gets reported. Three colours of 3 bytes starting 3 bytes before the end leave 6
             // bytes outside.
             o.record.color_info.kind = multiboot2::Palette;
             o.record.framebuffer_info.value.fb_type = 0;
             o.record.color_info.palette = {3, static_cast<usize>(end - 3)};
         },
         "the palette"},
        {"colour without framebuffer",
         [](Observed& o) { o.record.framebuffer_info.present = false; }, "without a framebuffer"},
        {"colour kind not the type",
         [](Observed& o) { o.record.color_info.kind = multiboot2::EGAText; }, "for a framebuffer"},
        {"a wrong digit in a tag line",
         [](Observed& o) {
             const usize at = o.console.find("Tag length is ");
             // The text searched for is 14 characters long, and 9 further is the tenth character
             // of the printed value. Flipping its lowest bit turns an 8 into a 9 and keeps the
             // line's length.
             o.console[at + 14 + 9] ^= 1;
         },
         "tag length line"},
        {"string cut before its zero", [](Observed& o) { o.record.cmdline.value.length -= 1; },
         "before its zero byte"},
        {"string over its zero", [](Observed& o) { o.record.cmdline.value.length += 1; },
         "command line"},
        {"memory value", [](Observed& o) { o.record.mem_upper.value += 1; },
         "basic memory information differs"},
        {"map not the tag's", [](Observed& o) { o.record.memory_map.value.entry_count -= 1; },
         "memory map differs"},
        {"framebuffer field", [](Observed& o) { o.record.framebuffer_info.value.pitch += 4; },
         "framebuffer differs"},
        {"name lost", [](Observed& o) { o.record.bootloader_name.present = false; },
         "lacks the boot loader name"},
        {"no final stop", [](Observed& o) { o.console.resize(o.console.rfind("[FATAL] ")); },
         "ends where the fatal line"},
    };
    for (const Case& c : cases) {
        // Every case starts from a fresh copy, so faults don't add up.
        Observed bad = good;
        c.fault(bad);
        const std::string breach = check(h, bad);
        // An empty answer, meaning nothing was found, fails here too, because no expected text is
        // empty.
        EXPECT_NE(breach.find(c.named), std::string::npos)
            << c.name << ": the checker said \"" << breach << "\"";
    }
    (void)start;
}

TEST(Check, CatchesAStopTheBytesDoNotCallFor) {
    // The run of one structure read against the bytes of another: the
    // meminfo tag of size 16 shows up as one of size 24, and the kernel's
    // stop for that does not match a tag that passes.
    Bytes good = structure();
    add_tag(good, 4, meminfo_payload(1, 2));
    add_end(good);
    Bytes bad = structure();
    // Only the stated size differs; the payload is the same, so both structures have the same
    // length and can lie at the same address.
    add_tag(bad, 4, 24, meminfo_payload(1, 2));
    add_end(bad);
    const HandOver ran = decoded(encode_at(0x10000, finished(bad)));
    const HandOver told = decoded(encode_at(0x10000, finished(good)));
    Observed seen = run_and_observe(ran);
    // Without this the differing size byte would count as a write into the structure and hide the
    // breach under test.
    seen.memory_after = told.blob;
    const std::string breach = check(told, seen);
    EXPECT_NE(breach.find("Tag length"), std::string::npos) << breach;

    // Same tag lines, wrong outcome: a stop where the tag passes.
    Observed stopped = run_and_observe(told);
    const usize blank = stopped.console.find("\n\n", stopped.console.find("Tag length is "));
    // Keeps the newline that ends the last tag line and drops the blank line and all after it, so
    // the fatal line added next stands as a whole line and the last one.
    stopped.console.resize(blank + 1);
    stopped.console += "[FATAL] size of basic memory information tag != 16\n";
    EXPECT_NE(check(told, stopped).find("stops; it passes its checks"), std::string::npos)
        << check(told, stopped);
}

// Every input the fuzzer ever turned up as a crash, kept as a fixture.
TEST(CrashInputs, ReplayClean) {
    namespace fs = std::filesystem;
    usize replayed = 0;
    // Iterating over a missing directory would throw; this way its absence ends in the skip below.
    if (fs::is_directory(CRASH_INPUTS)) {
        for (const fs::directory_entry& entry : fs::directory_iterator(CRASH_INPUTS)) {
            if (entry.path().extension() != ".bin") {
                continue;
            }
            std::ifstream in(entry.path(), std::ios::binary);
            const Bytes input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            const std::optional<HandOver> h = decode(input.data(), input.size());
            // An input shorter than the prefix decodes to nothing, and the next line dereferences
            // the result, so the test has to stop here.
            ASSERT_TRUE(h.has_value()) << entry.path();
            EXPECT_EQ(check(*h, run_and_observe(*h)), "") << entry.path();
            ++replayed;
        }
    }
    // Reports a skip, so that a run which replayed nothing doesn't show as a pass.
    if (replayed == 0) {
        GTEST_SKIP() << "no crash inputs kept in " << CRASH_INPUTS;
    }
}

}  // namespace
