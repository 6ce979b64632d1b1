/*
 * Entry of the flat RTOS-type test guests: the head each loader looks for,
 * then a jump to the common entry. Everything is reached relative to the
 * code, so a guest runs wherever its loader put it.
 *
 * GUEST_QNX     ELF with the version header at offset 2 (QNX_VERSION_WORD,
 *               none when 0) and a Multiboot-1 header without address fields
 * GUEST_RTOS32  flat image with the 16-byte signature
 * GUEST_OS9     flat image with "OS-9   1"; the loader enters at offset 32
 */
    .code32
    .section .head, "ax"
    .global headStart
headStart:
#if defined(GUEST_QNX)
    .byte 0xEB, 0x0C                  /* jmp over the version header */
#if QNX_VERSION_WORD != 0
    .ascii "_QVR"
    .long QNX_VERSION_WORD
    .long startupName - headStart
#else
    .space 12
#endif
    jmp guestEntry
    .balign 4
    .long 0x1BADB002
    .long 0x00000003                  /* page-aligned modules, memory info */
    .long -(0x1BADB002 + 0x00000003)
startupName:
    .ascii "startup-qvr\0-v\0-x\0\0"
#elif defined(GUEST_RTOS32)
    .byte 0xE9, 0x0B, 0x00, 0x00, 0x00
    .ascii "(c) On Time"
    jmp guestEntry
#elif defined(GUEST_OS9)
    .ascii "OS-9   1"
    .space 24
    jmp guestEntry                    /* image start + 32 */
#endif

    .text
    .global guestEntry
guestEntry:
    cli
    cld
    call 1f
1:  popl %ebp
    leal (guestStackTop - 1b)(%ebp), %esp
    pushl %ebx                        /* Multiboot information (QNX) */
    pushl %eax                        /* loader magic (QNX) */
    call guestMain
2:  cli
    hlt
    jmp 2b

    .section .note.GNU-stack, "", @progbits

    .data
    .balign 16
guestStack:
    .space 16384
guestStackTop:
