/*
 * Funnels the stops into panic_handler, which writes a plain text as one fatal line and then
 * halts. The callers differ in the PanicMessage they build, and an exception has its report
 * written first.
 */
#include "panic.hpp"

#include "arch/x86/output.hpp"
#include "platform.hpp"

namespace entrypoint {

namespace output = kestrune::arch::x86::output;

void panic_handler(const PanicMessage& message, const SourceLocation& location) {
    (void)location;
    // A message with pieces, or with an empty text, skips both writes and goes straight to the
    // halt.
    if (message.pieces == nullptr && message.text.length != 0) {
        output::sfatals(message.text);
        output::snewline();
    }
    halt();
}

void halt() { kestrune::platform::halt(); }

void stop_with_text(ByteString message, SourceLocation location) {
    panic_handler({message, nullptr, 0, nullptr, 0}, location);
}

void stop_index_out_of_range(usize length, usize index, SourceLocation location) {
    static constexpr char FIRST[] = "index out of bounds: the len is ";
    static constexpr char SECOND[] = " but the index is ";
    const ByteString pieces[] = {kestrune::util::text(FIRST), kestrune::util::text(SECOND)};
    const u64 values[] = {length, index};
    // With pieces set, panic_handler writes no line, so the length and index never reach the
    // output.
    panic_handler({{0, 0}, pieces, 2, values, 2}, location);
}

void stop_on_exception(const kestrune::arch::x86::exception::Frame& frame) {
    kestrune::arch::x86::exception::write_report(frame);
    stop_with_text(kestrune::arch::x86::exception::name(frame.vector), SourceLocation::current());
}

}  // namespace entrypoint
