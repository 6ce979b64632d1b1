// "Init devices" runs once on the boot processor while it is alone; nothing
// here takes a lock beyond those of the modules it calls.
#include "resources/dev_init.h"

#include "config/bios_presence.h"
#include "config/bootinfo.h"
#include "config/os_section.h"
#include "config/registry.h"
#include "cpu/cache_topology.h"
#include "cpu/cpu_ident.h"
#include "cpu/cpu_power.h"
#include "cpu/hpet.h"
#include "cpu/ioapic.h"
#include "cpu/irq_owners.h"
#include "cpu/mce.h"
#include "firmware/acpi_madt.h"
#include "firmware/acpi_tables.h"
#include "firmware/smbios.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "kernel/serial.h"
#include "kernel/stop.h"
#include "kernel/units.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"
#include "memory/paging.h"
#include "resources/cache_segments.h"
#include "resources/io_ranges.h"
#include "resources/iommu.h"
#include "resources/mtrr.h"
#include "resources/numa.h"
#include "resources/pci_config.h"
#include "resources/pci_devices.h"
#include "resources/pci_flr.h"
#include "resources/pci_irq.h"
#include "resources/pci_msi.h"
#include "resources/pci_scan.h"
#include "resources/xhci_routing.h"

namespace {

// The UART's eight registers must all lie inside the 64 K I/O port space.
bool serialPortRangeFits(u32 port) { return port <= kDevIoPortSpace - kDevSerialWindowLength; }

// Location codes passed to errSet along with the error number, so that equal errors from different
// steps can be told apart.
constexpr u32 kLocComTable = 0x0421A001;
constexpr u32 kLocLptTable = 0x0421A002;
constexpr u32 kLocGraphicsTwice = 0x0421A003;
constexpr u32 kLocRtcSplit = 0x0421A004;
constexpr u32 kLocRtcShared = 0x0421A005;
constexpr u32 kLocRtcIrq = 0x0421A006;
constexpr u32 kLocPagingTables = 0x0421A007;
constexpr u32 kLocDeviceWindowMap = 0x0421A008;
constexpr u32 kLocPageTableLoad = 0x0421A009;

// Shared by the boot graphics check and the three RTC checks; the location code says which of them
// failed.
constexpr u32 kErrPortConflict = 124;

// ACPI lists a handful of legacy ports; more than this is not believed.
constexpr u32 kDevMaxPorts = 32;
// Room for "/OS/", three digits and the terminating zero.
constexpr u32 kDevOsPathSize = 8;
constexpr u64 kDevMegabyte = 0x100000;
constexpr u32 kDevRoutingListSize = 64;

// Each missing service is reported once.
constexpr u32 kReportedMax = 64;
// The pointers are stored and later compared by address, not by text, so callers must pass strings
// that stay valid, such as literals.
const char* reported[kReportedMax];
u32 reportedCount = 0;

// Without PAE the hypervisor runs unpaged: no tables is then no failure.
bool setupPagingUnlessUnpaged() { return !cpuHasPae() || memSetupPaging() != nullptr; }
// Success in the unpaged case keeps devLoadPageTables from reporting an error when there was
// nothing to load.
bool loadPdptUnlessUnpaged() { return !cpuHasPae() || memLoadPdpt(); }
void computeIdentityPoolSize() { memComputeIdentityPoolSize(); }

// Being constexpr, the table is filled at compile time and does not depend on the order of
// run-time initialisers. A field not set here stays null and is then treated as a missing service.
constexpr DevBaseHooks baseHooksOfThisBuild() {
    DevBaseHooks s{};
    s.serialPrintConfig = serialPrintConfig;
    s.mtrrSnapshot = mtrrSnapshot;
    s.irqBuildTable = irqBuildTable;
    s.pciScanAndAssign = pciScanAndAssign;
    s.mcaInit = mcaInit;
    s.fadtBootFlags = acpiFadtIapcBootFlags;
    s.pciAssignInterrupts = pciAssignInterrupts;
    s.iommuInit = iommuInit;
    s.ioRangesFromConfig = ioRangesFromConfig;
    s.hpetInit = hpetInit;
    s.hpetAssignFromConfig = hpetAssignFromConfig;
    s.irqAssignLogPort = irqAssignLogPort;
    s.irqUnrouteAll = irqUnrouteAll;
    s.ioRangePrint = ioRangePrint;
    s.smbiosSystemInfo = smbiosSystemInfo;
    s.cpuApplyPowerSettings = cpuApplyPowerSettings;
    s.irqCheckGroups = irqCheckGroups;
    s.memComputeIdentityPoolSize = computeIdentityPoolSize;
    s.iommuApplyQuirks = iommuApplyQuirks;
    s.memSetupPaging = setupPagingUnlessUnpaged;
    s.cpuHasLongMode = cpuHasLongMode;
    s.memCreatePdpt = memCreatePdpt;
    s.memMapIdentity = memMapIdentity;
    s.acpiParseRootTables = acpiParseRootTables;
    s.ioApicInitAll = ioApicInitAll;
    s.iommuEnable = iommuEnable;
    s.memLoadPdpt = loadPdptUnlessUnpaged;
    s.screenRedraw = logRefreshScreen;
    s.cacheConfigure = cacheConfigure;
    s.catReport = catReport;
    s.numaInit = numaInit;
    s.hpetReleaseIrq = hpetReleaseIrq;
    s.pciFunctionLevelReset = pciFunctionLevelReset;
    s.msixConfigure = msixConfigure;
    return s;
}
// The untouched master copy: devSetBaseHooks(nullptr) puts it back into baseHooks.
constexpr DevBaseHooks kBaseHooks = baseHooksOfThisBuild();

// Kept as copies so callers may pass a temporary. The base table is in
// place before any code runs; the others are empty until start-up fills
// them.
DevBaseHooks baseHooks = kBaseHooks;
DevPlatformHooks platformHooks;
DevUsbHooks usbHooks;
DevStorageHooks storageHooks;
DevNicHooks nicHooks;

// list and owners are parallel heap arrays, freed by fetchPorts and devInitReset. owners[i] is the
// boot APIC key of the OS that got port i, or kPciOwnerNone. After a failed allocation owners can
// be null while count is not zero, so code that reads owners tests the pointer as well.
struct PortTable {
    IrqPortEntry* list = nullptr;
    u32 count = 0;
    u8* owners = nullptr;
};
PortTable com;
PortTable lpt;
u8 bus0Display = 0;

// The result of the read is not looked at: the fallback holds as long as regReadDword leaves value
// alone for a key it does not find.
u32 readDword(const char* path, const char* key, u32 fallback) {
    u32 value = fallback;
    regReadDword(path, key, &value);
    return value;
}

// The step's return type picks between the two overloads. A missing service returns 0, the same as
// success, so the caller goes on; a real error code is passed through unchanged.
u32 run(u32 (*step)(), const char* what) {
    if (!devHaveService(step != nullptr, what)) return 0;
    return step();
}

void run(void (*step)(), const char* what) {
    if (devHaveService(step != nullptr, what)) step();
}

bool isClass(const PciDevice* r, u8 base, u8 sub, u8 interface) {
    return r->baseClass() == base && r->subClass() == sub && r->progIf() == interface;
}

// Ownership is stored as the boot APIC ID of an OS, the configuration and the printouts use the OS
// number. This turns the first into the second; partitionBootApicOfId goes the other way.
u32 osNumberOf(u8 key) { return partitionIdOfBootApic(key); }

// "None" and "split" share the owner byte with real keys, so a key is tested here before it is
// printed or used as an OS.
bool isOsKey(u8 key) { return key != kPciOwnerNone && key != kPciOwnerSplit; }

// Base of BAR n: an I/O base without its type bits, or the whole 64-bit
// memory address.
u64 barBase(const PciDevice* r, u32 n) {
    // Zero stands for "no such BAR", and callers test for it; the address also stays zero if the
    // lookup below writes nothing.
    if (n >= kPciBarCount) return 0;
    if ((r->barValue[n] & kPciBarIo) != 0) return r->barValue[n] & ~3u;
    u64 address = 0;
    pciGetBarAddress(r, n, &address);
    return address;
}

// I/O sizes come from the record itself, while memory sizes go through pciGetBarSize because a
// 64-bit BAR can be larger than one 32-bit entry can say.
u64 barLength(const PciDevice* r, u32 n) {
    if (n >= kPciBarCount) return 0;
    if ((r->barValue[n] & kPciBarIo) != 0) return r->barSize[n];
    u64 size = 0;
    pciGetBarSize(r, n, &size);
    return size;
}

// A memory BAR that lies wholly below 4 GB, with its size.
bool lowMemoryBar(const PciDevice* r, u32 n, u64* base, u64* size) {
    if ((r->barValue[n] & kPciBarIo) != 0) return false;
    *base = barBase(r, n);
    *size = barLength(r, n);
    // Subtracting from 4 GB avoids an overflow in base + size: base 0xFEB00000 leaves room for
    // 0x1500000 bytes. As base is not zero, size is below 4 GB and callers may cast it to u32. A
    // size of zero passes, so it has to be caught later.
    return *base != 0 && *base < k4GiB && *size <= k4GiB - *base;
}

// ---- Serial-log device, IDE, ASPM -------------------------------------------------------

void addIdeRangeOrStop(u16 first, u16 length, u8 owner) {
    // A refused range halts the processor, because these ports cannot be moved elsewhere and the
    // owner would be left with half a channel.
    if (ioRangeAdd(first, length, owner) != 0) sysStopCpu();
}

// ---- COM and LPT ports -------------------------------------------------------------------

void fetchPorts(u32 (*lister)(IrqPortEntry*, u32), const char* what, PortTable* table, u32 location) {
    // A repeated call must not leak the old arrays, and the table is emptied before any early
    // return so that it never keeps freed pointers.
    free(table->list);
    free(table->owners);
    *table = PortTable{};
    if (!devHaveService(lister != nullptr, what)) return;
    // The lister is called twice: with a null list it gives the number of ports, then it fills the
    // array allocated for them.
    u32 count = lister(nullptr, 0);
    if (count == 0) return;
    if (count > kDevMaxPorts) count = kDevMaxPorts;
    table->list = static_cast<IrqPortEntry*>(calloc(count, sizeof(IrqPortEntry)));
    if (table->list == nullptr) {
        errSet(kErrNotEnoughMemory, location, count);
        return;
    }
    u32 listed = lister(table->list, count);
    // The second call may report another number than the first. The smaller one is kept: with room
    // for 4 and 2 listed, count is 2; with 6 reported it stays 4.
    table->count = listed < count ? listed : count;
    // malloc(0) may return null, which would look like a lack of memory, so at least one byte is
    // asked for.
    table->owners = static_cast<u8*>(malloc(table->count != 0 ? table->count : 1));
    if (table->owners == nullptr) {
        // The list stays in place here, but with owners null the assignment steps and the getters
        // act as if there were no ports.
        errSet(kErrNotEnoughMemory, location, table->count);
        return;
    }
    // kPciOwnerNone also tells the assignment steps that a port is still free to give away.
    memset(table->owners, kPciOwnerNone, table->count);
}

// The owner of a legacy port's IRQ; an IRQ without one goes to the /IRQ
// `default` OS when there is one.
u8 ownerOfIrq(u32 irq) {
    // This is more than a lookup: when the default OS steps in, it is written into the IRQ table,
    // so later queries for the same IRQ see the same owner. With neither an owner nor a default
    // the result is kIrqNoOwner.
    u8 owner = irqGetOwner(irq);
    if (owner != kIrqNoOwner) return owner;
    owner = irqGetDefaultOwner();
    if (owner != kIrqNoOwner) irqSetOwner(irq, owner);
    return owner;
}

// The printed number is the place in the ACPI list counted from 1, so "COM1" need not be the port
// at the customary address. Without an owners array each port is shown as unassigned.
void printPorts(const char* kind, const PortTable& table) {
    for (u32 i = 0; i < table.count; ++i) {
        const IrqPortEntry& p = table.list[i];
        const u8 owner = table.owners != nullptr ? table.owners[i] : kPciOwnerNone;
        if (isOsKey(owner)) {
            logPrintNoScreen("%s%u: I/O port 0x%04X IRQ %2u OS %u\n", kind, i + 1, p.base, p.irq, osNumberOf(owner));
        } else {
            logPrintNoScreen("%s%u: I/O port 0x%04X IRQ %2u unassigned\n", kind, i + 1, p.base, p.irq);
        }
    }
}

// ---- USB ---------------------------------------------------------------------------------

bool isEhci(const PciDevice* r) { return isClass(r, kDevClassSerialBus, kDevSubclassUsb, kDevInterfaceEhci); }
bool isUhci(const PciDevice* r) { return isClass(r, kDevClassSerialBus, kDevSubclassUsb, kDevInterfaceUhci); }
bool isXhci(const PciDevice* r) { return isClass(r, kDevClassSerialBus, kDevSubclassUsb, kDevInterfaceXhci); }

// Maps the registers only for the length of the hook call. A controller whose BAR 0 is not in low
// memory is left running. The firmware hand-over passes true for clearInterruptEnables, the
// routing change passes false.
void haltEhci(PciDevice* r, bool clearInterruptEnables) {
    u64 base = 0, size = 0;
    if (!lowMemoryBar(r, 0, &base, &size)) return;
    if (!devHaveService(devUsbHooks().ehciHalt != nullptr, "EHCI halt")) return;
    const u32 window = devMapRegisters(base, static_cast<u32>(size));
    if (window == 0) return;
    devUsbHooks().ehciHalt(window, clearInterruptEnables);
    devUnmapRegisters(window, static_cast<u32>(size));
}

// The firmware lets go of an EHCI controller through the legacy-support
// dword its capability pointer names.
void takeEhciFromFirmware(PciDevice* r) {
    u64 base = 0, size = 0;
    // The capability parameters are a dword, so the BAR must reach four bytes past their offset
    // before they are read.
    if (!lowMemoryBar(r, 0, &base, &size) || size < kDevEhciHccParams + 4) return;
    const u32 window = devMapRegisters(base, static_cast<u32>(size));
    if (window == 0) return;
    // This field holds an offset into PCI configuration space, not into the mapped registers; the
    // window can therefore go before the hand-over starts.
    const u32 pointer = (hwPhysRead32(window + kDevEhciHccParams) >> kDevEhciExtCapShift) & kDevEhciExtCapMask;
    devUnmapRegisters(window, static_cast<u32>(size));
    // The legacy-support dword lies in the device-specific part of the header.
    if (pointer >= 0x40 && (pointer & 3) == 0) {
        const u16 at = static_cast<u16>(pointer);
        u32 legacy = pciCfgRead32(r->bus, r->device, r->function, at);
        if ((legacy & 0xFF) == kDevUsbLegacyCapId && (legacy & kDevUsbLegacyBiosOwned) != 0) {
            // Setting the OS-owned bit is the request; the firmware answers by clearing its own
            // bit, which the loop below polls. The wait is bounded, so firmware that never answers
            // cannot hang start-up.
            pciCfgWrite32(r->bus, r->device, r->function, at, legacy | kDevUsbLegacyOsOwned);
            delayMs(kDevEhciHandoffWaitMs);
            legacy = pciCfgRead32(r->bus, r->device, r->function, at);
            for (u32 i = 0; i < kDevEhciHandoffRetries && (legacy & kDevUsbLegacyBiosOwned) != 0; ++i) {
                delayMs(kDevEhciHandoffWaitMs);
                legacy = pciCfgRead32(r->bus, r->device, r->function, at);
            }
        }
    }
    // The controller is halted whether or not a hand-over was needed or completed.
    haltEhci(r, true);
}

// Both pointers are set or both are null, so callers test only record.
struct RoutingController {
    PciDevice* record;
    const XhciRoutingController* kind;
};

// Returns the first serial-bus device that the routing table knows. The index is passed by address
// so the search can move it to its hit, and ++i then goes on behind that record.
RoutingController findRoutingController() {
    for (u32 i = 0;; ++i) {
        PciDevice* r = nullptr;
        if (!pciFindByClass(kDevClassSerialBus, &i, &r)) return {nullptr, nullptr};
        const XhciRoutingController* kind = xhciIsRoutingIntelController(r->vendorId(), r->deviceId());
        if (kind != nullptr) return {r, kind};
    }
}

u32 routingRead(const RoutingController& c, u16 reg) {
    return pciCfgRead32(c.record->bus, c.record->device, c.record->function, reg);
}

// ---- Display memory ------------------------------------------------------------------------

u64 pageDown(u64 a) { return a & ~(kPageSize4K - 1); }
// An address already on a page boundary stays as it is: 0x12001 becomes 0x13000, 0x12000 stays
// 0x12000.
u64 pageUp(u64 a) { return (a + kPageSize4K - 1) & ~(kPageSize4K - 1); }

// Looks up the access table by the range's base address, so the range must have been recorded with
// memSetRangeOwner first. Only the access bits are replaced, other bits in the byte survive; an OS
// without an entry is skipped.
void setOwnerAccess(u64 base, u8 osKey, u8 access) {
    MemAccessEntry* entry = memFindAccessEntry(memRangeAccessTable(base), osKey);
    if (entry == nullptr) return;
    entry->relation = 4;
    entry->access = static_cast<u8>((entry->access & ~kMemAccessAll) | access);
}

void reserveFirmwarePages(u64 address, u64 size, u8 osKey, u8 access) {
    if (size == 0) return;
    // The range grows outwards to whole pages: address 0x7A012345 with size 0x2000 becomes
    // 0x7A012000 up to 0x7A015000, three pages. Other data on the first and last page therefore
    // gets the same owner and access.
    const u64 base = pageDown(address);
    const u64 end = pageUp(address + size);
    if (memSetRangeOwner(base, end - base, kDevReservedMemType, kDevMemOwnerShared) == 0)
        setOwnerAccess(base, osKey, access);
}

// Sets up four things for the OS that owns the device: access to the firmware's graphics data, up
// to two register pages withheld from all OSs, and the DMA range. Each part is skipped on its own
// when its service is missing or the BAR is too small.
void reserveIntelGraphics(PciDevice* r) {
    u32 opRegion = 0, opRegionSize = 0, vbtSize = 0;
    u64 vbt = 0;
    if (devHaveService(devPlatformHooks().gpuFindOpRegion != nullptr, "Intel graphics OpRegion search") &&
        devPlatformHooks().gpuFindOpRegion(r, &opRegion, &opRegionSize, &vbt, &vbtSize)) {
        // The owner may write the OpRegion but only read the VBT; the pages themselves are
        // recorded as shared.
        reserveFirmwarePages(opRegion, opRegionSize, r->owner, kMemAccessRead | kMemAccessWrite);
        reserveFirmwarePages(vbt, vbtSize, r->owner, kMemAccessRead);
    }
    const u64 bar0 = barBase(r, 0);
    const u64 bar0Size = barLength(r, 0);
    // The page at 0x9000 ends at 0xA000, so a BAR larger than that surely holds it. With no owner,
    // the page belongs to no OS although the rest of the BAR does.
    if (devHaveService(devPlatformHooks().gpuHasFlag1 != nullptr, "Intel graphics properties") &&
        devPlatformHooks().gpuHasFlag1() && bar0Size > 0xA000)
        memSetRangeOwner(bar0 + 0x9000, kPageSize4K, kDevReservedMemType, kDevMemOwnerNone);
    bool limited = devHaveService(devPlatformHooks().gpuLimitFrequency != nullptr, "Intel graphics frequency limit") &&
                   devPlatformHooks().gpuLimitFrequency(r);
    // Either reason is enough to withhold the second page, so reset support is asked about only
    // when no frequency limit was applied.
    if (!limited) limited = pciFlrSupported(r);
    if (limited && bar0Size > 0xB000)
        memSetRangeOwner(bar0 + 0xA000, kPageSize4K, kDevReservedMemType, kDevMemOwnerNone);
    u64 base = 0, size = 0;
    // OS access is set only after the range has been accepted. Unlike the AMD case below, a
    // refusal is passed over and start-up continues.
    if (devHaveService(devPlatformHooks().gpuDmaAreas != nullptr, "Intel graphics DMA areas") &&
        devPlatformHooks().gpuDmaAreas(r, &base, &size) && size != 0 &&
        memSetRangeOwner(base, size, kDevReservedMemType, r->owner) == 0)
        memSetOsAccess(base, r->owner, true, true, false);
}

// Where one display device keeps the base and size of its memory: two register offsets inside BAR
// 5 and the shift that turns the base register into an address.
struct UmaRegisters {
    u16 deviceId;
    u32 baseRegister;
    u32 shift;
    u32 sizeRegister;
};
// The shift differs by device: 22 makes the base register count units of 4 MB, 24 units of 16 MB.
// A register value of 0x1F0 with shift 22 is address 0x7C000000.
constexpr UmaRegisters kAmdUma[] = {
    {0x9874, 0x2068, 22, 0x5428},
    {0x15DD, 0xA5AC, 24, 0x378C},
};

// A device missing from the table, or one whose range cannot be read or is empty, is left alone.
// Once a range is known it has to be recorded, since otherwise the display memory could be handed
// out as ordinary RAM; a failure therefore stops the processor.
void reserveAmdGraphics(PciDevice* r) {
    for (const UmaRegisters& u : kAmdUma) {
        if (r->deviceId() != u.deviceId) continue;
        u64 base = 0, size = 0;
        if (!devAmdUmaRange(r, u.baseRegister, u.shift, u.sizeRegister, &base, &size) || base == 0 || size == 0) return;
        if (memSetRangeOwner(base, size, kDevReservedMemType, r->owner) != 0) sysStopCpu();
        if (memSetOsAccess(base, r->owner, true, true, false) != 0) sysStopCpu();
        return;
    }
}

// ---- SMI sources ----------------------------------------------------------------------------

bool disableUsbSmi(PciDevice* r, void*) {
    // Returning true lets pciForEachDevice go on to the next record, so each USB controller gets
    // its turn.
    if (r->baseClass() != kDevClassSerialBus || r->subClass() != kDevSubclassUsb) return true;
    const u8 b = r->bus, d = r->device, f = r->function;
    if (isEhci(r) && r->vendorId() == kDevVendorIntel) {
        logPrint(5, "    EHCI disable SMI %d/%d/%d \n", b, d, f);
        // Both registers lose their low 16 bits and get the upper half written back as it was
        // read.
        pciCfgWrite32(b, d, f, kDevEhciSmiControl, pciCfgRead32(b, d, f, kDevEhciSmiControl) & 0xFFFF0000u);
        pciCfgWrite32(b, d, f, kDevEhciSmiIntel, pciCfgRead32(b, d, f, kDevEhciSmiIntel) & 0xFFFF0000u);
    } else if (isUhci(r) && r->vendorId() == kDevVendorIntel) {
        logPrint(5, "    UHCI disable SMI %d/%d/%d \n", b, d, f);
        // Here only the low byte is cleared; the high byte goes back as read.
        pciCfgWrite16(b, d, f, kDevUhciLegacy, static_cast<u16>(pciCfgRead16(b, d, f, kDevUhciLegacy) & 0xFF00));
    } else if (isXhci(r)) {
        const u64 base = barBase(r, 0);
        const u64 size = barLength(r, 0);
        // The size must fit the 32-bit parameter of devMapRegisters. The base may lie above 4 GB
        // here, unlike in the EHCI path, which accepts low memory only.
        const u32 window = base != 0 && size != 0 && size < k4GiB ? devMapRegisters(base, static_cast<u32>(size)) : 0;
        // The code below uses the window without another test, so start-up must end here when
        // there is none.
        if (window == 0) sysStopCpu();
        logPrint(5, "    xHCI disable SMI %d/%d/%d \n", b, d, f);
        // For xHCI no SMI bit is written here; the hook takes the controller over through the
        // mapped registers.
        if (devHaveService(devUsbHooks().xhciTakeOwnership != nullptr, "xHCI hand-off"))
            devUsbHooks().xhciTakeOwnership(window, static_cast<u32>(size));
        devUnmapRegisters(window, static_cast<u32>(size));
    }
    return true;
}

}  // namespace

