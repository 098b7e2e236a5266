// Boot information that GRUB hands over under UEFI, x86_64 and i386,
// replayed at the address it was captured at. Beside the tags the kernel
// keeps, these carry tags only a UEFI boot has (EFI system table, EFI
// memory map, ACPI RSDPs, load base address): the walk must pass over each
// with one warning and keep nothing of it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "bootinfo.hpp"
#include "entry.hpp"

namespace {

using namespace testing_bootinfo;
namespace mb = kestrune::multiboot2;

Bytes fixture(const std::string& name) {
    std::ifstream in(std::string(KESTRUNE_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

u32 le32_at(const Bytes& bytes, usize at) {
    return static_cast<u32>(bytes.at(at)) | static_cast<u32>(bytes.at(at + 1)) << 8 |
           static_cast<u32>(bytes.at(at + 2)) << 16 | static_cast<u32>(bytes.at(at + 3)) << 24;
}

struct Tag {
    usize offset;
    u32 type;
    u32 size;
};

// The tags as the test reads them, independently of the walk: headers on
// 8-byte boundaries up to and with the end tag.
std::vector<Tag> tags_of(const Bytes& blob) {
    std::vector<Tag> tags;
    for (usize at = 8; at + 8 <= blob.size();) {
        const Tag tag{at, le32_at(blob, at), le32_at(blob, at + 4)};
        tags.push_back(tag);
        if (tag.type == mb::TAG_END || tag.size < 8) {
            break;
        }
        at = (at + tag.size + 7) & ~usize{7};
    }
    return tags;
}

bool kept_by_the_kernel(u32 type) {
    switch (type) {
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

// The whole console of a run over `blob` at `address` that holds no
// framebuffer tag, built from the tags alone.
std::string expected_console(const Bytes& blob, u64 address) {
    std::string out = root_lines(le32_at(blob, 0), address) + "\n";
    for (const Tag& tag : tags_of(blob)) {
        out += tag_lines(address + tag.offset, tag.type, tag.size);
        if (tag.type == mb::TAG_END) {
            break;
        }
        if (!kept_by_the_kernel(tag.type)) {
            out += unknown_line(tag.type);
        }
        out += "\n";
    }
    return out + SUCCESS + FINAL;
}

// Multiboot2 tag types of a UEFI boot that the kernel does not keep.
constexpr u32 EFI32_SYSTEM_TABLE = 11;
constexpr u32 EFI64_SYSTEM_TABLE = 12;
constexpr u32 ACPI_OLD_RSDP = 14;
constexpr u32 ACPI_NEW_RSDP = 15;
constexpr u32 EFI_MEMORY_MAP = 17;
constexpr u32 ELF_SECTIONS = 9;
constexpr u32 LOAD_BASE_ADDRESS = 21;

constexpr u64 EFI = 0x14000;

struct EfiCapture {
    const char* blob;
    const char* console;
    std::set<u32> passed_over;   // every tag type the walk must warn about
    const mb::BootInfo* record;  // null where the GRUB captures' test has it
};

// The tags: cmdline at 24 (empty), bootloader name at 40, memory map at 72
// (18 entries of 24 bytes). 32-bit OVMF reports only 192 KiB of memory below
// 1 MiB.
const mb::BootInfo IA32_RECORD = {{true, 192},
                                  {true, 7196},
                                  {true, {EFI + 32, 0}},
                                  {true, {0, 24, EFI + 72 + 16, 18}},
                                  {true, {EFI + 48, 20}},
                                  {false, {}},
                                  {mb::ColorAbsent, {0, 0}, {}}};

const EfiCapture CAPTURES[] = {
    {"grub-efi-x86_64.bin",
     "grub-efi-x86_64.console",
     {LOAD_BASE_ADDRESS, ELF_SECTIONS, EFI64_SYSTEM_TABLE, ACPI_OLD_RSDP, ACPI_NEW_RSDP,
      EFI_MEMORY_MAP},
     nullptr},
    {"grub-efi-ia32.bin",
     "grub-efi-ia32.console",
     {LOAD_BASE_ADDRESS, ELF_SECTIONS, EFI32_SYSTEM_TABLE, ACPI_OLD_RSDP, ACPI_NEW_RSDP,
      EFI_MEMORY_MAP},
     &IA32_RECORD},
};

TEST(GrubUefiCapture, RecordFieldByFieldAndTheImagesOwnStream) {
    for (const EfiCapture& c : CAPTURES) {
        if (c.record == nullptr) {
            continue;
        }
        const Bytes blob = fixture(c.blob);
        ASSERT_GE(blob.size(), 16u) << c.blob;
        ASSERT_EQ(le32_at(blob, 0), blob.size()) << c.blob;
        const kestrune::host::Run run = boot(EFI, blob);
        EXPECT_FALSE(run.stray_read) << c.blob;
        EXPECT_EQ(describe(entrypoint::BI), describe(*c.record)) << c.blob;
        const Bytes console = fixture(c.console);
        EXPECT_EQ(run.console, std::string(console.begin(), console.end())) << c.blob;
    }
}

TEST(GrubUefiCapture, EveryUefiTagIsPassedOverWithOneWarning) {
    for (const EfiCapture& c : CAPTURES) {
        const Bytes blob = fixture(c.blob);
        std::set<u32> unknown;
        for (const Tag& tag : tags_of(blob)) {
            if (!kept_by_the_kernel(tag.type) && tag.type != mb::TAG_END) {
                unknown.insert(tag.type);
            }
        }
        EXPECT_EQ(unknown, c.passed_over) << c.blob;
        const kestrune::host::Run run = boot(EFI, blob);
        EXPECT_EQ(run.console, expected_console(blob, EFI)) << c.blob;
    }
}

}  // namespace
