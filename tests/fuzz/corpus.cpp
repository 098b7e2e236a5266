// The fuzz target's companion on the host kernel:
//
//   fuzz_corpus seeds OUTDIR FILE[@ADDRESS]...
//                                      writes seed inputs: each FILE that is a
//                                      boot information, and a few hand-made
//                                      structures, at low addresses (and at
//                                      ADDRESS, where it was captured) and
//                                      ending exactly at 4 GiB
//   fuzz_corpus rows PATH...           replays every input (files, or every
//                                      file of a directory), checks the
//                                      invariants and prints how often each
//                                      dispatch row and path was reached;
//                                      exits 1 on any breach
//   fuzz_corpus show FILE              the hand-over an input decodes to, the
//                                      console it gives and its breach, if any
//   fuzz_corpus check BLOB ADDRESS MAGIC
//                                      runs a raw boot information (its
//                                      total_size equal to its length) at
//                                      ADDRESS with MAGIC: the console bytes
//                                      on stdout, a breach on stderr, exit 1
//                                      on a breach
//
// A FILE counts as a boot information when its first four bytes, the
// total_size, equal its length; other files (notes) are passed over.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "builder.hpp"
#include "input.hpp"
#include "invariants.hpp"
#include "multiboot2.hpp"

namespace {

using namespace kestrune;
using namespace kestrune::fuzz;
namespace fs = std::filesystem;

// A file that cannot be opened reads as empty and raises no error. Seeds and check_blob then turn
// it down, since total_size_is_length needs four bytes.
Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Each byte is widened to u32 before its shift, because a u8 would promote to a signed int and a
// high byte of 0x80 or more would reach the sign bit.
bool total_size_is_length(const Bytes& bytes) {
    if (bytes.size() < 4) {
        return false;
    }
    const u32 total = static_cast<u32>(bytes[0]) | static_cast<u32>(bytes[1]) << 8 |
                      static_cast<u32>(bytes[2]) << 16 | static_cast<u32>(bytes[3]) << 24;
    return total == bytes.size();
}

// Sixteen bytes are the eight-byte header plus an end tag, the least a closed structure can hold.
// check_blob uses only the looser length test, so it also runs shorter blobs.
bool is_boot_information(const Bytes& bytes) {
    return bytes.size() >= 16 && total_size_is_length(bytes);
}

// The names become part of the seed file names, so they must differ from each other and from the
// stems of the files given to seeds.
std::vector<std::pair<std::string, Bytes>> hand_made() {
    std::vector<std::pair<std::string, Bytes>> made;
    Bytes minimal = structure();
    add_end(minimal);
    made.emplace_back("minimal", finished(minimal));

    made.emplace_back("grub-like", grub_like());

    Bytes palette = structure();
    Bytes indexed = framebuffer_payload(0xA0000, 320, 320, 200, 8, 0);
    // The palette follows the common fields as a count of 4 and then three bytes per colour:
    // black, red, green, blue. The tag declares 8 + 24 + 2 + 12 = 46 bytes and is padded to 48,
    // which makes the structure 64 bytes long.
    put_u16(indexed, 4);
    const u8 colours[] = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    indexed.insert(indexed.end(), std::begin(colours), std::end(colours));
    add_tag(palette, 8, indexed);
    add_end(palette);
    made.emplace_back("palette", finished(palette));

    Bytes ega = structure();
    add_tag(ega, 8, framebuffer_payload(0xB8000, 160, 80, 25, 16, 2));
    add_end(ega);
    made.emplace_back("ega-text", finished(ega));

    // No end tag: the last tag ends with the structure, the overrun path.
    Bytes open = structure();
    // The tag is 16 bytes long and needs no padding, so the structure ends at byte 24, right where
    // the tag does.
    add_tag(open, 4, meminfo_payload(640, 130048));
    made.emplace_back("no-end-tag", finished(open));
    return made;
}

int seeds(const fs::path& out, const std::vector<std::string>& files) {
    fs::create_directories(out);
    std::vector<std::pair<std::string, Bytes>> blobs = hand_made();
    // Runs parallel to `blobs`: entry i is the capture address of blob i, and 0 means none is
    // known. The hand-made structures start at 0, and each file must push onto both vectors or the
    // later addresses would shift to the wrong blob.
    std::vector<u64> captured(blobs.size(), 0);
    for (const std::string& named : files) {
        // The last '@' splits path from address. Without one, rfind gives npos and substr(0, npos)
        // keeps the whole name.
        const usize at = named.rfind('@');
        const fs::path file = named.substr(0, at);
        // Missing paths and directories are passed over without a message and do not fail the run.
        if (!fs::is_regular_file(file)) {
            continue;
        }
        Bytes bytes = read_file(file);
        if (is_boot_information(bytes)) {
            blobs.emplace_back(file.stem().string(), std::move(bytes));
            // Base 0 lets the address be written as 0x9500 or in decimal; text that is not a
            // number throws.
            captured.push_back(
                at == std::string::npos ? 0 : std::stoull(named.substr(at + 1), nullptr, 0));
        }
    }
    usize written = 0;
    for (usize i = 0; i < blobs.size(); ++i) {
        const auto& [name, blob] = blobs[i];
        // Every blob gets these four placements, whatever its origin. With no files given, the
        // five hand-made structures yield 20 seeds, and the wrong-magic one below makes 21.
        std::vector<std::pair<std::string, Bytes>> inputs = {
            {"at-0x10000", encode_at(0x10000, blob)},
            {"at-0x1000", encode_at(0x1000, blob)},
            {"to-4GiB", encode_at_top(blob)},
            {"past-4GiB", encode(PLACE_NEAR_TOP | CLAIMS_PAST_4GIB, 0x100, 0, blob)},
        };
        // A captured file gets a fifth seed at its own address, with the address in hex in the
        // name. The longest such name takes 22 bytes with its zero byte, so 32 are enough.
        if (captured[i] != 0) {
            char where[32];
            std::snprintf(where, sizeof where, "at-0x%llx",
                          static_cast<unsigned long long>(captured[i]));
            inputs.emplace_back(where, encode_at(captured[i], blob));
        }
        for (const auto& [where, input] : inputs) {
            // The first failed write ends the run with 2; seeds written before it stay in place.
            if (!write_file(out / ("seed-" + name + "-" + where), input)) {
                std::fprintf(stderr, "fuzz_corpus: cannot write into %s\n", out.c_str());
                return 2;
            }
            ++written;
        }
    }
    Bytes minimal = structure();
    add_end(minimal);
    // Carries the magic of a Multiboot 1 loader with a well-formed structure, so the magic is the
    // only thing wrong with this hand-over.
    write_file(out / "seed-wrong-magic", encode(OWN_MAGIC, 0xF00, 0x2BADB002, finished(minimal)));
    std::printf("%zu seed inputs from %zu structures in %s\n", written + 1, blobs.size(),
                out.c_str());
    return 0;
}

// Directories are read one level deep, and a path that does not exist is dropped silently. The
// order within a directory is unspecified, so breach lines may come in a different order from run
// to run while the totals stay the same. A file named twice is replayed twice.
std::vector<fs::path> inputs_of(const std::vector<std::string>& paths) {
    std::vector<fs::path> inputs;
    for (const std::string& path : paths) {
        if (fs::is_directory(path)) {
            for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
                if (entry.is_regular_file()) {
                    inputs.push_back(entry.path());
                }
            }
        } else if (fs::exists(path)) {
            inputs.emplace_back(path);
        }
    }
    return inputs;
}

