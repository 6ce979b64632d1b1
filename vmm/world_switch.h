// What the VMX and SVM world switches share: the byte offsets of the guest
// register slots and, for the assembly stubs, the saving of the host's
// registers and the moves of the guest's between the slots and the CPU;
// for the C++ side, the choice between an access class that executes the
// instructions in place and one that runs them through the 64-bit mode
// switch.
#pragma once

// Byte offsets into GuestRegs: slot n is general register n, 8 bytes each.
#define WS_GUEST_RAX 0x00
#define WS_GUEST_RCX 0x08
#define WS_GUEST_RDX 0x10
#define WS_GUEST_RBX 0x18
#define WS_GUEST_RSP 0x20
#define WS_GUEST_RBP 0x28
#define WS_GUEST_RSI 0x30
#define WS_GUEST_RDI 0x38
#define WS_GUEST_R8 0x40
#define WS_GUEST_R9 0x48
#define WS_GUEST_R10 0x50
#define WS_GUEST_R11 0x58
#define WS_GUEST_R12 0x60
#define WS_GUEST_R13 0x68
#define WS_GUEST_R14 0x70
#define WS_GUEST_R15 0x78
#define WS_GUEST_RIP 0x80
#define WS_GUEST_CR2 0x88

#ifdef __ASSEMBLER__
// clang-format off

// The host registers a stub keeps across the guest's run, pushed on entry and
// popped before the return: only those its caller expects back (cdecl's in
// 32-bit code, System V's in 64-bit code, whose 32-bit caller's trampoline
// keeps the rest). The guest's run changes them all.
.macro WS_HOST_PUSH32
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
.endm

.macro WS_HOST_POP32
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
.endm

.macro WS_HOST_PUSH64
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
.endm

.macro WS_HOST_POP64
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
.endm

// The guest's general registers but RAX and RSP, from and to the GuestRegs
// block at base (a register the moves leave alone). The 32-bit forms move
// the low halves only, so the upper halves and the R8-R15 slots stay as
// they were.
.macro WS_GUEST_LOAD32 base
    movl WS_GUEST_RCX(\base), %ecx
    movl WS_GUEST_RDX(\base), %edx
    movl WS_GUEST_RBX(\base), %ebx
    movl WS_GUEST_RBP(\base), %ebp
    movl WS_GUEST_RSI(\base), %esi
    movl WS_GUEST_RDI(\base), %edi
.endm

.macro WS_GUEST_STORE32 base
    movl %ecx, WS_GUEST_RCX(\base)
    movl %edx, WS_GUEST_RDX(\base)
    movl %ebx, WS_GUEST_RBX(\base)
    movl %ebp, WS_GUEST_RBP(\base)
    movl %esi, WS_GUEST_RSI(\base)
    movl %edi, WS_GUEST_RDI(\base)
.endm

.macro WS_GUEST_LOAD64 base
    movq WS_GUEST_RCX(\base), %rcx
    movq WS_GUEST_RDX(\base), %rdx
    movq WS_GUEST_RBX(\base), %rbx
    movq WS_GUEST_RBP(\base), %rbp
    movq WS_GUEST_RSI(\base), %rsi
    movq WS_GUEST_RDI(\base), %rdi
    movq WS_GUEST_R8(\base), %r8
    movq WS_GUEST_R9(\base), %r9
    movq WS_GUEST_R10(\base), %r10
    movq WS_GUEST_R11(\base), %r11
    movq WS_GUEST_R12(\base), %r12
    movq WS_GUEST_R13(\base), %r13
    movq WS_GUEST_R14(\base), %r14
    movq WS_GUEST_R15(\base), %r15
.endm

.macro WS_GUEST_STORE64 base
    movq %rcx, WS_GUEST_RCX(\base)
    movq %rdx, WS_GUEST_RDX(\base)
    movq %rbx, WS_GUEST_RBX(\base)
    movq %rbp, WS_GUEST_RBP(\base)
    movq %rsi, WS_GUEST_RSI(\base)
    movq %rdi, WS_GUEST_RDI(\base)
    movq %r8, WS_GUEST_R8(\base)
    movq %r9, WS_GUEST_R9(\base)
    movq %r10, WS_GUEST_R10(\base)
    movq %r11, WS_GUEST_R11(\base)
    movq %r12, WS_GUEST_R12(\base)
    movq %r13, WS_GUEST_R13(\base)
    movq %r14, WS_GUEST_R14(\base)
    movq %r15, WS_GUEST_R15(\base)
.endm

// clang-format on
#else

#include "cpu/cpu_ident.h"
#include "emu/guest_regs.h"
#include "kernel/types.h"

static_assert(WS_GUEST_RAX == kGuestRax * 8 && WS_GUEST_RCX == kGuestRcx * 8 && WS_GUEST_RDX == kGuestRdx * 8 &&
                  WS_GUEST_RBX == kGuestRbx * 8 && WS_GUEST_RSP == kGuestRsp * 8 && WS_GUEST_RBP == kGuestRbp * 8 &&
                  WS_GUEST_RSI == kGuestRsi * 8 && WS_GUEST_RDI == kGuestRdi * 8,
              "the stubs' offsets of the general registers");
static_assert(WS_GUEST_R8 == kGuestR8 * 8 && WS_GUEST_R15 == kGuestR15 * 8 && WS_GUEST_R15 - WS_GUEST_R8 == 7 * 8,
              "the stubs' offsets of R8-R15");
static_assert(WS_GUEST_RIP == kGuestRip * 8 && WS_GUEST_CR2 == kGuestCr2 * 8, "the stubs' offsets of RIP and CR2");

// Replaces the access object in slot: the old one goes through its deleting
// destructor, the new one is the LongMode class while EFER.LMA is set and the
// Direct class otherwise. Both classes allocate without throwing, so a failed
// allocation leaves slot null and returns false.
template <class Base, class LongMode, class Direct>
bool worldSwitchSelectAccess(Base*& slot) {
    delete slot;
    slot = nullptr;
    if (cpuIsLongModeActive()) {
        slot = new LongMode;
    } else {
        slot = new Direct;
    }
    return slot != nullptr;
}

#endif
