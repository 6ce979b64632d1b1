// Intel VT-d: the DMAR table read within its Length, one root table per unit,
// context entries per requester, the OS switch to translated entries, the
// grants of reserved regions, flushes with bounded waits and fault records.
#include "resources/iommu_vtd.h"

#include "config/registry.h"
#include "firmware/acpi_tables.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "kernel/stop.h"
#include "kernel/units.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"
#include "memory/paging.h"
#include "resources/pci_config.h"
#include "resources/pci_devices.h"

namespace {

// Reads the ACPI DMAR table into two lists, units and reserved regions, and drives the Intel
// remapping hardware from them. The order of calls matters: the parse fills the lists,
// intelIommuInit gives the units their root tables, devices are then placed with pass-through
// context entries, intelIommuEnable switches translation on where nothing waits, and
// intelIommuSetupOs later points an OS's entries at its page tables. The lists, the shared device
// records and two fields per unit, blockedCount and enablePending, carry the state between these
// steps. A unit that cannot do pass-through keeps translation off until its last waiting entry has
// been switched. Faults are read by interrupt or by polling through the same routine.
constexpr u32 kLocParseMemory = 0x0408A001;
constexpr u32 kLocNoUnits = 0x0408A002;
constexpr u32 kLocUnreachable = 0x0408A003;
constexpr u32 kLocAddressWidth = 0x0408A004;
constexpr u32 kLocVector = 0x0408A005;
constexpr u32 kLocHandler = 0x0408A006;
constexpr u32 kLocRootTable = 0x0408A007;
constexpr u32 kLocRootPointer = 0x0408A008;
constexpr u32 kLocFlushContext = 0x0408A009;
constexpr u32 kLocFlushIotlb = 0x0408A00A;
constexpr u32 kLocFlushWriteBuffer = 0x0408A00B;
constexpr u32 kLocProtectedMemory = 0x0408A00C;
constexpr u32 kLocTranslation = 0x0408A00D;
constexpr u32 kLocNoUnit = 0x0408A00E;
constexpr u32 kLocNoContext = 0x0408A00F;
constexpr u32 kLocGraphics = 0x0408A010;
constexpr u32 kLocDomainId = 0x0408A011;
constexpr u32 kLocRequesterMemory = 0x0408A012;
constexpr u32 kLocOsDomain = 0x0408A013;
constexpr u32 kLocOsTable = 0x0408A014;
constexpr u32 kLocOsLevels = 0x0408A015;

// Set at the very end of a successful parse. The list accessors return null while it is false, so
// a half-built list is not seen through them.
bool parsed;
VtdUnit* units;
VtdRmrr* rmrrs;
// The smallest domain count among the units, lowered by intelIommuInit. An OS uses one domain id
// in all units, so its id must fit the weakest of them.
u32 domainLimit = kVtdDomainIdLimit;

u32 lo(u64 v) { return static_cast<u32>(v); }
u32 hi(u64 v) { return static_cast<u32>(v >> 32); }
// Clears the offset within the page: 0x12345 becomes 0x12000. A range is widened to whole pages
// with this for its start and pageEndOf for its inclusive last byte.
u64 pageDown(u64 v) { return v & ~(kPageSize4K - 1); }
// The end of a range whose last byte is `last`, on a page boundary.
u64 pageEndOf(u64 last) { return pageDown(last) + kPageSize4K; }

// ---- Lists -------------------------------------------------------------------------

void freeScopes(VtdScope* s) {
    // The next pointer is read before the node is freed, since the node cannot be read afterwards.
    // A null list is fine.
    while (s != nullptr) {
        VtdScope* next = s->next;
        free(s);
        s = next;
    }
}

// The heads advance as nodes go, so both lists end up empty and a second call does nothing. It
// clears old results before a new parse and partial ones after a failed parse.
void freeLists() {
    while (units != nullptr) {
        VtdUnit* next = units->next;
        freeScopes(units->ioApicScope);
        freeScopes(units->hpetScope);
        freeScopes(units->deviceScope);
        free(units);
        units = next;
    }
    while (rmrrs != nullptr) {
        VtdRmrr* next = rmrrs->next;
        freeScopes(rmrrs->devices);
        free(rmrrs);
        rmrrs = next;
    }
}

// Pushes at the head, so a list runs in reverse table order. The lookup does not depend on order,
// and duplicates do no harm to it. False means that memory ran out and the list is unchanged.
bool addScope(VtdScope** list, u8 id, u8 bus, u8 device, u8 function) {
    VtdScope* s = static_cast<VtdScope*>(malloc(sizeof(VtdScope)));
    if (s == nullptr) return false;
    *s = VtdScope{id, bus, device, function, *list};
    *list = s;
    return true;
}

// Compares the resolved bus, device and function; the enumeration id plays no part. An empty list
// holds nothing.
bool scopeHolds(const VtdScope* s, u8 bus, u8 device, u8 function) {
    for (; s != nullptr; s = s->next)
        if (s->bus == bus && s->device == device && s->function == function) return true;
    return false;
}

// ---- DMAR parsing ------------------------------------------------------------------

// Which list a scope type goes to; null: walked, not kept.
struct ScopeLists {
    VtdScope** endpoint;
    VtdScope** subHierarchy;
    VtdScope** ioApic;
    VtdScope** hpet;
};

// Every present function of the buses behind a bridge.
bool addSubHierarchy(VtdScope** list, u8 id, u8 bus, u8 device, u8 function) {
    const u32 secondary = pciCfgRead8(bus, device, function, kPciCfgSecondaryBus);
    const u32 subordinate = pciCfgRead8(bus, device, function, kPciCfgSubordinateBus);
    // Both bus numbers are inclusive: secondary 2 and subordinate 4 scan buses 2, 3 and 4. A
    // secondary bus of 0, as on a bridge that was not set up, adds nothing, nor does a secondary
    // above the subordinate.
    for (u32 b = secondary; b <= subordinate && b != 0; ++b)
        for (u32 d = 0; d < 32; ++d)
            for (u32 f = 0; f < 8; ++f) {
                const u8 b8 = static_cast<u8>(b), d8 = static_cast<u8>(d), f8 = static_cast<u8>(f);
                // A configuration read of all ones means that no function answers there.
                if (pciCfgRead32(b8, d8, f8, 0) == 0xFFFFFFFFu) continue;
                if (!addScope(list, id, b8, d8, f8)) return false;
            }
    return true;
}

// The device scopes in [at, end) of the table; false only when memory runs out.
bool walkScopes(u32 table, u32 at, u32 end, const ScopeLists& lists) {
    while (at + kScopePath <= end) {
        const u8 type = acpiTableRead8(table, at + kScopeType);
        const u32 length = acpiTableRead8(table, at + kScopeLength);
        // A scope that does not hold its own header, or runs past its
        // structure, ends the walk of this structure.
        if (length < kScopePath || at + length > end) break;
        // After the fixed header come two bytes per path step, device then function. The length
        // check above keeps the subtraction from wrapping, and an odd trailing byte is dropped. A
        // scope without a path is stepped over and the walk goes on.
        const u32 pairs = (length - kScopePath) / 2;
        if (pairs != 0) {
            const u8 id = acpiTableRead8(table, at + kScopeEnumerationId);
            u8 bus = acpiTableRead8(table, at + kScopeStartBus);
            // All steps but the last name bridges, and the secondary bus of each is the bus of the
            // next step. With start bus 0 and path 1C/0, 0/0, a bridge 0/1C/0 whose secondary bus
            // is 3 leads to function 3/0/0. This relies on the bridges already having their bus
            // numbers.
            for (u32 i = 0; i + 1 < pairs; ++i) {
                const u8 d = static_cast<u8>(acpiTableRead8(table, at + kScopePath + 2 * i) & 0x1F);
                const u8 f = static_cast<u8>(acpiTableRead8(table, at + kScopePath + 2 * i + 1) & 0x7);
                bus = pciCfgRead8(bus, d, f, kPciCfgSecondaryBus);
            }
            // The last step is the function itself, on the bus the bridges led to. The masks keep
            // the 5 device bits and 3 function bits.
            const u8 device = static_cast<u8>(acpiTableRead8(table, at + kScopePath + 2 * (pairs - 1)) & 0x1F);
            const u8 function = static_cast<u8>(acpiTableRead8(table, at + kScopePath + 2 * (pairs - 1) + 1) & 0x7);
            bool ok = true;
            if (type == kScopeEndpoint && lists.endpoint != nullptr) {
                ok = addScope(lists.endpoint, id, bus, device, function);
            } else if (type == kScopeSubHierarchy && lists.subHierarchy != nullptr) {
                ok = addSubHierarchy(lists.subHierarchy, id, bus, device, function);
            } else if (type == kScopeIoApic && lists.ioApic != nullptr) {
                ok = addScope(lists.ioApic, id, bus, device, function);
            } else if (type == kScopeHpet && lists.hpet != nullptr) {
                ok = addScope(lists.hpet, id, bus, device, function);
            }
            if (!ok) return false;
        }
        // The length is at least a scope header here, so the walk moves forward on each round.
        at += length;
    }
    return true;
}

// A structure too short for its fixed part is skipped with true; false means only that memory ran
// out. Units go to one of two lists so that the caller can put the catch-all ones behind the
// others, and within each list table order is kept.
bool parseDrhd(u32 table, u32 at, u32 length, VtdUnit** tail, VtdUnit** includeAllTail) {
    if (length < kDrhdScopes) return true;
    VtdUnit* u = static_cast<VtdUnit*>(malloc(sizeof(VtdUnit)));
    if (u == nullptr) return false;
    // The scope lists must start as null because addScope links to the old head. Zero also stands
    // for no root table, no vector, nothing blocked and no enable pending.
    memset(u, 0, sizeof(*u));
    u->registerBase = acpiTableRead64(table, at + kDrhdRegisterBase);
    u->segment = acpiTableRead16(table, at + kDrhdSegment);
    u->includeAll = (acpiTableRead8(table, at + kDrhdFlags) & kDrhdIncludePciAll) != 0 ? 1 : 0;
    // Linked first, so that a failure below frees it with the rest.
    VtdUnit** into = u->includeAll != 0 ? includeAllTail : tail;
    while (*into != nullptr) into = &(*into)->next;
    *into = u;
    // Endpoints and the functions behind bridges share one list, as intelIommuUnitOf treats them
    // alike. I/O APIC and HPET scopes are kept apart, so they do not take part in the lookup of
    // PCI devices.
    const ScopeLists lists{&u->deviceScope, &u->deviceScope, &u->ioApicScope, &u->hpetScope};
    return walkScopes(table, at + kDrhdScopes, at + length, lists);
}

bool parseRmrr(u32 table, u32 at, u32 length) {
    if (length < kRmrrScopes) return true;
    const u64 base = acpiTableRead64(table, at + kRmrrBase);
    const u64 limit = acpiTableRead64(table, at + kRmrrLimit);
    // The limit is the last byte of the region, not its end. A bad entry is logged and skipped
    // with true, so the remaining structures are still parsed.
    if (limit <= base || limit >= kMemPhysLimit) {
        logPrintNoScreen("IOMMU: BIOS reports invalid reserved memory entry in ACPI DMAR table.\n");
        return true;
    }
    VtdRmrr* r = static_cast<VtdRmrr*>(malloc(sizeof(VtdRmrr)));
    if (r == nullptr) return false;
    *r = VtdRmrr{base, limit, acpiTableRead16(table, at + kRmrrSegment), nullptr, rmrrs};
    // Linked before its scopes are read, so that freeLists also reaches it when the walk below
    // runs out of memory.
    rmrrs = r;
    // The region is widened to whole pages and closed to the operating systems at first. For base
    // 0x7A001800 and limit 0x7A002FFF it covers 0x7A001000 up to 0x7A003000. The owner of a listed
    // device gets access later, in intelIommuGrantDeviceRegions.
    memSetRangeOwner(pageDown(base), pageEndOf(limit) - pageDown(base), kMemTypeDevice, kMemAccessForNoOs);
    const ScopeLists lists{&r->devices, nullptr, nullptr, nullptr};
    return walkScopes(table, at + kRmrrScopes, at + length, lists);
}

// ---- Registers ---------------------------------------------------------------------

u64 regs(const VtdUnit* u) { return lo(u->registerBase); }
// The register helpers use the low 32 bits of the base. intelIommuInit refuses a block that is
// unaligned or too high before its first read, and that check has to stay ahead of any access.
u32 read32(const VtdUnit* u, u32 offset) { return hwPhysRead32(regs(u) + offset); }
u64 read64(const VtdUnit* u, u32 offset) { return hwPhysRead64(regs(u) + offset); }
void write32(const VtdUnit* u, u32 offset, u32 v) { hwPhysWrite32(regs(u) + offset, v); }
void write64(const VtdUnit* u, u32 offset, u64 v) { hwPhysWrite64(regs(u) + offset, v); }

// Up to 1000 polls 10 us apart until the test holds.
template <typename Test>
bool waitFor(Test test) {
    for (u32 i = 0; i < kVtdWaitPolls; ++i) {
        if (test()) return true;
        delayUs(kVtdWaitStepUs);
    }
    // One more test after the last delay, so a bit that settled during that delay still counts as
    // success.
    return test();
}

// The command register is written as a whole, so the states that are on must be written again or
// they would be switched off. They come from the status register, without the one-shot bits that
// would repeat an old command. A write-buffer flush with translation on thus writes both bits.
void globalCommand(const VtdUnit* u, u32 bit) {
    write32(u, kVtdRegGlobalCommand, (read32(u, kVtdRegGlobalStatus) & ~kVtdGstsOneShot) | bit);
}

// The capability field holds the count minus one: 0 means one record, 7 means eight. The result is
// therefore at least 1, and the modulo in intelIommuFault cannot divide by zero.
u32 faultRecords(const VtdUnit* u) {
    return static_cast<u32>(((u->capability >> kVtdCapNfrShift) & kVtdCapNfrMask) + 1);
}
// The field counts units of 16 bytes from the register base: 0x22 gives offset 0x220.
u32 faultRecordOffset(const VtdUnit* u) {
    return static_cast<u32>(((u->capability >> kVtdCapFroShift) & kVtdCapFroMask) * 16);
}
// The extended capability places the IOTLB register block in units of 16 bytes, and the invalidate
// register lies kVtdIotlbRegister bytes into it.
u32 iotlbOffset(const VtdUnit* u) {
    return static_cast<u32>(((u->extendedCapability >> kVtdEcapIroShift) & kVtdEcapIroMask) * 16 + kVtdIotlbRegister);
}

bool passThroughSupported(const VtdUnit* u) { return (u->extendedCapability & kVtdEcapPassThrough) != 0; }

// The pages the unit's registers take: the base page, the IOTLB register
// and the fault records.
u32 registerSpanOf(const VtdUnit* u) {
    // The IOTLB register is 64 bits wide, hence the 8. Whichever block ends last sets the span,
    // which is then rounded up to whole pages: an end of 0x1010 gives 0x2000.
    const u64 iotlbEnd = static_cast<u64>(iotlbOffset(u)) + 8;
    const u64 faultEnd = static_cast<u64>(faultRecordOffset(u)) +
                         static_cast<u64>(faultRecords(u)) * kVtdFaultRecordSize;
    u64 end = iotlbEnd > faultEnd ? iotlbEnd : faultEnd;
    if (end < kVtdTableSize) end = kVtdTableSize;
    return static_cast<u32>((end + kPageSize4K - 1) & ~(kPageSize4K - 1));
}

// The interrupt code calls this and unmask with the unit that intelIommuInit registered as the
// object. Both write the whole fault event control register.
u32 mask(u8, u8, void* object, u32) {
    write32(static_cast<VtdUnit*>(object), kVtdRegFaultEventControl, kVtdFaultEventMask);
    return 1;
}
u32 unmask(u8, u8, u32, void* object, u32) {
    write32(static_cast<VtdUnit*>(object), kVtdRegFaultEventControl, 0);
    return 1;
}

// ---- Tables ------------------------------------------------------------------------

u64 newTable() {
    // Returns 0 when no memory is left, and callers test for that. The page is cleared before its
    // address is handed out, because leftover bytes could look like present entries to the unit.
    u64 base = 0;
    if (memReserveRange(kVtdTableLow, kVtdTableHigh, kVtdTableSize, kMemPageOrder, kMemTypePrivate, kMemTopDown,
                        &base) != 0)
        return 0;
    hwPhysFill(base, 0, kVtdTableSize);
    return base;
}

// Eight functions per device, one entry each: device 2, function 1 is entry 17. The same layout
// holds for every context table.
u64 contextEntryAddress(u64 table, u8 device, u8 function) {
    return table + (static_cast<u64>(device & 0x1F) * 8 + (function & 0x7)) * kVtdEntrySize;
}

// The pass-through entry of one function; a unit without pass-through keeps
// its translation off while such entries are waiting for their OS.
u32 writePassThrough(VtdUnit* u, u64 table, u8 device, u8 function, u32 domain) {
    // Checked before anything is written, so a domain that this unit cannot hold leaves the entry
    // and the counters as they were.
    if (domain >= u->domainCount) return errSet(kErrIommu, kLocDomainId, domain, u->domainCount);
    const u64 at = contextEntryAddress(table, device, function);
    // The old entry tells whether this function is already counted as waiting. Placing the same
    // function twice must raise blockedCount once, since intelIommuSetupOs lowers it once.
    const u64 old = hwPhysRead64(at);
    const bool wasWaiting = (old & kVtdPresent) != 0 &&
                            ((old & kVtdTranslationMask) >> kVtdTranslationShift) == kVtdTranslatePassThrough;
    // Such a unit could not serve this entry with translation on. A nonzero blockedCount holds
    // translation back; two waiting functions give 2, and it must reach 0 in intelIommuSetupOs
    // before enablePending is set again.
    if (!passThroughSupported(u)) {
        u->enablePending = 0;
        if (!wasWaiting) ++u->blockedCount;
    }
    // The upper half first: the entry becomes present with its domain.
    hwPhysWrite64(at + 8, vtdContextHigh(u->levels, domain));
    hwPhysWrite64(at, vtdContextLow(kVtdTranslatePassThrough, 0));
    return 0;
}

const IommuDeviceRecord* recordOf(u8 bus, u8 device, u8 function) {
    for (u32 i = 0; i < iommuRecordCount(); ++i) {
        const IommuDeviceRecord* r = iommuRecordAt(i);
        if (r->device != nullptr && r->device->bus == bus && r->device->device == device &&
            r->device->function == function)
            return r;
    }
    return nullptr;
}

bool hasOsOwner(const PciDevice* d) { return d != nullptr && d->owner < kIommuOwnerSplit; }
bool protectionOff(const PciDevice* d) { return d != nullptr && (d->iommuFlags & kIommuDeviceProtectionOff) != 0; }

// Whether the function's DMA will stay untranslated: no OS owner, or its
// OS or its device section switched protection off.
bool staysPassThrough(const PciDevice* d) {
    // The owner and the device flag decide first, so the registry is read only for a device with a
    // known OS.
    if (!hasOsOwner(d) || protectionOff(d)) return true;
    const u32 osNumber = partitionIdOfCpu(d->owner);
    if (osNumber == kOsNoId) return true;
    char path[16];
    snprintf(path, sizeof(path), "/OS/%u", osNumber);
    // Starts at 0, so protection stays on unless the read stores another value.
    u32 disable = 0;
    regReadDword(path, kIommuDisableKey, &disable);
    return disable != 0;
}

bool intelGraphics(const PciDevice* d) {
    return d->vendorId() == kVtdVendorIntel && d->baseClass() == kVtdClassDisplay;
}

// Marks an Intel graphics function, and for 0/2/0 checks that the firmware
// left its memory decoding on; a misconfigured one cannot be protected.
u32 checkGraphics(const PciDevice* tableRecord, const PciDevice* owner, IommuDeviceRecord* r) {
    // The first record says what the hardware at this id is, the second whose settings apply.
    // intelIommuMapDevice passes the same device for both; for an added requester id they can
    // differ, and the first may be null.
    if (tableRecord == nullptr || !intelGraphics(tableRecord)) return 0;
    r->flags |= kVtdRecordIntelGraphics;
    if (tableRecord->bus != 0 || tableRecord->device != 2 || tableRecord->function != 0) return 0;
    const u32 id = pciCfgRead32(0, 2, 0, 0);
    bool listed = false;
    for (u32 known : kVtdIgdIds) listed = listed || id == known;
    // The check concerns only the ids in kVtdIgdIds. An unlisted device, or one with the memory
    // bit set, passes and keeps just the graphics mark.
    if (!listed || (pciCfgRead16(0, 2, 0, kPciCfgIgdControl) & kVtdIgdMemoryEnabled) != 0) return 0;
    // intelIommuSetupOs skips a record with this flag, so its context entry stays pass-through
    // when the OS starts.
    r->flags |= kVtdRecordMisconfigured;
    // A device that would not be translated anyway is let through with a log line. For one that
    // needs protection the error stops the placement before its context entry is written.
    if (staysPassThrough(owner)) {
        logPrint(3, "Buggy BIOS: IGD graphics device misconfigured. IOMMU disabled by configuration.\n");
        return 0;
    }
    logPrint(0, "Buggy BIOS - IGD graphics device misconfigured.\n");
    logPrint(0, "Cannot enable IOMMU.\n");
    return errSet(kErrIommu, kLocGraphics, id);
}

// The unit and the context table of a requester id's bus.
u32 findRequesterUnit(u8 bus, u8 device, u8 function, bool, void** unit) {
    VtdUnit* u = intelIommuUnitOf(bus, device, function);
    if (u == nullptr) return errSet(kErrIommu, kLocNoUnit, bus, device, function);
    // Creates the bus's context table if there is none yet, so a shortage of memory shows up here,
    // before programRequester writes an entry.
    if (intelIommuContextTable(u, bus) == 0) return errSet(kErrIommu, kLocNoContext, bus, device, function);
    *unit = u;
    return 0;
}

// An Intel graphics function with that id makes its requester id checked
// like the function itself.
u32 programRequester(void* unit, IommuDeviceRecord* r, u16 domain) {
    VtdUnit* u = static_cast<VtdUnit*>(unit);
    PciDevice* p = r->device;
    // The check comes before the write, so a failure leaves the context entry untouched. The flush
    // at the end makes the unit drop what it cached for this id.
    u32 error = checkGraphics(pciFindDevice(p->bus, p->device, p->function), p, r);
    if (error == 0) error = writePassThrough(u, intelIommuContextTable(u, p->bus), p->device, p->function, domain);
    if (error != 0) return error;
    intelIommuFlush(u);
    return 0;
}

// The warning about a device of unknown kind goes only to a protected OS.
bool reportsUnknownKind(const PciDevice* d) { return hasOsOwner(d) && !protectionOff(d); }

u32 grantRegions(const PciDevice* d) { return intelIommuGrantDeviceRegions(d); }

// Memory a reserved region names is granted only where it is device or
// firmware memory: a firmware table cannot hand out RAM that has an owner.
void grantReservedRange(u8 owner, u64 start, u64 end) {
    for (const MemRange* n = memGetMap(); n != nullptr; n = n->next) {
        if (n->base != start) continue;
        if (n->type != kMemTypeDevice && n->type != kMemTypeFirmware) return;
        break;
    }
    // If access cannot be set at once, the range is first marked as device memory closed to all
    // operating systems, and the access is then set again on that new range.
    if (memSetOsAccess(start, owner, true, true, false) == 0) return;
    memSetRangeOwner(start, end - start, kMemTypeDevice, kMemAccessForNoOs);
    memSetOsAccess(start, owner, true, true, false);
}

// Takes the same steps as grantReservedRange without looking at the memory type. It serves the
// ranges from pciGetHvDmaRegions.
void grantRange(u8 owner, u64 start, u64 end) {
    if (memSetOsAccess(start, owner, true, true, false) == 0) return;
    memSetRangeOwner(start, end - start, kMemTypeDevice, kMemAccessForNoOs);
    memSetOsAccess(start, owner, true, true, false);
}

// The end is exclusive while a region's limit is its last byte, hence the minus one: 0x1000 to
// 0x3000 is covered by a limit of 0x2FFF. One region must hold the whole range; two adjoining ones
// do not count.
bool coveredByRmrr(const PciDevice* d, u64 base, u64 end) {
    for (const VtdRmrr* r = rmrrs; r != nullptr; r = r->next)
        if (scopeHolds(r->devices, d->bus, d->device, d->function) && base >= r->base && end - 1 <= r->limit)
            return true;
    return false;
}

// Connects the shared placement code to the VT-d routines. That code finds the unit through
// findRequesterUnit and hands it to programRequester as an untyped pointer, so both must agree
// that it is a VtdUnit.
constexpr IommuPlacementHooks placementHooks() {
    IommuPlacementHooks s{};
    s.placeDevice = intelIommuMapDevice;
    s.findRequesterUnit = findRequesterUnit;
    s.programRequester = programRequester;
    s.reportsUnknownKind = reportsUnknownKind;
    s.grantRegions = grantRegions;
    s.grantsAfterFailure = false;
    s.standInMemoryLocation = kLocRequesterMemory;
    return s;
}
const IommuPlacementHooks kPlacement = placementHooks();

}  // namespace

