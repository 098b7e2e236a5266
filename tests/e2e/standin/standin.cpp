// A stand-in for the kernel, booted through the test loader to show that
// the boot harness notices each way a boot can go wrong. The first u32 of
// the boot information picks the behaviour; the dispatch changes only the
// arithmetic flags, so "hold" halts with every register as handed over.
//
//   0 hold       load an NMI-safe table, halt with interrupts off
//   1 idle       write "idle\n", then halt with interrupts on (never a dead halt)
//   2 spin       loop forever with interrupts off
//   3 fault      no interrupt table, then a breakpoint: a triple fault
//   4 halt-once  halt with no interrupt table: an NMI triple-faults
//   5 scribble   write the boot information's bytes 4..7, then hold
extern "C" [[gnu::naked, noreturn]] void _start() {
    asm volatile(
        "cmpl $1, (%ebx)\n"
        "je idle\n"
        "cmpl $2, (%ebx)\n"
        "je spin\n"
        "cmpl $3, (%ebx)\n"
        "je fault\n"
        "cmpl $4, (%ebx)\n"
        "je halt_once\n"
        "cmpl $5, (%ebx)\n"
        "je scribble\n"

        "hold:\n"
        "lidt standin_idt_pointer\n"
        "1: hlt\n"
        "jmp 1b\n"

        "idle:\n"
        "mov $standin_idle_text, %esi\n"
        "mov $5, %ecx\n"
        "mov $0xE9, %dx\n"
        "rep outsb\n"
        "lidt standin_idt_pointer\n"
        "mov $0xFF, %al\n"  // mask every legacy interrupt line
        "out %al, $0x21\n"
        "out %al, $0xA1\n"
        "2: sti\n"
        "hlt\n"
        "jmp 2b\n"

        "spin:\n"
        "jmp spin\n"

        "fault:\n"
        "lidt standin_no_idt_pointer\n"
        "int3\n"

        "halt_once:\n"
        "lidt standin_no_idt_pointer\n"
        "cli\n"
        "hlt\n"
        "jmp halt_once\n"

        "scribble:\n"
        "movl $0xFFFFFFFF, 4(%ebx)\n"
        "jmp hold\n");
}

// The only gate of the table (vector 2, NMI) leads here; the linker
// script builds the table, since only it can split this address in halves.
extern "C" [[gnu::naked, noreturn, gnu::used]] void standin_nmi() {
    asm volatile(
        "1: cli\n"
        "hlt\n"
        "jmp 1b\n");
}

// The table's pointer, and an empty one that makes every interrupt fault.
asm(".section .rodata.pointers, \"a\"\n"
    "standin_idt_pointer:\n"
    ".short 3 * 8 - 1\n"
    ".long standin_idt\n"
    "standin_no_idt_pointer:\n"
    ".short 0\n"
    ".long 0\n"
    "standin_idle_text:\n"
    ".ascii \"idle\\n\"\n"
    ".previous\n");
