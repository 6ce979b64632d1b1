// The IOMMU front end: the enable decision, the vendor operations, the DMA
// domains, the device records and the checks that keep one requester id
// from serving two owners.
#include "resources/iommu.h"

#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "kernel/stop.h"
#include "resources/iommu_amd.h"
#include "resources/iommu_vtd.h"
#include "resources/pci_devices.h"

namespace {

// Decides whether DMA remapping runs, chooses a driver by CPU vendor and keeps the domain owners
// and device records both drivers share. iommuInit lets the driver fill the ops table.
// iommuApplyQuirks then hands each PCI device to that table, from which the drivers come back to
// iommuPlaceFunction and iommuAddRequesterId for the common policy. The resulting records are
// judged per bridge before iommuEnable is due. Later calls depend on the enabled flag and on which
// slots are filled, so the order is detect, init, apply, enable.
constexpr u32 kLocTrustedBoot = 0x0407A001;
constexpr u32 kLocNoVendor = 0x0407A002;
constexpr u32 kLocNoEnable = 0x0407A003;
constexpr u32 kLocNoSetupOs = 0x0407A004;
constexpr u32 kLocNoRecord = 0x0407A005;
constexpr u32 kLocRecordTable = 0x0407A006;
constexpr u32 kLocNoRecords = 0x0407A007;
constexpr u32 kLocBridgeConflict = 0x0407A008;
constexpr u32 kLocOsKey = 0x0407A009;
constexpr u32 kLocRecordDevice = 0x0407A00A;

constexpr u8 kIommuOsLevels = 4;
constexpr u32 kLineSize = 160;

// New rows go before the closing zero row: the search in iommuQuirkKind stops at the first row
// whose vendor or device id is 0.
const IommuQuirk kQuirks[] = {
    {0x1B4B, 0x9120, kIommuQuirkFunction1Alias}, {0x1B4B, 0x9123, kIommuQuirkFunction1Alias},
    {0x1B4B, 0x9130, kIommuQuirkFunction1Alias}, {0x1B4B, 0x9172, kIommuQuirkFunction1Alias},
    {0x1B4B, 0x917A, kIommuQuirkFunction1Alias}, {0x1B4B, 0x9182, kIommuQuirkFunction1Alias},
    {0x1B4B, 0x91A0, kIommuQuirkFunction1Alias}, {0x1B4B, 0x9230, kIommuQuirkFunction1Alias},
    {0x1C28, 0x0122, kIommuQuirkFunction1Alias}, {0, 0, 0},
};

// The AMD entry gets its routines when that driver joins the build; until
// then an AMD machine has no IOMMU here.
const IommuVendor kBuiltInVendors[] = {
    {kCpuVendorIntel, intelIommuParseDmar, intelIommuInit},
    {kCpuVendorAmd, amdIommuParseIvrs, amdIommuInit},
};

// Holds the configured value, so anything but 0 means on. iommuInit puts it back to 0 when the
// vendor set-up fails, which turns the later entry points into no-ops.
u32 enabled;
bool detected;  // the ACPI start found the vendor's table
IommuOps ops;
IommuContext context;
IommuHooks hooks{};
const IommuVendor* vendors = kBuiltInVendors;
u32 vendorCount = sizeof(kBuiltInVendors) / sizeof(kBuiltInVendors[0]);

// Heap array owned here. Bridge links are pointers into this same array, so moving it means
// rewriting them, and a record pointer held across iommuAddRecord may dangle.
IommuDeviceRecord* records;
u32 recordCount;
u32 recordCapacity;

const IommuVendor* vendorOf(u32 cpuVendor) {
    for (u32 i = 0; i < vendorCount; ++i)
        if (vendors[i].cpuVendor == cpuVendor) return &vendors[i];
    return nullptr;
}

bool protectionOff(const PciDevice* device) {
    return device != nullptr && (device->iommuFlags & kIommuDeviceProtectionOff) != 0;
}

// Owners below 254 are boot-CPU APIC ids; 254 (split) and 255 (none) belong to no OS, and their
// devices are placed in the hypervisor's domain.
bool hasOsOwner(const PciDevice* device) { return device != nullptr && device->owner < kIommuOwnerSplit; }

bool sameRequester(const PciDevice* a, const PciDevice* b) {
    return a->bus == b->bus && a->device == b->device && a->function == b->function;
}

// Records no error when nothing matches, so internal callers can probe with it; iommuFindRecord
// adds the error for outside callers.
IommuDeviceRecord* lookup(u8 bus, u8 device, u8 function) {
    for (u32 i = 0; i < recordCount; ++i) {
        const PciDevice* d = records[i].device;
        if (d != nullptr && d->bus == bus && d->device == device && d->function == function) return &records[i];
    }
    return nullptr;
}

// Clearing the lowest set bit leaves 0 only for a single bit: 0100 & 0011 is 0, while 0110 & 0101
// is 0100. The empty set is excluded separately because it would pass that test too.
bool exactlyOne(u64 set) { return set != 0 && (set & (set - 1)) == 0; }

// Doubles the table; the bridge links move along with the records.
u32 growRecords() {
    const u32 capacity = recordCapacity == 0 ? kIommuRecordInitialCapacity : recordCapacity * 2;
    // Capacities run 16, 32 and so on up to 65536, which is the number of bus, device and function
    // combinations in one segment (256 * 32 * 8). As records are merged per requester id, a valid
    // table needs no more.
    if (capacity > 0x10000) return errSet(kErrNotEnoughMemory, kLocRecordTable, recordCapacity);
    IommuDeviceRecord* fresh = static_cast<IommuDeviceRecord*>(malloc(capacity * sizeof(IommuDeviceRecord)));
    if (fresh == nullptr) return errSet(kErrNotEnoughMemory, kLocRecordTable, capacity);
    memset(fresh, 0, capacity * sizeof(IommuDeviceRecord));
    for (u32 i = 0; i < recordCount; ++i) {
        fresh[i] = records[i];
        // Carries the link over by index: a link to records + 3 becomes fresh + 3. It has to
        // happen before the old array is freed, since the subtraction needs the old base.
        if (records[i].bridge != nullptr) fresh[i].bridge = fresh + (records[i].bridge - records);
    }
    free(records);
    records = fresh;
    recordCapacity = capacity;
    return 0;
}

// The OS a device's requested domains name in the bridge listing: the first
// domain it did not join for another device, or one of its own OS.
u32 listedOsOf(const IommuDeviceRecord& r) {
    const u32 ownOs = hasOsOwner(r.device) ? partitionIdOfCpu(r.device->owner) : kOsNoId;
    u32 first = kIommuDomainFree;
    for (u32 d = 0; d < kIommuDomainCount; ++d) {
        if ((r.requested & iommuDomainBit(d)) == 0) continue;
        if (first == kIommuDomainFree) first = d;
        // With domains 2 and 3 requested and 2 in joinedFor, domain 2 is passed over unless its
        // owner is ownOs, and the owner of 3 is returned. If no domain qualifies, the lowest
        // requested one is used.
        if ((r.joinedFor & iommuDomainBit(d)) == 0 || context.domainOwner[d] == ownOs) return context.domainOwner[d];
    }
    return first == kIommuDomainFree ? kIommuDomainFree : context.domainOwner[first];
}

// Prints the devices behind the bridge, then returns the error for iommuCheckBridges to pass on.
// The bridge argument must be the table element itself, not a copy, because its address is
// compared with the records' links.
u32 bridgeConflict(const IommuDeviceRecord& bridge, bool bridgeOff) {
    const PciDevice* b = bridge.device;
    logPrint(0, "Failed to initialize the IOMMU.\n");
    if (bridgeOff) {
        logPrint(0,
                 "Either no device or all devices behind PCIe-to-PCI bridge %u/%02u/%u\nhave to be configured with "
                 "'%s' set to 1:\n",
                 b->bus, b->device, b->function, kIommuDisableKey);
    } else {
        logPrint(0, "Devices behind PCIe-to-PCI bridge %u/%02u/%u have to be assigned to the same OS:\n", b->bus,
                 b->device, b->function);
    }
    for (u32 i = 0; i < recordCount; ++i) {
        const IommuDeviceRecord& r = records[i];
        if (r.bridge != &bridge || r.device == nullptr) continue;
        char line[kLineSize];
        int n = snprintf(line, sizeof(line), "  Device %3u/%02u/%u is assigned to OS %u", r.device->bus,
                         r.device->device, r.device->function, listedOsOf(r));
        // snprintf returns the length it wanted, which can exceed the buffer. The tests of at
        // against the buffer size keep the suffixes from being written beyond its end.
        u32 at = n > 0 ? static_cast<u32>(n) : 0;
        if ((r.flags & kIommuRecordTopByte) != 0 && at < sizeof(line))
            at += static_cast<u32>(snprintf(line + at, sizeof(line) - at, " Log device"));
        if (protectionOff(r.device) && at < sizeof(line))
            at += static_cast<u32>(snprintf(line + at, sizeof(line) - at, " %s", kIommuDisableKey));
        logPrint(0, "%s\n", line);
    }
    logPrint(0, "Please refer to user manual and check configuration file.\n");
    return errSet(kErrIommu, kLocBridgeConflict, b->bus, b->device, b->function);
}

// Carries the error out of the device walk, whose callback can only return a bool.
struct QuirkWalk {
    u32 error;
};

// Places the device first and its function 1 alias second. On failure the error is stored in the
// walk record and false is returned, so iommuApplyQuirks can report it.
bool addOneDevice(PciDevice* device, void* argument) {
    QuirkWalk* walk = static_cast<QuirkWalk*>(argument);
    u32 error = ops.addDevice(ops.context, 0, device);
    if (error != 0) {
        walk->error = error;
        return false;
    }
    if (iommuQuirkKind(device->vendorId(), device->deviceId()) != kIommuQuirkFunction1Alias ||
        ops.addRequester == nullptr)
        return true;
    logPrintNoScreen("IOMMU: Applying fix for PCI device 0x%04X/0x%04X (%u/%u/%u).\n", device->vendorId(),
                     device->deviceId(), device->bus, device->device, device->function);
    // A device without an OS owner lives in the hypervisor's domain, and so
    // does its alias.
    const u16 domain = hasOsOwner(device) ? iommuDomainOfOs(ops.context, partitionIdOfCpu(device->owner))
                                          : kIommuDomainHypervisor;
    // The alias is always function 1, whatever function the device has: 3/0/0 also gets an entry
    // for 3/0/1, in the same domain as its owner.
    error = ops.addRequester(ops.context, 0, device->bus, device->device, 1, domain);
    if (error != 0) {
        walk->error = error;
        return false;
    }
    return true;
}

}  // namespace

