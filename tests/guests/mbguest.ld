/* A test guest: one flat, position-independent block. The loader may place
 * it at any address with the same offset in its 16 MB alignment, so nothing
 * in it holds an absolute address; the header's address fields only say
 * where its bytes lie relative to each other. Linked with GUEST_BASE and
 * built without position independence, it holds absolute addresses and
 * must run at GUEST_BASE. */
OUTPUT_FORMAT(elf32-i386)
ENTRY(guestEntry)
SECTIONS
{
    . = DEFINED(GUEST_BASE) ? GUEST_BASE : 0x100000;
    guestLoadBase = .;
    .text : { KEEP(*(.mbhead)) *(.text*) }
    .data : { *(.rodata*) *(.data*) *(.bss*) *(COMMON) . = ALIGN(16); }
    .got : { *(.got) *(.got.plt) }
    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
}
