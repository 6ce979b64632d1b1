/* The hostile test guest as one flat kernel image: the real-mode head at file
 * offset 0 and the 32-bit part, linked at 1 MB, from 0x600. */
OUTPUT_FORMAT(elf32-i386)
ENTRY(hostileHeadStart)
SECTIONS
{
    .head 0 : AT(0) { KEEP(*(.head)) }
    .text 0x100000 : AT(0x600)
    {
        hostileKernelStart = .;
        KEEP(*(.text.entry)) *(.text*) *(.rodata*) *(.data*) *(.bss*) *(COMMON)
        . = ALIGN(16);
        . += 0x2000;
        hostileStackTop = .;
        hostileKernelEnd = .;
    }
    hostileGuestSyssize = (hostileKernelEnd - hostileKernelStart) / 16;
    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
}