// ---- Lists and queries -------------------------------------------------------------

VtdUnit* intelIommuUnits() { return parsed ? units : nullptr; }
// Null before a successful parse, so a loop over the list simply does nothing.
VtdRmrr* intelIommuRmrrs() { return parsed ? rmrrs : nullptr; }
u32 intelIommuDomainLimit() { return domainLimit; }

void intelIommuReset() {
    freeLists();
    parsed = false;
    domainLimit = kVtdDomainIdLimit;
}

// Builds both lists anew, so earlier pointers to units or regions are invalid after the call.
// Without a table it returns false and records no error; running out of memory records one.
bool intelIommuParseDmar() {
    freeLists();
    parsed = false;
    const u32 table = acpiFindDmar();
    if (table == 0) return false;
    const u32 length = acpiTableLength(table);
    VtdUnit* includeAll = nullptr;
    bool ok = true;
    for (u32 at = kDmarStructuresOffset; ok && at + kDmarMinStructure <= length;) {
        const u32 size = acpiTableRead16(table, at + kDmarStructLength);
        // A size below the minimum, possibly 0, would stall the walk or misread the next header,
        // and one beyond the rest would read past the table. The walk ends there, but what was
        // parsed so far stays valid.
        if (size < kDmarMinStructure || size > length - at) break;
        switch (acpiTableRead16(table, at + kDmarStructType)) {
        case kDmarTypeDrhd: ok = parseDrhd(table, at, size, &units, &includeAll); break;
        case kDmarTypeRmrr: ok = parseRmrr(table, at, size); break;
        // The scopes of this type are walked with no list to go to, so nothing is kept from them.
        case kDmarTypeAtsr:
            ok = walkScopes(table, at + kAtsrScopes, at + size, ScopeLists{nullptr, nullptr, nullptr, nullptr});
            break;
        default: break;
        }
        at += size;
    }
    // Units that name their devices come first, the catch-all ones last.
    VtdUnit** tail = &units;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = includeAll;
    // The catch-all units were joined to the list before this test, so freeLists reaches them too.
    if (!ok) {
        freeLists();
        errSet(kErrNotEnoughMemory, kLocParseMemory);
        return false;
    }
    parsed = true;
    return true;
}

