// Boot information that GRUB hands over under UEFI, x86_64 and i386,
// replayed at the address it was captured at (their records are asserted
// with the other GRUB captures). Beside the tags the kernel keeps, these
// carry tags only a UEFI boot has (EFI system table, EFI memory map, ACPI
// RSDPs, load base address): the walk must pass over each with one warning,
// and the whole stream follows from the tags alone.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "bootinfo.hpp"
#include "fixtures.hpp"

namespace {

using namespace testing_bootinfo;
using testing_fixtures::fixture;
namespace fx = testing_fixtures;
namespace mb = kestrune::multiboot2;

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

struct EfiCapture {
    fx::Capture capture;
    std::set<u32> passed_over;  // every tag type the walk must warn about
};

const EfiCapture CAPTURES[] = {
    {fx::GRUB_EFI_X86_64,
     {LOAD_BASE_ADDRESS, ELF_SECTIONS, EFI64_SYSTEM_TABLE, ACPI_OLD_RSDP, ACPI_NEW_RSDP,
      EFI_MEMORY_MAP}},
    {fx::GRUB_EFI_IA32,
     {LOAD_BASE_ADDRESS, ELF_SECTIONS, EFI32_SYSTEM_TABLE, ACPI_OLD_RSDP, ACPI_NEW_RSDP,
      EFI_MEMORY_MAP}},
};

TEST(GrubUefiCapture, EveryUefiTagIsPassedOverWithOneWarning) {
    for (const EfiCapture& c : CAPTURES) {
        const char* name = c.capture.bin;
        const Bytes blob = fixture(name);
        std::set<u32> unknown;
        for (const Tag& tag : tags_of(blob)) {
            if (!kept_by_the_kernel(tag.type) && tag.type != mb::TAG_END) {
                unknown.insert(tag.type);
            }
        }
        EXPECT_EQ(unknown, c.passed_over) << name;
        const kestrune::host::Run run = boot(c.capture.address, blob);
        EXPECT_FALSE(run.stray_read) << name;
        EXPECT_EQ(run.console, expected_console(blob, c.capture.address)) << name;
    }
}

}  // namespace
