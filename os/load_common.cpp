/*
 * Applies an OS's configuration during LOAD: it checks which keys fit together, reserves the
 * memory the run mode needs and stores the results in the OS's mode record. osApplyConfig runs the
 * checks common to both modes, then branches to applyVirtualized or, for an OS that is not
 * virtualized, to osSetupVirtualization. The second-level table pool comes last because its size
 * depends on feature bits and on the memory map as they stand by then. Refusals travel up as error
 * codes, while a failed mapping in mapOrStop or a failed device grant stops the CPU. The virtual
 * BIOS images are copied once and shared by the guests through file-level variables.
 */
#include "os/load_common.h"

#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/cache_topology.h"
#include "cpu/cpu_ident.h"
#include "cpu/hpet.h"
#include "cpu/ioapic.h"
#include "cpu/mce.h"
#include "firmware/acpi_madt.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "kernel/stop.h"
#include "kernel/units.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"
#include "memory/paging.h"
#include "os/ctrlmod.h"
#include "os/os_list.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "os/os_setup.h"
#include "platform/bios_call.h"
#include "resources/pci_devices.h"

namespace {

// Bound of the range count the helper's share of the table pool is sized by.
constexpr u32 kMaxHelperRanges = 1024;
// Many refusals share the error number kErrOsCommonConfig, so this second value is what tells them
// apart.
constexpr u32 kLocNoRecord = 0x05110001;
constexpr u32 kLocShmReadOnly = 0x05110002;
constexpr u32 kLocDiskNoSlat = 0x05110003;
constexpr u32 kLocDiskNoVmmu = 0x05110004;
constexpr u32 kLocDiskNoRestrictedIo = 0x05110005;
constexpr u32 kLocDiskNoVirtualized = 0x05110006;
constexpr u32 kLocDiskMemory = 0x05110007;
constexpr u32 kLocCatNoVmmu = 0x05110008;
constexpr u32 kLocRestrictedIoRefused = 0x05110009;
constexpr u32 kLocMcaVirtualized = 0x0511000A;
constexpr u32 kLocEfiNeedsLongVmmu = 0x0511000B;
constexpr u32 kLocWorkArea = 0x0511000C;
constexpr u32 kLocPageDirectory = 0x0511000D;
constexpr u32 kLocIoBitmaps = 0x0511000E;
constexpr u32 kLocMsrMap = 0x0511000F;
constexpr u32 kLocLowArea = 0x05110010;
constexpr u32 kLocTablePool = 0x05110011;
constexpr u32 kLocTablePoolMap = 0x05110012;
constexpr u32 kLocRestrictedNoVmmu = 0x05110013;
constexpr u32 kLocMcaSmp = 0x05110014;
constexpr u32 kLocWatchedArea = 0x05110015;
constexpr u32 kLocMapFailed = 0x05110016;
constexpr u32 kLocDeviceAccess = 0x05110017;
constexpr u32 kLocVbiosImage = 0x05110018;
constexpr u32 kLocVbiosCopy = 0x05110019;
constexpr u32 kLocBiosLowMemory = 0x0511001A;
constexpr u32 kLocCpuList = 0x0511001B;

constexpr u32 kPathSize = 16;
constexpr u8 kNoLocalApicId = 0;  // a virtualized OS must not own the CPU with this id under MCA
constexpr u32 kDisplayClass = 3;
constexpr u16 kIntelVendor = 0x8086;
constexpr u16 kI2cDevice = 0x0F41;
constexpr u64 kGpuPmOffset = 0x45000;
constexpr u64 kGpuPmSize = 0x1000;
constexpr u64 kGpuPmMinBar = 0x45FFF;  // BAR 0 must be larger than this
constexpr u64 kOneMb = 0x100000;
constexpr u32 kVbiosMaxImage = 0x100000;
constexpr u32 kVbiosSegments[] = {0xF000, 0xE000};
constexpr u8 kCr0Pe = 1;
constexpr u32 kActionFirst = 1;
constexpr u32 kActionLast = 6;
const char* const kActionTexts[] = {"OS shutdown",   "OS reboot",       "system shutdown",
                                    "system reboot", "system turn-off", "system reset"};

// Any member may be null; each one is tested before it is called, and the code then falls back or
// skips the step.
OsCommonHooks hooks;
// Index 0 belongs to segment F000 and index 1 to E000, in the order of kVbiosSegments. A base of 0
// means there is no copy.
u32 vbiosCopy[2];
u32 vbiosCopySize[2];
bool vbiosCopied;
u8 modeFlag;

// The result starts as the fallback, so a key that regReadDword does not fill in yields that
// value.
u32 readDword(const char* path, const char* key, u32 fallback) {
    u32 value = fallback;
    regReadDword(path, key, &value);
    return value;
}

// An OS without a name gives an empty string, so the result can go straight to a %s.
const char* nameOf(const OsRecord* os) {
    const char* name = partitionOsName(os->osNumber);
    return name != nullptr ? name : "";
}

u32 numaMaskOf(const OsRecord* os) {
    return hooks.numaNodeMask != nullptr ? hooks.numaNodeMask(os->osNumber) : kOsNumaAnyNode;
}

u32 callingCpu() { return cpuGetApicId(); }

// 4 KB aligned below limit on the OS's nodes, highest place first.
u32 reserveOnNodes(u64 size, u64 limit, u32 mask, u32 type, u64* base) {
    // The hook takes over the whole reservation. Without it the node mask has no effect and the
    // search runs from kOsLowAreaLow up to the limit.
    if (hooks.numaReserve != nullptr) return hooks.numaReserve(size, limit, kMemPageOrder, type, mask, base);
    return memReserveRange(kOsLowAreaLow, limit, size, kMemPageOrder, type, kMemTopDown, base);
}

// The hypervisor reaches these areas at their own address once paging is on.
bool identityMap(u64 base, u64 size) { return !memPagingActive() || memMapIdentity(base, size); }

void* pointerOf(u32 address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }

// Callers use the window without a check, because a failed mapping stops the CPU here. The error
// carries the base as two 32-bit halves, followed by the size.
u32 mapOrStop(u64 base, u32 size) {
    const u32 window = memMapPhys(base, size, callingCpu());
    if (window == 0) {
        errSet(kErrNotEnoughMemory, kLocMapFailed, static_cast<u32>(base >> 32), static_cast<u32>(base), size);
        sysStopCpu();
    }
    return window;
}

// An OS is identified by its boot CPU, not its OS number, both in device ownership and in the
// access tables.
bool ownsDevice(const PciDevice* device, const OsRecord* os) { return device->owner == os->bootCpu; }

// A null list is fine as long as its length is 0, which is what configList gives for an absent
// key.
bool containsByte(const u8* bytes, u32 length, u8 value) {
    for (u32 i = 0; i < length; ++i)
        if (bytes[i] == value) return true;
    return false;
}

const u8* configList(const char* path, const char* key, u32* length) {
    *length = 0;
    // A value of any other type counts as an empty list, and the length stays 0 whenever the
    // result is null.
    if (regGetValueType(path, key) != kRegTypeBinary) return nullptr;
    const u8* data = static_cast<const u8*>(regGetValueData(path, key));
    if (data != nullptr) *length = regGetValueSize(path, key);
    return data;
}

// Without second-level paging a partition cannot be mapped read-only.
u32 checkShmReadOnly(const OsRecord* os, const char* path, const OsModeRecord* record) {
    // The check matters only without second-level paging and with a security level other than 0;
    // otherwise every combination of permissions passes.
    if ((record->hardwareVirt & kHardwareVirtVirtualMmu) != 0 || readDword("/SYSTEM", "security_level", 0) == 0)
        return 0;
    u32 reads = 0, writes = 0;
    const u8* readList = configList(path, "SHM_read_permission", &reads);
    const u8* writeList = configList(path, "SHM_write_permission", &writes);
    // Every partition listed for reading must be listed for writing too. With read list {2, 3} and
    // write list {3}, partition 3 passes and partition 2 refuses the LOAD.
    for (u32 i = 0; i < reads; ++i) {
        if (containsByte(writeList, writes, readList[i])) continue;
        logPrint(0,
                 "%s has read-only permission for %s/%u which is not possible because\n"
                 "EPT/NPT is not used for this OS.\n",
                 path, "/SHM", readList[i]);
        logPrint(0, "Please check Configuration File.\n");
        return errSet(kErrOsCommonConfig, kLocShmReadOnly, os->osNumber, readList[i]);
    }
    return 0;
}

// The key is optional, so a wrong combination never fails the LOAD. It takes effect only for an OS
// that is not virtualized, has both virtual MMU and restricted I/O, and names a port below the
// limit.
void applyComToLogPort(const OsRecord* os, const char* path, OsModeRecord* record, bool restrictedIo) {
    static constexpr char kKey[] = "virtual_COM-to-log_port";
    const u32 port = readDword(path, kKey, 0);
    if (port == 0) return;
    bool ignored = true;
    if (os->virtualized != 0) {
        logPrint(3, "Key \"%s\" is not supported in Virtualized Mode. Ignored.\n", kKey);
    } else if ((record->hardwareVirt & kHardwareVirtVirtualMmu) == 0 || !restrictedIo) {
        logPrint(3, "Key \"%s\" requires \"%s\" and \"%s\". Ignored.\n", kKey, "restricted_IO", "virtual_MMU");
    } else if (port >= kOsComToLogPortLimit) {
        logPrint(3, "Value for \"%s\" must be less than 0x%04X. Ignored.\n", kKey, kOsComToLogPortLimit);
    } else {
        ignored = false;
    }
    if (ignored) {
        // Deleting the ignored key keeps later readers of the registry from acting on a setting
        // that was turned down here.
        regDeleteKey(path, kKey);
        return;
    }
    logPrintNoScreen("%s Virtual COM-to-log port 0x%04X\n", path, port);
    record->comToLogPort = static_cast<u16>(port);
}

// The second text is used as a format string and must contain exactly one %u, which receives the
// OS number.
u32 diskRefused(const OsRecord* os, const char* second, u32 location) {
    logPrint(0, "Virtual disk access cannot be activated.\n");
    logPrint(0, second, os->osNumber);
    return errSet(kErrOsCommonConfig, location, os->osNumber);
}

// Both kinds of OS need EPT or NPT here, but a virtualized one then only gets a policy flag. The
// other kind also needs virtual MMU and restricted I/O, and gets a memory area. Without disk
// files, or without the hook that counts them, nothing is checked.
u32 applyVirtualDisks(const OsRecord* os, u32 vendor, OsModeRecord* record, bool restrictedIo) {
    const u32 disks = hooks.diskFileCount != nullptr ? hooks.diskFileCount(os) : 0;
    if (disks == 0) return 0;
    const bool virtualized = os->virtualized != 0;
    const bool vmmu = (record->hardwareVirt & kHardwareVirtVirtualMmu) != 0;
    // Intel and Centaur are asked for EPT, AMD for nested paging. Any other vendor skips both
    // tests and goes on to the mode checks.
    if (vendor == kCpuVendorIntel || vendor == kCpuVendorCentaur) {
        if (!cpuGetEptCapabilities(nullptr, nullptr)) {
            logPrint(0, "Virtual disk access cannot be activated because EPT is not available.\n");
            return errSet(kErrOsCommonConfig, kLocDiskNoSlat, os->osNumber, vendor);
        }
        if (!virtualized && !vmmu)
            return diskRefused(os, "Please configure virtual_MMU mode for OS%u.\n", kLocDiskNoVmmu);
    } else if (vendor == kCpuVendorAmd) {
        if (!cpuHasNestedPaging()) {
            logPrint(0, "Virtual disk access cannot be activated because NPT is not available.\n");
            return errSet(kErrOsCommonConfig, kLocDiskNoSlat, os->osNumber, vendor);
        }
        if (!virtualized && !vmmu) return diskRefused(os, "Please configure virtual_MMU for OS%u.\n", kLocDiskNoVmmu);
    }
    if (virtualized) {
        record->cpuDevicePolicy |= kCpuDevicePolicyDiskVirtualized;
        return 0;
    }
    if (!restrictedIo)
        return diskRefused(os, "Please configure restricted_IO mode for OS%u.\n", kLocDiskNoRestrictedIo);
    // The area below is reserved only when at least one virtualized OS is configured.
    if (osGetVirtualizedCount() == 0) {
        logPrint(0, "Virtual disk access cannot be activated.\n");
        logPrint(0, "No OS configured in virtualized mode.\n");
        return errSet(kErrOsCommonConfig, kLocDiskNoVirtualized, os->osNumber);
    }
    // Far more files than the space below 4 GB can hold fail like any other
    // shortage instead of overflowing the size.
    const u64 size = static_cast<u64>(disks) * kOsVirtualDiskUnit;
    u64 base = 0;
    if (size >= k4GiB ||
        memReserveRange(kOsVirtualDiskLow, k4GiB, size, kMemPageOrder, kMemTypePrivate, kMemTopDown, &base) != 0) {
        logPrint(0, "Virtual disk access cannot be activated due to insufficient memeory.\n");
        return errSet(kErrOsCommonConfig, kLocDiskMemory, os->osNumber, disks);
    }
    record->virtualDiskArea = base;
    record->virtualDiskUnit = kOsVirtualDiskUnit;
    record->cpuDevicePolicy |= kCpuDevicePolicyDiskPrivileged;
    return 0;
}

u32 checkCachePartitioning(const OsRecord* os, const char* path) {
    // Only an OS that is not virtualized and has no virtual MMU is refused. The topology flag
    // below picks the wording of the message and does not change the outcome.
    if (!catIsConfigured() || os->virtualized != 0 || osVirtualMmuForType(os->typeCode, path)) return 0;
    if (cpuTopoFlagBit0()) {
        logPrint(0, "CPU resource partitioning is configured but \"%s\" is not configured for OS%u .\n", "virtual_MMU",
                 os->osNumber);
    } else {
        logPrint(0, "Cache allocation is configured for OS%u but \"%s\" is not configured.\n", os->osNumber,
                 "virtual_MMU");
    }
    logPrint(0, "Please check Configuration File.\n");
    return errSet(kErrOsCommonConfig, kLocCatNoVmmu, os->osNumber);
}

// This only logs; the keys are not stored. Actions 1 to 6 map to text indexes 0 to 5, so 2 is
// logged as "OS reboot", while 0 or 7 logs nothing.
void logDefaultActions(const char* path) {
    const char* const keys[] = {"default_shutdown_action", "default_reboot_action"};
    const char* const kinds[] = {"shutdown", "reboot"};
    for (u32 i = 0; i < 2; ++i) {
        const u32 action = readDword(path, keys[i], 0);
        if (action >= kActionFirst && action <= kActionLast)
            logPrintNoScreen("%s %s on %s configured\n", path, kActionTexts[action - kActionFirst], kinds[i]);
    }
}

void ignoringKey(const char* path, const char* key) {
    logPrint(3, "%s Setting for \"%s\" is not valid. Ignoring Key.\n", path, key);
}

// The node that holds address, whose access table the OS's entry is set in.
constexpr u64 kDeviceRegisterPagesMax = 0x10000;

// Looks for the one-byte range at the address, so an address in the middle of a node is found too.
// An address outside every node gives false.
bool grantAccess(u64 address, u8 bootCpu, bool write) {
    MemRange* node = memFindContaining(memGetMap(), address, address + 1);
    if (node == nullptr) return false;
    // The register pages are marked for the hypervisor before the OS
    // records exist, so they have no access table yet: such a page gets the
    // bare one now, which grants nobody anything by itself. Any other range
    // without a table is not a register page and stays closed.
    if (node->access == nullptr && node->type == kMemTypeHypervisor && node->size <= kDeviceRegisterPagesMax)
        node->access = memCopyAccessTemplate(nullptr);
    // The grant is set through the node's base, since the address itself may lie further inside
    // the node.
    return memSetOsAccess(node->base, bootCpu, true, write, false) == 0;
}

// Opens the local APIC, every I/O APIC and the HPET to the OS. Units with address 0 are skipped,
// and the first grant that fails prevents the rest and stops the CPU.
void grantDeviceAccess(const OsRecord* os) {
    const u8 key = os->bootCpu;
    bool ok = true;
    const u32 localApic = apicGetMmioBase();
    if (localApic != 0) ok = grantAccess(localApic, key, true);
    const IoApicTable* table = ioApicGetTable();
    for (u32 i = 0; ok && table != nullptr && i < table->count; ++i)
        ok = grantAccess(table->records[i].address, key, true);
    const u32 hpet = hpetGetRegisters();
    // The HPET registers become writable only for the OS whose boot CPU is the first entry of the
    // owner table; any other OS is granted them without write access.
    if (ok && hpet != 0) ok = grantAccess(hpet, key, hpetGetOwnerTable()[0] == key);
    if (ok) return;
    errSet(kErrOsCommonConfig, kLocDeviceAccess, os->osNumber);
    sysStopCpu();
}

void fixPrivilegedGuestFeatures(const char* path, OsModeRecord* record) {
    // These four settings are fixed for an OS that is not virtualized: real CPU name and WBINVD
    // on, the other two off. The keys are read afterwards only to warn about values that ask for
    // something else.
    record->cpuDevicePolicy = static_cast<u8>(
        (record->cpuDevicePolicy | kCpuDevicePolicyRealCpuName | kCpuDevicePolicyWbinvd) &
        ~(kCpuDevicePolicyNoWriteCombining | kCpuDevicePolicyGpuPmTaken));
    // The fallback of 1 means that a key which exists but gives no number causes no warning.
    if (regExists(path, "real_CPU_name") && readDword(path, "real_CPU_name", 1) == 0)
        ignoringKey(path, "real_CPU_name");
    if (regExists(path, "allow_WBINVD") && readDword(path, "allow_WBINVD", 1) == 0) ignoringKey(path, "allow_WBINVD");
    if (readDword(path, "disable_WC", 0) != 0) ignoringKey(path, "disable_WC");
    if (regExists(path, "allow_GPU_PM")) ignoringKey(path, "allow_GPU_PM");
}

// Hands the error back unchanged, so that callers can print and return in one statement.
u32 watchedShortage(const OsRecord* os, u32 error) {
    logPrint(0, "Error loading '%s':\n", nameOf(os));
    logPrint(0, "Not enough free memory.\n");
    logPrint(0, "Please check memory requirements of configured operating systems.\n");
    return error;
}

// One area of a watched OS below 2^48; 0 or the reservation's error.
u32 reserveWatched(u32 size, u32 mask, u64* base) {
    *base = 0;
    // The limit lies above 4 GB, so the base needs all 64 bits and the area can be reached only
    // through a mapped window.
    return reserveOnNodes(size, kOsWatchedLimit, mask, kMemTypePrivate, base);
}

// A mapped, zeroed area of a watched OS.
u32 reserveWatchedMapped(u32 size, u32 mask, u64* base, u32* window) {
    u32 error = reserveWatched(size, mask, base);
    if (error != 0) return error;
    *window = mapOrStop(*base, size);
    // The window stays mapped, because callers store it in the mode record as the address the
    // hypervisor works through.
    hwPhysFill(*window, 0, size);
    return 0;
}

// Reached only with virtual MMU on. Each shortage prints the same advice and ends the setup at
// that point, with the fields filled so far left in the record.
u32 setupWatchedAreas(OsRecord* os, u32 mask, u32 vendor, OsModeRecord* record, bool restrictedIo) {
    u64 base = 0;
    u32 window = 0;
    const u32 msrSize = vendor == kCpuVendorAmd ? kOsMsrMapSizeAmd : kOsMsrAreaSize;
    if (reserveWatchedMapped(msrSize, mask, &base, &window) != 0)
        return watchedShortage(os, errSet(kErrOsCommonConfig, kLocWatchedArea, os->osNumber, 1));
    record->msrMap = window;
    record->msrMapSize = msrSize;

    if (reserveWatched(kOsMonitorPageSize, mask, &base) != 0)
        return watchedShortage(os, errSet(kErrOsCommonConfig, kLocWatchedArea, os->osNumber, 2));
    window = mapOrStop(base, kOsMonitorPageSize);
    // Unlike the other areas, this page is filled with ones and unmapped again; the record keeps
    // its physical address, not a window.
    hwPhysFill(window, 0xFF, kOsMonitorPageSize);
    memUnmap(window, kOsMonitorPageSize, callingCpu());
    record->monitorPage = base;

    const bool knownVendor = vendor == kCpuVendorIntel || vendor == kCpuVendorAmd || vendor == kCpuVendorCentaur;
    // A CPU of an unknown vendor keeps a null area of size 0, and a record without CPU entries
    // skips the loop.
    for (u32 i = 0; record->cpus != nullptr && i < os->cpuCount; ++i) {
        OsModeCpu& cpu = record->cpus[i];
        cpu.virtArea = nullptr;
        cpu.virtAreaSize = 0;
        if (!knownVendor) continue;
        u32 error = reserveWatchedMapped(kOsCpuVirtAreaSize, mask, &base, &window);
        if (error != 0) return watchedShortage(os, error);
        cpu.virtArea = pointerOf(window);
        cpu.virtAreaSize = kOsCpuVirtAreaSize;
    }

    u32 error = reserveWatchedMapped(kOsLowPageSize, mask, &base, &window);
    // The third right is granted here but withheld from the E1000 page below.
    if (error == 0) error = memSetOsAccess(base, os->bootCpu, true, true, true);
    if (error != 0) return watchedShortage(os, error);
    // The OS sees the page at its fixed low address, wherever it lies in
    // host memory: the second-level tables map it there.
    memRecordGuestAddress(base, kOsGuestE0000);
    record->lowPageE0000 = pointerOf(window);
    record->e0000GuestAddress = kOsGuestE0000;
    record->cr0 |= kCr0Pe;

    const bool unrestricted = (record->hardwareVirt & kHardwareVirtUnrestrictedGuest) != 0;
    // The second page exists only without unrestricted guest. osMoveMonitorPages relies on its
    // guest address being 0 otherwise.
    if (!unrestricted) {
        error = reserveWatchedMapped(kOsLowPageSize, mask, &base, &window);
        if (error == 0) error = memSetOsAccess(base, os->bootCpu, true, true, false);
        if (error != 0) return watchedShortage(os, error);
        memRecordGuestAddress(base, kOsGuestE1000);
        record->lowPageE1000 = pointerOf(window);
        record->e1000GuestAddress = kOsGuestE1000;
    }

    if (unrestricted && restrictedIo) {
        const u32 bitmapSize = vendor == kCpuVendorAmd ? kOsIoBitmapSizeAmd : kOsIoBitmapSize;
        error = reserveWatched(bitmapSize, mask, &base);
        if (error != 0) return watchedShortage(os, error);
        // The bitmap is kept as a physical address and is neither mapped nor filled here. The
        // mapping stored below belongs to a separate zeroed area, whereas for a virtualized OS the
        // same field points at the bitmap itself.
        record->ioBitmapBase = base;
        record->ioBitmapSize = bitmapSize;
        error = reserveWatchedMapped(kOsIoMappingSize, mask, &base, &window);
        if (error != 0) return watchedShortage(os, error);
        record->ioBitmapMapping = pointerOf(window);
    }

    // Called last, so the hook finds every area above already entered in the record.
    if (hooks.monitorRoots != nullptr) hooks.monitorRoots(os, record);
    return 0;
}

// ---- Virtualized OS ----------------------------------------------------------

u32 loadVirtualBios(u8 bootCpu, u32 numaMask, OsModeRecord* record);

// With machine check on, a virtualized OS must not own the CPU with APIC id 0, which the message
// calls CPU 1. The id list is freed before any of the results is acted on.
u32 checkMcaCpus(const OsRecord* os) {
    if (!mcaIsEnabled() || os->cpuCount == 0) return 0;
    u8* ids = static_cast<u8*>(malloc(os->cpuCount));
    if (ids == nullptr) return errSet(kErrNotEnoughMemory, kLocCpuList, os->cpuCount);
    u32 error = partitionListCpus(os->osNumber, os->cpuCount, ids);
    const bool conflict = error == 0 && containsByte(ids, os->cpuCount, kNoLocalApicId);
    free(ids);
    if (error != 0) return error;
    if (!conflict) return 0;
    logPrint(0,
             "Machine Check Architecture configuration conflict:\n"
             "  [%s/%u]: CPU 1 must not be assigned to the Virtualized Mode\n",
             "/OS", os->osNumber);
    return errSet(kErrOsMcaConflict, kLocMcaVirtualized, os->osNumber);
}

u32 reserveWorkArea(OsRecord* os, u32 mask, OsModeRecord* record) {
    const u64 cpus = os->cpuCount;
    // Two units are added to one per CPU: 4 CPUs take 6 units, and without virtual MMU another 4
    // shadow shares. The sum is 64 bits wide, so an excessive size fails the 4 GB test below
    // instead of wrapping.
    u64 size = (cpus + 2) * kOsVmWorkUnit;
    if ((record->hardwareVirt & kHardwareVirtVirtualMmu) == 0) size += cpus * kOsVmWorkShadowPerCpu;
    u64 base = 0;
    bool ok = size < k4GiB && reserveOnNodes(size, k4GiB, mask, kMemTypePrivate, &base) == 0;
    // An area that cannot be mapped is released at once and then reported like a shortage; the
    // error carries the size in MB.
    if (ok && !identityMap(base, size)) {
        memReleaseRangeAt(base);
        ok = false;
    }
    if (!ok) {
        logPrint(0, "Error loading '%s':\n", nameOf(os));
        logPrint(0, "Please check memory requirements of configured operating systems.\n");
        return errSet(kErrOsCommonConfig, kLocWorkArea, os->osNumber, static_cast<u32>(size >> 20));
    }
    record->vmWorkArea = static_cast<u32>(base);
    record->vmWorkAreaSize = static_cast<u32>(size);
    return 0;
}

u32 reservePageDirectory(OsRecord* os, u32 mask, OsModeRecord* record) {
    u64 base = 0;
    if (reserveOnNodes(kOsLowPageSize, k4GiB, mask, kMemTypePrivate, &base) != 0 ||
        !identityMap(base, kOsLowPageSize) || memSetOsAccess(base, os->bootCpu, true, true, false) != 0)
        return errSet(kErrOsCommonConfig, kLocPageDirectory, os->osNumber);
    // The page lies below 4 GB and is mapped at its own address, so its physical address also
    // serves as the pointer.
    record->lowPageE1000 = pointerOf(static_cast<u32>(base));
    return 0;
}

u32 reservePermissionMaps(const OsRecord* os, u32 vendor, u32 mask, OsModeRecord* record) {
    const u32 bitmapSize = vendor == kCpuVendorAmd ? kOsIoBitmapSizeAmd : kOsIoBitmapSize;
    u64 base = 0;
    if (reserveOnNodes(bitmapSize, k4GiB, mask, kMemTypePrivate, &base) != 0)
        return errSet(kErrOsCommonConfig, kLocIoBitmaps, os->osNumber, bitmapSize);
    // The VM's port bus keeps the hardware bitmap current through this
    // mapping while the OS runs.
    if (!identityMap(base, bitmapSize)) return errSet(kErrOsCommonConfig, kLocIoBitmaps, os->osNumber, bitmapSize);
    record->ioBitmapBase = base;
    record->ioBitmapSize = bitmapSize;
    record->ioBitmapMapping = pointerOf(static_cast<u32>(base));
    // Only AMD gets an MSR map here; for the other vendors the I/O bitmaps complete the job.
    if (vendor != kCpuVendorAmd) return 0;
    if (reserveOnNodes(kOsMsrMapSizeAmd, k4GiB, mask, kMemTypePrivate, &base) != 0)
        return errSet(kErrOsCommonConfig, kLocMsrMap, os->osNumber);
    record->msrMap = static_cast<u32>(base);
    record->msrMapSize = kOsMsrMapSizeAmd;
    return 0;
}

void applyCpuidMask(const char* path, u32 vendor, OsModeRecord* record) {
    const u32 mask = readDword(path, "CPUID_mask", 0);
    if (mask == 0) return;
    // A single mask value is accepted, and only on Intel; anything else is reported and ignored.
    // The log splits the value into bytes, so 0x0612 would read 06_12H.
    if (mask == kOsCpuidMaskModel && vendor == kCpuVendorIntel) {
        logPrintNoScreen("%s Limiting CPU to ID %02X_%02XH\n", path, mask >> 8, mask & 0xFF);
        record->cpuidMask = mask;
        return;
    }
    logPrint(3, "%s Value for Key \"%s\" 0x%04X is not supported. Ignoring Key.\n", path, "CPUID_mask", mask);
}

// Clears the bit as well as setting it, so a value left in the record does not survive.
void setBit(u8* byte, u8 bit, bool on) { *byte = static_cast<u8>(on ? *byte | bit : *byte & ~bit); }

// The defaults are restrictive: without keys WBINVD is not allowed, GPU power management is
// blocked and, on Intel, write combining is off. The last three settings are logged only when
// their key exists.
void applyGuestFeatures(OsRecord* os, const char* path, u32 vendor, OsModeRecord* record) {
    if (readDword(path, "real_CPU_name", 0) != 0) record->cpuDevicePolicy |= kCpuDevicePolicyRealCpuName;
    if (readDword(path, "CPUID_mode", 0) != 0) record->cpuDevicePolicy |= kCpuDevicePolicyCpuidMode;
    applyCpuidMask(path, vendor, record);

    const u32 wbinvd = readDword(path, "allow_WBINVD", 0);
    if (regExists(path, "allow_WBINVD"))
        logPrintNoScreen("%s WBINVD %s\n", path, wbinvd != 0 ? "allowed" : "not allowed");
    setBit(&record->cpuDevicePolicy, kCpuDevicePolicyWbinvd, wbinvd != 0);

    if (vendor == kCpuVendorIntel) {
        const u32 noWc = readDword(path, "disable_WC", 1);
        if (regExists(path, "disable_WC")) logPrintNoScreen("%s WC %s\n", path, noWc != 0 ? "disabled" : "allowed");
        setBit(&record->cpuDevicePolicy, kCpuDevicePolicyNoWriteCombining, noWc != 0);
    } else {
        // Off Intel the key has no effect: it is reported if set, and the bit is cleared in either
        // case.
        if (readDword(path, "disable_WC", 0) != 0) ignoringKey(path, "disable_WC");
        setBit(&record->cpuDevicePolicy, kCpuDevicePolicyNoWriteCombining, false);
    }

    const u32 gpuPm = readDword(path, "allow_GPU_PM", 0);
    if (regExists(path, "allow_GPU_PM"))
        logPrintNoScreen("%s GPU PM %s\n", path, gpuPm != 0 ? "allowed" : "not allowed");
    // The flag has the opposite sense of the key: it is set when allow_GPU_PM is 0 or absent.
    setBit(&record->cpuDevicePolicy, kCpuDevicePolicyGpuPmTaken, gpuPm == 0);
    if (gpuPm == 0) {
        if (hooks.mmioThrottleWalk != nullptr) hooks.mmioThrottleWalk(os);
        // Visits the PCI devices and closes the power-management page of the Intel displays this
        // OS owns.
        pciForEachDevice(osGpuPmBlockCb, os);
    }
}

// Two 8 KB areas below 1 MB; a heap block stands in when low memory is full.
u32 makeLowAreas(const OsRecord* os, OsModeRecord* record) {
    u32 areas[2] = {0, 0};
    for (u32& area : areas) {
        u64 base = 0;
        if (memReserveRange(kOsLowAreaLow, kOsLowAreaHigh, kOsLowAreaSize, kMemPageOrder, kMemTypeLoaderOwned,
                            kMemTopDown, &base) == 0) {
            area = static_cast<u32>(base);
            continue;
        }
        void* block = malloc(kOsLowAreaHeapBlock);
        if (block == nullptr) return errSet(kErrOsCommonConfig, kLocLowArea, os->osNumber);
        const uintptr_t address = reinterpret_cast<uintptr_t>(block);
        // Heap blocks need not start on a page, so the address is rounded up: 0x12345 becomes
        // 0x13000. The block therefore has to be larger than the area by up to 4095 bytes.
        area = static_cast<u32>((address + kPageSize4K - 1) & ~static_cast<uintptr_t>(kPageSize4K - 1));
    }
    record->lowArea1 = areas[0];
    record->lowArea2 = areas[1];
    return 0;
}

// Checks that can refuse the OS come before the reservations, so an unsupported combination is
// turned down before the work area is taken.
u32 applyVirtualized(OsRecord* os, const char* path, u32 vendor, u32 mask, OsModeRecord* record, bool restrictedIo) {
    // The key defaults to on for a virtualized OS, so this refusal means the configuration
    // switched it off explicitly.
    if (!restrictedIo) {
        logPrint(0, "%s/%u Key \"%s\" is not valid in Virtualized Mode.\n", "/OS", os->osNumber, "restricted_IO");
        return errSet(kErrOsCommonConfig, kLocRestrictedIoRefused, os->osNumber);
    }
    if (hooks.i2cResetFix != nullptr && hooks.i2cResetFix(os)) pciForEachDevice(vmInterceptI2CBarAccessCb, os);
    u32 error = osCheckVirtSupport(vendor, record);
    if (error != 0) return error;
    if ((error = checkMcaCpus(os)) != 0) return error;

    const u32 type = os->typeCode;
    setBit(&record->guestKind, kGuestKindBiosGuest, type == kOsTypeLinux || type == kOsTypeBiosBoot);
    const bool efi = type == kOsTypeEfi || type == kOsTypeLinuxEfiHandover;
    setBit(&record->guestKind, kGuestKindEfiGuest, efi);
    if (efi) {
        if (!cpuHasLongMode() || (record->hardwareVirt & kHardwareVirtVirtualMmu) == 0) {
            logPrint(0, "64-bit processor with EPT/NPT support is required for this operating system.\n");
            return errSet(kErrOsCommonConfig, kLocEfiNeedsLongVmmu, os->osNumber, type);
        }
        // Has to be set before the walk, because the callback only ever clears it, for an OS that
        // owns a display from another vendor than Intel.
        record->guestKind |= kGuestKindEfiLongVmmu;
        pciForEachDevice(osEfiDisplayCheckCb, os);
    }

    if ((error = reserveWorkArea(os, mask, record)) != 0) return error;
    // The page directory is needed only when the processor cannot run the guest unrestricted.
    if ((record->hardwareVirt & kHardwareVirtUnrestrictedGuest) == 0 &&
        (error = reservePageDirectory(os, mask, record)) != 0)
        return error;
    if ((error = reservePermissionMaps(os, vendor, mask, record)) != 0) return error;
    const bool biosGuest = (record->guestKind & kGuestKindBiosGuest) != 0;
    if (biosGuest && (error = loadVirtualBios(os->bootCpu, mask, record)) != 0) return error;

    applyGuestFeatures(os, path, vendor, record);
    record->videoBiosMode = readDword(path, "video_BIOS_mode", 0);
    if (readDword("/SYSTEM", "turn_off", 0) != 0) {
        logPrintNoScreen("%s System turn-off on shutdown configured\n", path);
        os->turnOff = 1;
    } else {
        os->turnOff = 0;
    }
    if ((error = makeLowAreas(os, record)) != 0) return error;
    // Only BIOS guests without virtual disks qualify. The disk flag tested here was set by
    // applyVirtualDisks, which osApplyConfig must therefore call first.
    if (biosGuest && (record->cpuDevicePolicy & kCpuDevicePolicyDiskVirtualized) == 0 && biosIsPresent() &&
        hooks.markMsiOwner != nullptr)
        hooks.markMsiOwner(os);
    return 0;
}

u32 rangesBelow4G() {
    u32 count = 0;
    // Counting stops at 1024 ranges, which limits the extra pages asked for in reserveTablePool to
    // 2048.
    for (const MemRange* r = memGetMap(); r != nullptr && count < kMaxHelperRanges; r = r->next)
        if (r->base < k4GiB) ++count;
    return count;
}

// One tree per CPU for second-level paging, one for the IOMMU domain, and one
// for the helper machine, which builds its tree in the pool of the virtualized
// guest it follows. Large pages only when every tree may use them.
u32 reserveTablePool(const OsRecord* os, u32 mask, const OsModeRecord* record, u64* base, u64* size) {
    // A virtualized, unrestricted OS with 4 CPUs, virtual MMU and IOMMU needs 4 + 1 + 1 = 6 trees;
    // with 10 ranges below 4 GB it asks for 20 extra pages. A CPU count of 0 is treated as 1.
    const bool vmmu = (record->hardwareVirt & kHardwareVirtVirtualMmu) != 0;
    const bool iommu = (record->hardwareVirt & kHardwareVirtIommu) != 0;
    const bool unrestricted = (record->hardwareVirt & kHardwareVirtUnrestrictedGuest) != 0;
    // The large-page answers follow the processor as it is now.
    const MemIdentityPoolInfo* info = memComputeIdentityPoolSize();
    u32 trees = 0;
    bool large = true;
    u32 extraPages = 0;
    if (vmmu) {
        trees += os->cpuCount != 0 ? os->cpuCount : 1;
        if (os->virtualized != 0 && unrestricted) {
            ++trees;
            // The helper's tree maps every range below 4 GB and the gaps
            // between them: each edge inside a 2 MB block takes a table page
            // beyond the spare pages of an OS's own tree.
            extraPages = 2 * rangesBelow4G();
        }
        // One user of the pool without large pages is enough to size all trees for small ones.
        large = large && info->cpuLargePages;
    }
    if (iommu) {
        ++trees;
        large = large && info->iommuLargePages;
    }
    return memReserveIdentityPool(trees, large, mask, base, size, extraPages);
}

u32 prepareTablePool(const OsRecord* os, u32 mask, OsModeRecord* record) {
    u64 base = 0, size = 0;
    u32 error = reserveTablePool(os, mask, record, &base, &size);
    if (error != 0) return error;
    // The record holds the size in 32 bits, so a pool of 4 GB or more is refused, as is an empty
    // answer.
    if (base == 0 || size == 0 || size > 0xFFFFFFFFu)
        return errSet(kErrOsCommonConfig, kLocTablePool, os->osNumber, static_cast<u32>(size));
    const u32 poolSize = static_cast<u32>(size);
    const u32 window = memMapPhys(base, poolSize, callingCpu());
    const bool formatted = window != 0 && pagePoolInitBlock(window, poolSize);
    // The window serves only to format the pool and is dropped whether or not that worked. The
    // record then keeps the physical base, and only for a formatted pool.
    if (window != 0) memUnmap(window, poolSize, callingCpu());
    if (!formatted) return errSet(kErrOsCommonConfig, kLocTablePoolMap, os->osNumber, poolSize);
    record->tablePoolBase = base;
    record->tablePoolSize = poolSize;
    return 0;
}

// ---- Virtual BIOS images -------------------------------------------------------

u32 copyVbiosImages() {
    // Once both copies exist, later guests reuse them. Without the hook this succeeds with no
    // copies, and the image getters keep returning 0.
    if (vbiosCopied || hooks.vbiosImage == nullptr) return 0;
    u32 copies[2] = {0, 0};
    u32 sizes[2] = {0, 0};
    for (u32 i = 0; i < 2; ++i) {
        const u8* image = nullptr;
        u32 size = 0;
        u64 base = 0;
        u32 error = 0;
        if (!hooks.vbiosImage(kVbiosSegments[i], &image, &size) || image == nullptr || size == 0 ||
            size > kVbiosMaxImage) {
            error = errSet(kErrOsCommonConfig, kLocVbiosImage, kVbiosSegments[i], size);
        } else if ((error = memReservePages(kOneMb, k4GiB, size, kMemTypePrivate, kMemTopDown, &base)) == 0) {
            const u32 window = memMapPhys(base, size, callingCpu());
            if (window == 0) {
                // This area is not yet in the copies array, so the common error path below would
                // miss it.
                memReleaseRangeAt(base);
                error = errSet(kErrOsCommonConfig, kLocVbiosCopy, kVbiosSegments[i]);
            } else {
                hwPhysWrite(window, image, size);
                memUnmap(window, size, callingCpu());
            }
        }
        if (error != 0) {
            // If the second image fails, the first copy goes back as well, so there are either
            // both copies or none.
            if (copies[0] != 0) memReleaseRangeAt(copies[0]);
            return error;
        }
        copies[i] = static_cast<u32>(base);
        sizes[i] = size;
    }
    // The shared variables change only after both images are in place, so a failed attempt leaves
    // them untouched and can be repeated.
    for (u32 i = 0; i < 2; ++i) {
        vbiosCopy[i] = copies[i];
        vbiosCopySize[i] = sizes[i];
    }
    vbiosCopied = true;
    return 0;
}

// A reload keeps the region of the first LOAD while the map still has it.
bool lowMemoryStillOwned(u8 bootCpu, u32 base) {
    if (base == 0) return false;
    for (const MemRange* n = memGetMap(); n != nullptr; n = n->next)
        if (n->base == base) return n->type == kMemTypeOsUseFirst + bootCpu && n->size == kOsBiosLowMemorySize;
    return false;
}

// Serves both the first LOAD and a runtime switch. On a switch the images and the region are
// usually still there, and nothing new is reserved.
u32 loadVirtualBios(u8 bootCpu, u32 numaMask, OsModeRecord* record) {
    u32 error = copyVbiosImages();
    if (error != 0) return error;
    if (lowMemoryStillOwned(bootCpu, record->biosLowMemory)) return 0;
    u64 base = 0;
    if (reserveOnNodes(kOsBiosLowMemorySize, k4GiB, numaMask, kMemTypeOsUseFirst + bootCpu, &base) != 0)
        return errSet(kErrOsCommonConfig, kLocBiosLowMemory, bootCpu);
    record->biosLowMemory = static_cast<u32>(base);
    return 0;
}

}  // namespace

