// The floor a boot is measured against: an image that a Multiboot2 loader
// accepts and that does nothing but halt, so a boot of it costs only the
// firmware, the loader and QEMU.
//
// It halts the way the kernel does, NMI included: the boot harness wakes
// every halted guest with an NMI to see that it stays halted, and the
// loader's interrupt table would turn that NMI into a triple fault. So the
// image loads a table of one gate, the NMI's, that leads back into the
// halt. The gate is laid out by the linker script; only its code selector,
// whichever one the loader left in CS, is filled in here.
#include "multiboot2.hpp"

namespace baseline {

[[gnu::used, gnu::section(".multiboot2")]] alignas(8) constexpr kestrune::multiboot2::Header
    MULTIBOOT2_HEADER = kestrune::multiboot2::make_header();

}  // namespace baseline

extern "C" [[gnu::naked, noreturn]] void _start() {
    asm volatile(
        "mov %cs, baseline_nmi_selector\n"
        "lidt baseline_idt_pointer\n"
        ".globl baseline_halt\n"
        "baseline_halt:\n"
        "   cli\n"
        "   hlt\n"
        "   jmp baseline_halt\n");
}
