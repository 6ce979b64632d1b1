/* The packed control-module images, each with its size; the build puts
 * them where the include path finds them. */
    .section .rodata
    .balign 16
    .global ctrlModImage32, ctrlModImage32Size
ctrlModImage32:
    .incbin "ctrlmod32.img"
ctrlModImage32End:
    .balign 16
    .global ctrlModImage64, ctrlModImage64Size
ctrlModImage64:
    .incbin "ctrlmod64.img"
ctrlModImage64End:
    .balign 4
ctrlModImage32Size: .long ctrlModImage32End - ctrlModImage32
ctrlModImage64Size: .long ctrlModImage64End - ctrlModImage64
    .section .note.GNU-stack, "", @progbits
