// Runs the built image's own machine code in-process on a boot-information
// file placed at a physical address, and writes its console bytes to
// stdout exactly as the image writes them to the debug port, or, with
// --json, the run as one JSON document. Every access the image makes is
// checked (emulator.hpp). See tools/emulate.
#include <cstdio>
#include <string>
#include <vector>

#include "arch/x86/exception.hpp"
#include "arguments.hpp"
#include "checked_output.hpp"
#include "emulator.hpp"
#include "framebuffer_grant.hpp"
#include "hex.hpp"
#include "image_record.hpp"
#include "number.hpp"
#include "png.hpp"
#include "record.hpp"
#include "run_json.hpp"
#include "run_signals.hpp"
#include "screen_picture.hpp"

namespace {

using namespace kestrune;

// Mangled name, matched as it stands against the image's symbols by set_up. If the variable is
// renamed or moved to another namespace in the kernel, this string must follow, or --record and
// --json are refused.
constexpr const char* BI_SYMBOL = "_ZN10entrypoint2BIE";  // entrypoint::BI

// Handed to the tools:: helpers that may refuse or write. The text is kept by hand: read_options
// adds only seven of these options to the shared parser, and the defaults named here are chosen
// there, in set_up or in instruction_budget.
const tools::Program EMULATE{
    "emulate",
    "usage: tools/emulate [--magic M] [--at ADDR] [--image ELF] [--record] [--json] [--stats]\n"
    "                     [--serial ready|absent|stuck|slow:N] [--serial-out OUT]\n"
    "                     [--screen PNG] [--max-instructions N] [--build-dir DIR]\n"
    "                     [--first-stage] [--no-build] FILE\n"
    "  --magic M    hand-over magic in EAX (default 0x36D76289)\n"
    "  --at ADDR    physical address of the boot information, 8-byte aligned\n"
    "               (default 0x10000)\n"
    "  --image ELF  the kernel image to run (default the build tree's\n"
    "               kestrune.elf, or with --screen screen/kestrune.elf; with\n"
    "               --first-stage those in first-stage/)\n"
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
    "  --serial-out OUT  write the bytes COM1 got to the file OUT (not FILE,\n"
    "               the image, stdout's file nor --screen's)\n"
    "  --screen PNG also write what the screen shows at the stop, as PNG; runs\n"
    "               the screen console image (build/screen/kestrune.elf) unless\n"
    "               --image names another\n"
    "  --max-instructions N  the run's instruction budget, from 1 (default: what\n"
    "               the first stage's walk of FILE needs, four times over): a\n"
    "               next stage that does more work needs more\n"
    "  --build-dir DIR  the build tree whose image and program run (default\n"
    "               KESTRUNE_BUILD, else build/ of the checkout; a relative DIR\n"
    "               is taken from the current directory)\n"
    "  --first-stage  run the first stage alone, with the stock next stage (the\n"
    "               default when KESTRUNE_FIRST_STAGE=1)\n"
    "  --no-build   run what is built, build nothing\n"};

// Being noreturn, it lets com1_setup end without a return value and lets callers use a pointer or
// optional straight after the check that calls it.
[[noreturn]] void fail(const std::string& message) { tools::refuse(EMULATE, message); }

// Beyond this many status reads the serial console has given up: slow
// is then stuck.
constexpr u64 MAX_SLOW_EVERY = 65536;

// Turns the text of --serial into a behaviour and its period: "slow:3" gives {Slow, 3}, and the
// other three words carry a period of 1. read_options calls it only for a text that is not empty,
// so an absent option never reaches the refusal at the end.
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
    // A search backwards from position 0 can match only at position 0, so this is a test for the
    // prefix.
    if (text.rfind("slow:", 0) == 0) {
        // The number follows the tools' common rules, so slow:0x10 means 16. "slow:" leaves an
        // empty text and slow:65537 exceeds the maximum; both come back as nullopt.
        const std::optional<u64> every = tools::parse_number(text.substr(5), MAX_SLOW_EVERY);
        // Zero parses as a valid number, so it needs its own test: an "every 0th read" has no
        // meaning. The cast below loses nothing, as the value is at most 65536.
        if (every && *every != 0) {
            return {Com1::Slow, static_cast<u32>(*every)};
        }
        fail("--serial slow:N needs N from 1 to " + std::to_string(MAX_SLOW_EVERY) + ", not '" +
             text.substr(5) + "'");
    }
    fail("--serial must be ready, absent, stuck or slow:N, not '" + text + "'");
}

// A processor exception as the image's own report would name it; a vector
// past the processor's own is an int instruction's.
std::string exception_line(const emulator::Outcome& outcome) {
    const std::string at = " (eip " + tools::hex(outcome.eip) + ")";
    // Tested before the name lookup and before the cast to u32, so a large value cannot wrap round
    // to a vector that has a name.
    if (outcome.address >= arch::x86::exception::VECTOR_COUNT) {
        return "the image ran int " + tools::hex(outcome.address) + at;
    }
    const util::ByteString name = arch::x86::exception::name(static_cast<u32>(outcome.address));
    // Built from address and length, so the name needs no terminator. An empty name drops the
    // parentheses from the line below.
    const std::string named(reinterpret_cast<const char*>(name.address), name.length);
    return "processor exception " + std::to_string(outcome.address) +
           (named.empty() ? "" : " (" + named + ")") + at;
}

// Why the run did not end in the halt, as the one line says it, with what
// to do where the remedy is the user's.
std::string stop_line(const emulator::Outcome& outcome, const emulator::Com1Setup& com1) {
    // True when the run stopped on one of the eight ports from COM1_BASE (0x3F8 to 0x3FF) and the
    // machine was given no COM1. Only then does the default case below point to --serial; a stray
    // access to another port, or one made with a COM1 present, gets the plain description.
    const bool wants_com1 =
        com1.behaviour == emulator::Com1::Off && outcome.ending == emulator::Ending::StrayPort &&
        outcome.address >= emulator::COM1_BASE && outcome.address < emulator::COM1_BASE + 8u;
    // main comes here only for an ending other than Halted, so no case words a success.
    switch (outcome.ending) {
        case emulator::Ending::Exception:
            return exception_line(outcome);
        case emulator::Ending::NoHalt:
            return emulator::describe(outcome) +
                   "; a next stage that does more work needs more (--max-instructions N)";
        default:
            return emulator::describe(outcome) +
                   (wants_com1 ? "; the serial console image needs --serial" : "");
    }
}

std::string stats_text(const emulator::Outcome& outcome, const emulator::Com1Setup& com1) {
    // One buffer serves both blocks, which is why the first is copied to `out` before the second
    // is formatted. snprintf cuts a text that is too long instead of overrunning, so added lines
    // need a look at this size.
    char text[512];
    std::snprintf(text, sizeof text,
                  "instructions %llu\nport_output_instructions %llu\nconsole_bytes %zu\n",
                  static_cast<unsigned long long>(outcome.instructions),
                  static_cast<unsigned long long>(outcome.port_writes), outcome.console.size());
    std::string out = text;
    // These lines appear only when --serial gave the machine a COM1; a reader of the statistics
    // cannot count on them otherwise.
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
    // Kind and colour fields both come from the grant, and the palette is left empty, so the
    // picture rests on what was granted and not on a second reading of the boot information.
    const multiboot2::ColorInfo color{
        static_cast<multiboot2::ColorKind>(grant.framebuffer.fb_type), {0, 0}, grant.fields};
    const screen::Screen painted = screen::screen_of(grant.framebuffer, color);
    // A copy that differs from `painted` in its pitch alone: the rows are packed with no gap. A
    // width of 1024 at 4 bytes a pixel gives a pitch of 4096, whatever the framebuffer's own pitch
    // is.
    screen::Screen gathered = painted;
    gathered.pitch = painted.width * painted.pixel_bytes;
    std::vector<u8> rows;
    // Reads at the framebuffer's own pitch but takes only the gathered pitch's worth of bytes from
    // each row. The offset is widened to u64 before multiplying: row 1000 at a pitch of 8388608
    // lies 8388608000 bytes in, beyond 32 bits.
    for (u32 y = 0; y < painted.height; ++y) {
        const std::vector<u8> row = emulator::granted_memory(
            machine, u64{painted.address} + u64{y} * painted.pitch, gathered.pitch);
        rows.insert(rows.end(), row.begin(), row.end());
    }
    // `gathered` still has the address of `painted`, so that same address is passed as the place
    // where `rows` begins.
    const tools::Picture picture = tools::picture_of(gathered, grant.fields, rows, painted.address);
    return tools::png_of(picture.width, picture.height, picture.rgb);
}

