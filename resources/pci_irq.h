// PCI interrupt and resource assignment: routes every function's INTx pin,
// decides its delivery (none, INTx through the I/O APIC or the 8259, MSI),
// checks that functions sharing an IRQ belong to one OS, programs MSI and
// MSI-X, writes the Interrupt Line registers, hands I/O ports and memory
// windows to the owners, publishes each OS's PCI functions in the registry
// and prints the PCI listing.
#pragma once

#include "kernel/types.h"
#include "resources/pci_devices.h"

// ---- Interrupt kinds (PciDevice::interruptKind) ------------------------------------------

constexpr u8 kPciIntNone = 0;
constexpr u8 kPciIntIoApic = 1;
constexpr u8 kPciIntMsi = 2;
constexpr u8 kPciInt8259 = 3;

// ---- Registers --------------------------------------------------------------------------

constexpr u16 kPciCfgInterruptPin = 0x3D;
constexpr u16 kPciCfgBridgeMemory = 0x20;    // memory base (low half) and limit (high half)
constexpr u16 kPciCfgBridgePrefetch = 0x24;  // prefetchable base and limit
constexpr u16 kPciCfgBridgePrefetchBaseHi = 0x28;
constexpr u16 kPciCfgBridgePrefetchLimitHi = 0x2C;
constexpr u16 kPciCfgSecondaryBus = 0x19;
constexpr u16 kPciCommandIntxDisable = 1u << 10;
constexpr u32 kPciBridgeWindowShift = 20;  // window fields count megabytes
constexpr u32 kPciBridgeWindowTypeMask = 0xF;
constexpr u32 kPciBridgeWindow64 = 1;  // prefetchable type nibble: 64-bit window
constexpr u8 kPciNoLine = 255;
constexpr u8 kPciMaxPin = 4;

// ---- Registry -----------------------------------------------------------------------------

constexpr const char* kPciKeyAutoInterruptMode = "auto_interrupt_mode";
constexpr const char* kPciKeyBridgeInterrupt = "bridge_interrupt";
constexpr const char* kPciKeyForcePin = "force_pin_";
constexpr const char* kPciIrqPath = "/IRQ";
constexpr const char* kPciKeyUse8259 = "use_8259";
constexpr const char* kPciKeyDevices = "_PCI_devices";
constexpr const char* kPciKeyMsiIndices = "_MSI_indices";
constexpr const char* kPciKeyMsiBaseIndex = "_MSI_base_index";
constexpr u32 kPciMsiBaseIndex = 128;  // the n-th MSI function has line 0x80 + n
constexpr u16 kPciMsiIndexAbsent = 0xFFFF;

// One entry of /_CORE/xx `_PCI_devices`: the first twelve bytes of a record,
// with the function renumbered for the OS's view and the continuation mark.
struct PciDeviceEntry {
    u8 function;  // 0 for the first entry of a device whose real function is not 0
    u8 device;
    u8 bus;
    u8 zero;
    u8 owner;
    u8 realFunction;
    u8 interruptKind;
    u8 msiOffset;
    u8 p2pBridge;
    u8 cardBusBridge;
    u8 sharedController;
    u8 moreFunctions;  // 1 on the first entry of a device with further entries
} __attribute__((packed));
static_assert(sizeof(PciDeviceEntry) == 12, "a _PCI_devices entry is twelve bytes");
static_assert(offsetof(PciDeviceEntry, owner) == 4 && offsetof(PciDeviceEntry, realFunction) == 5 &&
                  offsetof(PciDeviceEntry, moreFunctions) == 11,
              "entry bytes at the offsets the guests read");

// ---- Services from other modules ------------------------------------------------------------

// A memory window of a PCI root bus, in which BARs that lost their address
// are placed again.
struct PciRootWindow {
    u64 base;
    u64 size;
};
constexpr u32 kPciMaxRootWindows = 16;

// Parts provided elsewhere; any may be absent (no root windows: BARs that
// lost their address stay unplaced).
struct PciIrqHooks {
    // The memory windows recorded for the root bus a bus lies under; the
    // number written, at most room.
    u32 (*rootWindows)(u8 bus, PciRootWindow* windows, u32 room);
};
void pciIrqSetHooks(const PciIrqHooks* hooks);

// ---- Interfaces ---------------------------------------------------------------------------

// The whole assignment; 0 or the error of a port range, a memory range or
// a registry write. An IRQ shared by functions of different OSes stops the CPU.
u32 pciAssignInterrupts();

// Fills IRQ, pin, grant, latency and routed IRQ of the first count records.
void pciResolveIntx(u32 count);
// Whether the function's INTx (function 255: of any function) goes through
// the 8259; switches the function's interrupt mode to 3 when it does.
bool pciSetUse8259(u8 bus, u8 device, u8 function, u8 pin);
// Stops the CPU on an IRQ shared by functions of different OSes or against
// an explicit IRQ assignment; otherwise gives every used IRQ to its owner.
void pciCheckIrqSharing(u32 count, PciDevice* table);
void pciListIrqSharers(u8 irq, u32 count, const PciDevice* table);
u32 pciWriteMsiIndices();
// Write a BAR, read it back and keep what the device holds.
u32 pciSetBar32(PciDevice* record, u32 bar, u32 value);
void pciSetBar64(PciDevice* record, u32 bar, u32 low, u32 high);

// The "PCI devices:" listing with the memory and I/O BARs.
void pciPrintListing();
// The listing's description of a function (at most 31 characters), into
// buffer.
const char* pciDescribe(const PciDevice* record, char* buffer, u32 size);

// Host tests: forget the cached `use_8259` and the services.
void pciIrqReset();
