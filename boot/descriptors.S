/* Interrupt entry stubs, the common entries, the application processors'
   start code and the switches between 32-bit, 64-bit and flat start state.
   The tables these use live in cpu/descriptors.cpp. */

#include "kernel/selectors.h"

#define CR0_PE 0x00000001
#define CR0_NW 0x20000000
#define CR0_CD 0x40000000
#define CR0_PG 0x80000000
#define CR0_START_CLEAR (CR0_CD | CR0_NW | CR0_PG)

#define MSR_EFER 0xC0000080
#define EFER_LME 0x100
#define MSR_APIC_BASE 0x1B
#define APIC_BASE_X2APIC (1 << 10)
#define MSR_X2APIC_ID 0x802

#define EFLAGS_VM 0x20000

/* InterruptFrame, 96 bytes. */
#define FRAME_SIZE 96
#define FRAME_WORDS 24
#define FRAME_APIC_ID 0x00
#define FRAME_EFLAGS 0x44

/* Tss */
#define TSS_ESP0 0x04
#define TSS_SS0 0x08

/* Saved host context of cpuEnterSavedContext, from its saved stack pointer
   upward: frame buffer, GS, FS, ES, DS, push-all block, EFLAGS, return. */

    .text

/* ---------------------------------------------------------------- stubs */

/* One stub: the error code (0 unless the processor pushed one), the vector,
   a jump to the common entry. The encodings are fixed by hand so that every
   stub of vectors 0-127 is 9 bytes and every other one 12, in 32-bit and
   64-bit code alike (push imm8 / imm32, jmp rel32). */
.macro ENTRY_STUB target
    .if stubVector < 128
        .if (stubVector == 8) || ((stubVector >= 10) && (stubVector <= 14)) || (stubVector == 17)
            .byte 0x6A, stubVector          /* push vector */
            .byte 0xE9                      /* jmp rel32 */
            .long \target - (. + 4)
            .byte 0x90, 0x90
        .else
            .byte 0x6A, 0                   /* push 0 */
            .byte 0x6A, stubVector          /* push vector */
            .byte 0xE9
            .long \target - (. + 4)
        .endif
    .else
        .byte 0x6A, 0
        .byte 0x68                          /* push imm32 */
        .long stubVector
        .byte 0xE9
        .long \target - (. + 4)
    .endif
.endm

    .code32
    .balign 16
    .global intStubs32
intStubs32:
    .set stubVector, 0
    .rept 256
    ENTRY_STUB intEntry32
    .set stubVector, stubVector + 1
    .endr
    .size intStubs32, . - intStubs32

    .balign 16
    .global intStubs64
intStubs64:
    .set stubVector, 0
    .rept 256
    ENTRY_STUB intEntry64
    .set stubVector, stubVector + 1
    .endr
    .size intStubs64, . - intStubs64

/* ------------------------------------------------------- 32-bit entry */

    .code32
    .balign 16
    .global intEntry32
    .type intEntry32, @function
intEntry32:
    pushl %gs
    pushl %fs
    pushl %es
    pushl %ds
    pushal
    movl $SEL_DATA, %eax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %gs
    cld
    call cpuReadApicId
    pushl %eax                      /* the frame is complete */
    movl %esp, %ebx
    andl $0xFF, %eax
    movb $0, intSwitchPending(%eax)
    pushl %ebx
    call intDispatch32
    addl $4, %esp

    movl FRAME_APIC_ID(%ebx), %eax
    andl $0xFF, %eax
    cmpb $0, intContextSaved(%eax)
    je intExitToFrame
    cmpb $0, intSwitchPending(%eax)
    je intExitToFrame

    /* A handler ended the saved context: hand its registers to the caller
       of cpuEnterSavedContext and return there. */
    movb $0, intContextSaved(%eax)
    movb $0, intSwitchPending(%eax)
    movl intSavedContextStack(,%eax,4), %edx
    movl (%edx), %edi               /* the caller's frame buffer */
    movl %ebx, %esi
    movl $FRAME_WORDS, %ecx
    rep movsl                       /* while ESP still covers the frame */
    leal 4(%edx), %esp
    popl %gs
    popl %fs
    popl %es
    popl %ds
    popal
    popfl
    ret

    /* EAX = the CPU's slot, EBX = the frame. Returning to virtual-8086 code,
       the next interrupt from it must build its frame at this same place. */
    .global intExitToFrame
intExitToFrame:
    testl $EFLAGS_VM, FRAME_EFLAGS(%ebx)
    jz 1f
    movl intResumeRecord(,%eax,4), %ecx
    testl %ecx, %ecx
    jz 1f
    leal FRAME_SIZE(%ebx), %edx
    movl %edx, TSS_ESP0(%ecx)
    movw $SEL_DATA, TSS_SS0(%ecx)
