// libFuzzer target: the whole run of the kernel from the hand-over, on the
// host build, with every invariant of invariants.hpp checked after each
// input. The input's encoding is described in input.hpp: an 8-byte prefix
// choosing the magic and the placement, then the boot information.
//
// A breach prints what broke and the hand-over, then aborts, so libFuzzer
// keeps the input as a crash.
#include <cstdio>
#include <cstdlib>

#include "input.hpp"
#include "invariants.hpp"

extern "C" int LLVMFuzzerTestOneInput(const kestrune::u8* data, kestrune::usize size) {
    using namespace kestrune;
    const std::optional<fuzz::HandOver> hand_over = fuzz::decode(data, size);
    if (!hand_over) {
        return -1;  // not a hand-over: keep it out of the corpus
    }
    const fuzz::Observed seen = fuzz::run_and_observe(*hand_over);
    const std::string breach = fuzz::check(*hand_over, seen);
    if (!breach.empty()) {
        std::fprintf(stderr,
                     "invariant breached: %s\nhand-over: magic 0x%08x, %zu bytes at 0x%llx\n",
                     breach.c_str(), hand_over->magic, hand_over->blob.size(),
                     static_cast<unsigned long long>(hand_over->address));
        std::abort();
    }
    return 0;
}
