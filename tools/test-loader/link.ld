/* The test loader, linked at 8 MiB: far from the kernel at 1 MiB, and
   QEMU places the modules right after the loader's image. */
ENTRY(_start)

SECTIONS
{
    . = 8M;
    __loader_start = .;
    .text : {
        KEEP(*(.multiboot))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .bss : ALIGN(16) { *(.bss .bss.*) *(COMMON) }
    __loader_end = .;

    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
