// libFuzzer target: every input through the host build of the kernel and
// through the built image's own machine code under the emulator, on the
// same boot information at the same address; any difference in the
// console bytes, in how the run ends, or in the record BI is a crash. The
// input also varies what the hand-over leaves undefined (differential.hpp),
// which the image must not let change anything.
//
// One engine serves every input: each run starts from the image as loaded.
// The image is KESTRUNE_IMAGE from the environment, or the build's own.
// The serial console image gets an emulated COM1 of the behaviour the
// input's prefix picks, and COM1 must get the stream's terminal text.
#include "differential.hpp"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const u8* data, usize size) {
    const std::optional<fuzz::DifferentialInput> input = fuzz::decode_differential(data, size);
    if (!input) {
        return -1;
    }
    const fuzz::HandOver& hand_over = input->hand_over;
    fuzz::Engine& e = fuzz::engine("fuzz_differential", KESTRUNE_DEFAULT_IMAGE);
    // Placements that a loader could not make (over the image) are not
    // runs of the image.
    if (!emulator::placement_problem(e.image, hand_over.address, hand_over.blob.size()).empty()) {
        return -1;
    }
    const std::string difference = fuzz::compare_runs(*e.machine, *e.bi, *input, e.com1);
    if (!difference.empty()) {
        fuzz::report_difference(difference, *input);
    }
    return 0;
}
