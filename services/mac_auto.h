// The MAC-auto table: the base MAC address of the virtual network can be
// taken from a real network adapter (/VNET `MAC_number_auto`). The adapters
// recognised are searched in table order, Realtek before Intel.
#pragma once

#include "kernel/types.h"

// One recognised adapter.
struct MacAutoEntry {
    u16 vendorId;
    u16 deviceId;
    u8 bus;
    u8 device;
    u8 function;
    u32 registerBase;  // BAR 0 with bits 0-1 cleared
    u32 oui;           // MAC bytes 0-2, big-endian
    u32 number;        // MAC bytes 3-5, big-endian
};

// Entry k of the recognised adapters, listed at level 5: false when there
// are not more than k of them.
bool macAutoGet(u32* oui, u32* number, u32 k);