void osSetCommonHooks(const OsCommonHooks* newHooks) { hooks = newHooks != nullptr ? *newHooks : OsCommonHooks{}; }

// For callers that need only success or failure; a null record counts as failure.
bool osLoadVirtualBiosImages(u8 bootCpu, u32 numaMask, OsModeRecord* record) {
    return record != nullptr && loadVirtualBios(bootCpu, numaMask, record) == 0;
}

// The size pointer may be null. Base and size are both 0 until the images have been copied.
u32 osVbiosImageF000(u32* size) {
    if (size != nullptr) *size = vbiosCopySize[0];
    return vbiosCopy[0];
}

u32 osVbiosImageE000(u32* size) {
    if (size != nullptr) *size = vbiosCopySize[1];
    return vbiosCopy[1];
}

void osSetModeFlag(u8 flag) { modeFlag = flag; }
u8 osGetModeFlag() { return modeFlag; }

bool osEfiDisplayCheckCb(PciDevice* device, void* context) {
    const OsRecord* os = static_cast<const OsRecord*>(context);
    if (device == nullptr || os == nullptr || os->modeRecord == nullptr) return true;
    // Other display vendors lose the flag that applyVirtualized set just before the walk; Intel
    // displays and devices of other OSs leave it alone.
    if (ownsDevice(device, os) && device->baseClass() == kDisplayClass && device->vendorId() != kIntelVendor)
        os->modeRecord->guestKind = static_cast<u8>(os->modeRecord->guestKind & ~kGuestKindEfiLongVmmu);
    return true;
}

