// The IOMMU front end: whether device DMA is confined at all, the table of
// vendor operations (filled by the Intel or the AMD driver, chosen by the
// processor vendor), the DMA domains (one per operating system, one for the
// hypervisor), the per-requester device records, the device quirk table,
// the rule for devices behind PCIe-to-PCI bridges and the placement policy
// both vendor drivers share.
#pragma once

#include <stddef.h>

#include "kernel/types.h"

struct PciDevice;
struct PartitionOs;

// ---- Codes and constants -----------------------------------------------------------

constexpr u32 kErrIommu = 143;             // no message text
constexpr u32 kErrIommuKeyMisplaced = 12;  // obsolete per-OS key `IOMMU`

constexpr const char* kIommuSystemPath = "/SYSTEM";
constexpr const char* kIommuKey = "IOMMU";
constexpr const char* kIommuDisableKey = "IOMMU_disable";

// Domains: entry d of domainOwner is the OS number owning domain d.
constexpr u32 kIommuDomainCount = 64;
constexpr u16 kIommuDomainFree = 0xFFFF;
// Entries 0 and 1 are taken by the vendor set-up. They get a value no OS
// number can have, so that domain 1 is never mistaken for OS 1's.
constexpr u16 kIommuDomainReserved = 0xFFFE;
constexpr u16 kIommuDomainHypervisor = 1;  // pass-through domain
constexpr u16 kIommuFirstOsDomain = 2;
constexpr u16 kIommuLastOsDomain = 62;
constexpr u16 kIommuNoDomain = 0xFFFF;  // "-1": no id left; stands for domain 1 where a domain is set

constexpr u64 iommuDomainBit(u32 domain) { return domain < kIommuDomainCount ? 1ull << domain : 0; }

// Capability kinds of vendor slot 6.
constexpr u32 kIommuCapPresent = 1;
constexpr u32 kIommuCapLargePages = 2;  // 1 GB pages in the shared second-level tables

// PciDevice::iommuFlags.
constexpr u32 kIommuDeviceProtectionOff = 1u << 0;

// IommuDeviceRecord::flags: the top byte marks a requester id added
// explicitly through vendor slot 3; the other bytes are the vendor's.
constexpr u32 kIommuRecordExplicit = 1u << 24;
constexpr u32 kIommuRecordTopByte = 0xFF000000u;

// Owners of a PciDevice that are no OS.
constexpr u8 kIommuOwnerSplit = 254;
constexpr u8 kIommuOwnerNone = 255;

constexpr u32 kIommuRecordInitialCapacity = 16;

// ---- Vendor operations -------------------------------------------------------------

struct IommuContext {
    u32 word;
    u16 domainOwner[kIommuDomainCount];
};
static_assert(offsetof(IommuContext, domainOwner) == 4 && sizeof(IommuContext) == 132, "IOMMU context layout");

// Eight slots the vendor set-up fills (any may stay empty) and the context.
struct IommuOps {
    u32 (*enable)(IommuContext* context);
    void (*shutdown)(IommuContext* context);
    u32 (*addDevice)(IommuContext* context, u16 segment, PciDevice* device);
    u32 (*addRequester)(IommuContext* context, u16 segment, u8 bus, u8 device, u8 function, u16 domain);
    u32 (*setupOs)(IommuContext* context, u8 bootApicId, u64 root, u8 levels);
    u32 (*pollFaults)(IommuContext* context);
    bool (*query)(u32 kind);
    u32 (*checkBridges)(IommuContext* context);
    IommuContext* context;
};
static_assert(sizeof(void*) != 4 || sizeof(IommuOps) == 36, "eight slots and the context word");

// One vendor driver: parses its firmware table at ACPI start, then sets up
// its units and fills the table at "Init IOMMU".
struct IommuVendor {
    u32 cpuVendor;  // kCpuVendor*
    bool (*parse)();
    u32 (*init)(IommuOps* ops);
};

// ---- Device records ----------------------------------------------------------------

struct IommuDeviceRecord {
    u32 flags;
    u64 joinedFor;  // domains joined on behalf of another device
    u64 requested;  // bit d = domain d
    u64 disabled;   // domains whose OS switched protection off
    u64 final;      // set by iommuPropagateDomains
    u32 vendorWord;
    PciDevice* device;
    IommuDeviceRecord* bridge;  // the PCIe-to-PCI bridge in front, or none
    void* unit;                 // vendor words: the Intel driver keeps its unit here
    u32 vendorExtra;
};

// ---- Quirks ------------------------------------------------------------------------

// The device also issues DMA with the requester id of function 1 of its own
// bus and device.
constexpr u32 kIommuQuirkFunction1Alias = 1;

struct IommuQuirk {
    u16 vendorId;
    u16 deviceId;
    u32 kind;
};
static_assert(sizeof(IommuQuirk) == 8, "a quirk row is two words");

// The table, ended by a row with vendor or device 0.
const IommuQuirk* iommuQuirkTable();
// The kind of the first matching row, 0 when none matches.
u32 iommuQuirkKind(u16 vendorId, u16 deviceId);

// ---- Services ----------------------------------------------------------------------