// ---- Services ------------------------------------------------------------------------------------

void devSetBaseHooks(const DevBaseHooks* table) { baseHooks = table != nullptr ? *table : kBaseHooks; }
void devSetPlatformHooks(const DevPlatformHooks* table) {
    // A null pointer empties this table, as it does for the USB, storage and NIC tables; only the
    // base table falls back to a default.
    platformHooks = table != nullptr ? *table : DevPlatformHooks{};
}
void devSetUsbHooks(const DevUsbHooks* table) { usbHooks = table != nullptr ? *table : DevUsbHooks{}; }
void devSetStorageHooks(const DevStorageHooks* table) { storageHooks = table != nullptr ? *table : DevStorageHooks{}; }

const DevBaseHooks& devBaseHooks() { return baseHooks; }
const DevPlatformHooks& devPlatformHooks() { return platformHooks; }
const DevUsbHooks& devUsbHooks() { return usbHooks; }
const DevStorageHooks& devStorageHooks() { return storageHooks; }
void devSetNicHooks(const DevNicHooks* table) { nicHooks = table != nullptr ? *table : DevNicHooks{}; }
const DevNicHooks& devNicHooks() { return nicHooks; }
// This is the built-in table, whatever devSetBaseHooks has installed since.
const DevBaseHooks& devBaseHooksDefault() { return kBaseHooks; }

