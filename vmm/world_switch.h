// What the VMX and SVM world switches share: the byte offsets of the guest
// register slots, which the assembly stubs address, and the choice between
// an access class that executes the instructions in place and one that runs
// them through the 64-bit mode switch.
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

#ifndef __ASSEMBLER__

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
