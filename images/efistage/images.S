/* The packed EFI boot stage (digest and PE32+ image). */
    .section .rodata
    .balign 16
    .global efiStagePacked, efiStagePackedSize
efiStagePacked:
    .incbin "efistage.img"
efiStagePackedEnd:
    .balign 4
efiStagePackedSize: .long efiStagePackedEnd - efiStagePacked
    .section .note.GNU-stack, "", @progbits