1:
    leal 4(%ebx), %esp              /* drop the APIC id */
    popal
    popl %ds
    popl %es
    popl %fs
    popl %gs
    addl $8, %esp                   /* vector and error code */
    iretl
    .size intEntry32, . - intEntry32

/* cpuEnterSavedContext(frame): saves the host context, puts the frame on the
   stack and enters it through the exit path above. */
    .global cpuEnterSavedContext
    .type cpuEnterSavedContext, @function
cpuEnterSavedContext:
    pushfl
    cli
    pushal
    pushl %ds
    pushl %es
    pushl %fs
    pushl %gs
    movl 56(%esp), %esi             /* 16 segments + 32 push-all + 4 flags + 4 return */
    pushl %esi
    call cpuReadApicId              /* keeps ESI */
    movl %eax, %edx
    andl $0xFF, %eax
    movl %esp, intSavedContextStack(,%eax,4)
    subl $FRAME_SIZE, %esp
    movl %esp, %edi
    movl $FRAME_WORDS, %ecx
    cld
    rep movsl
    movl %edx, FRAME_APIC_ID(%esp)
    movl %esp, %ebx
    movb $0, intSwitchPending(%eax)
    movb $1, intContextSaved(%eax)
    jmp intExitToFrame
    .size cpuEnterSavedContext, . - cpuEnterSavedContext

/* ------------------------------------------------------- 64-bit entry */

    .code64
    .balign 16
    .global intEntry64
    .type intEntry64, @function
intEntry64:
    pushq %rax
    pushq %rcx
    pushq %rdx
    pushq %rbx
    pushq %rbp
    pushq %rsi
    pushq %rdi
    pushq %r8
    pushq %r9
    pushq %r10
    pushq %r11
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    cld
    movq %rsp, %rbx
    movq %rsp, %rsi                 /* InterruptFrame64 */
    andq $-16, %rsp
    movl $intDispatch64, %edi
    xorl %edx, %edx
    call cpuCall32From64
    movq %rbx, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %r11
    popq %r10
    popq %r9
    popq %r8
    popq %rdi
    popq %rsi
    popq %rbp
    popq %rbx
    popq %rdx
    popq %rcx
    popq %rax
    addq $16, %rsp                  /* vector and error code */
    iretq
    .size intEntry64, . - intEntry64

/* cpuCall32From64: RDI = 32-bit routine, RSI and RDX its two arguments;
   returns its EAX zero-extended. The upper register halves do not survive
   32-bit code, so everything the 64-bit caller keeps is saved here. */
    .global cpuCall32From64
    .type cpuCall32From64, @function
cpuCall32From64:
    pushq %rbx
    pushq %rbp
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    pushq $SEL_CODE32
    movl $1f, %eax
    pushq %rax
    lretq
    .code32
1:
    movl $SEL_DATA, %eax
    movw %ax, %ss
    movw %ax, %ds
    movw %ax, %es
    movl %esp, %ebx
    andl $-16, %esp
    subl $8, %esp
    pushl %edx
    pushl %esi
    call *%edi
    movl %ebx, %esp
    ljmp $SEL_CODE64, $2f
    .code64
2:
    movl %esp, %esp
    movl %eax, %eax
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbp
    popq %rbx
    ret
    .size cpuCall32From64, . - cpuCall32From64

/* ------------------------------------------------ 32-bit to 64-bit calls */

/* Common tail of the calls into 64-bit code: RAX = routine, the stack
   already holds the argument slots. Returns to 32-bit code with EDX:EAX =
   RAX. */
.macro CALL64_AND_RETURN
    call *%rax
    movq %rax, %rdx
    shrq $32, %rdx
    pushq $SEL_CODE32
    movl $3f, %ecx
    pushq %rcx
    lretq
    .code32
3:
    leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
.endm

.macro CALL64_PROLOGUE
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    ljmp $SEL_CODE64, $1f
    .code64
1:
    movl %esp, %esp
    movl %ebp, %ebp
    andq $-16, %rsp
.endm

/* cpuCall64(routine, a1, a2, a3, a4), 32-bit arguments. */
    .code32
    .global cpuCall64
    .type cpuCall64, @function
cpuCall64:
    CALL64_PROLOGUE
    movl 24(%rbp), %eax
    pushq %rax
    movl 20(%rbp), %eax
    pushq %rax
    movl 16(%rbp), %eax
    pushq %rax
    movl 12(%rbp), %eax
    pushq %rax
    movl 12(%rbp), %edi
    movl 16(%rbp), %esi
    movl 20(%rbp), %edx
    movl 24(%rbp), %ecx
    movl 8(%rbp), %eax
    CALL64_AND_RETURN
    .size cpuCall64, . - cpuCall64

