/* Multiboot-1 header and entry of the configuration-space dumper: a stack,
 * then main; QEMU's own loader starts it in flat protected mode. */
    .code32
    .section .mbhead, "ax"
    .align 4
    .long 0x1BADB002
    .long 0x00000003
    .long -(0x1BADB002 + 0x00000003)

    .text
    .global dumpEntry
dumpEntry:
    cli
    cld
    mov $stackTop, %esp
    call dumpMain
1:  hlt
    jmp 1b

    .bss
    .align 16
    .space 16384
stackTop:
