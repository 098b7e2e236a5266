// The screen console: the layout of console bytes in the cell grid, the
// pixel packing of the painters, the region check against hostile
// framebuffer tags, and whole runs on captured and crafted boot
// information, the screen decoded back to text cell by cell.
//
// Built twice: with the screen console alone, which writes no port but the
// debug console's, and with COM1 as well (the PC image's consoles), which
// names on COM1 each framebuffer it refuses. Both leave the debug
// console's stream as every build writes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arch/x86/console_copy.hpp"
#include "arch/x86/screen.hpp"
#include "bootinfo.hpp"
#include "com1.hpp"
#include "entry.hpp"
#include "fixtures.hpp"

namespace {

using namespace testing_bootinfo;
using testing_fixtures::fixture;
namespace fx = testing_fixtures;
namespace mb = kestrune::multiboot2;
namespace screen = kestrune::arch::x86::screen;
using screen::Refusal;

// --- The layout rule, independently: what a terminal of `columns` x `rows`
// shows at the end of `console`, as rows of text and a colour letter each
// (g light grey, r red, y yellow). Zero bytes are spaces, other bytes
// outside 0x20-0x7E the substitute (shown as 0x7F here).

struct Shown {
    // Rows from expected_screen() and shown_by() differ in one point: the model keeps trailing
    // spaces and the grid side has them trimmed, so a comparison trims the model first.
    std::vector<std::string> rows;
    // One letter for each entry of `rows`, at the same index, so two screens can be compared as
    // plain strings.
    std::string colours;
};

// Any value other than RED and YELLOW reads as grey, so a wrong colour that is neither of the two
// shows up as 'g' in a failure message.
char colour_letter(screen::Colour colour) {
    return colour == screen::RED ? 'r' : colour == screen::YELLOW ? 'y' : 'g';
}

// rfind() with position 0 can match at the start of the line and nowhere else, so "x[ERROR]" stays
// grey. The whole logical line has to be passed in, before wrapping, or a prefix split over two
// rows would be missed.
char line_colour(const std::string& line) {
    if (line.rfind("[ERROR]", 0) == 0 || line.rfind("[FATAL]", 0) == 0) {
        return 'r';
    }
    return line.rfind("[WARN]", 0) == 0 ? 'y' : 'g';
}

// Works on the finished text in three passes: split into lines, wrap each line into rows, keep the
// last `rows` rows. It shares no step with the grid, which takes one byte at a time and scrolls as
// it goes, so agreement between the two means something. For "abcdefgh" on 3 x 2 the rows are
// "abc", "def", "gh" and the result is "def", "gh".
Shown expected_screen(const std::string& console, usize columns, usize rows) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : console) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    // A last line without a line feed still takes a row. A text that ends in a line feed gets no
    // empty row after it, which is why "1\n2\n" on two rows shows both lines instead of "2" and a
    // blank.
    if (!line.empty()) {
        lines.push_back(line);
    }
    Shown all;
    for (const std::string& text : lines) {
        std::string shown;
        for (char c : text) {
            // The range test is made on the unsigned byte, so that it means the same whether plain
            // char is signed or not. 0x7F lies outside the range and is itself shown as 0x7F, so
            // here it can't be told from the substitute.
            const u8 byte = static_cast<u8>(c);
            shown.push_back(byte == 0 ? ' ' : (byte >= 0x20 && byte <= 0x7E) ? c : '\x7f');
        }
        usize at = 0;
        // The body runs once before the test, so an empty line still gives one blank row. The test
        // is strict, so a line exactly as wide as the screen gives one row and not a second, empty
        // one: with 4 columns "abcd" stops at 4, while "abcdefghij" gives rows at 0, 4 and 8.
        do {
            all.rows.push_back(shown.substr(at, columns));
            // The colour comes from the unsplit, unsubstituted line, so continuation rows carry it
            // too: "[FATAL] stop" on 4 columns gives "rrr" though only its first row starts with
            // the bracket.
            all.colours.push_back(line_colour(text));
            at += columns;
        } while (at < shown.size());
    }
    Shown tail;
    // The sizes are unsigned, so the comparison has to come before the subtraction; with fewer
    // rows than the screen has, the difference would wrap to a huge index and the tail would be
    // empty.
    const usize first = all.rows.size() > rows ? all.rows.size() - rows : 0;
    for (usize i = first; i < all.rows.size(); ++i) {
        tail.rows.push_back(all.rows[i]);
        tail.colours.push_back(all.colours[i]);
    }
    // Rows below the text are blank and grey, so the result has exactly `rows` entries and can be
    // compared with a whole screen.
    while (tail.rows.size() < rows) {
        tail.rows.emplace_back();
        tail.colours.push_back('g');
    }
    return tail;
}

// Blank cells at the end of a row look the same whether the console wrote spaces or nothing there,
// so both sides of a comparison drop them. Leading and inner spaces stay, which is what lets the
// right-aligned digits be checked.
std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

// Cells lie row after row with a stride of the grid's current `columns`, not of the largest grid:
// on 5 columns, row 1 starts at cell 5. The colour is kept per row, not per cell.
Shown shown_by(const screen::Grid& grid) {
    Shown shown;
    for (u32 row = 0; row < grid.rows; ++row) {
        std::string text;
        for (u32 column = 0; column < grid.columns; ++column) {
            // The substitute is taken from the cell as it stands, with no mapping; the table
            // expects it to be 0x7F, the same value the model uses.
            text.push_back(static_cast<char>(grid.cells[row * grid.columns + column]));
        }
        shown.rows.push_back(trimmed(text));
        shown.colours.push_back(colour_letter(grid.colours[row]));
    }
    return shown;
}

// Feeds the text through put() into a freshly started grid, so wrapping, scrolling and colouring
// happen while the bytes arrive. `piece` has to be above 0, or the loop would stay at the same
// offset. Nothing is painted here, so the damage that put() gathers is dropped.
std::unique_ptr<screen::Grid> grid_of(u32 columns, u32 rows, const std::string& input,
                                      usize piece) {
    auto grid = std::make_unique<screen::Grid>();
    screen::start_grid(*grid, columns, rows);
    screen::Damage damage = screen::NO_DAMAGE;
    for (usize at = 0; at < input.size(); at += piece) {
        for (char c : input.substr(at, piece)) {
            screen::put(*grid, static_cast<u8>(c), damage);
        }
    }
    return grid;
}

using namespace std::string_literals;

// `rows_shown` holds one entry per screen row, blank ones included and trailing spaces removed,
// and `colours` has the same length. A shorter list would fail the comparison even where the text
// is right.
struct LayoutCase {
    const char* name;
    u32 columns;
    u32 rows;
    std::string input;
    std::vector<std::string> rows_shown;
    std::string colours;
};