VtdUnit* intelIommuUnitOf(u8 bus, u8 device, u8 function) {
    VtdUnit* catchAll = nullptr;
    for (VtdUnit* u = intelIommuUnits(); u != nullptr; u = u->next) {
        // Only segment 0 is scanned: another segment's unit never owns these ids.
        if (u->segment != 0) continue;
        if (scopeHolds(u->deviceScope, bus, device, function)) return u;
        // A catch-all unit is only remembered, because a unit that names the function wins
        // wherever it stands in the list. Of several catch-all units the first is used, and with
        // neither kind the result is null.
        if (u->includeAll != 0 && catchAll == nullptr) catchAll = u;
    }
    return catchAll;
}

// ---- Unit set-up -------------------------------------------------------------------

u32 intelIommuInit(IommuOps* ops) {
    if (intelIommuUnits() == nullptr) return errSet(kErrIommu, kLocNoUnits);
    iommuReserveDomains(ops != nullptr ? ops->context : nullptr);
    // Reset before the loop, so that a repeated set-up does not inherit a lower limit from the
    // last one.
    domainLimit = kVtdDomainIdLimit;
    const u32 cpu = cpuGetApicId();
    for (VtdUnit* u = units; u != nullptr; u = u->next) {
        // The registers are reached at their 32-bit address: a block the
        // firmware places elsewhere is not touched.
        if ((u->registerBase & (kPageSize4K - 1)) != 0 || u->registerBase > kVtdTableHigh - kVtdMaxRegisterSpan) {
            logPrint(5, "\n");
            return errSet(kErrIommu, kLocUnreachable, hi(u->registerBase), lo(u->registerBase));
        }
        const u32 version = read32(u, kVtdRegVersion);
        u->capability = read64(u, kVtdRegCap);
        u->extendedCapability = read64(u, kVtdRegEcap);
        // Reads of all ones mean that nothing answers at this address, and the fields decoded
        // below would be meaningless.
        if (version == 0xFFFFFFFFu || u->capability == ~0ull || u->extendedCapability == ~0ull) {
            logPrint(5, "\n");
            return errSet(kErrIommu, kLocUnreachable, lo(u->registerBase));
        }
        const u32 nd = static_cast<u32>(u->capability & kVtdCapNdMask);
        // The field encodes 2^(4 + 2n) domains: 0 gives 16, 2 gives 256, 5 gives 16384. From 6
        // upwards the general limit is used.
        u->domainCount = nd >= 6 ? kVtdDomainIdLimit : 1u << (4 + 2 * nd);
        if (u->domainCount < domainLimit) domainLimit = u->domainCount;
        const u64 sagaw = (u->capability >> kVtdCapSagawShift) & kVtdCapSagawMask;
        // Four levels are preferred where the unit offers both. The choice goes into each context
        // entry and decides whether intelIommuSetupOs has to descend into the OS's table.
        if ((sagaw & kVtdSagaw4Level) != 0) {
            u->levels = 4;
        } else if ((sagaw & kVtdSagaw3Level) != 0) {
            u->levels = 3;
        } else {
            return errSet(kErrIommu, kLocAddressWidth, lo(sagaw));
        }
        u->registerSpan = registerSpanOf(u);
        if (u->registerSpan > kVtdMaxRegisterSpan) return errSet(kErrIommu, kLocUnreachable, u->registerSpan);

        // The fault interrupt is set up only if the OS on this CPU is virtualized. Otherwise
        // faults are picked up by intelIommuPollFaults.
        const PartitionOs* os = partitionOsOfCpu(cpu);
        if (os != nullptr && os->virtualized != 0) {
            u->vector = irqAllocLowVector(u);
            if (u->vector == 0) return errSet(kErrIommu, kLocVector);
            // The controller and the handler are registered before the unit learns its vector, so
            // an interrupt finds both in place. The handler gets the unit's address as a 32-bit
            // argument, which requires the unit record to lie below 4 GB.
            irqRegisterController(u->vector, u, 0, mask, unmask, nullptr, nullptr);
            const intHandlerRecord handler{intelIommuFaultIrq,
                                           static_cast<u32>(reinterpret_cast<uintptr_t>(u)),
                                           0,
                                           kIntFilterAny,
                                           kIntFilterAny,
                                           nullptr};
            if (intAddHandler(u->vector, &handler) != 0) return errSet(kErrIommu, kLocHandler, u->vector);
            // The unit raises a fault as a message interrupt: the data register carries the
            // vector, the address register the APIC id of the CPU running this code.
            write32(u, kVtdRegFaultEventData, u->vector);
            write32(u, kVtdRegFaultEventAddress, kVtdFaultEventAddressBase | cpu << kVtdFaultEventDestShift);
        }

        u->rootTable = newTable();
        if (u->rootTable == 0) return errSet(kErrIommu, kLocRootTable);
        // Writing the address alone has no effect; the unit takes it over with the root pointer
        // command and confirms that in its status. The table is still empty, and translation is
        // not switched on here.
        write64(u, kVtdRegRootTable, u->rootTable);
        globalCommand(u, kVtdGcmdRootPointer);
        if (!waitFor([u] { return (read32(u, kVtdRegGlobalStatus) & kVtdGcmdRootPointer) != 0; }))
            return errSet(kErrIommu, kLocRootPointer, lo(u->registerBase));
        memSetRangeOwner(u->registerBase, u->registerSpan, kMemTypeDevice, kMemAccessForNoOs);
        // Translation is wanted but not yet on. writePassThrough takes this back for a unit that
        // must wait.
        u->enablePending = 1;
    }
    if (ops != nullptr) {
        ops->enable = intelIommuEnable;
        ops->shutdown = nullptr;
        ops->addDevice = intelIommuAddDevice;
        ops->addRequester = intelIommuAddRequester;
        ops->setupOs = intelIommuSetupOs;
        ops->pollFaults = intelIommuPollFaults;
        ops->query = intelIommuQuery;
        ops->checkBridges = iommuCheckBridges;
    }
    return 0;
}

