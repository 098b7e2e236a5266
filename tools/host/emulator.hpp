// The image's own machine code, run in-process: the built ELF's loadable
// segments placed where a Multiboot2 loader puts them, a boot information
// anywhere below 4 GiB, and the processor started in the hand-over state.
// Every data read, write, instruction fetch and port access is checked,
// and a run ends in `hlt` with interrupts off or is a failure.
//
// One machine serves many runs: each run starts from the same processor
// state and the image's segments as loaded, so nothing of an earlier run
// survives into the next. The processor is Unicorn's (QEMU's TCG) behind
// this interface.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util.hpp"

namespace kestrune::emulator {

inline constexpr u64 ADDRESS_SPACE_END = u64{1} << 32;

// --- The image, from its ELF file --------------------------------------

struct Segment {
    u32 address;  // where the loader puts it (the physical address)
    u32 memory_size;
    bool writable;
    bool executable;
    std::vector<u8> bytes;  // the file's bytes; the rest up to memory_size is zero

    u64 end() const { return u64{address} + memory_size; }
};

struct Symbol {
    std::string name;
    u32 address;
    u32 size;
};

struct Image {
    u32 entry;
    std::vector<Segment> segments;  // in address order, none overlapping
    std::vector<Symbol> symbols;
};

// A 32-bit little-endian i386 executable with at least one loadable
// segment; anything else is an error of one line.
struct ImageOrError {
    std::optional<Image> image;
    std::string error;
};
ImageOrError parse_image(const std::vector<u8>& file);
ImageOrError load_image(const std::string& path);

const Symbol* find_symbol(const Image& image, std::string_view name);

// Why `size` bytes at `address` cannot be placed beside the image (they
// run past 4 GiB or overlap one of its segments); empty when they can.
std::string placement_problem(const Image& image, u64 address, u64 size);

// --- One run --------------------------------------------------------------

// What Multiboot2 leaves undefined at hand-over, beside EAX and EBX.
struct Undefined {
    u32 esp;
    u32 ecx;
    u32 edx;
    u32 esi;
    u32 edi;
    u32 ebp;
    u32 eflags;  // IF and TF are always cleared, bit 1 always set
    u32 gdtr_base;
    u16 gdtr_limit;
    u32 idtr_base;
    u16 idtr_limit;
};

inline constexpr u32 EFLAGS_DF = 1u << 10;
inline constexpr u32 EFLAGS_NT = 1u << 14;
inline constexpr u32 EFLAGS_AC = 1u << 18;

// Zero everywhere: what a run gets when nothing says otherwise.
inline constexpr Undefined QUIET_HAND_OVER = {0, 0, 0, 0, 0, 0, 0x2, 0, 0, 0, 0};

// --- COM1, when a run asks for it ------------------------------------------

// A 16550-like UART at 0x3F8, for the serial console image. Off, the
// machine has no COM1 and any access to it fails the run, as any port but
// the debug console's does. On, the image may write a byte to the
// registers the serial console sets (transmit holding, interrupt enable,
// FIFO control, line control, modem control; with the line control's
// divisor latch bit set, offsets 0 and 1 are the divisor) and read a byte
// of the line status; nothing else. Its transmit FIFO holds 16 bytes, and
// only a status read that reports it empty drains it: a byte written to a
// full FIFO fails the run.
enum class Com1 : u8 {
    Off,
    Ready,   // every status read: transmitter empty
    Absent,  // every read is 0xFF, as with no device behind the port
    Stuck,   // the transmitter never gets empty
    Slow,    // empty only on every `every`-th status read
};

struct Com1Setup {
    Com1 behaviour = Com1::Off;
    u32 every = 1;  // Slow: status reads per "empty", at least 1
};

inline constexpr u16 COM1_BASE = 0x3F8;
inline constexpr u16 COM1_LINE_STATUS = COM1_BASE + 5;
inline constexpr u32 COM1_FIFO_BYTES = 16;

// The registers the serial console sets, as the run left them.
struct Com1Registers {
    u16 divisor;
    u8 interrupt_enable;
    u8 fifo_control;
    u8 line_control;
    u8 modem_control;
};

struct HandOver {
    u32 magic;                  // EAX
    u32 address;                // EBX: where `bytes` are placed
    std::span<const u8> bytes;  // the boot information as placed
    Undefined undefined;
    u64 instruction_limit;  // a run still going after this many fails
    Com1Setup com1 = {};
};

// A run gets this many instructions, plus INSTRUCTIONS_PER_BYTE for each
// byte placed: four times what the walk needs at most, about 50 a byte for
// a structure of 8-byte tags it does not recognise (170 console bytes each).
inline constexpr u64 BASE_INSTRUCTIONS = 1'000'000;
inline constexpr u64 INSTRUCTIONS_PER_BYTE = 200;
u64 default_instruction_limit(u64 placed_bytes);
// The same with COM1 behind the console: the bounded wait of a stuck
// transmitter once, and for a slow one its waits at every FIFO's worth.
u64 default_instruction_limit(u64 placed_bytes, const Com1Setup& com1);

enum class Ending : u8 {
    Halted,          // hlt with interrupts off: the only good ending
    StrayRead,       // a data read outside the structure and the image
    StrayWrite,      // a write outside the image's writable segment
    StrayFetch,      // an instruction from outside the executable segment
    StrayPort,       // a port write other than a byte to the debug console (or to COM1)
    PortInput,       // with COM1 off: any port read
    StrayCom1Write,  // with COM1 on: a write to one of its ports the console never makes
    StrayCom1Read,   // with COM1 on: any port read but a byte of its line status
    Com1Overrun,     // with COM1 on: a byte written to its full transmit FIFO
    InterruptsOn,    // hlt with interrupts enabled
    NoHalt,          // the instruction limit ran out
    // A processor exception (invalid opcode, a fault, int N). The engine
    // does not deliver it through the image's interrupt table: the run
    // ends at the instruction that raised it.
    Exception,
    EngineError,  // the emulator itself stopped for another reason
};

struct Outcome {
    Ending ending;
    std::string console;  // every byte written to the debug console
    // Executed, the final hlt included, counted as QEMU's instruction
    // trace counts them: each iteration of a repeated string instruction
    // is one, and one whose count is zero is one.
    u64 instructions;
    u64 port_writes;  // out and outs executed; a rep outsb counts once
    u32 eip;          // of the instruction that ended the run
    u64 address;      // of the stray access; the port; the vector; the limit
    u32 width;        // of the stray access
    // With COM1 on: every byte written to its transmit holding register
    // (present or not), its line status reads, and its registers.
    std::string com1;
    u64 com1_status_reads;
    Com1Registers com1_registers;
};

// The one line that says how a run ended (no newline).
std::string describe(const Outcome& outcome);

struct Machine;
struct MachineDeleter {
    void operator()(Machine* machine) const;
};
using MachinePtr = std::unique_ptr<Machine, MachineDeleter>;

struct MachineOrError {
    MachinePtr machine;
    std::string error;
};
MachineOrError open_machine(const Image& image);

// Places the hand-over and runs to the end. The caller has checked the
// placement (placement_problem).
Outcome run(Machine& machine, const HandOver& hand_over);

// `size` bytes of the image's memory as the last run left them; the
// range must lie inside one of its segments.
std::optional<std::vector<u8>> image_memory(const Machine& machine, u32 address, u32 size);

}  // namespace kestrune::emulator