// Some rows pin down the order of events. With "[ERROR]x" on 3 x 2, the row "[ER" has already
// scrolled away when the closing bracket completes the prefix, and the remaining "ROR" and "]x"
// must still turn red. With "a\nb\n\n\n" on two rows, the two blank lines push out both letters.
TEST(ScreenLayout, TableOfConsoleTexts) {
    // The literal with zero bytes is written in two parts because "\0" followed directly by "42"
    // would be read as the single octal escape "\042". Its `s` suffix keeps the zeros, where a
    // conversion from a plain literal would stop at the first one.
    const LayoutCase cases[] = {
        {"two lines", 10, 3, "ab\ncd\n", {"ab", "cd", ""}, "ggg"},
        {"zero bytes are spaces: digits stay right-aligned",
         10,
         2,
         "n \0\0\0"
         "42\n"s,
         {"n    42", ""},
         "gg"},
        {"a longer line wraps", 4, 3, "abcdefghij\n", {"abcd", "efgh", "ij"}, "ggg"},
        {"a line as wide as the screen takes one row",
         4,
         3,
         "abcd\nef\n",
         {"abcd", "ef", ""},
         "ggg"},
        {"full: scrolls by one line", 5, 2, "1\n2\n3\n", {"2", "3"}, "gg"},
        {"the last line feed scrolls nothing away", 5, 2, "1\n2\n", {"1", "2"}, "gg"},
        {"a blank line is a row", 5, 3, "a\n\nb\n", {"a", "", "b"}, "ggg"},
        {"blank lines scroll too", 5, 2, "a\nb\n\n\n", {"", ""}, "gg"},
        {"wrapping at the bottom scrolls", 3, 2, "abcdefgh", {"def", "gh"}, "gg"},
        {"the printable range's ends show as themselves",
         10,
         1,
         " !}~\x1f\x7f",
         {" !}~\x7f\x7f"},
         "g"},
        {"other bytes show the substitute",
         10,
         1,
         "a\x01\x7f\x80\xff\r\tz"s,
         {"a\x7f\x7f\x7f\x7f\x7f\x7fz"},
         "g"},
        {"[ERROR] and [FATAL] lines red, [WARN] yellow, others grey",
         12,
         5,
         "[ERROR] e\n[WARN] w\n[FATAL] f\n[INFO] i\n[DEBUG] d\n",
         {"[ERROR] e", "[WARN] w", "[FATAL] f", "[INFO] i", "[DEBUG] d"},
         "ryrgg"},
        {"a prefix counts only at the line's start",
         12,
         3,
         "x[ERROR]\n [WARN]\n[ERR\n",
         {"x[ERROR]", " [WARN]", "[ERR"},
         "ggg"},
        {"a wrapped red line is red on every row",
         4,
         4,
         "[FATAL] stop\nok\n",
         {"[FAT", "AL]", "stop", "ok"},
         "rrrg"},
        {"a prefix wider than the screen colours every row of it",
         3,
         4,
         "[ERROR]x\n",
         {"[ER", "ROR", "]x", ""},
         "rrrg"},
        {"a prefix that scrolls while it is read keeps its colour on every row",
         3,
         2,
         "[ERROR]x\n",
         {"ROR", "]x"},
         "rr"},
        {"colours scroll with their lines",
         9,
         2,
         "[WARN] a\n[ERROR] b\nc\n",
         {"[ERROR] b", "c"},
         "rg"},
    };
    for (const LayoutCase& c : cases) {
        // None of the inputs is empty, so the third size, the whole text at once, is above 0 as
        // grid_of() requires.
        for (usize piece : {usize{1}, usize{3}, c.input.size()}) {
            const auto grid = grid_of(c.columns, c.rows, c.input, piece);
            const Shown shown = shown_by(*grid);
            EXPECT_EQ(shown.rows, c.rows_shown) << c.name << ", pieces of " << piece;
            EXPECT_EQ(shown.colours, c.colours) << c.name << ", pieces of " << piece;
            // The independent model agrees with the table.
            const Shown model = expected_screen(c.input, c.columns, c.rows);
            // The model is held to the same handwritten rows as the grid. The later whole runs
            // have no such table and rely on the model alone for what the screen should show.
            std::vector<std::string> model_rows;
            for (const std::string& row : model.rows) {
                model_rows.push_back(trimmed(row));
            }
            EXPECT_EQ(model_rows, c.rows_shown) << c.name;
            EXPECT_EQ(model.colours, c.colours) << c.name;
        }
    }
}

// --- Pixel packing.

struct PackCase {
    const char* name;
    // In the order red position, red size, green position, green size, blue position, blue size,
    // positions and sizes both in bits. {0, 8, 8, 8, 16, 8} therefore has red in the lowest byte.
    mb::RGBColors fields;
    // 0xRRGGBB with 8 bits a channel, whatever the depth of the pixel it is packed into.
    u32 rgb;
    u32 pixel;
};

// Narrow channels keep their top bits: 0x55 is 85, which gives 85 >> 3 = 10 in five bits and 85 >>
// 2 = 21 in six, and 0xAA gives 21 in five. Wider channels are shifted up with zeros below, not
// scaled: in ten bits 0xFF becomes 0x3FC, not 0x3FF, and 0x55 becomes 0x154.
TEST(ScreenPainter, ColoursPackedByTheTagsFieldPositionsAndMasks) {
    const PackCase cases[] = {
        {"32 bpp RGB grey", {16, 8, 8, 8, 0, 8}, 0xAAAAAA, 0xAAAAAA},
        {"32 bpp BGR red", {0, 8, 8, 8, 16, 8}, 0xFF5555, 0x5555FF},
        {"24 bpp RGB yellow", {16, 8, 8, 8, 0, 8}, 0xFFFF55, 0xFFFF55},
        {"16 bpp 5:6:5 red", {11, 5, 5, 6, 0, 5}, 0xFF5555, (31u << 11) | (21u << 5) | 10u},
        {"15 bpp 5:5:5 grey", {10, 5, 5, 5, 0, 5}, 0xAAAAAA, (21u << 10) | (21u << 5) | 21u},
        {"15 bpp BGR yellow", {0, 5, 5, 5, 10, 5}, 0xFFFF55, (10u << 10) | (31u << 5) | 31u},
        {"32 bpp 10-bit channels",
         {20, 10, 10, 10, 0, 10},
         0xFF5555,
         (0x3FCu << 20) | (0x154u << 10) | 0x154u},
        {"a high alpha byte stays zero", {8, 8, 16, 8, 24, 8}, 0xAAAAAA, 0xAAAAAA00},
    };
    for (const PackCase& c : cases) {
        EXPECT_EQ(screen::pack_colour(c.fields, c.rgb), c.pixel) << c.name;
    }
}

// Fills the video memory before a run, so that a byte still holding it counts as not written. It
// has to differ from what clearing writes, 0 for pixels and a space with attribute 0x07 for text,
// or a cleared area would pass for an untouched one.
constexpr u8 UNTOUCHED = 0xCC;

mb::FramebufferInfo rgb_framebuffer(u64 address, u32 pitch, u32 width, u32 height, u8 bpp) {
    return {8, 38, address, pitch, width, height, bpp, mb::RGBColor, 0};
}

// Puts a pixel together from its bytes, lowest first, as x86 stores it: the three bytes 55 55 FF
// read as 0xFF5555. Widening to u32 before the shift keeps a fourth byte of 0x80 or more out of
// the sign bit of an int. at() throws on an offset outside the memory instead of reading past it.
u32 pixel_at(const std::vector<u8>& memory, usize at, u32 bytes) {
    u32 pixel = 0;
    for (u32 i = 0; i < bytes; ++i) {
        pixel |= u32{memory.at(at + i)} << (8 * i);
    }
    return pixel;
}

