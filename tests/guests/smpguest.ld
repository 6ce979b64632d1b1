/* The two-CPU type-6 test guest: the boot sector and real-mode setup at
 * file offset 0, the 32-bit part linked at 1 MB and stored right after the
 * setup sectors, where the loader copies it from. */
OUTPUT_FORMAT(elf32-i386)
ENTRY(_start)
SECTIONS
{
    . = 0;
    .setup : { KEEP(*(.setup)) }
    . = 0x100000;
    kernel_start = .;
    .text : AT(0x600) { KEEP(*(.entry32)) *(.text*) }
    .data : { *(.rodata*) *(.data*) *(.bss*) *(COMMON) . = ALIGN(16); }
    kernel_end = .;
    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
}
SYSSIZE = (kernel_end - kernel_start + 15) / 16;
