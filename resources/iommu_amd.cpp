// AMD-Vi: the IVRS table read within its Length, one device table for all
// units, per-unit command buffers and event logs, untranslated entries that
// become translated when the owner OS starts, grants of unity ranges, and
// bounded waits for the hardware.
#include "resources/iommu_amd.h"

#include "config/registry.h"
#include "firmware/acpi_tables.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "kernel/units.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"
#include "memory/paging.h"
#include "resources/pci_config.h"
#include "resources/pci_devices.h"
#include "resources/pci_msi.h"

namespace {

// These codes go to errSet as its second argument. Some are shared, kLocNoUnits by set-up, enable,
// shutdown and OS set-up for instance, so such a code names a condition rather than one call site.
constexpr u32 kLocParseMemory = 0x0416A001;
constexpr u32 kLocNoUnits = 0x0416A002;
constexpr u32 kLocNoFunction = 0x0416A003;
constexpr u32 kLocBuffers = 0x0416A004;
constexpr u32 kLocVector = 0x0416A005;
constexpr u32 kLocHandler = 0x0416A006;
constexpr u32 kLocDevTable = 0x0416A007;
constexpr u32 kLocNoUnit = 0x0416A008;
constexpr u32 kLocDteRange = 0x0416A009;
constexpr u32 kLocRequesterMemory = 0x0416A00A;
constexpr u32 kLocOsDomain = 0x0416A00B;
constexpr u32 kLocOsLevels = 0x0416A00C;

// Buffers come from 16 MiB up to the 4 GiB line. Because the window starts above zero,
// reserveBuffer can use address 0 to mean failure.
constexpr u64 kBufferLow = 0x1000000;
constexpr u64 kBufferHigh = 0xFFFFFFFF;
// Capacity of the two arrays on the stack in amdIommuGrantDmaRanges; the count that comes back is
// clamped to it.
constexpr u32 kMaxHvRegions = 64;
// Page-table levels assumed when amdIommuSetupOs is called with levels 0.
constexpr u8 kOsPagingMode = 4;

// Why a parse stopped.
enum class Parse { Ok, Malformed, NoMemory };

// Set only after the whole IVRS was accepted. Until then amdIommuUnits and amdIommuRanges return
// null, so other code never walks a half-built list.
bool parsed;
// Owned here and freed by freeLists. Kept in ascending order of segment; units of the same segment
// stay in table order.
AmdIommuUnit* units;
AmdUnityRange* ranges;
// Highest id or alias kept by addEntry. It sizes the device table and is the upper end of an IVMD
// block that applies to all devices.
u32 highestId;
// Physical address of the shared device table; 0 means there is none, and amdDteRead then returns
// an empty entry while amdDteSet fails.
u64 devTable;
// In bytes, a whole number of pages, because amdIommuEnable encodes it as a page count minus one.
u32 devTableSize;

u32 lo(u64 v) { return static_cast<u32>(v); }
u32 hi(u64 v) { return static_cast<u32>(v >> 32); }
u64 pageDown(u64 v) { return v & ~(kPageSize4K - 1); }

// A device id packs the bus in bits 15 to 8, the device in bits 7 to 3 and the function in bits 2
// to 0. For example 0x0A15 is bus 0x0A, device 2, function 5.
u8 idBus(u16 id) { return static_cast<u8>(id >> 8); }
u8 idDevice(u16 id) { return static_cast<u8>((id >> 3) & 0x1F); }
u8 idFunction(u16 id) { return static_cast<u8>(id & 0x7); }
u16 idOf(const PciDevice* d) { return amdDeviceId(d->bus, d->device, d->function); }

// Owner values from kIommuOwnerSplit upwards do not stand for an OS. Callers rely on this test
// before they use the owner as a CPU key or grant memory to it.
bool hasOsOwner(const PciDevice* d) { return d != nullptr && d->owner < kIommuOwnerSplit; }
bool protectionOff(const PciDevice* d) { return d != nullptr && (d->iommuFlags & kIommuDeviceProtectionOff) != 0; }

// ---- Lists -------------------------------------------------------------------------

void freeLists() {
    // The next pointer is saved before each free. Both heads end up null, so a second call does
    // nothing, and a unit that was linked before its parsing failed is released here with its
    // entries.
    while (units != nullptr) {
        AmdIommuUnit* next = units->next;
        for (AmdDeviceEntry* e = units->devices; e != nullptr;) {
            AmdDeviceEntry* n = e->next;
            free(e);
            e = n;
        }
        free(units);
        units = next;
    }
    while (ranges != nullptr) {
        AmdUnityRange* next = ranges->next;
        free(ranges);
        ranges = next;
    }
    highestId = 0;
}

// The 0xFF presets mean that no function was reported; without that test an unset bus and device
// would be packed into an id and compared.
bool isHvFunction(u16 id) {
    u8 bus = 0xFF, device = 0xFF, function = 0xFF;
    pciGetHvFunction(&bus, &device, &function);
    return bus != 0xFF && device != 0xFF && amdDeviceId(bus, device, function) == id;
}

PciDevice* deviceOf(u16 id) { return pciFindDevice(idBus(id), idDevice(id), idFunction(id)); }

// Keeps an id that names a present function or the hypervisor's own one;
// a second entry for an id replaces the first.
Parse addEntry(AmdIommuUnit* u, u16 id, u16 alias, u8 setting) {
    // An id that is neither present nor the hypervisor's own function is dropped and still counts
    // as Ok. It does not raise highestId, so absent ids do not enlarge the device table.
    PciDevice* device = deviceOf(id);
    if (device == nullptr && !isHvFunction(id)) return Parse::Ok;
    // The walk holds the address of the link rather than the entry, so inserting at the head, in
    // the middle or at the end is the same assignment. The list stays sorted by id without
    // duplicates.
    AmdDeviceEntry** at = &u->devices;
    while (*at != nullptr && (*at)->id < id) at = &(*at)->next;
    if (*at != nullptr && (*at)->id == id) {
        (*at)->alias = alias;
        (*at)->setting = setting;
    } else {
        AmdDeviceEntry* e = static_cast<AmdDeviceEntry*>(malloc(sizeof(AmdDeviceEntry)));
        if (e == nullptr) return Parse::NoMemory;
        *e = AmdDeviceEntry{id, alias, setting, device, *at};
        *at = e;
    }
    // The alias counts as well: requests can arrive under it, so the device table needs a slot for
    // it even when no entry has that id.
    if (id > highestId) highestId = id;
    if (alias > highestId) highestId = alias;
    return Parse::Ok;
}

// The device entries of one IVHD block, [at, end) of the table.
Parse parseEntries(u32 table, u32 at, u32 end, AmdIommuUnit* u) {
    // Inside the loop at is below end, so end - at cannot wrap. Comparing the size with that
    // remainder avoids the overflow that at + size could have.
    while (at < end) {
        const u8 type = acpiTableRead8(table, at);
        // Entries of variable length carry their size elsewhere, so the walk could not step over
        // one; the whole block is refused instead.
        if (type >= kIvhdEntryFirstVariable) return Parse::Malformed;
        u32 size = type < kIvhdEntryFirstLarge ? kIvhdEntrySmall : kIvhdEntryLarge;
        if (size > end - at) return Parse::Malformed;
        const u16 id = acpiTableRead16(table, at + kIvhdEntryId);
        const u8 setting = acpiTableRead8(table, at + kIvhdEntrySetting);
        Parse r = Parse::Ok;
        switch (type) {
        // Padding, reserved and special entries add no device, but their size still counts so that
        // the walk stays aligned with the next entry.
        case kIvhdEntryPad:
        case kIvhdEntryReserved:
        case kIvhdEntrySpecial: break;
        case kIvhdEntrySelect:
        // Without an alias the entry is stored with its own id as alias. Searches by alias, as in
        // reportEvent, therefore match such plain entries too.
        case kIvhdEntryExtSelect: r = addEntry(u, id, id, setting); break;
        case kIvhdEntryAliasSelect: r = addEntry(u, id, acpiTableRead16(table, at + kIvhdEntryAlias), setting); break;
        case kIvhdEntryRangeStart:
        case kIvhdEntryExtRange:
        case kIvhdEntryAliasRange: {
            // A start needs its end-of-range entry inside the block.
            const u32 closing = at + size;
            if (kIvhdEntrySmall > end - closing || acpiTableRead8(table, closing) != kIvhdEntryRangeEnd)
                return Parse::Malformed;
            const u32 last = acpiTableRead16(table, closing + kIvhdEntryId);
            const bool aliased = type == kIvhdEntryAliasRange;
            // Read for the three range types but passed on only for an alias range; in the other
            // two an id is its own alias.
            const u16 alias = acpiTableRead16(table, at + kIvhdEntryAlias);
            // The counter is 32 bits wide because last may be 0xFFFF; a 16-bit counter would wrap
            // to 0 and never end the loop. A range whose last id lies below its first adds
            // nothing.
            for (u32 d = id; d <= last && r == Parse::Ok; ++d) {
                const u16 each = static_cast<u16>(d);
                // In an alias range an id needs a present function. Being the hypervisor's own
                // function, which addEntry would accept, is not enough here.
                if (aliased && deviceOf(each) == nullptr) continue;
                r = addEntry(u, each, aliased ? alias : each, setting);
            }
            // Steps over the closing entry as well. Left to the next turn of the loop, it would
            // reach the default case as a lone end of range and make the block malformed.
            size += kIvhdEntrySmall;
            break;
        }
        default:  // all devices, a lone end of range, anything unknown
            return Parse::Malformed;
        }
        if (r != Parse::Ok) return r;
        at += size;
    }
    return Parse::Ok;
}

// Registers are reached at their 32-bit address; a block elsewhere is refused.
bool reachable(u64 base) { return base != 0 && (base & (kPageSize4K - 1)) == 0 && base <= k4GiB - kAmdMmioSpan; }

// The length is tested first, so the header fields are read only from a block long enough to hold
// them. Zero for the device id or the capability offset counts as not filled in.
bool soundIvhd(u32 table, u32 at, u32 length) {
    return length >= sizeof(IvhdHeader) && acpiTableRead16(table, at + offsetof(IvhdHeader, deviceId)) != 0 &&
           acpiTableRead16(table, at + offsetof(IvhdHeader, capOffset)) != 0;
}

Parse parseIvhd(u32 table, u32 at, u32 length) {
    const u64 base = acpiTableRead64(table, at + offsetof(IvhdHeader, base));
    const u16 capOffset = acpiTableRead16(table, at + offsetof(IvhdHeader, capOffset));
    // The capability offset must be a multiple of 4 and not beyond kAmdCapLastOffset, because
    // amdIommuInit reads whole dwords from configuration space relative to it.
    if (!soundIvhd(table, at, length) || !reachable(base) || capOffset > kAmdCapLastOffset || (capOffset & 3) != 0)
        return Parse::Malformed;
    // An extended block has to pass the same checks but builds no unit; units come from the legacy
    // blocks alone.
    if (acpiTableRead8(table, at) != kIvhdTypeLegacy) return Parse::Ok;
    AmdIommuUnit* u = static_cast<AmdIommuUnit*>(malloc(sizeof(AmdIommuUnit)));
    if (u == nullptr) return Parse::NoMemory;
    // The zeroes matter: running, vector, hasEfr and the buffer addresses are later tested against
    // 0 to learn what has been set up.
    memset(u, 0, sizeof(*u));
    const u16 id = acpiTableRead16(table, at + offsetof(IvhdHeader, deviceId));
    u->mmioBase = base;
    u->segment = acpiTableRead16(table, at + offsetof(IvhdHeader, segment));
    u->ivhdFlags = acpiTableRead8(table, at + offsetof(IvhdHeader, flags));
    u->info = acpiTableRead16(table, at + offsetof(IvhdHeader, info));
    u->capOffset = capOffset;
    u->bus = idBus(id);
    u->device = idDevice(id);
    u->function = idFunction(id);
    // After the units of lower or equal segment; linked first so that a
    // failure below frees it with the rest.
    AmdIommuUnit** into = &units;
    while (*into != nullptr && (*into)->segment <= u->segment) into = &(*into)->next;
    u->next = *into;
    *into = u;
    // The entries start right after the header and end with the block. A failure in here leaves
    // the unit linked, and amdIvrsParse then frees both lists.
    return parseEntries(table, at + sizeof(IvhdHeader), at + length, u);
}

void buggyIvmd(u64 start, u64 size) {
    logPrint(3, "Buggy BIOS: Invalid ACPI IVMD table entry in IVRS table.\n");
    logPrint(3, "            IVMD Entry Start 0x%016llX  Length 0x%016llX\n", static_cast<unsigned long long>(start),
             static_cast<unsigned long long>(size));
    logPrint(3, "            IOMMU may not work properly.\n");
}

Parse parseIvmd(u32 table, u32 at, u32 length, u8 type) {
    if (length < sizeof(IvmdBlock)) return Parse::Malformed;
    const u64 start = acpiTableRead64(table, at + offsetof(IvmdBlock, start));
    const u64 size = acpiTableRead64(table, at + offsetof(IvmdBlock, size));
    const u16 id = acpiTableRead16(table, at + offsetof(IvmdBlock, deviceId));
    u16 first = id, last = id;
    // Three scopes: all devices become 0 to highestId as it stands when this block is read, a
    // range takes its last id from auxData, and a remaining type names a single id.
    if (type == kIvmdTypeAll) {
        first = 0;
        last = static_cast<u16>(highestId);
    } else if (type == kIvmdTypeRange) {
        last = acpiTableRead16(table, at + offsetof(IvmdBlock, auxData));
    }
    AmdUnityRange* r = static_cast<AmdUnityRange*>(malloc(sizeof(AmdUnityRange)));
    if (r == nullptr) return Parse::NoMemory;
    // A range past the physical limit is as unusable as an empty one: it is
    // reported and kept empty.
    const bool sound = start != 0 && size != 0 && start < kMemPhysLimit && size <= kMemPhysLimit - start;
    const u64 from = pageDown(start);
    // The end is rounded up to a page: start 0xE0800 with size 0x1000 covers 0xE0000 to 0xE2000,
    // two pages. The sum is formed only for a range already checked against the physical limit, so
    // it cannot wrap.
    const u64 to = sound ? pageDown(start + size + kPageSize4K - 1) : from;
    *r = AmdUnityRange{from, to, first, last, ranges};
    // An unusable range is linked too, with end equal to start. amdIommuGrantDmaRanges skips it,
    // and coveredByUnity cannot match it for a region that is not empty.
    ranges = r;
    if (sound) {
        // Reserves the range as device memory that no OS may reach; grantUnity opens it later for
        // the owner of a device the range names.
        memSetRangeOwner(from, to - from, kMemTypeDevice, kMemAccessForNoOs);
    } else {
        buggyIvmd(start, size);
    }
    return Parse::Ok;
}

// ---- Registers ---------------------------------------------------------------------

u32 read32(const AmdIommuUnit* u, u32 offset) { return hwPhysRead32(u->mmioBase + offset); }
u64 read64(const AmdIommuUnit* u, u32 offset) { return hwPhysRead64(u->mmioBase + offset); }
void write32(const AmdIommuUnit* u, u32 offset, u32 v) { hwPhysWrite32(u->mmioBase + offset, v); }
// A base register is taken over when its low half is written: the high
// half (length code, upper address) goes first.
// Low half first: some implementations take a base register over when its
// high half is written.
void writeBase(const AmdIommuUnit* u, u32 offset, u64 v) {
    write32(u, offset, lo(v));
    write32(u, offset + 4, hi(v));
}
// Read, clear, then set: a bit given in both masks ends up set, and bits in neither mask keep
// their value.
void setControl(const AmdIommuUnit* u, u32 set, u32 clear) {
    write32(u, kAmdRegControl, (read32(u, kAmdRegControl) & ~clear) | set);
}

// Head and tail registers hold byte offsets, which the shift turns into an entry number. The
// modulo keeps an odd register value inside the ring.
u32 ringIndex(u32 registerValue) { return (registerValue >> kAmdRingShift) % kAmdRingEntries; }

// The feature register counts only when hasEfr is set. Reservation and enabling both ask this, so
// a PPR log is programmed only where one was reserved.
bool pprSupported(const AmdIommuUnit* u) { return u->hasEfr != 0 && (u->efr & kAmdEfrPprSup) != 0; }

u64 reserveBuffer(u32 size) {
    u64 base = 0;
    if (memReserveRange(kBufferLow, kBufferHigh, size, kMemPageOrder, kMemTypePrivate, kMemTopDown, &base) != 0)
        return 0;
    // Zero filling is needed, not just tidy: amdIommuEventLog takes an event code of 0 to mean
    // that the entry has not been written yet.
    hwPhysFill(base, 0, size);
    return base;
}

// This and unmask are the callbacks given to irqRegisterController, with the unit as object. They
// switch the MSI of the unit's PCI function, so u->pci must be set before they are registered.
u32 mask(u8, u8, void* object, u32) {
    msiDisable(static_cast<AmdIommuUnit*>(object)->pci);
    return 1;
}
u32 unmask(u8, u8 cpu, u32, void* object, u32) {
    msiEnable(static_cast<AmdIommuUnit*>(object)->pci, cpu);
    return 1;
}

// The unit's MSI towards the calling CPU with its vector, one message.
void programMsi(const AmdIommuUnit* u, u8 cpu) {
    const PciDevice* d = u->pci;
    if (d->caps[kPciCapMsi].present == 0 || (d->caps[kPciCapMsi].offset & 3) != 0) return;
    const u16 cap = d->caps[kPciCapMsi].offset;
    const u32 control = pciCfgRead32(d->bus, d->device, d->function, cap);
    // Clearing the multiple-message field leaves a single message, so the data value is delivered
    // exactly as the one vector that was allocated.
    pciCfgWrite32(d->bus, d->device, d->function, cap, control & ~kMsiMultipleEnableMask);
    pciCfgWrite32(d->bus, d->device, d->function, static_cast<u16>(cap + 4),
                  kMsiAddressBase | static_cast<u32>(cpu) << kMsiAddressDestShift);
    u16 data = static_cast<u16>(cap + 8);
    // With a 64-bit message address the upper half sits at offset 8 and moves the data register
    // from offset 8 to 12. The upper half is zero because the address fits in 32 bits.
    if ((control & kMsi64Bit) != 0) {
        pciCfgWrite32(d->bus, d->device, d->function, static_cast<u16>(cap + 8), 0);
        data = static_cast<u16>(cap + 12);
    }
    pciCfgWrite16(d->bus, d->device, d->function, data, u->vector);
}

// ---- Devices -----------------------------------------------------------------------

// Whether the owner OS switched protection off for its devices.
bool disabledByOs(const PciDevice* d) {
    // The device's own flag decides first and needs no owner. Otherwise the owner's OS section is
    // consulted, and a device without an OS owner or OS number counts as protected.
    if (protectionOff(d)) return true;
    if (!hasOsOwner(d)) return false;
    const u32 osNumber = partitionIdOfCpu(d->owner);
    if (osNumber == kOsNoId) return false;
    // Room for the longest case: "/OS/" and ten digits take 14 characters plus the terminator.
    char path[16];
    snprintf(path, sizeof(path), "/OS/%u", osNumber);
    // Starts at 0, so protection stays on when no value is stored here.
    u32 disable = 0;
    regReadDword(path, kIommuDisableKey, &disable);
    return disable != 0;
}

// Memory named by a unity range is granted only where it is device or
// firmware memory (or not in the map yet): a firmware table cannot hand a
// device the RAM of an OS.
void grantUnity(u8 owner, u64 start, u64 end) {
    for (const MemRange* n = memGetMap(); n != nullptr; n = n->next) {
        if (n->base != start) continue;
        if (n->type != kMemTypeDevice && n->type != kMemTypeFirmware) return;
        break;
    }
    // The first try succeeds if the map already has a range to open. Otherwise the range is
    // entered as device memory closed to all OSes and the access is tried once more.
    if (memSetOsAccess(start, owner, true, true, false) == 0) return;
    if (memSetRangeOwner(start, end - start, kMemTypeDevice, kMemAccessForNoOs) != 0) return;
    memSetOsAccess(start, owner, true, true, false);
}

// Used for regions that pciGetHvDmaRegions reports for a device, not for firmware ranges. As in
// grantUnity, the range is entered in the map if the first try fails, then tried again.
void grantRegion(u8 owner, u64 start, u64 end) {
    if (memSetOsAccess(start, owner, true, true, false) == 0) return;
    memSetRangeOwner(start, end - start, kMemTypeDevice, kMemAccessForNoOs);
    memSetOsAccess(start, owner, true, true, false);
}

// The region must lie inside one unity range that names this id; a region spread over two
// adjoining ranges is not seen as covered and gets its own grant.
bool coveredByUnity(u16 id, u64 start, u64 end) {
    for (const AmdUnityRange* r = amdIommuRanges(); r != nullptr; r = r->next)
        if (id >= r->first && id <= r->last && start >= r->start && end <= r->end) return true;
    return false;
}

// ---- Placement hooks ---------------------------------------------------------------

// A bus's alias id that the firmware does not list belongs to the unit of
// the bridge in front of that bus.
u32 findRequesterUnit(u8 bus, u8 device, u8 function, bool explicitly, void** unit) {
    // The order is: the listed id, then its alias (both inside amdIommuUnitOfDevice), then the
    // bridge. The bridge is not tried for an explicit request or on bus 0, which has no bridge in
    // front of it.
    AmdIommuUnit* u = amdIommuUnitOfDevice(amdDeviceId(bus, device, function));
    PciDevice* bridge = u == nullptr && !explicitly && bus != 0 ? pciFindBridgeToBus(bus) : nullptr;
    if (bridge != nullptr) u = amdIommuUnitOfDevice(idOf(bridge));
    if (u == nullptr) return errSet(kErrIommu, kLocNoUnit, bus, device, function);
    *unit = u;
    return 0;
}

u32 programRequester(void* unit, IommuDeviceRecord* r, u16 domain) {
    // The root and mode are 0 because the entry starts untranslated; amdIommuSetupOs supplies the
    // OS's page table later.
    return amdDteSet(static_cast<AmdIommuUnit*>(unit), idOf(r->device), domain, 0, 0, false);
}

// The warning about a device of unknown kind is left out only where its OS
// or its own section switched protection off.
bool reportsUnknownKind(const PciDevice* d) { return !disabledByOs(d); }

u32 grantRegions(const PciDevice* d) { return amdIommuGrantDmaRanges(d); }

// Value initialisation leaves whatever is not assigned here zero or null. The finished table goes
// to the shared placement code through iommuAddRequesterId and iommuPlaceFunction.
constexpr IommuPlacementHooks placementHooks() {
    IommuPlacementHooks s{};
    s.placeDevice = amdIommuPlaceDevice;
    s.findRequesterUnit = findRequesterUnit;
    s.programRequester = programRequester;
    s.reportsUnknownKind = reportsUnknownKind;
    s.grantRegions = grantRegions;
    s.grantsAfterFailure = true;
    s.standInMemoryLocation = kLocRequesterMemory;
    return s;
}
const IommuPlacementHooks kPlacement = placementHooks();

// ---- Event log ---------------------------------------------------------------------

void reportEvent(const AmdIommuUnit* u, const AmdEvent& e) {
    const u16 id = amdEventDevice(e);
    const u32 code = amdEventCode(e);
    const unsigned long long address = static_cast<unsigned long long>(amdEventAddress(e));
    const u8 bus = idBus(id), device = idDevice(id), function = idFunction(id);
    if (code == kAmdEventIoPageFault) {
        logPrint(3, "IOMMU: %s error from device %3u/%02u/%u, faulting address 0x%012llX.\n",
                 (e.d[1] & kAmdEventWrite) != 0 ? "write" : " read", bus, device, function, address);
    } else if (code == kAmdEventInvalidDeviceRequest) {
        const u32 type = (e.d[1] >> kAmdEventTypeShift) & 7;
        logPrint(3, "IOMMU: Invalid Device Request (%u) from device %3u/%02u/%u, address 0x%012llX.\n", type, bus,
                 device, function, address);
        if (type == kAmdRequestSysMgt) {
            logPrint(3, "       Access to system management address range without permission.\n");
            logPrint(3, "       Check IVRS ACPI tables with your hardware vendor.\n");
        }
    } else {
        logPrint(3, "IOMMU: Fault %u from device %3u/%02u/%u, faulting address 0x%012llX.\n", code, bus, device,
                 function, address);
    }
    // Any event from an id that this unit lists as an alias leads on to stopping its DMA. Since
    // plain entries are their own alias, this includes devices listed without a separate one.
    bool aliased = false;
    for (const AmdDeviceEntry* d = u->devices; d != nullptr && !aliased; d = d->next) aliased = d->alias == id;
    if (!aliased) return;
    // A vendor id of 0xFFFF means that no function answers at this address, as can happen with an
    // alias, so there is no command register to change.
    if (pciCfgRead16(bus, device, function, 0) == 0xFFFF) return;
    const u16 command = pciCfgRead16(bus, device, function, kPciCfgCommandStatus);
    if ((command & kPciCommandBusMaster) == 0) return;
    // Clearing bus mastering stops further requests from the function, and so keeps a faulting
    // device from filling the log again and again.
    pciCfgWrite16(bus, device, function, kPciCfgCommandStatus, static_cast<u16>(command & ~kPciCommandBusMaster));
    logPrint(3, "IOMMU: Disabling DMA for device %3u/%02u/%u.\n", bus, device, function);
}

}  // namespace

