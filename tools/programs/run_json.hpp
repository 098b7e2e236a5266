// One run of tools/replay or tools/emulate as one JSON document on stdout
// (--json): the placed structure, the record BI with what it points at,
// and the console's lines. The shape is in docs/run-json.md;
// tools/map reads it.
#pragma once

#include <string>
#include <vector>

#include "multiboot2.hpp"

namespace kestrune::tools {

// The record as a JSON object: each field by its name in the record, an
// absent one as null, and what it points at decoded from `blob` placed
// at `base` as the record's text shows it (record.cpp).
std::string record_json(const multiboot2::BootInfo& bi, const std::vector<u8>& blob, u64 base);

struct RunDocument {
    const char* tool;  // "replay" or "emulate"
    u64 magic;         // EAX at the hand-over
    u64 address;       // where the structure was placed
    const std::vector<u8>& placed;
    const std::string& record;  // record_json()
    const std::string& console;
    // Empty when the run ended in the kernel's halt; else why it did not,
    // as the tool's own line on stderr says it.
    std::string stop;
};

// The whole document, one line and a newline.
std::string run_json(const RunDocument& run);

}  // namespace kestrune::tools