// The command line.
struct Options {
    tools::Arguments arguments;
    std::string image_path;
    bool stats = false;
    bool json = false;
    // Empty when the option is not given, as are serial_out and screen_path; the code tests for
    // emptiness, with no separate flag.
    std::string serial;
    std::string serial_out;
    std::string screen_path;
    // Unset means that instruction_budget works the limit out from the structure and the devices.
    std::optional<u64> max_instructions;
    // Not set by the parser: read_options derives it from `serial` afterwards.
    emulator::Com1Setup com1;
};

// Parses first and settles what depends on several options afterwards, so their order on the
// command line does not matter.
Options read_options(int argc, char** argv) {
    Options o;
    // The parser stores through these pointers into `o`. The last two values for
    // --max-instructions are its lowest and highest accepted number.
    o.arguments = tools::parse_arguments(
        EMULATE, argc, argv,
        {{"--image", nullptr, &o.image_path},
         {"--stats", &o.stats},
         {"--json", &o.json},
         {"--serial", nullptr, &o.serial},
         {"--serial-out", nullptr, &o.serial_out},
         {"--screen", nullptr, &o.screen_path},
         {"--max-instructions", nullptr, nullptr, &o.max_instructions, 1, ~u64{0}}});
    // An image named by the user wins over both defaults. With none named, the presence of
    // --screen picks the image that has a screen console.
    if (o.image_path.empty()) {
        o.image_path = o.screen_path.empty() ? KESTRUNE_DEFAULT_IMAGE : KESTRUNE_SCREEN_IMAGE;
    }
    o.com1 = o.serial.empty() ? emulator::Com1Setup{} : com1_setup(o.serial);
    if (!o.serial_out.empty() && o.serial.empty()) {
        fail("--serial-out needs --serial: without it the machine has no COM1");
    }
    return o;
}

// What the run is made of, every part checked: the image, the structure
// placed at its address, the framebuffer granted and the record's place.
struct Setting {
    // The machine is opened on this image, and `bi` is looked up in it.
    emulator::Image image;
    std::vector<u8> placed;
    emulator::Grant grant;
    // May be null. set_up insists on it only for --record and --json, and record_after_run, which
    // dereferences it, is called only for those two.
    const emulator::Symbol* bi;
};

// Each step uses what the ones before it checked: the image must load before a placement can be
// tested against it, and the grant is worked out from the placed bytes. A failed check ends the
// program, so a Setting that is returned has passed them all.
Setting set_up(const Options& o) {
    emulator::ImageOrError loaded = emulator::load_image(o.image_path);
    if (!loaded.image) {
        fail(loaded.error);
    }
    // The image is moved out of `loaded`, so from here on it is reached through setting.image
    // alone. The grant starts zeroed and stays so for an image without the screen console.
    Setting setting{std::move(*loaded.image), {}, {0, 0, {}, {}, {}}, nullptr};
    const emulator::Image& image = setting.image;
    const u64 address = o.arguments.address;
    setting.placed = tools::placed_structure(EMULATE, o.arguments.path, address);
    if (setting.placed.empty()) {
        fail(std::string(o.arguments.path) + " is empty: there is no boot information to place");
    }
    // An empty text means that the structure fits at this address.
    const std::string problem = emulator::placement_problem(image, address, setting.placed.size());
    if (!problem.empty()) {
        fail("cannot place the boot information: " + problem);
    }
    // Only the screen console image may write the framebuffer, and only
    // the one the machine's own check grants.
    const bool screen_image = emulator::has_screen_console(image);
    // Reached when --image names a kernel without the screen console: it would leave nothing to
    // draw.
    if (!o.screen_path.empty() && !screen_image) {
        fail("--screen: " + o.image_path + " is not the screen console image (" +
             KESTRUNE_SCREEN_IMAGE + " is)");
    }
    // Depends on the image and not on --screen: a screen console image run without --screen still
    // writes to its framebuffer and needs the grant.
    if (screen_image) {
        setting.grant = emulator::framebuffer_grant(image, setting.placed, address);
    }
    setting.bi = emulator::find_symbol(image, BI_SYMBOL);
    // A missing symbol matters only if the record is to be read. The size must match exactly
    // because the bytes are later decoded by a fixed layout.
    if ((o.arguments.record || o.json) &&
        (setting.bi == nullptr || setting.bi->size != tools::image_layout::BOOT_INFO_SIZE)) {
        fail(o.image_path + " has no record BI of " +
             std::to_string(tools::image_layout::BOOT_INFO_SIZE) + " bytes to print");
    }
    return setting;
}

