// The guest's general registers, RIP and CR2: the block the world-switch
// stubs load before a VM entry and store after the exit, and the register
// file of the emulated CPU. Slot n is x86 general register n.
#pragma once

#include "kernel/types.h"

enum GuestRegSlot : u32 {
    kGuestRax = 0,
    kGuestRcx = 1,
    kGuestRdx = 2,
    kGuestRbx = 3,
    kGuestRsp = 4,
    kGuestRbp = 5,
    kGuestRsi = 6,
    kGuestRdi = 7,
    kGuestR8 = 8,
    kGuestR15 = 15,
    kGuestRip = 16,
    kGuestCr2 = 17,
    kGuestRegSlots = 18,
};

struct GuestRegs {
    u64 slot[kGuestRegSlots];
};
static_assert(sizeof(GuestRegs) == 18 * 8, "the stubs address the slots as 18 quadwords");

// Slot reg at the operand size (1, 2, 4 or 8 bytes); 0 for a slot past the
// block.
inline u64 guestRegRead(const GuestRegs& regs, u32 reg, u32 size) {
    const u64 value = reg < kGuestRegSlots ? regs.slot[reg] : 0;
    switch (size) {
    case 1: return value & 0xFF;
    case 2: return value & 0xFFFF;
    case 4: return value & 0xFFFFFFFFull;
    default: return value;
    }
}

// Writes the low size bytes of slot reg; a 4-byte write clears the upper
// half when zeroExtend (as a 32-bit destination does in 64-bit mode).
inline void guestRegWrite(GuestRegs& regs, u32 reg, u64 value, u32 size, bool zeroExtend) {
    if (reg >= kGuestRegSlots) return;
    u64& slot = regs.slot[reg];
    switch (size) {
    case 1: slot = (slot & ~0xFFull) | (value & 0xFF); break;
    case 2: slot = (slot & ~0xFFFFull) | (value & 0xFFFF); break;
    case 4:
        if (zeroExtend) slot = 0;
        slot = (slot & ~0xFFFFFFFFull) | (value & 0xFFFFFFFFull);
        break;
    default: slot = value; break;
    }
}
