/*
 * Runs the host kernel on one hand-over and judges what it left behind: console text, ports,
 * halts, memory and the boot record. The checker first applies rules that hold whatever the tags
 * say, then walks the placed bytes itself and predicts the stream line by line. Tags that pass are
 * collected on the way, and the record is compared with that collection wherever the run ends.
 * Each breach function returns an empty string for no breach, otherwise a message, and the first
 * message found is the result. An optional tally counts which paths an input reached.
 */
#include "invariants.hpp"

#include <cstdio>
#include <string_view>
#include <utility>

#include "entry.hpp"
#include "platform.hpp"

namespace kestrune::fuzz {
namespace {

namespace mb = multiboot2;
using std::string_view;

constexpr u16 DEBUG_PORT = 0xE9;

constexpr string_view FATAL = "[FATAL] ";
constexpr string_view ERROR = "[ERROR] ";
constexpr string_view DEBUG = "[DEBUG] ";
constexpr string_view INFO = "[INFO] ";
constexpr string_view WARN = "[WARN] ";
// A non-empty console line must start with one of these, so a new log level in the kernel needs an
// entry here too.
constexpr string_view PREFIXES[] = {FATAL, ERROR, DEBUG, INFO, WARN};

// The kernel is built with these; the stream's overrun lines depend on them.
constexpr bool ERROR_ON_INVALID_LENGTH = CONFIG_PREUSER_ERROR_ON_INVALID_LENGTH != 0;
constexpr bool EXIT_LOOP_ON_INVALID_LENGTH = CONFIG_PREUSER_EXIT_LOOP_ON_INVALID_LENGTH != 0;

// Console bytes a run may write for a structure of `size` bytes. The root,
// overrun and success lines, the framebuffer report and the fatal line fit
// in 1024; a tag costs at most its three lines, a warning and a blank line
// (144 bytes), and the walk meets at most one tag per 8 bytes.
constexpr usize console_budget(usize size) { return 1024 + 160 * (size / 8 + 1); }

std::string hex(u64 value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string number(u64 value) { return std::to_string(value); }

// A line as it can be read in a message: zero bytes and other controls
// escaped, long lines cut.
std::string shown(string_view line) {
    // The limit counts input bytes, not output: one byte can become four characters, so a message
    // may be longer than 160. The escape buffer holds those four and the terminator.
    std::string out = "\"";
    for (usize i = 0; i < line.size() && i < 160; ++i) {
        const u8 byte = static_cast<u8>(line[i]);
        if (byte == 0) {
            out += "\\0";
        } else if (byte < 0x20 || byte >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += static_cast<char>(byte);
        }
    }
    if (line.size() > 160) {
        out += "...";
    }
    return out + "\"";
}

// A decimal digit field, written here independently of the kernel's own.
template <usize N>
std::string field(u64 value) {
    // Unused positions stay zero bytes, not spaces. Non-zero values are right-aligned while zero
    // sits at the left: field<10>(42) is eight zero bytes then "42", and field<10>(0) is "0" then
    // nine zero bytes. N must be large enough for the value, or the index would run below 0; 10
    // digits cover a u32, 20 a u64 and 3 a u8.
    std::string digits(N, '\0');
    if (value == 0) {
        digits[0] = '0';
        return digits;
    }
    for (usize i = N; value != 0; value /= 10) {
        digits[--i] = static_cast<char>('0' + value % 10);
    }
    return digits;
}

// Digits travel as a view with a length, so the zero bytes in a padded field are appended rather
// than ending the text. The result is a copy, which lets callers pass a temporary field.
std::string line(string_view prefix, string_view text, string_view digits = {}) {
    std::string out(prefix);
    out += text;
    out += digits;
    return out;
}

// The structure as placed: bytes at an address.
struct Structure {
    // The bytes are borrowed, so the blob must outlive this object. Addresses are 64 bits wide
    // because a structure ending at 4 GiB has an end of 2^32, which a u32 cannot hold.
    u64 start;
    const std::vector<u8>* bytes;

    u64 size() const { return bytes->size(); }
    u64 end() const { return start + size(); }

    // Whether `width` bytes at `at` lie inside; by subtraction, so nothing wraps.
    bool holds(u64 at, u64 width) const {
        // A width of 0 is accepted even at the end address, so an empty string kept just after the
        // last byte still counts as inside.
        return at >= start && at - start <= size() && width <= size() - (at - start);
    }

    // Little-endian, and without a bounds check: callers first establish that the bytes are
    // inside, through the header test or the tag's readable count.
    u64 read(u64 at, usize width) const {
        u64 value = 0;
        for (usize i = 0; i < width; ++i) {
            value |= u64{(*bytes)[at - start + i]} << (8 * i);
        }
        return value;
    }
    u8 u8_at(u64 at) const { return static_cast<u8>(read(at, 1)); }
    u16 u16_at(u64 at) const { return static_cast<u16>(read(at, 2)); }
    u32 u32_at(u64 at) const { return static_cast<u32>(read(at, 4)); }
    u64 u64_at(u64 at) const { return read(at, 8); }
};

// A tag the walk met and let pass.
struct Met {
    // The size is the declared one and may reach past the structure, while readable is capped by
    // both. A declared size below 8 makes readable smaller than the header, even though the header
    // itself was read.
    u64 at;
    u32 type;
    u32 size;
    u64 readable;  // bytes of it inside the structure
};

// --- First layer: what no input may break -----------------------------------

std::string split_lines(const std::string& console, std::vector<string_view>& lines) {
    // Requiring a final newline is also what lets the loop below end: each search then finds one,
    // whereas a missing newline would make remove_prefix remove nothing, forever. An empty console
    // passes here with no lines and fails later, when the first expected line is missing.
    if (!console.empty() && console.back() != '\n') {
        return "the stream ends inside a line: " + shown(console.substr(console.rfind('\n') + 1));
    }
    string_view rest(console);
    while (!rest.empty()) {
        const usize newline = rest.find('\n');
        // These views point into the console string, so it has to stay alive and unchanged as long
        // as the lines are used.
        lines.push_back(rest.substr(0, newline));
        rest.remove_prefix(newline + 1);
    }
    for (usize i = 0; i < lines.size(); ++i) {
        const string_view text = lines[i];
        if (text.empty()) {
            continue;
        }
        bool prefixed = false;
        for (string_view prefix : PREFIXES) {
            prefixed = prefixed || text.starts_with(prefix);
            // The search starts at index 1 to skip the line's own prefix. A hit further on means a
            // newline was lost between two messages.
            if (text.find(prefix, 1) != string_view::npos) {
                return "line " + number(i + 1) + " holds a second level prefix (two lines run " +
                       "together): " + shown(text);
            }
        }
        if (!prefixed) {
            return "line " + number(i + 1) + " begins with no level prefix: " + shown(text);
        }
        // Blank lines count as lines here, so even an empty line after the fatal one is a breach.
        if (text.starts_with(FATAL) && i + 1 != lines.size()) {
            return "line " + number(i + 1) +
                   " is a fatal line but not the last line: " + shown(text) + ", then " +
                   shown(lines[i + 1]);
        }
    }
    return {};
}

// The end in the message is exclusive. The length is 64 bits wide so that callers can pass a
// product of two 32-bit values without it wrapping.
std::string range_breach(const Structure& s, const char* what, u64 address, u64 length) {
    if (s.holds(address, length)) {
        return {};
    }
    return std::string("the record keeps ") + what + " at " + hex(address) + ", " + number(length) +
           " bytes, not inside the structure [" + hex(s.start) + ", " + hex(s.end()) + ")";
}

// Looks at the record alone, without asking which tag gave a value: whatever it keeps must point
// into the structure and be consistent with itself. Whether the values are the right ones is
// decided later against the tags.
std::string record_breach(const Structure& s, const mb::BootInfo& r) {
    std::string breach;
    if (r.cmdline.present) {
        breach =
            range_breach(s, "the command line", r.cmdline.value.address, r.cmdline.value.length);
    }
    if (breach.empty() && r.bootloader_name.present) {
        breach = range_breach(s, "the boot loader name", r.bootloader_name.value.address,
                              r.bootloader_name.value.length);
    }
    if (breach.empty() && r.memory_map.present) {
        const mb::MemoryMap& map = r.memory_map.value;
        // Has to come before the next test, which divides by the entry size. An empty map is a
        // breach as well, because a tag without a whole entry ends the run instead of being kept.
        if (map.entry_size == 0 || map.entry_count == 0) {
            return "the record keeps a memory map with entry size " + number(map.entry_size) +
                   " and " + number(map.entry_count) + " entries";
        }
        if (map.entry_count > s.size() / map.entry_size) {
            return "the record keeps a memory map of " + number(map.entry_count) + " entries of " +
                   number(map.entry_size) + " bytes, more than the structure holds";
        }
        breach = range_breach(s, "the memory map entries", map.entries,
                              u64{map.entry_count} * map.entry_size);
    }
    if (!breach.empty()) {
        return breach;
    }
    const mb::ColorInfo& color = r.color_info;
    // Takes ColorAbsent as the largest valid kind; a kind added after it would be reported here.
    if (color.kind > mb::ColorAbsent) {
        return "the record keeps colour information of kind " + number(color.kind);
    }
    // A palette of zero colours describes no bytes, so its address is not examined. Otherwise each
    // colour takes three bytes, so 16 colours need 48 bytes inside the structure.
    if (color.kind == mb::Palette && color.palette.num_colors != 0) {
        breach = range_breach(s, "the palette", color.palette.palette,
                              u64{color.palette.num_colors} * 3);
        if (!breach.empty()) {
            return breach;
        }
    }
    if (color.kind != mb::ColorAbsent && !r.framebuffer_info.present) {
        return "the record keeps colour information of kind " + number(color.kind) +
               " without a framebuffer";
    }
    if (r.framebuffer_info.present && color.kind != r.framebuffer_info.value.fb_type) {
        return "the record keeps colour information of kind " + number(color.kind) +
               " for a framebuffer of type " + number(r.framebuffer_info.value.fb_type);
    }
    return {};
}

// --- Second layer: the stream and the record against the bytes --------------

enum class Verdict {
    Accept,  // checks pass: a blank line (after a warning for unknown types)
    Stop,    // a fatal line, the last line
    Silent,  // the stream ends after the tag's lines
    Free,    // the handler would need bytes beyond the structure: any of them
};

// What the tag's bytes call for. The row is tallied when the stream agrees with the verdict; for
// Free a common row for cut tags is counted instead.
struct Expected {
    Verdict verdict;
    string_view message;  // for Stop; empty: any non-empty text
    Row row;
};

// Decides from the bytes alone how the kernel must treat a tag. Size tests come before the tests
// for bytes beyond the structure, so a wrong declared size demands its fatal line even when the
// tag is also cut short. The cut test adds in 64 bits and compares with the readable count.
Expected expect_tag(const Structure& s, const Met& tag) {
    const auto cut = [&](u64 offset, u64 width) { return offset + width > tag.readable; };
    switch (tag.type) {
        case mb::TAG_END:
            if (tag.size != 8) {
                return {Verdict::Stop, "size of ending tag != 8", ROW_END_SIZE};
            }
            return {Verdict::Accept, {}, ROW_END};
        case mb::TAG_CMDLINE:
            if (tag.size < 8) {
                return {Verdict::Stop, "size of command line tag < 8", ROW_CMDLINE_SIZE};
            }
            return {Verdict::Accept, {}, ROW_CMDLINE};
        case mb::TAG_BOOTLOADER_NAME:
            // Its message is the kernel's own wording; any fatal text will do.
            if (tag.size < 8) {
                return {Verdict::Stop, {}, ROW_NAME_SIZE};
            }
            return {Verdict::Accept, {}, ROW_NAME};
        case mb::TAG_BASIC_MEMINFO:
            if (tag.size != 16) {
                return {Verdict::Stop, "size of basic memory information tag != 16",
                        ROW_MEMINFO_SIZE};
            }
            // The size is known to be 16 here, so the two values at offsets 8 and 12 can be
            // missing only because the structure ends inside the tag.
            return {cut(8, 8) ? Verdict::Free : Verdict::Accept, {}, ROW_MEMINFO};
        case mb::TAG_BOOTDEV:
            if (tag.size != 20) {
                return {Verdict::Stop, "size of bios boot device tag != 20", ROW_BOOTDEV_SIZE};
            }
            // The size alone decides: a boot device tag of 20 bytes must pass even when the
            // structure's end cuts it.
            return {Verdict::Accept, {}, ROW_BOOTDEV};
        case mb::TAG_MMAP: {
            if (tag.size < 16) {
                return {Verdict::Stop, "size of memory map tag < 16", ROW_MMAP_SIZE};
            }
            if (cut(8, 8)) {
                return {Verdict::Free, {}, ROW_MMAP};
            }
            // Reading is possible because the cut test above has shown that 16 bytes of the tag
            // are inside. The zero test must then come before the division.
            const u32 entry_size = s.u32_at(tag.at + 8);
            if (entry_size == 0) {
                return {Verdict::Stop, "attempt to divide by zero", ROW_MMAP_ZERO_ENTRY};
            }
            // Uses the declared size, not the readable one. With 24-byte entries, a tag of 39
            // bytes gives 23 / 24 = 0 and ends the stream silently, while 40 bytes gives one entry
            // and passes.
            if ((tag.size - 16) / entry_size < 1) {
                return {Verdict::Silent, {}, ROW_MMAP_NO_ENTRY};
            }
            return {Verdict::Accept, {}, ROW_MMAP};
        }
        case mb::TAG_FRAMEBUFFER:
            if (tag.size < 31) {
                return {Verdict::Stop, "size of framebuffer info tag < 31", ROW_FB_SIZE};
            }
            // The fixed part is 31 bytes and includes the type byte at offset 29, which is read
            // next. Colour data beyond it may be cut without changing the verdict.
            if (cut(0, 31)) {
                return {Verdict::Free, {}, ROW_FB};
            }
            if (s.u8_at(tag.at + 29) > 2) {
                return {Verdict::Stop, "internal error: entered unreachable code", ROW_FB_TYPE};
            }
            return {Verdict::Accept, {}, ROW_FB};
        default:
            return {Verdict::Accept, {}, ROW_UNKNOWN};
    }
}

// Types outside this list must produce a warning line. The list has to agree with the cases of
// expect_tag, so a newly supported type is added to both.
bool recognised(u32 type) {
    switch (type) {
        case mb::TAG_END:
        case mb::TAG_CMDLINE:
        case mb::TAG_BOOTLOADER_NAME:
        case mb::TAG_BASIC_MEMINFO:
        case mb::TAG_BOOTDEV:
        case mb::TAG_MMAP:
        case mb::TAG_FRAMEBUFFER:
            return true;
        default:
            return false;
    }
}

// Where the tag after one of `size` bytes begins: the size rounded up to 8;
// a size of 0 steps 8 bytes like sizes 1 to 7, the progress the walk makes.
u64 step_of(u32 size) {
    // Widened before adding, so the largest size, 0xFFFFFFFF, rounds to 0x100000000 instead of
    // wrapping to 0. Sizes 0 to 8 step 8 bytes and size 9 steps 16.
    const u64 rounded = (u64{size} + 7) & ~u64{7};
    return rounded == 0 ? 8 : rounded;
}

// The kept string of a type-1 or type-2 tag: at offset 8, its bytes before
// the first zero, the scan bounded by the tag's end and the structure's.
std::string string_breach(const Structure& s, const char* what, const std::vector<Met>& met,
                          u32 type, const mb::Optional<util::ByteString>& kept) {
    // A later tag of the same type replaces an earlier one, so the record is held against the
    // last.
    const Met* last = nullptr;
    for (const Met& tag : met) {
        if (tag.type == type) {
            last = &tag;
        }
    }
    if (last == nullptr) {
        return kept.present ? std::string("the record keeps a ") + what + " that no tag gave" : "";
    }
    if (!kept.present) {
        return std::string("the record lacks the ") + what + " of the tag at " + hex(last->at);
    }
    const u64 start = last->at + 8;
    // Cannot go below zero: string tags with a size under 8 stop the run and are never collected,
    // and the walk takes a tag only when its 8 header bytes are inside.
    const u64 available = last->readable - 8;
    const util::ByteString& text = kept.value;
    // The length is bounded here before the loop below reads that many bytes.
    if (text.address != start || text.length > available) {
        return std::string("the record keeps a ") + what + " at " + hex(text.address) + ", " +
               number(text.length) + " bytes, for a tag at " + hex(last->at) + " with " +
               number(available) + " string bytes";
    }
    for (u64 i = 0; i < text.length; ++i) {
        if (s.u8_at(start + i) == 0) {
            return std::string("the record's ") + what + " runs over its zero byte at " +
                   hex(start + i);
        }
    }
    // Together with the loop this fixes the exact length. For a 13-byte tag there are 5 string
    // bytes: "ab", a zero and "cd" must give length 2, while five non-zero bytes must give 5.
    if (text.length < available && s.u8_at(start + text.length) != 0) {
        return std::string("the record's ") + what + " stops at " + hex(start + text.length) +
               " before its zero byte";
    }
    return {};
}

std::string meminfo_breach(const Structure& s, const std::vector<Met>& met, const mb::BootInfo& r) {
    // The latest tag read whole; one cut by the structure's end keeps nothing.
    for (usize i = met.size(); i-- > 0;) {
        const Met& tag = met[i];
        if (tag.type != mb::TAG_BASIC_MEMINFO || tag.readable < 16) {
            continue;
        }
        const u32 lower = s.u32_at(tag.at + 8);
        const u32 upper = s.u32_at(tag.at + 12);
        // Both halves must be present and match, so a record updated with one value only is a
        // breach.
        if (!r.mem_lower.present || !r.mem_upper.present || r.mem_lower.value != lower ||
            r.mem_upper.value != upper) {
            return "the record's basic memory information differs from the tag at " + hex(tag.at);
        }
        return {};
    }
    if (r.mem_lower.present || r.mem_upper.present) {
        return "the record keeps basic memory information that no tag gave";
    }
    return {};
}

// Searches from the newest tag backwards. A tag whose entries are all inside settles the answer;
// one cut by the structure's end may have left the previous map in place, so the search can go on
// to an earlier tag.
std::string memory_map_breach(const Structure& s, const std::vector<Met>& met,
                              const mb::BootInfo& r) {
    const mb::MemoryMap& kept = r.memory_map.value;
    for (usize i = met.size(); i-- > 0;) {
        const Met& tag = met[i];
        if (tag.type != mb::TAG_MMAP || tag.readable < 16) {
            continue;
        }
        const u32 entry_size = s.u32_at(tag.at + 8);
        const u32 version = s.u32_at(tag.at + 12);
        // The divisor is not zero: a tag with 16 readable bytes and an entry size of 0 must stop
        // the run, so it never reaches this list.
        const u64 declared = (tag.size - 16) / entry_size;
        // With a declared size of 64, 50 readable bytes and 24-byte entries, 48 / 24 = 2 entries
        // are declared and 34 / 24 = 1 is inside. The record may then keep one entry, but not two.
        const u64 inside = (tag.readable - 16) / entry_size;
        // Presence is tested first, so the fields of an absent map do not count as a match.
        const bool same = r.memory_map.present && kept.entries == tag.at + 16 &&
                          kept.entry_size == entry_size && kept.version == version;
        if (declared == inside) {
            if (!same || kept.entry_count != declared) {
                return "the record's memory map differs from the tag at " + hex(tag.at) +
                       ": expected " + number(declared) + " entries of " + number(entry_size) +
                       " bytes at " + hex(tag.at + 16);
            }
            return {};
        }
        // Entries cut by the structure's end: a map of the whole entries
        // inside, or none at all.
        if (same && kept.entry_count >= 1 && kept.entry_count <= inside) {
            return {};
        }
    }
    // Reached when no collected tag explains the map, including a map that matches a cut tag's
    // address but keeps more entries than are inside.
    if (r.memory_map.present) {
        return "the record keeps a memory map at " + hex(kept.entries) + " that no tag gave";
    }
    return {};
}

std::string framebuffer_breach(const Structure& s, const std::vector<Met>& met,
                               const mb::BootInfo& r) {
    // The newest tag with its 31 fixed bytes inside decides, and older ones are then ignored. A
    // tag cut earlier than that is passed over, so the record must still match the one before it,
    // or be empty.
    for (usize i = met.size(); i-- > 0;) {
        const Met& tag = met[i];
        if (tag.type != mb::TAG_FRAMEBUFFER || tag.readable < 31) {
            continue;
        }
        const std::string which = " differs from the tag at " + hex(tag.at);
        if (!r.framebuffer_info.present) {
            return "the record lacks the framebuffer of the tag at " + hex(tag.at);
        }
        const mb::FramebufferInfo& info = r.framebuffer_info.value;
        if (info.tag_type != s.u32_at(tag.at) || info.length != tag.size ||
            info.address != s.u64_at(tag.at + 8) || info.pitch != s.u32_at(tag.at + 16) ||
            info.width != s.u32_at(tag.at + 20) || info.height != s.u32_at(tag.at + 24) ||
            info.bpp != s.u8_at(tag.at + 28) || info.fb_type != s.u8_at(tag.at + 29) ||
            info.reserved != s.u8_at(tag.at + 30)) {
            return "the record's framebuffer" + which;
        }
        // The colour information: GRUB's layout, from offset 32, a palette's
        // count 16 bits wide; only what lies inside the tag and the
        // structure may be kept.
        const mb::ColorInfo& color = r.color_info;
        if (color.kind != info.fb_type) {
            return "the record's colour kind" + which;
        }
        if (color.kind == mb::Palette) {
            // The count is at offset 32 and the colours start at 34, so with fewer than 34
            // readable bytes both the count and the room are taken as 0 and no colour may be kept.
            const u32 count = tag.readable >= 34 ? s.u16_at(tag.at + 32) : 0;
            const u64 inside = tag.readable >= 34 ? (tag.readable - 34) / 3 : 0;
            const u32 kept = color.palette.num_colors;
            const bool whole = count <= inside;
            // A palette that fits must be kept whole; one that does not may be shortened to any
            // count that fits. With 64 readable bytes there is room for 30 / 3 = 10 colours: a
            // count of 10 must be kept as 10, and a count of 12 as anything from 0 to 10. The
            // address matters once a colour is kept.
            if ((whole && kept != count) || kept > count || kept > inside ||
                (kept != 0 && color.palette.palette != tag.at + 34)) {
                return "the record's palette, " + number(kept) + " colours at " +
                       hex(color.palette.palette) + "," + which;
            }
        }
        // The six bytes are compared when offsets 32 to 37 are all readable. For a shorter tag the
        // values are left open, though the kind has already been checked.
        if (color.kind == mb::RGBColor && tag.readable >= 38) {
            const mb::RGBColors& rgb = color.rgb;
            const u8 want[] = {s.u8_at(tag.at + 32), s.u8_at(tag.at + 33), s.u8_at(tag.at + 34),
                               s.u8_at(tag.at + 35), s.u8_at(tag.at + 36), s.u8_at(tag.at + 37)};
            const u8 got[] = {rgb.red_field_position,   rgb.red_mask_size,
                              rgb.green_field_position, rgb.green_mask_size,
                              rgb.blue_field_position,  rgb.blue_mask_size};
            for (usize b = 0; b < 6; ++b) {
                if (want[b] != got[b]) {
                    return "the record's RGB colour information" + which;
                }
            }
        }
        return {};
    }
    if (r.framebuffer_info.present) {
        return "the record keeps a framebuffer that no tag gave";
    }
    if (r.color_info.kind != mb::ColorAbsent) {
        return "the record keeps colour information that no tag gave";
    }
    return {};
}

// A tag that ended the run is not in the list, so the record must still be what the earlier tags
// gave.
std::string record_vs_tags(const Structure& s, const std::vector<Met>& met, const mb::BootInfo& r) {
    std::string breach = string_breach(s, "command line", met, mb::TAG_CMDLINE, r.cmdline);
    if (breach.empty()) {
        breach =
            string_breach(s, "boot loader name", met, mb::TAG_BOOTLOADER_NAME, r.bootloader_name);
    }
    if (breach.empty()) {
        breach = meminfo_breach(s, met, r);
    }
    if (breach.empty()) {
        breach = memory_map_breach(s, met, r);
    }
    if (breach.empty()) {
        breach = framebuffer_breach(s, met, r);
    }
    return breach;
}

// Used for the two endings that come before the first tag, where nothing may have been stored yet.
bool record_empty(const mb::BootInfo& r) {
    return !r.mem_lower.present && !r.mem_upper.present && !r.cmdline.present &&
           !r.memory_map.present && !r.bootloader_name.present && !r.framebuffer_info.present &&
           r.color_info.kind == mb::ColorAbsent;
}

// Reads the stream line by line against what the bytes say it must be.
struct Reader {
    // A cursor over the lines: a match moves it on, a mismatch leaves it in place and fills the
    // breach. Callers chain expectations with || so that the first wrong line is the one reported.
    const std::vector<string_view>* lines;
    usize at;
    std::string breach;

    bool ended() const { return at == lines->size(); }

    bool expect(const std::string& want, const char* what) {
        if (ended()) {
            breach = std::string("the stream ends where ") + what + " should be: " + shown(want);
            return false;
        }
        if ((*lines)[at] != want) {
            breach = "line " + number(at + 1) + " should be " + what + " " + shown(want) + ", is " +
                     shown((*lines)[at]);
            return false;
        }
        ++at;
        return true;
    }

    bool finished(const char* after) {
        if (!ended()) {
            breach = std::string("the stream goes on after ") + after + ": " + shown((*lines)[at]);
            return false;
        }
        return true;
    }

    bool expect_last_fatal(string_view message) {
        return expect(line(FATAL, message), "the fatal line") && finished("the fatal line");
    }
};

// The row is used as an index without a range check, so callers must pass a value below ROW_COUNT.
void count(Tally* tally, usize row) {
    if (tally != nullptr) {
        ++tally->hits[row];
    }
}

// Replays the run from the bytes: root lines, then three lines per tag and the tag's outcome, then
// the ending. It returns as soon as a line differs, and on each legitimate ending it also checks
// the record.
std::string stream_breach(const HandOver& hand_over, const Structure& s,
                          const std::vector<string_view>& lines, const mb::BootInfo& r,
                          Tally* tally) {
    Reader read{&lines, 0, {}};
    // With a wrong magic the fatal line must be the first and last one, so not even the
    // structure's length may be printed.
    if (hand_over.magic != mb::MULTIBOOT2_BOOTLOADER_MAGIC) {
        count(tally, PATH_WRONG_MAGIC);
        if (!read.expect_last_fatal("unknown bootloader")) {
            return read.breach;
        }
        return record_empty(r) ? "" : "a run with a wrong magic filled the record";
    }
    if (!read.expect(line(DEBUG, "Total boot info length is ", field<10>(hand_over.total_size)),
                     "the total length line") ||
        !read.expect(line(DEBUG, "Root tag address is ", field<20>(s.start)),
                     "the root address line")) {
        return read.breach;
    }
    // Tests the declared size, not the placed one. Eight placed bytes that claim 16 get past this,
    // find no room for a tag header and take the overrun path.
    if (hand_over.total_size < 16) {
        count(tally, PATH_SHORT_TOTAL);
        if (!read.expect_last_fatal("total length < 16")) {
            return read.breach;
        }
        return record_empty(r) ? "" : "a structure below 16 bytes filled the record";
    }
    if (!read.expect("", "the blank line after the root lines")) {
        return read.breach;
    }

    std::vector<Met> met;
    // The end of the bytes that exist, which for a structure claiming to reach past 4 GiB is below
    // its declared end.
    const u64 end = s.end();
    // Whether a whole tag header fits at `at`: the walk reads no other.
    const auto header_fits = [end](u64 at) { return at <= end && end - at >= 8; };
    // Tags start after the 8-byte fixed part, which is total_size and a reserved word.
    u64 p = s.start + 8;
    bool inside = header_fits(p);
    while (inside) {
        const Met tag{p, s.u32_at(p), s.u32_at(p + 4), std::min<u64>(s.u32_at(p + 4), end - p)};
        if (!read.expect(line(DEBUG, "Tag address is ", field<20>(tag.at)), "a tag address line") ||
            !read.expect(line(DEBUG, "Tag type is ", field<10>(tag.type)), "a tag type line") ||
            !read.expect(line(DEBUG, "Tag length is ", field<10>(tag.size)), "a tag length line")) {
            return read.breach;
        }
        const Expected want = expect_tag(s, tag);
        // Read off the stream after the three tag lines: nothing more means a silent stop and a
        // fatal line means a stop. Anything else is provisionally a pass, and the warning and
        // blank lines expected further down confirm it.
        Verdict got = Verdict::Accept;
        if (read.ended()) {
            got = Verdict::Silent;
        } else if (lines[read.at].starts_with(FATAL)) {
            got = Verdict::Stop;
        }
        // Any outcome is allowed here, but the steps below still hold it to the shape of that
        // outcome: an early end, one non-empty fatal line, or the lines of a tag that passed.
        if (want.verdict == Verdict::Free) {
            count(tally, PATH_CUT_BY_END);
        } else if (got != want.verdict) {
            // Indexed by Verdict, so the order must follow the enum. The last name is empty
            // because Free never gets here: the stream cannot yield it, and an expected Free was
            // handled above.
            static constexpr const char* NAMES[] = {"passes its checks", "stops", "stops silently",
                                                    ""};
            return "the tag at " + hex(tag.at) + " (type " + number(tag.type) + ", size " +
                   number(tag.size) + ") " + NAMES[static_cast<usize>(got)] + "; it " +
                   NAMES[static_cast<usize>(want.verdict)] + " by its bytes";
        } else {
            count(tally, want.row);
        }
        if (got == Verdict::Silent) {
            return record_vs_tags(s, met, r);
        }
        if (got == Verdict::Stop) {
            const string_view text = lines[read.at].substr(FATAL.size());
            // The text is compared when a stop was required and its wording is known; otherwise
            // the test below asks only that it is not empty.
            if (want.verdict == Verdict::Stop && !want.message.empty() && text != want.message) {
                return "the tag at " + hex(tag.at) + " stops with " + shown(text) +
                       ", should stop with " + shown(want.message);
            }
            if (text.empty()) {
                return "the tag at " + hex(tag.at) + " stops with an empty fatal line";
            }
            // Steps past the fatal line so that the next check can require the stream to end
            // there.
            ++read.at;
            return read.finished("the fatal line") ? record_vs_tags(s, met, r) : read.breach;
        }
        // Leaves before the blank line is expected, so the success line must follow the end tag's
        // lines directly. The flag stays true, which keeps the overrun section from running.
        if (tag.type == mb::TAG_END) {
            break;
        }
        if (!recognised(tag.type) &&
            !read.expect(line(WARN, "Unknown tag type ", field<10>(tag.type)), "the warning")) {
            return read.breach;
        }
        if (!read.expect("", "the blank line after a tag")) {
            return read.breach;
        }
        // Collected only after all its lines have matched. The step uses the declared size, so the
        // next address may lie far past the end: a 100-byte tag at offset 8 of a 40-byte structure
        // leads to offset 112, which the header test rejects.
        met.push_back(tag);
        p += step_of(tag.size);
        inside = header_fits(p);
    }
    // The walk ran out of room before an end tag. Each line below is expected only if the kernel
    // was configured to print it.
    if (!inside) {
        count(tally, PATH_OVERRUN);
        if (ERROR_ON_INVALID_LENGTH &&
            !read.expect(line(ERROR,
                              "Current tag length would put pointer out-of-bounds; "
                              "CONFIG_PREUSER_ERROR_ON_INVALID_LENGTH is set, continuing"),
                         "the overrun error line")) {
            return read.breach;
        }
        if (EXIT_LOOP_ON_INVALID_LENGTH &&
            !read.expect(line(INFO,
                              "Exiting loop as current tag length would put pointer "
                              "out-of-bounds and CONFIG_PREUSER_EXIT_LOOP_ON_INVALID_LENGTH "
                              "is set"),
                         "the overrun info line")) {
            return read.breach;
        }
    }

    // Expected after an overrun as well as after an end tag, so a missing end tag alone does not
    // make the run fail.
    if (!read.expect(line(DEBUG, "Bootloader information has been successfully loaded"),
                     "the success line") ||
        !read.expect("", "the blank line after the success line")) {
        return read.breach;
    }
    // Must precede the framebuffer report, whose expected numbers come from the record. Once the
    // record agrees with the tags, those lines are in effect checked against the bytes.
    const std::string breach = record_vs_tags(s, met, r);
    if (!breach.empty()) {
        return breach;
    }
    if (r.framebuffer_info.present) {
        const mb::FramebufferInfo& info = r.framebuffer_info.value;
        if (!read.expect(line(DEBUG, "Framebuffer width: ", field<10>(info.width)),
                         "the framebuffer width") ||
            !read.expect(line(DEBUG, "Framebuffer height: ", field<10>(info.height)),
                         "the framebuffer height") ||
            !read.expect(line(DEBUG, "Framebuffer pitch: ", field<10>(info.pitch)),
                         "the framebuffer pitch") ||
            !read.expect(line(DEBUG, "Framebuffer address: ", field<20>(info.address)),
                         "the framebuffer address") ||
            !read.expect(line(DEBUG, "Framebuffer bpp: ", field<3>(info.bpp)),
                         "the framebuffer bpp") ||
            !read.expect(line(DEBUG, "Framebuffer type: ", field<3>(info.fb_type)),
                         "the framebuffer type") ||
            !read.expect(line(DEBUG, "Framebuffer length: ", field<20>(info.length)),
                         "the framebuffer length")) {
            return read.breach;
        }
        // Relies on the three report rows following each other in the order of the types 0, 1 and
        // 2. The type cannot be higher, because the record was just matched with a tag that
        // passed, and a type above 2 stops the run.
        count(tally, PATH_REPORT_PALETTE + info.fb_type);
    }
    // The normal ending too is a fatal line, so a complete run still has to finish with this
    // message and nothing after it.
    return read.expect_last_fatal("kernel unexpectedly exited") ? "" : read.breach;
}

}  // namespace

Observed run_and_observe(const HandOver& hand_over) {
    // Has to come first: the ports, the halt count and the record are read afterwards as the
    // results of this run.
    host::Run run = host::run_kernel(hand_over.magic, hand_over.address, hand_over.blob);
    Observed seen{
        std::move(run.console), host::console_ports(), host::halt_count(), std::nullopt, {},
        entrypoint::BI};
    if (run.stray_read) {
        seen.stray = run.stray;
    }
    // Read back through the same seam the kernel reads through.
    seen.memory_after.reserve(hand_over.blob.size());
    // Copies the structure as it is after the run, so the checker can compare it byte by byte with
    // what was placed.
    for (usize i = 0; i < hand_over.blob.size(); ++i) {
        seen.memory_after.push_back(platform::read_u8(hand_over.address + i));
    }
    return seen;
}

const char* row_name(usize row) {
    // Indexed by Row, so the order must match the enum. An entry too many does not compile, but
    // one too few leaves a null pointer at the end.
    static constexpr const char* NAMES[ROW_COUNT] = {
        "end tag",
        "end tag, size != 8",
        "command line",
        "command line, size < 8",
        "boot loader name",
        "boot loader name, size < 8",
        "basic memory information",
        "basic memory information, size != 16",
        "bios boot device",
        "bios boot device, size != 20",
        "memory map",
        "memory map, size < 16",
        "memory map, entry size 0",
        "memory map without a whole entry",
        "framebuffer",
        "framebuffer, size < 31",
        "framebuffer, type above 2",
        "unknown tag type",
        "wrong magic",
        "total length < 16",
        "overrun path",
        "handler cut short by the structure's end",
        "framebuffer report, palette",
        "framebuffer report, direct RGB",
        "framebuffer report, EGA text",
        "placed at a low address",
        "ending exactly at 4 GiB",
        "ending near 4 GiB",
        "claiming to reach past 4 GiB",
    };
    return row < ROW_COUNT ? NAMES[row] : "?";
}

std::string check(const HandOver& hand_over, const Observed& seen, Tally* tally) {
    const Structure s{hand_over.address, &hand_over.blob};
    // A precondition on the input, not on the kernel: the declared size is the placed size, or
    // more if the placed bytes end exactly at 4 GiB. The walk's predictions depend on it.
    if (hand_over.total_size != hand_over.blob.size() &&
        (hand_over.total_size < hand_over.blob.size() || s.end() != ADDRESS_SPACE_END)) {
        return "not a hand-over this checker reads: the structure claims " +
               number(hand_over.total_size) + " bytes and " + number(s.size()) +
               " are placed, not ending at 4 GiB";
    }
    // Reported ahead of the other results, so the message names the read itself and not some later
    // effect of it on the stream or the record.
    if (seen.stray) {
        return "read of " + number(seen.stray->width) + " bytes at " + hex(seen.stray->address) +
               ", outside the structure [" + hex(s.start) + ", " + hex(s.end()) + ")";
    }
    if (seen.halts != 1) {
        return "the run ended with " + number(seen.halts) + " halts, not one";
    }
    // Also keeps the comparison below from indexing past the copy.
    if (seen.memory_after.size() != hand_over.blob.size()) {
        return "the structure changed length";
    }
    for (usize i = 0; i < hand_over.blob.size(); ++i) {
        if (seen.memory_after[i] != hand_over.blob[i]) {
            return "the boot information changed at offset " + number(i) + " (" + hex(s.start + i) +
                   ")";
        }
    }
    for (usize i = 0; i < seen.ports.size(); ++i) {
        if (seen.ports[i] != DEBUG_PORT) {
            return "console byte " + number(i) + " went to port " + hex(seen.ports[i]);
        }
    }
    // Based on the placed length, not the declared one. For 64 bytes the bound is 1024 + 160 * 9 =
    // 2464.
    if (seen.console.size() > console_budget(hand_over.blob.size())) {
        return "the run wrote " + number(seen.console.size()) + " console bytes for a " +
               number(hand_over.blob.size()) + "-byte structure, above its bound of " +
               number(console_budget(hand_over.blob.size()));
    }
    std::vector<string_view> lines;
    std::string breach = split_lines(seen.console, lines);
    if (breach.empty()) {
        // Runs before the comparison with the tags, so a range outside the structure is reported
        // as such and not as a mere difference from a tag.
        breach = record_breach(s, seen.record);
    }
    if (breach.empty()) {
        breach = stream_breach(hand_over, s, lines, seen.record, tally);
    }
    // Placement is tallied even when a breach was found, but not for a wrong magic, where the
    // structure is not walked.
    if (tally != nullptr && hand_over.magic == mb::MULTIBOOT2_BOOTLOADER_MAGIC) {
        if (s.start <= LOW_LAST) {
            count(tally, PATH_PLACED_LOW);
        }
        // The first match wins. A structure claiming past 4 GiB also ends exactly there, so it
        // must be tested first to keep it out of the row below. A low placement is counted
        // separately above.
        if (hand_over.total_size > s.size()) {
            count(tally, PATH_CLAIMS_PAST_4GIB);
        } else if (s.end() == ADDRESS_SPACE_END) {
            count(tally, PATH_ENDS_AT_4GIB);
        } else if (s.end() > ADDRESS_SPACE_END - 4096) {
            count(tally, PATH_ENDS_NEAR_4GIB);
        }
    }
    return breach;
}

}  // namespace kestrune::fuzz
