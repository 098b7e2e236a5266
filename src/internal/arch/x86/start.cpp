// The image's entry from the boot loader, and the processor state the
// kernel sets up for itself before anything can stop it.
#include "entry.hpp"

namespace {

using kestrune::u16;
using kestrune::u32;
using kestrune::u64;
using kestrune::u8;

// The hand-over leaves ESP undefined: the kernel runs on a stack of its own.
constexpr u32 STACK_BYTES = 16384;
alignas(16) u8 kernel_stack[STACK_BYTES];

// Flat 4 GiB code (0x08) and data (0x10) segments. The accessed bits are
// preset so the processor never writes to the table.
constexpr u16 CODE_SELECTOR = 0x08;
alignas(8) constexpr u64 GDT[] = {
    0,
    0x00CF9B000000FFFF,
    0x00CF93000000FFFF,
};

// Interrupts stay off for the whole run, but a non-maskable interrupt can
// still arrive, and the loader's interrupt table may be anything (GRUB on
// UEFI leaves the firmware's 64-bit one). The kernel's own table has only
// the NMI vector, which leads back into the halt; NMIs stay blocked after
// it since the handler never returns.
constexpr u32 NMI_VECTOR = 2;
alignas(8) u64 IDT[NMI_VECTOR + 1];

struct [[gnu::packed]] TablePointer {
    u16 limit;
    u32 base;
};

[[gnu::naked, noreturn]] void nmi_halt() {
    asm volatile(
        "1: cli\n"
        "   hlt\n"
        "   jmp 1b\n");
}

// Constants: the linker fills in the tables' addresses.
const TablePointer GDT_POINTER{sizeof(GDT) - 1, reinterpret_cast<u32>(&GDT[0])};
const TablePointer IDT_POINTER{sizeof(IDT) - 1, reinterpret_cast<u32>(&IDT[0])};

u64 interrupt_gate(u32 handler) {
    constexpr u64 PRESENT_RING0_INTERRUPT_GATE = 0x8E;
    return (handler & 0xFFFFu) | (static_cast<u64>(CODE_SELECTOR) << 16) |
           (PRESENT_RING0_INTERRUPT_GATE << 40) | (static_cast<u64>(handler & 0xFFFF0000u) << 32);
}

}  // namespace

// Called from _start's assembly only, which whole-program optimisation
// cannot see: `used` keeps this and enter_kernel.
extern "C" [[gnu::used]] void install_descriptor_tables() {
    asm volatile(
        "lgdt %0\n"
        "ljmp $0x08, $1f\n"
        "1: mov $0x10, %%ax\n"
        "mov %%ax, %%ds\n"
        "mov %%ax, %%es\n"
        "mov %%ax, %%fs\n"
        "mov %%ax, %%gs\n"
        "mov %%ax, %%ss\n"
        :
        : "m"(GDT_POINTER)
        : "eax", "memory");

    IDT[NMI_VECTOR] = interrupt_gate(reinterpret_cast<u32>(&nmi_halt));
    asm volatile("lidt %0" : : "m"(IDT_POINTER) : "memory");
}

extern "C" [[gnu::used, noreturn]] void enter_kernel(u32 magic, u32 boot_info) {
    entrypoint::run(magic, boot_info);
}

// Entered by a jump with EAX = hand-over magic and EBX = boot information.
// Neither is touched before it is saved on the new stack.
extern "C" [[gnu::naked, noreturn]] void _start() {
    asm volatile(
        "mov %[top], %%esp\n"
        "xor %%ebp, %%ebp\n"
        "cld\n"
        "sub $8, %%esp\n"  // keeps the two arguments' frame 16-byte aligned
        "push %%ebx\n"
        "push %%eax\n"
        "call install_descriptor_tables\n"
        "call enter_kernel\n"
        :
        : [top] "i"(&kernel_stack[STACK_BYTES]));
}
