/* The kernel image: three loadable segments in address order, read-only
   texts, then code with the Multiboot2 header first, then the statics.
   Linked at 1 MiB: the first MiB belongs to the firmware and the loader. */
ENTRY(_start)

PHDRS
{
    rodata PT_LOAD FLAGS(4);
    text   PT_LOAD FLAGS(5);
    data   PT_LOAD FLAGS(6);
}

SECTIONS
{
    . = 1M;
    .rodata : { *(.rodata .rodata.*) } :rodata

    . = ALIGN(8);
    .text : {
        KEEP(*(.multiboot2))
        *(.text .text.*)
    } :text

    . = ALIGN(8);
    .data : { *(.data .data.*) } :data
    .bss : ALIGN(16) { *(.bss .bss.*) *(COMMON) } :data

    /* The halves of the NMI handler's address, for its interrupt gate. */
    NMI_HALT_LOW = nmi_halt & 0xFFFF;
    NMI_HALT_HIGH = (nmi_halt >> 16) & 0xFFFF;

    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
