// The BIOS identity of a boot drive is computed once, on the boot CPU during
// start-up (the drive configuration resolves every OS's boot drive there);
// later look-ups by the virtual BIOS only find the record.
#include "storage/boot_drive.h"

#include "config/boot_modules.h"
#include "kernel/error.h"
#include "kernel/log.h"
#include "kernel/stop.h"
#include "storage/ata_device.h"
#include "storage/block_device.h"
#include "storage/storage_listing.h"

constexpr u32 kLocBootNoDisk = 0x0C03A001;

namespace {

// While this is null, both look-ups below return null for every OS, so drvSetBootFileLookup has to
// run before the first of them.
DrvBootFileOf gBootFileOf = nullptr;

// IDENTIFY words of the device's own geometry.
constexpr u32 kIdWordCylinders = 1;
constexpr u32 kIdWordHeads = 3;
constexpr u32 kIdWordSectorsPerTrack = 6;
// The sector count: words 100-103 when the 48-bit feature set is supported
// (word 83 bit 10), else words 60-61.
constexpr u32 kIdWordLba28 = 60;
constexpr u32 kIdWordFeatures2 = 83;
constexpr u16 kIdLba48Supported = 1u << 10;
constexpr u32 kIdWordLba48 = 100;
constexpr u32 kIdLba48Words = 4;
constexpr u32 kWordBits = 16;

// IDENTIFY words are stored low byte first: word 83 is bytes 166 and 167, and the bytes 0x00, 0x04
// give 0x0400, which is bit 10.
u16 identifyWord(const u8* identify, u32 word) {
    return static_cast<u16>(identify[word * 2] | identify[word * 2 + 1] << 8);
}

u64 identifySectors(const u8* identify) {
    if ((identifyWord(identify, kIdWordFeatures2) & kIdLba48Supported) == 0)
        return static_cast<u64>(identifyWord(identify, kIdWordLba28 + 1)) << kWordBits |
               identifyWord(identify, kIdWordLba28);
    u64 sectors = 0;
    // Starts at word 103, the most significant, and shifts each lower word in beneath it. With
    // 0x6DB0 in word 100, 0x7470 in word 101 and zeros above, the result is 0x74706DB0, or
    // 1953525168 sectors.
    for (u32 i = kIdLba48Words; i > 0; --i)
        sectors = sectors << kWordBits | identifyWord(identify, kIdWordLba48 + i - 1);
    return sectors;
}

[[noreturn]] void stopOnNoDisk(const DriveRecord* drive, const BootImage* file) {
    logPrint(0, "\"%s\" is no valid disk drive.\n", file->name != nullptr ? file->name : "");
    logPrint(0, "Boot from optical media is not supported.\n");
    drvPrintDriveTable(drive->controller);
    errSet(kErrDrvStorage, kLocBootNoDisk, drive->number);
    sysStopCpu();
}

void fromAtaDevice(DriveRecord* drive, const AtaDev* device) {
    drive->sectorSize = device->sectorSize;
    // Without IDENTIFY data only the sector size is taken over; the geometry and sector total keep
    // their earlier values and no BIOS geometry is computed.
    if (device->identified == 0) return;
    drive->identifyCylinders = identifyWord(device->identify, kIdWordCylinders);
    drive->identifyHeads = identifyWord(device->identify, kIdWordHeads);
    drive->identifySectorsPerTrack = identifyWord(device->identify, kIdWordSectorsPerTrack);
    drive->totalSectors = identifySectors(device->identify);
    // Has to come last, since it works from the geometry, sector total and sector size stored in
    // the record above.
    drvComputeBiosGeometry(drive);
}

void fromBlockDevice(DriveRecord* drive, const BlockDevice* device) {
    const BlkNamespaceOps* ops = device->ops;
    // lastLba is inclusive, hence the added one: a last LBA of 999 means 1000 sectors. It stands
    // in when the namespace has no sectors operation.
    drive->totalSectors = ops != nullptr && ops->sectors != nullptr ? ops->sectors(device->ns) : device->lastLba + 1;
    drive->sectorSize = device->sectorSize;
    drvComputeBiosGeometry(drive);
}

}  // namespace

void drvSetBootFileLookup(DrvBootFileOf lookup) { gBootFileOf = lookup; }

DriveRecord* drvResolveBootDrive(u32 os, u32 flag) {
    if (flag != 0 || gBootFileOf == nullptr) return nullptr;
    const BootImage* file = gBootFileOf(os);
    if (file == nullptr || file->locationKind != kLocationDrive) return nullptr;
    for (DriveRecord* d = drvGetList(); d != nullptr; d = d->next) {
        // A record with the right number but no device is passed over and the search goes on, so a
        // later record with that number can still match.
        if (d->number != file->drive || (d->ataDevice == nullptr && d->nvmeDevice == nullptr)) continue;
        // The BIOS number doubles as the mark that the record is filled in, so repeated calls
        // return it without reading the device again.
        if (d->biosDriveNumber == kDrvBiosBootDrive) return d;
        if (d->ataDevice != nullptr) {
            // Checked before the record is changed; stopOnNoDisk does not return.
            if (d->ataDevice->atapi != 0) stopOnNoDisk(d, file);
            fromAtaDevice(d, d->ataDevice);
        } else {
            fromBlockDevice(d, d->nvmeDevice);
        }
        d->biosDriveNumber = kDrvBiosBootDrive;
        return d;
    }
    return nullptr;
}

PartitionAssignment* drvFindBootPartition(u32 os, u32 flag) {
    if (flag != 0 || gBootFileOf == nullptr) return nullptr;
    const BootImage* file = gBootFileOf(os);
    if (file == nullptr || file->locationKind != kLocationDrive) return nullptr;
    DriveRecord* drive = drvFindByNumber(file->drive);
    if (drive == nullptr) return nullptr;
    // A partition whose first and last LBA are both 0 counts as an empty entry, even if its number
    // and OS match.
    for (PartitionAssignment* p = drive->partitions; p != nullptr; p = p->next)
        if (p->number == file->partition && p->os == os && !(p->firstLba == 0 && p->lastLba == 0)) return p;
    return nullptr;
}