// ---- Quirks ------------------------------------------------------------------------

const IommuQuirk* iommuQuirkTable() { return kQuirks; }

u32 iommuQuirkKind(u16 vendorId, u16 deviceId) {
    for (const IommuQuirk* q = kQuirks; q->vendorId != 0 && q->deviceId != 0; ++q)
        if (q->vendorId == vendorId && q->deviceId == deviceId) return q->kind;
    return 0;
}

// ---- Services and state ------------------------------------------------------------

void iommuSetHooks(const IommuHooks* newHooks) { hooks = newHooks != nullptr ? *newHooks : IommuHooks{}; }

bool iommuIsEnabled() { return enabled != 0; }
IommuOps* iommuGetOps() { return &ops; }
IommuContext* iommuGetContext() { return &context; }

void iommuReset() {
    enabled = 0;
    detected = false;
    memset(&ops, 0, sizeof(ops));
    memset(&context, 0, sizeof(context));
    hooks = IommuHooks{};
    // Pointer, count and capacity are cleared together, so the next iommuAddRecord finds count
    // equal to capacity and allocates a new table.
    free(records);
    records = nullptr;
    recordCount = 0;
    recordCapacity = 0;
    vendors = kBuiltInVendors;
    vendorCount = sizeof(kBuiltInVendors) / sizeof(kBuiltInVendors[0]);
    intelIommuReset();
    amdIommuReset();
}

