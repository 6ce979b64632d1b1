/* Type 1: the text starts at the entry (RAM_LOW_ADRS); the loader copies
 * the sections to their addresses. */
OUTPUT_FORMAT(elf32-i386)
ENTRY(vxEntry)
SECTIONS
{
    . = VX_BASE;
    .text : { KEEP(*(.text.entry)) *(.text*) }
    .data : { *(.rodata*) *(.data*) *(.bss*) *(COMMON) . = ALIGN(16); }
    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
}
