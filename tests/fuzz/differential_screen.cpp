/*
 * Compares the host's screen build with the emulated image down to the painted bytes.
 * compare_screen_runs places blank host video memory where the boot information's framebuffer is,
 * has compare_runs make both runs, and then compares the painted window.
 */
#include "differential_screen.hpp"

#include "host.hpp"
#include "screen_picture.hpp"

namespace kestrune::fuzz {

// The host's window and the machine's grant are computed separately, so both sizes are held to the
// bound.
bool small_enough(const emulator::Image& image, const std::vector<u8>& blob, u64 address) {
    const emulator::Grant grant = emulator::framebuffer_grant(image, blob, address);
    return tools::paint_window(blob).size <= MAX_FUZZED_WINDOW &&
           grant.end - grant.start <= MAX_FUZZED_WINDOW;
}

std::string compare_screen_runs(emulator::Machine& machine, const emulator::Image& image,
                                const emulator::Symbol& bi, const DifferentialInput& input) {
    const HandOver& hand_over = input.hand_over;
    const tools::Window window = tools::paint_window(hand_over.blob);
    // Has to come before the host run. The zeros keep pixels of an earlier input from standing in
    // for ones this run did not paint.
    host::place_video_memory(window.base, std::vector<u8>(window.size, 0));
    const emulator::Grant grant =
        emulator::framebuffer_grant(image, hand_over.blob, hand_over.address);
    const std::string difference = compare_runs(machine, bi, input, false, &grant);
    if (!difference.empty()) {
        return difference;
    }
    const std::vector<u8>& painted = host::video_memory();
    const std::vector<u8> emulated = emulator::granted_memory(machine, window.base, window.size);
    // Both buffers are indexed from window.base, and an empty window compares nothing.
    for (u64 at = 0; at < window.size; ++at) {
        if (painted[at] != emulated[at]) {
            return "the framebuffer differs from byte " + std::to_string(at) + " of its " +
                   std::to_string(window.size) + " painted (the host " +
                   std::to_string(painted[at]) + ", the image " + std::to_string(emulated[at]) +
                   ")" + (grant.granted() ? "" : "; the machine granted nothing: " + grant.refusal);
        }
    }
    return {};
}

}  // namespace kestrune::fuzz
