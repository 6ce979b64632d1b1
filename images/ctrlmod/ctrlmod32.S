/*
 * Guest control module, 32-bit build. Position-independent: the guest copy
 * may live anywhere, so data is reached relative to the code.
 *
 * Entry (cdecl): command, three arguments as 4-byte stack slots, result in
 * EAX. Commands whose top byte is above 9, or whose low 24 bits divided by
 * 100 are above 18, are answered with -1.
 *   900: boot CPU, registry copy base, registry copy size -> 0 (kept)
 *   0:   24-byte buffer to fill with the module's identity -> 0
 *   1:   -> the module's build number
 * Everything else is answered with -1 until the service library exists.
 */
#include "images/ctrlmod/ctrlmod_abi.h"

    .code32
    .text
    .global ctrlModEntry32
ctrlModEntry32:
    pushl %ebx
    pushl %esi
    call 1f
1:  popl %ebx                      /* EBX = address of 1 */
    movl 12(%esp), %eax            /* command */
    movl %eax, %ecx
    shrl $24, %ecx
    cmpl $CTRLMOD_MAX_GROUP_BYTE, %ecx
    ja .Lrefuse
    andl $0x00FFFFFF, %eax
    movl %eax, %esi
    xorl %edx, %edx
    movl $100, %ecx
    divl %ecx
    cmpl $CTRLMOD_MAX_HUNDRED, %eax
    ja .Lrefuse

    cmpl $CTRLMOD_CMD_ATTACH, %esi
    jne 2f
    movl 16(%esp), %eax
    movl %eax, (state_boot_cpu - 1b)(%ebx)
    movl 20(%esp), %eax
    movl %eax, (state_registry_base - 1b)(%ebx)
    movl 24(%esp), %eax
    movl %eax, (state_registry_size - 1b)(%ebx)
    xorl %eax, %eax
    jmp .Lreturn

2:  cmpl $CTRLMOD_CMD_IDENTIFY, %esi
    jne 3f
    movl 16(%esp), %edx            /* the caller's buffer */
    testl %edx, %edx
    jz .Lrefuse
    movl $CTRLMOD_IDENTITY, 0(%edx)
    movl $CTRLMOD_BUILD, 4(%edx)
    movl $0, 8(%edx)               /* 32-bit build */
    movl (state_boot_cpu - 1b)(%ebx), %eax
    movl %eax, 12(%edx)
    movl (state_registry_base - 1b)(%ebx), %eax
    movl %eax, 16(%edx)
    movl (state_registry_size - 1b)(%ebx), %eax
    movl %eax, 20(%edx)
    xorl %eax, %eax
    jmp .Lreturn

3:  cmpl $CTRLMOD_CMD_BUILD, %esi
    jne .Lrefuse
    movl $CTRLMOD_BUILD, %eax
    jmp .Lreturn

.Lrefuse:
    movl $0xFFFFFFFF, %eax
.Lreturn:
    popl %esi
    popl %ebx
    ret

    .data
    .balign 4
state_boot_cpu:      .long 0
state_registry_base: .long 0
state_registry_size: .long 0
