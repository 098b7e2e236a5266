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
#include <cstdio>
#include <cstdlib>

#include "differential_screen.hpp"

namespace {

using namespace kestrune;

constexpr const char* BI_SYMBOL = "_ZN10entrypoint2BIE";

struct Engine {
    emulator::Image image;
    emulator::MachinePtr machine;
    const emulator::Symbol* bi;
};

Engine& engine() {
    static Engine* opened = [] {
        const char* path = std::getenv("KESTRUNE_IMAGE");
        emulator::ImageOrError loaded =
            emulator::load_image(path != nullptr ? path : KESTRUNE_SCREEN_IMAGE);
        if (!loaded.image || !emulator::has_screen_console(*loaded.image)) {
            std::fprintf(
                stderr, "fuzz_differential_screen: %s\n",
                loaded.image ? "the image is not the screen console image" : loaded.error.c_str());
            std::exit(2);
        }
        auto* made = new Engine{std::move(*loaded.image), nullptr, nullptr};
        emulator::MachineOrError machine = emulator::open_machine(made->image);
        made->bi = emulator::find_symbol(made->image, BI_SYMBOL);
        if (!machine.machine || made->bi == nullptr) {
            std::fprintf(stderr, "fuzz_differential_screen: %s\n",
                         machine.machine ? "the image has no record BI" : machine.error.c_str());
            std::exit(2);
        }
        made->machine = std::move(machine.machine);
        return made;
    }();
    return *opened;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, usize size) {
    const std::optional<fuzz::DifferentialInput> input = fuzz::decode_differential(data, size);
    if (!input) {
        return -1;
    }
    const fuzz::HandOver& hand_over = input->hand_over;
    Engine& e = engine();
    if (!emulator::placement_problem(e.image, hand_over.address, hand_over.blob.size()).empty() ||
        !fuzz::small_enough(e.image, hand_over.blob, hand_over.address)) {
        return -1;
    }
    const std::string difference = fuzz::compare_screen_runs(*e.machine, e.image, *e.bi, *input);
    if (!difference.empty()) {
        std::fprintf(stderr,
                     "host and image differ: %s\nhand-over: magic 0x%08x, %zu bytes at 0x%llx, "
                     "esp 0x%08x eflags 0x%08x\n",
                     difference.c_str(), hand_over.magic, hand_over.blob.size(),
                     static_cast<unsigned long long>(hand_over.address), input->undefined.esp,
                     input->undefined.eflags);
        std::abort();
    }
    return 0;
}