// What other modules answer; an absent member answers false. Start-up fills
// the table; null empties it again.
struct IommuHooks {
    bool (*tbootPresent)();
};
void iommuSetHooks(const IommuHooks* services);

// ---- Device placement --------------------------------------------------------------

// The placement policy is one for both vendors; the drivers supply the table
// entries through these hooks and call it from their slots 2 and 3.
struct IommuPlacementHooks {
    // Puts one function into a domain (its untranslated entry) and records it.
    u32 (*placeDevice)(u16 domain, PciDevice* device);
    // The unit that translates a requester id, with its tables ready for
    // the entry; 0 or the error.
    u32 (*findRequesterUnit)(u8 bus, u8 device, u8 function, bool explicitly, void** unit);
    // Writes the untranslated entry of the stand-in record's requester id
    // into domain; 0 or the error.
    u32 (*programRequester)(void* unit, IommuDeviceRecord* record, u16 domain);
    // Whether a function of a kind no table can describe gets the warning
    // that its DMA will be blocked.
    bool (*reportsUnknownKind)(const PciDevice* device);
    // Grants the owner OS the memory the function's DMA must reach; the
    // number of regions handled.
    u32 (*grantRegions)(const PciDevice* device);
    // Whether the grants follow a failed placement too.
    bool grantsAfterFailure;
    // Error location recorded when no stand-in can be allocated.
    u32 standInMemoryLocation;
};

// The function into its owner's domain by its device kind; a conventional
// function behind a bridge brings the bridge and the bridge's alias along.
u32 iommuPlaceFunction(const IommuPlacementHooks& vendor, IommuContext* context, PciDevice* device);
// A bare requester id into domain through a stand-in PciDevice; explicitly:
// added through vendor slot 3 (it then belongs to no OS). The bridge in
// front of its bus joins the domain too.
u32 iommuAddRequesterId(const IommuPlacementHooks& vendor, u8 bus, u8 device, u8 function, u16 domain, bool explicitly);
// Domain 0xFFFF ("no id left") stands for the hypervisor's domain.
constexpr u16 iommuEffectiveDomain(u16 domain) { return domain == kIommuNoDomain ? kIommuDomainHypervisor : domain; }

// ---- Interfaces --------------------------------------------------------------------

// ACPI start: the vendor's firmware table; prints "IOMMU detected" or not.
bool iommuDetect();
// What the last detection found.
bool iommuIsDetected();
// "Init IOMMU". 0 also when the IOMMU stays off by configuration.
u32 iommuInit();
bool iommuIsEnabled();
IommuOps* iommuGetOps();
IommuContext* iommuGetContext();

// Applies the owner OS's keys to a record; stops the CPU for the obsolete
// per-OS key `IOMMU`.
void iommuReadOsKeys(IommuDeviceRecord* record);
// Every PCI device into its owner's domain, the quirk aliases, the
// hypervisor's own function, then the bridge check.
u32 iommuApplyQuirks();
u32 iommuEnable();
u32 iommuSetupOs(u8 bootApicId, u64 root, u8 levels);
bool iommuQueryCapability(u32 kind);
bool iommuCheckOsIsolation(u32 osNumber);
bool iommuOsDomainExclusive(u32 osNumber);
void iommuShutdown();
u32 iommuPollFaults();

// The domain of an OS, allocated on first use; kIommuNoDomain when none is left.
u16 iommuDomainOfOs(IommuContext* context, u32 osNumber);
u16 iommuDomainOwner(const IommuContext* context, u16 domain);
// Marks domains 0 and 1 as used (vendor set-ups).
void iommuReserveDomains(IommuContext* context);

// The record of that requester id; none records error 143.
IommuDeviceRecord* iommuFindRecord(u16 segment, u8 bus, u8 device, u8 function);
u32 iommuRecordCount();
IommuDeviceRecord* iommuRecordAt(u32 n);
// Adds a record, or merges it into the one of the same bus, device and
// function (flags top byte, joined and requested sets ORed). Records may
// move when the table grows: hold requester ids, not record pointers,
// across additions. 0 or error 2.
u32 iommuAddRecord(const IommuDeviceRecord& record);
// Links the record of device to the record of the bridge in front of it.
void iommuLinkBridge(const PciDevice* device, const PciDevice* bridge);
void iommuPropagateDomains();
// Vendor slot 7 of both drivers.
u32 iommuCheckBridges(IommuContext* context);
// Called by the vendor OS set-up operations; nothing to do yet.
void iommuOsSetupHook();

// Adapters for the services tables of other modules.
u32 iommuSetupOsRecord(const PartitionOs* os, u64 root);  // 4-level table of the OS's boot CPU
bool iommuLargePages();
bool iommuLargePagesForOs(const PartitionOs* os);
bool iommuProtectsOs(const PartitionOs* os);
bool iommuIsolatesOs(const PartitionOs* os);  // iommuCheckOsIsolation of its number

// Host tests: off, no records, the kernel's services, the built-in vendor table.
void iommuReset();
// Host tests: replaces the vendor drivers (null: the built-in ones).
void iommuSetVendors(const IommuVendor* vendors, u32 count);
