// The test loader's entry from QEMU, its Multiboot header, and the jump
// into the kernel in the state a Multiboot2 loader leaves: 32-bit
// protected mode, flat 4 GiB segments, paging off, interrupts off. The
// tidy hand-over leaves the rest in order too; the hostile one sets badly
// everything else that Multiboot2 leaves open.
#include "multiboot1.hpp"

using kestrune::u16;
using kestrune::u32;
using kestrune::u64;
using kestrune::u8;

namespace mb1 = test_loader::multiboot1;

extern "C" [[noreturn]] void load_kernel(u32 loader_magic, u32 info_address);

namespace {

constexpr u32 HEADER_FLAGS = mb1::HEADER_PAGE_ALIGN | mb1::HEADER_MEMORY_INFO;

[[gnu::used, gnu::section(".multiboot")]] alignas(4) constexpr mb1::Header HEADER = {
    mb1::HEADER_MAGIC, HEADER_FLAGS, 0u - (mb1::HEADER_MAGIC + HEADER_FLAGS)};

constexpr u32 STACK_BYTES = 16384;
alignas(16) u8 loader_stack[STACK_BYTES];

// Flat 4 GiB code (0x08) and data (0x10) segments, the selectors the
// kernel finds loaded at its entry.
alignas(8) constexpr u64 GDT[] = {
    0,
    0x00CF9B000000FFFF,
    0x00CF93000000FFFF,
};

struct [[gnu::packed]] TablePointer {
    u16 limit;
    u32 base;
};

// What GDTR points at in the hostile hand-over, once the segment
// registers hold the flat descriptors: a table as long as GDT, all zeros.
alignas(8) constexpr u64 ZERO_GDT[3] = {};

// The hostile hand-over's EFLAGS: DF, AC, NT, ID, IOPL 3 and every
// arithmetic flag set; IF, TF and VM clear (bit 1 always reads 1).
constexpr u32 HOSTILE_EFLAGS = 0x0024'7CD7;

// Its general registers besides EAX and EBX (and ESP, which the caller
// chooses): patterns a test can recognise.
constexpr u32 HOSTILE_ECX = 0xECEC'ECEC;
constexpr u32 HOSTILE_EDX = 0xEDED'EDED;
constexpr u32 HOSTILE_ESI = 0x5151'5151;
constexpr u32 HOSTILE_EDI = 0xD1D1'D1D1;
constexpr u32 HOSTILE_EBP = 0xBBBB'BBBB;

// With interrupts off: GDTR points at GDT, CS holds its code selector and
// every other segment register its data selector.
void load_flat_segments() {
    static TablePointer gdt;
    gdt = {sizeof(GDT) - 1, reinterpret_cast<u32>(&GDT[0])};
    asm volatile(
        "lgdt %[gdt]\n"
        "ljmp $0x08, $1f\n"
        "1: mov $0x10, %%dx\n"
        "mov %%dx, %%ds\n"
        "mov %%dx, %%es\n"
        "mov %%dx, %%fs\n"
        "mov %%dx, %%gs\n"
        "mov %%dx, %%ss\n"
        :
        : [gdt] "m"(gdt)
        : "edx", "memory");
}

}  // namespace

extern "C" [[noreturn]] void hand_over(u32 magic, u32 boot_info, u32 entry) {
    asm volatile("cli" ::: "memory");
    load_flat_segments();
    asm volatile(
        "cld\n"
        "jmp *%[entry]\n"
        :
        : "a"(magic), "b"(boot_info), [entry] "c"(entry)
        : "memory");
    __builtin_unreachable();
}

// The worst hand-over Multiboot2 allows. The flat selectors are loaded
// from GDT first; then GDTR moves to ZERO_GDT and IDTR gets limit 0, the
// flags are set, ESP becomes `stack` and every other register garbage.
// From there nothing may touch the stack or a descriptor table, so the
// values and the jump's target are read from static memory.
extern "C" [[noreturn]] void hand_over_hostile(u32 magic, u32 boot_info, u32 entry, u32 stack) {
    static TablePointer zero_gdt;
    static TablePointer no_idt;
    static u32 target;
    static u32 stack_pointer;
    zero_gdt = {sizeof(ZERO_GDT) - 1, reinterpret_cast<u32>(&ZERO_GDT[0])};
    no_idt = {0, 0};
    target = entry;
    stack_pointer = stack;
    asm volatile("cli" ::: "memory");
    load_flat_segments();
    asm volatile(
        "lgdt %[zero_gdt]\n"
        "lidt %[no_idt]\n"
        "pushl %[eflags]\n"
        "popfl\n"
        "mov %[stack], %%esp\n"
        "mov %[ecx], %%ecx\n"
        "mov %[edx], %%edx\n"
        "mov %[esi], %%esi\n"
        "mov %[edi], %%edi\n"
        "mov %[ebp], %%ebp\n"
        "jmp *%[target]\n"
        :
        : "a"(magic), "b"(boot_info), [zero_gdt] "m"(zero_gdt), [no_idt] "m"(no_idt),
          [eflags] "i"(HOSTILE_EFLAGS), [stack] "m"(stack_pointer), [target] "m"(target),
          [ecx] "i"(HOSTILE_ECX), [edx] "i"(HOSTILE_EDX), [esi] "i"(HOSTILE_ESI),
          [edi] "i"(HOSTILE_EDI), [ebp] "i"(HOSTILE_EBP)
        : "ecx", "edx", "esi", "edi", "memory");
    __builtin_unreachable();
}

// Entered with EAX = the Multiboot magic and EBX = its information.
extern "C" [[gnu::naked, noreturn]] void _start() {
    asm volatile(
        "cli\n"
        "mov %[top], %%esp\n"
        "xor %%ebp, %%ebp\n"
        "sub $8, %%esp\n"
        "push %%ebx\n"
        "push %%eax\n"
        "call load_kernel\n"
        :
        : [top] "i"(&loader_stack[STACK_BYTES]));
}