// ---- Lists and queries -------------------------------------------------------------

AmdIommuUnit* amdIommuUnits() { return parsed ? units : nullptr; }
AmdUnityRange* amdIommuRanges() { return parsed ? ranges : nullptr; }
u32 amdIommuHighestId() { return highestId; }
u64 amdIommuDevTable() { return devTable; }
u32 amdIommuDevTableSize() { return devTableSize; }

// Forgets the device table without giving its memory back, and leaves the hardware alone.
void amdIommuReset() {
    freeLists();
    parsed = false;
    devTable = 0;
    devTableSize = 0;
}

AmdIommuUnit* amdIommuUnitOfDevice(u16 id) {
    // Only segment 0 is scanned; an id the firmware names only as an alias
    // belongs to the unit that sees it.
    AmdIommuUnit* byAlias = nullptr;
    for (AmdIommuUnit* u = amdIommuUnits(); u != nullptr; u = u->next) {
        if (u->segment != 0) continue;
        for (const AmdDeviceEntry* e = u->devices; e != nullptr; e = e->next) {
            // A unit that lists the id itself wins at once, even if an earlier unit named it as an
            // alias. Among alias matches the first one found is kept.
            if (e->id == id) return u;
            if (e->alias == id && byAlias == nullptr) byAlias = u;
        }
    }
    return byAlias;
}

