/* The misbehaving stand-in: read-only data, code and a writable segment,
   in that order at 1 MiB, the writable one sharing a page with the code
   (misbehaving_paged.ld gives it a page of its own, as the kernel's has). */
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
    .text : { *(.text .text.*) } :text
    . = ALIGN(8);
    .data : { LONG(0) *(.data .data.*) *(.bss .bss.*) } :data
    statics_end = .;

    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
