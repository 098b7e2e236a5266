// Processor exceptions as the console reports them: which vectors carry an
// error code, the name of each vector, and the lines of the report. The
// image's entry code reads the processor's frame; everything here works on
// the plain record it makes of it.
#pragma once

#include "util.hpp"

namespace kestrune::arch::x86::exception {

// Vectors 0 to 31 are the processor's own exceptions.
inline constexpr u32 VECTOR_COUNT = 32;
// Not an exception: its gate leads straight back into the halt.
inline constexpr u32 NMI_VECTOR = 2;
inline constexpr u32 PAGE_FAULT_VECTOR = 14;

// The exceptions for which the processor pushes an error code below EIP:
// double fault (8), invalid TSS to general protection (10-13), page fault
// (14), alignment check (17), control protection (21), and the reserved
// 29 and 30, which push one where they are defined.
inline constexpr u32 ERROR_CODE_VECTORS = (1u << 8) | (1u << 10) | (1u << 11) | (1u << 12) |
                                          (1u << 13) | (1u << 14) | (1u << 17) | (1u << 21) |
                                          (1u << 29) | (1u << 30);

constexpr bool has_error_code(u32 vector) {
    return vector < VECTOR_COUNT && ((ERROR_CODE_VECTORS >> vector) & 1u) != 0;
}

// What the processor left for one exception, as the entry code found it.
struct Frame {
    u32 vector;
    u32 error_code;  // zero where the processor pushes none
    u32 eip;
    u32 cs;   // the whole pushed slot: the selector is its low 16 bits
    u32 cr2;  // read for every exception, meaningful for a page fault
};

// The exception's name, the text of its fatal line. Vectors 15 and 22 to
// 31, and any beyond, are "reserved exception"; the NMI's is empty.
util::ByteString name(u32 vector);

// The report's lines, each "[ERROR] " with a label and a digit field: the
// vector, the error code where the processor pushes one, EIP, the CS
// selector, and CR2 for a page fault. The fatal line is the stop's.
void write_report(const Frame& frame);

}  // namespace kestrune::arch::x86::exception
