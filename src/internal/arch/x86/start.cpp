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
// preset so the processor never writes to the table. The processor never
// reads the null descriptor, so its first six bytes hold the table's own
// pointer for lgdt.
struct [[gnu::packed]] TablePointer {
    u16 limit;
    u32 base;
};

struct [[gnu::packed]] Gdt {
    TablePointer pointer;  // in the null descriptor's place
    u16 unused;
    u64 code;
    u64 data;
};
static_assert(sizeof(Gdt) == 24);

const Gdt GDT{
    {sizeof(Gdt) - 1, reinterpret_cast<u32>(&GDT)},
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
constexpr u32 IDT_BYTES = (NMI_VECTOR + 1) * 8;

}  // namespace

// The handler the NMI gate leads to: back into the halt.
extern "C" [[gnu::naked, noreturn, gnu::used]] void nmi_halt() {
    asm volatile(
        "1: cli\n"
        "   hlt\n"
        "   jmp 1b\n");
}

// The table is a constant the linker completes: a gate splits the
// handler's address into two 16-bit halves, which the linker script
// computes as NMI_HALT_LOW and NMI_HALT_HIGH. Vectors 0 and 1 are not
// present.
asm(R"(
    .section .rodata.idt, "a"
    .balign 4
    kernel_idt:
    .quad 0
    .quad 0
    .word NMI_HALT_LOW
    .word 0x08              # the kernel's code segment
    .byte 0
    .byte 0x8E              # present, ring 0, 32-bit interrupt gate
    .word NMI_HALT_HIGH
    .previous
)");
extern "C" const u8 kernel_idt[];

namespace {

// Constants: the linker fills in the tables' addresses.
const TablePointer IDT_POINTER{IDT_BYTES - 1, reinterpret_cast<u32>(&kernel_idt[0])};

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
        : "m"(GDT.pointer)
        : "eax", "memory");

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
