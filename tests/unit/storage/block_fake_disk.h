// Test support: one small MBR disk in host memory behind both back ends of
// the block layer, an AHCI device reached through the ATA request layer
// (a dispatcher that carries out the hypervisor-buffer transfers against
// the image) and an NVMe namespace's block device. OS 1 has partition 0
// (LBAs 64-191), OS 2 partition 1 (LBAs 192-255).
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/partition.h"
#include "resources/pci_devices.h"
#include "storage/ata_request.h"
#include "storage/block_device.h"
#include "storage/drive_config.h"
#include "storage/partition_table.h"

namespace blkfake {

constexpr u32 kSectors = 256;
constexpr u64 kOs1First = 64, kOs1Last = 191, kOs2First = 192, kOs2Last = 255;

inline std::vector<u8> image;
inline std::vector<u32> ataCommands;  // the commands the fake device carried out
inline std::vector<u8> ataRetries;    // and whether each allowed the port's retries
inline u8 identify[512];

// A byte pattern that names its sector.
inline u8 patternByte(u64 lba, u32 i) { return static_cast<u8>(lba * 7 + i); }

inline bool imageMove(u64 lba, u32 count, void* buffer, bool write) {
    if (lba + count > kSectors) return false;
    u8* at = image.data() + lba * 512;
    if (write) memcpy(at, buffer, count * 512u);
    else memcpy(buffer, at, count * 512u);
    return true;
}

struct FakeAta {
    AtaDevQueue queue;
};

inline u32 ataDispatch(AtaDevQueue* q) {
    AtaRequest* r = ataTakeNext(q);
    if (r == nullptr) return kAtaDispatchIdle;
    ataCommands.push_back(r->cmd.command);
    ataRetries.push_back(r->cmd.retryAllowed);
    bool ok = true;
    if (r->cmd.dataKind == kAtaDataHvLinear)
        ok = imageMove(r->cmd.lba, r->cmd.sectorCount, reinterpret_cast<void*>(r->cmd.linearAddress),
                       ataIsWriteCommand(r->cmd.command));
    __atomic_store_n(&r->state, ok ? kAtaStateDone : kAtaStateFailed, __ATOMIC_RELEASE);
    ataFinishActive(q, false);
    return r->state;
}

inline const BlkAtaOps kAtaOps = {
    [](AtaDev* d) { return &reinterpret_cast<FakeAta*>(d)->queue; },
    [](const AtaDev*) -> const u8* { return identify; },
};

inline const BlkNamespaceOps kNvmeOps = {
    [](void*) { return 1u; },
    [](void*) { return static_cast<u64>(kSectors); },
    nullptr,
    [](void*, u64 lba, u32 count, void* buffer) { return imageMove(lba, count, buffer, false); },
    [](void*, u64 lba, u32 count, const void* buffer) {
        return imageMove(lba, count, const_cast<void*>(buffer), true);
    },
    nullptr,
    [](void*) { return true; },
    nullptr,
};

inline u32 readImage(void*, u64 lba, u32 count, void* buffer) { return imageMove(lba, count, buffer, false) ? 0 : 1; }

// The disk: the MBR, every other sector its pattern; the drive bound to one
// of the back ends with its partitions read and the OSes' views made.
struct Disk {
    PciDevice controller{};
    DriveRecord drive{};
    PartitionAssignment parts[2]{};
    FakeAta ata{};
    BlockDevice* block = nullptr;
    PartitionOs os1{1, 1, 1, nullptr}, os2{2, 2, 1, nullptr};

    // The OSes stay added until partitionReset().
    bool setUp(bool nvme) {
        partitionReset();
        partitionAddOs(&os1);
        partitionAddOs(&os2);
        image.assign(kSectors * 512, 0);
        for (u64 lba = 1; lba < kSectors; ++lba)
            for (u32 i = 0; i < 512; ++i) image[lba * 512 + i] = patternByte(lba, i);
        auto* mbr = reinterpret_cast<MbrSector*>(image.data());
        mbr->signature = kMbrSignature;
        mbr->entries[0] = MbrEntry{0, {}, 0x0C, {}, static_cast<u32>(kOs1First), 128};
        mbr->entries[1] = MbrEntry{0, {}, 0x83, {}, static_cast<u32>(kOs2First), 64};
        ataCommands.clear();
        ataRetries.clear();
        memset(identify, 0, sizeof identify);
        controller.bus = 0;
        controller.device = 31;
        controller.function = 2;
        drive.kind = nvme ? kDrvKindNvme : kDrvKindAhci;
        drive.owner = kDrvOsNone;
        drive.controller = &controller;
        parts[0] = PartitionAssignment{0, 0, 0, 1, 0, 0, 0, {}, {}, &drive, &parts[1]};
        parts[1] = PartitionAssignment{0, 0, 1, 2, 0, 0, 0, {}, {}, &drive, nullptr};
        drive.partitions = parts;
        drvInsert(&drive);
        const DrvDiskAccess access{readImage, nullptr, kSectors, 512, nullptr};
        if (drvReadPartitionTableFrom(&drive, &access, false) != 0) return false;
        if (nvme) {
            block = blkRegister(&controller, &kNvmeOps, nullptr, kBlkKindNvme, 512);
            if (block == nullptr) return false;
            drive.isNvme = 1;
            drive.nvmeDevice = block;
            blkBind(block, &drive);
        } else {
            ataDevQueueInit(&ata.queue, 1, ataDispatch);
            drive.ataDevice = reinterpret_cast<AtaDev*>(&ata);
            blkSetAtaOps(&kAtaOps);
        }
        return true;
    }
    // The views, sector copies and partitions reading the table made; the
    // two assigned ones are the fixture's own.
    void tearDown() {
        for (PartitionAssignment* p = drive.partitions; p != nullptr;) {
            PartitionAssignment* next = p->next;
            if (p != &parts[0] && p != &parts[1]) free(p);
            p = next;
        }
        drive.partitions = nullptr;
        drvReleaseTables(&drive);
    }
};

}  // namespace blkfake