struct DepthCase {
    u8 bpp;
    mb::RGBColors fields;
    // Bytes between the last pixel of a row and the start of the next. With 7 bytes at 24 bpp the
    // pitch is 24 * 3 + 7 = 79, so a painter that took the pitch for width times pixel size, or
    // for a multiple of four, would drift from row to row.
    u32 pitch_padding;
};

// Compares every pixel and every padding byte with a value worked out from the font, so a glyph
// that is shifted, mirrored or spilled into a neighbouring cell fails at the first wrong pixel.
TEST(ScreenPainter, EachDepthPaintsTheGlyphAndNothingElse) {
    const DepthCase cases[] = {
        {32, {16, 8, 8, 8, 0, 8}, 0}, {32, {0, 8, 8, 8, 16, 8}, 12}, {24, {16, 8, 8, 8, 0, 8}, 0},
        {24, {0, 8, 8, 8, 16, 8}, 7}, {16, {11, 5, 5, 6, 0, 5}, 2},  {15, {10, 5, 5, 5, 0, 5}, 1},
    };
    constexpr u64 BASE = 0xE0000000;
    for (const DepthCase& c : cases) {
        // Rounded up to whole bytes, so 15 bpp takes (15 + 7) / 8 = 2 bytes, the same as 16 bpp.
        const u32 bytes = (c.bpp + 7u) / 8u;
        // 24 x 32 pixels make 3 x 2 characters. The painted cell (1, 1) has neighbours to its
        // left, right and above, where a spill would be seen.
        const u32 width = 24;
        const u32 height = 32;
        const u32 pitch = width * bytes + c.pitch_padding;
        mb::ColorInfo colour{mb::RGBColor, {}, c.fields};
        const screen::Screen s =
            screen::screen_of(rgb_framebuffer(BASE, pitch, width, height, c.bpp), colour);
        kestrune::host::place_video_memory(BASE, std::vector<u8>(usize{pitch} * height, UNTOUCHED));
        // Clearing comes first because the check expects 0 in each pixel that the glyph does not
        // light; without it those pixels would still hold the fill value.
        screen::clear(s);
        screen::paint_cell(s, 1, 1, 'A', screen::RED);
        const std::vector<u8>& memory = kestrune::host::video_memory();
        const u32 red = screen::pack_colour(c.fields, screen::COLOUR_RGB[screen::RED]);
        for (u32 y = 0; y < height; ++y) {
            for (u32 x = 0; x < width; ++x) {
                const bool in_cell = x >= 8 && x < 16 && y >= 16;
                // `in_cell` has to be tested first: x and y are unsigned, so x - 8 and y - 16 wrap
                // to huge values outside the cell. The top bit of a glyph row is its leftmost
                // pixel, so for x = 10 the row is shifted left by 2 and bit 0x80 is looked at.
                const bool lit =
                    in_cell && ((screen::glyph_row('A', y - 16) << (x - 8)) & 0x80) != 0;
                ASSERT_EQ(pixel_at(memory, y * pitch + x * bytes, bytes), lit ? red : 0u)
                    << int{c.bpp} << " bpp at " << x << "," << y;
            }
            // Neither clearing nor painting may reach the padding; it belongs to the pitch and not
            // to the visible row.
            for (u32 pad = width * bytes; pad < pitch; ++pad) {
                ASSERT_EQ(memory[y * pitch + pad], UNTOUCHED) << int{c.bpp} << " bpp padding";
            }
        }
    }
}

// The pitch of 170 is 80 cells of 2 bytes and 10 bytes of padding, so a painter that assumes 160
// puts row 1 in the wrong place.
TEST(ScreenPainter, TextCellsAreCharacterAndAttribute) {
    constexpr u64 EGA = 0xB8000;
    const mb::FramebufferInfo fb{8, 32, EGA, 170, 80, 25, 16, mb::EGAText, 0};
    const screen::Screen s = screen::screen_of(fb, {mb::EGAText, {}, {}});
    kestrune::host::place_video_memory(EGA, std::vector<u8>(usize{170} * 25, UNTOUCHED));
    screen::clear(s);
    screen::paint_cell(s, 2, 1, 'k', screen::YELLOW);
    screen::paint_cell(s, 3, 1, screen::SUBSTITUTE, screen::RED);
    const std::vector<u8>& memory = kestrune::host::video_memory();
    // Row 1 starts at byte 170, and column 2 is 2 * 2 = 4 bytes further: the character first, then
    // its attribute. 0x0E is yellow on black and 0x0C light red on black.
    EXPECT_EQ(memory[170 + 4], 'k');
    EXPECT_EQ(memory[170 + 5], 0x0E);
    // In text mode the substitute goes out as 0xFE and not as the 0x7F held in the grid;
    // decoded_text() turns it back.
    EXPECT_EQ(memory[170 + 6], 0xFE);
    EXPECT_EQ(memory[170 + 7], 0x0C);
    // A cleared text cell is a space in light grey on black, not two zero bytes.
    EXPECT_EQ(memory[0], ' ');
    EXPECT_EQ(memory[1], 0x07);
    EXPECT_EQ(memory[160], UNTOUCHED) << "the padding after 80 cells";
}

// --- Whole runs with the screen build's host platform.

constexpr u64 AT = 0x10000;
// An entry is a 64-bit base, a 64-bit length, a 32-bit type and 32 reserved bits, 24 bytes
// together.
constexpr u32 MMAP_ENTRY = 24;

using Range = MapEntry;

// The case of a map without types passes 16 here, which has room for base and length but leaves
// none for the type.
Bytes mmap_of(const std::vector<Range>& ranges, u32 entry_size = MMAP_ENTRY) {
    return map_payload(entry_size, ranges);
}

// Low RAM and 1 MiB up to 64 MiB available, a reserved hole above.
const std::vector<Range> PC_MAP = {
    {0, 0x9FC00, 1}, {0x9FC00, 0x400, 2}, {0x100000, 0x3F00000, 1}, {0xE0000000, 0x10000000, 2}};

// One byte goes ahead of the six colour fields. The EGA text cases, which have no colour fields,
// hand over that single byte alone.
Bytes rgb_info(const mb::RGBColors& f) {
    return {0,
            f.red_field_position,
            f.red_mask_size,
            f.green_field_position,
            f.green_mask_size,
            f.blue_field_position,
            f.blue_mask_size};
}

// Places the channels as in 0xRRGGBB, so a packed pixel equals the colour's own number.
const mb::RGBColors RGB = {16, 8, 8, 8, 0, 8};