/* cpuCall64Vmx(routine, a1, a2, a3, a4), 64-bit arguments. */
    .code32
    .global cpuCall64Vmx
    .type cpuCall64Vmx, @function
cpuCall64Vmx:
    CALL64_PROLOGUE
    pushq 36(%rbp)
    pushq 28(%rbp)
    pushq 20(%rbp)
    pushq 12(%rbp)
    movq 12(%rbp), %rdi
    movq 20(%rbp), %rsi
    movq 28(%rbp), %rdx
    movq 36(%rbp), %rcx
    movl 8(%rbp), %eax
    CALL64_AND_RETURN
    .size cpuCall64Vmx, . - cpuCall64Vmx

/* cpuCall64Wide(routine as 64-bit value, a1, a2, a3, a4). */
    .code32
    .global cpuCall64Wide
    .type cpuCall64Wide, @function
cpuCall64Wide:
    CALL64_PROLOGUE
    pushq 40(%rbp)
    pushq 32(%rbp)
    pushq 24(%rbp)
    pushq 16(%rbp)
    movq 16(%rbp), %rdi
    movq 24(%rbp), %rsi
    movq 32(%rbp), %rdx
    movq 40(%rbp), %rcx
    movq 8(%rbp), %rax
    CALL64_AND_RETURN
    .size cpuCall64Wide, . - cpuCall64Wide

/* cpuCall64Efi(routine, a1 .. a6), UEFI x64 convention. */
    .code32
    .global cpuCall64Efi
    .type cpuCall64Efi, @function
cpuCall64Efi:
    CALL64_PROLOGUE
    pushq 52(%rbp)                  /* sixth */
    pushq 44(%rbp)                  /* fifth */
    subq $32, %rsp                  /* shadow area */
    movq 12(%rbp), %rcx
    movq 20(%rbp), %rdx
    movq 28(%rbp), %r8
    movq 36(%rbp), %r9
    movl 8(%rbp), %eax
    CALL64_AND_RETURN
    .size cpuCall64Efi, . - cpuCall64Efi

/* cpuLoadCr3Long: 64-bit routine for cpuCall64(low half, high half). */
    .code64
    .global cpuLoadCr3Long
    .type cpuLoadCr3Long, @function
cpuLoadCr3Long:
    movl %edi, %eax
    shlq $32, %rsi
    orq %rsi, %rax
    movq %rax, %cr3
    ret
    .size cpuLoadCr3Long, . - cpuLoadCr3Long

/* vmxOff64: 64-bit routine for cpuCall64 that leaves VMX operation; 1 when
   VMXOFF succeeded (CF and ZF clear), else 0. */
    .global vmxOff64
    .type vmxOff64, @function
vmxOff64:
    vmxoff
    seta %al
    movzbl %al, %eax
    ret
    .size vmxOff64, . - vmxOff64

/* ------------------------------------------------------ flat restarts */

    .code32
    .global cpuDisablePaging
    .type cpuDisablePaging, @function
cpuDisablePaging:
    movl %cr0, %eax
    andl $~CR0_PG, %eax
    movl %eax, %cr0
    ret
    .size cpuDisablePaging, . - cpuDisablePaging

/* cpuLoadGdtAndSegments(GDT pointer, data selector) */
    .global cpuLoadGdtAndSegments
    .type cpuLoadGdtAndSegments, @function
cpuLoadGdtAndSegments:
    movl 4(%esp), %eax
    lgdt (%eax)
    movl 8(%esp), %eax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %gs
    movw %ax, %ss
    ljmp $SEL_CODE32, $1f
1:
    ret
    .size cpuLoadGdtAndSegments, . - cpuLoadGdtAndSegments

/* cpuTaskCallStub(GDT pointer, IDT pointer) */
    .global cpuTaskCallStub
    .type cpuTaskCallStub, @function
cpuTaskCallStub:
    movl 4(%esp), %eax
    lgdt (%eax)
    movl 8(%esp), %eax
    lidt (%eax)
    lcall $SEL_TASK_CALL, $0
    ret
    .size cpuTaskCallStub, . - cpuTaskCallStub

    .global cpuTaskCallStubValue
    .type cpuTaskCallStubValue, @function
cpuTaskCallStubValue:
    movl $13, %eax
    ret
    .size cpuTaskCallStubValue, . - cpuTaskCallStubValue

/* cpuRestartFromPaging: back to the flat start state and into the CPU's
   entry routine. No stack is needed: apProtectedEntry takes a fresh one. */
    .global cpuRestartFromPaging
    .type cpuRestartFromPaging, @function
