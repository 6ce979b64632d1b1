#include "storage/drive_config.h"

#include "config/registry.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "resources/pci_devices.h"

constexpr u32 kLocDrvKeyMissing = 0x0C01A001;
constexpr u32 kLocDrvNoPciDevice = 0x0C01A002;
constexpr u32 kLocDrvNamespace = 0x0C01A003;
constexpr u32 kLocDrvNvmePort = 0x0C01A004;
constexpr u32 kLocDrvDefaultOs = 0x0C01A005;
constexpr u32 kLocDrvDefaultTwice = 0x0C01A006;
constexpr u32 kLocDrvDuplicate = 0x0C01A007;
constexpr u32 kLocDrvRecordMemory = 0x0C01A008;
constexpr u32 kLocDrvPartitionMemory = 0x0C01A009;
constexpr u32 kLocDrvRawPartition = 0x0C01A00A;

namespace {

constexpr const char* kPleaseCheck = "Please check configuration file.\n";
constexpr u32 kPathSize = 48;

DriveRecord* gList = nullptr;
u32 gCount = 0;
// The last logged blocked write; plain words, see drvLogBlockedWrite.
u32 gBlockedOs = 0xFFFFFFFFu;
u64 gBlockedLba = ~0ull;

u32 classOf(const PciDevice* record) { return record->cfg32(0x08) & kDrvClassMask; }

// A dword key: 0 with *present telling whether it was there, or the
// registry's error for a value of another type.
u32 readKey(const char* path, const char* key, u32* value, bool* present) {
    errClear();
    *present = regReadDword(path, key, value) != 0;
    if (*present || !regExists(path, key)) return 0;
    return errGetLast() != 0 ? errGetLast() : kErrRegTypeMismatch;
}

u32 fail(u32 code, u32 location) {
    logPrint(0, "%s", kPleaseCheck);
    return errSet(code, location);
}

bool sameDisk(const DriveRecord* a, const PciDevice* controller, u32 unit) {
    return a->controller == controller && a->unit == unit;
}

bool assignsTo(const DriveRecord* drive, u32 os) {
    for (const PartitionAssignment* p = drive->partitions; p != nullptr; p = p->next)
        if (p->os == os) return true;
    return false;
}

// A partition the rules may grant: found on the disk, not empty, and
// somebody's (an unassigned partition is nobody's to read or write).
bool granted(const PartitionAssignment* p, u32 os) {
    return p->os == os && os != kDrvOsNone && p->firstLba != 0 && p->lastLba >= p->firstLba;
}

bool passesUnchecked(const DriveRecord* drive, u32 os) {
    return os == kDrvOsHypervisor || (drive->rawAccess != 0 && os == drive->owner);
}

u32 readPartitions(DriveRecord* drive, const char* path) {
    for (u32 p = 0; p < kDrvPartitionSections; ++p) {
        char sub[kPathSize + 16];
        snprintf(sub, sizeof(sub), "%s%s%u", path, kDrvPartitionInfix, p);
        if (!regExists(sub, nullptr)) continue;
        u32 os = drive->owner;
        bool present = false;
        if (u32 error = readKey(sub, "OS", &os, &present); error != 0) return error;
        bool created = false;
        PartitionAssignment* part = drvFindOrAddPartition(drive, p, os, &created);
        if (part == nullptr) return kErrNotEnoughMemory;
        part->os = os;
        if (drive->rawAccess != 0 && os != drive->owner) {
            logPrint(0, "Raw disk access for [%s] configured for OS%u but\n", path, drive->owner);
            logPrint(0, "partition %u is assigned to OS%u\n", p, os);
            return fail(kErrDrvStorage, kLocDrvRawPartition);
        }
    }
    return 0;
}

u32 readSection(u32 n) {
    char path[kPathSize];
    snprintf(path, sizeof(path), "%s/%u", kDrvPathPrefix, n);
    if (!regExists(path, nullptr)) return 0;
    if (u32 error = drvCheckDriveKeys(path); error != 0) return error;

    u32 bus = 0, device = 0, function = 0;
    bool present = false;
    if (u32 error = readKey(path, "bus", &bus, &present); error != 0) return error;
    if (u32 error = readKey(path, "device", &device, &present); error != 0) return error;
    if (u32 error = readKey(path, "function", &function, &present); error != 0) return error;
    PciDevice* controller = pciFindDevice(bus, device, function);
    if (controller == nullptr) {
        logPrint(0, "PCI device %u/%u/%u not found. Can not configure [%s].\n", bus, device, function, path);
        return fail(kErrDrvStorage, kLocDrvNoPciDevice);
    }

    u32 port = 0;
    bool hasPort = false;
    if (u32 error = readKey(path, "port", &port, &hasPort); error != 0) return error;
    u32 kind = kDrvKindNone, unit = 0;
    if (classOf(controller) == kDrvClassNvme) {
        u32 ns = 1;
        if (u32 error = readKey(path, "namespace", &ns, &present); error != 0) return error;
        if (ns != 1) {
            logPrint(0, "[%s] \"%s\" is set to %u. Only one NVMe namespace per device is supported.\n", path,
                     "namespace", ns);
            return fail(kErrDrvStorage, kLocDrvNamespace);
        }
        if (hasPort) {
            logPrint(0, "[%s] \"%s\" key configured for NVMe device.\n", path, "port");
            return fail(kErrDrvStorage, kLocDrvNvmePort);
        }
        kind = kDrvKindNvme;
        unit = 1;
    } else if (hasPort) {
        kind = kDrvKindAhci;
        unit = port;
    }

    u32 writeCache = 0, raw = 0, owner = kDrvOsNone;
    bool hasWriteCache = false, hasDefault = false;
    if (u32 error = readKey(path, "write_cache", &writeCache, &hasWriteCache); error != 0) return error;
    if (u32 error = readKey(path, "raw_access", &raw, &present); error != 0) return error;
    if (u32 error = readKey(path, "default", &owner, &hasDefault); error != 0) return error;
    if (!hasDefault) owner = kDrvOsNone;

    if (hasDefault) {
        if (partitionBootApicOfId(owner) == kOsNoApic) {
            logPrint(0, "[%s] default assignment to not configured OS%u\n", path, owner);
            return fail(kErrDrvStorage, kLocDrvDefaultOs);
        }
        for (const DriveRecord* d = gList; d != nullptr; d = d->next) {
            if (!sameDisk(d, controller, unit) || d->owner == kDrvOsNone) continue;
            logPrint(0, "[%s] default assignment was already configured for OS%u\n", path, d->owner);
            logPrint(0, "[%s] cannot do default assignment for OS%u\n", path, owner);
            return fail(kErrDrvStorage, kLocDrvDefaultTwice);
        }
    }
    for (const DriveRecord* d = gList; d != nullptr; d = d->next) {
        if (!sameDisk(d, controller, unit) || (d->owner != owner && !assignsTo(d, owner))) continue;
        logPrint(0, "%s %u of PCI device %u/%u/%u already assigned. Cannot configure %s.\n",
                 kind == kDrvKindNvme ? "Namespace" : "Port", unit, bus, device, function, path);
        return fail(kErrDrvStorage, kLocDrvDuplicate);
    }

    auto* drive = static_cast<DriveRecord*>(calloc(1, sizeof(DriveRecord)));
    if (drive == nullptr) return errSet(kErrNotEnoughMemory, kLocDrvRecordMemory, sizeof(DriveRecord));
    controller->sharedController = kDrvSharedByHypervisor;
    drive->number = n;
    drive->owner = owner;
    drive->controller = controller;
    drive->unit = unit;
    drive->kind = kind;
    drive->writeCacheSet = hasWriteCache ? 1 : 0;
    drive->writeCacheOn = hasWriteCache && writeCache != 0 ? 1 : 0;
    // Raw access is known before the partition sections, which it restricts.
    drive->rawAccess = raw != 0 ? 1 : 0;
    drvInsert(drive);
    return readPartitions(drive, path);
}

}  // namespace

