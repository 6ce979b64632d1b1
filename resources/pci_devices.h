// The PCI device table: one record per function found by the bus scan,
// sorted by bus, device and function, with its copy of configuration space,
// BARs, capabilities, owner and interrupt data; and the few system-wide PCI
// facts (the hypervisor's own function and window, the lowest PCI memory
// address, the VIA bridge mark, the PCI BIOS answer).
#pragma once

#include "kernel/types.h"

// ---- Record fields ---------------------------------------------------------------

constexpr u8 kPciOwnerNone = 255;
constexpr u8 kPciOwnerSplit = 254;  // bridge whose devices decide, or a shared controller
constexpr u8 kPciUndecided = 255;   // interrupt kind and mode before assignment
constexpr u8 kPciNoIrq = 255;

constexpr u32 kPciCapCount = 32;
constexpr u8 kPciCapPowerManagement = 1;
constexpr u8 kPciCapMsi = 5;
constexpr u8 kPciCapExpress = 16;
constexpr u8 kPciCapMsix = 17;

constexpr u32 kPciBarCount = 6;
constexpr u16 kPciCfgBar0 = 0x10;
constexpr u16 kPciCfgBridgeBuses = 0x18;  // primary, secondary, subordinate bus
constexpr u16 kPciCfgCapPointer = 0x34;
constexpr u16 kPciCfgInterruptLine = 0x3C;
constexpr u32 kPciBarIo = 1u << 0;
constexpr u32 kPciBarTypeMask = 0x6;  // memory BAR type bits 2:1
constexpr u32 kPciBarType64 = 0x4;
constexpr u32 kPciBarAddressMask = ~0xFu;
constexpr u32 kPciCommandIo = 1u << 0;
constexpr u32 kPciCommandMemory = 1u << 1;
constexpr u8 kPciHeaderTypeMask = 0x7F;
constexpr u8 kPciHeaderBridge = 1;
constexpr u8 kPciHeaderCardBus = 2;

constexpr u32 kPciFlagHypervisorDriven = 1u << 0;
constexpr u32 kPciFlagNoFlr = 1u << 1;
constexpr u32 kPciFlagHypervisorReserved = 1u << 4;
constexpr u32 kPciFlagMmioThrottle = 1u << 5;
constexpr u32 kPciDefaultFlrWaitMs = 100;

// Device kinds for the IOMMU; 0 means it cannot place the device.
constexpr u32 kPciKindUnplaceable = 0;
constexpr u32 kPciKindConventional = 1;
constexpr u32 kPciKindExpressEndpoint = 2;
constexpr u32 kPciKindHostBridge = 3;
constexpr u32 kPciKindPciBridge = 4;
constexpr u32 kPciKindExpressPort = 5;
constexpr u32 kPciKindExpressToPci = 6;
constexpr u32 kPciKindPciToExpress = 7;
constexpr u32 kPciKindIsaBridge = 8;

struct PciCapSlot {
    u8 present;
    u8 offset;
} __attribute__((packed));

struct PciDevice {
    // The first twelve bytes are copied verbatim into /PCI `_PCI_devices`.
    u8 function;
    u8 device;
    u8 bus;
    u8 keyPad;  // 0: the first word reads as bus << 16 | device << 8 | function
    u8 owner;
    u8 realFunction;
    u8 interruptKind;  // 255 undecided, 0 none, 1 I/O APIC, 2 MSI, 3 8259
    u8 msiOffset;
    u8 p2pBridge;
    u8 cardBusBridge;
    u8 sharedController;
    u8 moreFunctions;
    u8 irq;
    u8 intPin;
    u8 minGrant;
    u8 maxLatency;
    u8 config[256];
    u32 visibilityCount;
    u8* visibility;  // 32-bit pointer in the kernel
    PciCapSlot caps[kPciCapCount];
    u32 barValue[kPciBarCount];
    u32 barSize[kPciBarCount];
    u8 interruptMode;  // 0 none, 1 INTx, 2 MSI, 3 8259, 18 MSI alt, 255 default
    u8 vector;
    u8 msiVector;
    u8 programmedLine;
    u8 routedIrq;
    u8 pmWakeMark;  // 1 between a wake-up and its read-back at an OS reload
    u8 pad0[2];
    u32 deviceKind;
    u32 iommuFlags;
    u32 flrWaitMs;
    u32 flags;
    u8 reserved[8];

    u8 cfg8(u32 offset) const { return config[offset & 0xFF]; }
    u16 cfg16(u32 offset) const { return static_cast<u16>(config[offset & 0xFE] | config[(offset & 0xFE) + 1] << 8); }
    u32 cfg32(u32 offset) const {
        u32 at = offset & 0xFC;
        return static_cast<u32>(config[at]) | static_cast<u32>(config[at + 1]) << 8 |
               static_cast<u32>(config[at + 2]) << 16 | static_cast<u32>(config[at + 3]) << 24;
    }
    void setCfg32(u32 offset, u32 value) {
        u32 at = offset & 0xFC;
        for (u32 i = 0; i < 4; ++i) config[at + i] = static_cast<u8>(value >> (8 * i));
    }
    u16 vendorId() const { return cfg16(0); }
    u16 deviceId() const { return cfg16(2); }
    u8 baseClass() const { return config[0x0B]; }
    u8 subClass() const { return config[0x0A]; }
    u8 progIf() const { return config[0x09]; }
    u8 headerType() const { return static_cast<u8>(config[0x0E] & kPciHeaderTypeMask); }
    u32 key() const { return static_cast<u32>(bus) << 16 | static_cast<u32>(device) << 8 | function; }
} __attribute__((packed));

static_assert(sizeof(PciDevice) == 424, "a PCI device record is 424 bytes");
static_assert(offsetof(PciDevice, owner) == 4, "owner follows the key");
static_assert(offsetof(PciDevice, moreFunctions) == 11, "twelve bytes are the _PCI_devices entry");
static_assert(offsetof(PciDevice, irq) == 12, "IRQ after the _PCI_devices entry");
static_assert(offsetof(PciDevice, config) == 16, "configuration copy at 16");
static_assert(offsetof(PciDevice, visibilityCount) == 272, "visibility after the copy");
static_assert(offsetof(PciDevice, caps) == 280, "capability table at 280");
static_assert(offsetof(PciDevice, barValue) == 344, "BAR values at 344");
static_assert(offsetof(PciDevice, barSize) == 368, "BAR sizes at 368");
static_assert(offsetof(PciDevice, interruptMode) == 392, "interrupt mode at 392");
static_assert(offsetof(PciDevice, deviceKind) == 400, "device kind at 400");
static_assert(offsetof(PciDevice, flags) == 412, "flags at 412");

constexpr u32 pciKey(u8 bus, u8 device, u8 function) {
    return static_cast<u32>(bus) << 16 | static_cast<u32>(device) << 8 | function;
}

// ---- The table ---------------------------------------------------------------------

constexpr u32 kPciTableInitialCapacity = 16;

// Scan-side construction: an empty table with room for 16 records, then
// appends in key order; error 2 when the heap runs out.
u32 pciTableCreate();
u32 pciTableAppend(const PciDevice& record);
u32 pciDeviceCount();
PciDevice* pciDeviceAt(u32 index);  // null at or past the count

u32 pciFindIndex(u32 key);
PciDevice* pciFindDevice(u32 bus, u32 device, u32 function);
bool pciGetBarAddress(const PciDevice* record, u32 bar, u64* address);
bool pciGetBarSize(const PciDevice* record, u32 bar, u64* size);
bool pciFindByClass(u8 baseClass, u32* index, PciDevice** record);
bool pciFindByVendorDevice(u16 vendorId, u16 deviceId, u32* index, u8* bus, u8* device, u8* function);
bool pciFindRecordByVendorDevice(u16 vendorId, u16 deviceId, u32* index, u8* bus, u8* device);
bool pciHasIntPin(u8 bus, u8 device, u8 function, u8 pin);  // function 255: any
u8 pciGetRoutedIrq(u8 bus, u8 device, u8 function);

using PciDeviceCallback = bool (*)(PciDevice* record, void* context);
u32 pciForEachDevice(PciDeviceCallback callback, void* context);
u32 pciForEachDeviceCtx(PciDeviceCallback callback, void* context);

// ---- System-wide facts ------------------------------------------------------------

void pciReserveForHypervisor(u8 bus, u8 device, u8 function);
void pciGetHvFunction(u8* bus, u8* device, u8* function);
void pciSetRange(u32 base, u32 size);
void pciGetRange(u32* base, u32* size);
u32 pciGetLowestMmio();
void pciSetLowestMmio(u32 address);  // lowers it only
bool pciHasViaBridge();
void pciSetViaBridge();
struct PciBiosInfo {
    u32 eax, ebx, ecx, edx, edi;
};
void pciSetBiosInfo(const PciBiosInfo& info);
void pciGetBiosInfo(u32* eax, u32* ebx, u32* ecx, u32* edx, u32* edi);

// ---- Topology and classification ------------------------------------------------

PciDevice* pciFindBridgeToBus(u32 bus);
bool pciBusOnRoot(u32 bus);
bool pciNextBus(u32 bus, u32* next);  // lowest bus above `bus` with a function

struct PciAssignment {
    u8 owner;
    u8 interruptMode;
    bool mmioThrottle;
};
void pciAssignBehindBridge(const PciDevice* bridge, const PciAssignment& assignment);
u32 pciDeviceKind(const PciDevice* record);
bool pciBarsIntact(const PciDevice* record);
bool pciFindFreeIoWindow(u8* device, u16* portBase);

// Memory the hypervisor's drivers let the device read or write, by class; the
// drivers register their listers (any may be absent). Each lister gets room
// for `*count` regions and sets it to the number written.
struct PciDmaListers {
    bool (*gpuDmaAreas)(const PciDevice* record, u64* base, u64* size);
    u32 (*usbFrameArea)(u32 ioBase, u64* bases, u64* sizes, u32 count);  // UHCI
    u32 (*ohciDmaAreas)(u64 registers, u64* bases, u64* sizes, u32 count);
    u32 (*ehciDmaAreas)(u64 registers, u64* bases, u64* sizes, u32 count);
    u32 (*xhciDmaAreas)(u64 registers, u32 windowSize, u64* bases, u64* sizes, u32 count);  // windowSize: BAR 0's
    void (*ahciRegions)(const PciDevice* record, u64* bases, u64* sizes, u32* count);
    void (*nvmeRegions)(const PciDevice* record, u64* bases, u64* sizes, u32* count);
};
void pciSetDmaListers(const PciDmaListers* listers);
void pciGetHvDmaRegions(const PciDevice* record, u64* bases, u64* sizes, u32* count);

// Host tests: no table, no hypervisor function, facts back to their initial values.
void pciDevicesReset();