// With `map_cut_short`, the structure ends not in an end tag but 8 bytes
// into a last memory-map tag, its header's entry size beyond the end.
Bytes boot_info_with(const Framebuffer& fb, const Bytes& colour,
                     const std::vector<Bytes>& maps = {mmap_of(PC_MAP)},
                     bool map_cut_short = false) {
    Builder builder;
    add_tag(builder, mb::TAG_BOOTLOADER_NAME, text_bytes(std::string("test\0", 5)));
    for (const Bytes& map : maps) {
        add_tag(builder, mb::TAG_MMAP, map);
    }
    add_tag(builder, mb::TAG_FRAMEBUFFER, framebuffer_payload(fb, colour));
    if (map_cut_short) {
        // The 8 bytes that stay are the tag's type and size, so its header still announces entries
        // that are no longer there. The case that uses this expects the screen to be taken all the
        // same.
        const usize cut = add_tag(builder, mb::TAG_MMAP, mmap_of(PC_MAP));
        builder.bytes.resize(cut + 8);
    } else {
        add_end(builder);
    }
    return finish(builder);
}

// Video memory around the claimed region (up to 1 MiB of it) with a page
// of guard on each side, every byte UNTOUCHED.
struct Window {
    // Address of the first byte of the placed video memory, so an address maps to index address -
    // base.
    u64 base;
    usize size;
};

// For 8192 claimed bytes at 0xE0000000 the window starts at 0xDFFFF000 and is 4096 + 8192 + 4096 =
// 16384 bytes long. Below address 4096 there is no room for a full guard in front, so the window
// starts at 0, as in the case with address 0.
Window window_around(u64 address, u64 claimed) {
    const u64 base = address >= 4096 ? address - 4096 : 0;
    // A crafted tag can claim far more than the host could allocate, such as a pitch of 0xFFFFFFFF
    // over 32 rows, so the window covers the first 1 MiB of a claim at most.
    const u64 shown = claimed < 0x100000 ? claimed : 0x100000;
    return {base, static_cast<usize>(address - base + shown + 4096)};
}

struct Outcome {
    // Holds the stray_read and stray_write flags, which tell of accesses outside the memory that
    // was placed. They are checked before the contents of the video memory are compared.
    kestrune::host::Run run;
    std::string console;  // the debug console's bytes
    std::string com1;     // what COM1 sent, in the build with it
    // Worked out by a second call of check_screen() after the run, not taken from the run itself.
    // It stays `none` if the run had a stray read, so a test that compares it asserts first that
    // there was none.
    Refusal refusal;
    // A copy of the console's state, taken when the run has ended and before the check is
    // repeated.
    screen::ScreenState state;
};

// A whole run with a UART that is always ready, for the build with COM1.
Outcome run_with_window(const Bytes& blob, u64 at, Window window) {
    // Memory and port answers have to be in place before boot(), since the run paints and polls
    // the UART while it goes.
    kestrune::host::place_video_memory(window.base, std::vector<u8>(window.size, UNTOUCHED));
    kestrune::host::answer_port_reads([](u16) { return testing_com1::IDLE; });
    const kestrune::host::Run run = boot(at, blob);
    // The answer is set for this one run and withdrawn straight after it.
    kestrune::host::answer_port_reads(nullptr);
    Outcome outcome{run, kestrune::host::written_to(testing_com1::DEBUG_PORT),
                    kestrune::host::com1_transmitted(), Refusal::none, screen::CONSOLE.state};
    // The boot information is still placed: the check reads it again, but
    // only after a run that read nothing outside it.
    if (!run.stray_read) {
        // Checks the boot information the run left in BI against the same address range as the
        // blob, so the reason can be compared with the console's state and with the line on COM1.
        outcome.refusal = screen::check_screen(entrypoint::BI, at, at + blob.size());
    }
    return outcome;
}

// What COM1 says of each refusal, after "[WARN] Screen not used: ".
const std::map<Refusal, std::string> WORDS = {
    {Refusal::no_framebuffer, "the loader handed over no framebuffer"},
    {Refusal::indexed, "the framebuffer has indexed colour"},
    {Refusal::zero_size, "the framebuffer's width or height is 0"},
    {Refusal::depth, "the framebuffer's depth is not one the console paints"},
    {Refusal::pitch, "the framebuffer's pitch is below a row"},
    {Refusal::pixel_layout, "a colour field of the framebuffer is empty or outside the pixel"},
    {Refusal::too_small, "the framebuffer is smaller than one character"},
    {Refusal::address_zero, "the framebuffer is at address 0"},
    {Refusal::past_4_gib, "the framebuffer is not below 4 GiB"},
    {Refusal::kernel, "the framebuffer overlaps the kernel's memory"},
    {Refusal::boot_information, "the framebuffer overlaps the boot information"},
    {Refusal::available_ram, "the framebuffer overlaps available RAM"},
    {Refusal::untyped_map, "a memory map's entries are too short to have types"},
};

// COM1 in the build with it: the debug console as terminal text, and where
// the screen was refused one line saying why, right after the walk's
// lines, where the screen is taken. The screen build alone writes no port
// but the debug console's.
void expect_com1(const Outcome& outcome, const std::string& name) {
    // Chosen at compile time, so a build checks one of the two rules: without COM1 no other port
    // may be written, and with it the transmitted text must match in full.
    if constexpr (!kestrune::arch::x86::COPY_TO_COM1) {
        for (u16 port : kestrune::host::console_ports()) {
            ASSERT_EQ(port, testing_com1::DEBUG_PORT) << name;
        }
        return;
    }
    std::string expected = outcome.console;
    if (outcome.state == screen::ScreenState::refused) {
        // The warning belongs directly behind the first SUCCESS text. A missing one ends this
        // function before the insert, which would throw on npos; the caller carries on.
        const usize walked = expected.find(SUCCESS);
        ASSERT_NE(walked, std::string::npos) << name;
        // at() throws when the refusal has no entry in WORDS, and `none` has none, so a console
        // that says refused while the check finds nothing wrong fails here.
        expected.insert(walked + SUCCESS.size(),
                        "[WARN] Screen not used: " + WORDS.at(outcome.refusal) + "\n");
    }
    EXPECT_EQ(outcome.com1, testing_com1::terminal_text(expected)) << name;
}

// A crafted framebuffer tag together with the memory maps around it and the one reason expected
// for it. Where several rules are broken the expected reason also fixes their order: a framebuffer
// at 0x100000 lies in available RAM too, yet has to be refused as `kernel`.
struct HostileCase {
    const char* name;
    // Given as address, pitch, width, height, bits per pixel and type, with type 0 for indexed, 1
    // for RGB and 2 for EGA text.
    Framebuffer fb;
    // Goes into the tag for RGB framebuffers; for the other types the value is ignored.
    mb::RGBColors fields;
    Refusal refusal;
    // One memory-map tag for each inner list. Cases about the kernel or the boot information leave
    // it empty, so that no map can be the reason for the refusal.
    std::vector<std::vector<Range>> maps;
    u32 entry_size;
    bool map_cut_short = false;
};

// The painted part of a screen is at most 3840 x 2160 pixels, 480 x 135
// characters: the largest grid's.
constexpr u32 MOST_COLUMNS = 480;
constexpr u32 MOST_ROWS = 135;

