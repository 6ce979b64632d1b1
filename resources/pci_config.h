// PCI configuration access: the six accessors every configuration read and
// write goes through, the choice between the ECAM window and the port pair
// 0xCF8/0xCFC, the lock word the port pair is shared under, and the live
// configuration-space scans used before or beside the device table.
#pragma once

#include "kernel/types.h"

// ---- Configuration mechanism #1 ---------------------------------------------

constexpr u16 kPciAddressPort = 0xCF8;
constexpr u16 kPciDataPort = 0xCFC;  // data bytes at 0xCFC-0xCFF
constexpr u32 kPciDataPortCount = 4;
constexpr u32 kPciAddressEnable = 0x80000000u;
constexpr u32 kPciAddressBusShift = 16;
constexpr u32 kPciAddressDeviceShift = 11;
constexpr u32 kPciAddressFunctionShift = 8;
constexpr u32 kPciAddressRegisterMask = 0xFC;  // ports reach the first 256 bytes only

// ---- ECAM ---------------------------------------------------------------------

constexpr u32 kPciEcamBusShift = 20;
constexpr u32 kPciEcamDeviceShift = 15;
constexpr u32 kPciEcamFunctionShift = 12;
constexpr u32 kPciEcamOffsetMask = 0xFFF;
constexpr u32 kPciEcamBaseAlign = 0x1000;
constexpr u64 kPciEcamBusBytes = 1ull << kPciEcamBusShift;  // 1 MB per bus
// The ECAM window goes to the memory map as device memory without an owner.
constexpr u32 kPciEcamRangeType = 256;
constexpr u8 kPciEcamRangeOsKey = 0xFF;

// ---- Positions ------------------------------------------------------------------

constexpr u32 kPciMaxBus = 255;
constexpr u32 kPciMaxDevice = 31;
constexpr u32 kPciMaxFunction = 7;
constexpr u8 kPciDeviceMask = 0x1F;
constexpr u8 kPciFunctionMask = 0x07;

// ---- Header registers -------------------------------------------------------------

constexpr u16 kPciCfgVendorDevice = 0x00;   // vendor id low, device id high
constexpr u16 kPciCfgCommandStatus = 0x04;  // command low, status high
constexpr u16 kPciCfgClass = 0x08;          // revision, interface, subclass, base class
constexpr u16 kPciCfgHeader = 0x0C;         // cache line, latency, header type, BIST
constexpr u32 kPciHeaderMultiFunction = 1u << 23;
constexpr u32 kPciCommandBusMaster = 1u << 2;
constexpr u32 kPciClassBaseShift = 24;
constexpr u32 kPciClassSubShift = 16;
constexpr u8 kPciClassBridge = 0x06;
constexpr u8 kPciSubclassPciBridge = 0x04;
constexpr u32 kPciAbsent = 0xFFFFFFFFu;

// ---- The port lock ------------------------------------------------------------------

// /PCI `_lock`: shared with the guests through their copy of the registry.
constexpr const char* kPciLockPath = "/PCI";
constexpr const char* kPciLockKey = "_lock";
// Budget 1000 waits of 10 us: a holder that stopped loses the lock after ~10 ms.
constexpr u16 kPciLockBudget = 1000;
// Port-table owner of the configuration ports: the hypervisor.
constexpr u32 kPciPortOwnerHypervisor = 511;

// ---- Accessors ------------------------------------------------------------------------

// Reads of a bus the ECAM window does not cover, or of an access that would
// run past the register space of the function, return all ones; such writes
// are dropped.
u8 pciCfgRead8(u8 bus, u8 device, u8 function, u16 offset);
u16 pciCfgRead16(u8 bus, u8 device, u8 function, u16 offset);
u32 pciCfgRead32(u8 bus, u8 device, u8 function, u16 offset);
void pciCfgWrite8(u8 bus, u8 device, u8 function, u16 offset, u8 value);
void pciCfgWrite16(u8 bus, u8 device, u8 function, u16 offset, u16 value);
void pciCfgWrite32(u8 bus, u8 device, u8 function, u16 offset, u32 value);

// Takes the port lock; the word to hand to pciUnlock, null when the registry
// has no lock word (the access then goes on unlocked).
volatile u32* pciLock();
// Releases it; a null word is ignored, and a word that a guest took over is
// reported once and left alone.
void pciUnlock(volatile u32* word);

// Creates the lock word and decides between ECAM and the ports, once.
u32 pciInitAccess();
// The ECAM base while ECAM is in use, else 0; and the last bus it covers.
u64 pciEcamBase();
u8 pciEcamLastBus();

// The hypervisor's own PCI function is kept by the device table; it installs
// its reader here (bus and device 255 when none). Without a reader there is none.
using PciHvFunctionReader = void (*)(u8* bus, u8* device, u8* function);
void pciSetHvFunctionReader(PciHvFunctionReader reader);

// ---- Live scans ------------------------------------------------------------------------

// The first (bus, device) at or after the given one whose function 0 has that
// vendor and device id; null pointers start at 0/0.
bool pciProbeFindSlot(u16 vendorId, u16 deviceId, u8* bus, u8* device);
// The first function at or after the given position with that base class and
// subclass.
bool pciProbeFindClass(u8 baseClass, u8 subClass, u8* bus, u8* device, u8* function);
// The first present function strictly after the given position; every pointer
// optional (a null input means 0).
bool pciProbeNextFunction(u8* bus, u8* device, u8* function, u16* vendorId, u16* deviceId);
// The first function at or after the given position with that vendor and
// device id; pointers optional.
bool pciProbeFindVendorDevice(u16 vendorId, u16 deviceId, u8* bus, u8* device, u8* function);

// Sets the bus-master bit of a PCI-to-PCI bridge; true when it did.
bool pciBridgeEnableMaster(u8 bus, u8 device, u8 function);

// Host tests: ports only, no cached lock word, no reader, nothing logged yet.
void pciConfigReset();
