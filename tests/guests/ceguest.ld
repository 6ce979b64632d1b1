/* The Windows CE-type test guest: its records start at 0x4010000, the
 * image start (and the 1 MB block with BOOT_ARGS) at 0x4000000. */
OUTPUT_FORMAT(elf32-i386)
ENTRY(ceEntry)
SECTIONS
{
    . = 0x4010000;
    .text : { KEEP(*(.text.entry)) *(.text*) }
    .data : { *(.rodata*) *(.data*) *(.bss*) *(COMMON) . = ALIGN(16); }
    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
}
