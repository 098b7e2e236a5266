/*
 * Runs a function with signal handlers around it, so that a stop request or a fault during the run
 * ends in a plain message. A stop signal writes a line prepared beforehand and ends the process. A
 * fault jumps back into run_guarded, which returns the signal's number for fault_text to put into
 * words. The handlers share file-level state, so one guarded run must finish before another
 * begins.
 */
#include "run_signals.hpp"

#include <unistd.h>

#include <array>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace kestrune::tools {
namespace {

struct Named {
    int signal;
    const char* name;
    const char* what;
};

constexpr std::array<Named, 5> FAULTS = {{
    {SIGILL, "SIGILL", "illegal instruction"},
    {SIGFPE, "SIGFPE", "arithmetic error, such as a divide by zero"},
    {SIGSEGV, "SIGSEGV", "invalid memory access"},
    {SIGBUS, "SIGBUS", "bus error"},
    {SIGTRAP, "SIGTRAP", "trap, such as an int3"},
}};

// These have no description, as only fault_text uses one and it looks through FAULTS alone.
constexpr std::array<Named, 3> STOPS = {{
    {SIGINT, "SIGINT", nullptr},
    {SIGTERM, "SIGTERM", nullptr},
    {SIGHUP, "SIGHUP", nullptr},
}};

// Each stop signal's line, made before the run: a handler may only write.
std::array<std::array<char, 256>, STOPS.size()> stop_lines{};
std::array<usize, STOPS.size()> stop_lengths{};

// Valid only while run_guarded is still on the stack, which is why the fault handlers are removed
// before it returns.
sigjmp_buf fault_return;
volatile std::sig_atomic_t raised = 0;

// The faults' handler runs on a stack of its own, so that a run that
// overflows the stack is caught too.
alignas(16) std::array<char, 1 << 16> fault_stack{};

// Uses only write and _exit, which a signal handler may call; buffered stdio output is not
// flushed. The status follows the shell's custom: SIGINT, number 2, gives 130.
void on_stop(int signal) {
    for (usize i = 0; i < STOPS.size(); ++i) {
        if (STOPS[i].signal == signal) {
            // Nothing to do when stderr is gone: the status still says it.
            [[maybe_unused]] const ssize_t written =
                ::write(STDERR_FILENO, stop_lines[i].data(), stop_lengths[i]);
        }
    }
    ::_exit(128 + signal);
}

void on_fault(int signal) {
    raised = signal;
    siglongjmp(fault_return, 1);
}

void handle(int signal, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

template <usize N>
void handle_all(const std::array<Named, N>& signals, void (*handler)(int), int flags) {
    for (const Named& named : signals) {
        handle(named.signal, handler, flags);
    }
}

}  // namespace

int run_guarded(const Program& program, const char* unfinished, bool catch_faults,
                void (*body)(void*), void* context) {
    for (usize i = 0; i < STOPS.size(); ++i) {
        const int length = std::snprintf(stop_lines[i].data(), stop_lines[i].size(),
                                         "%s: stopped by %s during the run, before %s\n",
                                         program.name, STOPS[i].name, unfinished);
        // snprintf returns the length the full text would have had, so a line cut short is capped
        // at 255, leaving out the terminating zero.
        stop_lengths[i] = std::min(static_cast<usize>(length), stop_lines[i].size() - 1);
    }
    // Installed after the lines are made, since a signal may arrive at once and on_stop reads
    // them.
    handle_all(STOPS, on_stop, 0);
    raised = 0;
    if (catch_faults) {
        stack_t stack{};
        stack.ss_sp = fault_stack.data();
        stack.ss_size = fault_stack.size();
        sigaltstack(&stack, nullptr);
        // Returns 0 at first and 1 when on_fault jumps back, which skips the body. The saved
        // signal mask is restored by the jump; without it the caught signal would stay blocked.
        if (sigsetjmp(fault_return, 1) == 0) {
            handle_all(FAULTS, on_fault, SA_ONSTACK);
            body(context);
        }
        // Reached both after a finished body and after a fault. The default action is set, not
        // whatever handler was there before the run.
        handle_all(FAULTS, SIG_DFL, 0);
    } else {
        body(context);
    }
    handle_all(STOPS, SIG_DFL, 0);
    // Still 0 when the body ran to its end, else the fault's number.
    return raised;
}

std::string fault_text(int signal) {
    for (const Named& named : FAULTS) {
        if (named.signal == signal) {
            return std::string("the run raised ") + named.name + " (" + named.what + ")";
        }
    }
    return "the run raised signal " + std::to_string(signal);
}

}  // namespace kestrune::tools
