// Boot information captured from real GRUB boots, replayed at the address it
// was captured at: the record field by field, colour information included,
// and for the kernel's own boots the image's whole console stream.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "bootinfo.hpp"
#include "entry.hpp"
#include "fixtures.hpp"

namespace {

using namespace testing_bootinfo;
namespace mb = kestrune::multiboot2;

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct Capture {
    const char* blob;
    u64 address;
    const char* console;  // the image's stream from the same boot, if any
    mb::BootInfo record;
};

constexpr u64 BIOS = 0x110280;
constexpr u64 BIOS_PROBE = 0x1000D8;
constexpr u64 EFI = 0x14000;
constexpr u64 EFI_PROBE = 0x5000;

// Offsets of the tags in each blob, as the boot's own console shows them.
const Capture CAPTURES[] = {
    {"grub-bios.bin",
     BIOS,
     "grub-bios.console",
     {{true, 639},
      {true, 129916},
      {true, {BIOS + 32, 0}},
      {true, {0, 24, BIOS + 104 + 16, 8}},
      {true, {BIOS + 48, 20}},
      {true, {8, 32, 0xB8000, 160, 80, 25, 16, 2, 0}},
      {mb::EGAText, {0, 0}, {}}}},
    {"grub-efi-x86_64.bin",
     EFI,
     "grub-efi-x86_64.console",
     {{true, 640},
      {true, 7168},
      {true, {EFI + 32, 0}},
      {true, {0, 24, EFI + 72 + 16, 19}},
      {true, {EFI + 48, 20}},
      {false, {}},
      {mb::ColorAbsent, {0, 0}, {}}}},
    {"grub-efi-ia32.bin",
     EFI,
     "grub-efi-ia32.console",
     {{true, 192},
      {true, 7196},
      {true, {EFI + 32, 0}},
      {true, {0, 24, EFI + 72 + 16, 18}},
      {true, {EFI + 48, 20}},
      {false, {}},
      {mb::ColorAbsent, {0, 0}, {}}}},
    {"grub-bios-rgb.bin",
     BIOS_PROBE,
     nullptr,
     {{true, 639},
      {true, 129916},
      {true, {BIOS_PROBE + 32, 0}},
      {true, {0, 24, BIOS_PROBE + 104 + 16, 8}},
      {true, {BIOS_PROBE + 48, 20}},
      {true, {8, 38, 0xFD000000, 4096, 1024, 768, 32, 1, 0}},
      {mb::RGBColor, {0, 0}, {16, 8, 8, 8, 0, 8}}}},
    {"grub-efi-x86_64-rgb.bin",
     EFI_PROBE,
     nullptr,
     {{true, 640},
      {true, 7168},
      {true, {EFI_PROBE + 32, 0}},
      {true, {0, 24, EFI_PROBE + 72 + 16, 19}},
      {true, {EFI_PROBE + 48, 20}},
      {true, {8, 38, 0xC0000000, 4096, 1024, 768, 32, 1, 0}},
      {mb::RGBColor, {0, 0}, {16, 8, 8, 8, 0, 8}}}},
    {"grub-efi-x86_64-indexed.bin",
     EFI_PROBE,
     nullptr,
     {{true, 640},
      {true, 7168},
      {true, {EFI_PROBE + 32, 0}},
      {true, {0, 24, EFI_PROBE + 72 + 16, 19}},
      {true, {EFI_PROBE + 48, 20}},
      {true, {8, 82, 0xC0000000, 1024, 1024, 768, 8, 0, 0}},
      {mb::Palette, {16, EFI_PROBE + 824 + 34}, {}}}},
};

TEST(CapturedGrub, ReplayKeepsTheRecordFieldByField) {
    for (const Capture& c : CAPTURES) {
        const Bytes blob = fixture(c.blob);
        ASSERT_FALSE(blob.empty()) << c.blob;
        const kestrune::host::Run run = boot(c.address, blob);
        EXPECT_FALSE(run.stray_read) << c.blob;
        EXPECT_EQ(describe(entrypoint::BI), describe(c.record)) << c.blob;
        const kestrune::util::ByteString name = entrypoint::BI.bootloader_name.value;
        EXPECT_EQ(text_of(blob).substr(static_cast<usize>(name.address - c.address), name.length),
                  "GRUB 2.06-13+deb12u2")
            << c.blob;
        if (c.console != nullptr) {
            EXPECT_EQ(run.console, text_of(fixture(c.console))) << c.blob;
        }
        // Without the serial console the kernel reads no port at all.
        EXPECT_TRUE(kestrune::host::port_reads().empty()) << c.blob;
    }
}

TEST(CapturedGrub, ThePaletteKeptIsGrubsEgaPalette) {
    const Bytes blob = fixture("grub-efi-x86_64-indexed.bin");
    boot(EFI_PROBE, blob);
    const mb::PaletteColors palette = entrypoint::BI.color_info.palette;
    ASSERT_EQ(palette.num_colors, 16u);
    const usize first = static_cast<usize>(palette.palette - EFI_PROBE);
    ASSERT_LE(first + usize{16} * 3, blob.size());
    // Black, blue, green: each entry red, green, blue, one byte each.
    EXPECT_EQ(
        Bytes(blob.begin() + static_cast<long>(first), blob.begin() + static_cast<long>(first) + 9),
        (Bytes{0, 0, 0, 0, 0, 0xA8, 0, 0xA8, 0}));
}

}  // namespace
