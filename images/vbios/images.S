/* The packed virtual BIOS images (digest and 64 KB body each). */
    .section .rodata
    .balign 16
    .global vbiosImageF000, vbiosImageE000, vbiosImageF000Size, vbiosImageE000Size
vbiosImageF000:
    .incbin "vbios_f000.img"
vbiosImageF000End:
    .balign 16
vbiosImageE000:
    .incbin "vbios_e000.img"
vbiosImageE000End:
    .balign 4
vbiosImageF000Size: .long vbiosImageF000End - vbiosImageF000
vbiosImageE000Size: .long vbiosImageE000End - vbiosImageE000
    .section .note.GNU-stack, "", @progbits
