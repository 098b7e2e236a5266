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
#include <cstdio>
#include <cstdlib>

#include "differential.hpp"

namespace {

using namespace kestrune;

constexpr const char* BI_SYMBOL = "_ZN10entrypoint2BIE";

struct Engine {
    emulator::Image image;
    emulator::MachinePtr machine;
    const emulator::Symbol* bi;
    bool com1;
};

Engine& engine() {
    static Engine* opened = [] {
        const char* path = std::getenv("KESTRUNE_IMAGE");
        emulator::ImageOrError loaded =
            emulator::load_image(path != nullptr ? path : KESTRUNE_DEFAULT_IMAGE);
        if (!loaded.image) {
            std::fprintf(stderr, "fuzz_differential: %s\n", loaded.error.c_str());
            std::exit(2);
        }
        auto* made = new Engine{std::move(*loaded.image), nullptr, nullptr, false};
        made->com1 = fuzz::has_serial_console(made->image);
        emulator::MachineOrError machine = emulator::open_machine(made->image);
        made->bi = emulator::find_symbol(made->image, BI_SYMBOL);
        if (!machine.machine || made->bi == nullptr) {
            std::fprintf(stderr, "fuzz_differential: %s\n",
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
    // Placements that a loader could not make (over the image) are not
    // runs of the image.
    if (!emulator::placement_problem(e.image, hand_over.address, hand_over.blob.size()).empty()) {
        return -1;
    }
    const std::string difference = fuzz::compare_runs(*e.machine, *e.bi, *input, e.com1);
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
