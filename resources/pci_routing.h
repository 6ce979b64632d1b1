// PCI interrupt routing: the entries that say which I/O APIC input (GSI)
// and which PIC-mode IRQ each device pin has, the firmware's $PIR table
// with the Intel and SiS routers behind it, and $PIR tables for guests.
#pragma once

#include "kernel/types.h"

constexpr u8 kPirqUnknown = 255;
constexpr u8 kPirqAllFunctions = 255;
constexpr u32 kPirqNoGsi = 0xFFFFFFFFu;  // an entry's GSI when none is known

struct PirqRoutingEntry {
    PirqRoutingEntry* next;
    u8 bus, device, function;
    u8 present;
    u8 use8259;
    u8 derived;
    u8 shared;
    u8 picIrq;
    u8 pin;   // 0-3: INTA-INTD
    u32 gsi;  // as the firmware gives it (32 bits), kPirqNoGsi when unknown
    u32 possibleIrqs[8];
    u8 edge;
    u8 activeLow;
};

// ---- $PIR layout ----------------------------------------------------------------------

constexpr u32 kPirqSignature = 0x52495024;  // "$PIR"
constexpr u16 kPirqVersion = 0x0100;
constexpr u32 kPirqHeaderSize = 32;
constexpr u32 kPirqSlotSize = 16;
constexpr u32 kPirqOffSize = 6;
constexpr u32 kPirqOffRouterBus = 8;
constexpr u32 kPirqOffRouterDevFn = 9;
constexpr u32 kPirqOffCompatVendor = 12;
constexpr u32 kPirqOffCompatDevice = 14;
constexpr u32 kPirqOffChecksum = 31;
constexpr u32 kPirqSlotBus = 0;
constexpr u32 kPirqSlotDevFn = 1;
constexpr u32 kPirqSlotLink0 = 2;  // link n at 2 + 3n, its bitmap at 3 + 3n
constexpr u32 kPirqSlotNumber = 14;
constexpr u8 kPirqUnusedDevFn = 3;  // guest tables: mark of a free slot entry
constexpr u8 kPirqUsedLink = 0xFF;
constexpr u16 kPirqDefaultCompatVendor = 0x8086;
constexpr u16 kPirqDefaultCompatDevice = 0x122E;

constexpr u32 kErrPirqInvalid = 51;
constexpr u32 kErrPirqRouter = 133;

// ---- Routers -----------------------------------------------------------------------------

constexpr u8 kPirqRouterUnknown = 0;
constexpr u8 kPirqRouterUnsupported = 1;
constexpr u8 kPirqRouterIntel = 2;
constexpr u8 kPirqRouterSis = 3;
constexpr u16 kPirqVendorIntel = 0x8086;
constexpr u16 kPirqVendorSis = 0x1039;
constexpr u16 kPirqDeviceSis = 0x0008;
constexpr u8 kPirqIntelLinks[8] = {0x60, 0x61, 0x62, 0x63, 0x68, 0x69, 0x6A, 0x6B};  // PIRQ A-H
constexpr u8 kPirqIntelFirstGsi = 16;
constexpr u8 kPirqIntelIrqMask = 0x7F;
constexpr u8 kPirqIntelDisable = 0x80;
constexpr u8 kPirqSisFirstLink = 0x41;  // 0x41-0x44: PIRQ A-D
constexpr u8 kPirqSisFirstGsi = 16;

// Parts provided elsewhere; any may be absent (no ACPI routing, bus 0 as the
// only root).
struct PirqHooks {
    bool (*acpiDisable)();  // switches the links off and records the routing
    bool (*acpiLinksFixed)();
    u32 (*rootBuses)(u8* buses, u32 room);
};
void pirqSetHooks(const PirqHooks* hooks);

// ---- Entries -----------------------------------------------------------------------------

bool pirqDisableRouting();
u32 pirqApplyRouting(const PirqRoutingEntry& entry);
PirqRoutingEntry* pirqFindEntry(u8 bus, u8 device, u8 function, u8 pin);
PirqRoutingEntry* pirqFirstEntry();
// *gsi is kPirqUnknown for a GSI the 8-bit interrupt numbers cannot name.
bool pirqUpdateIntLine(u8 bus, u8 device, u8 function, u8 pin, u8* line, u8* gsi);
u32 pirqRouteFromTable();
u32 pirqWalkBus(u8 bus, u8 parentBus, u8 parentDevice, u8 parentFunction, u32 depth = 0);
u32 pirqDeriveEntry(u8 pin, u8 bus, u8 device, u8 function, u8 parentBus, u8 parentDevice, u8 parentFunction);
void pirqMarkShared();
void pirqFixPicIrqs();
u8 pirqRouterType();

// ---- $PIR readers (table null: the firmware's table) ------------------------------------

// The scan's hook: finds and caches the firmware table.
void pirqFindTable();
const u8* pirqGetTable();
u32 pirqValidate(u64 candidate);  // physical address; 0 or error 51
u32 pirqValidateBuffer(const u8* table, u32 room);
bool pirqGetRouterLocation(const u8* table, u8* bus, u8* device, u8* function);
bool pirqGetCompatRouter(const u8* table, u16* vendor, u16* device);
u32 pirqGetSlotCount(const u8* table);
bool pirqGetSlotDevice(const u8* table, u32 n, u8* bus, u8* device);
u8 pirqGetLink(const u8* table, u32 n, u8 pin);
u8 pirqSlotOf(const u8* table, u8 bus, u8 device);  // 0 when no entry
constexpr u32 pirqEntryOffset(u32 n) { return (n + 2) * kPirqSlotSize; }

// ---- Guest tables -------------------------------------------------------------------------

u32 pirqBuildGuestTable(u8* buffer, u32 size, u8 routerBus, u8 routerDevFn, u16 compatVendor, u16 compatDevice);
u32 pirqBuildLinks(u8* table, u8 bus, u8 device, u8 slot);
u32 pirqBuildEntry(u8* table, u8 bus, u8 device, u8 pin, u8 link, u16 irqBitmap);
void pirqClearLinks(u8* table);
void pirqChecksum(u8* table);
u8* pirqFindSlot(u8* table, u8 bus, u8 device);

// Host tests: free the entries, forget the table, the router and the services.
void pirqReset();