// The table is not copied, so it must stay valid until it is replaced or reset. The count is
// ignored when the table is null.
void iommuSetVendors(const IommuVendor* table, u32 count) {
    vendors = table != nullptr ? table : kBuiltInVendors;
    vendorCount = table != nullptr ? count : sizeof(kBuiltInVendors) / sizeof(kBuiltInVendors[0]);
}

// ---- Detection and set-up ----------------------------------------------------------

bool iommuDetect() {
    const IommuVendor* vendor = vendorOf(cpuGetVendor());
    // An unknown CPU vendor or an empty parse slot counts as not detected. The result is only
    // stored for iommuIsDetected; iommuInit does not consult it.
    detected = vendor != nullptr && vendor->parse != nullptr && vendor->parse();
    logPrintNoScreen(detected ? "IOMMU detected\n" : "IOMMU not detected\n");
    return detected;
}

bool iommuIsDetected() { return detected; }

u32 iommuInit() {
    enabled = 0;
    regReadDword(kIommuSystemPath, kIommuKey, &enabled);
    if (enabled == 0) {
        // An IOMMU switched off by configuration is a success, except when the hook reports
        // trusted boot, which requires it. An absent hook counts as no trusted boot.
        if (hooks.tbootPresent == nullptr || !hooks.tbootPresent()) return 0;
        logPrint(0, "Trusted boot: %s has to be configured.\n", kIommuKey);
        logPrint(0, "Please enable %s in configuration file.\n", kIommuKey);
        return errSet(kErrIommu, kLocTrustedBoot);
    }
    // Slots the driver leaves unfilled must be null, because the callers test them before use. The
    // context pointer is part of the cleared table and is therefore set afterwards.
    memset(&ops, 0, sizeof(ops));
    memset(&context, 0, sizeof(context));
    // After the memset an entry of 0 would pass for a domain owned by OS 0, so the free marker has
    // to be written before the vendor set-up or iommuDomainOfOs looks at the table.
    for (u32 d = 0; d < kIommuLastOsDomain + 1; ++d) context.domainOwner[d] = kIommuDomainFree;
    ops.context = &context;
    logPrint(5, "Init IOMMU\n");

    const IommuVendor* vendor = vendorOf(cpuGetVendor());
    const u32 error = vendor != nullptr && vendor->init != nullptr ? vendor->init(&ops)
                                                                   : errSet(kErrIommu, kLocNoVendor, cpuGetVendor());
    if (error == 0) return 0;
    logPrint(3, "IOMMU configured but not present or disabled in BIOS.\n");
    logPrintNoScreen("Support for device memory protection and physical memory relocation disabled.\n");
    // The error still reaches the caller, but with the flag at 0 the enable, OS set-up and quirk
    // steps return success without doing anything, so start-up can go on without the IOMMU.
    enabled = 0;
    // No operation of a failed set-up may answer for the IOMMU later.
    memset(&ops, 0, sizeof(ops));
    ops.context = &context;
    return error;
}