// ---- IVRS parsing ------------------------------------------------------------------

u64 amdIvrsFirstBase() {
    const u32 table = acpiFindIvrs();
    if (table == 0) return 0;
    const u32 length = acpiTableLength(table);
    for (u32 at = kIvrsBlocksOffset; at < length;) {
        const u8 type = acpiTableRead8(table, at);
        const u32 size = acpiTableRead16(table, at + offsetof(IvhdHeader, length));
        if ((type != kIvhdTypeLegacy && type != kIvhdTypeExtended) || size > length - at || !soundIvhd(table, at, size))
            return 0;
        if (type == kIvhdTypeLegacy) return acpiTableRead64(table, at + offsetof(IvhdHeader, base));
        at += size;
    }
    return 0;
}

// Switches off translation that may have been left on, for the first unit only. It works straight
// on the registers and needs neither amdIvrsParse nor a unit structure; true means that a usable
// base was found.
bool amdIommuParseIvrs() {
    const u64 base = amdIvrsFirstBase();
    if (base == 0 || !reachable(base)) return false;
    const u64 control = base + kAmdRegControl;
    const u32 value = hwPhysRead32(control);
    if ((value & kAmdCtlIommuEn) != 0) hwPhysWrite32(control, value & ~kAmdCtlIommuEn);
    return true;
}

