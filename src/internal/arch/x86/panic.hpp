// Stops: the kernel's one way to fail and its one way to finish. A stop
// writes at most one fatal line and halts; it never returns.
#pragma once

#include "arch/x86/exception.hpp"
#include "util.hpp"

namespace entrypoint {

using kestrune::u32;
using kestrune::u64;
using kestrune::usize;
using kestrune::util::ByteString;

// Where a stop was raised. Carried with the message, never written.
struct SourceLocation {
    const char* file;
    u32 line;
    u32 column;

    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            u32 line = __builtin_LINE(),
                                            u32 column = __builtin_COLUMN()) {
        return {file, line, column};
    }
};

// A plain text, or text pieces with values between them. A message with
// values is never formatted: the kernel has no formatter.
struct PanicMessage {
    ByteString text;           // the plain text, when `pieces` is null
    const ByteString* pieces;  // piece_count texts with value_count values between
    usize piece_count;
    const u64* values;
    usize value_count;
};

[[noreturn]] void panic_handler(const PanicMessage& message, const SourceLocation& location);

// Interrupts off, then halted for good.
[[noreturn]] void halt();

// Stops with a plain text.
[[noreturn]] void stop_with_text(ByteString message, SourceLocation location);

// Stops with a constant lower-case message. Inlined into each caller, so
// every message shares the one stop_with_text.
template <usize N>
[[noreturn, gnu::always_inline]] inline void stop(
    const char (&message)[N], SourceLocation location = SourceLocation::current()) {
    stop_with_text(kestrune::util::text(message), location);
}

// The index check's stop: "index out of bounds: the len is L but the index is I".
[[noreturn]] void stop_index_out_of_range(usize length, usize index,
                                          SourceLocation location = SourceLocation::current());

// The stop for a processor exception: the report's lines, then the
// exception's name as the fatal line. (The entry code sees to it that an
// exception raised while one is reported never gets here.)
[[noreturn]] void stop_on_exception(const kestrune::arch::x86::exception::Frame& frame);

}  // namespace entrypoint