// ---- Flushes and translation -------------------------------------------------------

void intelIommuFlush(VtdUnit* u) {
    if (u == nullptr) return;
    // Writes the processor caches back first, so that a unit which does not snoop them reads the
    // new table entries from memory.
    hwWbinvd();
    // The context cache goes before the IOTLB. In the other order the IOTLB could be filled again
    // from an old context entry. A timeout is recorded as an error, but the remaining flushes
    // still run.
    write64(u, kVtdRegContextCommand, kVtdContextInvalidateGlobal);
    if (!waitFor([u] { return (read64(u, kVtdRegContextCommand) & kVtdInvalidateBusy) == 0; }))
        errSet(kErrIommu, kLocFlushContext, lo(u->registerBase));
    u64 iotlb = kVtdIotlbInvalidateGlobal;
    // Draining in-flight reads and writes is requested only where the capability register offers
    // it.
    if ((u->capability & kVtdCapDrainWrites) != 0) iotlb |= kVtdIotlbDrainWrites;
    if ((u->capability & kVtdCapDrainReads) != 0) iotlb |= kVtdIotlbDrainReads;
    const u32 at = iotlbOffset(u);
    write64(u, at, iotlb);
    if (!waitFor([u, at] { return (read64(u, at) & kVtdInvalidateBusy) == 0; }))
        errSet(kErrIommu, kLocFlushIotlb, lo(u->registerBase));
    globalCommand(u, kVtdGcmdWriteBufferFlush);
    if (!waitFor([u] { return (read32(u, kVtdRegGlobalStatus) & kVtdGcmdWriteBufferFlush) == 0; }))
        errSet(kErrIommu, kLocFlushWriteBuffer, lo(u->registerBase));
}