bool amdIvrsParse() {
    amdIommuReset();
    const u32 table = acpiFindIvrs();
    if (table == 0) return false;
    const u32 length = acpiTableLength(table);
    Parse r = Parse::Ok;
    // The minimum block size checked below keeps the walk moving, and the test against length - at
    // keeps it inside the table. Unknown block types are stepped over.
    for (u32 at = kIvrsBlocksOffset; r == Parse::Ok && at < length;) {
        const u8 type = acpiTableRead8(table, at);
        const u32 size = acpiTableRead16(table, at + offsetof(IvhdHeader, length));
        // A block must hold its header and end inside the table.
        if (size < kIvrsMinBlock || size > length - at) {
            r = Parse::Malformed;
            break;
        }
        if (type == kIvhdTypeLegacy || type == kIvhdTypeExtended) {
            r = parseIvhd(table, at, size);
        } else if (type >= kIvmdTypeAll && type <= kIvmdTypeLast) {
            r = parseIvmd(table, at, size, type);
        }
        at += size;
    }
    // Only lack of memory is recorded as an error; a malformed table just yields false with empty
    // lists.
    if (r == Parse::NoMemory) errSet(kErrNotEnoughMemory, kLocParseMemory);
    if (r != Parse::Ok) {
        freeLists();
        return false;
    }
    parsed = true;
    return true;
}