bool vmInterceptI2CBarAccessCb(PciDevice* device, void* context) {
    const OsRecord* os = static_cast<const OsRecord*>(context);
    if (device == nullptr || os == nullptr) return true;
    // Only this one Intel device is concerned, and only when the OS being loaded owns it.
    if (device->vendorId() != kIntelVendor || device->deviceId() != kI2cDevice || !ownsDevice(device, os)) return true;
    u64 base = 0, size = 0;
    pciGetBarAddress(device, 0, &base);
    pciGetBarSize(device, 0, &size);
    // Takes the range of BAR 0 away from every OS. A failure is logged but not passed on, so it
    // does not fail the LOAD.
    const u32 error = memSetRangeOwner(base, size, kMemTypeFirmware, kMemAccessForNoOs);
    if (error != 0)
        logPrint(0, "vmInterceptI2CBarAccessCb: function memMapRequestReserved() returned ERROR %d\n", error);
    logPrint(5, "vmInterceptI2CBarAccessCb: memory reserved\n");
    return true;
}

bool osGpuPmBlockCb(PciDevice* device, void* context) {
    const OsRecord* os = static_cast<const OsRecord*>(context);
    if (device == nullptr || os == nullptr) return true;
    if (!ownsDevice(device, os) || device->baseClass() != kDisplayClass || device->vendorId() != kIntelVendor)
        return true;
    // Without the hook no device qualifies, and the page stays accessible.
    if (hooks.gpuIsGenA == nullptr || !hooks.gpuIsGenA(device)) return true;
    u64 base = 0, size = 0;
    pciGetBarAddress(device, 0, &base);
    pciGetBarSize(device, 0, &size);
    // The blocked page ends at offset 0x45FFF, so the BAR must hold at least 0x46000 bytes. With a
    // base of 0xF0000000 the page is 0xF0045000 to 0xF0045FFF.
    if (base == 0 || size <= kGpuPmMinBar) return true;
    memSetRangeOwner(base + kGpuPmOffset, kGpuPmSize, kMemTypeFirmware, kMemAccessForNoOs);
    return true;
}

