/*
 * Guest control module, 64-bit build. Entered through the hypervisor's
 * 64-bit call gate or by a 64-bit guest: the command and three arguments
 * are four 8-byte stack slots above the return address (command lowest),
 * the result is the low half of RAX. Commands as in the 32-bit build.
 */
#include "images/ctrlmod/ctrlmod_abi.h"

    .code64
    .text
    .global ctrlModEntry64
ctrlModEntry64:
    movq 8(%rsp), %rax             /* command */
    movl %eax, %ecx
    shrl $24, %ecx
    cmpl $CTRLMOD_MAX_GROUP_BYTE, %ecx
    ja .Lrefuse
    andl $0x00FFFFFF, %eax
    movl %eax, %r8d
    xorl %edx, %edx
    movl $100, %ecx
    divl %ecx
    cmpl $CTRLMOD_MAX_HUNDRED, %eax
    ja .Lrefuse

    cmpl $CTRLMOD_CMD_ATTACH, %r8d
    jne 2f
    movl 16(%rsp), %eax
    movl %eax, state_boot_cpu(%rip)
    movl 24(%rsp), %eax
    movl %eax, state_registry_base(%rip)
    movl 32(%rsp), %eax
    movl %eax, state_registry_size(%rip)
    xorl %eax, %eax
    ret

2:  cmpl $CTRLMOD_CMD_IDENTIFY, %r8d
    jne 3f
    movl 16(%rsp), %edx            /* the caller's buffer, below 4 GB */
    testl %edx, %edx
    jz .Lrefuse
    movl $CTRLMOD_IDENTITY, 0(%rdx)
    movl $CTRLMOD_BUILD, 4(%rdx)
    movl $1, 8(%rdx)               /* 64-bit build */
    movl state_boot_cpu(%rip), %eax
    movl %eax, 12(%rdx)
    movl state_registry_base(%rip), %eax
    movl %eax, 16(%rdx)
    movl state_registry_size(%rip), %eax
    movl %eax, 20(%rdx)
    xorl %eax, %eax
    ret

3:  cmpl $CTRLMOD_CMD_BUILD, %r8d
    jne .Lrefuse
    movl $CTRLMOD_BUILD, %eax
    ret

.Lrefuse:
    movl $0xFFFFFFFF, %eax
    ret

    .data
    .balign 4
state_boot_cpu:      .long 0
state_registry_base: .long 0
state_registry_size: .long 0