// The guard in front of hook calls: it returns its first argument and, when that is false, prints
// one line for the service. Callers test for null and call in the same expression, so a missing
// hook is never called.
bool devHaveService(bool present, const char* what) {
    if (present) return true;
    for (u32 i = 0; i < reportedCount; ++i)
        if (reported[i] == what) return false;
    // When the array is full a further name is not remembered, and its message is then printed at
    // each call.
    if (reportedCount < kReportedMax) reported[reportedCount++] = what;
    logPrint(3, "%s is not available in this build.\n", what);
    return false;
}

// ---- Pieces ----------------------------------------------------------------------------------------

bool devReserveSerialLogDevice(PciDevice* record, void* context) {
    // Callback of devReserveSerialLogWindow, whose window arrives as the context pointer.
    const DevSerialWindow* w = static_cast<const DevSerialWindow*>(context);
    for (u32 n = 0; n < kPciBarCount; ++n) {
        const u64 base = barBase(record, n);
        const u64 size = barLength(record, n);
        // An unused or unreadable BAR shows up as zero and cannot hold the window.
        if (base == 0 || size == 0) continue;
        bool match = false;
        if (w->kind == kDevWindowIo) {
            match = base < k4GiB && base <= w->ioPort && base + size > static_cast<u64>(w->ioPort) + w->length;
        } else if (w->kind == kDevWindowMemory) {
            match = base <= w->memoryBase && base + size > w->memoryBase + w->length;
        }
        if (!match) continue;
        pciReserveForHypervisor(record->bus, record->device, record->function);
        // devMapDeviceWindows reads this range back with pciGetRange and maps it, so the
        // memory-mapped UART stays reachable once paging is on. I/O ports need no mapping.
        if (w->kind == kDevWindowMemory) pciSetRange(static_cast<u32>(base), static_cast<u32>(size));
        // False ends the walk: the first device that holds the window is the one reserved.
        return false;
    }
    return true;
}