cpuRestartFromPaging:
    cli
    movl %cr0, %eax
    andl $~CR0_START_CLEAR, %eax
    movl %eax, %cr0
    lidt nullIdtPointer
    lgdt startGdtPointer
    ljmp $SEL_CODE32, $apProtectedEntry
    .size cpuRestartFromPaging, . - cpuRestartFromPaging

/* cpuRestartFromLongMode (64-bit code). The far transfers go through memory
   operands rather than the stack, which may be a guest's. */
    .code64
    .global cpuRestartFromLongMode
    .type cpuRestartFromLongMode, @function
cpuRestartFromLongMode:
    cli
    lidt nullIdtPointer64(%rip)
    lgdt startGdtPointer64(%rip)
    ljmpl *restartTo64(%rip)
restartIn64:
    movl $SEL_DATA, %eax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %gs
    movw %ax, %ss
    ljmpl *restartToCompat(%rip)
    .code32
restartInCompat:
    movl %cr0, %eax
    andl $~CR0_START_CLEAR, %eax
    movl %eax, %cr0                 /* long mode ends here */
    /* Left set, LME would turn the next PAE paging back into long mode. */
    movl $MSR_EFER, %ecx
    rdmsr
    andl $~EFER_LME, %eax
    wrmsr
    jmp cpuRestartFromPaging
    .size cpuRestartFromLongMode, . - cpuRestartFromLongMode

    .balign 8
restartTo64:
    .long restartIn64
    .short SEL_START_CODE64
    .balign 8
restartToCompat:
    .long restartInCompat
    .short SEL_CODE32
    .balign 8
nullIdtPointer64:
    .short 0
    .quad 0
    .balign 8
startGdtPointer64:
    .short 0x1F
    .long cpuStartGdt, 0

/* ---------------------------------------------------- AP start code */

/* apProtectedEntry: flat segments, the APIC id, the stack of that id, the
   entry routine; halts when any of them is missing or the routine returns. */
    .code32
    .balign 16
    .global apProtectedEntry
    .type apProtectedEntry, @function
apProtectedEntry:
    movl $SEL_DATA, %eax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %gs
    movw %ax, %ss
    movl cpuXapicIdRegister, %eax
    testl %eax, %eax
    jz 1f
    movl (%eax), %eax
    shrl $24, %eax
    jmp 3f
1:
    cmpb $0, cpuX2ApicMode
    je 2f
    /* The boot CPU runs x2APIC, but a CPU fresh from INIT may still be in
       xAPIC mode, where MSR 0x802 faults: read it only in x2APIC mode. */
    movl $MSR_APIC_BASE, %ecx
    rdmsr
    testl $APIC_BASE_X2APIC, %eax
    jz 2f
    movl $MSR_X2APIC_ID, %ecx
    rdmsr
    jmp 3f
2:
    movl $1, %eax
    cpuid
    movl %ebx, %eax
    shrl $24, %eax
3:
    cmpl $255, %eax
    ja 4f
    movl cpuStackTable(,%eax,4), %esp
    testl %esp, %esp
    jz 4f
    movl cpuApEntryRoutine, %ecx
    testl %ecx, %ecx
    jz 4f
    xorl %ebp, %ebp
    pushl $0
    popfl                           /* interrupts off, direction up */
    pushl %eax
    call *%ecx
4:
    cli
    hlt
    jmp 4b
    .size apProtectedEntry, . - apProtectedEntry

/* apTrampoline: 16-bit, entered by the start-up IPI at offset 0 with
   CS = page / 16. Everything it reads is addressed relative to its own start,
   so the copy works at any page below 1 MB. */
    .code16
    .balign 16
    .global apTrampoline
apTrampoline:
    cli
    cld
    movw %cs, %ax
    movw %ax, %ds
    lidtl (trampNullIdt - apTrampoline)
    lgdtl (trampGdtPointer - apTrampoline)
    movl %cr0, %eax
    andl $~CR0_START_CLEAR, %eax
    orl $CR0_PE, %eax
    movl %eax, %cr0
    ljmpl $SEL_CODE32, $apProtectedEntry
    .balign 4
trampGdtPointer:
    .short 0x17
    .long cpuStartGdt
    .balign 4
trampNullIdt:
    .short 0
    .long 0
    .global apTrampolineEnd
apTrampolineEnd:
    .code32

/* ---------------------------------------------------------------- data */

    .section .rodata
    .balign 8
nullIdtPointer:
    .short 0
    .long 0
    .balign 8
    .global startGdtPointer
startGdtPointer:
    .short 0x17
    .long cpuStartGdt

    .section .note.GNU-stack, "", @progbits
