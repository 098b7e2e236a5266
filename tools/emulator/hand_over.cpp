#include "hand_over.hpp"

#include <algorithm>

namespace kestrune::emulator {
namespace {

// Twice the instructions each status read of the bounded wait takes (the
// read, the tests, the loop: 7 in the serial image).
constexpr u64 INSTRUCTIONS_PER_POLL = 16;
// The serial image spends about eight times the default image's
// instructions on a console byte with its copy to COM1 (CR LF, the space
// for a zero, the room in the FIFO): ten keeps the margin of four.
constexpr u64 COM1_COPY_FACTOR = 10;

}  // namespace

u64 default_instruction_limit(u64 placed_bytes) {
    return BASE_INSTRUCTIONS + INSTRUCTIONS_PER_BYTE * placed_bytes;
}

u64 default_instruction_limit(u64 placed_bytes, const Com1Setup& com1) {
    const u64 limit = default_instruction_limit(placed_bytes);
    switch (com1.behaviour) {
        case Com1::Off:
            return limit;
        case Com1::Ready:
        case Com1::Absent:
            return COM1_COPY_FACTOR * limit;
        case Com1::Stuck:
            return COM1_COPY_FACTOR * limit + COM1_POLLS * INSTRUCTIONS_PER_POLL;
        case Com1::Slow:
            break;
    }
    // The limit allows at most a quarter of it in console bytes, twice as
    // many COM1 bytes, and a wait of `every` polls for each 16 of them.
    const u64 polls = std::min<u64>(std::max<u32>(com1.every, 1), COM1_POLLS);
    const u64 waits = limit / 4 * 2 / COM1_FIFO_BYTES + 1;
    return COM1_COPY_FACTOR * limit + waits * polls * INSTRUCTIONS_PER_POLL;
}

u64 screen_instruction_allowance(const multiboot2::FramebufferInfo& fb, bool granted,
                                 u64 placed_bytes) {
    constexpr u64 WIDEST = 3840;
    constexpr u64 HIGHEST = 2160;
    constexpr u64 CELL_WIDTH = 8;
    constexpr u64 CELL_HEIGHT = 16;
    if (!granted) {
        return 0;
    }
    const bool text = fb.fb_type == multiboot2::EGAText;
    const u64 width = std::min<u64>(text ? u64{fb.width} * CELL_WIDTH : fb.width, WIDEST);
    const u64 height = std::min<u64>(text ? u64{fb.height} * CELL_HEIGHT : fb.height, HIGHEST);
    return INSTRUCTIONS_PER_PIXEL * width * height * (SCROLLS_BASE + placed_bytes / 4);
}

u64 screen_text_allowance(u64 placed_bytes) {
    return SCREEN_TEXT_INSTRUCTIONS_PER_BYTE * placed_bytes;
}

u64 instruction_limit(u64 placed_bytes, const Com1Setup& com1, bool screen_console,
                      const Grant& grant) {
    const u64 limit = default_instruction_limit(placed_bytes, com1);
    if (!screen_console) {
        return limit;
    }
    return limit + screen_text_allowance(placed_bytes) +
           screen_instruction_allowance(grant.framebuffer, grant.granted(), placed_bytes);
}

}  // namespace kestrune::emulator
