/* The misbehaving stand-in laid out as the kernel is: code at 1 MiB, the
   read-only data right after it filling its last page, the writable
   segment on pages of its own that it fills. No mapped page holds a byte
   outside the segments, so the emulator checks its reads by pages and
   device memory alone, without a read hook. */
ENTRY(_start)

PHDRS
{
    text   PT_LOAD FLAGS(5);
    rodata PT_LOAD FLAGS(4);
    data   PT_LOAD FLAGS(6);
}

SECTIONS
{
    . = 1M;
    .text : { *(.text .text.*) . = ALIGN(8); } :text
    .rodata : { *(.rodata .rodata.*) } :rodata
    .rodata.pad (NOLOAD) : { . = ALIGN(4096); } :rodata
    .data : { LONG(0) *(.data .data.*) *(.bss .bss.*) } :data
    .data.pad (NOLOAD) : { . = ALIGN(4096); } :data
    statics_end = .;

    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