// Works on the first IDE controller that has both channels in compatible mode. A channel goes to
// the OS its key names, or else to the controller's owner. As soon as one key is set the
// controller counts as split, and its bus-master ports are divided too.
void devSetupIdeChannels() {
    u32 primary = 0, secondary = 0;
    const bool hasPrimary = regReadDword(kDevPathIde, "primary", &primary) != 0;
    const bool hasSecondary = regReadDword(kDevPathIde, "secondary", &secondary) != 0;

    PciDevice* ide = nullptr;
    for (u32 i = 0;; ++i) {
        PciDevice* r = nullptr;
        if (!pciFindByClass(kDevClassStorage, &i, &r)) break;
        // One channel in native mode is enough to disqualify the controller, because that channel
        // does not use the fixed legacy ports assigned below.
        if (r->subClass() == kDevSubclassIde && (r->progIf() & (kDevIdeNativePrimary | kDevIdeNativeSecondary)) == 0) {
            ide = r;
            break;
        }
    }
    if (ide == nullptr) {
        // Without a key nobody asked for an assignment, so a machine without such a controller
        // gets no warning.
        if (hasPrimary || hasSecondary)
            logPrint(3,
                     "Cannot assign primary and secondary IDE channels. No PCI IDE controller in\ncompatible mode "
                     "found. Please refer to user manual and check BIOS IDE settings.\n");
        return;
    }
    // The keys hold OS numbers, while the port ranges want the boot APIC key.
    const u8 primaryOwner = hasPrimary ? partitionBootApicOfId(primary) : ide->owner;
    const u8 secondaryOwner = hasSecondary ? partitionBootApicOfId(secondary) : ide->owner;
    addIdeRangeOrStop(kDevIdePrimaryBase, kDevIdeCommandLength, primaryOwner);
    addIdeRangeOrStop(kDevIdePrimaryControl, kDevIdeControlLength, primaryOwner);
    addIdeRangeOrStop(kDevIdeSecondaryBase, kDevIdeCommandLength, secondaryOwner);
    addIdeRangeOrStop(kDevIdeSecondaryControl, kDevIdeControlLength, secondaryOwner);
    logPrintNoScreen("PCI IDE controller in Compatible Mode: %u/%u/%u\n", ide->bus, ide->device, ide->function);
    // With no keys the whole controller has one owner, who also has its BARs, so nothing needs
    // splitting.
    if (!hasPrimary && !hasSecondary) return;
    if (hasPrimary) logPrintNoScreen("    primary   IDE channel assigned to OS %2u\n", primary);
    if (hasSecondary) logPrintNoScreen("    secondary IDE channel assigned to OS %2u\n", secondary);
    // Without an I/O BAR 4 there are no bus-master ports to split.
    const u32 busMaster = ide->barValue[4];
    // The base must be set and leave room for 16 ports below 64 K. A BAR value of 0xF001 gives the
    // primary channel 0xF000 and the secondary 0xF008.
    if ((busMaster & kPciBarIo) != 0 && (busMaster & 0xFFFC) != 0 && (busMaster & 0xFFFC) <= 0xFFF0) {
        addIdeRangeOrStop(static_cast<u16>(busMaster & 0xFFFC), kDevIdeBusMasterLength, primaryOwner);
        addIdeRangeOrStop(static_cast<u16>((busMaster & ~3u) + 8), kDevIdeBusMasterLength, secondaryOwner);
    }
    // No single OS owns the function from here on. The no-FLR flag is part of that: a
    // function-level reset would hit the other OS's channel as well.
    ide->owner = kPciOwnerSplit;
    ide->sharedController = 1;
    ide->flags |= kPciFlagNoFlr;
    // Offset 0x09 is the programming interface byte. In this copy only the bus-master bit is kept,
    // so the channel mode bits read as compatible and fixed.
    ide->config[0x09] = static_cast<u8>(ide->config[0x09] & kDevIdeBusMasterCapable);
}

// Handles endpoints only: bridges and functions without a PCI Express capability are passed over.
// The return value is true on each path, so the walk covers all devices.
bool devDisableAspm(PciDevice* record, void*) {
    const PciCapSlot& cap = record->caps[kPciCapExpress];
    if (record->headerType() == kPciHeaderBridge || cap.present == 0) return true;
    const u8 b = record->bus, d = record->device, f = record->function;
    u32 dwords[5];
    // Five dwords, 20 bytes from the start of the capability, reach up to and including Link
    // Control.
    for (u32 i = 0; i < 5; ++i) dwords[i] = pciCfgRead32(b, d, f, static_cast<u16>(cap.offset + 4 * i));
    const u32 linkCapabilities = dwords[kDevPcieLinkCapabilities / 4];
    const u16 linkControl = static_cast<u16>(dwords[kDevPcieLinkControl / 4]);
    // Nothing is written if the link cannot do ASPM or has it switched off already.
    if ((linkCapabilities & kDevLinkCapAspmMask) == 0 || (linkControl & kDevLinkControlAspmMask) == 0) return true;
    delayUs(kDevAspmWaitUs);
    // The write is 16 bits wide on purpose: the upper half of this dword is Link Status, which has
    // bits that are cleared by writing 1.
    pciCfgWrite16(b, d, f, static_cast<u16>(cap.offset + kDevPcieLinkControl),
                  static_cast<u16>(linkControl & ~kDevLinkControlAspmMask));
    return true;
}

// Acts only on xHCI controllers reserved for the hypervisor and marks them as driven by it. Such a
// controller must be mappable below 4 GB, or start-up stops.
bool devMapXhci(PciDevice* record, void*) {
    if (!isXhci(record) || (record->flags & kPciFlagHypervisorReserved) == 0) return true;
    record->flags |= kPciFlagHypervisorDriven;
    u64 base = 0, size = 0;
    // lowMemoryBar lets a size of zero through, so it is tested here.
    if (!lowMemoryBar(record, 0, &base, &size) || size == 0) {
        logPrint(0, "xHCI controller %02u/%02u/%u cannot be mapped\n", record->bus, record->device, record->function);
        logPrint(0, "    bar 0x%012llX, size 0x%llX\n", barBase(record, 0), barLength(record, 0));
        sysStopCpu();
    }
    if (devHaveService(devUsbHooks().xhciAddController != nullptr, "xHCI sharing"))
        devUsbHooks().xhciAddController(base, static_cast<u32>(size), record->bus, record->device, record->function,
                                        record);
    return true;
}

// Builds the COM table, then claims the hypervisor's own serial port. This has to come before
// devAssignComPorts, so that an OS cannot be given the port first.
void devPrepareComPorts() {
    fetchPorts(devPlatformHooks().comPorts, "ACPI COM port list", &com, kLocComTable);
    for (u32 i = 0; i < com.count; ++i)
        hwOut8(static_cast<u16>(com.list[i].base + kDevComFifoControl), kDevComFifoEnable);
    // The hypervisor's own UART is hidden from every OS, listed by ACPI or not.
    const u16 port = serialGetPortBase();
    if (port == 0) return;
    // Checked before the range is added, since a port near 0xFFFF would make the eight registers
    // run out of the I/O space.
    if (!serialPortRangeFits(port)) {
        logPrint(0,
                 "I/O ports 0x%04X through 0x%X cannot be used for serial logging because\nthey run past the end of "
                 "the I/O port space (0x%X).\n",
                 port, port + kDevSerialWindowLength - 1, kDevIoPortSpace - 1);
        logPrint(0, "Please check Configuration File.\n");
        sysStopCpu();
    }
    if (ioRangeAdd(port, kDevSerialWindowLength, kDevPortOwnerHypervisor) != 0) {
        logPrint(0,
                 "I/O ports 0x%04X through 0x%04X cannot be used for serial logging because\nthey are already "
                 "reserved.\n",
                 port, port + kDevSerialWindowLength - 1);
        logPrint(0, "Please check Configuration File.\n");
        sysStopCpu();
    }
}