// Devices without an OS owner, or whose owner has no OS number, are left as they are. The record's
// requested set must already be filled in, because it is copied into the disabled set below.
void iommuReadOsKeys(IommuDeviceRecord* record) {
    if (record == nullptr || !hasOsOwner(record->device)) return;
    const u32 osNumber = partitionIdOfCpu(record->device->owner);
    if (osNumber == kOsNoId) return;
    char path[16];
    snprintf(path, sizeof(path), "/OS/%u", osNumber);
    if (regExists(path, kIommuKey)) {
        logPrint(0, "ERROR: Key '%s' is set for OS %u.\nPlease use '%s' instead.\n", kIommuKey, osNumber,
                 kIommuDisableKey);
        errSet(kErrIommuKeyMisplaced, kLocOsKey, osNumber);
        sysStopCpu();
    }
    u32 disable = 0;
    regReadDword(path, kIommuDisableKey, &disable);
    if (disable == 0) return;
    record->disabled |= record->requested;
    // The flag is set on the PciDevice rather than on the record, so placement, propagation and
    // the bridge check can all read it through protectionOff.
    record->device->iommuFlags |= kIommuDeviceProtectionOff;
}

u32 iommuApplyQuirks() {
    if (enabled == 0) return 0;
    if (ops.addDevice != nullptr) {
        QuirkWalk walk{0};
        pciForEachDevice(addOneDevice, &walk);
        // A device that could not be placed fails the set-up whatever the
        // bridge check says later.
        if (walk.error != 0) return walk.error;
        // 0xFF in bus or device means that no hypervisor function was reported. Otherwise its
        // requester id goes into the pass-through domain.
        u8 bus = 0xFF, device = 0xFF, function = 0xFF;
        pciGetHvFunction(&bus, &device, &function);
        if (bus != 0xFF && device != 0xFF && ops.addRequester != nullptr) {
            const u32 error = ops.addRequester(ops.context, 0, bus, device, function, kIommuDomainHypervisor);
            if (error != 0) return error;
        }
    }
    // Runs last because it judges the domain sets that all the additions above have built up.
    return ops.checkBridges != nullptr ? ops.checkBridges(ops.context) : 0;
}

