// What must hold after every run of the kernel, whatever boot information
// it was handed, and a tally of which paths of the walk a run went through.
//
// Two layers. The first is what no input may ever break: no read outside
// the structure and no write into it; a stream of whole lines, each a level
// prefix and text or blank, with at most one fatal line and that one last;
// exactly one halt, after a number of console bytes bounded by the
// structure's size; every port write to the debug console; and every
// address the record keeps, with the bytes it covers, inside the structure.
//
// The second reads the stream against the bytes: it rebuilds, line by line,
// what the kernel must say about each tag it meets (addresses, types,
// sizes, the check that stops it or the warning it gets), where the walk
// must go next, and what the record must hold afterwards. Where the kernel
// is free to choose (a tag whose handler would need bytes beyond the
// structure's end) it accepts any outcome that reads nothing outside.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host.hpp"
#include "input.hpp"
#include "multiboot2.hpp"

namespace kestrune::fuzz {

// Everything one run left behind.
struct Observed {
    std::string console;
    std::vector<u16> ports;
    usize halts;
    std::optional<host::StrayRead> stray;
    std::vector<u8> memory_after;  // the structure's bytes after the run
    multiboot2::BootInfo record;
};

// Runs the kernel on `hand_over` and collects what it left behind.
Observed run_and_observe(const HandOver& hand_over);

// The dispatch rows of the walk, then further paths worth seeing reached.
enum Row : usize {
    ROW_END,
    ROW_END_SIZE,
    ROW_CMDLINE,
    ROW_CMDLINE_SIZE,
    ROW_NAME,
    ROW_NAME_SIZE,
    ROW_MEMINFO,
    ROW_MEMINFO_SIZE,
    ROW_BOOTDEV,
    ROW_BOOTDEV_SIZE,
    ROW_MMAP,
    ROW_MMAP_SIZE,
    ROW_MMAP_ZERO_ENTRY,
    ROW_MMAP_NO_ENTRY,
    ROW_FB,
    ROW_FB_SIZE,
    ROW_FB_TYPE,
    ROW_UNKNOWN,
    DISPATCH_ROWS,
    PATH_WRONG_MAGIC = DISPATCH_ROWS,
    PATH_SHORT_TOTAL,
    PATH_OVERRUN,
    PATH_CUT_BY_END,
    PATH_REPORT_PALETTE,
    PATH_REPORT_RGB,
    PATH_REPORT_EGA,
    PATH_PLACED_LOW,
    PATH_ENDS_AT_4GIB,
    PATH_ENDS_NEAR_4GIB,
    PATH_CLAIMS_PAST_4GIB,
    ROW_COUNT,
};

const char* row_name(usize row);

struct Tally {
    u64 hits[ROW_COUNT];
};

// The first invariant `seen` breaks, described; empty when all hold. When
// `tally` is given, the rows the run went through are counted into it.
std::string check(const HandOver& hand_over, const Observed& seen, Tally* tally = nullptr);

}  // namespace kestrune::fuzz
