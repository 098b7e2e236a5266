/*
 * Turns the raw bytes of a boot information record in the image's 32-bit layout into the host's
 * own BootInfo, and finds the first field in which two such records disagree. The bytes go through
 * a small reader that fetches little-endian values at the fixed offsets of image_layout. The
 * comparison then lays both records out as rows of 64-bit numbers and walks them in order. A field
 * added to the record needs its offset, its read and its row, or a difference in it goes
 * unreported.
 */
#include "image_record.hpp"

#include <string>

#include "little_endian.hpp"

namespace kestrune::tools {
namespace {

namespace layout = image_layout;
namespace mb = multiboot2;

// Keeps a reference to the bytes, so the vector must outlive it. It checks no bounds: the size
// test in boot_info_from_image has to come first.
struct Reader {
    const std::vector<u8>& bytes;

    u8 u8_at(u32 at) const { return bytes[at]; }
    u32 u32_at(u32 at) const { return little_endian::read32(bytes.data() + at); }
    u64 u64_at(u32 at) const { return little_endian::read64(bytes.data() + at); }
    // A byte other than 0 counts as present, so a flag byte of 2 is compared as 1 later on.
    bool present_at(u32 at) const { return bytes[at] != 0; }
};

}  // namespace

mb::BootInfo boot_info_from_image(const std::vector<u8>& bytes) {
    // Too few bytes give the empty record, with no error to tell the caller. Enough bytes keep the
    // reads below in range, the last one being COLOR_RGB + 5 = 113 of 116. Bytes past the record
    // are ignored.
    if (bytes.size() < layout::BOOT_INFO_SIZE) {
        return mb::EMPTY_BOOT_INFO;
    }
    const Reader r{bytes};
    mb::BootInfo bi = mb::EMPTY_BOOT_INFO;
    // The value is read even when the flag is clear, because record_difference compares the values
    // of absent fields too.
    bi.mem_lower = {r.present_at(layout::MEM_LOWER_PRESENT), r.u32_at(layout::MEM_LOWER_VALUE)};
    bi.mem_upper = {r.present_at(layout::MEM_UPPER_PRESENT), r.u32_at(layout::MEM_UPPER_VALUE)};
    // The address is one in the image's memory, kept as a number: it is no pointer the host could
    // follow.
    bi.cmdline = {r.present_at(layout::CMDLINE_PRESENT),
                  {r.u32_at(layout::CMDLINE_ADDRESS), r.u32_at(layout::CMDLINE_LENGTH)}};
    bi.memory_map = {
        r.present_at(layout::MEMORY_MAP_PRESENT),
        {r.u32_at(layout::MEMORY_MAP_VERSION), r.u32_at(layout::MEMORY_MAP_ENTRY_SIZE),
         r.u32_at(layout::MEMORY_MAP_ENTRIES), r.u32_at(layout::MEMORY_MAP_ENTRY_COUNT)}};
    bi.bootloader_name = {
        r.present_at(layout::BOOTLOADER_NAME_PRESENT),
        {r.u32_at(layout::BOOTLOADER_NAME_ADDRESS), r.u32_at(layout::BOOTLOADER_NAME_LENGTH)}};
    // The framebuffer's address is 64 bits wide in the image as well, so it is read whole from
    // bytes 72 to 79, right before the pitch at 80.
    bi.framebuffer_info = {
        r.present_at(layout::FRAMEBUFFER_PRESENT),
        {r.u32_at(layout::FRAMEBUFFER_TAG_TYPE), r.u32_at(layout::FRAMEBUFFER_LENGTH),
         r.u64_at(layout::FRAMEBUFFER_ADDRESS), r.u32_at(layout::FRAMEBUFFER_PITCH),
         r.u32_at(layout::FRAMEBUFFER_WIDTH), r.u32_at(layout::FRAMEBUFFER_HEIGHT),
         r.u8_at(layout::FRAMEBUFFER_BPP), r.u8_at(layout::FRAMEBUFFER_FB_TYPE),
         r.u8_at(layout::FRAMEBUFFER_RESERVED)}};
    // The byte is not checked against the named kinds; an unexpected one is left for the
    // comparison to show.
    bi.color_info.kind = static_cast<mb::ColorKind>(r.u8_at(layout::COLOR_KIND));
    bi.color_info.palette = {r.u32_at(layout::COLOR_NUM_COLORS), r.u32_at(layout::COLOR_PALETTE)};
    const u32 rgb = layout::COLOR_RGB;
    bi.color_info.rgb = {r.u8_at(rgb),     r.u8_at(rgb + 1), r.u8_at(rgb + 2),
                         r.u8_at(rgb + 3), r.u8_at(rgb + 4), r.u8_at(rgb + 5)};
    return bi;
}

// Returns at the first unequal row, so of several differences only the earliest in the table is
// told. With mem_lower 640 on the host and 639 in the image, the result is "mem_lower: host 640,
// image 639".
std::string record_difference(const mb::BootInfo& host, const mb::BootInfo& image) {
    // Pointer-width values as the image holds them.
    const auto narrow = [](u64 value) { return static_cast<u32>(value); };
    const auto flag = [](bool present) { return present ? u64{1} : u64{0}; };
    // Both sides are 64 bits wide so that the framebuffer's address is compared without loss.
    struct Field {
        const char* name;
        u64 host;
        u64 image;
    };
    // The values are taken without a look at their flags, so an absent field must hold the same
    // value on both sides to count as equal.
    const mb::MemoryMap& hm = host.memory_map.value;
    const mb::MemoryMap& im = image.memory_map.value;
    const mb::FramebufferInfo& hf = host.framebuffer_info.value;
    const mb::FramebufferInfo& imf = image.framebuffer_info.value;
    const mb::ColorInfo& hc = host.color_info;
    const mb::ColorInfo& ic = image.color_info;
    // A flag's row stands before the rows of its values, so a field present on one side only is
    // reported as such. Only the host's pointer-width values are narrowed: the image's came from
    // 32 bits already. A host address of 0x100001000 is thus compared as 0x1000.
    const Field fields[] = {
        {"mem_lower.present", flag(host.mem_lower.present), flag(image.mem_lower.present)},
        {"mem_lower", host.mem_lower.value, image.mem_lower.value},
        {"mem_upper.present", flag(host.mem_upper.present), flag(image.mem_upper.present)},
        {"mem_upper", host.mem_upper.value, image.mem_upper.value},
        {"cmdline.present", flag(host.cmdline.present), flag(image.cmdline.present)},
        {"cmdline.address", narrow(host.cmdline.value.address), image.cmdline.value.address},
        {"cmdline.length", narrow(host.cmdline.value.length), image.cmdline.value.length},
        {"memory_map.present", flag(host.memory_map.present), flag(image.memory_map.present)},
        {"memory_map.version", hm.version, im.version},
        {"memory_map.entry_size", hm.entry_size, im.entry_size},
        {"memory_map.entries", narrow(hm.entries), im.entries},
        {"memory_map.entry_count", narrow(hm.entry_count), im.entry_count},
        {"bootloader_name.present", flag(host.bootloader_name.present),
         flag(image.bootloader_name.present)},
        {"bootloader_name.address", narrow(host.bootloader_name.value.address),
         image.bootloader_name.value.address},
        {"bootloader_name.length", narrow(host.bootloader_name.value.length),
         image.bootloader_name.value.length},
        {"framebuffer_info.present", flag(host.framebuffer_info.present),
         flag(image.framebuffer_info.present)},
        {"framebuffer_info.tag_type", hf.tag_type, imf.tag_type},
        {"framebuffer_info.length", hf.length, imf.length},
        {"framebuffer_info.address", hf.address, imf.address},
        {"framebuffer_info.pitch", hf.pitch, imf.pitch},
        {"framebuffer_info.width", hf.width, imf.width},
        {"framebuffer_info.height", hf.height, imf.height},
        {"framebuffer_info.bpp", hf.bpp, imf.bpp},
        {"framebuffer_info.fb_type", hf.fb_type, imf.fb_type},
        {"framebuffer_info.reserved", hf.reserved, imf.reserved},
        {"color_info.kind", hc.kind, ic.kind},
        {"color_info.num_colors", hc.palette.num_colors, ic.palette.num_colors},
        {"color_info.palette", narrow(hc.palette.palette), ic.palette.palette},
        {"color_info.red_field_position", hc.rgb.red_field_position, ic.rgb.red_field_position},
        {"color_info.red_mask_size", hc.rgb.red_mask_size, ic.rgb.red_mask_size},
        {"color_info.green_field_position", hc.rgb.green_field_position,
         ic.rgb.green_field_position},
        {"color_info.green_mask_size", hc.rgb.green_mask_size, ic.rgb.green_mask_size},
        {"color_info.blue_field_position", hc.rgb.blue_field_position, ic.rgb.blue_field_position},
        {"color_info.blue_mask_size", hc.rgb.blue_mask_size, ic.rgb.blue_mask_size},
    };
    for (const Field& field : fields) {
        if (field.host != field.image) {
            // The numbers are printed in decimal, addresses too: 0x1000 appears as 4096.
            return std::string(field.name) + ": host " + std::to_string(field.host) + ", image " +
                   std::to_string(field.image);
        }
    }
    return {};
}

}  // namespace kestrune::tools
