/* The RTOS-type test guests: one block from the head on. The QNX build
 * keeps its ELF segment at GUEST_BASE; the flat builds are cut to binaries
 * and run wherever they are copied. */
OUTPUT_FORMAT(elf32-i386)
ENTRY(guestEntry)
SECTIONS
{
    . = GUEST_BASE;
    .text : { KEEP(*(.head)) *(.text*) }
    .data : { *(.rodata*) *(.data*) *(.bss*) *(COMMON) . = ALIGN(16); }
    .got : { *(.got) *(.got.plt) }
    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
}