// Runs each decodable input once and lets check() add to one shared tally, from which the table is
// printed at the end. Only breaches decide the exit code: rows marked NOT REACHED, or a run with
// no inputs at all, still return 0.
int rows(const std::vector<std::string>& paths) {
    Tally tally{};
    usize runs = 0;
    usize breaches = 0;
    for (const fs::path& path : inputs_of(paths)) {
        const Bytes input = read_file(path);
        const std::optional<HandOver> hand_over = decode(input.data(), input.size());
        // Inputs that decode to nothing count neither as runs nor as breaches.
        if (!hand_over) {
            continue;
        }
        ++runs;
        // The observation must come from the same hand-over it is checked against. Only this
        // caller passes a tally; show and check_blob want just the verdict.
        const std::string breach = check(*hand_over, run_and_observe(*hand_over), &tally);
        if (!breach.empty()) {
            ++breaches;
            std::printf("BREACH %s: %s\n", path.c_str(), breach.c_str());
        }
    }
    usize reached = 0;
    // The tally holds the dispatch rows first and the further paths after them, up to ROW_COUNT.
    // This count stops at DISPATCH_ROWS, so a new dispatch row has to be placed before that bound
    // to be included.
    for (usize row = 0; row < DISPATCH_ROWS; ++row) {
        reached += tally.hits[row] != 0 ? 1 : 0;
    }
    std::printf("replayed %zu inputs, %zu breaches\n", runs, breaches);
    std::printf("dispatch rows reached: %zu of %zu\n", reached, static_cast<usize>(DISPATCH_ROWS));
    for (usize row = 0; row < ROW_COUNT; ++row) {
        if (row == DISPATCH_ROWS) {
            std::printf("  -- further paths --\n");
        }
        std::printf("  %-44s %8llu%s\n", row_name(row),
                    static_cast<unsigned long long>(tally.hits[row]),
                    tally.hits[row] == 0 ? "  NOT REACHED" : "");
    }
    return breaches == 0 ? 0 : 1;
}

