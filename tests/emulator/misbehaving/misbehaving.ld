/* The misbehaving stand-in: read-only data, code and a writable segment,
   in that order at 1 MiB, as the kernel's are. */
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

    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