// ---- Reading the sections ----------------------------------------------------

u32 drvCheckDriveKeys(const char* path) {
    static const char* const kRequired[] = {"bus", "device", "function"};
    for (const char* key : kRequired) {
        if (regExists(path, key)) continue;
        if (strcmp(key, "device") == 0) logPrint(0, "\"%s\" key missing in section [%s].\n", key, path);
        else logPrint(0, "\"%s\" key missing in section [%s]\n", key, path);
        return fail(kErrDrvKeyMissing, kLocDrvKeyMissing);
    }
    u32 bus = 0, device = 0, function = 0;
    regReadDword(path, "bus", &bus);
    regReadDword(path, "device", &device);
    regReadDword(path, "function", &function);
    const PciDevice* controller = pciFindDevice(bus, device, function);
    if (controller != nullptr && classOf(controller) == kDrvClassAhci && !regExists(path, "port")) {
        logPrint(0, "\"%s\" key missing in section [%s]\n", "port", path);
        return fail(kErrDrvKeyMissing, kLocDrvKeyMissing);
    }
    return 0;
}

u32 drvReadDriveSections() {
    if (partitionOsCount() == 0) return 0;
    for (u32 n = 0; n < kDrvSections; ++n)
        if (u32 error = readSection(n); error != 0) return error;
    return 0;
}

