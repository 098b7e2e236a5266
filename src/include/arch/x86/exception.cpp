/*
 * Turns an exception vector into its name and an exception record into report lines on the debug
 * console. The names are packed at compile time: repeated names are found first, each distinct
 * text is appended to one array, and every vector gets an entry that locates its text. name()
 * decodes that entry at run time, while write_report() sends labels and digits through the output
 * writers and leaves the name out.
 */
#include "arch/x86/exception.hpp"

#include "arch/x86/output.hpp"

namespace kestrune::arch::x86::exception {
namespace {

constexpr const char RESERVED[] = "reserved exception";

// By vector. Only the packed form below reaches the image.
constexpr const char* NAMES[VECTOR_COUNT] = {
    "divide error",
    "debug exception",
    "",
    "breakpoint",
    "overflow",
    "bound range exceeded",
    "invalid opcode",
    "device not available",
    "double fault",
    "coprocessor segment overrun",
    "invalid tss",
    "segment not present",
    "stack-segment fault",
    "general protection",
    "page fault",
    RESERVED,
    "x87 floating-point error",
    "alignment check",
    "machine check",
    "simd floating-point exception",
    "virtualization exception",
    "control protection exception",
    RESERVED,
    RESERVED,
    RESERVED,
    RESERVED,
    RESERVED,
    RESERVED,
    RESERVED,
    RESERVED,
    RESERVED,
    RESERVED,
};

// Stands in for vectors of 32 and up, so that they read as reserved instead of indexing past the
// table.
constexpr u32 RESERVED_VECTOR = 15;

constexpr usize length_of(const char* name) {
    usize length = 0;
    while (name[length] != 0) {
        ++length;
    }
    return length;
}

constexpr bool same(const char* a, const char* b) {
    usize i = 0;
    while (a[i] != 0 && a[i] == b[i]) {
        ++i;
    }
    return a[i] == b[i];
}

// The first vector with the same name: every name is kept once.
constexpr u32 first_with_name(u32 vector) {
    // Vector 22 yields 15, the first reserved one; a vector whose name has not occurred before
    // yields itself.
    for (u32 v = 0; v < vector; ++v) {
        if (same(NAMES[v], NAMES[vector])) {
            return v;
        }
    }
    return vector;
}

// Counts by the same test that pack() copies by, so the text array is filled exactly, with no
// terminators.
constexpr usize packed_length() {
    usize total = 0;
    for (u32 v = 0; v < VECTOR_COUNT; ++v) {
        if (first_with_name(v) == v) {
            total += length_of(NAMES[v]);
        }
    }
    return total;
}

// Every distinct name once, back to back, and per vector one u16: the
// name's offset in the high bits, its length in the low LENGTH_BITS. A
// quarter of the size of an address and a length per vector.
constexpr u32 LENGTH_BITS = 5;
constexpr u32 LENGTH_MASK = (1u << LENGTH_BITS) - 1;

struct PackedNames {
    char text[packed_length()];
    u16 entries[VECTOR_COUNT];
};

constexpr PackedNames pack() {
    PackedNames packed{};
    usize at = 0;
    for (u32 v = 0; v < VECTOR_COUNT; ++v) {
        const u32 first = first_with_name(v);
        if (first != v) {
            // Already filled in, since `first` is below `v`; no text is added and `at` stays put.
            packed.entries[v] = packed.entries[first];
            continue;
        }
        const usize length = length_of(NAMES[v]);
        for (usize i = 0; i < length; ++i) {
            packed.text[at + i] = NAMES[v][i];
        }
        // Vector 0 stores (0 << 5) | 12 = 12; vector 1, at offset 12 with length 15, stores (12 <<
        // 5) | 15 = 399.
        packed.entries[v] = static_cast<u16>((at << LENGTH_BITS) | length);
        at += length;
    }
    return packed;
}

// A length may reach 31 and the packed text must stay under 2048 bytes: what 5 and 11 bits can
// hold.
constexpr bool every_name_fits() {
    for (const char* name : NAMES) {
        if (length_of(name) > LENGTH_MASK) {
            return false;
        }
    }
    return packed_length() < (usize{1} << (16 - LENGTH_BITS));
}
static_assert(every_name_fits(), "a name's offset or length does not fit its u16 entry");

constexpr PackedNames PACKED_NAMES = pack();

namespace output = arch::x86::output;

// The label is written without a newline, so the digits must follow it to finish the line.
void field_line(util::ByteString label, util::ByteString digits) {
    output::serrors(label);
    output::sdebugbnpln(digits);
}

}  // namespace

util::ByteString name(u32 vector) {
    // For vector 1 the entry 399 gives offset 399 >> 5 = 12 and length 399 & 31 = 15.
    const u16 entry = PACKED_NAMES.entries[vector < VECTOR_COUNT ? vector : RESERVED_VECTOR];
    return {reinterpret_cast<usize>(PACKED_NAMES.text + (entry >> LENGTH_BITS)),
            entry & LENGTH_MASK};
}

void write_report(const Frame& frame) {
    // Vectors are bytes by the architecture; the stubs pass nothing else.
    field_line(util::text("Exception vector: "),
               util::bytes_of(util::u8_as_u8_slice(static_cast<u8>(frame.vector))));
    // Other vectors hold a zero here that the processor never pushed, so no line is written for
    // it.
    if (has_error_code(frame.vector)) {
        field_line(util::text("Exception error code: "),
                   util::bytes_of(util::u32_as_u8_slice(frame.error_code)));
    }
    field_line(util::text("Exception EIP: "), util::bytes_of(util::usize_as_u8_slice(frame.eip)));
    field_line(util::text("Exception CS: "),
               util::bytes_of(util::u32_as_u8_slice(frame.cs & 0xFFFFu)));
    if (frame.vector == PAGE_FAULT_VECTOR) {
        field_line(util::text("Exception CR2: "),
                   util::bytes_of(util::usize_as_u8_slice(frame.cr2)));
    }
}

}  // namespace kestrune::arch::x86::exception