// The run's instruction budget: the user's, else what the first stage
// needs on this structure, with this COM1 and this framebuffer.
u64 instruction_budget(const Options& o, const Setting& setting) {
    if (o.max_instructions) {
        return *o.max_instructions;
    }
    // Sized by the bytes placed, not by the file's length, which may be greater.
    return emulator::instruction_limit(setting.placed.size(), o.com1,
                                       emulator::has_screen_console(setting.image), setting.grant);
}

// Carries the arguments and the result of emulator::run through the single void pointer that
// run_guarded passes on. Both pointers are borrowed from run_image and its caller.
struct Emulation {
    emulator::Machine* machine;
    const emulator::HandOver* hand_over;
    emulator::Outcome outcome;
};

// Has the plain function form that run_guarded takes, so `context` must point to an Emulation. The
// outcome goes back through it, as there is no return value.
void emulate(void* context) {
    Emulation& emulation = *static_cast<Emulation*>(context);
    emulation.outcome = emulator::run(*emulation.machine, *emulation.hand_over);
}

emulator::Outcome run_image(const Options& o, const Setting& setting, emulator::Machine& machine) {
    // The members are given by position, so their order must match emulator::HandOver. Magic and
    // address are narrowed to 32 bits, the width of the registers that Multiboot2 passes them in.
    const emulator::HandOver hand_over{static_cast<u32>(o.arguments.magic),
                                       static_cast<u32>(o.arguments.address),
                                       setting.placed,
                                       emulator::QUIET_HAND_OVER,
                                       instruction_budget(o, setting),
                                       o.com1,
                                       setting.grant.start,
                                       setting.grant.end};
    // Lives on this frame together with hand_over, and so outlasts the guarded call that uses
    // both.
    Emulation emulation{&machine, &hand_over, {}};
    tools::run_guarded(EMULATE, "the image halted", false, emulate, &emulation);
    return emulation.outcome;
}

// The record BI as the run left it in the image's memory.
multiboot2::BootInfo record_after_run(const emulator::Machine& machine, const Setting& setting) {
    // Reads the machine's memory, not the ELF file, so it gives the record's final state only once
    // run_image has returned.
    const std::optional<std::vector<u8>> bytes =
        emulator::image_memory(machine, setting.bi->address, setting.bi->size);
    if (!bytes) {
        fail("the record BI lies outside the image's segments");
    }
    return tools::boot_info_from_image(*bytes);
}

// Why there is no picture of the screen to write; empty when there is.
std::string screen_refusal(const emulator::Machine& machine, const emulator::Grant& grant,
                           const std::string& stop) {
    // Comes first because a run that stopped early may have left a half-painted screen, whatever
    // the grant says.
    if (!stop.empty()) {
        return "the run did not end in the halt";
    }
    // An empty refusal tells a structure with no framebuffer from one whose framebuffer was turned
    // down.
    if (!grant.granted()) {
        return grant.refusal.empty() ? "the boot information has no framebuffer"
                                     : "its framebuffer is refused: " + grant.refusal;
    }
    // With no write at all, a picture would show only the memory's initial content and pass for
    // output of the image.
    return emulator::granted_writes(machine) == 0 ? "the image left the screen alone" : "";
}