// With the IOMMU off there is nothing to enable and the call succeeds; an enabled IOMMU whose
// driver left the slot empty is an error. iommuSetupOs follows the same rule.
u32 iommuEnable() {
    if (enabled == 0) return 0;
    if (ops.enable == nullptr) return errSet(kErrIommu, kLocNoEnable);
    return ops.enable(ops.context);
}

u32 iommuSetupOs(u8 bootApicId, u64 root, u8 levels) {
    if (enabled == 0) return 0;
    if (ops.setupOs == nullptr) return errSet(kErrIommu, kLocNoSetupOs, bootApicId);
    return ops.setupOs(ops.context, bootApicId, root, levels);
}

// Depends on the filled slot alone, not on the enabled flag; iommuProtectsOs adds that test.
bool iommuQueryCapability(u32 kind) { return ops.query != nullptr && ops.query(kind); }

bool iommuCheckOsIsolation(u32 osNumber) { return enabled != 0 && iommuOsDomainExclusive(osNumber); }

// Reads the final sets, so it is meaningful only after iommuPropagateDomains has run. Asking about
// an OS without a domain allocates one, and an OS that owns no recorded device counts as
// exclusive.
bool iommuOsDomainExclusive(u32 osNumber) {
    const u16 domain = iommuDomainOfOs(&context, osNumber);
    if (domain == kIommuNoDomain) return false;
    for (u32 i = 0; i < recordCount; ++i) {
        const IommuDeviceRecord& r = records[i];
        if (!hasOsOwner(r.device) || partitionIdOfCpu(r.device->owner) != osNumber) continue;
        // For domain 3 the final set must be exactly 8. A set of 12 (domains 2 and 3) fails, and
        // so does 2, the hypervisor's domain given to a device with protection off.
        if (r.final != iommuDomainBit(domain)) return false;
    }
    return true;
}

void iommuShutdown() {
    if (enabled != 0 && ops.shutdown != nullptr) ops.shutdown(ops.context);
}

u32 iommuPollFaults() { return enabled != 0 && ops.pollFaults != nullptr ? ops.pollFaults(ops.context) : 0; }

void iommuOsSetupHook() {}

// ---- Domains -----------------------------------------------------------------------

u16 iommuDomainOfOs(IommuContext* ctx, u32 osNumber) {
    // Numbers from 0xFFFE up are the reserved and free markers. Let through, 0xFFFF would match
    // the first free entry as if that OS owned it.
    if (ctx == nullptr || osNumber >= kIommuDomainReserved) return kIommuNoDomain;
    // The whole range is searched for an existing owner before a free entry is taken; otherwise an
    // OS could end up with two domains. Domains 2 to 62 leave room for 61 systems.
    for (u16 d = kIommuFirstOsDomain; d <= kIommuLastOsDomain; ++d)
        if (ctx->domainOwner[d] == osNumber) return d;
    for (u16 d = kIommuFirstOsDomain; d <= kIommuLastOsDomain; ++d) {
        if (ctx->domainOwner[d] != kIommuDomainFree) continue;
        ctx->domainOwner[d] = static_cast<u16>(osNumber);
        return d;
    }
    return kIommuNoDomain;
}

