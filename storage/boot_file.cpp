// The boot-file search runs once, on the boot CPU during start-up, through
// the hypervisor's own sector path. It reads only drives a [/DRIVE] section
// names (their drivers are running already) and only partitions the OS may
// read, so no file on another OS's partition reaches the guest's firmware.
#include "storage/boot_file.h"

#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "resources/pci_devices.h"
#include "storage/drive_config.h"
#include "storage/fat_fs.h"
#include "storage/fat_volume.h"

constexpr u32 kLocFileTwice = 0x0C05A001;
constexpr u32 kLocFileNoDrive = 0x0C05A002;
constexpr u32 kLocFileMissing = 0x0C05A003;
constexpr u32 kLocFileMemory = 0x0C05A004;

namespace {

constexpr u32 kAbarBar = 5;
constexpr u32 kNvmeBar = 0;
constexpr u32 kBarFlagBits = 0xF;

struct LocatedFile {
    u32 os;
    DrvFileLocation location;
    LocatedFile* next;
};
LocatedFile* gLocated;

FatVolume gVolume;
FatDir gDir;
FatFile gFile;

bool readable(const PartitionAssignment* p, u32 os) {
    if (p->firstLba == 0 && p->lastLba == 0) return false;  // not in the partition table
    if (p->lastLba < p->firstLba) return false;
    return (p->os == os && os != kDrvOsNone) || p->os == kDrvOsHypervisor;
}

bool attachedAlready(const PartitionAssignment* partition) {
    for (u32 v = 0; v < kFatVolumes; ++v)
        if (fatVolumeSlot(v)->partition == partition) return true;
    return false;
}

// The directory part of the path: the text before the last '/', or ".".
void directoryOf(const char* path, char* out, u32 bytes) {
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) {
        snprintf(out, bytes, ".");
        return;
    }
    u32 length = static_cast<u32>(slash - path);
    if (length >= bytes) length = bytes - 1;
    memcpy(out, path, length);
    out[length] = 0;
}

// "(n,p)dir/path" of a find, the directory without its volume digit.
void printFind(const char* which, const DrvFindResult* r) {
    const char* colon = strchr(r->directory, ':');
    logPrint(0, "%s file: '(%u,%u)%s/%s'\n", which, r->drive->number, r->partition->number,
             colon != nullptr ? colon + 1 : r->directory, r->path);
}

u32 controllerKind(const PciDevice* c) {
    const u32 cls = c->cfg32(8) & kDrvClassMask;
    if (cls == kDrvClassAhci) return kDrvKindAhci;
    if (cls == kDrvClassNvme) return kDrvKindNvme;
    return kDrvKindNone;
}

void fillLocation(DrvFileLocation* at, const DrvFindResult* r, u32 os) {
    const PciDevice* c = r->drive->controller;
    if (controllerKind(c) == kDrvKindNvme) {
        at->kind = kDrvFileOnNvme;
        at->base = c->barValue[kNvmeBar] & ~kBarFlagBits;
    } else {
        at->kind = kDrvFileOnAhci;
        at->base = c->barValue[kAbarBar];
    }
    at->unit = r->drive->unit;
    at->partition = r->partition->number;
    if (r->partition->os != os) at->kind = kDrvFileOnOtherPartition;
}

bool bound(const DriveRecord* d) { return d->ataDevice != nullptr || d->nvmeDevice != nullptr; }

}  // namespace

DrvFindResult* fatFindFileOnVolumes(PartitionAssignment* partition, const char* path) {
    if (partition == nullptr || path == nullptr || strlen(path) >= kDrvFindPathBytes) return nullptr;
    // A volume another user holds (the trace file) is read as it is mounted.
    const bool shared = attachedAlready(partition);
    const u32 volume = fatAttachVolume(partition);
    if (volume >= kFatVolumes) return nullptr;
    char root[8];
    snprintf(root, sizeof root, "%u:", volume);
    if (!shared && fatRegisterVolume(&gVolume, root, 1) != kFatOk) {
        fatDetachVolume(partition);
        return nullptr;
    }
    char directory[kDrvFindPathBytes - 8];  // room for the volume prefix
    directoryOf(path, directory, sizeof directory);
    char dirPath[kDrvFindPathBytes];
    snprintf(dirPath, sizeof dirPath, "%u:%s", volume, directory);
    DrvFindResult* result = nullptr;
    bool found = false;
    // No recursive walk when the directory is missing: the file is where
    // its path says or nowhere.
    if (fatOpenDir(&gDir, dirPath) == kFatOk) {
        char text[kDrvFindPathBytes + 8];
        snprintf(text, sizeof text, "%u:%s", volume, path);
        found = fatChdir(dirPath) == kFatOk && fatOpen(&gFile, text, 0) == kFatOk;
        if (found) fatClose(&gFile);
        fatCloseDir(&gDir);
    }
    if (found) {
        result = static_cast<DrvFindResult*>(calloc(1, sizeof(DrvFindResult)));
        if (result != nullptr) {
            snprintf(result->path, sizeof result->path, "%s", path);
            snprintf(result->directory, sizeof result->directory, "%s", dirPath);
            result->drive = partition->drive;
            result->partition = partition;
        }
    }
    if (!shared) {
        fatRegisterVolume(nullptr, root, 0);
        fatDetachVolume(partition);
    }
    return result;
}