namespace {

bool ownsPage(const MemRange* node, const OsRecord* os) {
    const MemAccessEntry* entry = memFindAccessEntry(node->access, os->bootCpu);
    // Any single right is enough to count as access.
    return entry != nullptr && (entry->access & kMemAccessAll) != 0;
}

}  // namespace

// Moves the low pages to another guest address by changing the recorded addresses; the host pages
// stay where they are. The new address must fit in 32 bits, as the record stores it that way.
void osMoveMonitorPages(OsRecord* os, u64 to) {
    OsModeRecord* record = os->modeRecord;
    if (record == nullptr || record->e0000GuestAddress == 0) return;
    // Every watched OS has its pages at the same guest addresses: this OS's
    // are those it has access to.
    const u32 pages[] = {record->e0000GuestAddress, record->e1000GuestAddress};
    // Both host pages are looked up before anything is changed, because the search goes by the old
    // guest addresses.
    u64 hosts[2] = {};
    for (MemRange* n = memGetMap(); n != nullptr; n = n->next)
        for (u32 i = 0; i < 2; ++i)
            if (pages[i] != 0 && n->type == kMemTypePrivate && n->guestAddress == pages[i] && ownsPage(n, os))
                hosts[i] = n->base;
    // Without the first page nothing moves. The second follows only if it exists, and is placed
    // directly behind the first.
    if (hosts[0] == 0) return;
    memRecordGuestAddress(hosts[0], to);
    record->e0000GuestAddress = static_cast<u32>(to);
    if (record->e1000GuestAddress == 0 || hosts[1] == 0) return;
    memRecordGuestAddress(hosts[1], to + kOsLowPageSize);
    record->e1000GuestAddress = static_cast<u32>(to + kOsLowPageSize);
}

