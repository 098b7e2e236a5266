// Runs the built image's own machine code in-process on a boot-information
// file placed at a physical address, and writes its console bytes to
// stdout exactly as the image writes them to the debug port, or, with
// --json, the run as one JSON document. Every access the image makes is
// checked (emulator.hpp). See tools/emulate.
#include <cstdio>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "checked_output.hpp"
#include "emulator.hpp"
#include "framebuffer_grant.hpp"
#include "image_record.hpp"
#include "number.hpp"
#include "png.hpp"
#include "record.hpp"
#include "run_json.hpp"
#include "screen_picture.hpp"

namespace {

using namespace kestrune;

constexpr const char* BI_SYMBOL = "_ZN10entrypoint2BIE";  // entrypoint::BI

const tools::Program EMULATE{
    "emulate",
    "usage: tools/emulate [--magic M] [--at ADDR] [--image ELF] [--record] [--json] [--stats]\n"
    "                     [--serial ready|absent|stuck|slow:N] [--serial-out OUT]\n"
    "                     [--screen PNG] [--no-build] FILE\n"
    "  --magic M    hand-over magic in EAX (default 0x36D76289)\n"
    "  --at ADDR    physical address of the boot information, 8-byte aligned\n"
    "               (default 0x10000)\n"
    "  --image ELF  the kernel image to run (default build/kestrune.elf, or with\n"
    "               --screen the screen console image)\n"
    "  --record     also print the record BI from the image's memory after the\n"
    "               halt, field by field, to stderr\n"
    "  --json       write the run as one JSON document to stdout in place of\n"
    "               the console bytes: the structure, the record BI after the\n"
    "               halt and the console's lines (docs/run-json.md)\n"
    "  --stats      also print instructions, port-output instructions and\n"
    "               console bytes to stderr (with --serial, COM1's bytes, line\n"
    "               status reads and registers too)\n"
    "  --serial B   give the machine a COM1 at 0x3F8 (the serial console image\n"
    "               needs one) whose transmitter is: ready, absent (reads 0xFF),\n"
    "               stuck (never empty) or slow:N (empty on every Nth status read)\n"
    "  --serial-out OUT  write the bytes COM1 got to the file OUT (not FILE\n"
    "               nor the image)\n"
    "  --screen PNG also write what the screen shows at the stop, as PNG; runs\n"
    "               the screen console image (build/screen/kestrune.elf) unless\n"
    "               --image names another\n"
    "  --no-build   run what is built, build nothing\n"};

[[noreturn]] void fail(const std::string& message) { tools::refuse(EMULATE, message); }

// Beyond this many status reads the serial console has given up: slow
// is then stuck.
constexpr u64 MAX_SLOW_EVERY = 65536;

emulator::Com1Setup com1_setup(const std::string& text) {
    using emulator::Com1;
    if (text == "ready") {
        return {Com1::Ready, 1};
    }
    if (text == "absent") {
        return {Com1::Absent, 1};
    }
    if (text == "stuck") {
        return {Com1::Stuck, 1};
    }
    if (text.rfind("slow:", 0) == 0) {
        const std::optional<u64> every = tools::parse_number(text.substr(5), MAX_SLOW_EVERY);
        if (every && *every != 0) {
            return {Com1::Slow, static_cast<u32>(*every)};
        }
        fail("--serial slow:N needs N from 1 to " + std::to_string(MAX_SLOW_EVERY) + ", not '" +
             text.substr(5) + "'");
    }
    fail("--serial must be ready, absent, stuck or slow:N, not '" + text + "'");
}

// Why the run did not end in the halt, as the one line says it.
std::string stop_line(const emulator::Outcome& outcome, const emulator::Com1Setup& com1) {
    const bool wants_com1 =
        com1.behaviour == emulator::Com1::Off && outcome.ending == emulator::Ending::StrayPort &&
        outcome.address >= emulator::COM1_BASE && outcome.address < emulator::COM1_BASE + 8u;
    return emulator::describe(outcome) +
           (wants_com1 ? "; the serial console image needs --serial" : "");
}

std::string stats_text(const emulator::Outcome& outcome, const emulator::Com1Setup& com1) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "instructions %llu\nport_output_instructions %llu\nconsole_bytes %zu\n",
                  static_cast<unsigned long long>(outcome.instructions),
                  static_cast<unsigned long long>(outcome.port_writes), outcome.console.size());
    std::string out = text;
    if (com1.behaviour != emulator::Com1::Off) {
        const emulator::Com1Registers& r = outcome.com1_registers;
        std::snprintf(text, sizeof text,
                      "com1_bytes %zu\nline_status_reads %llu\ncom1_divisor %u\n"
                      "com1_line_control 0x%02x\ncom1_fifo_control 0x%02x\n"
                      "com1_modem_control 0x%02x\ncom1_interrupt_enable 0x%02x\n",
                      outcome.com1.size(),
                      static_cast<unsigned long long>(outcome.com1_status_reads),
                      unsigned{r.divisor}, unsigned{r.line_control}, unsigned{r.fifo_control},
                      unsigned{r.modem_control}, unsigned{r.interrupt_enable});
        out += text;
    }
    return out;
}

