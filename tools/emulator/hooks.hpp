// The engines' hooks: each instruction (counted engine) or block (fast
// engine) counted and checked against the code, the console's texts taken
// whole, and every read, write, fetch and port access the image makes
// checked. A check that fails ends the run (end_run) with its Ending.
#pragma once

#include "machine_state.hpp"

namespace kestrune::emulator {

// Every instruction, before it runs, on the counted engine: counted,
// checked against the code segment, and the halt recognised.
void on_code(uc_engine* uc, u64 address, u32 size, void* user);
// Every block, before it runs, on the fast engine: counted as the counted
// engine counts its instructions, or the run given up for it to make.
void on_block(uc_engine* uc, u64 address, u32 size, void* user);

void on_read(uc_engine* uc, uc_mem_type type, u64 address, int size, int64_t value, void* user);
void on_write(uc_engine* uc, uc_mem_type type, u64 address, int size, int64_t value, void* user);
bool on_unmapped(uc_engine* uc, uc_mem_type type, u64 address, int size, int64_t value, void* user);
void on_out(uc_engine* uc, u32 port, int size, u32 value, void* user);
u32 on_in(uc_engine* uc, u32 port, int size, void* user);
void on_interrupt(uc_engine* uc, u32 vector, void* user);
bool on_invalid(uc_engine* uc, void* user);

}  // namespace kestrune::emulator
