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

/* svmVmrun64(regs, vmcb) for cpuCall64Wide: the arguments are the 8-byte
   stack slots above the return address (also in RDI and RSI, but those are
   guest registers by the time of the #VMEXIT). */
    .code64
    .global svmVmrun64
    .type svmVmrun64, @function
svmVmrun64:
    WS_HOST_PUSH64
    movq 56(%rsp), %rax             /* regs, above six saved registers and the return */
    WS_GUEST_LOAD64 %rax
    movq 64(%rsp), %rax             /* vmcb */
    vmrun %rax
    movq 56(%rsp), %rax
    WS_GUEST_STORE64 %rax
    WS_HOST_POP64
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