u16 iommuDomainOwner(const IommuContext* ctx, u16 domain) {
    return ctx != nullptr && domain < kIommuDomainCount ? ctx->domainOwner[domain] : kIommuDomainFree;
}

void iommuReserveDomains(IommuContext* ctx) {
    if (ctx == nullptr) return;
    // Has to come after iommuInit has filled the table with free markers, that is from the vendor
    // set-up, or the marks would be overwritten.
    ctx->domainOwner[0] = kIommuDomainReserved;
    ctx->domainOwner[kIommuDomainHypervisor] = kIommuDomainReserved;
}

// ---- Device records ----------------------------------------------------------------

IommuDeviceRecord* iommuFindRecord(u16 segment, u8 bus, u8 device, u8 function) {
    IommuDeviceRecord* r = segment == 0 ? lookup(bus, device, function) : nullptr;
    if (r == nullptr) errSet(kErrIommu, kLocNoRecord, bus, device, function);
    return r;
}

u32 iommuRecordCount() { return recordCount; }

IommuDeviceRecord* iommuRecordAt(u32 n) { return n < recordCount ? &records[n] : nullptr; }

// On a merge the existing record keeps its device, unit and bridge, and the caller's device
// pointer is not stored. A caller that allocated the device can tell by the unchanged record
// count. The final set is not merged, as iommuPropagateDomains computes it.
u32 iommuAddRecord(const IommuDeviceRecord& record) {
    if (record.device == nullptr) return errSet(kErrIommu, kLocRecordDevice);
    for (u32 i = 0; i < recordCount; ++i) {
        IommuDeviceRecord& r = records[i];
        if (r.device == nullptr || !sameRequester(r.device, record.device)) continue;
        r.flags |= record.flags & kIommuRecordTopByte;
        r.joinedFor |= record.joinedFor;
        r.requested |= record.requested;
        r.disabled |= record.disabled;
        return 0;
    }
    if (recordCount == recordCapacity) {
        const u32 error = growRecords();
        if (error != 0) return error;
    }
    records[recordCount++] = record;
    return 0;
}

// Both records must exist already, otherwise the link is silently not made. A record is never
// linked to itself.
void iommuLinkBridge(const PciDevice* device, const PciDevice* bridge) {
    if (device == nullptr || bridge == nullptr) return;
    IommuDeviceRecord* r = lookup(device->bus, device->device, device->function);
    IommuDeviceRecord* b = lookup(bridge->bus, bridge->device, bridge->function);
    if (r != nullptr && b != nullptr && r != b) r->bridge = b;
}

void iommuPropagateDomains() {
    // Flags go up to the bridges in a pass of their own. In a single pass, a bridge stored ahead
    // of its device would get its final set before the device's flag reached it.
    for (u32 i = 0; i < recordCount; ++i)
        if (protectionOff(records[i].device) && records[i].bridge != nullptr && records[i].bridge->device != nullptr)
            records[i].bridge->device->iommuFlags |= kIommuDeviceProtectionOff;
    for (u32 i = 0; i < recordCount; ++i)
        records[i].final = protectionOff(records[i].device) ? iommuDomainBit(kIommuDomainHypervisor)
                                                            : records[i].requested;
}

