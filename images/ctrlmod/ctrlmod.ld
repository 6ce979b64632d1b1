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
    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) *(.dynamic) *(.interp) }
}
