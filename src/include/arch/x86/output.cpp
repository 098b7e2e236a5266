/*
 * Builds log lines for the debug console out of separate port writes. A level writer sends its
 * prefix and text and leaves the line open; sdebugbnpln() or snewline() then closes it.
 */
#include "arch/x86/output.hpp"

#include "arch/x86/ports.hpp"

namespace kestrune::arch::x86::output {
namespace {

void prefixed(util::ByteString prefix, util::ByteString text) {
    // Two writes in console order, so prefix and text need no buffer to join them.
    ports::outbs(DEBUG_PORT, prefix);
    ports::outbs(DEBUG_PORT, text);
}

}  // namespace

void sdebugs(util::ByteString text) { prefixed(util::text(DEBUG_PREFIX), text); }
void sinfos(util::ByteString text) { prefixed(util::text(INFO_PREFIX), text); }
void swarns(util::ByteString text) { prefixed(util::text(WARN_PREFIX), text); }
void serrors(util::ByteString text) { prefixed(util::text(ERROR_PREFIX), text); }
void sfatals(util::ByteString text) { prefixed(util::text(FATAL_PREFIX), text); }

void sdebugbnpln(util::ByteString bytes) {
    ports::outbs(DEBUG_PORT, bytes);
    ports::outb(DEBUG_PORT, NEWLINE);
}

void snewline() { ports::outb(DEBUG_PORT, NEWLINE); }

}  // namespace kestrune::arch::x86::output
