/* The VMX world switch from 32-bit and from 64-bit host code, and the
   64-bit forms of the VMX instructions for a hypervisor running with long
   mode active. The guest register block has 18 quadword slots: slot n is
   general register n, slot 17 CR2 (see emu/guest_regs.h). */

#include "vmm/world_switch.h"

#define VMCS_HOST_RSP 0x6C14
#define VMCS_HOST_RIP 0x6C16
#define ENTRY_FAILED 0x80000000


    .text

/* u32 vmxEnter32(GuestRegs* regs, u32 launch), cdecl. Only the low halves
   of the slots are moved: their high halves stay as they are. */
    .code32
    .global vmxEnter32
    .type vmxEnter32, @function
vmxEnter32:
    WS_HOST_PUSH32
    /* The exit lands with this stack: the block pointer is at 20(%esp). */
    movl $VMCS_HOST_RSP, %eax
    vmwrite %esp, %eax
    jbe enter32Failed
    movl $VMCS_HOST_RIP, %eax
    movl $vmxExit32, %ebx
    vmwrite %ebx, %eax
    jbe enter32Failed
    movl 20(%esp), %eax
    movl WS_GUEST_CR2(%eax), %ecx
    movl %ecx, %cr2
    /* MOV to CR2 leaves the flags undefined: compare after it. MOV keeps
       them up to VMLAUNCH. */
    cmpl $1, 24(%esp)
    WS_GUEST_LOAD32 %eax
    movl WS_GUEST_RAX(%eax), %eax
    je 1f
    vmresume
    jmp enter32Failed
1:  vmlaunch
enter32Failed:
    pushfl
    popl %eax
    orl $ENTRY_FAILED, %eax
    jmp enter32Return

    .global vmxExit32
vmxExit32:
    pushl %eax
    movl 24(%esp), %eax
    WS_GUEST_STORE32 %eax
    popl WS_GUEST_RAX(%eax)
    movl %cr2, %ecx
    movl %ecx, WS_GUEST_CR2(%eax)
    xorl %eax, %eax
enter32Return:
    WS_HOST_POP32
    ret
    .size vmxEnter32, . - vmxEnter32

/* u32 vmxEnter64(GuestRegs* regs (RDI), u32 launch (RSI)), 64-bit code.
   The block pointer is kept on the stack below the host registers, where
   the exit finds it. */
    .code64
    .global vmxEnter64
    .type vmxEnter64, @function
vmxEnter64:
    WS_HOST_PUSH64
    pushq %rdi
    /* A failed VMWRITE means there is no usable current VMCS: report its
       flags as a failed entry rather than entering with stale host fields. */
    movl $VMCS_HOST_RSP, %eax
    vmwrite %rsp, %rax
    jbe enter64Failed
    movl $VMCS_HOST_RIP, %eax
    leaq vmxExit64(%rip), %rbx
    vmwrite %rbx, %rax
    jbe enter64Failed
    movq %rdi, %rax
    movq WS_GUEST_CR2(%rax), %rcx
    movq %rcx, %cr2
    cmpl $1, %esi
    WS_GUEST_LOAD64 %rax
    movq WS_GUEST_RAX(%rax), %rax
    je 1f
    vmresume
    jmp enter64Failed
1:  vmlaunch
enter64Failed:
    pushfq
    popq %rax
    orl $ENTRY_FAILED, %eax
    jmp enter64Return

    .global vmxExit64
vmxExit64:
    pushq %rax
    movq 8(%rsp), %rax
    WS_GUEST_STORE64 %rax
    popq WS_GUEST_RAX(%rax)
    movq %cr2, %rcx
    movq %rcx, WS_GUEST_CR2(%rax)
    xorl %eax, %eax
enter64Return:
    addq $8, %rsp
    WS_HOST_POP64
    ret
    .size vmxEnter64, . - vmxEnter64

/* The instructions in 64-bit code. Success is CF and ZF both clear: EAX 1,
   else 0. A physical address comes as two halves in EDI (low) and ESI. */
.macro JOIN_ADDRESS
    movl %edi, %eax
    shlq $32, %rsi
    orq %rsi, %rax
    pushq %rax
.endm

.macro RESULT_AND_RETURN
    seta %al
    movzbl %al, %eax
    ret
.endm

    .global vmxOn64
    .type vmxOn64, @function
vmxOn64:
    JOIN_ADDRESS
    vmxon (%rsp)
    leaq 8(%rsp), %rsp
    RESULT_AND_RETURN
    .size vmxOn64, . - vmxOn64

    .global vmxClear64
    .type vmxClear64, @function
vmxClear64:
    JOIN_ADDRESS
    vmclear (%rsp)
    leaq 8(%rsp), %rsp
    RESULT_AND_RETURN
    .size vmxClear64, . - vmxClear64

    .global vmxPtrld64
    .type vmxPtrld64, @function
vmxPtrld64:
    JOIN_ADDRESS
    vmptrld (%rsp)
    leaq 8(%rsp), %rsp
    RESULT_AND_RETURN
    .size vmxPtrld64, . - vmxPtrld64

/* vmxPtrst64(u64* pointer): the pointer is a 32-bit address (EDI). */
    .global vmxPtrst64
    .type vmxPtrst64, @function
vmxPtrst64:
    movl %edi, %edi
    vmptrst (%rdi)
    RESULT_AND_RETURN
    .size vmxPtrst64, . - vmxPtrst64

/* vmxRead64(field, u64* value): *value is written only on success. */
    .global vmxRead64
    .type vmxRead64, @function
vmxRead64:
    movl %edi, %edi
    movl %esi, %esi
    vmread %rdi, %rax
    jbe 1f
    movq %rax, (%rsi)
    movl $1, %eax
    ret
1:  xorl %eax, %eax
    ret
    .size vmxRead64, . - vmxRead64

/* vmxWrite64(field, const u64* value) */
    .global vmxWrite64
    .type vmxWrite64, @function
vmxWrite64:
    movl %edi, %edi
    movl %esi, %esi
    vmwrite (%rsi), %rdi
    RESULT_AND_RETURN
    .size vmxWrite64, . - vmxWrite64

/* vmxInvept64(type, descriptor), vmxInvvpid64(type, descriptor) */
    .global vmxInvept64
    .type vmxInvept64, @function
vmxInvept64:
    movl %edi, %edi
    movl %esi, %esi
    invept (%rsi), %rdi
    RESULT_AND_RETURN
    .size vmxInvept64, . - vmxInvept64

    .global vmxInvvpid64
    .type vmxInvvpid64, @function
vmxInvvpid64:
    movl %edi, %edi
    movl %esi, %esi
    invvpid (%rsi), %rdi
    RESULT_AND_RETURN
    .size vmxInvvpid64, . - vmxInvvpid64

    .code32
    .section .note.GNU-stack, "", @progbits