u32 iommuCheckBridges(IommuContext* ctx) {
    (void)ctx;
    // Must come first: whether a bridge counts as protection-off below can depend on the flags
    // this passes up from its devices.
    iommuPropagateDomains();
    if (recordCount == 0) return errSet(kErrIommu, kLocNoRecords);
    for (u32 i = 0; i < recordCount; ++i) {
        const IommuDeviceRecord& bridge = records[i];
        if (bridge.device == nullptr || pciDeviceKind(bridge.device) != kPciKindExpressToPci) continue;
        // joinBridge puts the bridge into the domain of each device it is called for, so a single
        // requested domain means there is no second owner to look for.
        if (exactlyOne(bridge.requested)) continue;
        const bool bridgeOff = protectionOff(bridge.device);
        u32 os = kIommuDomainFree;
        bool sound = true;
        for (u32 j = 0; j < recordCount && sound; ++j) {
            const IommuDeviceRecord& r = records[j];
            if (r.bridge != &bridge) continue;
            // Protection behind a bridge is all or nothing: once the bridge is off, one device
            // still under protection is a conflict, and its domains no longer matter.
            if (bridgeOff) {
                sound = protectionOff(r.device);
                continue;
            }
            for (u32 d = 0; d < kIommuDomainCount && sound; ++d) {
                if ((r.requested & iommuDomainBit(d)) == 0) continue;
                // The first requested domain fixes the expected owner and each later one must
                // match it. If domain 2 belongs to OS 0 and domain 3 to OS 1, the second
                // comparison fails. The free marker stands for no owner seen yet.
                if (os == kIommuDomainFree) os = context.domainOwner[d];
                sound = context.domainOwner[d] == os;
            }
        }
        if (!sound) return bridgeConflict(bridge, bridgeOff);
    }
    return 0;
}

// ---- Device placement --------------------------------------------------------------

namespace {

// The bridge that leads to a bus other than 0 joins the domain too; behind a
// PCIe-to-PCI bridge the requester id {secondary bus, 0, 0} carries the DMA
// of the bus as well, unless it is the requester itself.
u32 joinBridge(const IommuPlacementHooks& vendor, u8 bus, u8 device, u8 function, u16 domain, u16 aliasDomain) {
    if (bus == 0) return 0;
    PciDevice* bridge = pciFindBridgeToBus(bus);
    if (bridge == nullptr) return 0;
    // Placing the bridge comes before linking, because iommuLinkBridge needs the bridge's record
    // to exist.
    const u32 error = vendor.placeDevice(domain, bridge);
    if (error != 0) return error;
    // A temporary key is enough, since iommuLinkBridge only compares the three numbers and does
    // not keep the pointer. It looks both records up afresh, so a table moved by placeDevice does
    // no harm.
    PciDevice key{};
    key.bus = bus;
    key.device = device;
    key.function = function;
    iommuLinkBridge(&key, bridge);
    if (pciDeviceKind(bridge) != kPciKindExpressToPci) return 0;
    const u8 secondary = bridge->cfg8(kPciCfgBridgeBuses + 1);
    // The second test also ends the recursion. For 5/03/0 behind a bridge with secondary bus 5,
    // the alias 5/00/0 is added, whose own joinBridge call arrives here and stops.
    if (secondary == 0 || (bus == secondary && device == 0 && function == 0)) return 0;
    return iommuAddRequesterId(vendor, secondary, 0, 0, aliasDomain, false);
}

}  // namespace

// Only conventional functions bring their bridge along, as they can share its requester id; an
// Express endpoint is placed alone. The owner's domain is allocated here if this is its first
// device.
u32 iommuPlaceFunction(const IommuPlacementHooks& vendor, IommuContext* ctx, PciDevice* device) {
    const u16 domain = hasOsOwner(device) ? iommuDomainOfOs(ctx, partitionIdOfCpu(device->owner))
                                          : kIommuDomainHypervisor;
    const u32 kind = pciDeviceKind(device);
    u32 error = 0;
    switch (kind) {
    case kPciKindConventional:
        error = vendor.placeDevice(domain, device);
        if (error == 0) {
            // A protection-off device keeps its bridge's alias out of the OS's domain.
            const u16 alias = protectionOff(device) ? kIommuDomainHypervisor : domain;
            error = joinBridge(vendor, device->bus, device->device, device->function, domain, alias);
        }
        break;
    case kPciKindExpressEndpoint: error = vendor.placeDevice(domain, device); break;
    // Bridges and ports get no entry for their own sake. A bridge is placed by joinBridge when
    // something behind it needs it.
    case kPciKindHostBridge:
    case kPciKindPciBridge:
    case kPciKindExpressPort:
    case kPciKindExpressToPci:
    case kPciKindIsaBridge: break;
    default:
        if (vendor.reportsUnknownKind(device))
            logPrint(3, "IOMMU %3u/%02u/%u: Unknown device type (%u). DMA by this device will be blocked.\n",
                     device->bus, device->device, device->function, kind);
        break;
    }
    // Even when the grants are made after a failure, the placement error is what the caller gets
    // back.
    if (error != 0 && !vendor.grantsAfterFailure) return error;
    vendor.grantRegions(device);
    return error;
}

