/* The 32-bit part of the service-call test guest, run where the loader puts
   it (code32_start, 1 MB). The zero-filled data stays inside the image so
   that the flat file covers every byte the part uses. */
ENTRY(entry)
SECTIONS {
    . = 0x100000;
    .text : { *(.text.entry) *(.text*) }
    .rodata : { *(.rodata*) }
    .data : { *(.data*) *(.bss*) *(COMMON) BYTE(0) }
    /DISCARD/ : { *(.note*) *(.comment*) *(.eh_frame*) }
}
