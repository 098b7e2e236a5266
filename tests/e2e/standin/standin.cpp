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
//   6 state      write the state it was entered in (below), load a flat
//                GDT of its own, then hold
//
//   7 push       push EAX onto the stack it was handed, then hold
//   8 chatter    hold, but with a table whose NMI handler writes one byte
//                ("!") before it halts: the kernel speaking after the NMI
//
// The state is 52 bytes: GDTR and IDTR (limit u16, base u32 each), EFLAGS,
// ECX, EDX, ESI, EDI, EBP and ESP (u32 each), then the CS, DS, ES, FS, GS
// and SS selectors (u16 each). It is saved before anything touches the
// stack, the flags or a descriptor table.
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
        "cmpl $6, (%ebx)\n"
        "je state\n"
        "cmpl $7, (%ebx)\n"
        "je push\n"
        "cmpl $8, (%ebx)\n"
        "je chatter\n"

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
        "jmp hold\n"

        "chatter:\n"
        "lidt standin_chatter_idt_pointer\n"
        "4: hlt\n"
        "jmp 4b\n"

        "push:\n"
        "push %eax\n"
        "jmp hold\n"

        "state:\n"
        "sgdt standin_state\n"
        "sidt standin_state + 6\n"
        "mov %ecx, standin_state + 16\n"
        "mov %edx, standin_state + 20\n"
        "mov %esi, standin_state + 24\n"
        "mov %edi, standin_state + 28\n"
        "mov %ebp, standin_state + 32\n"
        "mov %esp, standin_state + 36\n"
        "mov %cs, standin_state + 40\n"
        "mov %ds, standin_state + 42\n"
        "mov %es, standin_state + 44\n"
        "mov %fs, standin_state + 46\n"
        "mov %gs, standin_state + 48\n"
        "mov %ss, standin_state + 50\n"
        "mov $standin_stack_top, %esp\n"
        "pushf\n"  // the flags as handed over: the comparisons above kept DF, AC, NT
        "popl standin_state + 12\n"
        "cld\n"
        "mov $standin_state, %esi\n"
        "mov $52, %ecx\n"
        "mov $0xE9, %dx\n"
        "rep outsb\n"
        "lgdt standin_gdt_pointer\n"
        "ljmp $0x08, $3f\n"
        "3: mov $0x10, %ax\n"
        "mov %ax, %ds\n"
        "mov %ax, %es\n"
        "mov %ax, %fs\n"
        "mov %ax, %gs\n"
        "mov %ax, %ss\n"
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

// The chatter table's NMI handler: one byte to the console, then the halt.
extern "C" [[gnu::naked, noreturn, gnu::used]] void standin_nmi_chatter() {
    asm volatile(
        "mov $0x21, %al\n"
        "out %al, $0xE9\n"
        "1: cli\n"
        "hlt\n"
        "jmp 1b\n");
}

// The tables' pointers, and an empty one that makes every interrupt fault.
asm(".section .rodata.pointers, \"a\"\n"
    "standin_idt_pointer:\n"
    ".short 3 * 8 - 1\n"
    ".long standin_idt\n"
    "standin_chatter_idt_pointer:\n"
    ".short 3 * 8 - 1\n"
    ".long standin_chatter_idt\n"
    "standin_no_idt_pointer:\n"
    ".short 0\n"
    ".long 0\n"
    "standin_idle_text:\n"
    ".ascii \"idle\\n\"\n"
    ".previous\n"
    "standin_gdt_pointer:\n"
    ".short 3 * 8 - 1\n"
    ".long standin_gdt\n"
    ".balign 8\n"
    "standin_gdt:\n"  // null, flat code 0x08, flat data 0x10
    ".quad 0\n"
    ".quad 0x00CF9B000000FFFF\n"
    ".quad 0x00CF93000000FFFF\n"
    ".previous\n"
    ".section .data.state, \"aw\"\n"
    ".balign 16\n"
    "standin_state:\n"
    ".skip 52\n"
    ".balign 16\n"
    ".skip 64\n"
    "standin_stack_top:\n"
    ".previous\n");
