// The image's own machine code, run in-process: the built ELF's loadable
// segments placed where a Multiboot2 loader puts them, a boot information
// anywhere below 4 GiB, and the processor started in the hand-over state.
// Every data read, write, instruction fetch and port access is checked,
// and a run ends in `hlt` with interrupts off or is a failure.
//
// One header for the engine's users; each part has a file of its own:
// elf_image (the image from its ELF file), hand_over (what a run starts
// from, its instruction limit), com1_model (the emulated UART), outcome
// (how a run ended, and its one line), machine (the processor and the
// checks; its parts are listed in machine_state.hpp).
#pragma once

#include "com1_model.hpp"
#include "elf_image.hpp"
#include "hand_over.hpp"
#include "machine.hpp"
#include "outcome.hpp"
