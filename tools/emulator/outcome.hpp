// How a run ended, what it wrote, and the one line that says so.
#pragma once

#include <string>

#include "com1_model.hpp"
#include "util.hpp"

namespace kestrune::emulator {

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

inline constexpr u32 INVALID_OPCODE_VECTOR = 6;

struct Outcome {
    Ending ending;
    std::string console;  // every byte written to the debug console
    // Executed, the final hlt included, counted as QEMU's instruction
    // trace counts them: each iteration of a repeated string instruction
    // is one, and one whose count is zero is one.
    u64 instructions;
    u64 port_writes;  // out and outs executed; a rep outsb counts once
    u32 eip;          // of the instruction that ended the run
    u64 address;      // of the stray access; the port; the vector; the limit; the engine's error
    u32 width;        // of the stray access
    // With COM1 on: every byte written to its transmit holding register
    // (present or not), its line status reads, and its registers.
    std::string com1;
    u64 com1_status_reads;
    Com1Registers com1_registers;
};

// The one line that says how a run ended (no newline).
std::string describe(const Outcome& outcome);

}  // namespace kestrune::emulator