// The path for an OS that is not virtualized. The control module, device access and fixed features
// are needed in every case; the monitoring areas are set up only with virtual MMU.
u32 osSetupVirtualization(OsRecord* os, u32 numaMask, u32 vendor, OsModeRecord* record, const char* path,
                          bool restrictedIo) {
    u32 error = ctrlModLoad(static_cast<u8>(callingCpu()));
    if (error != 0) return error;
    char vxhciPath[kPathSize];
    // The CPU id is written as two upper-case hex digits, so boot CPU 10 gives "/_CORE/0A".
    snprintf(vxhciPath, sizeof(vxhciPath), "/_CORE/%02X", os->bootCpu);
    if (regExists(vxhciPath, "_vxhci_addr")) record->guestExtras |= kGuestExtrasVxhciAddress;
    grantDeviceAccess(os);
    fixPrivilegedGuestFeatures(path, record);

    // Without virtual MMU the OS loads with no areas of its own, provided it asks neither for
    // restricted I/O nor, under machine check, for more than one CPU.
    if ((record->hardwareVirt & kHardwareVirtVirtualMmu) == 0) {
        if (restrictedIo) {
            logPrint(0, "%s Key \"%s\" cannot be configured without \"%s\".\n", path, "restricted_IO", "virtual_MMU");
            return errSet(kErrOsCommonConfig, kLocRestrictedNoVmmu, os->osNumber);
        }
        if (mcaIsEnabled() && os->cpuCount > 1) {
            logPrint(0,
                     "%s Machine Check Architecture configuration conflict\n\tSMP configurations require virtual_MMU\n",
                     path);
            return errSet(kErrOsMcaConflict, kLocMcaSmp, os->osNumber, os->cpuCount);
        }
        return 0;
    }
    if ((error = osCheckVirtSupport(vendor, record)) != 0) return error;
    return setupWatchedAreas(os, numaMask, vendor, record, restrictedIo);
}