// The common shape is 256 * 32 = 8192 bytes, and the edge cases overlap by a single byte: starting
// at 0x100000 - 8191, the last byte is 0x100000, the kernel's first. Starting at 0xFFFFF000 it
// ends at 0x100001000, beyond 4 GiB. A pitch of 255 is one byte short of 64 pixels of 4 bytes, and
// 127 one short of 64 pixels of 2.
TEST(ScreenRegion, HostileFramebufferTagsAreRefusedAndWriteNothing) {
    const std::vector<std::vector<Range>> pc = {PC_MAP};
    const HostileCase cases[] = {
        {"a sound one", {0xE0000000, 256, 64, 32, 32, 1}, RGB, Refusal::none, pc, MMAP_ENTRY},
        {"address 0", {0, 256, 64, 32, 32, 1}, RGB, Refusal::address_zero, pc, MMAP_ENTRY},
        {"over the image", {0x100000, 256, 64, 32, 32, 1}, RGB, Refusal::kernel, pc, MMAP_ENTRY},
        {"reaching into the image from below",
         {0xF8000, 4096, 64, 16, 32, 1},
         RGB,
         Refusal::kernel,
         {},
         MMAP_ENTRY},
        {"over the stack, high in the kernel's memory",
         {0x1F0000, 256, 64, 32, 32, 1},
         RGB,
         Refusal::kernel,
         {},
         MMAP_ENTRY},
        {"over the boot information",
         {AT + 64, 256, 64, 32, 32, 1},
         RGB,
         Refusal::boot_information,
         {},
         MMAP_ENTRY},
        {"inside available RAM",
         {0x40000, 256, 64, 32, 32, 1},
         RGB,
         Refusal::available_ram,
         pc,
         MMAP_ENTRY},
        {"ending inside available RAM",
         {0xEFFFF000, 512, 64, 16, 32, 1},
         RGB,
         Refusal::available_ram,
         {{{0xF0000000, 0x1000, 1}}},
         MMAP_ENTRY},
        {"available in a second memory map",
         {0xE0000000, 256, 64, 32, 32, 1},
         RGB,
         Refusal::available_ram,
         {PC_MAP, {{0xE0000000, 0x1000, 1}}},
         MMAP_ENTRY},
        {"a memory map without entry types",
         {0xE0000000, 256, 64, 32, 32, 1},
         RGB,
         Refusal::untyped_map,
         pc,
         16},
        {"past 4 GiB", {0xFFFFF000, 256, 64, 32, 32, 1}, RGB, Refusal::past_4_gib, {}, MMAP_ENTRY},
        {"beyond 4 GiB",
         {0x100000000, 256, 64, 32, 32, 1},
         RGB,
         Refusal::past_4_gib,
         {},
         MMAP_ENTRY},
        {"pitch 0", {0xE0000000, 0, 64, 32, 32, 1}, RGB, Refusal::pitch, pc, MMAP_ENTRY},
        {"pitch smaller than a row",
         {0xE0000000, 255, 64, 32, 32, 1},
         RGB,
         Refusal::pitch,
         pc,
         MMAP_ENTRY},
        {"width 0", {0xE0000000, 256, 0, 32, 32, 1}, RGB, Refusal::zero_size, pc, MMAP_ENTRY},
        {"height 0", {0xE0000000, 256, 64, 0, 32, 1}, RGB, Refusal::zero_size, pc, MMAP_ENTRY},
        {"huge width",
         {0xE0000000, 256, 0xFFFFFFFF, 32, 32, 1},
         RGB,
         Refusal::pitch,
         pc,
         MMAP_ENTRY},
        {"huge height",
         {0xE0000000, 256, 64, 0xFFFFFFFF, 32, 1},
         RGB,
         Refusal::past_4_gib,
         pc,
         MMAP_ENTRY},
        {"huge pitch",
         {0xE0000000, 0xFFFFFFFF, 64, 32, 32, 1},
         RGB,
         Refusal::past_4_gib,
         pc,
         MMAP_ENTRY},
        {"bpp 0", {0xE0000000, 256, 64, 32, 0, 1}, RGB, Refusal::depth, pc, MMAP_ENTRY},
        {"bpp 8 for RGB",
         {0xE0000000, 256, 64, 32, 8, 1},
         {5, 3, 2, 3, 0, 2},
         Refusal::depth,
         pc,
         MMAP_ENTRY},
        {"bpp 33", {0xE0000000, 512, 64, 32, 33, 1}, RGB, Refusal::depth, pc, MMAP_ENTRY},
        {"a field past the pixel's top",
         {0xE0000000, 256, 64, 32, 32, 1},
         {28, 8, 8, 8, 0, 8},
         Refusal::pixel_layout,
         pc,
         MMAP_ENTRY},
        {"a field past a 24-bit pixel",
         {0xE0000000, 192, 64, 32, 24, 1},
         {16, 8, 8, 8, 20, 8},
         Refusal::pixel_layout,
         pc,
         MMAP_ENTRY},
        {"an empty channel",
         {0xE0000000, 256, 64, 32, 32, 1},
         {16, 8, 8, 0, 0, 8},
         Refusal::pixel_layout,
         pc,
         MMAP_ENTRY},
        {"narrower than a character",
         {0xE0000000, 256, 7, 32, 32, 1},
         RGB,
         Refusal::too_small,
         pc,
         MMAP_ENTRY},
        {"indexed colour", {0xE0000000, 64, 64, 32, 8, 0}, RGB, Refusal::indexed, pc, MMAP_ENTRY},
        {"15 bpp with a pitch of one byte a pixel",
         {0xE0000000, 127, 64, 32, 15, 1},
         {10, 5, 5, 5, 0, 5},
         Refusal::pitch,
         pc,
         MMAP_ENTRY},
        {"ending at the kernel's first byte",
         {0x100000 - 8191, 256, 64, 32, 32, 1},
         RGB,
         Refusal::kernel,
         {},
         MMAP_ENTRY},
        {"starting at the kernel's last byte",
         {0x1FFFFF, 256, 64, 32, 32, 1},
         RGB,
         Refusal::kernel,
         {},
         MMAP_ENTRY},
        {"ending at the boot information's first byte",
         {AT - 8191, 256, 64, 32, 32, 1},
         RGB,
         Refusal::boot_information,
         {},
         MMAP_ENTRY},
        {"15 pixels high",
         {0xE0000000, 256, 64, 15, 32, 1},
         RGB,
         Refusal::too_small,
         pc,
         MMAP_ENTRY},
        {"the structure ending 8 bytes into a memory-map tag",
         {0xE0000000, 256, 64, 32, 32, 1},
         RGB,
         Refusal::none,
         pc,
         MMAP_ENTRY,
         true},
        {"EGA text wider than the largest grid",
         {0xB8000, 1000, 500, 25, 16, 2},
         RGB,
         Refusal::none,
         pc,
         MMAP_ENTRY},
        {"EGA text taller than the largest grid",
         {0xB8000, 160, 80, 140, 16, 2},
         RGB,
         Refusal::none,
         pc,
         MMAP_ENTRY},
        {"RGB wider than the largest grid",
         {0xE0000000, 3848 * 4, 3848, 16, 32, 1},
         RGB,
         Refusal::none,
         pc,
         MMAP_ENTRY},
        {"EGA text", {0xB8000, 160, 80, 25, 16, 2}, RGB, Refusal::none, pc, MMAP_ENTRY},
        {"EGA text of 8 bpp", {0xB8000, 160, 80, 25, 8, 2}, RGB, Refusal::depth, pc, MMAP_ENTRY},
        {"EGA text of a short pitch",
         {0xB8000, 159, 80, 25, 16, 2},
         RGB,
         Refusal::pitch,
         pc,
         MMAP_ENTRY},
    };
    for (const HostileCase& c : cases) {
        std::vector<Bytes> maps;
        for (const std::vector<Range>& map : c.maps) {
            maps.push_back(mmap_of(map, c.entry_size));
        }
        // The bytes after the fixed part depend on the type. The indexed case gets an empty
        // palette, as it has to be refused for its type before any colour matters.
        const Bytes colour = c.fb.type == mb::EGAText   ? Bytes{0}
                             : c.fb.type == mb::Palette ? palette_info(0, 0)
                                                        : rgb_info(c.fields);
        const Bytes blob = boot_info_with(c.fb, colour, maps, c.map_cut_short);
        // Widened before the multiplication: 0xFFFFFFFF * 32 does not fit into 32 bits, and a
        // wrapped product would give a small window and a wrong region to compare.
        const u64 claimed = u64{c.fb.pitch} * c.fb.height;
        const Window window = window_around(c.fb.address, claimed);
        const Outcome outcome = run_with_window(blob, AT, window);
        ASSERT_FALSE(outcome.run.stray_read) << c.name;
        // Catches writes outside the window; writes into its guard pages are caught by the byte
        // comparison below. Both are needed to say that nothing else was touched.
        ASSERT_FALSE(outcome.run.stray_write) << c.name;
        EXPECT_EQ(outcome.refusal, c.refusal) << c.name;
        // A refused screen must not cut the run short: the debug console still ends with the same
        // text as after a screen that was taken.
        EXPECT_EQ(outcome.console.substr(outcome.console.size() - FINAL.size()), FINAL) << c.name;
        expect_com1(outcome, c.name);
        const std::vector<u8>& memory = kestrune::host::video_memory();
        // Index of the framebuffer's first byte within the window: 4096 behind a full guard page,
        // 0 for the framebuffer at address 0.
        const u64 start = c.fb.address - window.base;
        const bool text = c.fb.type == mb::EGAText;
        // A screen larger than the largest grid is painted in its upper left part. An RGB width of
        // 3848 counts as 3840 pixels and a text width of 500 as 480 cells.
        const u32 columns = std::min(c.fb.width, text ? MOST_COLUMNS : MOST_COLUMNS * 8);
        const u32 rows = std::min(c.fb.height, text ? MOST_ROWS : MOST_ROWS * 16);
        // Bytes of a row that may change. At 3840 pixels of 4 bytes this is 15360 of a pitch of
        // 15392, so the last 32 bytes of each row have to stay untouched.
        const u32 row_bytes = columns * (text ? 2 : (c.fb.bpp + 7u) / 8u);
        usize written = 0;
        for (usize i = 0; i < memory.size(); ++i) {
            // The order of these tests matters. The refusal comes first, so a pitch of 0 is not
            // divided by, and i >= start comes before the unsigned i - start. For a refused
            // framebuffer the result is false for every byte, so the whole window has to be
            // unchanged.
            const bool in_rows = c.refusal == Refusal::none && i >= start && i - start < claimed &&
                                 (i - start) / c.fb.pitch < rows &&
                                 (i - start) % c.fb.pitch < row_bytes;
            if (!in_rows) {
                ASSERT_EQ(memory[i], UNTOUCHED) << c.name << ": byte " << i << " of the window";
            } else if (memory[i] != UNTOUCHED) {
                ++written;
            }
        }
        EXPECT_EQ(outcome.state, c.refusal == Refusal::none ? screen::ScreenState::live
                                                            : screen::ScreenState::refused)
            << c.name;
        // Without this count a console that took the screen and painted nothing would pass, since
        // untouched bytes inside the rows are not an error above.
        if (c.refusal == Refusal::none) {
            EXPECT_GT(written, 0u) << c.name;
        }
    }
}

