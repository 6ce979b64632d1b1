// Intel VT-d behind the IOMMU front end: the DMAR table's remapping units and
// reserved regions, one root table per unit with a context table per bus,
// context entries that pass DMA through until the owner OS starts and then
// point at its second-level tables, the grants of firmware-reserved and
// driver memory, the flushes and the fault records.
#pragma once

#include <stddef.h>

#include "cpu/interrupts.h"
#include "kernel/types.h"
#include "resources/iommu.h"

struct PciDevice;

// ---- DMAR table ------------------------------------------------------------------

constexpr u32 kDmarStructuresOffset = 48;
constexpr u32 kDmarMinStructure = 4;  // a structure must be longer than 3 bytes
constexpr u16 kDmarTypeDrhd = 0;
constexpr u16 kDmarTypeRmrr = 1;
constexpr u16 kDmarTypeAtsr = 2;

// Remapping structure header, and the fields of DRHD and RMRR.
constexpr u32 kDmarStructType = 0;
constexpr u32 kDmarStructLength = 2;
constexpr u32 kDrhdFlags = 4;
constexpr u32 kDrhdSegment = 6;
constexpr u32 kDrhdRegisterBase = 8;
constexpr u32 kDrhdScopes = 16;
constexpr u8 kDrhdIncludePciAll = 1u << 0;
constexpr u32 kRmrrSegment = 6;
constexpr u32 kRmrrBase = 8;
constexpr u32 kRmrrLimit = 16;
constexpr u32 kRmrrScopes = 24;
constexpr u32 kAtsrScopes = 8;

// Device scope: {type, length, 2 reserved, enumeration id, start bus, path}.
constexpr u32 kScopeType = 0;
constexpr u32 kScopeLength = 1;
constexpr u32 kScopeEnumerationId = 4;
constexpr u32 kScopeStartBus = 5;
constexpr u32 kScopePath = 6;
constexpr u8 kScopeEndpoint = 1;
constexpr u8 kScopeSubHierarchy = 2;
constexpr u8 kScopeIoApic = 3;
constexpr u8 kScopeHpet = 4;

constexpr u16 kPciCfgSecondaryBus = 0x19;
constexpr u16 kPciCfgSubordinateBus = 0x1A;
constexpr u16 kPciCfgIgdControl = 0x52;  // graphics control of 0/2/0
constexpr u16 kVtdIgdMemoryEnabled = 1u << 11;

// ---- Registers ---------------------------------------------------------------------

constexpr u32 kVtdRegVersion = 0x00;
constexpr u32 kVtdRegCap = 0x08;
constexpr u32 kVtdRegEcap = 0x10;
constexpr u32 kVtdRegGlobalCommand = 0x18;
constexpr u32 kVtdRegGlobalStatus = 0x1C;
constexpr u32 kVtdRegRootTable = 0x20;
constexpr u32 kVtdRegContextCommand = 0x28;
constexpr u32 kVtdRegFaultStatus = 0x34;
constexpr u32 kVtdRegFaultEventControl = 0x38;
constexpr u32 kVtdRegFaultEventData = 0x3C;
constexpr u32 kVtdRegFaultEventAddress = 0x40;
constexpr u32 kVtdRegProtectedMemEnable = 0x64;
constexpr u32 kVtdIotlbRegister = 8;  // offset in the IOTLB block at ECAP.IRO x 16

// CAP.
constexpr u64 kVtdCapNdMask = 0x7;
constexpr u32 kVtdCapSagawShift = 8;
constexpr u64 kVtdCapSagawMask = 0x1F;
constexpr u64 kVtdSagaw3Level = 1u << 1;
constexpr u64 kVtdSagaw4Level = 1u << 2;
constexpr u32 kVtdCapFroShift = 24;
constexpr u64 kVtdCapFroMask = 0x3FF;
constexpr u64 kVtdCap1GbPages = 1ull << 35;
constexpr u32 kVtdCapNfrShift = 40;
constexpr u64 kVtdCapNfrMask = 0xFF;
constexpr u64 kVtdCapDrainWrites = 1ull << 54;
constexpr u64 kVtdCapDrainReads = 1ull << 55;
// ECAP.
constexpr u64 kVtdEcapPassThrough = 1ull << 6;
constexpr u32 kVtdEcapIroShift = 8;
constexpr u64 kVtdEcapIroMask = 0x3FF;

// Global command and status.
constexpr u32 kVtdGcmdTranslation = 1u << 31;
constexpr u32 kVtdGcmdRootPointer = 1u << 30;
constexpr u32 kVtdGcmdWriteBufferFlush = 1u << 27;
// Status bits that are commands to repeat, not settings to keep: a write of
// the status back to the command register drops them.
constexpr u32 kVtdGstsOneShot = (1u << 30) | (1u << 29) | (1u << 27) | (1u << 24);

constexpr u64 kVtdContextInvalidateGlobal = 0xA000000000000000ull;
constexpr u64 kVtdIotlbInvalidateGlobal = 0x9000000000000000ull;
constexpr u64 kVtdIotlbDrainWrites = 1ull << 48;
constexpr u64 kVtdIotlbDrainReads = 1ull << 49;
constexpr u64 kVtdInvalidateBusy = 1ull << 63;

constexpr u32 kVtdFaultOverflow = 1u << 0;
constexpr u32 kVtdFaultPending = 1u << 1;
constexpr u32 kVtdFaultIndexShift = 8;
constexpr u32 kVtdFaultStatusClearAll = 0x17F;
constexpr u32 kVtdFaultRecordSize = 16;
constexpr u32 kVtdFaultBitHigh = 1u << 31;   // bit 127 in the top dword
constexpr u32 kVtdFaultReadHigh = 1u << 30;  // bit 126
constexpr u32 kVtdFaultReasonReported = 32;  // reasons from here on are not printed
constexpr u32 kVtdFaultEventMask = 0x80000000u;
constexpr u32 kVtdFaultEventAddressBase = 0xFEE00000u;
constexpr u32 kVtdFaultEventDestShift = 12;
constexpr u32 kVtdPmenEnable = 1u << 31;
constexpr u32 kVtdPmenStatus = 1u << 0;

