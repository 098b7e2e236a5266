// libFuzzer target: fuzz_differential for the screen console image. Every
// input through the screen console build of the host kernel and through
// the screen console image under the emulator, which may write only the
// framebuffer its own check grants from the boot information; any
// difference in the console bytes, the ending, the record or the bytes of
// the framebuffer's painted rows is a crash. Inputs whose framebuffer is
// larger than MAX_FUZZED_WINDOW (small_enough) are skipped.
//
// The image is KESTRUNE_IMAGE from the environment, or the build's screen
// console image.
#include "differential_screen.hpp"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const u8* data, usize size) {
    const std::optional<fuzz::DifferentialInput> input = fuzz::decode_differential(data, size);
    if (!input) {
        return -1;
    }
    const fuzz::HandOver& hand_over = input->hand_over;
    fuzz::Engine& e = fuzz::engine("fuzz_differential_screen", KESTRUNE_SCREEN_IMAGE, true);
    if (!emulator::placement_problem(e.image, hand_over.address, hand_over.blob.size()).empty() ||
        !fuzz::small_enough(e.image, hand_over.blob, hand_over.address)) {
        return -1;
    }
    const std::string difference = fuzz::compare_screen_runs(*e.machine, e.image, *e.bi, *input);
    if (!difference.empty()) {
        fuzz::report_difference(difference, *input);
    }
    return 0;
}
