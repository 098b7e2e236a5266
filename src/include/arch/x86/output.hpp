// Leveled writers for the debug console. A log line is a level prefix, one
// or more text pieces and a single newline byte; a blank line is the
// newline alone. Nothing is buffered: bytes reach the port as called.
#pragma once

#include "util.hpp"

namespace kestrune::arch::x86::output {

// The debug console port of PC emulators (QEMU's isa-debugcon, Bochs's
// port_e9_hack): every byte written here appears on the emulator's output.
inline constexpr u16 DEBUG_PORT = 0xE9;

inline constexpr char FATAL_PREFIX[] = "[FATAL] ";
inline constexpr char ERROR_PREFIX[] = "[ERROR] ";
inline constexpr char DEBUG_PREFIX[] = "[DEBUG] ";
inline constexpr char INFO_PREFIX[] = "[INFO] ";
inline constexpr char WARN_PREFIX[] = "[WARN] ";

inline constexpr u8 NEWLINE = 0x0A;

// A level prefix, then `text`; no newline.
void sdebugs(util::ByteString text);
void sinfos(util::ByteString text);
void swarns(util::ByteString text);
void serrors(util::ByteString text);
void sfatals(util::ByteString text);

// `bytes` without a prefix, then the newline byte.
void sdebugbnpln(util::ByteString bytes);

// The newline byte alone.
void snewline();

}  // namespace kestrune::arch::x86::output