// Bounded waits: 1000 polls 10 us apart.
constexpr u32 kVtdWaitPolls = 1000;
constexpr u32 kVtdWaitStepUs = 10;
// Register blocks beyond this are not believed.
constexpr u32 kVtdMaxRegisterSpan = 0x10000;

// ---- Hardware tables ---------------------------------------------------------------

constexpr u32 kVtdTableSize = 4096;
constexpr u32 kVtdEntrySize = 16;
constexpr u64 kVtdTableLow = 0x1000000;
constexpr u64 kVtdTableHigh = 0xFFFFFFFF;
constexpr u64 kVtdPresent = 1u << 0;
constexpr u64 kVtdAddressMask = 0xFFFFFFFFFFFFF000ull;
constexpr u64 kVtdPageTableAddressMask = 0x000FFFFFFFFFF000ull;

// Context entry: translation type in bits 2-3; address width in bits 64-66;
// domain id in bits 72-87.
constexpr u32 kVtdTranslationShift = 2;
constexpr u64 kVtdTranslationMask = 3ull << kVtdTranslationShift;
constexpr u64 kVtdTranslateUntranslated = 0;
constexpr u64 kVtdTranslatePassThrough = 2;
constexpr u32 kVtdDomainShift = 8;  // within the upper quadword
constexpr u64 kVtdAddressWidthMask = 0x7;
constexpr u32 kVtdDomainIdLimit = 1u << 16;

struct VtdContextEntry {
    u64 low;
    u64 high;
};
static_assert(sizeof(VtdContextEntry) == kVtdEntrySize, "a context entry is 128 bits");

constexpr u64 vtdContextLow(u64 translation, u64 table) {
    return kVtdPresent | translation << kVtdTranslationShift | (table & kVtdAddressMask);
}
constexpr u64 vtdContextHigh(u32 levels, u32 domain) {
    return static_cast<u64>((levels - 2) & kVtdAddressWidthMask) | static_cast<u64>(domain & 0xFFFF) << kVtdDomainShift;
}
constexpr u32 vtdContextDomain(const VtdContextEntry& e) {
    return static_cast<u32>(e.high >> kVtdDomainShift) & 0xFFFF;
}

// ---- Records -----------------------------------------------------------------------

struct VtdScope {
    u8 enumerationId;
    u8 bus;
    u8 device;
    u8 function;
    VtdScope* next;
};
static_assert(sizeof(void*) != 4 || sizeof(VtdScope) == 8, "scope nodes are 8 bytes");

struct VtdUnit {
    u64 registerBase;
    u16 segment;
    u8 includeAll;
    u8 enablePending;
    u32 blockedCount;
    u64 capability;
    u64 extendedCapability;
    u64 rootTable;
    VtdScope* ioApicScope;
    VtdScope* hpetScope;
    VtdScope* deviceScope;
    u8 levels;
    u8 vector;
    u32 registerSpan;  // what the registers take, whole pages
    u32 domainCount;   // 2^(4 + 2 ND)
    VtdUnit* next;
};

struct VtdRmrr {
    u64 base;
    u64 limit;  // last byte
    u16 segment;
    VtdScope* devices;
    VtdRmrr* next;
};

// Device record flags bytes of this driver.
constexpr u32 kVtdRecordIntelGraphics = 1u << 0;
constexpr u32 kVtdRecordFaultReported = 1u << 8;
constexpr u32 kVtdRecordMisconfigured = 1u << 16;

constexpr u16 kVtdVendorIntel = 0x8086;
constexpr u8 kVtdClassDisplay = 0x03;
constexpr u32 kVtdIgdIds[] = {0x00408086, 0x00428086, 0x00448086, 0x00468086, 0x00628086, 0x006A8086};
constexpr u32 kVtdMaxHvRegions = 64;

// ---- Interfaces --------------------------------------------------------------------

bool intelIommuParseDmar();
u32 intelIommuInit(IommuOps* ops);

// Vendor slots.
u32 intelIommuEnable(IommuContext* context);
u32 intelIommuAddDevice(IommuContext* context, u16 segment, PciDevice* device);
u32 intelIommuAddRequester(IommuContext* context, u16 segment, u8 bus, u8 device, u8 function, u16 domain);
u32 intelIommuSetupOs(IommuContext* context, u8 bootApicId, u64 root, u8 levels);
u32 intelIommuPollFaults(IommuContext* context);
bool intelIommuQuery(u32 kind);

VtdUnit* intelIommuUnitOf(u8 bus, u8 device, u8 function);
u64 intelIommuContextTable(VtdUnit* unit, u8 bus);
u32 intelIommuMapDevice(u16 domain, PciDevice* device);
void intelIommuFlush(VtdUnit* unit);
u32 intelIommuEnableTranslation(VtdUnit* unit);
void intelIommuClearFaults(VtdUnit* unit);
u32 intelIommuFault(VtdUnit* unit, bool fromInterrupt);
HandlerResult intelIommuFaultIrq(InterruptFrame* frame, u32 argument);
u32 intelIommuGrantDeviceRegions(const PciDevice* device);

// The parsed lists (empty before a successful parse) and the number of
// domain ids every unit supports.
VtdUnit* intelIommuUnits();
VtdRmrr* intelIommuRmrrs();
u32 intelIommuDomainLimit();

// Host tests: forgets the parse and frees the lists.
void intelIommuReset();
