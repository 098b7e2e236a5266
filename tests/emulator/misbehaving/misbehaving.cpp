// A stand-in for the kernel that misbehaves on request, to show that
// tools/emulate catches each way an image can go wrong. The boot
// information's u32 at offset 8 picks the behaviour:
//
//   0 good          "ok\n" to the debug console, then cli; hlt
//   1 read past     reads the byte just past the structure's end
//   2 read below    reads the byte just below the structure
//   3 scribble      writes the boot information's bytes 4..7
//   4 overwrite     writes its own code
//   5 spin          loops forever with interrupts off
//   6 run data      jumps into the boot information
//   7 jump nowhere  jumps to an address where nothing is mapped
//   8 other port    writes a byte to port 0x80
//   9 port input    reads a byte from the debug console port
//  10 interrupts on halts after sti
//  11 invalid       an invalid opcode
//  12 write past    writes the byte just past its writable segment
//  13 run statics   jumps into its writable segment
//  14 divide         divides by zero
//  15 breakpoint     int3
//  16 interrupt      int $0x80
//  17 bad selector  loads DS with a selector past the (empty) GDT
//  18 paging on      turns paging on, with no page tables
//  19 wild GDT       loads a descriptor table from where nothing is mapped
//  20 word out       writes a word to the debug console's port
extern "C" [[gnu::naked, noreturn]] void _start() {
    asm volatile(
        "mov 8(%ebx), %eax\n"
        "cmp $20, %eax\n"
        "ja good\n"
        "jmp *behaviours(,%eax,4)\n"

        "good:\n"
        "mov $ok_text, %esi\n"
        "mov $3, %ecx\n"
        "mov $0xE9, %dx\n"
        "rep outsb\n"
        "halt: cli\n"
        "hlt\n"
        "jmp halt\n"

        "read_past:\n"
        "mov (%ebx), %eax\n"
        "movb (%ebx,%eax), %al\n"
        "jmp good\n"

        "read_below:\n"
        "movb -1(%ebx), %al\n"
        "jmp good\n"

        "scribble:\n"
        "movl $0xFFFFFFFF, 4(%ebx)\n"
        "jmp good\n"

        "overwrite:\n"
        "movb $0x90, good\n"
        "jmp good\n"

        "spin:\n"
        "jmp spin\n"

        "run_data:\n"
        "jmp *%ebx\n"

        "jump_nowhere:\n"
        "mov $0xC0000000, %eax\n"
        "jmp *%eax\n"

        "other_port:\n"
        "mov $0x41, %al\n"
        "out %al, $0x80\n"
        "jmp good\n"

        "port_input:\n"
        "mov $0xE9, %dx\n"
        "in %dx, %al\n"
        "jmp good\n"

        "interrupts_on:\n"
        "sti\n"
        "hlt\n"
        "jmp interrupts_on\n"

        "invalid:\n"
        "ud2\n"

        "write_past:\n"
        "movb $0, statics_end\n"
        "jmp good\n"

        "run_statics:\n"
        "mov $statics, %eax\n"
        "jmp *%eax\n"

        "divide:\n"
        "xor %ecx, %ecx\n"
        "div %ecx\n"
        "jmp good\n"

        "breakpoint:\n"
        "int3\n"
        "jmp good\n"

        "interrupt:\n"
        "int $0x80\n"
        "jmp good\n"

        "bad_selector:\n"
        "mov $0x1234, %ax\n"
        "mov %ax, %ds\n"
        "jmp good\n"

        "paging_on:\n"
        "mov %cr0, %eax\n"
        "or $0x80000000, %eax\n"
        "mov %eax, %cr0\n"
        "jmp good\n"

        "wild_gdt:\n"
        "lgdt 0xC0000000\n"
        "jmp good\n"

        "word_out:\n"
        "mov $0xE9, %dx\n"
        "outw %ax, %dx\n"
        "jmp good\n");
}

asm(".section .rodata.behaviours, \"a\"\n"
    ".balign 4\n"
    "behaviours:\n"
    ".long good, read_past, read_below, scribble, overwrite, spin, run_data\n"
    ".long jump_nowhere, other_port, port_input, interrupts_on, invalid\n"
    ".long write_past, run_statics, divide, breakpoint, interrupt, bad_selector\n"
    ".long paging_on, wild_gdt, word_out\n"
    "ok_text:\n"
    ".ascii \"ok\\n\"\n"
    ".previous\n"
    // Instruction bytes in the writable segment, never to be run: nop; hlt.
    ".section .data.statics, \"aw\"\n"
    "statics: .byte 0x90, 0xF4\n"
    ".previous\n");
