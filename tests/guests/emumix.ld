/* The instruction-mix image: one segment from 0x10000, header first. */
ENTRY(_start)
SECTIONS
{
    . = 0x10000;
    .text : { *(.text) }
    .data : { *(.data) }
    /DISCARD/ : { *(.note*) *(.comment) }
}