// ---- Look-ups ----------------------------------------------------------------

DriveRecord* drvGetList() { return gList; }
u32 drvGetCount() { return gCount; }

DriveRecord* drvFindByNumber(u32 number) {
    for (DriveRecord* d = gList; d != nullptr; d = d->next)
        if (d->number == number) return d;
    return nullptr;
}

bool drvIsConfigured(u32 number) { return drvFindByNumber(number) != nullptr; }

DriveRecord* drvFindByAtaDev(const AtaDev* device) {
    if (device == nullptr) return nullptr;
    for (DriveRecord* d = gList; d != nullptr; d = d->next)
        if (d->ataDevice == device) return d;
    return nullptr;
}

bool drvOsHasPartition(const DriveRecord* drive, u32 os) { return assignsTo(drive, os); }

DriveRecord* drvFindAccessibleDrive(const PciDevice* controller, u32 os, u32 unit) {
    for (DriveRecord* d = gList; d != nullptr; d = d->next)
        if (sameDisk(d, controller, unit) && (d->owner == os || assignsTo(d, os))) return d;
    return nullptr;
}

bool drvOsUsesController(const PciDevice* controller, u32 os) {
    for (const DriveRecord* d = gList; d != nullptr; d = d->next)
        if (d->controller == controller && (d->owner == os || assignsTo(d, os))) return true;
    return false;
}

u64 drvGetOsMaxLba(const AtaDev* device, u32 os) {
    const DriveRecord* drive = drvFindByAtaDev(device);
    if (drive == nullptr) return 0;
    bool found = false;
    u64 highest = 0;
    for (const PartitionAssignment* p = drive->partitions; p != nullptr; p = p->next) {
        if (!granted(p, os)) continue;
        if (!found || p->lastLba > highest) highest = p->lastLba;
        found = true;
    }
    return found ? highest : drive->totalSectors;
}

void drvInsert(DriveRecord* drive) {
    DriveRecord** at = &gList;
    while (*at != nullptr && (*at)->number <= drive->number) at = &(*at)->next;
    drive->next = *at;
    *at = drive;
    ++gCount;
}

PartitionAssignment* drvFindOrAddPartition(DriveRecord* drive, u32 number, u32 os, bool* created) {
    *created = false;
    PartitionAssignment** at = &drive->partitions;
    while (*at != nullptr && (*at)->number < number) at = &(*at)->next;
    if (*at != nullptr && (*at)->number == number) return *at;
    auto* part = static_cast<PartitionAssignment*>(calloc(1, sizeof(PartitionAssignment)));
    if (part == nullptr) {
        errSet(kErrNotEnoughMemory, kLocDrvPartitionMemory, sizeof(PartitionAssignment));
        return nullptr;
    }
    part->number = number;
    part->os = os;
    part->drive = drive;
    part->next = *at;
    *at = part;
    *created = true;
    return part;
}

// ---- The access rules ----------------------------------------------------------

bool drvIsRangeAssigned(const DriveRecord* drive, u32 os, u64 firstLba, u64 lastLba) {
    if (passesUnchecked(drive, os)) return true;
    // A raw drive is its owner's alone; an empty or wrapped range is no write.
    if (drive->rawAccess != 0 || lastLba < firstLba) return false;
    if (firstLba < drive->usableFirst || lastLba > drive->usableLast) return false;
    for (const PartitionAssignment* p = drive->partitions; p != nullptr; p = p->next)
        if (granted(p, os) && firstLba >= p->firstLba && lastLba <= p->lastLba) return true;
    return false;
}