// ---- Set-up ------------------------------------------------------------------------

u32 amdIommuInit(IommuOps* ops) {
    // Domains 0 and 1 are taken, with the front end's mark that no OS number has.
    iommuReserveDomains(ops != nullptr ? ops->context : nullptr);
    // The result is not tested here, because a failed parse and a table without units both make
    // amdIommuUnits return null on the next line.
    amdIvrsParse();
    if (amdIommuUnits() == nullptr) return errSet(kErrIommu, kLocNoUnits);
    const u32 cpu = cpuGetApicId();
    for (AmdIommuUnit* u = units; u != nullptr; u = u->next) {
        u->pci = pciFindDevice(u->bus, u->device, u->function);
        if (u->pci == nullptr) {
            logPrint(0, "IOMMU: PCI device is not present.\n");
            return errSet(kErrIommu, kLocNoFunction, u->bus, u->device, u->function);
        }
        const u16 cap = u->capOffset;
        auto capRead = [u, cap](u16 offset) {
            return pciCfgRead32(u->bus, u->device, u->function, static_cast<u16>(cap + offset));
        };
        u->capHeader = capRead(kAmdCapHeader);
        u->capBaseLow = capRead(kAmdCapBaseLow);
        u->capBaseHigh = capRead(kAmdCapBaseHigh);
        u->capRange = capRead(kAmdCapRange);
        u->capMisc0 = capRead(kAmdCapMisc0);
        // The second misc register is read only when the capability header announces it; likewise
        // the feature register, which lies in MMIO, needs kAmdCapEfrSup.
        if ((u->capHeader & kAmdCapCapExt) != 0) u->capMisc1 = capRead(kAmdCapMisc1);
        if ((u->capHeader & kAmdCapEfrSup) != 0) {
            u->hasEfr = 1;
            u->efr = read64(u, kAmdRegExtFeatures);
        }

        u->commandBuffer = reserveBuffer(kAmdRingBytes);
        // Each reservation is tried only if the one before succeeded, and a single test afterwards
        // covers them all.
        u->eventLog = u->commandBuffer != 0 ? reserveBuffer(kAmdRingBytes) : 0;
        if (u->eventLog != 0 && pprSupported(u)) u->pprLog = reserveBuffer(kAmdRingBytes);
        if (u->commandBuffer == 0 || u->eventLog == 0 || (pprSupported(u) && u->pprLog == 0))
            return errSet(kErrIommu, kLocBuffers, lo(u->mmioBase));

        // An interrupt is set up only when the calling CPU belongs to a virtualized OS. Otherwise
        // vector stays 0 and amdIommuEnable leaves the MSI off.
        const PartitionOs* os = partitionOsOfCpu(cpu);
        if (os != nullptr && os->virtualized != 0) {
            u->vector = irqAllocLowVector(u);
            if (u->vector == 0) return errSet(kErrIommu, kLocVector);
            irqRegisterController(u->vector, u, 0, mask, unmask, nullptr, nullptr);
            // The unit's address travels as a 32-bit argument and amdIommuIrq casts it back, so
            // the unit must lie below 4 GiB.
            const intHandlerRecord handler{
                amdIommuIrq, static_cast<u32>(reinterpret_cast<uintptr_t>(u)), 0, kIntFilterAny, kIntFilterAny,
                nullptr};
            if (intAddHandler(u->vector, &handler) != 0) return errSet(kErrIommu, kLocHandler, u->vector);
            programMsi(u, static_cast<u8>(cpu));
        }
        // From here on the register window is device memory that no OS may access, so an OS cannot
        // reprogram the unit.
        memSetRangeOwner(u->mmioBase, kAmdMmioSpan, kMemTypeDevice, kMemAccessForNoOs);
    }

    // One table for every unit: (highest id + 1) entries in whole pages.
    devTableSize = static_cast<u32>(((highestId + 1) * kAmdDteSize + kPageSize4K - 1) & ~(kPageSize4K - 1));
    devTable = reserveBuffer(devTableSize);
    if (devTable == 0) {
        devTableSize = 0;
        return errSet(kErrIommu, kLocDevTable, highestId);
    }
    for (const AmdIommuUnit* u = units; u != nullptr; u = u->next)
        for (const AmdDeviceEntry* e = u->devices; e != nullptr; e = e->next) {
            // Only the firmware's setting byte goes in at this stage; domains and page tables are
            // added by amdDteSet.
            const AmdDte dte = amdDteFromIvhd(e->setting);
            hwPhysWrite(devTable + static_cast<u64>(e->id) * kAmdDteSize, &dte, sizeof(dte));
        }

    // The operations are filled in last, so a caller whose set-up failed does not get them.
    if (ops != nullptr) {
        ops->enable = amdIommuEnable;
        ops->shutdown = amdIommuShutdown;
        ops->addDevice = amdIommuAddDevice;
        ops->addRequester = amdIommuAddRequesterIdOp;
        ops->setupOs = amdIommuSetupOs;
        ops->pollFaults = amdIommuPollFaults;
        ops->query = amdIommuQuery;
        ops->checkBridges = iommuCheckBridges;
    }
    return 0;
}