u32 intelIommuEnableTranslation(VtdUnit* u) {
    // A result of 0 does not mean that translation is on: a unit with waiting entries, or with
    // nothing pending, is left alone.
    if (u == nullptr || u->blockedCount != 0 || u->enablePending == 0) return 0;
    globalCommand(u, kVtdGcmdTranslation);
    if (!waitFor([u] { return (read32(u, kVtdRegGlobalStatus) & kVtdGcmdTranslation) != 0; }))
        return errSet(kErrIommu, kLocTranslation, lo(u->registerBase));
    // Cleared only after the unit confirmed, so after a timeout a later call tries again.
    u->enablePending = 0;
    return 0;
}

void intelIommuClearFaults(VtdUnit* u) {
    const u32 top = faultRecordOffset(u) + 12;
    // The fault bit sits in the top dword of a 16-byte record and is cleared by writing it as 1.
    write32(u, top, read32(u, top) | kVtdFaultBitHigh);
    write32(u, kVtdRegFaultStatus, kVtdFaultStatusClearAll);
}

u32 intelIommuEnable(IommuContext*) {
    if (intelIommuUnits() == nullptr) return errSet(kErrIommu, kLocNoUnits);
    for (VtdUnit* u = units; u != nullptr; u = u->next) {
        memMapIdentityUncached(pageDown(u->registerBase), u->registerSpan);
        intelIommuClearFaults(u);
        write32(u, kVtdRegFaultEventControl, 0);
        // Firmware can leave the protected memory regions on, and these block DMA whatever the
        // context entries say. The status bit shows when the unit has really let go of them.
        write32(u, kVtdRegProtectedMemEnable, read32(u, kVtdRegProtectedMemEnable) & ~kVtdPmenEnable);
        if (!waitFor([u] { return (read32(u, kVtdRegProtectedMemEnable) & kVtdPmenStatus) == 0; }))
            return errSet(kErrIommu, kLocProtectedMemory, lo(u->registerBase));
        if (u->blockedCount == 0) intelIommuFlush(u);
    }
    u32 error = 0;
    // A second pass, so that no unit translates before all of them have got through the
    // preparation above. The first error ends it, and pending faults are still read afterwards.
    for (VtdUnit* u = units; u != nullptr && error == 0; u = u->next) {
        intelIommuFlush(u);
        error = intelIommuEnableTranslation(u);
    }
    intelIommuPollFaults(nullptr);
    return error;
}