namespace {

// The OS's partition that holds lba, or null; *nextStart is the lowest first
// LBA of its partitions above lba (~0 when none).
const PartitionAssignment* partitionAt(const DriveRecord* drive, u32 os, u64 lba, u64* nextStart) {
    *nextStart = ~0ull;
    for (const PartitionAssignment* p = drive->partitions; p != nullptr; p = p->next) {
        if (!granted(p, os)) continue;
        if (lba >= p->firstLba && lba <= p->lastLba) return p;
        if (p->firstLba > lba && p->firstLba < *nextStart) *nextStart = p->firstLba;
    }
    return nullptr;
}

u64 lesser(u64 a, u64 b) { return a < b ? a : b; }

// Collects the runs; neighbours of one kind become one run, and runs beyond
// room are counted but not written.
struct Plan {
    DrvReadPiece* pieces;
    u32 room;
    u32 used;
    void add(u64 lba, u64 last, bool fromView) {
        const u32 count = static_cast<u32>(last - lba + 1);
        const u8 kind = fromView ? 1 : 0;
        if (used > 0 && lastKind == kind) {
            if (used <= room) pieces[used - 1].count += count;
            return;
        }
        if (used < room) pieces[used] = DrvReadPiece{lba, count, kind};
        ++used;
        lastKind = kind;
    }
    u8 lastKind;
};

}  // namespace

u32 drvPlanRead(const DriveRecord* drive, u32 os, u64 lba, u32 count, DrvReadPiece* pieces, u32 room) {
    if (count == 0) return kDrvPlanRefused;
    const u64 last = lba + count - 1;
    if (last < lba) return kDrvPlanRefused;
    Plan plan{pieces, room, 0, 0};
    if (passesUnchecked(drive, os)) {
        plan.add(lba, last, false);
        return plan.used;
    }
    if (drive->rawAccess != 0) return kDrvPlanRefused;
    if (lba >= drive->capacity || last >= drive->capacity) {
        logPrint(3, "Attempt to read from LBA %llu-%llu on drive [/DRIVE/%u] - blocked\n", lba, last, drive->number);
        return kDrvPlanRefused;
    }
    // Below usableFirst and above usableLast lie the table sectors, always
    // served from the view; between them the OS reads its own partitions.
    u64 at = lba;
    while (true) {
        u64 end;
        bool fromView = true;
        if (at < drive->usableFirst) {
            end = lesser(drive->usableFirst - 1, last);
        } else if (at > drive->usableLast) {
            end = last;
        } else {
            u64 nextStart;
            const PartitionAssignment* p = partitionAt(drive, os, at, &nextStart);
            if (p != nullptr) {
                end = lesser(lesser(p->lastLba, drive->usableLast), last);
                fromView = false;
            } else {
                end = lesser(lesser(nextStart - 1, drive->usableLast), last);
            }
        }
        plan.add(at, end, fromView);
        if (end == last) return plan.used;
        at = end + 1;
    }
}

bool drvCheckReadAllowed(const DriveRecord* drive, u32 os, u64 lba, u32 count, u64* start, u32* runCount) {
    DrvReadPiece pieces[2];
    const u32 n = drvPlanRead(drive, os, lba, count, pieces, 2);
    *start = lba;
    *runCount = 0;
    if (n == kDrvPlanRefused || n == 0 || n > 2) return true;
    if (n == 1 && pieces[0].fromView == 0) return false;
    const DrvReadPiece& view = pieces[0].fromView != 0 ? pieces[0] : pieces[1];
    *start = view.lba;
    *runCount = view.count;
    return true;
}

void drvLogBlockedWrite(const DriveRecord* drive, u32 os, u64 firstLba, u64 lastLba) {
    if (os == gBlockedOs && firstLba == gBlockedLba) return;
    gBlockedOs = os;
    gBlockedLba = firstLba;
    if (firstLba == lastLba)
        logPrint(3, "%s/%u Attempt to write to LBA %llu on [/DRIVE/%u]. blocked.\n", "/OS", os, firstLba,
                 drive->number);
    else
        logPrint(3, "%s/%u Attempt to write to LBA %llu-%llu on [/DRIVE/%u]. blocked.\n", "/OS", os, firstLba, lastLba,
                 drive->number);
}

void drvResetForTests() {
    gList = nullptr;
    gCount = 0;
    gBlockedOs = 0xFFFFFFFFu;
    gBlockedLba = ~0ull;
}
