/* The kernel image: three loadable segments in address order, read-only
   texts, then code with the Multiboot2 header first, then the statics.
   Linked at 1 MiB: the first MiB belongs to the firmware and the loader.
   Each segment ends where the next begins or on a page boundary, so no
   page holds a byte outside them: an emulator that maps the image by
   pages checks reads by the mapping alone. */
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
    /* The texts end on the code's 8-byte boundary, so the code follows
       them at once. */
    .rodata : {
        *(.rodata .rodata.*)
        . = ALIGN(8);
    } :rodata

    /* Zeros fill the code's last page, in memory only: it costs no file
       byte. */
    .text : {
        KEEP(*(.multiboot2))
        *(.text .text.*)
    } :text
    .text.pad (NOLOAD) : { . = ALIGN(4096); } :text

    /* The statics on pages of their own, which they fill: a write to them
       never lands on a page that holds code, so an emulator that translates
       the code keeps its translations. Aligned in memory only (the file's
       alignment is 16), it costs no file byte. */
    . = ALIGN(4096);
    .data : { *(.data .data.*) } :data
    .bss : ALIGN(16) { *(.bss .bss.*) *(COMMON) . = ALIGN(4096); } :data

    /* The halves of the first exception stub's address, for the interrupt
       gates: stub n lies 4n bytes further, in the same 64 KiB block. */
    EXCEPTION_STUBS_LOW = exception_stubs & 0xFFFF;
    EXCEPTION_STUBS_HIGH = (exception_stubs >> 16) & 0xFFFF;
    ASSERT(exception_stubs_end - exception_stubs == 32 * 4,
           "the exception stubs are not 4 bytes each: the gates would miss them")
    ASSERT(EXCEPTION_STUBS_LOW + 31 * 4 <= 0xFFFF,
           "the exception stubs cross a 64 KiB boundary: their gates share one high half")

    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