// ---- Device table and commands -----------------------------------------------------

AmdDte amdDteRead(u16 id) {
    AmdDte dte{};
    // An id beyond the table reads as an all-zero entry rather than as memory behind the table.
    if (devTable != 0 && static_cast<u32>(id) * kAmdDteSize < devTableSize)
        hwPhysRead(devTable + static_cast<u64>(id) * kAmdDteSize, &dte, sizeof(dte));
    return dte;
}

u32 amdDteSet(AmdIommuUnit* u, u16 id, u16 domain, u64 root, u8 mode, bool translated) {
    if (devTable == 0 || static_cast<u32>(id) * kAmdDteSize >= devTableSize)
        return errSet(kErrIommu, kLocDteRange, id, devTableSize);
    const u64 at = devTable + static_cast<u64>(id) * kAmdDteSize;
    // The new entry builds on the current one rather than on zero. Only its first two quadwords
    // are written back; the rest stays as it is in the table.
    const AmdDte dte = amdDteWith(amdDteRead(id), domain, root, mode, translated);
    // The domain first, then the quadword that makes the entry valid.
    hwPhysWrite64(at + 8, dte.q[1]);
    hwPhysWrite64(at, dte.q[0]);
    // The unit may hold a cached copy of the entry. Before amdIommuEnable nothing is queued, and
    // the invalidation made there covers entries changed earlier.
    amdInvalidateDte(u, id);
    return 0;
}

bool amdQueueCommand(AmdIommuUnit* u, const AmdCommand& command) {
    // Before the unit's buffer is ours, its base register may still point
    // at the firmware's memory: nothing is queued.
    if (u == nullptr || u->running == 0) return false;
    const u32 next = (u->commandIndex + 1) % kAmdRingEntries;
    // One slot stays unused, because equal head and tail mean an empty ring. If the next index
    // would meet the head, the ring is full and the command is refused rather than overwriting a
    // pending one.
    if (next == ringIndex(read32(u, kAmdRegCommandHead))) return false;
    hwPhysWrite(u->commandBuffer + static_cast<u64>(u->commandIndex) * kAmdRingEntrySize, &command, sizeof(command));
    u->commandIndex = next;
    // Moving the tail hands the command to the unit, so the entry must be complete in memory
    // first.
    write32(u, kAmdRegCommandTail, next << kAmdRingShift);
    return true;
}

void amdCompletionWait(AmdIommuUnit* u) {
    if (u == nullptr || u->running == 0) return;
    // The bit is cleared by writing it as one. Left over from an earlier wait, it would end the
    // poll below at once.
    write32(u, kAmdRegStatus, kAmdStatusComWaitInt);
    if (!amdQueueCommand(u, amdCmdCompletionWait())) return;
    // Bounded, so a unit that does not answer cannot hang the caller. A timeout is not reported;
    // the function returns as after a completed wait.
    for (u32 i = 0; i < kAmdWaitPolls; ++i) {
        if ((read32(u, kAmdRegStatus) & kAmdStatusComWaitInt) != 0) break;
        hwPause();
    }
    write32(u, kAmdRegStatus, kAmdStatusComWaitInt);
}

void amdInvalidateDte(AmdIommuUnit* u, u16 id) {
    if (!amdQueueCommand(u, amdCmdInvalidateDte(id))) return;
    amdCompletionWait(u);
}

void amdInvalidateAll(AmdIommuUnit* u) {
    if (u == nullptr) return;
    // The feature bit is trusted only together with hasEfr. Units that have the global command
    // finish with one queue entry and one wait.
    if (u->hasEfr != 0 && (u->efr & kAmdEfrIaSup) != 0) {
        if (amdQueueCommand(u, amdCmdInvalidateAll())) amdCompletionWait(u);
        return;
    }
    // Without the global command every entry the unit may have cached goes
    // one by one.
    for (const AmdDeviceEntry* e = u->devices; e != nullptr; e = e->next) amdInvalidateDte(u, e->id);
}

// ---- Enable and shutdown -----------------------------------------------------------

