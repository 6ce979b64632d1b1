/* A control module body: the entry, the rest of the code, then data, one
 * flat position-independent block; the packer puts the header in front of
 * it. Linked as ELF first, so the build can check that no relocation is
 * left for anyone to apply. */
ENTRY(ctrlmod_command)
SECTIONS
{
    . = 0;
    .text : { *(.text.entry) *(.text*) }
    .data : { *(.rodata*) *(.got*) *(.data*) *(.bss*) *(COMMON) }
    /* The mailbox at CTRLMOD_MBOX_OFFSET - 16 (ctrlmod_abi.h): the guest
     * copy's offset less its 16-byte head. Code and data must end below. */
    .mailbox 0x1EC0 : { *(.mailbox) }
    ASSERT(ADDR(.data) + SIZEOF(.data) <= 0x1EC0, "the module's code and data reach its mailbox")
    ASSERT(SIZEOF(.mailbox) == 292, "the mailbox is 292 bytes")
    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) *(.dynamic) *(.interp) }
}