// Takes over the already open `file`: it is either finished with the picture or closed and
// removed.
void write_screen(const Options& o, std::FILE* file, const emulator::Machine& machine,
                  const emulator::Grant& grant, const std::string& stop) {
    const std::string refusal = screen_refusal(machine, grant, stop);
    if (refusal.empty()) {
        tools::finish_output(EMULATE, file, o.screen_path, "the screen",
                             screen_png(machine, grant));
        return;
    }
    // The file was created before the run, so it is deleted here; otherwise an empty PNG would
    // stay behind. It is closed first, as some systems do not remove an open file.
    std::fclose(file);
    std::remove(o.screen_path.c_str());
    // When the run itself went wrong, this returns quietly and main reports `stop`. Otherwise the
    // missing picture is the only failure and is reported here.
    if (stop.empty()) {
        fail("--screen: " + refusal);
    }
}

// Everything the run wrote, each to where the options send it.
void write_results(const Options& o, const Setting& setting, const tools::RunOutputs& files,
                   const emulator::Machine& machine, const emulator::Outcome& outcome,
                   const std::string& stop) {
    const bool record = o.arguments.record;
    std::optional<multiboot2::BootInfo> after_run;
    // Read before anything is written, so a record that cannot be read ends the program with
    // stdout still empty.
    if (record || o.json) {
        after_run = record_after_run(machine, setting);
    }
    const u64 address = o.arguments.address;
    // stdout gets one form or the other. The JSON includes the console bytes and `stop`, so a run
    // that failed still yields a whole document that says why.
    if (o.json) {
        const std::string record_object = tools::record_json(*after_run, setting.placed, address);
        tools::write_all(EMULATE, stdout,
                         tools::run_json({"emulate", o.arguments.magic, address, setting.placed,
                                          record_object, outcome.console, stop}),
                         "the run's JSON to stdout");
    } else {
        tools::write_all(EMULATE, stdout, outcome.console, "the console bytes to stdout");
    }
    if (files.com1 != nullptr) {
        tools::finish_output(EMULATE, files.com1, o.serial_out, "COM1's bytes", outcome.com1);
    }
    // Safe to dereference: after_run is filled whenever `record` is set. It goes to stderr, which
    // leaves stdout to the console bytes or the JSON.
    if (record) {
        tools::write_all(EMULATE, stderr, tools::record_text(*after_run, setting.placed, address),
                         "the record to stderr");
    }
    // May end the program through fail, so stdout, COM1's bytes and the record are written before
    // it.
    if (files.screen != nullptr) {
        write_screen(o, files.screen, machine, setting.grant, stop);
    }
    if (o.stats) {
        tools::write_all(EMULATE, stderr, stats_text(outcome, o.com1), "the statistics to stderr");
    }
}

}  // namespace

// Runs in a fixed order: options, checks, output files, machine, run, results, and last the
// verdict.
int main(int argc, char** argv) {
    const Options options = read_options(argc, argv);
    tools::require_stdout(EMULATE);
    const Setting setting = set_up(options);
    // Opened once every check has passed and before the run, so that a
    // refusal comes before any output.
    const tools::RunOutputs files = tools::open_run_outputs(
        EMULATE, options.json, options.serial_out, options.screen_path,
        {{"FILE", options.arguments.path}, {"--image", options.image_path}});
    emulator::MachineOrError opened = emulator::open_machine(setting.image);
    if (!opened.machine) {
        fail(opened.error);
    }
    const emulator::Outcome outcome = run_image(options, setting, *opened.machine);
    // An empty text stands for a run that halted; write_results and the test below rely on that,
    // so stop_line must never return one.
    const std::string stop =
        outcome.ending == emulator::Ending::Halted ? "" : stop_line(outcome, options.com1);
    write_results(options, setting, files, *opened.machine, outcome, stop);
    // Reported only after the results are out, so the console bytes of a failed run are kept.
    if (!stop.empty()) {
        fail(stop);
    }
    return 0;
}
