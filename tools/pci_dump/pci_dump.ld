/* The dumper at 1 MB, where QEMU's Multiboot loader puts an ELF image. */
OUTPUT_FORMAT(elf32-i386)
ENTRY(dumpEntry)
SECTIONS
{
    . = 0x100000;
    .text : { KEEP(*(.mbhead)) *(.text*) }
    .rodata : { *(.rodata*) }
    .data : { *(.data*) }
    .bss : { *(.bss*) *(COMMON) }
    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
}