// The framebuffer here has the same values as the sound one of the table above, so it would be
// taken if the walk got that far. The untouched memory and the state `waiting`, not `refused`,
// therefore come from the stop.
TEST(ScreenRegion, AStopBeforeTheScreenIsKnownLeavesItAlone) {
    Builder builder;
    add_tag(builder, mb::TAG_MMAP, mmap_of(PC_MAP));
    add_tag(builder, mb::TAG_FRAMEBUFFER,
            framebuffer_payload({0xE0000000, 256, 64, 32, 32, 1}, rgb_info(RGB)));
    // 8 bytes of header and 4 of payload, where the tag needs two 32-bit sizes and so 16 bytes.
    add_tag(builder, mb::TAG_BASIC_MEMINFO, le32(640));  // 12 bytes: stops the walk
    add_end(builder);
    // 8192 is the region's size, 256 bytes of pitch over 32 rows.
    const Outcome outcome = run_with_window(finish(builder), AT, window_around(0xE0000000, 8192));
    EXPECT_FALSE(outcome.run.stray_write);
    EXPECT_EQ(outcome.state, screen::ScreenState::waiting);
    for (u8 byte : kestrune::host::video_memory()) {
        ASSERT_EQ(byte, UNTOUCHED);
    }
}

// --- The screen read back as text.

Shown decoded_text(const std::vector<u8>& memory, u32 columns, u32 rows, u32 pitch) {
    Shown shown;
    for (u32 row = 0; row < rows; ++row) {
        std::string text;
        // A row's colour is that of its last cell that is not a space; a row of spaces keeps this
        // grey, which expected_trimmed() allows for.
        char colour = 'g';
        for (u32 column = 0; column < columns; ++column) {
            const usize at = row * pitch + column * 2;
            const u8 character = memory.at(at);
            // Back to the value the model uses for the substitute, so that the rows compare as
            // strings.
            text.push_back(character == 0xFE ? '\x7f' : static_cast<char>(character));
            const u8 attribute = memory.at(at + 1);
            // A space shows no foreground, so its attribute says nothing about the colour of the
            // line and is passed over.
            if (character != ' ') {
                colour = attribute == 0x0C ? 'r' : attribute == 0x0E ? 'y' : 'g';
            }
        }
        shown.rows.push_back(trimmed(text));
        shown.colours.push_back(colour);
    }
    return shown;
}