// Only the list is read here; unlike the COM ports, these need no register set-up and none is kept
// for the hypervisor.
void devPrepareLptPorts() { fetchPorts(devPlatformHooks().lptPorts, "ACPI LPT port list", &lpt, kLocLptTable); }

// Each test needs a nonzero key. The key is tested before the service, so a build without a test
// says so only when that test was asked for.
void devRunTestModes() {
    if (readDword(kDevPathTest, "tallygage", 0) != 0 &&
        devHaveService(devPlatformHooks().lptIrqTest != nullptr, "Parallel-port interrupt test"))
        devPlatformHooks().lptIrqTest();
    if (readDword(kDevPathTest, "battery", 0) != 0 &&
        devHaveService(devPlatformHooks().acpiBatteryQuery != nullptr, "ACPI battery query"))
        devPlatformHooks().acpiBatteryQuery();
    const u32 intel = readDword(kDevPathTest, "e1000", 0);
    // The key's value is also the argument handed to the test; the same goes for the Realtek one.
    if (intel != 0 && devHaveService(devNicHooks().nicIntTestIntel != nullptr, "Intel network interrupt test"))
        devNicHooks().nicIntTestIntel(intel);
    const u32 realtek = readDword(kDevPathTest, "rtl8169", 0);
    if (realtek != 0 && devHaveService(devNicHooks().nicIntTestRtl != nullptr, "Realtek network interrupt test"))
        devNicHooks().nicIntTestRtl(realtek);
}

u32 devAssignPit() {
    u32 os = 0;
    // Without the key the timer ports keep whatever owner they have, and that is no error.
    if (regReadDword(kDevPathTimer, "PIT", &os) == 0) return 0;
    return ioRangeAssignToOs(kDevPitBase, kDevPitLength, os & 0xFF);
}

// Goes through the OS sections in ascending order and returns the first error. Ranges given out
// before it stay assigned.
u32 devAssignOsKeys() {
    bool vgaTaken = false;
    for (u32 n = 0; n < kDevOsSections; ++n) {
        // Keys of a section that is no configured OS have nobody to go to.
        if (partitionBootApicOfId(n) == kOsNoApic) continue;
        char path[kDevOsPathSize];
        snprintf(path, sizeof(path), "/OS/%u", n);
        // Serves as default for the next two keys: with virtualized at 1 and no "keyboard_enable"
        // the OS gets the keyboard ports, while an explicit 0 withholds them.
        const u32 virtualized = readDword(path, "virtualized", 0);
        u32 result = 0;
        if (readDword(path, "keyboard_enable", virtualized) != 0) {
            // ioRangeAssignToOs takes the OS number n, not the boot APIC key that ioRangeAdd
            // takes. The two ports are claimed one by one because they are not adjacent.
            if ((result = ioRangeAssignToOs(kDevKeyboardData, 1, n)) != 0) return result;
            if ((result = ioRangeAssignToOs(kDevKeyboardControl, 1, n)) != 0) return result;
        }
        if (readDword(path, "graphics_enable", virtualized) != 0) {
            if (vgaTaken) {
                logPrint(0, "%s More than one OS with boot graphics configured.\n", path);
                logPrint(0, "Please check \"%s\" Keys in Configuration File.\n", "graphics_enable");
                return errSet(kErrPortConflict, kLocGraphicsTwice, n);
            }
            // Without a PC BIOS nobody drives the VGA ports at boot.
            if (biosIsPresent()) {
                if ((result = ioRangeAssignToOs(kDevVgaMonoBase, kDevVgaMonoLength, n)) != 0) return result;
                if ((result = ioRangeAssignToOs(kDevVgaBase, kDevVgaLength, n)) != 0) return result;
                // Set only when the VGA ports were really given out, so without a PC BIOS several
                // OSs may have boot graphics configured.
                vgaTaken = true;
            }
        }
        if (virtualized != 0) {
            // Read only for a virtualized OS; 0 means no limit, and the hook is not called.
            const u32 limit = readDword(path, "GPU_frequency_limit", 0);
            if (limit != 0 &&
                devHaveService(devPlatformHooks().gpuSetFrequencyLimit != nullptr, "Intel GPU frequency limit"))
                devPlatformHooks().gpuSetFrequencyLimit(limit);
        }
    }
    return 0;
}

// The owner of a port follows from the owner of its IRQ. Needs the table from devPrepareComPorts
// and IRQ owners already read from the configuration.
void devAssignComPorts() {
    if (com.count == 0 || com.owners == nullptr) return;
    u32 sinks = 0;
    logGetFlags(&sinks);
    // The log port counts only while the serial sink is switched on; 0 turns the comparison below
    // off.
    const u16 logPort = (sinks & kLogSinkSerial) != 0 ? serialGetPortBase() : 0;
    for (u32 i = 0; i < com.count; ++i) {
        const IrqPortEntry& p = com.list[i];
        // Skips ports already given away and those whose IRQ is 0 or lies beyond the IRQ table.
        if (com.owners[i] != kPciOwnerNone || p.irq == 0 || p.irq >= irqGetCount()) continue;
        if (logPort != 0 && p.base == logPort) continue;
        const u8 owner = ownerOfIrq(p.irq);
        if (!isOsKey(owner)) continue;
        // An OS that shows this port as its virtual log port keeps the real
        // one only when /IRQ names it for the IRQ.
        if (osVirtualComToLogPort(p.base, osNumberOf(owner))) {
            u32 configured = 0;
            // ownerOfIrq may have just filled in the default OS, so the IRQ table cannot tell an
            // explicit entry from a default. The configuration is read again for that.
            if (!irqReadAssignment(p.irq, &configured) || partitionBootApicOfId(configured) != owner) {
                // The OS uses the virtual port instead, so the IRQ is released and the port stays
                // unassigned.
                irqSetOwner(p.irq, kIrqNoOwner);
                continue;
            }
        }
        // The owner is recorded only when the range was accepted; a refused port is printed as
        // unassigned.
        if (ioRangeAdd(p.base, kDevComPortLength, owner) == 0) com.owners[i] = owner;
    }
    printPorts("COM", com);
}

// Follows the COM rules without the log port cases. The IRQ limit is a fixed last number instead
// of the size of the IRQ table.
void devAssignLptPorts() {
    if (lpt.count == 0 || lpt.owners == nullptr) return;
    for (u32 i = 0; i < lpt.count; ++i) {
        const IrqPortEntry& p = lpt.list[i];
        if (lpt.owners[i] != kPciOwnerNone || p.irq == 0 || p.irq > kDevLptIrqLast) continue;
        const u8 owner = ownerOfIrq(p.irq);
        if (isOsKey(owner) && ioRangeAdd(p.base, kDevLptPortLength, owner) == 0) lpt.owners[i] = owner;
    }
    printPorts("LPT", lpt);
}

// The drive table is printed for each AHCI controller, whatever the configuration. Withholding the
// registers from all OSs needs "disk_assignment" and a controller that the hypervisor does not
// drive itself.
bool devDiskAssignAhci(PciDevice* record, void*) {
    if (!isClass(record, kDevClassStorage, kDevSubclassSata, kDevInterfaceAhci)) return true;
    if (devHaveService(devStorageHooks().drvPrintDriveTable != nullptr, "Drive table print"))
        devStorageHooks().drvPrintDriveTable(record);
    if (readDword(kDevPathSystem, "disk_assignment", 0) == 0 || (record->flags & kPciFlagHypervisorDriven) != 0)
        return true;
    // AHCI controllers have their register block in BAR 5.
    const u64 base = barBase(record, 5);
    if (base != 0) memSetRangeOwner(base, barLength(record, 5), kDevReservedMemType, kDevMemOwnerNone);
    return true;
}

// Same rules as for AHCI, but NVMe registers are found through BAR 0.
bool devDiskAssignNvme(PciDevice* record, void*) {
    if (!isClass(record, kDevClassStorage, kDevSubclassNvm, kDevInterfaceNvme)) return true;
    if (devHaveService(devStorageHooks().drvPrintDriveTable != nullptr, "Drive table print"))
        devStorageHooks().drvPrintDriveTable(record);
    if (readDword(kDevPathSystem, "disk_assignment", 0) == 0 || (record->flags & kPciFlagHypervisorDriven) != 0)
        return true;
    const u64 base = barBase(record, 0);
    // The low four bits of a memory BAR are flags, so a value below 16 holds no address.
    if (base >= 16) memSetRangeOwner(base, barLength(record, 0), kDevReservedMemType, kDevMemOwnerNone);
    return true;
}

