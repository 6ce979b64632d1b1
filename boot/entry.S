/* Multiboot headers and the entry point of the hypervisor image. */

#include "kernel/selectors.h"

#define MB1_MAGIC 0x1BADB002
#define MB1_FLAGS 0x00000003 /* page-aligned modules, memory information */

#define MB2_MAGIC 0xE85250D6
#define MB2_ARCH_I386 0
#define MB2_TAG_END 0
#define MB2_TAG_ENTRY 3
#define MB2_TAG_FRAMEBUFFER 5
#define MB2_TAG_OPTIONAL 1

    .section .multiboot, "a"
    .align 4
mb1Header:
    .long MB1_MAGIC
    .long MB1_FLAGS
    .long -(MB1_MAGIC + MB1_FLAGS)

    .align 8
mb2Header:
    .long MB2_MAGIC
    .long MB2_ARCH_I386
    .long mb2HeaderEnd - mb2Header
    .long -(MB2_MAGIC + MB2_ARCH_I386 + (mb2HeaderEnd - mb2Header))
    .align 8
    .short MB2_TAG_ENTRY, 0
    .long 12
    .long bootEntry
    .align 8
    /* Ask for a 32-bit linear framebuffer; the loader may refuse. */
    .short MB2_TAG_FRAMEBUFFER, MB2_TAG_OPTIONAL
    .long 20
    .long 1024, 768, 32
    .align 8
    .short MB2_TAG_END, 0
    .long 8
mb2HeaderEnd:

    .section .text.boot, "ax"
    .code32
    .global bootEntry
    .type bootEntry, @function
bootEntry:
    cli
    cld
    movl %eax, %esi             /* loader magic */
    movl %ebx, %edx             /* information pointer */

    /* Uninitialised data starts zeroed; some loaders leave it as they found it. */
    movl $bssStart, %edi
    movl $bssEnd, %ecx
    subl %edi, %ecx
    shrl $2, %ecx
    xorl %eax, %eax
    rep stosl

    /* The loader's GDT may lie anywhere: switch to the hypervisor's flat one. */
    lgdt startGdtPointer
    ljmp $SEL_CODE32, $1f
1:  movw $SEL_DATA, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %gs
    movw %ax, %ss

    movl $bootStackTop, %esp
    xorl %ebp, %ebp             /* ends the frame-pointer chain */
    pushl $0
    popfl                       /* interrupts off, direction flag clear */

    pushl %edx
    pushl %esi

    /* Static constructors (the kernel keeps them to a minimum). */
    movl $initArrayStart, %ebx
2:  cmpl $initArrayEnd, %ebx
    jae 3f
    call *(%ebx)
    addl $4, %ebx
    jmp 2b
3:
    call bootMain
4:  cli
    hlt
    jmp 4b
    .size bootEntry, . - bootEntry
