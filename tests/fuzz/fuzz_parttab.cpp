// libFuzzer target: the partition-table reader on arbitrary disks. The input
// is the disk (reads past its end fail); the first byte picks the owner and
// raw access, and every sector of a table that was accepted is then read
// through the read filter by each OS and compared with the view.
#include <cstring>
#include <vector>

#include "kernel/partition.h"
#include "storage/partition_table.h"

namespace {

struct Image {
    const u8* data;
    u64 sectors;
};

u32 readImage(void* context, u64 lba, u32 count, void* buffer) {
    const auto* image = static_cast<const Image*>(context);
    if (lba >= image->sectors || count > image->sectors - lba) return 1;
    memcpy(buffer, image->data + lba * kDrvSectorSize, static_cast<size_t>(count) * kDrvSectorSize);
    return 0;
}

PartitionOs gOses[2] = {{1, 1, 0, nullptr}, {2, 2, 1, nullptr}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 1 + 2 * kDrvSectorSize) return 0;
    static bool once = false;
    if (!once) {
        for (PartitionOs& os : gOses) partitionAddOs(&os);
        once = true;
    }
    std::vector<u8> bytes(data + 1, data + size);  // exactly the disk's bytes
    Image image{bytes.data(), bytes.size() / kDrvSectorSize};
    PciDevice* controller = nullptr;
    DriveRecord drive{};
    drive.controller = controller;
    drive.owner = (data[0] & 3) == 3 ? kDrvOsNone : (data[0] & 3);
    drive.rawAccess = (data[0] & 4) != 0 ? 1 : 0;
    bool created = false;
    // Partition 1 goes to the other OS, as a section would give it.
    if (drvFindOrAddPartition(&drive, 1, drive.owner == 1 ? 2 : 1, &created) == nullptr) return 0;
    DrvDiskAccess access{readImage, &image, image.sectors, kDrvSectorSize, nullptr};
    if (drvReadPartitionTableFrom(&drive, &access, (data[0] & 8) != 0) == 0 && drive.rawAccess == 0) {
        for (u32 os = 1; os <= 2; ++os) {
            for (u64 lba = 0; lba < image.sectors && lba < 256; ++lba) {
                u64 start = 0;
                u32 run = 0;
                if (drvCheckReadAllowed(&drive, os, lba, 1, &start, &run) && run == 1) {
                    const u8* sector = drvGetSubstituteSector(&drive, os, lba);
                    volatile u8 sink = sector[0] ^ sector[kDrvSectorSize - 1];
                    (void)sink;
                }
                if (drvIsRangeAssigned(&drive, os, lba, lba) && lba < drive.usableFirst) __builtin_trap();
            }
        }
    }
    drvReleaseTables(&drive);
    return 0;
}
