// What a run starts from: the hand-over as a Multiboot2 loader makes it
// (EAX, EBX, the placed boot information), what Multiboot2 leaves
// undefined, the machine's COM1, and the instruction limit that bounds the
// run.
#pragma once

#include <span>

#include "com1_model.hpp"
#include "framebuffer_grant.hpp"
#include "multiboot2.hpp"
#include "util.hpp"

namespace kestrune::emulator {

// What Multiboot2 leaves undefined at hand-over, beside EAX and EBX.
struct Undefined {
    u32 esp;
    u32 ecx;
    u32 edx;
    u32 esi;
    u32 edi;
    u32 ebp;
    u32 eflags;  // IF and TF are always cleared, bit 1 always set
    u32 gdtr_base;
    u16 gdtr_limit;
    u32 idtr_base;
    u16 idtr_limit;
};

inline constexpr u32 EFLAGS_DF = 1u << 10;
inline constexpr u32 EFLAGS_NT = 1u << 14;
inline constexpr u32 EFLAGS_AC = 1u << 18;

// Zero everywhere: what a run gets when nothing says otherwise.
inline constexpr Undefined QUIET_HAND_OVER = {0, 0, 0, 0, 0, 0, 0x2, 0, 0, 0, 0};

struct HandOver {
    u32 magic;                  // EAX
    u32 address;                // EBX: where `bytes` are placed
    std::span<const u8> bytes;  // the boot information as placed
    Undefined undefined;
    u64 instruction_limit;  // a run still going after this many fails
    Com1Setup com1 = {};
    // Where the run may write beside the image's writable memory, [start,
    // end): the framebuffer the machine granted it (framebuffer_grant.hpp),
    // nothing when empty.
    u64 granted_start = 0;
    u64 granted_end = 0;
};

// A run gets this many instructions, plus INSTRUCTIONS_PER_BYTE for each
// byte placed: four times what the walk needs at most, about 50 a byte for
// a structure of 8-byte tags it does not recognise (170 console bytes each).
inline constexpr u64 BASE_INSTRUCTIONS = 1'000'000;
inline constexpr u64 INSTRUCTIONS_PER_BYTE = 200;
u64 default_instruction_limit(u64 placed_bytes);
// The same with COM1 behind the console: the bounded wait of a stuck
// transmitter once, and for a slow one its waits at every FIFO's worth.
u64 default_instruction_limit(u64 placed_bytes, const Com1Setup& com1);
// What the screen console image may spend beyond that on painting the
// granted framebuffer `fb` (nothing when none is granted). A whole repaint
// of the screen costs about 3 instructions a pixel, and the console
// repaints at most once for each line it scrolls in, of which an 8-byte
// tag the kernel does not know makes five. The allowance is
// INSTRUCTIONS_PER_PIXEL for each pixel of the part painted (at most
// 3840 x 2160; an EGA text cell counts as its 8 x 16) for each of
// SCROLLS_BASE + placed_bytes / 4 screens: a whole repaint on every such
// line twice over, and 64 screens more.
inline constexpr u64 INSTRUCTIONS_PER_PIXEL = 16;
inline constexpr u64 SCROLLS_BASE = 64;
u64 screen_instruction_allowance(const multiboot2::FramebufferInfo& fb, bool granted,
                                 u64 placed_bytes);
// What the screen console image spends beyond the default image on its
// walk, framebuffer or none: it keeps every console byte in its cell grid
// as well. An 8-byte tag it does not know (the most console bytes for the
// fewest placed) costs it about 2,600 instructions, 325 a byte placed
// against the default image's 48; SCREEN_TEXT_INSTRUCTIONS_PER_BYTE more
// for each byte placed keeps the margin of four.
inline constexpr u64 SCREEN_TEXT_INSTRUCTIONS_PER_BYTE = 1100;
u64 screen_text_allowance(u64 placed_bytes);

// The whole limit of a run placing `placed_bytes`: the default with `com1`,
// and for the screen console image (`screen_console`) its text and the
// painting of what `grant` grants.
u64 instruction_limit(u64 placed_bytes, const Com1Setup& com1, bool screen_console,
                      const Grant& grant);

}  // namespace kestrune::emulator
