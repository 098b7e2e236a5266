// Compiled for the image's target only, never linked: the layout of the
// record in image_record.hpp against the i686 compiler's own.
#include <stddef.h>

#include "image_layout.hpp"
#include "multiboot2.hpp"

namespace {

namespace mb = kestrune::multiboot2;
namespace layout = kestrune::tools::image_layout;
using kestrune::util::ByteString;

// How far an optional's value lies behind its start. This depends on the alignment of T: for a u32
// it is 4, since the one-byte flag is padded up to the value's boundary.
template <typename T>
constexpr size_t value_of = offsetof(mb::Optional<T>, value);

// Stops a build for a 64-bit host, where pointer-width fields take 8 bytes and the offsets below
// would shift.
static_assert(sizeof(kestrune::usize) == 4, "compiled for the image's 32-bit target");
static_assert(sizeof(mb::BootInfo) == layout::BOOT_INFO_SIZE);
// boot_info_from_image tests a single byte for each presence flag.
static_assert(sizeof(bool) == 1);

// The optional's own start stands for its flag here, so the flag has to stay its first member.
static_assert(offsetof(mb::BootInfo, mem_lower) == layout::MEM_LOWER_PRESENT);
static_assert(offsetof(mb::BootInfo, mem_lower) + value_of<kestrune::u32> ==
              layout::MEM_LOWER_VALUE);
static_assert(offsetof(mb::BootInfo, mem_upper) == layout::MEM_UPPER_PRESENT);
static_assert(offsetof(mb::BootInfo, mem_upper) + value_of<kestrune::u32> ==
              layout::MEM_UPPER_VALUE);

// A string adds a third step: 16 for the optional, 4 to its value, then 0 or 4 inside ByteString,
// which gives 20 and 24.
static_assert(offsetof(mb::BootInfo, cmdline) == layout::CMDLINE_PRESENT);
static_assert(offsetof(mb::BootInfo, cmdline) + value_of<ByteString> +
                  offsetof(ByteString, address) ==
              layout::CMDLINE_ADDRESS);
static_assert(offsetof(mb::BootInfo, cmdline) + value_of<ByteString> +
                  offsetof(ByteString, length) ==
              layout::CMDLINE_LENGTH);
// With the size fixed as well, the string ends at 20 + 8 = 28, where the memory map's flag
// follows.
static_assert(sizeof(ByteString) == 8);

// Where the map itself starts, past its flag: 28 + 4 = 32.
constexpr size_t MAP = offsetof(mb::BootInfo, memory_map) + value_of<mb::MemoryMap>;
static_assert(offsetof(mb::BootInfo, memory_map) == layout::MEMORY_MAP_PRESENT);
static_assert(MAP + offsetof(mb::MemoryMap, version) == layout::MEMORY_MAP_VERSION);
static_assert(MAP + offsetof(mb::MemoryMap, entry_size) == layout::MEMORY_MAP_ENTRY_SIZE);
static_assert(MAP + offsetof(mb::MemoryMap, entries) == layout::MEMORY_MAP_ENTRIES);
static_assert(MAP + offsetof(mb::MemoryMap, entry_count) == layout::MEMORY_MAP_ENTRY_COUNT);
// The map ends at 32 + 16 = 48, the flag of the bootloader's name.
static_assert(sizeof(mb::MemoryMap) == 16);

static_assert(offsetof(mb::BootInfo, bootloader_name) == layout::BOOTLOADER_NAME_PRESENT);
static_assert(offsetof(mb::BootInfo, bootloader_name) + value_of<ByteString> +
                  offsetof(ByteString, address) ==
              layout::BOOTLOADER_NAME_ADDRESS);
static_assert(offsetof(mb::BootInfo, bootloader_name) + value_of<ByteString> +
                  offsetof(ByteString, length) ==
              layout::BOOTLOADER_NAME_LENGTH);

// 60 + 4 = 64 holds because i686 aligns the u64 address inside the record to 4; an alignment of 8
// would put the value 8 bytes behind the flag.
constexpr size_t FB = offsetof(mb::BootInfo, framebuffer_info) + value_of<mb::FramebufferInfo>;
static_assert(offsetof(mb::BootInfo, framebuffer_info) == layout::FRAMEBUFFER_PRESENT);
static_assert(FB + offsetof(mb::FramebufferInfo, tag_type) == layout::FRAMEBUFFER_TAG_TYPE);
static_assert(FB + offsetof(mb::FramebufferInfo, length) == layout::FRAMEBUFFER_LENGTH);
static_assert(FB + offsetof(mb::FramebufferInfo, address) == layout::FRAMEBUFFER_ADDRESS);
static_assert(FB + offsetof(mb::FramebufferInfo, pitch) == layout::FRAMEBUFFER_PITCH);
static_assert(FB + offsetof(mb::FramebufferInfo, width) == layout::FRAMEBUFFER_WIDTH);
static_assert(FB + offsetof(mb::FramebufferInfo, height) == layout::FRAMEBUFFER_HEIGHT);
static_assert(FB + offsetof(mb::FramebufferInfo, bpp) == layout::FRAMEBUFFER_BPP);
static_assert(FB + offsetof(mb::FramebufferInfo, fb_type) == layout::FRAMEBUFFER_FB_TYPE);
static_assert(FB + offsetof(mb::FramebufferInfo, reserved) == layout::FRAMEBUFFER_RESERVED);

// The colour information is a plain member with no flag of its own, so no value_of is added.
constexpr size_t COLOR = offsetof(mb::BootInfo, color_info);
static_assert(COLOR + offsetof(mb::ColorInfo, kind) == layout::COLOR_KIND);
static_assert(sizeof(mb::ColorKind) == 1);
static_assert(COLOR + offsetof(mb::ColorInfo, palette) + offsetof(mb::PaletteColors, num_colors) ==
              layout::COLOR_NUM_COLORS);
static_assert(COLOR + offsetof(mb::ColorInfo, palette) + offsetof(mb::PaletteColors, palette) ==
              layout::COLOR_PALETTE);
static_assert(COLOR + offsetof(mb::ColorInfo, rgb) == layout::COLOR_RGB);
// The reader takes these six bytes by position from COLOR_RGB on, with no constant for each, so a
// reordered member would be read as another one.
static_assert(offsetof(mb::RGBColors, red_field_position) == 0);
static_assert(offsetof(mb::RGBColors, red_mask_size) == 1);
static_assert(offsetof(mb::RGBColors, green_field_position) == 2);
static_assert(offsetof(mb::RGBColors, green_mask_size) == 3);
static_assert(offsetof(mb::RGBColors, blue_field_position) == 4);
static_assert(offsetof(mb::RGBColors, blue_mask_size) == 5);

}  // namespace