u32 osNumaNodeMask(const OsRecord* os) { return numaMaskOf(os); }

// The order matters: disks and features set flags that later steps read, and the table pool is
// sized from the final bits. The first error ends the LOAD and is returned as it is.
u32 osApplyConfig(OsRecord* os) {
    if (os == nullptr || os->modeRecord == nullptr)
        return errSet(kErrOsCommonConfig, kLocNoRecord, os != nullptr ? os->osNumber : 0);
    OsModeRecord* record = os->modeRecord;
    char path[kPathSize];
    // The longest path, "/OS/" with ten digits and the terminator, takes 15 of the 16 bytes.
    snprintf(path, sizeof(path), "/OS/%u", os->osNumber);
    const u32 mask = numaMaskOf(os);

    // A runtime switch keeps the settings of the first LOAD; only the virtual
    // BIOS comes back.
    if (os->bootCount != 0) {
        return (record->guestKind & kGuestKindBiosGuest) != 0 ? loadVirtualBios(os->bootCpu, mask, record) : 0;
    }

    u32 error = checkShmReadOnly(os, path, record);
    if (error != 0) return error;
    // The default follows the run mode: on for a virtualized OS, off for the others. The later
    // checks take this value as an argument, so they all see the same answer.
    const bool restrictedIo = readDword(path, "restricted_IO", os->virtualized) != 0;
    if (hooks.readMmioThrottle != nullptr) hooks.readMmioThrottle(os, path);
    applyComToLogPort(os, path, record, restrictedIo);
    const u32 vendor = cpuGetVendor();
    if ((error = applyVirtualDisks(os, vendor, record, restrictedIo)) != 0) return error;
    if ((error = checkCachePartitioning(os, path)) != 0) return error;
    logDefaultActions(path);

    error = os->virtualized != 0 ? applyVirtualized(os, path, vendor, mask, record, restrictedIo)
                                 : osSetupVirtualization(os, mask, vendor, record, path, restrictedIo);
    if (error != 0) return error;

    // Graphics also defaults to on for a virtualized OS and to off for the others.
    os->graphics = readDword(path, "graphics_enable", os->virtualized) != 0 ? 1 : 0;
    // Either feature alone calls for a pool, so an OS with only the IOMMU gets one as well.
    if ((record->hardwareVirt & (kHardwareVirtVirtualMmu | kHardwareVirtIommu)) != 0 &&
        (error = prepareTablePool(os, mask, record)) != 0)
        return error;
    return 0;
}

// Forgets the hooks and the image copies without releasing their memory, so the next LOAD of a
// BIOS guest makes new copies once the hook is set again.
void osCommonReset() {
    hooks = OsCommonHooks{};
    for (u32 i = 0; i < 2; ++i) {
        vbiosCopy[i] = 0;
        vbiosCopySize[i] = 0;
    }
    vbiosCopied = false;
    modeFlag = 0;
}