// ---- Context tables and devices ----------------------------------------------------

u64 intelIommuContextTable(VtdUnit* u, u8 bus) {
    if (u == nullptr || u->rootTable == 0) return 0;
    // The bus number is the index into the root table. A bus gets its context table on first use,
    // and later functions on that bus share it.
    const u64 entry = u->rootTable + static_cast<u64>(bus) * kVtdEntrySize;
    const u64 root = hwPhysRead64(entry);
    if ((root & kVtdPresent) != 0) return root & kVtdAddressMask;
    const u64 table = newTable();
    if (table == 0) return 0;
    // The upper half is written first, so the entry is complete when the present bit appears. The
    // table behind it was already cleared by newTable.
    hwPhysWrite64(entry + 8, 0);
    hwPhysWrite64(entry, table | kVtdPresent);
    intelIommuFlush(u);
    return table;
}

u32 intelIommuMapDevice(u16 domain, PciDevice* device) {
    if (device == nullptr) return errSet(kErrIommu, kLocNoUnit);
    VtdUnit* u = intelIommuUnitOf(device->bus, device->device, device->function);
    if (u == nullptr) return errSet(kErrIommu, kLocNoUnit, device->bus, device->device, device->function);
    const u64 table = intelIommuContextTable(u, device->bus);
    if (table == 0) return errSet(kErrIommu, kLocNoContext, device->bus, device->device, device->function);
    IommuDeviceRecord r{};
    r.device = device;
    r.unit = u;
    const u32 d = iommuEffectiveDomain(domain);
    u32 error = checkGraphics(device, device, &r);
    // Any error up to here returns without adding a record. The record comes last because
    // intelIommuSetupOs expects a written context entry behind it.
    if (error == 0) error = writePassThrough(u, table, device->device, device->function, d);
    if (error != 0) return error;
    r.requested = iommuDomainBit(d);
    iommuReadOsKeys(&r);
    intelIommuFlush(u);
    return iommuAddRecord(r);
}

