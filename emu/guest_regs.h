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
