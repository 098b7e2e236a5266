// Runs the kernel, built for the host, on a boot-information file placed at
// a physical address, and writes its console bytes to stdout exactly as the
// image would write them to the debug port. See tools/replay.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "entry.hpp"
#include "host.hpp"
#include "multiboot2.hpp"

namespace {

using namespace kestrune;

constexpr u64 FOUR_GIB = u64{1} << 32;
constexpr u64 DEFAULT_ADDRESS = 0x10000;
constexpr usize ROOT_HEADER_SIZE = sizeof(multiboot2::RootTag);

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "replay: %s\n", message.c_str());
    std::exit(2);
}

void usage() {
    std::fprintf(stderr,
                 "usage: tools/replay [--magic M] [--at ADDR] [--record] [--no-build] FILE\n"
                 "  --magic M   hand-over magic in EAX (default 0x36D76289)\n"
                 "  --at ADDR   physical address of the boot information, 8-byte aligned\n"
                 "              (default 0x10000)\n"
                 "  --record    also print the boot-information record, field by field,\n"
                 "              to stderr\n"
                 "  --no-build  run what is built, build nothing\n");
    std::exit(2);
}

// A number in hex (0x...) or decimal, no larger than `max`.
u64 number(const char* option, const char* text, u64 max) {
    errno = 0;
    char* rest = nullptr;
    const unsigned long long value = std::strtoull(text, &rest, 0);
    if (text[0] == '\0' || text[0] == '-' || *rest != '\0' || errno != 0 || value > max) {
        fail(std::string(option) + " wants a number up to " + std::to_string(max) +
             " (hex 0x... or decimal), not '" + text + "'");
    }
    return value;
}

std::vector<u8> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail(std::string("cannot read ") + path + ": " + std::strerror(errno));
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

u32 u32_at(const std::vector<u8>& bytes, usize at) {
    u32 value = 0;
    for (usize i = 0; i < 4; ++i) {
        value |= static_cast<u32>(bytes[at + i]) << (8 * i);
    }
    return value;
}

// --- The record, field by field ------------------------------------------

const char* yes_no(bool present) { return present ? "present" : "absent"; }