// Index and data port work as a pair and must have one owner, who must also own the RTC interrupt.
// If only the ports or only the IRQ belong to an OS, the other half is added to it; two different
// owners are an error.
u32 devCheckRtcPorts() {
    const u32 p = ioPortGetOwner(kDevRtcIndex);
    const u32 q = ioPortGetOwner(kDevRtcData);
    if (p != q) {
        logPrint(0, "RTC/CMOS ports 0x70 and 0x71 must not be assigned to different OSs.\n");
        return errSet(kErrPortConflict, kLocRtcSplit, p, q);
    }
    // When the hypervisor holds the ports, the owner of the IRQ is not checked.
    if (p == kIoOwnerHypervisor) return 0;
    if (p == kIoOwnerShared) {
        logPrint(0, "RTC/CMOS ports 0x70 and 0x71 cannot be shared.\n");
        return errSet(kErrPortConflict, kLocRtcShared);
    }
    const u8 irqOwner = irqGetOwner(kDevRtcIrq);
    // Ports without an owner follow the IRQ; if no OS has that either, the RTC stays unassigned
    // without an error.
    if (p == kIoOwnerNone) return isOsKey(irqOwner) ? ioRangeAdd(kDevRtcIndex, 2, irqOwner) : 0;
    const u8 portOwner = static_cast<u8>(p);
    // The reverse case: an OS has the ports, so it gets the free IRQ too.
    if (irqOwner == kIrqNoOwner) return irqSetOwner(kDevRtcIrq, portOwner);
    if (irqOwner == portOwner) return 0;
    logPrint(0,
             "RTC resource conflict: IRQ 8 is assigned to OS %u but I/O ports 0x70 and 0x71\n  are assigned to OS "
             "%u.\n",
             osNumberOf(irqOwner), osNumberOf(portOwner));
    return errSet(kErrPortConflict, kLocRtcIrq, irqOwner, portOwner);
}

// Two independent keys, both off by default. EHCI controllers are taken from the firmware and
// halted through their registers, UHCI controllers are stopped through their I/O ports.
void devUsbBootModes() {
    if (readDword(kDevPathSystem, "EHCI_boot_mode", 0) != 0) {
        for (u32 i = 0; i < pciDeviceCount(); ++i)
            if (isEhci(pciDeviceAt(i))) takeEhciFromFirmware(pciDeviceAt(i));
    }
    if (readDword(kDevPathSystem, "UHCI_boot_mode", 0) != 0) {
        for (u32 i = 0; i < pciDeviceCount(); ++i) {
            const PciDevice* r = pciDeviceAt(i);
            const u32 bar = r->barValue[kDevUhciIoBar];
            // A UHCI controller without an assigned I/O base has no ports to reach, and port 0
            // must not be written instead.
            if (!isUhci(r) || (bar & kPciBarIo) == 0 || (bar & kDevUhciIoMask) == 0) continue;
            if (devHaveService(devUsbHooks().uhciStop != nullptr, "UHCI stop"))
                devUsbHooks().uhciStop(static_cast<u16>(bar & kDevUhciIoMask));
        }
    }
}

// Works out the wanted port masks first and writes afterwards, so an impossible setting leaves the
// firmware's routing untouched. A set bit in the USB 2 mask sends that port to xHCI, a clear one
// to EHCI. Without configuration keys the masks read from the controller are the starting point.
void devApplyXhciRouting() {
    const RoutingController c = findRoutingController();
    if (c.record == nullptr) return;
    const u8 b = c.record->bus, d = c.record->device, f = c.record->function;
    const u32 pr = routingRead(c, kDevXhciUsb2Route);
    const u32 prm = routingRead(c, kDevXhciUsb2RouteMask);
    const u32 ssen = routingRead(c, kDevXhciSsEnable);
    const u32 ssprm = routingRead(c, kDevXhciSsRouteMask);
    // The disable registers are read only on controllers known to have them; elsewhere 0 means
    // that no port is disabled.
    const u32 pdo2 = c.kind->portDisableOverride != 0 ? routingRead(c, kDevXhciUsb2Disable) : 0;
    const u32 pdo3 = c.kind->portDisableOverride != 0 ? routingRead(c, kDevXhciUsb3Disable) : 0;

    u32 newPr = pr, newSs = ssen, routing = 0;
    if (regReadDword(kDevPathSystem, "XHCI_routing", &routing) != 0) {
        // A value of 0 sends all switchable ports to xHCI, any other value sends all of them to
        // EHCI.
        newPr = routing == 0 ? prm : 0;
        newSs = routing == 0 ? ssprm : 0;
    }
    u8 ports[kDevRoutingListSize];
    const u32 listed = regReadBinary(kDevPathSystem, "XHCI_routing_off", ports, sizeof(ports));
    for (u32 i = 0; i < listed; ++i) {
        // Port numbers count from 1. The check also keeps the shift below in range; port 3 becomes
        // bit 0x4.
        if (ports[i] < 1 || ports[i] > kDevXhciPorts) continue;
        const u32 bit = 1u << (ports[i] - 1);
        // Listed ports are set on top of the general choice: "XHCI_routing" 1 with ports 1 and 3
        // listed gives 0x5.
        newPr |= bit;
        if ((ssprm & bit) != 0) newSs |= bit;
    }
    // The masks are applied last, so a bit for a port that cannot be switched is dropped even if
    // it was listed or is disabled.
    newPr = (newPr | pdo2) & prm;
    newSs = (newSs | pdo3) & ssprm;
    // Comes after all other settings and therefore overrides them for SuperSpeed.
    if (readDword(kDevPathSystem, "XHCI_SS_off", 0) != 0) newSs = 0;
    // Such a controller can switch only all ports together. With a route mask of 0xF the values 0
    // and 0xF pass, 0x5 is refused.
    if (newPr != prm && newPr != 0 && c.kind->allOrNothing != 0) {
        logPrint(3, "xHCI routing not fully supported on this platform\n");
        return;
    }
    bool changed = false;
    if (newSs != ssen) {
        pciCfgWrite32(b, d, f, kDevXhciSsEnable, newSs);
        changed = true;
    }
    if (newPr != pr) {
        pciCfgWrite32(b, d, f, kDevXhciUsb2Route, newPr);
        changed = true;
    }
    // Without a write the ports did not move, so neither the wait nor the halt is needed.
    if (!changed) return;
    delayMs(kDevXhciRouteWaitMs);
    for (u32 i = 0; i < pciDeviceCount(); ++i)
        if (isEhci(pciDeviceAt(i))) haltEhci(pciDeviceAt(i), false);
}

// Reads the registers again, so it shows the routing in effect and not the one asked for.
void devPrintXhciRouting() {
    const RoutingController c = findRoutingController();
    if (c.record == nullptr) return;
    const u32 prm = routingRead(c, kDevXhciUsb2RouteMask);
    const u32 pr = routingRead(c, kDevXhciUsb2Route);
    const u32 ssen = routingRead(c, kDevXhciSsEnable);
    const u32 unavailable = c.kind->portDisableOverride != 0
                                ? routingRead(c, kDevXhciUsb2Disable) | routingRead(c, kDevXhciUsb3Disable)
                                : 0;
    // No port can be switched. That is worth a warning only if the configuration tries to do so.
    if (prm == 0) {
        if (regExists(kDevPathSystem, "XHCI_routing") || regExists(kDevPathSystem, "XHCI_SS_off") ||
            regExists(kDevPathSystem, "XHCI_routing_off"))
            logPrint(3, "xHCI routing not supported by BIOS\n");
        return;
    }
    logPrintNoScreen("Intel xHCI port routing:\n");
    for (u32 n = 1; n <= kDevXhciPorts; ++n) {
        const u32 bit = 1u << (n - 1);
        if ((unavailable & bit) != 0) {
            logPrintNoScreen(" xHCI port %2d: %s\n", n, "Port not available");
        } else if ((prm & bit) != 0) {
            // The two speeds of a port are routed separately: with the USB 2 bit clear and
            // SuperSpeed enabled, the port is served by both controllers.
            const char* where = (pr & bit) != 0 ? "xHCI" : (ssen & bit) != 0 ? "xHCI and EHCI" : "EHCI";
            logPrintNoScreen(" xHCI port %2d: %s\n", n, where);
        }
    }
}

bool devNoteBus0Display(PciDevice* record, void*) {
    if (record->bus == 0 && record->baseClass() == kDevClassDisplay) bus0Display = 1;
    return true;
}

// Chooses by vendor; display devices of other vendors get no special treatment.
bool devReserveGraphicsMemory(PciDevice* record, void*) {
    if (record->baseClass() != kDevClassDisplay) return true;
    if (record->vendorId() == kDevVendorIntel) reserveIntelGraphics(record);
    if (record->vendorId() == kDevVendorAmdGraphics) reserveAmdGraphics(record);
    return true;
}

