/* The T-Kernel-type test guest: linked at the virtual addresses it runs at. */
OUTPUT_FORMAT(elf32-i386)
ENTRY(tkEntry)
SECTIONS
{
    . = 0x80004000;
    .text : { KEEP(*(.text.entry)) *(.text*) }
    .data : { *(.rodata*) *(.data*) *(.bss*) *(COMMON) . = ALIGN(16); }
    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
}