u32 amdIommuEnable(IommuContext*) {
    if (amdIommuUnits() == nullptr) return errSet(kErrIommu, kLocNoUnits);
    const u8 cpu = static_cast<u8>(cpuGetApicId());
    for (AmdIommuUnit* u = units; u != nullptr; u = u->next) {
        memMapIdentityUncached(u->mmioBase, kAmdMmioSpan);
        // The low bits carry the table size as pages minus one, which page alignment leaves free:
        // a 12288-byte table gives 2.
        writeBase(u, kAmdRegDevTableBase, devTable | (devTableSize / kPageSize4K - 1));
        writeBase(u, kAmdRegCommandBase, u->commandBuffer | kAmdRingLengthCode);
        writeBase(u, kAmdRegEventBase, u->eventLog | kAmdRingLengthCode);
        if (pprSupported(u)) writeBase(u, kAmdRegPprBase, u->pprLog | kAmdRingLengthCode);
        if (u->vector != 0) msiEnable(u->pci, cpu);

        // These four bits are cleared first so that the result follows the firmware table, not
        // what the register held before. HT tunnelling needs both the capability bit and the IVHD
        // flag.
        u32 control = read32(u, kAmdRegControl) & ~(kAmdCtlHtTunEn | kAmdCtlPassPw | kAmdCtlResPassPw | kAmdCtlIsoc);
        if ((u->capHeader & kAmdCapHtTunnel) != 0 && (u->ivhdFlags & kIvhdFlagHtTunEn) != 0) control |= kAmdCtlHtTunEn;
        if ((u->ivhdFlags & kIvhdFlagPassPw) != 0) control |= kAmdCtlPassPw;
        if ((u->ivhdFlags & kIvhdFlagResPassPw) != 0) control |= kAmdCtlResPassPw;
        if ((u->ivhdFlags & kIvhdFlagIsoc) != 0) control |= kAmdCtlIsoc;
        write32(u, kAmdRegControl, control | kAmdCtlCoherent);

        // Head, tail and the software index are set to 0 together, before the buffer is enabled;
        // otherwise the unit could fetch from stale positions.
        write32(u, kAmdRegCommandHead, 0);
        write32(u, kAmdRegCommandTail, 0);
        u->commandIndex = 0;
        setControl(u, kAmdCtlCmdBufEn, 0);

        write32(u, kAmdRegEventHead, 0);
        write32(u, kAmdRegEventTail, 0);
        u->eventIndex = 0;
        // The completion-wait interrupt is switched off because amdCompletionWait polls the status
        // bit itself.
        setControl(u, kAmdCtlEventLogEn | kAmdCtlEventIntEn, kAmdCtlComWaitIntEn);
        if (pprSupported(u)) {
            write32(u, kAmdRegPprHead, 0);
            write32(u, kAmdRegPprTail, 0);
            setControl(u, kAmdCtlPprLogEn | kAmdCtlPprIntEn | kAmdCtlPprEn, 0);
        }
        setControl(u, kAmdCtlIommuEn, 0);
        // Must come before amdInvalidateAll: amdQueueCommand refuses commands while running is 0,
        // and the invalidation would silently not happen.
        u->running = 1;
        amdInvalidateAll(u);
        amdIommuEventLog(u);
    }
    return 0;
}

void amdIommuShutdown(IommuContext*) {
    if (amdIommuUnits() == nullptr) {
        errSet(kErrIommu, kLocNoUnits);
        return;
    }
    for (AmdIommuUnit* u = units; u != nullptr; u = u->next) {
        // Mapped again here, so shutdown does not depend on amdIommuEnable having run.
        memMapIdentityUncached(u->mmioBase, kAmdMmioSpan);
        if (u->pci != nullptr) msiDisable(u->pci);
        setControl(u, 0,
                   kAmdCtlCmdBufEn | kAmdCtlEventLogEn | kAmdCtlEventIntEn | kAmdCtlPprLogEn | kAmdCtlPprIntEn |
                       kAmdCtlPprEn);
        // Buffers and logs go off first, the unit itself in a second write. Clearing running then
        // makes amdQueueCommand refuse commands until the next enable.
        setControl(u, 0, kAmdCtlIommuEn);
        u->running = 0;
    }
}

// ---- Devices -----------------------------------------------------------------------

u32 amdIommuPlaceDevice(u16 domain, PciDevice* device) {
    if (device == nullptr) return errSet(kErrIommu, kLocNoUnit);
    AmdIommuUnit* u = amdIommuUnitOfDevice(idOf(device));
    if (u == nullptr) return errSet(kErrIommu, kLocNoUnit, device->bus, device->device, device->function);
    const u16 d = iommuEffectiveDomain(domain);
    // The table entry is written before the record is made, so a device whose entry failed leaves
    // no record. amdIommuSetupOs later finds the device through that record.
    const u32 error = amdDteSet(u, idOf(device), d, 0, 0, false);
    if (error != 0) return error;
    IommuDeviceRecord r{};
    r.requested = iommuDomainBit(d);
    r.device = device;
    r.unit = u;
    iommuReadOsKeys(&r);
    return iommuAddRecord(r);
}

u32 amdIommuAddRequesterId(u8 bus, u8 device, u8 function, u16 domain, bool hypervisorMark) {
    return iommuAddRequesterId(kPlacement, bus, device, function, domain, hypervisorMark);
}

// The operation-table form: it drops the context and the segment argument and sets the hypervisor
// mark.
u32 amdIommuAddRequesterIdOp(IommuContext*, u16, u8 bus, u8 device, u8 function, u16 domain) {
    return amdIommuAddRequesterId(bus, device, function, domain, true);
}

u32 amdIommuGrantDmaRanges(const PciDevice* device) {
    if (!hasOsOwner(device)) return 0;
    const u16 id = idOf(device);
    // Counts ranges that were tried, not grants that succeeded, since the grant helpers return
    // nothing.
    u32 handled = 0;
    for (const AmdUnityRange* r = amdIommuRanges(); r != nullptr; r = r->next) {
        if (id < r->first || id > r->last || r->end <= r->start) continue;
        grantUnity(device->owner, r->start, r->end);
        ++handled;
    }
    u64 bases[kMaxHvRegions];
    u64 sizes[kMaxHvRegions];
    u32 count = kMaxHvRegions;
    pciGetHvDmaRegions(device, bases, sizes, &count);
    if (count > kMaxHvRegions) count = kMaxHvRegions;
    for (u32 i = 0; i < count; ++i) {
        // Comparing the size with the room left below the limit avoids the overflow that base +
        // size could have; empty regions and those out of bounds are skipped.
        if (sizes[i] == 0 || bases[i] >= kMemPhysLimit || sizes[i] > kMemPhysLimit - bases[i]) continue;
        const u64 start = pageDown(bases[i]);
        // Rounds up from the last byte: base 0x1234 with size 0x1000 ends at byte 0x2233, so the
        // region is 0x1000 to 0x3000.
        const u64 end = pageDown(bases[i] + sizes[i] - 1) + kPageSize4K;
        // A region already inside a unity range for this id was dealt with in the first loop.
        if (coveredByUnity(id, start, end)) continue;
        grantRegion(device->owner, start, end);
        ++handled;
    }
    return handled;
}

