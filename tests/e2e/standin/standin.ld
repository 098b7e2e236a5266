/* The stand-in kernel, linked where the kernel is (1 MiB). Each of its
   interrupt tables has one present gate, the NMI (vector 2), through the
   test loader's flat code selector 0x08. */
ENTRY(_start)

SECTIONS
{
    . = 1M;
    .text : { *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    . = ALIGN(8);
    .idt : {
        standin_idt = .;
        QUAD(0)
        QUAD(0)
        LONG((standin_nmi & 0xFFFF) | (0x08 << 16))
        LONG((standin_nmi & 0xFFFF0000) | 0x8E00)
        standin_chatter_idt = .;
        QUAD(0)
        QUAD(0)
        LONG((standin_nmi_chatter & 0xFFFF) | (0x08 << 16))
        LONG((standin_nmi_chatter & 0xFFFF0000) | 0x8E00)
    }

    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
