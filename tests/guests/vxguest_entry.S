/*
 * Entry of the VxWorks-type test guests. The type-17 build carries the
 * Multiboot-1 header with its address fields at the start of its text; its
 * load address is the ELF file header, which the linker places in memory
 * in front of the text, so the file is copied as it is. The entry takes its
 * own stack at once: a type-1 guest is called on whatever stack the loader
 * had.
 */
    .code32
#ifdef VXGUEST_MB
    .section .mbhead, "ax"
    .balign 4
mbHeader:
    .long 0x1BADB002
    .long 0x00010003                  /* page-aligned modules, memory info, address fields */
    .long -(0x1BADB002 + 0x00010003)
    .long mbHeader                    /* header_addr */
    .long vxImageBase                 /* load_addr: the start of the file */
    .long 0                           /* load_end_addr: the whole file */
    .long 0                           /* bss_end_addr: none (zeros are in the file) */
    .long vxEntry
#endif

    .section .text.entry, "ax"
    .global vxEntry
vxEntry:
    cli
    cld
    movl $vxStackTop, %esp
    pushl %ebx                        /* Multiboot information (type 17) */
    pushl %eax                        /* loader magic (type 17) */
    call vxMain
1:  cli
    hlt
    jmp 1b

    .section .note.GNU-stack, "", @progbits

    .data
    .balign 16
vxStack:
    .space 16384
vxStackTop:
