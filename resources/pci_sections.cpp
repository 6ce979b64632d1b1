/*
 * Carries configuration sections over into the owner, interrupt mode and option fields of the
 * device records. pciApplySections first reserves the controllers named under two other paths,
 * then runs applyKind over the section kinds twice: a bridge phase that assigns what lies behind
 * matching bridges, and a function phase that writes the non-bridge records and deletes each
 * section. applyKind reads a section into a PciSectionAssignment and picks a matcher, which passes
 * each hit to handleMatch. Specific kinds run last, so their values overwrite those of broader
 * ones. The first error ends the run, and the device table must be filled beforehand.
 */
#include "resources/pci_sections.h"

#include "config/registry.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "kernel/stop.h"

constexpr u32 kLocInvalidId = 0x0412A001;
constexpr u32 kLocIdsMissing = 0x0412A002;
constexpr u32 kLocVisibility = 0x0412A003;
constexpr u32 kLocObsoleteKey = 0x0412A004;

namespace {

constexpr const char* kKeyVendor = "vendor_ID";
constexpr const char* kKeyDevice = "device_ID";
constexpr const char* kKeySubVendor = "subsystem_vendor_ID";
constexpr const char* kKeySubDevice = "subsystem_device_ID";
constexpr const char* kKeyBus = "bus";
constexpr const char* kKeyDeviceNumber = "device";
constexpr const char* kKeyFunction = "function";
constexpr const char* kKeyOs = "OS";
constexpr const char* kKeyMode = "interrupt_mode";
constexpr const char* kKeyThrottle = "MMIO_throttle";
constexpr const char* kKeyIommu = "IOMMU";
constexpr const char* kKeyIommuDisable = "IOMMU_disable";
constexpr const char* kKeyVisible = "visible";
constexpr const char* kKeyVisibility = "visibility";
constexpr const char* kKeyFlrDisable = "FLR_disable";
constexpr const char* kKeyFlrWait = "FLR_wait_time";
constexpr const char* kKeyDefault = "default";

// Takes the key name, then the path; kMsgGreater wants the value between the two.
constexpr const char* kMsgEqual =
    "The configured %s in section [%s] is invalid,\nbecause it is equal to 0xFFFF (65535).\n";
constexpr const char* kMsgGreater =
    "The configured %s (0x%X) in section [%s] is invalid,\nbecause it is greater than 0xFFFF (65535).\n";
constexpr const char* kMsgCheckConfig = "Please check Configuration File.\n";

// Follows the order of the function phase, least specific first; isKind decides which keys make
// which kind.
enum class Kind { Vendor, VendorDevice, Subsystem, BusDevice, BusDeviceFunction };

// A separate flag is needed because kPciOwnerNone is itself a valid cached answer.
bool gDefaultRead = false;
u8 gDefaultOwner = kPciOwnerNone;

void sectionPath(u32 n, char* path) { snprintf(path, kPciSectionPathSize, "/PCI/%u", n); }

bool has(const char* path, const char* key) { return regExists(path, key); }

// The result is preset, so a read that stores nothing yields the fallback.
u32 readDword(const char* path, const char* key, u32 fallback) {
    u32 value = fallback;
    regReadDword(path, key, &value);
    return value;
}

// Kinds can overlap: a section with vendor_ID, bus and device is both Vendor and BusDevice. Both
// apply in the bridge phase, but in the function phase Vendor comes first and deletes the section,
// so BusDevice no longer sees it.
bool isKind(const char* path, Kind kind) {
    switch (kind) {
    case Kind::Vendor: return has(path, kKeyVendor) && !has(path, kKeyDevice);
    case Kind::VendorDevice: return has(path, kKeyVendor) && has(path, kKeyDevice);
    case Kind::Subsystem: return has(path, kKeySubVendor);
    case Kind::BusDevice: return has(path, kKeyBus) && has(path, kKeyDeviceNumber) && !has(path, kKeyFunction);
    case Kind::BusDeviceFunction: return has(path, kKeyBus) && has(path, kKeyDeviceNumber) && has(path, kKeyFunction);
    }
    return false;
}

u32 invalidId() { return errSet(kErrLimitExceeded, kLocInvalidId); }

// The ids of a vendor, vendor-and-device or subsystem section; 0 or the error.
u32 readIds(const char* path, Kind kind, PciSectionAssignment* a) {
    // For Kind::Vendor the second id stays 0, and matchIds does not compare it.
    u32 first = 0, second = 0;
    if (kind == Kind::Subsystem) {
        if (!has(path, kKeySubDevice)) {
            logPrint(0, "Key \"%s\" is configured in section [%s],\nbut key \"%s\" is missing.\n", kKeySubVendor, path,
                     kKeySubDevice);
            logPrint(0, "%s", kMsgCheckConfig);
            return errSet(kErrKeyMissing, kLocIdsMissing);
        }
        first = readDword(path, kKeySubVendor, 0);
        second = readDword(path, kKeySubDevice, 0);
        bool bad = false;
        // The comma expression logs and then yields true, so both bad ids are reported before the
        // error return.
        if (first > kPciMaxId) bad = (logPrint(0, kMsgGreater, kKeySubVendor, first, path), true);
        if (second > kPciMaxId) bad = (logPrint(0, kMsgGreater, kKeySubDevice, second, path), true);
        if (bad) return invalidId();
    } else {
        first = readDword(path, kKeyVendor, 0);
        bool bad = false;
        // A configuration read of an absent PCI function returns 0xFFFF as its vendor, so that
        // value cannot name a device.
        if (first == kPciMaxId) bad = (logPrint(0, kMsgEqual, kKeyVendor, path), true);
        if (first > kPciMaxId) bad = (logPrint(0, kMsgGreater, kKeyVendor, first, path), true);
        if (kind == Kind::VendorDevice) {
            second = readDword(path, kKeyDevice, 0);
            if (second > kPciMaxId) bad = (logPrint(0, kMsgGreater, kKeyDevice, second, path), true);
        }
        if (bad) return invalidId();
    }
    // The casts lose nothing: both values were checked against 0xFFFF above.
    a->vendorId = static_cast<u16>(first);
    a->deviceId = static_cast<u16>(second);
    return 0;
}

// Owner and mode; `report` is false in the bridge phase so that the
// messages and the key deletion happen once, in the function phase.
void readOwner(const char* path, PciSectionAssignment* a, bool report) {
    u32 os = 0;
    // The owner is stored as the boot APIC id of the OS, not as the configured OS number.
    if (regReadDword(path, kKeyOs, &os) != 0) {
        a->owner = partitionBootApicOfId(os);
        u32 mode = kPciModeAuto;
        regReadDword(path, kKeyMode, &mode);
        // Accepted are 0 to 3, 18 and 255. A value such as 7 becomes kPciModeAuto and is not an
        // error.
        if (mode > kPciMode8259 && mode != kPciModeMsiAlt && mode != kPciModeAuto) {
            if (report) {
                logPrint(3, "Invalid interrupt mode (%u) configured in [%s]. Using default.\n", mode, path);
                logPauseIfShown(3);
            }
            mode = kPciModeAuto;
        }
        a->interruptMode = static_cast<u8>(mode);
        return;
    }
    a->owner = kPciOwnerNone;
    a->interruptMode = kPciModeNone;
    // A mode has no meaning without an OS. Deleting the key matters for callers of
    // pciReadSectionOwner, where no applyKind follows to delete the whole section.
    if (report && has(path, kKeyMode)) {
        logPrint(3, "\"%s\" without \"%s\" configured in [%s]. Ignored.\n", kKeyMode, kKeyOs, path);
        regDeleteKey(path, kKeyMode);
    }
}

struct MatchWork {
    PciSectionAssignment* assignment;
    bool bridgePhase;
};

// One matched record; 0 or the error that ends the application.
u32 handleMatch(PciDevice* record, MatchWork& work) {
    PciSectionAssignment* a = work.assignment;
    if (work.bridgePhase) {
        // Ordinary functions wait for the second phase, where their own sections can override what
        // a bridge section gave them.
        if (record->p2pBridge == 0) return 0;
        ++a->matched;
        pciAssignBehindBridge(record, PciAssignment{a->owner, a->interruptMode, a->mmioThrottle});
        return 0;
    }
    ++a->matched;
    // A bridge counts as matched, which suppresses the "No device" message, but its record is left
    // alone because the bridge phase already used the section.
    if (record->p2pBridge != 0) return 0;
    return pciApplySection(record, a->owner, a->interruptMode, a->path);
}

u32 matchIds(Kind kind, MatchWork& work) {
    PciSectionAssignment* a = work.assignment;
    for (u32 i = 0; i < pciDeviceCount(); ++i) {
        PciDevice* record = pciDeviceAt(i);
        bool hit = false;
        if (kind == Kind::Subsystem) {
            // The low half is the subsystem vendor, the high half the subsystem id: 0x12348086
            // gives vendor 0x8086 and id 0x1234. Headers of other types keep different registers
            // at this offset, hence the test for type 0.
            u32 ids = record->cfg32(kPciCfgSubsystem);
            hit = record->headerType() == 0 && (ids & 0xFFFF) == a->vendorId && (ids >> 16) == a->deviceId;
        } else {
            hit = record->vendorId() == a->vendorId && (kind == Kind::Vendor || record->deviceId() == a->deviceId);
        }
        if (!hit) continue;
        u32 error = handleMatch(record, work);
        if (error != 0) return error;
    }
    return 0;
}

u32 matchBusDevice(const char* path, MatchWork& work) {
    u32 bus = readDword(path, kKeyBus, 0);
    u32 device = readDword(path, kKeyDeviceNumber, 0);
    // Starting at the count means "not found", so numbers out of range take the same path as an
    // absent device.
    u32 first = pciDeviceCount();
    // The range check must precede the casts: bus 256 would otherwise narrow to 0 and select a
    // different device.
    if (bus <= 255 && device < 32) first = pciFindIndex(pciKey(static_cast<u8>(bus), static_cast<u8>(device), 0));
    if (first >= pciDeviceCount()) {
        if (!work.bridgePhase)
            logPrintNoScreen("The specified PCI device (bus/dev) %3u/%02u is not present.\n", bus, device);
        return 0;
    }
    for (u32 i = first; i < first + kPciFunctionsPerDevice && i < pciDeviceCount(); ++i) {
        PciDevice* record = pciDeviceAt(i);
        // Relies on the functions of one device being neighbours in the table; the first foreign
        // record ends the walk before eight steps if some functions are absent.
        if (record->bus != bus || record->device != device) break;
        u32 error = handleMatch(record, work);
        if (error != 0) return error;
    }
    return 0;
}

u32 matchBusDeviceFunction(const char* path, MatchWork& work) {
    u32 bus = readDword(path, kKeyBus, 0);
    u32 device = readDword(path, kKeyDeviceNumber, 0);
    // Without function 0 the device counts as absent, and the list is not read; no message is
    // logged here.
    if (pciFindDevice(bus, device, 0) == nullptr) return 0;
    // The list is a bytelist: at most 256 values, sorted on a local copy.
    u8 list[256];
    u32 count = regReadBinary(path, kKeyFunction, list, sizeof(list));
    // Insertion sort, which brings duplicates together for the skip below: 3, 0, 3 becomes 0, 3, 3
    // and function 3 is handled once.
    for (u32 i = 1; i < count; ++i)
        for (u32 j = i; j > 0 && list[j - 1] > list[j]; --j) {
            u8 t = list[j];
            list[j] = list[j - 1];
            list[j - 1] = t;
        }
    for (u32 i = 0; i < count; ++i) {
        if (i > 0 && list[i] == list[i - 1]) continue;
        PciDevice* record = pciFindDevice(bus, device, list[i]);
        // A missing function is reported and skipped; the remaining functions in the list are
        // still assigned.
        if (record == nullptr) {
            if (!work.bridgePhase) {
                logPrint(3, "The specified PCI device (bus/dev/func) %3u/%02u/%u is not present.\n", bus, device,
                         list[i]);
                logPrint(3, "Please check Configuration File and hardware.\n");
                logPauseIfShown(3);
            }
            continue;
        }
        u32 error = handleMatch(record, work);
        if (error != 0) return error;
    }
    return 0;
}

u32 applyKind(Kind kind, bool bridgePhase) {
    // Sections of one kind run in rising number, so where two match the same record, the higher
    // one has the last word.
    for (u32 n = 0; n < kPciSectionCount; ++n) {
        PciSectionAssignment a{};
        sectionPath(n, a.path);
        if (!isKind(a.path, kind)) continue;
        u32 error = 0;
        bool byIds = kind == Kind::Vendor || kind == Kind::VendorDevice || kind == Kind::Subsystem;
        // A bad id stops everything, not just this section; for vendor and device ids this already
        // happens in the bridge phase, before any section is deleted.
        if (byIds && (error = readIds(a.path, kind, &a)) != 0) return error;
        readOwner(a.path, &a, !bridgePhase);
        // A bridge section without the key clears the bit behind the bridge.
        a.mmioThrottle = readDword(a.path, kKeyThrottle, 0) != 0;
        MatchWork work{&a, bridgePhase};
        if (byIds) error = matchIds(kind, work);
        else if (kind == Kind::BusDevice) error = matchBusDevice(a.path, work);
        else error = matchBusDeviceFunction(a.path, work);
        if (error != 0) return error;
        // The section must survive this phase, since the function phase reads it again from the
        // start.
        if (bridgePhase) continue;
        // Bus sections are left out here because their matchers report absent devices themselves.
        if (a.matched == 0) {
            if (kind == Kind::Vendor) logPrintNoScreen("No device with Vendor ID 0x%04X present.\n", a.vendorId);
            else if (kind == Kind::VendorDevice)
                logPrintNoScreen("No device with Vendor ID 0x%04X and Device ID 0x%04X present.\n", a.vendorId,
                                 a.deviceId);
            else if (kind == Kind::Subsystem)
                logPrintNoScreen("No device with Subsystem Vendor ID 0x%04X and Subsystem ID 0x%04X present.\n",
                                 a.vendorId, a.deviceId);
        }
        // Deleted even when nothing matched, so no later kind picks it up again.
        regDeletePath(a.path);
    }
    return 0;
}

void reserveControllers(const char* base) {
    char path[kPciSectionPathSize];
    for (u32 n = 0; n < kPciSectionCount; ++n) {
        snprintf(path, sizeof(path), "%s/%u", base, n);
        u32 bus = 0, device = 0, function = 0;
        // All three keys are needed to name a controller; an entry lacking one is passed over.
        if (regReadDword(path, kKeyBus, &bus) == 0 || regReadDword(path, kKeyDeviceNumber, &device) == 0 ||
            regReadDword(path, kKeyFunction, &function) == 0)
            continue;
        PciDevice* record = pciFindDevice(bus, device, function);
        if (record == nullptr) continue;
        // pciApplySection refuses records with this flag, so it has to be set before the phases
        // run.
        record->flags |= kPciFlagHypervisorReserved;
        record->owner = kPciOwnerNone;
    }
}

// The visibility list of step 5; 0 or error 2.
u32 applyVisibility(PciDevice* record, u8 owner, const char* path) {
    u8 keys[256];
    u32 count = 0;
    u32 visible = 0;
    // "visible" takes precedence: when it is present, "visibility" is not read. A value of 0 keeps
    // the record's current list.
    if (regReadDword(path, kKeyVisible, &visible) != 0) {
        if (visible == 0) return 0;
        u32 guard = 0;  // the OS list is ours, but a loop must not hang start-up
        for (const PartitionOs* os = partitionOsList(); os != nullptr && count < sizeof(keys) && guard < 1024;
             os = os->nextOs, ++guard)
            if (os->bootCpu != owner) keys[count++] = os->bootCpu;
    } else {
        // Owners from 254 up are not OS keys, so a list would have nobody to relate to.
        if (!has(path, kKeyVisibility) || owner >= kPciOwnerOsLimit) return 0;
        u8 numbers[256];
        u32 n = regReadBinary(path, kKeyVisibility, numbers, sizeof(numbers));
        for (u32 i = 0; i < n; ++i) {
            u8 key = partitionBootApicOfId(numbers[i]);
            // Numbers without a configured OS and the owner itself are dropped.
            if (key != kPciOwnerNone && key != owner) keys[count++] = key;
        }
    }
    u8* list = nullptr;
    if (count != 0) {
        list = static_cast<u8*>(malloc(count));
        if (list == nullptr) return errSet(kErrNotEnoughMemory, kLocVisibility);
        memcpy(list, keys, count);
    }
    // The record owns its list. The old one is freed only after the new allocation succeeded, so
    // running out of memory leaves the record intact; an empty result stores null and 0.
    free(record->visibility);
    record->visibility = list;
    record->visibilityCount = count;
    return 0;
}

}  // namespace