// Reads the memory range of an AMD display device from two registers in BAR 5. On false the
// outputs are not written. The base register is scaled by shift, the size register counts
// megabytes, so 0x200 means 512 MB.
bool devAmdUmaRange(const PciDevice* record, u32 baseRegister, u32 shift, u32 sizeRegister, u64* base, u64* size) {
    const u64 bar = barBase(record, 5);
    const u64 length = barLength(record, 5);
    // Both registers must lie inside the register window.
    const u32 highest = baseRegister > sizeRegister ? baseRegister : sizeRegister;
    // The last register read is four bytes wide, and the length must fit in 32 bits for the
    // mapping call.
    if (bar == 0 || length < static_cast<u64>(highest) + 4 || length >= k4GiB) return false;
    const u32 window = devMapRegisters(bar, static_cast<u32>(length));
    if (window == 0) return false;
    const u32 baseValue = hwPhysRead32(window + baseRegister);
    const u32 sizeValue = hwPhysRead32(window + sizeRegister);
    devUnmapRegisters(window, static_cast<u32>(length));
    *base = static_cast<u64>(baseValue) << shift;
    *size = static_cast<u64>(sizeValue) * kDevMegabyte;
    return true;
}

// Five independent switches, all off unless their key is set. The USB switch needs no platform
// hook: it walks the PCI devices with disableUsbSmi.
void devDisableSmi() {
    if (readDword(kDevPathIrq, "SMI_disable", 0) != 0 &&
        devHaveService(devPlatformHooks().smiGlobalEnable != nullptr, "Global SMI switch"))
        devPlatformHooks().smiGlobalEnable(true, true);
    if (readDword(kDevPathIrq, "PM_SMI_disable", 0) != 0 &&
        devHaveService(devPlatformHooks().smiPm1Enable != nullptr, "PM1 SMI switch"))
        devPlatformHooks().smiPm1Enable(true, true);
    if (readDword(kDevPathIrq, "USB_SMI_disable", 0) != 0) pciForEachDevice(disableUsbSmi, nullptr);
    if (readDword(kDevPathIrq, "APMC_SMI_disable", 0) != 0 &&
        devHaveService(devPlatformHooks().smiApmcEnable != nullptr, "APM control SMI switch"))
        devPlatformHooks().smiApmcEnable(true, true);
    if (readDword(kDevPathIrq, "FCH_SMI_disable", 0) != 0 &&
        devHaveService(devPlatformHooks().fchSmiDisable != nullptr, "AMD FCH SMI switch"))
        devPlatformHooks().fchSmiDisable();
}

// Returns the address of the mapped registers, or 0 on failure. The caller owns the window and
// must give it back through devUnmapRegisters with the same size.
u32 devMapRegisters(u64 base, u32 size) {
    if (size == 0) return 0;
    const u32 cpu = cpuGetApicId();
    const u32 window = memMapPhys(base, size, cpu);
    // Without paging there is no page entry whose cache type could be changed.
    if (window == 0 || !memPagingActive()) return window;
    // The window is write-back; device registers must not be cached.
    const u32 firstSlot = window & ~static_cast<u32>(kPageSize2M - 1);
    // Physical and window addresses are both cut to 2 MB and advance together. A window at
    // 0xC01FF000 with size 0x2000 touches two slots, 0xC0000000 and 0xC0200000. The counter is
    // 64-bit so that a window ending near 4 GB does not wrap it.
    const u64 firstPhysical = base & ~(kPageSize2M - 1);
    for (u64 at = firstSlot; at < static_cast<u64>(window) + size; at += kPageSize2M) {
        if (!memMapPhysAtLocked(static_cast<u32>(at), firstPhysical + (at - firstSlot), kMemCacheUncached, true,
                                false)) {
            // A window that is only partly uncached is of no use, so it is released as a whole.
            memUnmap(window, size, cpu);
            return 0;
        }
    }
    return window;
}

void devUnmapRegisters(u32 window, u32 size) {
    // Zero is accepted and ignored. The window is released under the current processor's APIC ID,
    // so it must be unmapped on the processor that mapped it.
    if (window != 0) memUnmap(window, size, cpuGetApicId());
}

// ---- The steps of "Init devices" --------------------------------------------------------------
// Start-up runs them in its order; a step whose service is missing is
// skipped with its one line.

void devPrintSerialConfig() { run(devBaseHooks().serialPrintConfig, "Serial port configuration print"); }
void devSnapshotMtrrs() { run(devBaseHooks().mtrrSnapshot, "MTRR snapshot"); }
u32 devReserveCmosLock() { return run(devPlatformHooks().cmosReserveLock, "CMOS lock set-up"); }
u32 devBuildIrqTable() { return run(devBaseHooks().irqBuildTable, "IRQ table set-up"); }
u32 devScanPci() { return run(devBaseHooks().pciScanAndAssign, "PCI scan"); }

namespace {
// The 1 MB line: the upper memory reported by the loader starts here.
constexpr u64 kLowMemoryEnd = 0x100000;

// The loader's upper memory is RAM from 1 MB on, counted in KB.
bool serialBaseIsDeviceMemory(u32 base) {
    // The sum is 64-bit because the RAM end can pass 4 GB. With 3144704 KB of upper memory it is
    // 0xC0000000, so base 0xFE000000 is accepted and 0x80000000 is not.
    const u64 ramEnd = kLowMemoryEnd + static_cast<u64>(bootInfoUpperMemory()) * 1024u;
    return base >= kLowMemoryEnd && base >= ramEnd;
}

}  // namespace

// The same test as in devReserveSerialLogWindow, here with the message for the user. The last port
// that fits is 0xFFF8.
bool devSerialIoPortUsable(u32 port) {
    if (serialPortRangeFits(port)) return true;
    logPrint(0,
             "[%s] Key \"serial_IO_port\" (0x%X) puts the serial port's registers past I/O port 0x%X and is ignored.\n",
             kDevPathLog, port, kDevIoPortSpace - 1);
    logPrint(0, "Please check Configuration File.\n");
    return false;
}

bool devSerialMemoryBaseUsable(u32 base) {
    if (serialBaseIsDeviceMemory(base)) return true;
    logPrint(0, "[%s] Key \"serial_memory_base\" (0x%X) is no device memory and is ignored.\n", kDevPathLog, base);
    logPrint(0, "Please check Configuration File.\n");
    return false;
}

// Finds the PCI device behind the serial log, if there is one, and reserves it. Unusable key
// values are skipped silently here, as the two functions above do the reporting.
void devReserveSerialLogWindow() {
    if (readDword(kDevPathLog, "serial", 0) == 0) return;
    DevSerialWindow window{0, 0, 0, kDevSerialWindowLength};
    u32 value = 0;
    if (regReadDword(kDevPathLog, "serial_IO_port", &value) != 0 && serialPortRangeFits(value)) {
        window.kind = kDevWindowIo;
        window.ioPort = static_cast<u16>(value);
    }
    // Read second, so a usable memory base replaces the I/O port when both keys are given.
    if (regReadDword(kDevPathLog, "serial_memory_base", &value) != 0 && serialBaseIsDeviceMemory(value)) {
        window.kind = kDevWindowMemory;
        window.memoryBase = value;
    }
    if (window.kind != 0) pciForEachDevice(devReserveSerialLogDevice, &window);
}

void devInitMachineChecks() { run(devBaseHooks().mcaInit, "Machine-check reporting"); }
u32 devReadDriveSections() { return run(devStorageHooks().drvReadDriveSections, "Drive configuration"); }
u32 devConfigureXhci() { return run(devUsbHooks().xhciConfigure, "xHCI configuration"); }
u32 devEnumerateAcpiDevices() { return run(devPlatformHooks().acpiEnumerateDevices, "ACPI device enumeration"); }

void devDisableAspmUnlessFirmwareKeepsIt() {
    // ASPM is switched off by default; only an explicit 0 keeps it.
    if (readDword(kDevPathSystem, "ASPM_disable", 1) == 0) return;
    const u16 bootFlags = devHaveService(devBaseHooks().fadtBootFlags != nullptr, "FADT boot flags")
                              ? devBaseHooks().fadtBootFlags()
                              : 0;
    // Without the FADT service the flags are 0, so the walk takes place.
    if ((bootFlags & kDevFadtBootNoAspm) == 0) pciForEachDevice(devDisableAspm, nullptr);
}

u32 devAssignPciInterrupts() { return run(devBaseHooks().pciAssignInterrupts, "PCI interrupt assignment"); }

// Without the IOMMU the devices still work, untranslated; only a measured
// launch needs it.
u32 devSetupIommu() {
    const u32 error = run(devBaseHooks().iommuInit, "IOMMU set-up");
    // A missing tboot hook counts as no measured launch, and nothing is printed about it. The
    // error is dropped in that case.
    return error != 0 && devPlatformHooks().tbootPresent != nullptr && devPlatformHooks().tbootPresent() ? error : 0;
}

void devDetectSmbus() { run(devPlatformHooks().smbusDetect, "SMBus detection"); }

void devInitBoardController() {
    if (devHaveService(devPlatformHooks().cgbcInit != nullptr, "Board controller")) devPlatformHooks().cgbcInit();
}