u32 iommuAddRequesterId(const IommuPlacementHooks& vendor, u8 bus, u8 device, u8 function, u16 domain,
                        bool explicitly) {
    void* unit = nullptr;
    u32 error = vendor.findRequesterUnit(bus, device, function, explicitly, &unit);
    if (error != 0) return error;
    PciDevice* p = static_cast<PciDevice*>(calloc(1, sizeof(PciDevice)));
    if (p == nullptr) return errSet(kErrNotEnoughMemory, vendor.standInMemoryLocation, bus, device, function);
    p->bus = bus;
    p->device = device;
    p->function = function;
    p->realFunction = function;
    const u16 d = iommuEffectiveDomain(domain);
    IommuDeviceRecord r{};
    r.device = p;
    r.unit = unit;
    if (d == kIommuDomainHypervisor) {
        p->owner = kIommuOwnerNone;
        p->iommuFlags |= kIommuDeviceProtectionOff;
    } else {
        // Goes back from domain to OS number to boot APIC id, because device owners are stored as
        // APIC ids. Free and reserved markers are no OS numbers and give no owner.
        const u16 os = iommuDomainOwner(&context, d);
        const u8 apic = os < kIommuDomainReserved ? partitionBootApicOfId(os) : kOsNoApic;
        p->owner = apic == kOsNoApic ? kIommuOwnerNone : apic;
    }
    if (explicitly) {
        // Dropping the owner keeps the OS's keys from applying to this id and leaves it out of
        // iommuOsDomainExclusive.
        r.flags |= kIommuRecordExplicit;
        p->owner = kIommuOwnerNone;
    } else if (device == 0) {
        // The bridge's own id carries the DMA of the devices behind it.
        r.joinedFor = iommuDomainBit(d);
    }
    error = vendor.programRequester(unit, &r, d);
    if (error != 0) {
        free(p);
        return error;
    }
    // Set before iommuReadOsKeys, which copies this set into the disabled one when the OS has
    // protection switched off.
    r.requested = iommuDomainBit(d);
    iommuReadOsKeys(&r);
    const u32 before = recordCount;
    error = iommuAddRecord(r);
    // Merged into an existing record (or not kept): the stand-in is not referenced.
    if (error != 0 || recordCount == before) free(p);
    if (error != 0) return error;
    // The bridge and its alias take the effective domain, so an id that fell back to the
    // hypervisor's domain takes them there too.
    return joinBridge(vendor, bus, device, function, d, d);
}

// ---- Adapters ----------------------------------------------------------------------

u32 iommuSetupOsRecord(const PartitionOs* os, u64 root) {
    if (os == nullptr) return errSet(kErrIommu, kLocNoSetupOs);
    return iommuSetupOs(os->bootCpu, root, kIommuOsLevels);
}

bool iommuLargePages() { return iommuQueryCapability(kIommuCapLargePages); }

// The capability is asked of the driver as a whole, so the answer is the same for every OS and the
// argument is not used.
bool iommuLargePagesForOs(const PartitionOs*) { return iommuQueryCapability(kIommuCapLargePages); }

bool iommuProtectsOs(const PartitionOs*) { return enabled != 0 && iommuQueryCapability(kIommuCapPresent); }

// A null OS counts as not isolated, as does any OS while the IOMMU is off.
bool iommuIsolatesOs(const PartitionOs* os) { return os != nullptr && iommuCheckOsIsolation(os->osNumber); }
