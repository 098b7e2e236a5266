// The test loader's entry from QEMU, its Multiboot header, and the jump
// into the kernel in the state a Multiboot2 loader leaves: 32-bit
// protected mode, flat 4 GiB segments, paging off, interrupts off.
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

}  // namespace

extern "C" [[noreturn]] void hand_over(u32 magic, u32 boot_info, u32 entry) {
    static TablePointer gdt;
    gdt = {sizeof(GDT) - 1, reinterpret_cast<u32>(&GDT[0])};
    asm volatile(
        "cli\n"
        "cld\n"
        "lgdt (%[gdt])\n"
        "ljmp $0x08, $1f\n"
        "1: mov $0x10, %%dx\n"
        "mov %%dx, %%ds\n"
        "mov %%dx, %%es\n"
        "mov %%dx, %%fs\n"
        "mov %%dx, %%gs\n"
        "mov %%dx, %%ss\n"
        "jmp *%[entry]\n"
        :
        : "a"(magic), "b"(boot_info), [entry] "c"(entry), [gdt] "S"(&gdt)
        : "edx", "memory");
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