// A string kept from the boot information, read back from the placed
// blob, with anything unprintable escaped.
std::string quoted(const std::vector<u8>& blob, u64 base, util::ByteString string) {
    std::string out = "\"";
    for (usize i = 0; i < string.length; ++i) {
        const u64 at = string.address + i;
        if (at < base || at - base >= blob.size()) {
            return out + "...\" (outside the structure)";
        }
        const u8 c = blob[at - base];
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out + "\"";
}

void print_string(const char* name, const multiboot2::Optional<util::ByteString>& field,
                  const std::vector<u8>& blob, u64 base) {
    if (!field.present) {
        std::fprintf(stderr, "%s: absent\n", name);
        return;
    }
    std::fprintf(stderr, "%s: address %llu length %llu %s\n", name,
                 static_cast<unsigned long long>(field.value.address),
                 static_cast<unsigned long long>(field.value.length),
                 quoted(blob, base, field.value).c_str());
}

void print_record(const multiboot2::BootInfo& bi, const std::vector<u8>& blob, u64 base) {
    for (const auto& [name, field] :
         {std::pair{"mem_lower", bi.mem_lower}, std::pair{"mem_upper", bi.mem_upper}}) {
        if (field.present) {
            std::fprintf(stderr, "%s: %u\n", name, field.value);
        } else {
            std::fprintf(stderr, "%s: absent\n", name);
        }
    }
    print_string("cmdline", bi.cmdline, blob, base);
    if (bi.memory_map.present) {
        const multiboot2::MemoryMap& map = bi.memory_map.value;
        std::fprintf(stderr, "memory_map: version %u entry_size %u entries %llu entry_count %llu\n",
                     map.version, map.entry_size, static_cast<unsigned long long>(map.entries),
                     static_cast<unsigned long long>(map.entry_count));
    } else {
        std::fprintf(stderr, "memory_map: absent\n");
    }
    print_string("bootloader_name", bi.bootloader_name, blob, base);
    if (bi.framebuffer_info.present) {
        const multiboot2::FramebufferInfo& fb = bi.framebuffer_info.value;
        std::fprintf(stderr,
                     "framebuffer_info: tag_type %u length %u address %llu pitch %u width %u "
                     "height %u bpp %u fb_type %u reserved %u\n",
                     fb.tag_type, fb.length, static_cast<unsigned long long>(fb.address), fb.pitch,
                     fb.width, fb.height, fb.bpp, fb.fb_type, fb.reserved);
    } else {
        std::fprintf(stderr, "framebuffer_info: %s\n", yes_no(false));
    }
    const multiboot2::ColorInfo& color = bi.color_info;
    switch (color.kind) {
        case multiboot2::Palette:
            std::fprintf(stderr, "color_info: Palette num_colors %u palette %llu\n",
                         color.palette.num_colors,
                         static_cast<unsigned long long>(color.palette.palette));
            break;
        case multiboot2::RGBColor:
            std::fprintf(stderr,
                         "color_info: RGBColor red %u/%u green %u/%u blue %u/%u "
                         "(field position/mask size)\n",
                         color.rgb.red_field_position, color.rgb.red_mask_size,
                         color.rgb.green_field_position, color.rgb.green_mask_size,
                         color.rgb.blue_field_position, color.rgb.blue_mask_size);
            break;
        case multiboot2::EGAText:
            std::fprintf(stderr, "color_info: EGAText\n");
            break;
        default:
            std::fprintf(stderr, "color_info: absent (kind %u)\n", color.kind);
            break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    u64 magic = multiboot2::MULTIBOOT2_BOOTLOADER_MAGIC;
    u64 address = DEFAULT_ADDRESS;
    bool record = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--magic" || arg == "--at") && i + 1 < argc) {
            if (arg == "--magic") {
                magic = number("--magic", argv[++i], 0xFFFFFFFFu);
            } else {
                address = number("--at", argv[++i], FOUR_GIB);
            }
        } else if (arg == "--record") {
            record = true;
        } else if (arg == "-h" || arg == "--help" || arg.rfind("--", 0) == 0 || path != nullptr) {
            usage();
        } else {
            path = argv[i];
        }
    }
    if (path == nullptr) {
        usage();
    }
    if (address % multiboot2::TAG_ALIGNMENT != 0) {
        fail("--at " + std::to_string(address) + " is not 8-byte aligned");
    }

    std::vector<u8> blob = read_file(path);
    // The structure is the first total_size bytes (never less than its
    // fixed header); only those are placed, so any read of bytes the file
    // holds beyond it fails like any other read outside the structure.
    const u64 total_size = blob.size() >= 4 ? u32_at(blob, 0) : blob.size();
    const u64 structure = total_size < ROOT_HEADER_SIZE ? ROOT_HEADER_SIZE : total_size;
    if (structure > FOUR_GIB - address) {
        fail("a structure of " + std::to_string(structure) + " bytes at " +
             std::to_string(address) + " would run past 4 GiB");
    }
    if (blob.size() > structure) {
        blob.resize(structure);
    }

    const std::vector<u8> placed = blob;
    const host::Run run = host::run_kernel(static_cast<u32>(magic), address, blob);
    std::fwrite(run.console.data(), 1, run.console.size(), stdout);
    std::fflush(stdout);
    if (record) {
        print_record(entrypoint::BI, placed, address);
    }
    if (run.stray_read) {
        fail("the kernel read " + std::to_string(run.stray.width) + " bytes at " +
             std::to_string(run.stray.address) + ", outside the " + std::to_string(placed.size()) +
             " bytes placed at " + std::to_string(address));
    }
    return 0;
}