void devMapSharedXhci() { pciForEachDevice(devMapXhci, nullptr); }
u32 devReadIoRanges() { return run(devBaseHooks().ioRangesFromConfig, "I/O range configuration"); }
void devInitHpet() { run(devBaseHooks().hpetInit, "HPET set-up"); }
void devAssignHpet() { run(devBaseHooks().hpetAssignFromConfig, "HPET assignment"); }
void devPrintBoardResources() { run(devPlatformHooks().acpiPnpResourcesPrint, "ACPI board resources"); }
u32 devConfigureDrives() { return run(devStorageHooks().drvConfigure, "Drive set-up"); }

void devAssignDisks() {
    pciForEachDevice(devDiskAssignAhci, nullptr);
    pciForEachDevice(devDiskAssignNvme, nullptr);
}

// Hands over the COM table, so devPrepareComPorts must have run; before that the list is null and
// the count 0.
u32 devAssignLogPortIrq() {
    if (!devHaveService(devBaseHooks().irqAssignLogPort != nullptr, "IRQ owner table")) return 0;
    return devBaseHooks().irqAssignLogPort(com.list, com.count);
}

u32 devUnrouteIrqs() { return run(devBaseHooks().irqUnrouteAll, "IRQ unrouting"); }
u32 devPrintIoRanges() { return run(devBaseHooks().ioRangePrint, "I/O range table"); }

void devFindBus0Display() {
    // Cleared first, since the callback only ever sets the flag and an earlier scan must not show
    // through.
    bus0Display = 0;
    pciForEachDevice(devNoteBus0Display, nullptr);
}

u32 devPrintSystemInfo() { return run(devBaseHooks().smbiosSystemInfo, "SMBIOS system information"); }

void devApplyCpuPowerSettings() {
    if (devHaveService(devBaseHooks().cpuApplyPowerSettings != nullptr, "CPU power settings"))
        devBaseHooks().cpuApplyPowerSettings();
}

u32 devCheckIrqGroups() {
    // The group check is needed only on boards with a VIA bridge, and a nonzero "VIA_support"
    // switches it off there as well.
    if (!pciHasViaBridge() || readDword(kDevPathIrq, "VIA_support", 0) != 0) return 0;
    return run(devBaseHooks().irqCheckGroups, "IRQ group check");
}

void devSizeIdentityPool() { run(devBaseHooks().memComputeIdentityPoolSize, "Identity pool sizing"); }
u32 devApplyIommuQuirks() { return run(devBaseHooks().iommuApplyQuirks, "IOMMU device quirks"); }

// Without its tables the hypervisor would fault at the first access they
// were to map: the failure ends start-up here, with its error.
u32 devSetupPaging() {
    // A missing service is no error, but a service that fails is.
    if (!devHaveService(devBaseHooks().memSetupPaging != nullptr, "Hypervisor page tables")) return 0;
    return devBaseHooks().memSetupPaging() ? 0 : errSet(kErrNotEnoughMemory, kLocPagingTables);
}

u32 devCreateLongModeTables() {
    // A missing CPU test counts as no long mode, without a message.
    if (devBaseHooks().cpuHasLongMode == nullptr || !devBaseHooks().cpuHasLongMode()) return 0;
    return run(devBaseHooks().memCreatePdpt, "Long-mode page tables");
}

// The hypervisor's own device window and the PCI configuration window.
u32 devMapDeviceWindows() {
    u32 rangeBase = 0, rangeSize = 0;
    // Gives the range that devReserveSerialLogDevice stored; both values are tested below because
    // there may be none.
    pciGetRange(&rangeBase, &rangeSize);
    if (!devHaveService(devBaseHooks().memMapIdentity != nullptr, "Identity mapping")) return 0;
    // The number after the location code tells the two windows apart: 1 is the device range, 2 the
    // PCI configuration window.
    if (rangeBase != 0 && rangeSize != 0 && !devBaseHooks().memMapIdentity(rangeBase, rangeSize))
        return errSet(kErrNotEnoughMemory, kLocDeviceWindowMap, 1, rangeBase, rangeSize);
    const u64 ecam = pciEcamBase();
    // A configuration window above 4 GB is not mapped here, which is no error.
    if (ecam == 0 || ecam >= k4GiB) return 0;
    // Each bus takes 1 MB of this window, and the last bus number counts too: last bus 63 gives 64
    // MB.
    const u64 ecamSize = (static_cast<u64>(pciEcamLastBus()) + 1) * kDevMegabyte;
    if (!devBaseHooks().memMapIdentity(ecam, ecamSize))
        return errSet(kErrNotEnoughMemory, kLocDeviceWindowMap, 2, static_cast<u32>(ecam), static_cast<u32>(ecamSize));
    return 0;
}

u32 devParseAcpiTables() { return run(devBaseHooks().acpiParseRootTables, "ACPI root tables"); }
u32 devSetupIoApics() { return run(devBaseHooks().ioApicInitAll, "I/O APIC set-up"); }
u32 devEnableIommu() { return run(devBaseHooks().iommuEnable, "IOMMU enable"); }
void devMapAhciRegisters() { run(devStorageHooks().ahciMapControllerBars, "AHCI register mapping"); }
void devMapNvmeRegisters() { run(devStorageHooks().nvmeMapControllerBars, "NVMe register mapping"); }
void devMapXhciRegisters() { run(devUsbHooks().xhciMapController, "xHCI register mapping"); }

u32 devLoadPageTables() {
    if (!devHaveService(devBaseHooks().memLoadPdpt != nullptr, "Page table load")) return 0;
    // Shares its error number with devSetupPaging; the location code shows that it was the load
    // that failed.
    return devBaseHooks().memLoadPdpt() ? 0 : errSet(kErrNotEnoughMemory, kLocPageTableLoad);
}

void devRedrawScreen() { run(devBaseHooks().screenRedraw, "Screen redraw"); }
void devReserveDisplayMemory() { pciForEachDevice(devReserveGraphicsMemory, nullptr); }
void devConfigureCaches() { run(devBaseHooks().cacheConfigure, "Cache partitioning"); }
void devReportCaches() { run(devBaseHooks().catReport, "Cache partitioning report"); }
void devInitNuma() { run(devBaseHooks().numaInit, "NUMA node table"); }

// Changes one register of the first matching device, at most once, and reports success in any
// case, also when no such device exists.
u32 pciAmdNbLinkFix() {
    constexpr u16 kNbDevice = 0x1100;
    constexpr u16 kLinkRegister = 0x68;
    constexpr u32 kLinkDone = 1u << 16;
    constexpr u32 kLinkKeep = 0xFFCEFFFF;
    constexpr u32 kLinkSet = 0x210000;
    u32 index = 0;
    u8 bus = 0, device = 0;
    if (!pciFindRecordByVendorDevice(kDevVendorAmd, kNbDevice, &index, &bus, &device)) return 0;
    const u32 value = pciCfgRead32(bus, device, 0, kLinkRegister);
    // Bit 16 doubles as the "done" mark: if it is set nothing is written. Otherwise bits 16, 20
    // and 21 are cleared and 16 and 21 set, so 0x00100000 becomes 0x00210000 while all other bits
    // stay.
    if ((value & kLinkDone) == 0) pciCfgWrite32(bus, device, 0, kLinkRegister, (value & kLinkKeep) | kLinkSet);
    return 0;
}

// The pointer leads into the live table and ends with the next devPrepareComPorts or devInitReset;
// the same holds for the LPT one. It is null if there are no ports.
u8* devGetComOwners() { return com.owners; }
u8* devGetLptOwners() { return lpt.owners; }
// Zero without an owners array, so a caller that loops up to this count never indexes a null
// pointer.
u32 devGetComCount() { return com.owners != nullptr ? com.count : 0; }
u32 devGetLptCount() { return lpt.owners != nullptr ? lpt.count : 0; }
// An index past the end gives 0 instead of reading beyond the list.
u16 devGetComBase(u32 i) { return i < devGetComCount() ? static_cast<u16>(com.list[i].base) : 0; }
u16 devGetLptBase(u32 i) { return i < devGetLptCount() ? static_cast<u16>(lpt.list[i].base) : 0; }
u8 devHasBus0Display() { return bus0Display; }

// Frees both port tables and empties all hook tables. The base table becomes empty too, not the
// default; devSetBaseHooks(nullptr) brings that back. With reportedCount at 0, missing services
// are reported anew.
void devInitReset() {
    free(com.list);
    free(com.owners);
    free(lpt.list);
    free(lpt.owners);
    com = PortTable{};
    lpt = PortTable{};
    bus0Display = 0;
    reportedCount = 0;
    baseHooks = DevBaseHooks{};
    platformHooks = DevPlatformHooks{};
    usbHooks = DevUsbHooks{};
    storageHooks = DevStorageHooks{};
    nicHooks = DevNicHooks{};
}