u8 pciGetDefaultOwner() {
    // An absent key is cached too, so later changes to it go unnoticed until pciSectionsReset.
    if (!gDefaultRead) {
        u32 os = 0;
        gDefaultOwner = regReadDword(kPciPathDefaults, kKeyDefault, &os) != 0 ? partitionBootApicOfId(os)
                                                                              : kPciOwnerNone;
        gDefaultRead = true;
    }
    return gDefaultOwner;
}

// Reports problems and may delete a stray interrupt_mode key, as in the function phase.
void pciReadSectionOwner(const char* path, PciSectionAssignment* assignment) { readOwner(path, assignment, true); }

u32 pciApplySection(PciDevice* record, u8 owner, u8 interruptMode, const char* path) {
    // A reserved controller keeps all its fields; this is a warning, not an error, so the other
    // matches go on.
    if ((record->flags & kPciFlagHypervisorReserved) != 0) {
        logPrint(3,
                 "The PCI device specified in section [%s] cannot be explicitly %s\nbecause it is configured for "
                 "other purposes.\n",
                 path, owner == kPciOwnerNone ? "hidden" : "assigned");
        logPrint(3, "%s", kMsgCheckConfig);
        return 0;
    }
    record->interruptMode = interruptMode;
    record->owner = owner;
    // Starts from zero, so a flag from a less specific section does not carry over, unlike the FLR
    // and throttle bits below.
    record->iommuFlags = 0;
    // The mere presence of the key leads to the stop, whatever its value.
    if (has(path, kKeyIommu)) {
        logPrint(0, "ERROR: Key '%s' is set for device %3u/%02u/%u.\nPlease use '%s' instead.\n", kKeyIommu,
                 record->bus, record->device, record->function, kKeyIommuDisable);
        errSet(kErrPciObsoleteKey, kLocObsoleteKey);
        sysStopCpu();
    }
    if (readDword(path, kKeyIommuDisable, 0) == 1) record->iommuFlags |= kPciIommuFlagOutside;
    u32 error = applyVisibility(record, owner, path);
    if (error != 0) return error;
    u32 flr = 0;
    // Three cases: nonzero disables FLR, zero enables it and sets the wait, and an absent key
    // keeps the earlier choice.
    if (regReadDword(path, kKeyFlrDisable, &flr) != 0) {
        if (flr != 0) {
            record->flags |= kPciFlagNoFlr;
        } else {
            record->flags &= ~kPciFlagNoFlr;
            record->flrWaitMs = readDword(path, kKeyFlrWait, kPciDefaultFlrWaitMs);
        }
    } else if ((record->flags & kPciFlagNoFlr) == 0) {
        // The wait is rewritten even without its key: if a vendor section set 500 and a later bus
        // section omits it, the default returns.
        record->flrWaitMs = readDword(path, kKeyFlrWait, kPciDefaultFlrWaitMs);
    }
    u32 throttle = 0;
    // Without the key, the bit stays as a broader section or the bridge phase left it.
    if (regReadDword(path, kKeyThrottle, &throttle) != 0) {
        if (throttle != 0) record->flags |= kPciFlagMmioThrottle;
        else record->flags &= ~kPciFlagMmioThrottle;
    }
    return 0;
}

u32 pciApplySections() {
    reserveControllers("/XHCI");
    reserveControllers("/DRIVE");
    // Subsystem is missing here because matchIds accepts type 0 headers only for it.
    static constexpr Kind kBridgeOrder[] = {Kind::Vendor, Kind::VendorDevice, Kind::BusDevice, Kind::BusDeviceFunction};
    static constexpr Kind kFunctionOrder[] = {Kind::Vendor, Kind::VendorDevice, Kind::Subsystem, Kind::BusDevice,
                                              Kind::BusDeviceFunction};
    for (Kind kind : kBridgeOrder) {
        u32 error = applyKind(kind, true);
        if (error != 0) return error;
    }
    for (Kind kind : kFunctionOrder) {
        u32 error = applyKind(kind, false);
        if (error != 0) return error;
    }
    return 0;
}

void pciSectionsReset() {
    gDefaultRead = false;
    gDefaultOwner = kPciOwnerNone;
}
