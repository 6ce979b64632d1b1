/* Type 17: one loaded segment that starts with the file's own headers, so
 * that every byte of the file lies at load_addr plus its file offset. */
OUTPUT_FORMAT(elf32-i386)
ENTRY(vxEntry)
PHDRS { image PT_LOAD FILEHDR PHDRS; }
SECTIONS
{
    vxImageBase = VX_BASE;
    . = VX_BASE + SIZEOF_HEADERS;
    .text : { KEEP(*(.mbhead)) KEEP(*(.text.entry)) *(.text*) } :image
    .data : { *(.rodata*) *(.data*) *(.bss*) *(COMMON) . = ALIGN(16); } :image
    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
}
