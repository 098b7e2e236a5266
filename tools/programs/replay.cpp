// Runs the kernel, built for the host, on a boot-information file placed at
// a physical address, and writes its console bytes to stdout exactly as the
// image would write them to the debug port, or, with --json, the run as
// one JSON document; with --screen, also the picture the screen console
// build paints; with --serial-out, what COM1 sends in the build with both
// the serial and the screen console, the PC image's. See tools/replay.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "arch/x86/output.hpp"
#include "arch/x86/serial.hpp"
#include "arguments.hpp"
#include "checked_output.hpp"
#include "entry.hpp"
#include "host.hpp"
#include "png.hpp"
#include "record.hpp"
#include "run_json.hpp"
#include "run_signals.hpp"
#include "screen_picture.hpp"

namespace {

using namespace kestrune;

const tools::Program REPLAY{
    "replay",
    "usage: tools/replay [--magic M] [--at ADDR] [--record] [--json] [--screen PNG]\n"
    "                    [--serial-out OUT] [--build-dir DIR] [--first-stage] [--no-build]\n"
    "                    FILE\n"
    "  --magic M   hand-over magic in EAX (default 0x36D76289)\n"
    "  --at ADDR   physical address of the boot information, 8-byte aligned\n"
    "              (default 0x10000)\n"
    "  --record    also print the boot-information record, field by field,\n"
    "              to stderr\n"
    "  --json      write the run as one JSON document to stdout in place of\n"
    "              the console bytes: the structure, the record and the\n"
    "              console's lines (docs/run-json.md)\n"
    "  --screen PNG  also write what the screen shows at the stop, as PNG\n"
    "              (the framebuffer the screen console build paints; not FILE\n"
    "              nor stdout's file)\n"
    "  --serial-out OUT  write the bytes COM1 sends to the file OUT: the PC\n"
    "              image's, with the serial and the screen console, its UART\n"
    "              always ready (its COM1 names a framebuffer the screen is\n"
    "              refused); not FILE, stdout's file nor --screen's\n"
    "  --build-dir DIR  the build tree whose program runs (default\n"
    "              KESTRUNE_BUILD, else build/ of the checkout; a relative DIR\n"
    "              is taken from the current directory)\n"
    "  --first-stage  run the first stage alone, with the stock next stage (the\n"
    "              default when KESTRUNE_FIRST_STAGE=1)\n"
    "  --no-build  run what is built, build nothing\n"};

std::string hex(u64 value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

// Where the kernel read outside the structure, said as tools/emulate says
// it of the image.
std::string stray_read(const host::StrayRead& stray, u64 address, usize placed) {
    return "the kernel read " + std::to_string(stray.width) +
           (stray.width == 1 ? " byte" : " bytes") + " at " + hex(stray.address) +
           ", outside the structure (" + std::to_string(placed) + " bytes at " + hex(address) + ")";
}

std::string stray_write(const host::StrayWrite& stray, const tools::Window& window) {
    return "the kernel wrote " + std::to_string(stray.width) +
           (stray.width == 1 ? " byte" : " bytes") + " at " + hex(stray.address) +
           ", outside the framebuffer (" + std::to_string(window.size) + " bytes at " +
           hex(window.base) + ")";
}

// Why the screen console left the screen alone, in the kernel's words.
std::string refusal_text(arch::x86::screen::Refusal refusal) {
    if (refusal == arch::x86::screen::Refusal::none) {
        return "it stopped before the walk ended";
    }
    const util::ByteString words = arch::x86::screen::refusal_words(refusal);
    return {reinterpret_cast<const char*>(words.address), words.length};
}

// Only the screen console build paints (kestrune_replay_screen), and only
// the PC image's has COM1 as well (kestrune_replay_pc).
constexpr bool PAINTS_SCREEN = KESTRUNE_REPLAY_PAINTS_SCREEN != 0;
constexpr bool HAS_COM1 = KESTRUNE_REPLAY_HAS_COM1 != 0;
// A UART's line status with its transmitter empty.
constexpr u8 UART_READY = 0x60;

struct Options {
    tools::Arguments arguments;
    bool json = false;
    std::string screen_path;
    std::string serial_out;
};

Options read_options(int argc, char** argv) {
    Options o;
    o.arguments = tools::parse_arguments(REPLAY, argc, argv,
                                         {{"--json", &o.json},
                                          {"--screen", nullptr, &o.screen_path},
                                          {"--serial-out", nullptr, &o.serial_out}});
    if (!PAINTS_SCREEN && !o.screen_path.empty()) {
        tools::refuse(REPLAY,
                      "--screen: this program is not the screen console build; "
                      "tools/replay runs kestrune_replay_screen for it");
    }
    if (!HAS_COM1 && !o.serial_out.empty()) {
        tools::refuse(REPLAY,
                      "--serial-out: this program is not the build with COM1; "
                      "tools/replay runs kestrune_replay_pc for it");
    }
    return o;
}

// One run of the kernel, whose code may fault on the host (run_signals.hpp).
struct KernelRun {
    u32 magic;
    u64 address;
    std::vector<u8> blob;
    host::Run run;
};

void run_kernel(void* context) {
    KernelRun& kernel = *static_cast<KernelRun*>(context);
    kernel.run = host::run_kernel(kernel.magic, kernel.address, std::move(kernel.blob));
}

// Why the run did not end in the kernel's stop; empty when it did.
std::string run_guarded(const Options& o, const std::vector<u8>& placed,
                        const tools::Window& window) {
    const u64 address = o.arguments.address;
    KernelRun kernel{static_cast<u32>(o.arguments.magic), address, placed, {}};
    const int fault = tools::run_guarded(REPLAY, "the kernel's stop", true, run_kernel, &kernel);
    if (fault != 0) {
        return tools::fault_text(fault) + ": the kernel's code faulted on the host";
    }
    const host::Run& run = kernel.run;
    if (run.stray_write) {
        return stray_write(run.stray_written, window);
    }
    if (run.stray_read) {
        return stray_read(run.stray, address, placed.size());
    }
    return {};
}

// The ports the kernel's own builds write: the debug console, and COM1's
// registers in the build with COM1. Another port is hardware the host has
// nothing behind (a next stage's PIC or VGA registers): the run ends at
// that write, as the emulated machine ends it.
bool port_of_the_build(u16 port) {
    namespace serial = arch::x86::serial;
    return port == arch::x86::output::DEBUG_PORT ||
           (HAS_COM1 && port >= serial::COM1_PORT && port - serial::COM1_PORT < 8);
}

struct Written {
    std::string console;  // the debug console's bytes, up to the first stray write
    std::string stop;     // why the run ended at a stray write; empty when none
};

// What the run wrote, as the machine would have let it: COM1's register
// writes go to ports of their own.
Written written_by_the_run() {
    const std::string& bytes = host::console();
    const std::vector<u16>& ports = host::console_ports();
    Written written;
    for (usize i = 0; i < ports.size(); ++i) {
        if (ports[i] == arch::x86::output::DEBUG_PORT) {
            written.console.push_back(bytes[i]);
        } else if (!port_of_the_build(ports[i])) {
            written.stop = "the run wrote " + hex(static_cast<u8>(bytes[i])) + " to port " +
                           hex(ports[i]) +
                           ", not the debug console's: on the host nothing is behind it "
                           "(hardware beyond the kernel's seams runs only under a real loader)";
            break;
        }
    }
    return written;
}

void write_screen(const Options& o, std::FILE* file, const tools::Window& window,
                  const std::vector<u8>& placed, const std::string& stop) {
    namespace screen = arch::x86::screen;
    const u64 address = o.arguments.address;
    if (stop.empty() && screen::CONSOLE.state == screen::ScreenState::live) {
        const tools::Picture picture =
            tools::picture_of(screen::CONSOLE.screen, entrypoint::BI.color_info.rgb,
                              host::video_memory(), window.base);
        tools::finish_output(REPLAY, file, o.screen_path, "the screen",
                             tools::png_of(picture.width, picture.height, picture.rgb));
        return;
    }
    std::fclose(file);
    std::remove(o.screen_path.c_str());
    if (stop.empty()) {
        const screen::Refusal refusal =
            screen::CONSOLE.state == screen::ScreenState::refused
                ? screen::check_screen(entrypoint::BI, address, address + placed.size())
                : screen::Refusal::none;
        tools::refuse(REPLAY, std::string("--screen: the kernel left the screen alone: ") +
                                  refusal_text(refusal));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = read_options(argc, argv);
    tools::require_stdout(REPLAY);
    const tools::Arguments& arguments = options.arguments;
    const u64 address = arguments.address;
    const std::vector<u8> placed = tools::placed_structure(REPLAY, arguments.path, address);
    // Opened before the run, so that a refusal comes before any output.
    const tools::RunOutputs files = tools::open_run_outputs(
        REPLAY, options.json, options.serial_out, options.screen_path, {{"FILE", arguments.path}});
    // The screen console build paints what its check accepts, here into
    // host memory where the framebuffer would be.
    const tools::Window window = tools::paint_window(placed);
    host::place_video_memory(window.base, std::vector<u8>(window.size, 0));
    if (HAS_COM1) {
        host::answer_port_reads([](u16) { return UART_READY; });
    }
    const std::string ended = run_guarded(options, placed, window);
    // A write to a port the host has nothing behind comes before whatever
    // ended the run after it.
    const Written written = written_by_the_run();
    const std::string& console = written.console;
    const std::string& stop = written.stop.empty() ? ended : written.stop;
    if (options.json) {
        const std::string record = tools::record_json(entrypoint::BI, placed, address);
        tools::write_all(
            REPLAY, stdout,
            tools::run_json({"replay", arguments.magic, address, placed, record, console, stop}),
            "the run's JSON to stdout");
    } else {
        tools::write_all(REPLAY, stdout, console, "the console bytes to stdout");
    }
    if (files.com1 != nullptr) {
        tools::finish_output(REPLAY, files.com1, options.serial_out, "COM1's bytes",
                             host::com1_transmitted());
    }
    if (arguments.record) {
        tools::write_all(REPLAY, stderr, tools::record_text(entrypoint::BI, placed, address),
                         "the record to stderr");
    }
    if (files.screen != nullptr) {
        write_screen(options, files.screen, window, placed, stop);
    }
    if (!stop.empty()) {
        tools::refuse(REPLAY, stop);
    }
    return 0;
}
