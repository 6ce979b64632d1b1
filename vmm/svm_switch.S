/* The AMD-V world switch: VMRUN with the guest's general registers moved
   between the GuestRegs block and the CPU, and VMSAVE/VMLOAD, each in a
   32-bit form and a 64-bit form. VMRUN keeps the host's RSP, RAX and RIP in
   the host save area, so after the #VMEXIT execution continues behind VMRUN
   on the same stack; the 64-bit forms land in 64-bit code with the 64-bit
   IDT the caller of cpuCall64Wide had loaded. */

#include "vmm/world_switch.h"

    .text

/* svmVmrun32(GuestRegs* regs, u32 vmcb): low halves only, so the upper
   halves of the slots and the R8-R15 slots stay as they were. */
    .code32
    .global svmVmrun32
    .type svmVmrun32, @function
svmVmrun32:
    /* The guest's registers replace every general register but EAX and
       ESP: only the ones the caller keeps (cdecl) are saved. */
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 20(%esp), %eax             /* regs, above four saved words and the return */
    movl WS_GUEST_RCX(%eax), %ecx
    movl WS_GUEST_RDX(%eax), %edx
    movl WS_GUEST_RBX(%eax), %ebx
    movl WS_GUEST_RBP(%eax), %ebp
    movl WS_GUEST_RSI(%eax), %esi
    movl WS_GUEST_RDI(%eax), %edi
    movl 24(%esp), %eax             /* vmcb */
    vmrun %eax
    movl 20(%esp), %eax
    movl %ecx, WS_GUEST_RCX(%eax)
    movl %edx, WS_GUEST_RDX(%eax)
    movl %ebx, WS_GUEST_RBX(%eax)
    movl %ebp, WS_GUEST_RBP(%eax)
    movl %esi, WS_GUEST_RSI(%eax)
    movl %edi, WS_GUEST_RDI(%eax)
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size svmVmrun32, . - svmVmrun32

    .global svmVmsave32
    .type svmVmsave32, @function
svmVmsave32:
    movl 4(%esp), %eax
    vmsave %eax
    ret
    .size svmVmsave32, . - svmVmsave32

    .global svmVmload32
    .type svmVmload32, @function
svmVmload32:
    movl 4(%esp), %eax
    vmload %eax
    ret
    .size svmVmload32, . - svmVmload32

/* svmVmrun64(regs, vmcb) for cpuCall64Wide: the arguments are the 8-byte
   stack slots above the return address (also in RDI and RSI, but those are
   guest registers by the time of the #VMEXIT). */
    .code64
    .global svmVmrun64
    .type svmVmrun64, @function
svmVmrun64:
    /* Only the registers the caller keeps (System V) are saved: the 64-bit
       call's 32-bit caller keeps nothing above them. */
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq 56(%rsp), %rax             /* regs, above six saved registers and the return */
    movq WS_GUEST_RCX(%rax), %rcx
    movq WS_GUEST_RDX(%rax), %rdx
    movq WS_GUEST_RBX(%rax), %rbx
    movq WS_GUEST_RBP(%rax), %rbp
    movq WS_GUEST_RSI(%rax), %rsi
    movq WS_GUEST_RDI(%rax), %rdi
    movq WS_GUEST_R8(%rax), %r8
    movq WS_GUEST_R9(%rax), %r9
    movq WS_GUEST_R10(%rax), %r10
    movq WS_GUEST_R11(%rax), %r11
    movq WS_GUEST_R12(%rax), %r12
    movq WS_GUEST_R13(%rax), %r13
    movq WS_GUEST_R14(%rax), %r14
    movq WS_GUEST_R15(%rax), %r15
    movq 64(%rsp), %rax             /* vmcb */
    vmrun %rax
    movq 56(%rsp), %rax
    movq %rcx, WS_GUEST_RCX(%rax)
    movq %rdx, WS_GUEST_RDX(%rax)
    movq %rbx, WS_GUEST_RBX(%rax)
    movq %rbp, WS_GUEST_RBP(%rax)
    movq %rsi, WS_GUEST_RSI(%rax)
    movq %rdi, WS_GUEST_RDI(%rax)
    movq %r8, WS_GUEST_R8(%rax)
    movq %r9, WS_GUEST_R9(%rax)
    movq %r10, WS_GUEST_R10(%rax)
    movq %r11, WS_GUEST_R11(%rax)
    movq %r12, WS_GUEST_R12(%rax)
    movq %r13, WS_GUEST_R13(%rax)
    movq %r14, WS_GUEST_R14(%rax)
    movq %r15, WS_GUEST_R15(%rax)
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size svmVmrun64, . - svmVmrun64

/* svmVmsave64(address), svmVmload64(address) for cpuCall64Wide. */
    .global svmVmsave64
    .type svmVmsave64, @function
svmVmsave64:
    movq %rdi, %rax
    vmsave %rax
    ret
    .size svmVmsave64, . - svmVmsave64

    .global svmVmload64
    .type svmVmload64, @function
svmVmload64:
    movq %rdi, %rax
    vmload %rax
    ret
    .size svmVmload64, . - svmVmload64

    .code32

    .section .note.GNU-stack, "", @progbits