// Each 8 x 16 cell of a 32-bit screen matched against the font.
Shown decoded_pixels(const std::vector<u8>& memory, u32 columns, u32 rows, u32 pitch,
                     const mb::RGBColors& fields) {
    // Packed with the same fields as the screen, because the decoder compares whole pixels and not
    // single channels.
    const u32 red = screen::pack_colour(fields, screen::COLOUR_RGB[screen::RED]);
    const u32 yellow = screen::pack_colour(fields, screen::COLOUR_RGB[screen::YELLOW]);
    Shown shown;
    for (u32 row = 0; row < rows; ++row) {
        std::string text;
        char colour = 'g';
        for (u32 column = 0; column < columns; ++column) {
            // One byte for each of the 16 pixel rows, rebuilt in the form glyph_row() gives, with
            // 0x80 as the leftmost pixel, so a cell can be compared with a glyph directly.
            u8 bits[16] = {};
            u32 lit = 0;
            for (u32 y = 0; y < 16; ++y) {
                for (u32 x = 0; x < 8; ++x) {
                    // A cell is 8 pixels of 4 bytes wide and 16 rows high. For row 1, column 2, y
                    // 3, x 4 and a pitch of 4096 the offset is 19 * 4096 + 20 * 4 = 77904.
                    const u32 pixel =
                        pixel_at(memory, (row * 16 + y) * pitch + (column * 8 + x) * 4, 4);
                    if (pixel != 0) {
                        bits[y] = static_cast<u8>(bits[y] | (0x80 >> x));
                        lit = pixel;
                    }
                }
            }
            // Stays '?' when no glyph matches, so a damaged cell shows up as a difference in the
            // text at its own place in the row.
            char found = '?';
            // Glyph g belongs to character 0x20 + g, and the first match wins. The comparison is
            // exact: one pixel too many or too few is no match.
            for (u32 g = 0; g < screen::GLYPH_COUNT; ++g) {
                u8 glyph[16];
                for (u32 y = 0; y < 16; ++y) {
                    glyph[y] = screen::glyph_row(static_cast<u8>(0x20 + g), y);
                }
                if (std::equal(bits, bits + 16, glyph)) {
                    found = static_cast<char>(0x20 + g);
                    break;
                }
            }
            text.push_back(found);
            // A blank cell leaves the colour as it was, so the row takes that of its last lit
            // cell. A lit colour that is neither red nor yellow counts as grey.
            if (lit != 0) {
                colour = lit == red ? 'r' : lit == yellow ? 'y' : 'g';
            }
        }
        shown.rows.push_back(trimmed(text));
        shown.colours.push_back(colour);
    }
    return shown;
}

// Brings the model into the form the two decoders return, so that rows and colours can be compared
// without further steps.
Shown expected_trimmed(const std::string& console, u32 columns, u32 rows) {
    Shown model = expected_screen(console, columns, rows);
    for (std::string& row : model.rows) {
        row = trimmed(row);
    }
    // A row with nothing lit decodes as grey, whatever its line.
    for (usize i = 0; i < model.rows.size(); ++i) {
        if (model.rows[i].empty()) {
            model.colours[i] = 'g';
        }
    }
    return model;
}

// The window is the text screen itself, 25 rows of 160 bytes, with no guard around it, so a write
// beyond the last cell counts as a stray one.
TEST(ScreenRuns, GrubBiosEgaTextShowsTheTailOfTheConsole) {
    const Bytes blob = fixture(fx::GRUB_BIOS.bin);
    const Bytes console = fixture(fx::GRUB_BIOS.console);
    const Outcome outcome = run_with_window(blob, fx::GRUB_BIOS.address, {0xB8000, 4000});
    ASSERT_FALSE(outcome.run.stray_write);
    // The debug console is the default image's, byte for byte.
    EXPECT_EQ(outcome.console, std::string(console.begin(), console.end()));
    expect_com1(outcome, "grub-bios.bin");
    ASSERT_EQ(outcome.state, screen::ScreenState::live);
    const Shown shown = decoded_text(kestrune::host::video_memory(), 80, 25, 160);
    const Shown model = expected_trimmed(outcome.console, 80, 25);
    EXPECT_EQ(shown.rows, model.rows);
    EXPECT_EQ(shown.colours, model.colours);
    // Fixed values next to the model's, so the last row is known to hold the kernel's last message
    // even if model and decoder were to err in the same way.
    EXPECT_EQ(shown.rows.back(), "[FATAL] kernel unexpectedly exited");
    EXPECT_EQ(shown.colours.back(), 'r');
}

struct CaptureCase {
    fx::Capture capture;
    // Where the capture's own tag puts the framebuffer. It has to match the tag, or the painting
    // would miss the placed window and count as stray writes.
    u64 framebuffer;
};

// Both captures are read as 1024 x 768 at 32 bpp: a pitch of 4096, and 1024 / 8 = 128 columns by
// 768 / 16 = 48 rows.
TEST(ScreenRuns, GrubRgbCapturesShowTheTailOfTheConsole) {
    const CaptureCase cases[] = {
        {fx::GRUB_BIOS_RGB, 0xFD000000},
        {fx::GRUB_EFI_X86_64_RGB, 0xC0000000},
    };
    for (const CaptureCase& c : cases) {
        const char* blob = c.capture.bin;
        const Outcome outcome =
            run_with_window(fixture(blob), c.capture.address, {c.framebuffer, usize{4096} * 768});
        ASSERT_FALSE(outcome.run.stray_write) << blob;
        ASSERT_EQ(outcome.state, screen::ScreenState::live) << blob;
        const Shown shown = decoded_pixels(kestrune::host::video_memory(), 128, 48, 4096, RGB);
        const Shown model = expected_trimmed(outcome.console, 128, 48);
        EXPECT_EQ(shown.rows, model.rows) << blob;
        EXPECT_EQ(shown.colours, model.colours) << blob;
        expect_com1(outcome, blob);
    }
}

struct RefusedCapture {
    fx::Capture capture;
    Refusal refusal;
};

// Two of the captures give no framebuffer address, so the window is placed at a fixed one for all
// three, with room for 1024 x 768 pixels of one byte. The comparison of its bytes goes along with
// the stray_write check, which covers everything outside.
TEST(ScreenRuns, CapturesWhoseScreenIsRefusedKeepItAsTheLoaderLeftIt) {
    // GRUB on UEFI without a video driver hands over no framebuffer; with
    // an 8-bit mode, indexed colour.
    const RefusedCapture cases[] = {
        {fx::GRUB_EFI_X86_64, Refusal::no_framebuffer},
        {fx::GRUB_EFI_IA32, Refusal::no_framebuffer},
        {fx::GRUB_EFI_X86_64_INDEXED, Refusal::indexed},
    };
    for (const RefusedCapture& c : cases) {
        const char* blob = c.capture.bin;
        const Outcome outcome = run_with_window(fixture(blob), c.capture.address,
                                                window_around(0xC0000000, u64{1024} * 768));
        ASSERT_FALSE(outcome.run.stray_read) << blob;
        ASSERT_FALSE(outcome.run.stray_write) << blob;
        EXPECT_EQ(outcome.state, screen::ScreenState::refused) << blob;
        EXPECT_EQ(outcome.refusal, c.refusal) << blob;
        // A capture may come without a recorded console, and then there is nothing to compare the
        // output with.
        if (c.capture.console != nullptr) {
            const Bytes console = fixture(c.capture.console);
            EXPECT_EQ(outcome.console, std::string(console.begin(), console.end())) << blob;
        }
        for (u8 byte : kestrune::host::video_memory()) {
            ASSERT_EQ(byte, UNTOUCHED) << blob;
        }
        expect_com1(outcome, blob);
    }
}

