// Differential runs: one input through the host build of the kernel and
// through the built image under the emulator, and what differs between
// the two.
//
// An input is a 40-byte prefix of what Multiboot2 leaves undefined at
// hand-over, followed by an input of fuzz_walk (input.hpp):
//
//   byte 0        bits 0-1  ESP: 0 zero, 1 the value of bytes 4..7,
//                           2 inside the boot information (its address +
//                           the value mod its length), 3 just below it
//                           (its address - 1 - the value mod 4096)
//                 bit 2     EFLAGS.DF set
//                 bit 3     EFLAGS.AC set
//                 bit 4     EFLAGS.NT set
//   byte 1        COM1, for the serial console image (bits 0-1): 0 ready,
//                 1 absent, 2 stuck, 3 slow, empty on every (byte 2 + 2)-th
//                 status read
//   byte 2        the slow UART's count, less 2
//   byte 3        unused
//   bytes 4..7    the ESP value, little-endian
//   bytes 8..27   ECX, EDX, ESI, EDI, EBP, little-endian
//   bytes 28..33  GDTR base (4 bytes) and limit (2 bytes)
//   bytes 34..39  IDTR base and limit
//   bytes 40..    the fuzz_walk input: magic, placement, boot information
//
// None of the prefix may change what the image does, and COM1 gets the
// terminal text of the debug console's bytes, or nothing from a UART that
// is absent or stuck.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "emulator.hpp"
#include "framebuffer_grant.hpp"
#include "input.hpp"

namespace kestrune::fuzz {

inline constexpr usize UNDEFINED_PREFIX_SIZE = 40;

// The image's record of the boot information, entrypoint::BI.
inline constexpr const char* BI_SYMBOL = "_ZN10entrypoint2BIE";

// Garbage wherever the hand-over leaves a register undefined.
inline constexpr emulator::Undefined HOSTILE = {
    0,
    0xDEADBEEF,
    0xFFFFFFFF,
    0x12345678,
    0x9ABCDEF0,
    0x0BADF00D,
    0x2 | emulator::EFLAGS_DF | emulator::EFLAGS_AC | emulator::EFLAGS_NT,
    0xFFFFF000,
    0xFFFF,
    0xFFFFFFF0,
    0x7FF};

struct DifferentialInput {
    HandOver hand_over;
    emulator::Undefined undefined;
    emulator::Com1Setup com1;  // what prefix byte 1 asks for, were COM1 on
};

std::optional<DifferentialInput> decode_differential(const u8* data, usize size);

// `walk_input` (an input of fuzz_walk) behind a prefix of `undefined`,
// whose ESP is taken as is (mode 1), and of `com1` (Off reads as Ready; a
// slow count from 2 to 257).
std::vector<u8> encode_differential(const emulator::Undefined& undefined,
                                    const std::vector<u8>& walk_input,
                                    const emulator::Com1Setup& com1 = {});

// The debug console's bytes as the serial console sends them to COM1: a
// line feed as CR LF, a zero byte as a space, every other byte as it is.
std::string terminal_text(const std::string& console);

// Whether `image` is the serial console image (it has its code).
bool has_serial_console(const emulator::Image& image);

// Runs `input` through the host kernel and through `machine`; the first
// difference in console bytes, ending or record, described, or empty.
// `bi` is the image's record symbol. With `com1` on, the machine has the
// UART `input.com1` asks for, and what COM1 got is compared too. With
// `grant`, the run may write the framebuffer it grants (the screen console
// image), and a host run that wrote outside its video memory differs.
std::string compare_runs(emulator::Machine& machine, const emulator::Symbol& bi,
                         const DifferentialInput& input, bool com1 = false,
                         const emulator::Grant* grant = nullptr);

// What a differential fuzzer runs every input on: the image as loaded, one
// machine of it, its record symbol, and whether it is the serial console
// image.
struct Engine {
    emulator::Image image;
    emulator::MachinePtr machine;
    const emulator::Symbol* bi;
    bool com1;
};

// The engine of the image KESTRUNE_IMAGE from the environment names, or
// `default_path`, opened on the first call. An image that cannot be run
// (nor, with `screen`, one that is not the screen console image) ends the
// process with status 2 and one line on stderr, `tool`'s name first.
Engine& engine(const char* tool, const char* default_path, bool screen = false);

// Reports `difference` of the run of `input` on stderr and aborts, which
// libFuzzer takes for a crash.
[[noreturn]] void report_difference(const std::string& difference, const DifferentialInput& input);

}  // namespace kestrune::fuzz
