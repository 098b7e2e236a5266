// The image's entry from the boot loader, and the processor state the
// kernel sets up for itself before anything can stop it.
#include "arch/x86/exception.hpp"
#include "entry.hpp"
#include "panic.hpp"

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

// Interrupts stay off for the whole run, but the processor still raises
// its own exceptions, a non-maskable interrupt can still arrive, and the
// loader's interrupt table may be anything (GRUB on UEFI leaves the
// firmware's 64-bit one). The kernel's own table has a gate for each of
// the processor's 32 vectors. The NMI's leads back into the halt, and NMIs
// stay blocked after it since the handler never returns; every other one
// leads into the exception report and the stop.
constexpr u32 IDT_BYTES = kestrune::arch::x86::exception::VECTOR_COUNT * 8;
static_assert(kestrune::arch::x86::exception::VECTOR_COUNT == 32,
              "the stubs and gates below are written out for 32 vectors");

constexpr u32 DATA_SELECTOR = 0x10;

}  // namespace

// One 4-byte stub per vector, in vector order, so that the gate of vector
// n points at exception_stubs + 4n: `mov $n, %al` and a short jump to the
// common path. The vector travels in AL rather than on the stack, which may
// be what failed. The NMI's stub is the NMI handler itself, a halt loop of
// the same 4 bytes. The linker script checks the stride.
asm(R"(
    .section .text.exceptions, "ax", @progbits
    .globl exception_stubs, exception_stubs_end, nmi_halt
    exception_stubs:
    .set kestrune_vector, 0
    .rept 32
    .if kestrune_vector == 2
    nmi_halt:
    1: cli
       hlt
       jmp 1b
    .else
       mov $kestrune_vector, %al
       jmp .Lexception_common
    .endif
    .set kestrune_vector, kestrune_vector + 1
    .endr
    exception_stubs_end:
    .Lexception_common:
       jmp exception_entry
    .previous

    # Set by the first exception to reach the common path: a whole
    # doubleword, since bts reads and writes the four bytes at its address.
    .section .bss.exception_taken, "aw", @nobits
    .balign 4
    exception_taken:
    .long 0
    .previous
)");

// The table is a constant the linker completes: a gate splits its stub's
// address into two 16-bit halves, which the linker script computes for
// the first stub as EXCEPTION_STUBS_LOW and EXCEPTION_STUBS_HIGH; all 32
// stubs lie in one 64 KiB block, so only the low half moves.
asm(R"(
    .section .rodata.idt, "a"
    .balign 8
    kernel_idt:
    .set kestrune_vector, 0
    .rept 32
    .word EXCEPTION_STUBS_LOW + 4 * kestrune_vector
    .word 0x08              # the kernel's code segment
    .byte 0
    .byte 0x8E              # present, ring 0, 32-bit interrupt gate
    .word EXCEPTION_STUBS_HIGH
    .set kestrune_vector, kestrune_vector + 1
    .endr
    .previous
)");
extern "C" const u8 kernel_idt[];

namespace {

// Constants: the linker fills in the tables' addresses.
const TablePointer IDT_POINTER{IDT_BYTES - 1, reinterpret_cast<u32>(&kernel_idt[0])};

}  // namespace

// The common path of every exception but the NMI, entered with the vector
// in AL and the processor's frame on the stack: the error code where the
// processor pushes one, then EIP, CS and EFLAGS.
//
// Only the first exception is reported: one raised after it, by the
// report or anything it calls, halts at once and silently. The flag is the
// first thing touched, and through SS, the segment the processor has just
// pushed the frame through, rather than DS, which the faulting code may
// have broken: a fault further on cannot loop back into the report.
//
// Then it takes the kernel's data segments and a clear direction flag,
// whatever the faulting code left, reads the frame and CR2 into
// registers, and moves to the top of the kernel's own stack: the stop
// never returns, so nothing there is needed any more, and the report runs
// on the whole stack whatever ESP was. A frame pushed where no memory is
// reads back as it reads; the vector, from AL, stays right. Last, it
// hands the frame as a record to the report.
extern "C" [[gnu::naked, noreturn, gnu::used]] void exception_entry() {
    asm volatile(
        "btsl $0, %%ss:exception_taken\n"
        "jc nmi_halt\n"
        "cld\n"
        "movzbl %%al, %%eax\n"
        "mov %[data], %%edx\n"
        "mov %%edx, %%ds\n"
        "mov %%edx, %%es\n"
        "xor %%ecx, %%ecx\n"
        "mov %[with_error_code], %%ebx\n"
        "bt %%eax, %%ebx\n"
        "jnc 1f\n"
        "pop %%ecx\n"     // the error code
        "1: pop %%esi\n"  // EIP
        "pop %%edi\n"     // CS
        "mov %%cr2, %%ebx\n"
        "mov %%edx, %%ss\n"
        "mov %[top], %%esp\n"
        "sub $8, %%esp\n"  // keeps the record's frame 16-byte aligned
        "push %%ebx\n"
        "push %%edi\n"
        "push %%esi\n"
        "push %%ecx\n"
        "push %%eax\n"
        "push %%esp\n"  // the record, vector first
        "call exception_report\n"
        :
        : [data] "i"(DATA_SELECTOR),
          [with_error_code] "i"(kestrune::arch::x86::exception::ERROR_CODE_VECTORS),
          [top] "i"(&kernel_stack[STACK_BYTES]));
}

extern "C" [[gnu::used, noreturn]] void exception_report(
    const kestrune::arch::x86::exception::Frame* frame) {
    entrypoint::stop_on_exception(*frame);
}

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