u32 amdIommuAddDevice(IommuContext* context, u16, PciDevice* d) {
    if (d == nullptr) return errSet(kErrIommu, kLocNoUnit);
    // The IOMMU's own PCI function is skipped with success; it gets neither a table entry nor a
    // record.
    if (d->baseClass() == kAmdClassBridgeSystem && d->subClass() == kAmdSubclassIommu) return 0;
    return iommuPlaceFunction(kPlacement, context, d);
}

// ---- Operating systems -------------------------------------------------------------

u32 amdIommuSetupOs(IommuContext* context, u8 osKey, u64 root, u8 levels) {
    if (amdIommuUnits() == nullptr) return errSet(kErrIommu, kLocNoUnits);
    const u32 osNumber = partitionIdOfCpu(osKey);
    // An owner without an OS number and an OS without a domain end in the same error.
    const u16 d = osNumber == kOsNoId ? kIommuNoDomain : iommuDomainOfOs(context, osNumber);
    if (d == kIommuNoDomain) return errSet(kErrIommu, kLocOsDomain, osKey);
    // The unit walks the OS's table from its top: the modes it knows are 1 to 6 levels.
    const u8 mode = levels == 0 ? kOsPagingMode : levels;
    if (mode > 6) return errSet(kErrIommu, kLocOsLevels, osKey, levels);
    for (AmdIommuUnit* u = units; u != nullptr; u = u->next) {
        // Picks the devices that belong to this unit and whose final domain set is exactly this
        // OS's domain; a record with further domains, or without a device, stays untranslated.
        for (u32 i = 0; i < iommuRecordCount(); ++i) {
            const IommuDeviceRecord* r = iommuRecordAt(i);
            if (r->unit != u || r->device == nullptr || r->final != iommuDomainBit(d)) continue;
            amdDteSet(u, idOf(r->device), d, root, mode, true);
        }
        // amdDteSet has already invalidated the single entries. This covers the unit as a whole,
        // and it runs even for a unit without a matching device.
        amdInvalidateAll(u);
        amdIommuEventLog(u);
    }
    iommuOsSetupHook();
    return 0;
}

// Nothing is polled here; the log is read from the interrupt, from amdIommuEnable and from
// amdIommuSetupOs.
u32 amdIommuPollFaults(IommuContext*) { return 0; }

bool amdIommuQuery(u32 kind) {
    return amdIommuUnits() != nullptr && (kind == kIommuCapPresent || kind == kIommuCapLargePages);
}

// ---- Event log ---------------------------------------------------------------------

void amdIommuEventLog(AmdIommuUnit* u) {
    if (u == nullptr || u->eventLog == 0) return;
    // The number of rounds is limited, so a device that faults without pause cannot hold the CPU
    // here for good.
    for (u32 round = 0; round < kAmdEventRounds; ++round) {
        const u32 status = read32(u, kAmdRegStatus);
        if ((status & (kAmdStatusEventOverflow | kAmdStatusEventLogInt)) == 0) break;
        // Acknowledged before the tail is read: an event that arrives afterwards sets the bit
        // again and is picked up by the next round.
        if ((status & kAmdStatusEventLogInt) != 0) write32(u, kAmdRegStatus, kAmdStatusEventLogInt);
        const u32 tail = ringIndex(read32(u, kAmdRegEventTail));
        u32 index = u->eventIndex % kAmdRingEntries;
        while (index != tail) {
            const u64 at = u->eventLog + static_cast<u64>(index) * kAmdRingEntrySize;
            AmdEvent e{};
            hwPhysRead(at, &e, sizeof(e));
            // The unit may still be writing the entry.
            for (u32 i = 0; i < kAmdWaitPolls && amdEventCode(e) == 0; ++i) {
                delayUs(1);
                hwPhysRead(at, &e, sizeof(e));
            }
            reportEvent(u, e);
            // Zeroed so that, when the ring comes round to this slot again, a code of 0 once more
            // means not written yet. The head moves only afterwards, which returns the slot to the
            // unit.
            hwPhysFill(at, 0, kAmdRingEntrySize);
            index = (index + 1) % kAmdRingEntries;
            u->eventIndex = index;
            write32(u, kAmdRegEventHead, index << kAmdRingShift);
        }
        if ((status & kAmdStatusEventOverflow) != 0) {
            // After an overflow the log has to stop running before it is reset; the wait is
            // bounded like the others.
            for (u32 i = 0; i < kAmdWaitPolls && (read32(u, kAmdRegStatus) & kAmdStatusEventLogRun) != 0; ++i)
                hwPause();
            // The log stays disabled while head, tail and the software index go back to 0, so the
            // three agree when it is enabled again.
            setControl(u, 0, kAmdCtlEventLogEn);
            write32(u, kAmdRegStatus, kAmdStatusEventOverflow);
            u->eventIndex = 0;
            write32(u, kAmdRegEventHead, 0);
            write32(u, kAmdRegEventTail, 0);
            setControl(u, kAmdCtlEventLogEn, 0);
        } else if ((read32(u, kAmdRegControl) & kAmdCtlEventIntEn) == 0) {
            // A round without overflow turns the event interrupt back on if it was off, as it is
            // when amdIommuInterrupt started the drain.
            setControl(u, kAmdCtlEventIntEn, 0);
        }
    }
}

u32 amdIommuInterrupt(AmdIommuUnit* u) {
    if (u == nullptr) return kHandlerHandled;
    if ((read32(u, kAmdRegStatus) & (kAmdStatusEventOverflow | kAmdStatusEventLogInt)) != 0) {
        // The event interrupt is off while the log is drained, so new events do not interrupt the
        // drain; amdIommuEventLog sees them through the status register.
        setControl(u, 0, kAmdCtlEventIntEn);
        amdIommuEventLog(u);
    }
    return kHandlerHandled;
}

HandlerResult amdIommuIrq(InterruptFrame*, u32 argument) {
    // Reverses the cast made when amdIommuInit filled in the handler record.
    return amdIommuInterrupt(reinterpret_cast<AmdIommuUnit*>(static_cast<uintptr_t>(argument)));
}
