/*
 * Turns the record of how a run ended into one English sentence, choosing the wording by the
 * ending. The pieces several sentences share are built first, then the switch joins them with what
 * is particular to each case. The outcome's address field has no fixed meaning: depending on the
 * ending it is read as a memory address, a port, an instruction count, an exception vector or a
 * Unicorn error code.
 */
#include "outcome.hpp"

#include <unicorn/unicorn.h>

#include "hex.hpp"

namespace kestrune::emulator {

std::string describe(const Outcome& outcome) {
    using tools::hex;
    const std::string at = " (eip " + hex(outcome.eip) + ")";
    // Only a width of 1 takes the singular: 4 gives "4 bytes", and 0 would give "0 bytes".
    const std::string bytes =
        std::to_string(outcome.width) + (outcome.width == 1 ? " byte" : " bytes");
    const std::string access = bytes + " at " + hex(outcome.address);
    switch (outcome.ending) {
        case Ending::Halted:
            return "halted with interrupts off at " + hex(outcome.eip);
        case Ending::StrayRead:
            return "the image read " + access + ", outside the structure and the image" + at;
        case Ending::StrayWrite:
            return "the image wrote " + access + ", outside its writable segment" + at;
        // No eip suffix here, since the address in the text is already the instruction's own.
        case Ending::StrayFetch:
            return "the image ran an instruction of " + access + ", outside its code segment";
        case Ending::StrayPort:
            return "the image wrote " + bytes + " to port " + hex(outcome.address) +
                   ", not a byte to the debug console" + at;
        case Ending::PortInput:
            return "the image read " + bytes + " from port " + hex(outcome.address) +
                   ": it only ever writes to the debug console" + at;
        case Ending::StrayCom1Write:
            // The flag gives the direction, false for a write and true for a read, because a UART
            // port can stand for different registers each way.
            return "the image wrote " + bytes + " to " + com1_port_name(outcome.address, false) +
                   ": of COM1 the serial console writes only a byte to the transmit holding, "
                   "interrupt enable, FIFO control, line control and modem control registers" +
                   at;
        case Ending::StrayCom1Read:
            return "the image read " + bytes + " from " + com1_port_name(outcome.address, true) +
                   ": it may read only a byte of COM1's line status (" + hex(COM1_LINE_STATUS) +
                   ")" + at;
        case Ending::Com1Overrun:
            return "the image wrote a byte to COM1's transmit FIFO holding " +
                   std::to_string(COM1_FIFO_BYTES) +
                   " bytes, with no line status read finding it empty since" + at;
        // An interrupt can wake a processor halted this way, so it is told apart from the final
        // halt.
        case Ending::InterruptsOn:
            return "the image halted with interrupts on" + at;
        case Ending::NoHalt:
            // Here address holds a number of instructions, hence decimal and not hex.
            return "the image did not halt within " + std::to_string(outcome.address) +
                   " instructions" + at;
        case Ending::Exception:
            // Vector 13, for example, prints as the bare number.
            return "processor exception " + std::to_string(outcome.address) +
                   (outcome.address == INVALID_OPCODE_VECTOR ? " (invalid opcode)" : "") + at;
        // Leaves the switch for the return below, the one place where address is cast to a uc_err.
        case Ending::EngineError:
            break;
    }
    return "the emulator stopped: " +
           std::string(uc_strerror(static_cast<uc_err>(outcome.address))) + at;
}

}  // namespace kestrune::emulator
