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
using testing_fixtures::fixture;
namespace fx = testing_fixtures;
namespace mb = kestrune::multiboot2;

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct Capture {
    fx::Capture fixture;  // its console, if any, is the image's stream from the same boot
    mb::BootInfo record;
};

constexpr u64 BIOS = fx::GRUB_BIOS.address;
constexpr u64 BIOS_PROBE = fx::GRUB_BIOS_RGB.address;
constexpr u64 EFI = fx::GRUB_EFI_X86_64.address;
constexpr u64 EFI_IA32 = fx::GRUB_EFI_IA32.address;
constexpr u64 EFI_PROBE = fx::GRUB_EFI_X86_64_RGB.address;
constexpr u64 EFI_INDEXED = fx::GRUB_EFI_X86_64_INDEXED.address;

// Offsets of the tags in each blob, as the boot's own console shows them.
const Capture CAPTURES[] = {
    {fx::GRUB_BIOS,
     {{true, 639},
      {true, 129916},
      {true, {BIOS + 32, 0}},
      {true, {0, 24, BIOS + 104 + 16, 8}},
      {true, {BIOS + 48, 20}},
      {true, {8, 32, 0xB8000, 160, 80, 25, 16, 2, 0}},
      {mb::EGAText, {0, 0}, {}}}},
    {fx::GRUB_EFI_X86_64,
     {{true, 640},
      {true, 7168},
      {true, {EFI + 32, 0}},
      {true, {0, 24, EFI + 72 + 16, 19}},
      {true, {EFI + 48, 20}},
      {false, {}},
      {mb::ColorAbsent, {0, 0}, {}}}},
    {fx::GRUB_EFI_IA32,
     {{true, 192},
      {true, 7196},
      {true, {EFI_IA32 + 32, 0}},
      {true, {0, 24, EFI_IA32 + 72 + 16, 18}},
      {true, {EFI_IA32 + 48, 20}},
      {false, {}},
      {mb::ColorAbsent, {0, 0}, {}}}},
    {fx::GRUB_BIOS_RGB,
     {{true, 639},
      {true, 129916},
      {true, {BIOS_PROBE + 32, 0}},
      {true, {0, 24, BIOS_PROBE + 104 + 16, 8}},
      {true, {BIOS_PROBE + 48, 20}},
      {true, {8, 38, 0xFD000000, 4096, 1024, 768, 32, 1, 0}},
      {mb::RGBColor, {0, 0}, {16, 8, 8, 8, 0, 8}}}},
    {fx::GRUB_EFI_X86_64_RGB,
     {{true, 640},
      {true, 7168},
      {true, {EFI_PROBE + 32, 0}},
      {true, {0, 24, EFI_PROBE + 72 + 16, 19}},
      {true, {EFI_PROBE + 48, 20}},
      {true, {8, 38, 0xC0000000, 4096, 1024, 768, 32, 1, 0}},
      {mb::RGBColor, {0, 0}, {16, 8, 8, 8, 0, 8}}}},
    {fx::GRUB_EFI_X86_64_INDEXED,
     {{true, 640},
      {true, 7168},
      {true, {EFI_INDEXED + 32, 0}},
      {true, {0, 24, EFI_INDEXED + 72 + 16, 19}},
      {true, {EFI_INDEXED + 48, 20}},
      {true, {8, 82, 0xC0000000, 1024, 1024, 768, 8, 0, 0}},
      {mb::Palette, {16, EFI_INDEXED + 824 + 34}, {}}}},
};

TEST(CapturedGrub, ReplayKeepsTheRecordFieldByField) {
    for (const Capture& c : CAPTURES) {
        const Bytes blob = fixture(c.fixture.bin);
        ASSERT_FALSE(blob.empty()) << c.fixture.bin;
        const kestrune::host::Run run = boot(c.fixture.address, blob);
        EXPECT_FALSE(run.stray_read) << c.fixture.bin;
        EXPECT_EQ(describe(entrypoint::BI), describe(c.record)) << c.fixture.bin;
        const kestrune::util::ByteString name = entrypoint::BI.bootloader_name.value;
        EXPECT_EQ(
            text_of(blob).substr(static_cast<usize>(name.address - c.fixture.address), name.length),
            "GRUB 2.06-13+deb12u2")
            << c.fixture.bin;
        if (c.fixture.console != nullptr) {
            EXPECT_EQ(run.console, text_of(fixture(c.fixture.console))) << c.fixture.bin;
        }
        // Without the serial console the kernel reads no port at all.
        EXPECT_TRUE(kestrune::host::port_reads().empty()) << c.fixture.bin;
    }
}

TEST(CapturedGrub, ThePaletteKeptIsGrubsEgaPalette) {
    const Bytes blob = fixture(fx::GRUB_EFI_X86_64_INDEXED.bin);
    boot(EFI_INDEXED, blob);
    const mb::PaletteColors palette = entrypoint::BI.color_info.palette;
    ASSERT_EQ(palette.num_colors, 16u);
    const usize first = static_cast<usize>(palette.palette - EFI_INDEXED);
    ASSERT_LE(first + usize{16} * 3, blob.size());
    // Black, blue, green: each entry red, green, blue, one byte each.
    EXPECT_EQ(
        Bytes(blob.begin() + static_cast<long>(first), blob.begin() + static_cast<long>(first) + 9),
        (Bytes{0, 0, 0, 0, 0, 0xA8, 0, 0xA8, 0}));
}

}  // namespace