// The screen as the run left the granted framebuffer, drawn as tools/replay
// draws the host build's: the part the console paints, its rows gathered
// one after the other (a pitch may spread them over gigabytes).
std::string screen_png(const emulator::Machine& machine, const emulator::Grant& grant) {
    namespace screen = arch::x86::screen;
    const multiboot2::ColorInfo color{
        static_cast<multiboot2::ColorKind>(grant.framebuffer.fb_type), {0, 0}, grant.fields};
    const screen::Screen painted = screen::screen_of(grant.framebuffer, color);
    screen::Screen gathered = painted;
    gathered.pitch = painted.width * painted.pixel_bytes;
    std::vector<u8> rows;
    for (u32 y = 0; y < painted.height; ++y) {
        const std::vector<u8> row = emulator::granted_memory(
            machine, u64{painted.address} + u64{y} * painted.pitch, gathered.pitch);
        rows.insert(rows.end(), row.begin(), row.end());
    }
    const tools::Picture picture = tools::picture_of(gathered, grant.fields, rows, painted.address);
    return tools::png_of(picture.width, picture.height, picture.rgb);
}

}  // namespace

int main(int argc, char** argv) {
    std::string image_path;
    bool stats = false;
    bool json = false;
    std::string serial;
    std::string serial_out;
    std::string screen_path;
    const tools::Arguments arguments =
        tools::parse_arguments(EMULATE, argc, argv,
                               {{"--image", nullptr, &image_path},
                                {"--stats", &stats},
                                {"--json", &json},
                                {"--serial", nullptr, &serial},
                                {"--serial-out", nullptr, &serial_out},
                                {"--screen", nullptr, &screen_path}});
    tools::require_stdout(EMULATE);
    if (image_path.empty()) {
        image_path = screen_path.empty() ? KESTRUNE_DEFAULT_IMAGE : KESTRUNE_SCREEN_IMAGE;
    }
    const u64 address = arguments.address;
    const bool record = arguments.record;
    const emulator::Com1Setup com1 = serial.empty() ? emulator::Com1Setup{} : com1_setup(serial);
    if (!serial_out.empty() && serial.empty()) {
        fail("--serial-out needs --serial: without it the machine has no COM1");
    }

    const emulator::ImageOrError loaded = emulator::load_image(image_path);
    if (!loaded.image) {
        fail(loaded.error);
    }
    const emulator::Image& image = *loaded.image;
    const std::vector<u8> placed = tools::placed_structure(EMULATE, arguments.path, address);
    if (placed.empty()) {
        fail(std::string(arguments.path) + " is empty: there is no boot information to place");
    }
    const std::string problem = emulator::placement_problem(image, address, placed.size());
    if (!problem.empty()) {
        fail("cannot place the boot information: " + problem);
    }
    // Only the screen console image may write the framebuffer, and only
    // the one the machine's own check grants.
    const bool screen_image = emulator::has_screen_console(image);
    if (!screen_path.empty() && !screen_image) {
        fail("--screen: " + image_path + " is not the screen console image (" +
             KESTRUNE_SCREEN_IMAGE + " is)");
    }
    const emulator::Grant grant = screen_image ? emulator::framebuffer_grant(image, placed, address)
                                               : emulator::Grant{0, 0, {}, {}, {}};
    const emulator::Symbol* bi = emulator::find_symbol(image, BI_SYMBOL);
    if ((record || json) && (bi == nullptr || bi->size != tools::image_layout::BOOT_INFO_SIZE)) {
        fail(image_path + " has no record BI of " +
             std::to_string(tools::image_layout::BOOT_INFO_SIZE) + " bytes to print");
    }
    // Opened once every check has passed and before the run, so that its
    // refusal comes before any output.
    std::FILE* com1_out =
        serial_out.empty()
            ? nullptr
            : tools::open_output(EMULATE, "--serial-out", serial_out, "COM1's bytes",
                                 {{"FILE", arguments.path}, {"--image", image_path}});
    std::FILE* screen_out = screen_path.empty()
                                ? nullptr
                                : tools::open_output(EMULATE, "--screen", screen_path, "the screen",
                                                     {{"FILE", arguments.path},
                                                      {"--image", image_path},
                                                      {"--serial-out", serial_out}});

    emulator::MachineOrError opened = emulator::open_machine(image);
    if (!opened.machine) {
        fail(opened.error);
    }
    const emulator::Outcome outcome = emulator::run(
        *opened.machine, {static_cast<u32>(arguments.magic), static_cast<u32>(address), placed,
                          emulator::QUIET_HAND_OVER,
                          emulator::default_instruction_limit(placed.size(), com1) +
                              emulator::screen_instruction_allowance(
                                  grant.framebuffer, grant.granted(), placed.size()),
                          com1, grant.start, grant.end});

    std::optional<multiboot2::BootInfo> after_halt;
    if (record || json) {
        const std::optional<std::vector<u8>> bytes =
            emulator::image_memory(*opened.machine, bi->address, bi->size);
        if (!bytes) {
            fail("the record BI lies outside the image's segments");
        }
        after_halt = tools::boot_info_from_image(*bytes);
    }
    const std::string stop =
        outcome.ending == emulator::Ending::Halted ? "" : stop_line(outcome, com1);
    if (json) {
        const std::string record_object = tools::record_json(*after_halt, placed, address);
        tools::write_all(EMULATE, stdout,
                         tools::run_json({"emulate", arguments.magic, address, placed,
                                          record_object, outcome.console, stop}),
                         "the run's JSON to stdout");
    } else {
        tools::write_all(EMULATE, stdout, outcome.console, "the console bytes to stdout");
    }
    if (com1_out != nullptr) {
        tools::finish_output(EMULATE, com1_out, serial_out, "COM1's bytes", outcome.com1);
    }
    if (record) {
        tools::write_all(EMULATE, stderr, tools::record_text(*after_halt, placed, address),
                         "the record to stderr");
    }
    if (screen_out != nullptr) {
        const std::string refusal =
            !stop.empty() ? "the run did not end in the halt"
            : !grant.granted()
                ? (grant.refusal.empty() ? "the boot information has no framebuffer"
                                         : "its framebuffer is refused: " + grant.refusal)
            : emulator::granted_writes(*opened.machine) == 0 ? "the image left the screen alone"
                                                             : "";
        if (!refusal.empty()) {
            std::fclose(screen_out);
            std::remove(screen_path.c_str());
            if (stop.empty()) {
                fail("--screen: " + refusal);
            }
        } else {
            tools::finish_output(EMULATE, screen_out, screen_path, "the screen",
                                 screen_png(*opened.machine, grant));
        }
    }
    if (stats) {
        tools::write_all(EMULATE, stderr, stats_text(outcome, com1), "the statistics to stderr");
    }
    if (!stop.empty()) {
        fail(stop);
    }
    return 0;
}