DrvFindResult* drvFindRequiredFile(const char* name, u32 os, const PciDevice* controller) {
    if (drvGetList() == nullptr) {
        errSet(kErrDrvStorage, kLocFileMissing, os);
        return nullptr;
    }
    DrvFindResult* kept = nullptr;
    for (DriveRecord* d = drvGetList(); d != nullptr; d = d->next) {
        if (!bound(d) || (controller != nullptr && d->controller != controller)) continue;
        for (PartitionAssignment* p = d->partitions; p != nullptr; p = p->next) {
            if (!readable(p, os) || !fatIsFatPartitionType(p->type, p->scheme == kPartSchemeGpt)) continue;
            if (p->drive == nullptr) p->drive = d;
            DrvFindResult* r = fatFindFileOnVolumes(p, name);
            if (r == nullptr) continue;
            if (p->os != os)
                logPrint(3,
                         "File '%s' required by OS%u is located on partition (DRIVE%u,%u)\nwhich is not "
                         "assigned to OS%u\n",
                         name, os, d->number, p->number, os);
            if (kept == nullptr) {
                kept = r;
                continue;
            }
            logPrint(0, "'%s' file is found multiple times.\n", name);
            printFind("1st", kept);
            printFind("2nd", r);
            free(kept);
            free(r);
            return nullptr;
        }
    }
    return kept;
}

u32 drvSearchRequiredFile(const char* name, u32 os) {
    if (name == nullptr || name[0] == 0) return 0;
    auto* located = static_cast<LocatedFile*>(calloc(1, sizeof(LocatedFile)));
    if (located == nullptr) return errSet(kErrNotEnoughMemory, kLocFileMemory, sizeof(LocatedFile));
    bool searched = false;
    DrvFindResult* kept = nullptr;
    for (DriveRecord* d = drvGetList(); d != nullptr; d = d->next) {
        const PciDevice* c = d->controller;
        if (!bound(d) || c == nullptr || controllerKind(c) == kDrvKindNone) continue;
        // Each controller once, at its first bound drive.
        bool earlier = false;
        for (DriveRecord* e = drvGetList(); e != d; e = e->next)
            if (bound(e) && e->controller == c) earlier = true;
        if (earlier) continue;
        searched = true;
        DrvFindResult* r = drvFindRequiredFile(name, os, c);
        if (r == nullptr) continue;
        if (kept != nullptr) {
            logPrint(0, "'%s' file is found multiple times.\n", name);
            free(kept);
            free(r);
            free(located);
            return errSet(kErrDrvStorage, kLocFileTwice, os);
        }
        kept = r;
        fillLocation(&located->location, kept, os);
    }
    if (!searched) {
        logPrint(0, "No drive accessible to load the following file:\n  '%s'\n", name);
        logPrint(0, "Please check hypervisor/hardware (AHCI) configuration.\n");
        free(located);
        return errSet(kErrDrvStorage, kLocFileNoDrive, os);
    }
    if (kept == nullptr) {
        logPrint(0, "A file required for OS%u could not be located on assigned drive(s)/partition(s):\n  '%s'\n", os,
                 name);
        logPrint(0, "Please check bootloader/hypervisor configuration.\n");
        free(located);
        return errSet(kErrDrvStorage, kLocFileMissing, os);
    }
    free(kept);
    located->os = os;
    located->next = gLocated;
    gLocated = located;
    return errClear();
}

const DrvFileLocation* drvFindOsFileLocation(u32 os) {
    for (const LocatedFile* f = gLocated; f != nullptr; f = f->next)
        if (f->os == os) return &f->location;
    return nullptr;
}

void drvResetFileLocationsForTest() { gLocated = nullptr; }
