/* The AMD-V world switch: VMRUN with the guest's general registers moved
   between the GuestRegs block and the CPU, and VMSAVE/VMLOAD, each in a
   32-bit form and a 64-bit form. VMRUN keeps the host's RSP, RAX and RIP in
   the host save area, so after the #VMEXIT execution continues behind VMRUN
   on the same stack; the 64-bit forms land in 64-bit code with the 64-bit
   IDT their caller had loaded. */

#include "kernel/selectors.h"
#include "vmm/world_switch.h"

    .text

/* svmVmrun32(GuestRegs* regs, u32 vmcb): low halves only, so the upper
   halves of the slots and the R8-R15 slots stay as they were. */
    .code32
    .global svmVmrun32
    .type svmVmrun32, @function
svmVmrun32:
    WS_HOST_PUSH32
    movl 20(%esp), %eax             /* regs, above four saved words and the return */
    WS_GUEST_LOAD32 %eax
    movl 24(%esp), %eax             /* vmcb */
    vmrun %eax
    movl 20(%esp), %eax
    WS_GUEST_STORE32 %eax
    WS_HOST_POP32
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

/* svmVmrunLong(GuestRegs* regs, u32 vmcbLow, u32 vmcbHigh), called from
   32-bit code while long mode is active: one far jump into 64-bit code for
   VMRUN with the whole registers and the whole VMCB address, one far return
   back. The 32-bit caller keeps only what cdecl promises, so the callee-saved
   32-bit registers are all it needs back; R8-R15 and the upper halves are
   invisible to it. */
    .code32
    .global svmVmrunLong
    .type svmVmrunLong, @function
svmVmrunLong:
    WS_HOST_PUSH32
    ljmp $SEL_CODE64, $1f
    .code64
1:
    movl %esp, %esp                 /* the upper half of RSP is undefined here */
    movl 20(%rsp), %eax             /* regs, above four saved words and the return */
    WS_GUEST_LOAD64 %rax
    movq 24(%rsp), %rax             /* vmcbLow, vmcbHigh: the whole address */
    vmrun %rax
    movl 20(%rsp), %eax
    WS_GUEST_STORE64 %rax
    pushq $SEL_CODE32
    movl $2f, %ecx
    pushq %rcx
    lretq
    .code32
2:
    WS_HOST_POP32
    ret
    .size svmVmrunLong, . - svmVmrunLong

    .code64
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
