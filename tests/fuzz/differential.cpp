/*
 * Runs one hand-over through the kernel on the host and through the kernel image in the emulator,
 * and describes the first disagreement found. decode_differential splits raw bytes into a fixed
 * prefix, which sets the registers and the UART, and the hand-over itself; encode_differential
 * builds such bytes from known values. engine opens the image once per process and holds the
 * machine and record symbol that compare_runs takes, and report_difference ends the process on a
 * disagreement. The host run leaves its record in the global entrypoint::BI, so it must be copied
 * before another run.
 */
#include "differential.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "entry.hpp"
#include "host.hpp"
#include "image_record.hpp"

namespace kestrune::fuzz {
namespace {

// Each byte is widened before its shift: a u8 would promote to int, and a top byte of 0x80 or more
// shifted by 24 would reach the sign bit.
u32 le32(const u8* at) {
    return static_cast<u32>(at[0]) | static_cast<u32>(at[1]) << 8 | static_cast<u32>(at[2]) << 16 |
           static_cast<u32>(at[3]) << 24;
}

u16 le16(const u8* at) { return static_cast<u16>(at[0] | at[1] << 8); }

// Least significant byte first, the order le32 reads: 0x12345678 is stored as 78 56 34 12.
void put32(std::vector<u8>& out, u32 value) {
    for (usize i = 0; i < 4; ++i) {
        out.push_back(static_cast<u8>(value >> (8 * i)));
    }
}

void put16(std::vector<u8>& out, u16 value) {
    out.push_back(static_cast<u8>(value));
    out.push_back(static_cast<u8>(value >> 8));
}

// Values of the control byte's two lowest bits. The fourth value, 3, has no name and falls to the
// default case in decode_differential, which puts ESP below the structure.
constexpr u8 ESP_ZERO = 0;
constexpr u8 ESP_VALUE = 1;
constexpr u8 ESP_INSIDE = 2;
// The flags sit above the two ESP bits. A control byte of 0x0D, binary 01101, means ESP_VALUE with
// DF and AC set and NT clear.
constexpr u8 DF_BIT = 1u << 2;
constexpr u8 AC_BIT = 1u << 3;
constexpr u8 NT_BIT = 1u << 4;

constexpr u8 COM1_CHOICE_BITS = 3;
constexpr u32 SLOW_LEAST = 2;

std::string hex(u64 value) {
    // The longest result is "0x", 16 digits and the terminating zero, 19 bytes, so nothing is cut
    // off.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

// Input too short for the prefix, or a remainder that decode rejects, gives nullopt. The offsets
// read here must match the order in which encode_differential writes its fields.
std::optional<DifferentialInput> decode_differential(const u8* data, usize size) {
    if (size < UNDEFINED_PREFIX_SIZE) {
        return std::nullopt;
    }
    std::optional<HandOver> hand_over =
        decode(data + UNDEFINED_PREFIX_SIZE, size - UNDEFINED_PREFIX_SIZE);
    if (!hand_over) {
        return std::nullopt;
    }
    const u8 control = data[0];
    const u32 value = le32(data + 4);
    const u32 address = static_cast<u32>(hand_over->address);
    u32 esp = 0;
    switch (control & 3) {
        case ESP_ZERO:
            break;
        case ESP_VALUE:
            esp = value;
            break;
        case ESP_INSIDE:
            // The remainder keeps ESP on a byte of the blob, so pushes would land in the boot
            // information or just below it.
            esp = address + static_cast<u32>(value % hand_over->blob.size());
            break;
        default:
            // ESP lies 1 to 4096 bytes below the structure: a value of 4097 leaves a remainder of
            // 1 and gives address - 2.
            esp = address - 1 - value % 4096;
            break;
    }
    // Bit 1 of EFLAGS is reserved and reads as 1 on x86, so it is set whatever the control byte
    // says.
    u32 eflags = 0x2;
    eflags |= (control & DF_BIT) != 0 ? emulator::EFLAGS_DF : 0;
    eflags |= (control & AC_BIT) != 0 ? emulator::EFLAGS_AC : 0;
    eflags |= (control & NT_BIT) != 0 ? emulator::EFLAGS_NT : 0;
    const emulator::Undefined undefined{
        esp,    le32(data + 8),  le32(data + 12), le32(data + 16), le32(data + 20), le32(data + 24),
        eflags, le32(data + 28), le16(data + 32), le32(data + 34), le16(data + 38)};
    emulator::Com1Setup com1{emulator::Com1::Ready, 1};
    switch (data[1] & COM1_CHOICE_BITS) {
        case 1:
            com1.behaviour = emulator::Com1::Absent;
            break;
        case 2:
            com1.behaviour = emulator::Com1::Stuck;
            break;
        case 3:
            // One byte covers 2 to 257; the offset keeps 0 and 1 from being chosen.
            com1 = {emulator::Com1::Slow, data[2] + SLOW_LEAST};
            break;
        default:
            break;
    }
    return DifferentialInput{std::move(*hand_over), undefined, com1};
}

// The inverse of decode_differential for the prefix, 40 bytes in all. ESP is stored as a plain
// value, so it comes back exactly, whatever its relation to the structure. Of EFLAGS only DF, AC
// and NT are carried over.
std::vector<u8> encode_differential(const emulator::Undefined& u, const std::vector<u8>& walk_input,
                                    const emulator::Com1Setup& com1) {
    std::vector<u8> out;
    u8 control = ESP_VALUE;
    control |= (u.eflags & emulator::EFLAGS_DF) != 0 ? DF_BIT : 0;
    control |= (u.eflags & emulator::EFLAGS_AC) != 0 ? AC_BIT : 0;
    control |= (u.eflags & emulator::EFLAGS_NT) != 0 ? NT_BIT : 0;
    out.push_back(control);
    u8 choice = 0;
    u8 slow = 0;
    switch (com1.behaviour) {
        case emulator::Com1::Absent:
            choice = 1;
            break;
        case emulator::Com1::Stuck:
            choice = 2;
            break;
        case emulator::Com1::Slow:
            choice = 3;
            // Raising to the minimum first keeps the unsigned subtraction from wrapping. Values
            // from 2 to 257 survive the round trip; 5 is stored as 3.
            slow = static_cast<u8>(std::max(com1.every, SLOW_LEAST) - SLOW_LEAST);
            break;
        case emulator::Com1::Off:
        case emulator::Com1::Ready:
            break;
    }
    out.push_back(choice);
    out.push_back(slow);
    out.push_back(0);
    for (const u32 value : {u.esp, u.ecx, u.edx, u.esi, u.edi, u.ebp}) {
        put32(out, value);
    }
    put32(out, u.gdtr_base);
    put16(out, u.gdtr_limit);
    put32(out, u.idtr_base);
    put16(out, u.idtr_limit);
    out.insert(out.end(), walk_input.begin(), walk_input.end());
    return out;
}

// What a terminal is sent for a console stream: "a\n" becomes "a\r\n" and a zero byte becomes a
// space. compare_runs uses it to predict the COM1 bytes.
std::string terminal_text(const std::string& console) {
    std::string text;
    for (const char byte : console) {
        if (byte == '\n') {
            text += "\r\n";
        } else if (byte == '\0') {
            text += ' ';
        } else {
            text += byte;
        }
    }
    return text;
}

bool has_serial_console(const emulator::Image& image) {
    // Any symbol of kestrune::arch::x86::serial: link-time optimisation
    // may split or rename the UART's state, never keep none of them.
    constexpr std::string_view SERIAL_NAMESPACE = "_ZN8kestrune4arch3x866serial";
    return std::any_of(image.symbols.begin(), image.symbols.end(), [&](const auto& symbol) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        return symbol.name.rfind(SERIAL_NAMESPACE, 0) == 0;
    });
}

// Returns an empty string when both runs agree, otherwise the first difference. The console is
// compared before the endings, so a run that stops early is usually reported by the byte where its
// output ends.
std::string compare_runs(emulator::Machine& machine, const emulator::Symbol& bi,
                         const DifferentialInput& input, bool com1, const emulator::Grant* grant) {
    const HandOver& hand_over = input.hand_over;
    const host::Run host_run = host::run_kernel(hand_over.magic, hand_over.address, hand_over.blob);
    const multiboot2::BootInfo host_record = entrypoint::BI;

    // Without a serial console in the image, the UART choice in the input is ignored and the
    // default setup is used.
    const emulator::Com1Setup uart = com1 ? input.com1 : emulator::Com1Setup{};
    // Stands in for a null grant so that its fields can be read below; whether one was really
    // given is passed on separately.
    const emulator::Grant none{0, 0, {}, {}, {}};
    const emulator::Grant& granted = grant != nullptr ? *grant : none;
    const emulator::Outcome image_run = emulator::run(
        machine,
        {hand_over.magic, static_cast<u32>(hand_over.address), hand_over.blob, input.undefined,
         emulator::instruction_limit(hand_over.blob.size(), uart, grant != nullptr, granted), uart,
         granted.start, granted.end});

    if (host_run.stray_write) {
        return "the host wrote " + std::to_string(host_run.stray_written.width) + " bytes at " +
               hex(host_run.stray_written.address) +
               ", outside its video memory; the image: " + emulator::describe(image_run);
    }

    if (host_run.console != image_run.console) {
        // Ends at the first differing byte, or at the shorter length when one stream is a prefix
        // of the other: "abc" against "ab" gives 2.
        usize at = 0;
        while (at < host_run.console.size() && at < image_run.console.size() &&
               host_run.console[at] == image_run.console[at]) {
            ++at;
        }
        return "console bytes differ from byte " + std::to_string(at) + " (host " +
               std::to_string(host_run.console.size()) + " bytes, image " +
               std::to_string(image_run.console.size()) +
               "); the image: " + emulator::describe(image_run);
    }
    const bool host_halted = !host_run.stray_read;
    const bool image_halted = image_run.ending == emulator::Ending::Halted;
    if (host_halted != image_halted) {
        return host_halted ? "the host halted, the image did not: " + emulator::describe(image_run)
                           : "the host read " + std::to_string(host_run.stray.width) +
                                 " bytes at " + hex(host_run.stray.address) +
                                 " outside, the image " + emulator::describe(image_run);
    }
    // Both runs failed to halt here, but the host can only have done so by a stray read, so
    // another ending of the image still counts as a difference.
    if (!image_halted && image_run.ending != emulator::Ending::StrayRead) {
        return "the host stopped on a stray read, the image: " + emulator::describe(image_run);
    }
    const std::optional<std::vector<u8>> bytes =
        emulator::image_memory(machine, bi.address, bi.size);
    if (!bytes) {
        return "the image's record BI lies outside its segments";
    }
    // The image's bytes are converted to a record first, so the comparison goes field by field and
    // can name the one that differs.
    const std::string difference =
        tools::record_difference(host_record, tools::boot_info_from_image(*bytes));
    if (!difference.empty()) {
        return "the records differ in " + difference;
    }
    if (com1) {
        // COM1 gets each text before the debug console does, so its bytes
        // are the terminal text of the stream however the run ended.
        const bool takes_bytes =
            uart.behaviour == emulator::Com1::Ready || uart.behaviour == emulator::Com1::Slow;
        const std::string expected = takes_bytes ? terminal_text(host_run.console) : "";
        if (image_run.com1 != expected) {
            usize at = 0;
            while (at < expected.size() && at < image_run.com1.size() &&
                   expected[at] == image_run.com1[at]) {
                ++at;
            }
            return "COM1 differs from the stream's terminal text from byte " + std::to_string(at) +
                   " (expected " + std::to_string(expected.size()) + " bytes, COM1 got " +
                   std::to_string(image_run.com1.size()) + ")";
        }
    }
    return {};
}

Engine& engine(const char* tool, const char* default_path, bool screen) {
    // The initialiser runs on the first call only; later calls return the same engine and their
    // arguments have no effect. It is never deleted and lives until the process ends.
    static Engine* opened = [tool, default_path, screen] {
        const char* path = std::getenv("KESTRUNE_IMAGE");
        emulator::ImageOrError loaded = emulator::load_image(path != nullptr ? path : default_path);
        if (!loaded.image || (screen && !emulator::has_screen_console(*loaded.image))) {
            std::fprintf(
                stderr, "%s: %s\n", tool,
                loaded.image ? "the image is not the screen console image" : loaded.error.c_str());
            std::exit(2);
        }
        // The image is moved to its final place before the machine is opened and the symbol looked
        // up, since both are made from the Engine's own copy.
        auto* made = new Engine{std::move(*loaded.image), nullptr, nullptr, false};
        made->com1 = has_serial_console(made->image);
        emulator::MachineOrError machine = emulator::open_machine(made->image);
        made->bi = emulator::find_symbol(made->image, BI_SYMBOL);
        if (!machine.machine || made->bi == nullptr) {
            std::fprintf(stderr, "%s: %s\n", tool,
                         machine.machine ? "the image has no record BI" : machine.error.c_str());
            std::exit(2);
        }
        made->machine = std::move(machine.machine);
        return made;
    }();
    return *opened;
}

void report_difference(const std::string& difference, const DifferentialInput& input) {
    const HandOver& hand_over = input.hand_over;
    std::fprintf(stderr,
                 "host and image differ: %s\nhand-over: magic 0x%08x, %zu bytes at 0x%llx, "
                 "esp 0x%08x eflags 0x%08x\n",
                 difference.c_str(), hand_over.magic, hand_over.blob.size(),
                 static_cast<unsigned long long>(hand_over.address), input.undefined.esp,
                 input.undefined.eflags);
    // Aborting rather than returning makes a fuzzer record the input as a crash; setup failures in
    // engine exit with status 2 instead.
    std::abort();
}

}  // namespace kestrune::fuzz
