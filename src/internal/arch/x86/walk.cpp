// The walk over the boot information: three debug lines per tag, each
// recognised tag's checks, `BI` filled from the tags that pass them, and the
// overrun path when a tag's length would leave the structure.
//
// Every byte of the boot information is read through the platform's
// physical-memory reads, and only inside the structure: a tag header is read
// only when all 8 of its bytes lie inside, and a handler reads only bytes
// that lie inside both its tag and the structure.
#include "arch/x86/output.hpp"
#include "arch/x86/ports.hpp"
#include "entry.hpp"
#include "multiboot2.hpp"
#include "panic.hpp"
#include "platform.hpp"

namespace entrypoint {
namespace {

using kestrune::u16;
using kestrune::u64;
using kestrune::u8;
using kestrune::util::bytes_of;
using kestrune::util::text;
using kestrune::util::u32_as_u8_slice;
using kestrune::util::usize_as_u8_slice;

namespace mb = kestrune::multiboot2;
namespace output = kestrune::arch::x86::output;
namespace platform = kestrune::platform;

constexpr bool ERROR_ON_INVALID_LENGTH = CONFIG_PREUSER_ERROR_ON_INVALID_LENGTH != 0;
constexpr bool EXIT_LOOP_ON_INVALID_LENGTH = CONFIG_PREUSER_EXIT_LOOP_ON_INVALID_LENGTH != 0;

// A 32-bit kernel addresses nothing from 4 GiB on: a structure may end
// exactly there, and whatever a size claims beyond it counts as outside.
constexpr u64 ADDRESS_SPACE_END = u64{1} << 32;

constexpr u64 TAG_HEADER_SIZE = sizeof(mb::TagHeader);

constexpr u64 min(u64 a, u64 b) { return a < b ? a : b; }

// Whether a whole tag header at `at` lies inside a structure ending at `end`;
// by subtraction, so no sum can wrap.
constexpr bool header_fits(u64 at, u64 end) { return at <= end && end - at >= TAG_HEADER_SIZE; }

// One tag as its handler sees it. A handler checks `size`, the size the tag
// declares, but reads only its first `readable` bytes: up to the tag's end,
// or up to the structure's end when the tag claims to run past it. What it
// would need from beyond is not read, and it then keeps nothing it could
// not read whole.
struct Tag {
    u64 start;
    u32 size;
    u32 readable;
};

// Whether `width` bytes at `offset` from the tag's start may be read.
constexpr bool readable(const Tag& tag, u32 offset, u32 width) {
    return offset <= tag.readable && width <= tag.readable - offset;
}

usize address_of(const Tag& tag, u32 offset) { return static_cast<usize>(tag.start + offset); }

void end_tag(const Tag& tag) {
    if (tag.size != 8) {
        stop("size of ending tag != 8");
    }
}

// The zero-terminated string at offset 8. The scan for its zero stops at the
// tag's end, a tighter bound than the structure's: a string with no zero
// byte inside its tag is all the bytes up to the tag's end (or up to the
// structure's end, when that comes first).
kestrune::util::ByteString string_of(const Tag& tag) {
    const u64 start = tag.start + mb::STRING_OFFSET;
    return {static_cast<usize>(start),
            kestrune::util::bounded_string_length(start, tag.start + tag.readable)};
}

void cmdline_tag(const Tag& tag) {
    if (tag.size < 8) {
        stop("size of command line tag < 8");
    }
    BI.cmdline = {true, string_of(tag)};
}

void bootloader_name_tag(const Tag& tag) {
    // Worded like its siblings: the tag, then the rule its size broke.
    if (tag.size < 8) {
        stop("size of boot loader name tag < 8");
    }
    BI.bootloader_name = {true, string_of(tag)};
}

void basic_meminfo_tag(const Tag& tag) {
    if (tag.size != 16) {
        stop("size of basic memory information tag != 16");
    }
    // Both values or neither: a tag cut short by the structure's end keeps
    // nothing.
    if (!readable(tag, mb::MEM_LOWER_OFFSET, 8)) {
        return;
    }
    BI.mem_lower = {true, platform::read_u32(tag.start + mb::MEM_LOWER_OFFSET)};
    BI.mem_upper = {true, platform::read_u32(tag.start + mb::MEM_UPPER_OFFSET)};
}

void bios_boot_device_tag(const Tag& tag) {
    if (tag.size != 20) {
        stop("size of bios boot device tag != 20");
    }
}

void memory_map_tag(const Tag& tag) {
    if (tag.size < 16) {
        stop("size of memory map tag < 16");
    }
    // Entry size and version cut off by the structure's end: there is
    // nothing to check the entries against, and nothing is kept.
    if (!readable(tag, mb::MMAP_ENTRY_SIZE_OFFSET, 8)) {
        return;
    }
    const u32 entry_size = platform::read_u32(tag.start + mb::MMAP_ENTRY_SIZE_OFFSET);
    const u32 version = platform::read_u32(tag.start + mb::MMAP_ENTRY_VERSION_OFFSET);
    if (entry_size == 0) {
        stop("attempt to divide by zero");
    }
    // The checks go by the declared size; the map kept counts only the whole
    // entries that lie inside the structure, and a map with none of them
    // inside is not kept, so a kept map always has an entry.
    if ((tag.size - mb::MMAP_ENTRIES_OFFSET) / entry_size < 1) {
        stop_index_out_of_range(0, 0);
    }
    const u32 inside = (tag.readable - mb::MMAP_ENTRIES_OFFSET) / entry_size;
    if (inside == 0) {
        return;
    }
    BI.memory_map = {true, {version, entry_size, address_of(tag, mb::MMAP_ENTRIES_OFFSET), inside}};
}

// The colour information of a framebuffer of type `fb_type`. Only bytes
// inside the tag (and the structure) are read: a palette keeps the whole
// entries that lie inside, up to its count, and no address when it keeps
// none; RGB positions and masks cut short are all left 0.
mb::ColorInfo color_info_of(const Tag& tag, u8 fb_type) {
    mb::ColorInfo color{mb::ColorAbsent, {0, 0}, {0, 0, 0, 0, 0, 0}};
    switch (fb_type) {
        case mb::Palette: {
            color.kind = mb::Palette;
            if (!readable(tag, mb::FB_COLOR_INFO_OFFSET, mb::FB_PALETTE_COUNT_SIZE)) {
                return color;
            }
            constexpr u32 ENTRIES = mb::FB_COLOR_INFO_OFFSET + mb::FB_PALETTE_COUNT_SIZE;
            const u16 count = platform::read_u16(tag.start + mb::FB_COLOR_INFO_OFFSET);
            const u32 inside = (tag.readable - ENTRIES) / mb::FB_PALETTE_ENTRY_SIZE;
            const u32 kept = count < inside ? count : inside;
            if (kept != 0) {
                color.palette = {kept, address_of(tag, ENTRIES)};
            }
            return color;
        }
        case mb::RGBColor: {
            color.kind = mb::RGBColor;
            if (!readable(tag, mb::FB_COLOR_INFO_OFFSET, mb::FB_RGB_INFO_SIZE)) {
                return color;
            }
            const u64 at = tag.start + mb::FB_COLOR_INFO_OFFSET;
            color.rgb = {platform::read_u8(at),     platform::read_u8(at + 1),
                         platform::read_u8(at + 2), platform::read_u8(at + 3),
                         platform::read_u8(at + 4), platform::read_u8(at + 5)};
            return color;
        }
        case mb::EGAText:
            color.kind = mb::EGAText;
            return color;
        default:
            stop("internal error: entered unreachable code");
    }
}

void framebuffer_tag(const Tag& tag) {
    if (tag.size < mb::FB_FIXED_PART_SIZE) {
        stop("size of framebuffer info tag < 31");
    }
    // A fixed part cut short by the structure's end: its type is not
    // checked, and neither the record nor a colour information is kept.
    if (!readable(tag, 0, mb::FB_FIXED_PART_SIZE)) {
        return;
    }
    const u8 fb_type = platform::read_u8(tag.start + mb::FB_TYPE_OFFSET);
    const mb::ColorInfo color = color_info_of(tag, fb_type);
    const mb::FramebufferInfo info{
        platform::read_u32(tag.start),
        tag.size,
        platform::read_u64(tag.start + mb::FB_ADDRESS_OFFSET),
        platform::read_u32(tag.start + mb::FB_PITCH_OFFSET),
        platform::read_u32(tag.start + mb::FB_WIDTH_OFFSET),
        platform::read_u32(tag.start + mb::FB_HEIGHT_OFFSET),
        platform::read_u8(tag.start + mb::FB_BPP_OFFSET),
        fb_type,
        platform::read_u8(tag.start + mb::FB_RESERVED_OFFSET),
    };
    BI.framebuffer_info = {true, info};
    BI.color_info = color;
}

void unknown_tag(u32 type) {
    output::swarns(text("Unknown tag type "));
    output::sdebugbnpln(bytes_of(u32_as_u8_slice(type)));
}

// Checks one tag that is not the end tag and keeps what it holds.
void dispatch(u32 type, const Tag& tag) {
    switch (type) {
        case mb::TAG_CMDLINE:
            cmdline_tag(tag);
            break;
        case mb::TAG_BOOTLOADER_NAME:
            bootloader_name_tag(tag);
            break;
        case mb::TAG_BASIC_MEMINFO:
            basic_meminfo_tag(tag);
            break;
        case mb::TAG_BOOTDEV:
            bios_boot_device_tag(tag);
            break;
        case mb::TAG_MMAP:
            memory_map_tag(tag);
            break;
        case mb::TAG_FRAMEBUFFER:
            framebuffer_tag(tag);
            break;
        default:
            unknown_tag(type);
            break;
    }
}

void overrun() {
    if (ERROR_ON_INVALID_LENGTH) {
        output::serrors(
            text("Current tag length would put pointer out-of-bounds; "
                 "CONFIG_PREUSER_ERROR_ON_INVALID_LENGTH is set, continuing"));
        output::snewline();
    }
    // With the exit switch off the walk ends all the same, only silently:
    // the next tag header would lie outside the structure, and nothing
    // outside it is ever read.
    if (EXIT_LOOP_ON_INVALID_LENGTH) {
        output::sinfos(text("Exiting loop as current tag length would put pointer out-of-bounds "));
        kestrune::arch::x86::ports::outbs(
            output::DEBUG_PORT, text("and CONFIG_PREUSER_EXIT_LOOP_ON_INVALID_LENGTH is set"));
        output::snewline();
    }
}

}  // namespace

void walk_tags() {
    const u32 total_size = platform::read_u32(reinterpret_cast<usize>(RT));
    output::sdebugs(text("Total boot info length is "));
    output::sdebugbnpln(bytes_of(u32_as_u8_slice(total_size)));
    output::sdebugs(text("Root tag address is "));
    output::sdebugbnpln(bytes_of(usize_as_u8_slice(O)));
    if (total_size < 16) {
        stop("total length < 16");
    }
    output::snewline();

    // O and total_size are both below 2^32: their sum in 64 bits cannot wrap.
    const u64 end = min(u64{O} + total_size, ADDRESS_SPACE_END);
    u64 p = u64{O} + mb::FIRST_TAG_OFFSET;
    // Only a structure that claims to reach past 4 GiB has no room for its
    // first tag header here; it takes the overrun path at once.
    bool inside = header_fits(p, end);
    while (inside) {
        const u32 type = platform::read_u32(p);
        const u32 size = platform::read_u32(p + 4);
        output::sdebugs(text("Tag address is "));
        output::sdebugbnpln(bytes_of(usize_as_u8_slice(p)));
        output::sdebugs(text("Tag type is "));
        output::sdebugbnpln(bytes_of(u32_as_u8_slice(type)));
        output::sdebugs(text("Tag length is "));
        output::sdebugbnpln(bytes_of(u32_as_u8_slice(size)));

        // p lies at least 8 bytes into the address space and end at most at
        // 4 GiB: what is left of the structure fits 32 bits.
        const u32 left = static_cast<u32>(end - p);
        const Tag tag{p, size, size < left ? size : left};
        if (type == mb::TAG_END) {
            end_tag(tag);
            break;
        }
        dispatch(type, tag);
        output::snewline();

        // A size of 0 steps 8 like sizes 1 to 7, so the walk always
        // progresses (a recognised tag of size 0 has stopped on its size
        // check by then); no step leaves the structure.
        const u32 step = mb::next_tag_offset(size, left);
        inside = step != 0;
        p += step;
    }
    if (!inside) {
        overrun();
    }

    output::sdebugs(text("Bootloader information has been successfully loaded"));
    output::snewline();
    output::sdebugbnpln(text(""));
}

}  // namespace entrypoint