u32 intelIommuAddDevice(IommuContext* context, u16, PciDevice* device) {
    if (device == nullptr) return errSet(kErrIommu, kLocNoUnit);
    return iommuPlaceFunction(kPlacement, context, device);
}

u32 intelIommuAddRequester(IommuContext*, u16, u8 bus, u8 device, u8 function, u16 domain) {
    return iommuAddRequesterId(kPlacement, bus, device, function, domain, true);
}

u32 intelIommuGrantDeviceRegions(const PciDevice* device) {
    // Without an OS owner there is nobody to grant the memory to.
    if (!hasOsOwner(device)) return 0;
    // Counts the ranges that were processed, whether or not the access could be set.
    u32 handled = 0;
    for (const VtdRmrr* r = intelIommuRmrrs(); r != nullptr; r = r->next) {
        if (!scopeHolds(r->devices, device->bus, device->device, device->function)) continue;
        grantReservedRange(device->owner, pageDown(r->base), pageEndOf(r->limit));
        ++handled;
    }
    u64 bases[kVtdMaxHvRegions];
    u64 sizes[kVtdMaxHvRegions];
    // Goes in as the room in the arrays and comes back as the number of ranges. The clamp after
    // the call keeps the loop inside the arrays.
    u32 count = kVtdMaxHvRegions;
    pciGetHvDmaRegions(device, bases, sizes, &count);
    if (count > kVtdMaxHvRegions) count = kVtdMaxHvRegions;
    for (u32 i = 0; i < count; ++i) {
        // Written as a subtraction so that a huge size cannot wrap the sum. It depends on the test
        // before it, which ensures that the base is below the limit.
        if (sizes[i] == 0 || bases[i] >= kMemPhysLimit || sizes[i] > kMemPhysLimit - bases[i]) continue;
        if (coveredByRmrr(device, bases[i], bases[i] + sizes[i])) continue;
        // The minus one turns the end into the last byte that pageEndOf expects. Base 0x10800 with
        // size 0x1000 ends at 0x117FF, so pages 0x10000 up to 0x12000 are granted.
        grantRange(device->owner, pageDown(bases[i]), pageEndOf(bases[i] + sizes[i] - 1));
        ++handled;
    }
    return handled;
}

// ---- Operating systems -------------------------------------------------------------

