/* The baseline image: one loadable segment at 1 MiB with the Multiboot2
   header first, the halt after it, then an interrupt table of three gates
   of which only the NMI's (vector 2) is present. */
ENTRY(_start)

PHDRS
{
    image PT_LOAD FLAGS(7);
}

SECTIONS
{
    . = 1M;
    .text : {
        KEEP(*(.multiboot2))
        *(.text .text.*)
    } :image

    . = ALIGN(8);
    .idt : {
        baseline_idt = .;
        QUAD(0)
        QUAD(0)
        SHORT(baseline_halt & 0xFFFF)
        baseline_nmi_selector = .;
        SHORT(0)
        SHORT(0x8E00)
        SHORT(baseline_halt >> 16)
        baseline_idt_pointer = .;
        SHORT(3 * 8 - 1)
        LONG(baseline_idt)
    } :image

    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
