// The record keeper of the xHCI sharing part that device set-up needs: the
// list of xHCI controllers that the hypervisor drives itself to share their
// ports between operating systems.
#pragma once

#include "kernel/types.h"

struct PciDevice;

constexpr u16 kXhciVendorAmd = 0x1022;

// A controller driven by the hypervisor; its owner stays 255 (the ports,
// not the controller, are given to operating systems).
struct XhciSharedController {
    u64 registers;  // BAR 0
    u32 registerSize;
    u8 bus, device, function;
    u8 owner;
    u8 irq;  // the device record's interrupt data
    u8 interruptKind;
    u8 msiVector;
};

constexpr u32 kXhciMaxShared = 4;
constexpr u8 kXhciOwnerNone = 255;

// Enters the controller in the list; a controller already listed, or one
// beyond the list's room, is ignored. 0, or 1 when it was not entered.
u32 xhciAddController(u64 bar0, u32 bar0Size, u8 bus, u8 device, u8 function, const PciDevice* interruptData);
u32 xhciSharedCount();
const XhciSharedController* xhciSharedAt(u32 index);  // null at or past the count

// Host tests: an empty list.
void xhciShareReset();