u32 intelIommuSetupOs(IommuContext* context, u8 bootApicId, u64 root, u8 levels) {
    const u32 osNumber = partitionIdOfCpu(bootApicId);
    const u16 d = osNumber == kOsNoId ? kIommuNoDomain : iommuDomainOfOs(context, osNumber);
    // Tested against the limit shared by all units, before any context entry is changed.
    if (d == kIommuNoDomain || d >= domainLimit) return errSet(kErrIommu, kLocOsDomain, bootApicId, d);
    const u32 cpu = cpuGetApicId();
    for (VtdUnit* u = intelIommuUnits(); u != nullptr; u = u->next) {
        u64 top = root & kVtdPageTableAddressMask;
        u32 level = levels;
        // The unit walks fewer levels: it enters the OS's table below the top.
        while (level > u->levels) {
            const u32 window = memMapPhys(top, kVtdTableSize, cpu);
            if (window == 0) sysStopCpu();
            // Follows the first entry of the table. An OS table of 4 levels on a unit with 3 is
            // replaced by the table behind entry 0, which maps the lowest 512 GB of addresses.
            const u64 entry = hwPhysRead64(window);
            memUnmap(window, kVtdTableSize, cpu);
            top = entry & kVtdPageTableAddressMask;
            if (top == 0) return errSet(kErrIommu, kLocOsTable, bootApicId, level);
            --level;
        }
        // The unit would take the OS's top table for a higher level than it is, so a table with
        // too few levels is refused.
        if (level < u->levels) return errSet(kErrIommu, kLocOsLevels, bootApicId, level, u->levels);
        for (u32 i = 0; i < iommuRecordCount(); ++i) {
            const IommuDeviceRecord* r = iommuRecordAt(i);
            // The record must carry exactly this OS's domain bit. Devices of other systems keep
            // their entries until their own OS is set up.
            if (r->unit != u || r->device == nullptr || r->final != iommuDomainBit(d)) continue;
            if ((r->flags & kVtdRecordMisconfigured) != 0) continue;
            // Reads the root entry directly rather than through intelIommuContextTable, which
            // would create a missing table. A bus or function without a present entry is skipped.
            const u64 rootEntry = hwPhysRead64(u->rootTable + static_cast<u64>(r->device->bus) * kVtdEntrySize);
            if ((rootEntry & kVtdPresent) == 0) continue;
            const u64 at = contextEntryAddress(rootEntry & kVtdAddressMask, r->device->device, r->device->function);
            const u64 old = hwPhysRead64(at);
            if ((old & kVtdPresent) == 0) continue;
            const bool wasWaiting = ((old & kVtdTranslationMask) >> kVtdTranslationShift) == kVtdTranslatePassThrough;
            // This type sends ordinary requests through the second-level table at top. Only the
            // lower half changes, in one 64-bit write; the domain and level count from
            // writePassThrough stay in the upper half.
            hwPhysWrite64(at, vtdContextLow(kVtdTranslateUntranslated, top));
            // Counts each waiting entry once, as after the write above it is no longer
            // pass-through. With two waiting devices of different systems the first start leaves 1
            // and translation off; the second reaches 0 and lets the unit be enabled below.
            if (!passThroughSupported(u) && wasWaiting && u->blockedCount != 0 && --u->blockedCount == 0)
                u->enablePending = 1;
        }
        intelIommuFlush(u);
        if (u->enablePending != 0) {
            const u32 error = intelIommuEnableTranslation(u);
            if (error != 0) return error;
            intelIommuFlush(u);
        }
    }
    intelIommuPollFaults(context);
    iommuOsSetupHook();
    return 0;
}

// ---- Faults ------------------------------------------------------------------------

u32 intelIommuFault(VtdUnit* u, bool fromInterrupt) {
    if (u == nullptr) return 0;
    const u32 status = read32(u, kVtdRegFaultStatus);
    if ((status & kVtdFaultPending) != 0) {
        const u32 count = faultRecords(u);
        // The status names the first pending record. An index beyond the unit's records is
        // replaced by 0.
        u32 index = (status >> kVtdFaultIndexShift) & 0xFF;
        if (index >= count) index = 0;
        bool graphicsSeen = false;
        // The records form a ring: with 8 records and index 6 the order is 6, 7, 0, 1. The walk
        // ends at the first record without a fault bit, or after one full round.
        for (u32 n = 0; n < count; ++n, index = (index + 1) % count) {
            const u32 at = faultRecordOffset(u) + index * kVtdFaultRecordSize;
            const u32 top = read32(u, at + 12);
            if ((top & kVtdFaultBitHigh) == 0) break;
            // The requester id packs 8 bus, 5 device and 3 function bits: 0x00FA is 0/31/2.
            const u32 source = read32(u, at + 8) & 0xFFFF;
            const u32 reason = top & 0xFF;
            const u8 bus = static_cast<u8>(source >> 8);
            const u8 device = static_cast<u8>((source >> 3) & 0x1F);
            const u8 function = static_cast<u8>(source & 0x7);
            // Faults with higher reason codes are cleared below without a message or any action.
            if (reason < kVtdFaultReasonReported) {
                logPrint(3, "IOMMU: %s error from device %3u/%02u/%u, address 0x%012llX, reason 0x%02X.\n",
                         (top & kVtdFaultReadHigh) != 0 ? " read" : "write", bus, device, function,
                         static_cast<unsigned long long>(read64(u, at) & kVtdAddressMask), reason);
                IommuDeviceRecord* r = const_cast<IommuDeviceRecord*>(recordOf(bus, device, function));
                if (r != nullptr && (r->flags & kVtdRecordIntelGraphics) != 0) {
                    // The flag set below limits this message to once per device record, while the
                    // fault itself is logged each time.
                    if ((r->flags & kVtdRecordFaultReported) == 0)
                        logPrint(3, "IOMMU: Please contact your technical support representative.\n");
                    r->flags |= kVtdRecordFaultReported;
                    graphicsSeen = true;
                } else if (fromInterrupt && !graphicsSeen) {
                    // Reached only from the interrupt: polling logs the fault but leaves the
                    // device running. Switching off bus mastering stops a device from raising
                    // fault after fault. It is not done once a graphics fault was seen in this
                    // pass.
                    const u16 command = pciCfgRead16(bus, device, function, kPciCfgCommandStatus);
                    if ((command & kPciCommandBusMaster) != 0) {
                        pciCfgWrite16(bus, device, function, kPciCfgCommandStatus,
                                      static_cast<u16>(command & ~kPciCommandBusMaster));
                        logPrint(3, "IOMMU: Disabling DMA for device %3u/%02u/%u.\n", bus, device, function);
                    }
                }
            }
            // Writing the dword back with its fault bit set clears the record and frees it for the
            // next fault.
            write32(u, at + 12, top);
        }
    }
    // Done after the records are freed. While the overflow bit is set the unit records no new
    // faults.
    if ((status & kVtdFaultOverflow) != 0) write32(u, kVtdRegFaultStatus, kVtdFaultOverflow);
    return 0;
}

HandlerResult intelIommuFaultIrq(InterruptFrame*, u32 argument) {
    // The argument is the unit's address as intelIommuInit stored it.
    intelIommuFault(reinterpret_cast<VtdUnit*>(static_cast<uintptr_t>(argument)), true);
    return kHandlerHandled;
}

u32 intelIommuPollFaults(IommuContext*) {
    for (VtdUnit* u = intelIommuUnits(); u != nullptr; u = u->next) intelIommuFault(u, false);
    return 0;
}

bool intelIommuQuery(u32 kind) {
    if (intelIommuUnits() == nullptr) return false;
    if (kind == kIommuCapPresent) return true;
    if (kind != kIommuCapLargePages) return false;
    // All units walk the same OS page tables, so a single unit without 1 GB pages rules them out
    // for everyone. Kinds other than the two tested above are answered with false.
    for (const VtdUnit* u = units; u != nullptr; u = u->next)
        if ((u->capability & kVtdCap1GbPages) == 0) return false;
    return true;
}
