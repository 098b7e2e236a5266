/* The misbehaving stand-in laid out as the kernel is: read-only data and
   code at 1 MiB, the writable segment on a page of its own. */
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
    . = ALIGN(4096);
    .data : { LONG(0) *(.data .data.*) *(.bss .bss.*) } :data
    statics_end = .;

    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
