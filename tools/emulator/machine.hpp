// The machine that runs the image: Unicorn's processor (QEMU's TCG) with
// the image's segments mapped, the boot information placed, and a check
// on every data read, write, instruction fetch and port access. One
// machine serves many runs: each starts from the same processor state and
// the image's memory as loaded, so nothing of an earlier run survives into
// the next.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "elf_image.hpp"
#include "hand_over.hpp"
#include "outcome.hpp"

namespace kestrune::emulator {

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

// How the machine's runs were made: on the fast engine, or again on the
// counted one (see machine_state.hpp).
struct MachineRuns {
    u64 fast;
    u64 counted;
};
MachineRuns machine_runs(const Machine& machine);

// `size` bytes of the image's memory as the last run left them; the
// range must lie inside one of its segments.
std::optional<std::vector<u8>> image_memory(const Machine& machine, u32 address, u32 size);

// `size` bytes from `address` of the range the last run was granted (its
// framebuffer) as the run left them: zero where it wrote nothing.
std::vector<u8> granted_memory(const Machine& machine, u64 address, u64 size);
// How many writes the last run made there.
u64 granted_writes(const Machine& machine);

}  // namespace kestrune::emulator
