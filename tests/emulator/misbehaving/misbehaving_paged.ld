/* The misbehaving stand-in laid out as the kernel is: read-only data at
   1 MiB, the code right after it filling its last page, the writable
   segment on pages of its own that it fills. No mapped page holds a byte
   outside the segments, so the emulator checks its reads by pages and
   device memory alone, without a read hook. */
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
    .rodata : { *(.rodata .rodata.*) . = ALIGN(8); } :rodata
    .text : { *(.text .text.*) } :text
    .text.pad (NOLOAD) : { . = ALIGN(4096); } :text
    .data : { LONG(0) *(.data .data.*) *(.bss .bss.*) } :data
    .data.pad (NOLOAD) : { . = ALIGN(4096); } :data
    statics_end = .;

    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