// The framebuffer tag comes after 200 other tags. The screen has 40 x 10 characters and a pitch of
// 4 * 320 + 64 = 1344, so long lines wrap and padding lies between the pixel rows.
TEST(ScreenRuns, MoreTextThanTheBufferHoldsShowsItsLastLines) {
    Builder builder;
    add_tag(builder, mb::TAG_MMAP, mmap_of(PC_MAP));
    for (u32 i = 0; i < 200; ++i) {
        // Every tag has a type number of its own from 1000 on, so their numbers run on from tag to
        // tag.
        add_tag(builder, 1000 + i, Bytes(8, 0x41));
    }
    add_tag(builder, mb::TAG_FRAMEBUFFER,
            framebuffer_payload({0xE0000000, 4 * 320 + 64, 320, 160, 32, 1}, rgb_info(RGB)));
    add_end(builder);
    const Outcome outcome =
        run_with_window(finish(builder), AT, {0xE0000000, usize{4 * 320 + 64} * 160});
    // The condition the test rests on: the text has to be several times what the buffer holds, or
    // nothing would be dropped and the test would show nothing about it.
    ASSERT_GT(outcome.console.size(), 4 * screen::PENDING_BYTES);
    ASSERT_FALSE(outcome.run.stray_write);
    const Shown shown = decoded_pixels(kestrune::host::video_memory(), 40, 10, 4 * 320 + 64, RGB);
    const Shown model = expected_trimmed(outcome.console, 40, 10);
    EXPECT_EQ(shown.rows, model.rows);
    EXPECT_EQ(shown.colours, model.colours);
}

// --- The text kept before the screen is known, on a screen taller than
// the lines the buffer holds, so that every one of them shows.

// What the buffer keeps of `before`: all of it, or once it has been filled,
// its last bytes from their first whole line on (all of them when no line
// feed is among them).
std::string kept(const std::string& before) {
    // Strictly less: a text of exactly PENDING_BYTES counts as having filled the buffer and loses
    // its first line, if it has a line feed.
    if (before.size() < screen::PENDING_BYTES) {
        return before;
    }
    const std::string last = before.substr(before.size() - screen::PENDING_BYTES);
    // Whatever stands before the first line feed is taken for the rest of a cut line and dropped.
    // That holds even if the cut falls exactly on the start of a line, since the kept bytes alone
    // can't show it.
    const usize line_feed = last.find('\n');
    return line_feed == std::string::npos ? last : last.substr(line_feed + 1);
}

// `count` lines of `level` and a numbered text, `width` bytes each with
// their line feed.
std::string lines(u32 count, const std::string& level, usize width) {
    std::string text;
    for (u32 i = 0; i < count; ++i) {
        std::string line = level + "line " + std::to_string(i) + " ";
        // Fills up to width - 1 and leaves one byte for the line feed. The prefix is not
        // shortened, so `width` has to be larger than it.
        while (line.size() < width - 1) {
            line.push_back(static_cast<char>('a' + (line.size() + i) % 26));
        }
        text += line + "\n";
    }
    return text;
}

struct PendingCase {
    const char* name;
    std::string before;  // written while the screen is not known yet
    std::string after;   // written once it is taken
};

// Drives the console directly in the order of a boot: text while no screen is known, then
// take_screen(), then more text. The screen must show what was kept, followed at once by what came
// later, with the colours of both.
TEST(ScreenConsole, TextBeforeTheScreenIsKnownIsShownFromItsFirstWholeLine) {
    constexpr u64 EGA = 0xB8000;
    constexpr u32 COLUMNS = 100;
    constexpr u32 ROWS = 60;
    constexpr u32 PITCH = 2 * COLUMNS;
    const std::string fatal = "[FATAL] kernel unexpectedly exited\n";
    const PendingCase cases[] = {
        {"less than the buffer holds: all of it", lines(20, "[DEBUG] ", 50), fatal},
        {"more than it holds: its last lines, from the first whole one", lines(60, "[DEBUG] ", 100),
         fatal},
        {"more than it holds, lines of every level keeping their colours",
         lines(20, "[WARN] ", 90) + lines(20, "[ERROR] ", 80) + lines(20, "[INFO] ", 70) +
             lines(10, "", 60),
         fatal},
        {"more than it holds in one line: its last bytes", std::string(5000, 'x'), "\n" + fatal},
    };
    // No tag but the end tag: nothing to check the region against.
    Builder builder;
    add_end(builder);
    const Bytes blob = finish(builder);
    mb::BootInfo info = mb::EMPTY_BOOT_INFO;
    // Filled in by hand in place of a walk over the tags; the leading `true` marks the framebuffer
    // as present.
    info.framebuffer_info = {true, {8, 32, EGA, PITCH, COLUMNS, ROWS, 16, mb::EGAText, 0}};
    info.color_info = {mb::EGAText, {}, {}};
    for (const PendingCase& c : cases) {
        // Every row the kept text and what follows take shows on the screen.
        const std::string shown_text = kept(c.before) + c.after;
        usize rows = 0;
        for (usize at = 0; at < shown_text.size();) {
            // For a last line without a line feed find() returns npos, the largest value, and
            // min() turns it into the end of the text. `at` then moves past the end and the loop
            // stops.
            const usize end = std::min(shown_text.find('\n', at), shown_text.size());
            // Rounded up, with at least one row for a blank line: 99 characters on 100 columns
            // give (99 + 99) / 100 = 1 row, 250 give 3.
            rows += std::max<usize>(1, (end - at + COLUMNS - 1) / COLUMNS);
            at = end + 1;
        }
        // If the text filled the screen, scrolling could hide a line that was wrongly kept at its
        // start. With a row to spare, one line too many or too few shifts the rows and is seen.
        ASSERT_LT(rows, ROWS) << c.name;
        // Zero-filled, as at load.
        std::memset(&screen::CONSOLE, 0, sizeof screen::CONSOLE);
        kestrune::host::place_memory(AT, blob);
        kestrune::host::place_video_memory(EGA, std::vector<u8>(usize{PITCH} * ROWS, UNTOUCHED));
        // Pieces of 7 bytes cut through lines and prefixes, "[WARN] " just at its end and "[ERROR]
        // " before its space, so the kept text must not depend on where a call ends.
        for (usize at = 0; at < c.before.size(); at += 7) {
            // A named string, because copy_console() gets an address and a length: the bytes have
            // to live until the call returns. They are gone after it, so the console has to have
            // its own copy by then.
            const std::string piece = c.before.substr(at, 7);
            screen::copy_console({reinterpret_cast<usize>(piece.data()), piece.size()});
        }
        // Has to come between the two parts of the text. The region of 200 * 60 = 12000 bytes from
        // 0xB8000 ends below 1 MiB and lies clear of the boot information at 0x10000.
        ASSERT_EQ(screen::take_screen(info, AT, AT + blob.size()), Refusal::none) << c.name;
        screen::copy_console({reinterpret_cast<usize>(c.after.data()), c.after.size()});
        const Shown shown = decoded_text(kestrune::host::video_memory(), COLUMNS, ROWS, PITCH);
        const Shown model = expected_trimmed(shown_text, COLUMNS, ROWS);
        EXPECT_EQ(shown.rows, model.rows) << c.name;
        EXPECT_EQ(shown.colours, model.colours) << c.name;
    }
}

}  // namespace
