// The AMD-V world-switch stubs: VMRUN with the guest's general registers
// moved in and out of the CPU, and VMSAVE/VMLOAD. Each has a 32-bit form and
// a 64-bit form for long mode: VMRUN's enters 64-bit code itself and
// returns to its 32-bit caller; VMSAVE's and VMLOAD's are 64-bit code,
// reached through cpuCall64Wide. The #VMEXIT lands in 64-bit code.
#pragma once

#include "emu/guest_regs.h"
#include "kernel/types.h"

extern "C" {
// RCX, RDX, RBX, RBP, RSI and RDI go in from regs and come back out after
// the #VMEXIT; the 32-bit form moves their low halves only, the 64-bit form
// the whole registers and R8-R15 too. Guest RAX, RSP and RIP live in the
// VMCB. Neither form touches GIF, nor does VMSAVE or VMLOAD.
void svmVmrun32(GuestRegs* regs, u32 vmcb);
// Long mode active: from 32-bit code, with the whole VMCB address.
void svmVmrunLong(GuestRegs* regs, u32 vmcbLow, u32 vmcbHigh);
void svmVmsave32(u32 address);
void svmVmload32(u32 address);
// 64-bit code: (physical address) through cpuCall64Wide.
void svmVmsave64();
void svmVmload64();
}