// An input that does not decode is reported but returns 0, because nothing ran and so no invariant
// was broken.
int show(const std::string& file) {
    const Bytes input = read_file(file);
    const std::optional<HandOver> hand_over = decode(input.data(), input.size());
    if (!hand_over) {
        std::printf("%s: shorter than the %zu-byte prefix, not a hand-over\n", file.c_str(),
                    PREFIX_SIZE);
        return 0;
    }
    // The claimed total_size and the real blob length are printed separately because they are
    // separate fields of the hand-over. The end address is one past the last byte and is summed in
    // 64 bits, so a blob ending at 4 GiB shows 0x100000000 and not 0.
    std::printf("magic 0x%08x, total_size %u, %zu bytes at 0x%llx (ending at 0x%llx)\n",
                hand_over->magic, hand_over->total_size, hand_over->blob.size(),
                static_cast<unsigned long long>(hand_over->address),
                static_cast<unsigned long long>(hand_over->address) + hand_over->blob.size());
    const Observed seen = run_and_observe(*hand_over);
    // Written by length, so zero bytes in the console output do not cut it short.
    std::fwrite(seen.console.data(), 1, seen.console.size(), stdout);
    const std::string breach = check(*hand_over, seen);
    std::printf("%s%s\n", breach.empty() ? "all invariants hold" : "BREACH: ", breach.c_str());
    return breach.empty() ? 0 : 1;
}

int check_blob(const std::string& file, const std::string& address, const std::string& magic) {
    // The total_size starts as 0 and is set on the next line, once the file has been read and its
    // length is known. Address and magic are parsed with base 0, so hex needs its 0x prefix.
    HandOver hand_over{static_cast<u32>(std::stoul(magic, nullptr, 0)),
                       std::stoull(address, nullptr, 0), read_file(file), 0};
    hand_over.total_size = static_cast<u32>(hand_over.blob.size());
    if (!total_size_is_length(hand_over.blob)) {
        std::fprintf(stderr, "fuzz_corpus: %s: its total_size is not its length\n", file.c_str());
        return 2;
    }
    // The sum is one past the last byte, so a blob ending exactly at ADDRESS_SPACE_END is
    // accepted.
    if (hand_over.address + hand_over.blob.size() > ADDRESS_SPACE_END) {
        std::fprintf(stderr, "fuzz_corpus: %s does not fit at %s\n", file.c_str(), address.c_str());
        return 2;
    }
    const Observed seen = run_and_observe(hand_over);
    // Only console bytes go to stdout and every message goes to stderr, so a caller can compare
    // stdout byte for byte. Exit code 2 means the blob was never run, 1 that it ran and broke an
    // invariant.
    std::fwrite(seen.console.data(), 1, seen.console.size(), stdout);
    const std::string breach = check(hand_over, seen);
    if (!breach.empty()) {
        std::fprintf(stderr, "BREACH: %s\n", breach.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The seeds command works with no files, from the hand-made structures alone, while rows needs
    // at least one path. The show and check commands take exact counts, and any other argument
    // list falls through to the usage text and 2.
    if (args.size() >= 2 && args[0] == "seeds") {
        return seeds(args[1], {args.begin() + 2, args.end()});
    }
    if (args.size() >= 2 && args[0] == "rows") {
        return rows({args.begin() + 1, args.end()});
    }
    if (args.size() == 2 && args[0] == "show") {
        return show(args[1]);
    }
    if (args.size() == 4 && args[0] == "check") {
        return check_blob(args[1], args[2], args[3]);
    }
    std::fprintf(stderr,
                 "usage: fuzz_corpus seeds OUTDIR [FILE[@ADDRESS]...] | rows PATH... | show FILE |"
                 " check BLOB ADDRESS MAGIC\n");
    return 2;
}
