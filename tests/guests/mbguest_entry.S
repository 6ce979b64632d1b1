/*
 * Test guest: the Multiboot-1 header with its address fields, the type tag
 * in front of it, the entry, the descriptor loads and the interrupt stubs.
 * Everything is reached relative to the code, so the guest runs wherever
 * the loader put it; built at a fixed address (GUEST_BASE in the linker
 * script) it runs only there.
 *
 * MBGUEST_TAG and MBGUEST_FRONT select the tag ("Lrlc", "Mrlc", "Nrlc") and
 * the word in front of it.
 */
    .code32
    .section .mbhead, "ax"
    .long MBGUEST_FRONT
    .long MBGUEST_TAG
mbHeader:
    .long 0x1BADB002
    .long 0x00010003                  /* page-aligned modules, memory info, address fields */
    .long -(0x1BADB002 + 0x00010003)
    .long mbHeader                    /* header_addr */
    .long guestLoadBase               /* load_addr: the start of the file */
    .long 0                           /* load_end_addr: the whole file */
    .long 0                           /* bss_end_addr: none (zeros are in the file) */
    .long guestEntry

    .text
    .global guestEntry
guestEntry:
    cli
    cld
    call 1f
1:  popl %ebp
    leal (guestEntry - 1b)(%ebp), %ecx
    movl %ecx, (guestEntryRun - 1b)(%ebp)   /* where the entry really runs */
    leal (guestStackTop - 1b)(%ebp), %esp
    pushl %ebx                        /* Multiboot information */
    pushl %eax                        /* loader magic */
    call guestMain
2:  cli
    hlt
    jmp 2b

/* guestLoadGdt(pointer): the guest's own flat descriptors, same selectors. */
    .global guestLoadGdt
guestLoadGdt:
    movl 4(%esp), %eax
    lgdt (%eax)
    movw $0x10, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %gs
    movw %ax, %ss
    call 3f
3:  popl %eax
    addl $(4f - 3b), %eax
    pushl $0x08
    pushl %eax
    lret
4:  ret

    .global guestLoadIdt
guestLoadIdt:
    movl 4(%esp), %eax
    lidt (%eax)
    ret

/* The stubs' places, for the descriptor table built at run time: the 32
 * exception stubs are 16 bytes apart and push their vector. */
    .global guestStubFault, guestStubTimer, guestStubOther, guestStubNmi
    .balign 16
guestStubFault:
    .set vector, 0
    .rept 32
    .balign 16
    pushl $vector
    jmp guestFaultCommon
    .set vector, vector + 1
    .endr
guestFaultCommon:
    call guestOnFault                 /* the vector, then what the CPU pushed */
5:  cli
    hlt
    jmp 5b

guestStubTimer:
    pushal
    call guestOnTimer
    popal
    iret

guestStubOther:
    pushal
    call guestOnOther
    popal
    iret

guestStubNmi:
    pushal
    call guestOnNmi
    popal
    iret

    .section .note.GNU-stack, "", @progbits

    .data
    .global guestEntryRun
    .balign 4
guestEntryRun:
    .long 0
    .balign 16
guestStack:
    .space 16384
guestStackTop:
