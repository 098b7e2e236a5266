// The signals that end a run early, each in one line. A stop signal
// (SIGINT, SIGTERM, SIGHUP) during the run ends the program with its line
// and status 128 + N: a run that never returns (a next stage that spins)
// ends only so. tools/replay runs the kernel's code on the host, where a
// fault of that code (a next stage's ud2, a divide by zero, a wild
// pointer) is a signal too (SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGTRAP):
// caught, it ends the run as a stray access does, never in a crash dump or
// a core file.
#pragma once

#include <string>

#include "arguments.hpp"

namespace kestrune::tools {

// Runs `body` (with `context`); a stop signal meanwhile ends the program
// with the line "NAME: stopped by SIGNAL during the run, before
// `unfinished`". With `catch_faults`, a fault signal ends `body` instead,
// and its number is returned; 0 when `body` returns. Not reentrant.
int run_guarded(const Program& program, const char* unfinished, bool catch_faults,
                void (*body)(void*), void* context);

// "the run raised SIGILL (illegal instruction)", for a fault's number.
std::string fault_text(int signal);

}  // namespace kestrune::tools
