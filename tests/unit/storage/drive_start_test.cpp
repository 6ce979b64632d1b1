// Bringing the drives up through the device layers' operations: the order of
// the steps, what a missing or non-disk device does, the write cache, the
// boot disks and the virtual IDE keys of privileged OSes, and the CPU that
// serves the drives.
#include "storage/drive_start.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/registry.h"
#include "kernel/partition.h"
#include "resources/pci_devices.h"
#include "storage/partition_table.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

// The fakes are lambdas without captures, so what they record and obey has to live at namespace
// scope. SetUp puts these variables back before each test, apart from the device handles.
std::vector<std::string> calls;
std::vector<u8> disk;  // one MBR disk for every drive
u8 deviceA = 0, deviceB = 0;
// The two bytes merely supply distinct addresses. Nothing may read through these pointers as an
// AtaDev.
AtaDev* const kDevA = reinterpret_cast<AtaDev*>(&deviceA);
AtaDev* const kDevB = reinterpret_cast<AtaDev*>(&deviceB);
// Set by the fake startController. Until then findAtaDev reports no device, which is why the
// expected call lists show two lookups around "start controller".
bool started = false;
bool packet = false;
bool attached = true;

// Returns 0 for success and 1 for a read past the end of the image. With 8192 sectors, one sector
// at LBA 8191 is served and two are refused.
u32 readDisk(void*, u64 lba, u32 count, void* buffer) {
    if (lba + count > disk.size() / 512) return 1;
    memcpy(buffer, disk.data() + lba * 512, count * 512u);
    return 0;
}

// Records its call, so the moment at which the partition table is read can be checked among the
// device steps.
bool provider(DriveRecord*, DrvDiskAccess* out) {
    calls.push_back("read table");
    *out = DrvDiskAccess{readDisk, nullptr, disk.size() / 512, 512, nullptr};
    return true;
}

// The operations record their name and report success. The plain queries (packet device, serving
// CPU, free slot) record nothing and so never appear in the expected lists.
DrvDeviceOps fakeOps() {
    DrvDeviceOps ops{};
    ops.createRequestPool = [](u32 n) {
        calls.push_back("pool " + std::to_string(n));
        return 0u;
    };
    ops.initStorageCpu = [] {
        calls.push_back("storage cpu");
        return 0u;
    };
    ops.startController = [](PciDevice*) {
        calls.push_back("start controller");
        started = true;
        return true;
    };
    ops.findAtaDev = [](const PciDevice*, u32 port) -> AtaDev* {
        calls.push_back("find port " + std::to_string(port));
        if (!started || !attached) return nullptr;
        // Port 4 gives device A and any other port device B; ataServingCpu maps these two to CPUs
        // 7 and 8.
        return port == 4 ? kDevA : kDevB;
    };
    ops.bindAtaDev = [](AtaDev*, DriveRecord* d) { calls.push_back("bind " + std::to_string(d->number)); };
    ops.isPacketDevice = [](const AtaDev*) { return packet; };
    ops.setWriteCache = [](AtaDev*, bool on) {
        calls.push_back(on ? "write cache on" : "write cache off");
        return 0u;
    };
    ops.identify = [](AtaDev*) {
        calls.push_back("identify");
        return true;
    };
    ops.ataServingCpu = [](const AtaDev* d) { return d == kDevA ? 7u : 8u; };
    ops.ahciInstallIrq = [](u32 cpu) {
        calls.push_back("irq on " + std::to_string(cpu));
        return 0u;
    };
    ops.printControllerListing = [](PciDevice*) { calls.push_back("listing"); };
    ops.requiredFileSearch = [] {
        calls.push_back("required files");
        return 0u;
    };
    ops.resolveBootDrive = [](u32 os) {
        calls.push_back("boot disk of " + std::to_string(os));
        return 0u;
    };
    ops.findFreeSlotAndIo = [](u32* device, u32* io) {
        *device = 9;
        *io = 0xE000;
        return true;
    };
    return ops;
}

// OS 1 is privileged, OS 2 virtualized; drive 0 is on port 4 of 0/31/2 with
// partition 0 for OS 1 and partition 1 for OS 2, on a disk with both.
class DriveStart : public ::testing::Test {
protected:
    PartitionOs os1{1, 1, 0, nullptr}, os2{2, 2, 1, nullptr};
    PciDevice controller{};
    DriveRecord drive{};
    PartitionAssignment parts[2]{};

    // One test calls this a second time, so it resets the lists before inserting the drive again
    // and sets the fake state back to its defaults. The drive goes into the list last, when its
    // controller and partitions are in place.
    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        regRelease();
        ASSERT_TRUE(regCreate());
        partitionReset();
        partitionAddOs(&os1);
        partitionAddOs(&os2);
        drvResetForTests();
        drvViewsResetForTests();
        drvSetDiskAccessProvider(provider);
        DrvDeviceOps ops = fakeOps();
        drvSetDeviceOps(&ops);
        calls.clear();
        started = false;
        packet = false;
        attached = true;
        disk.assign(8192 * 512, 0);
        auto* mbr = reinterpret_cast<MbrSector*>(disk.data());
        mbr->signature = kMbrSignature;
        // The last two values are the start and the number of sectors, giving 2048-4095 and
        // 4096-6143. The partition records below start with empty ranges, and reading this table
        // fills them in.
        mbr->entries[0] = MbrEntry{0, {}, 0x83, {}, 2048, 2048};
        mbr->entries[1] = MbrEntry{0, {}, 0x83, {}, 4096, 2048};
        controller.bus = 0;
        controller.device = 31;
        controller.function = 2;
        drive.kind = kDrvKindAhci;
        drive.unit = 4;
        drive.owner = kDrvOsNone;
        drive.controller = &controller;
        parts[0] = PartitionAssignment{0, 0, 0, 1, 0, 0, 0, {}, {}, &drive, &parts[1]};
        parts[1] = PartitionAssignment{0, 0, 1, 2, 0, 0, 0, {}, {}, &drive, nullptr};
        drive.partitions = parts;
        drvInsert(&drive);
    }
    void TearDown() override {
        // Detaches the fakes, so nothing that runs later can call into them.
        drvSetDeviceOps(nullptr);
        drvResetForTests();
        drvViewsResetForTests();
        partitionReset();
        regRelease();
    }
};

TEST_F(DriveStart, StepsRunInOrderAndPrivilegedOsesGetIdeKeys) {
    ASSERT_EQ(drvConfigure(), 0u) << serialText();
    EXPECT_EQ(calls,
              (std::vector<std::string>{"pool 1", "storage cpu", "find port 4", "start controller", "find port 4",
                                        "bind 0", "read table", "required files", "boot disk of 1", "boot disk of 2"}));
    EXPECT_EQ(drive.ataDevice, kDevA);
    EXPECT_EQ(parts[0].firstLba, 2048u);
    EXPECT_EQ(drvCountOsViews(1), 1u);
    u32 address = 0, io = 0;
    EXPECT_EQ(regReadDword("/_CORE/01", "_vide_addr", &address), 4u);
    // The device number goes into bits 11 to 15, its place in a PCI configuration address: slot 9
    // gives 9 << 11 = 0x4800.
    EXPECT_EQ(address, 9u << 11);
    EXPECT_EQ(regReadDword("/_CORE/01", "_vide_dma", &io), 4u);
    EXPECT_EQ(io, 0xE000u);
    EXPECT_FALSE(regExists("/_CORE/02", nullptr));  // the virtualized OS has its virtual controllers

    // Keys already there stay.
    ASSERT_GE(regWriteDword("/_CORE/01", "_vide_dma", 0x1234), 0);
    // Publishing again reports success but leaves 0x1234, although the fake would offer 0xE000
    // once more.
    EXPECT_EQ(drvPublishVideKeys(1), 0u);
    EXPECT_EQ(regReadDword("/_CORE/01", "_vide_dma", &io), 4u);
    EXPECT_EQ(io, 0x1234u);
}

// Partition 0 belongs to the privileged OS 1 at first, so its absence stops the start. In the
// second half both partitions belong to the virtualized OS 2, and the same missing device is
// tolerated.
TEST_F(DriveStart, AMissingDiskIsFatalOnlyForAPrivilegedOsPartition) {
    attached = false;
    EXPECT_EQ(drvConfigure(), kErrDrvStorage);
    EXPECT_EQ(serialText(),
              "Port 4 of controller 0/31/2 configured in section [/DRIVE/0] has no device attached.\n"
              "[/DRIVE/0/PARTITION/0] not present but assigned to OS1\n");

    // Has to precede the assignments below, because SetUp turns attached back on and returns
    // partition 0 to OS 1.
    SetUp();
    attached = false;
    parts[0].os = 2;
    EXPECT_EQ(drvConfigure(), 0u);
    EXPECT_EQ(drive.ataDevice, nullptr);  // left unbound
}

// The drive still carries two partition assignments, which a device that is not a disk cannot
// hold. It is marked optical even though the start fails, and the controller listing is the last
// step.
TEST_F(DriveStart, APacketDeviceWithPartitionsIsRefused) {
    packet = true;
    EXPECT_EQ(drvConfigure(), kErrDrvStorage);
    EXPECT_EQ(drive.optical, 1);
    EXPECT_EQ(serialText(),
              "The drive configured in section [/DRIVE/0] is not a disk drive.\nPlease remove partition assignment.\n");
    EXPECT_EQ(calls.back(), "listing");
}

// The cache is switched after the device is bound. The device is then identified again before the
// partition table is read.
TEST_F(DriveStart, ConfiguredWriteCacheIsSetAndTheDeviceIdentifiedAgain) {
    drive.writeCacheSet = 1;
    drive.writeCacheOn = 0;
    ASSERT_EQ(drvStartDrive(&drive, true), 0u);
    EXPECT_EQ(calls, (std::vector<std::string>{"find port 4", "start controller", "find port 4", "bind 0",
                                               "write cache off", "identify", "read table"}));
}

// Both drives sit on one controller but are served by different CPUs, so 7 and 8 each count as
// serving and 9 does not.
TEST_F(DriveStart, ServingCpuAndItsInterrupts) {
    DriveRecord second{};
    second.number = 1;
    second.kind = kDrvKindAhci;
    second.unit = 5;
    second.controller = &controller;
    drvInsert(&second);
    ASSERT_EQ(drvConfigure(), 0u) << serialText();
    EXPECT_EQ(second.ataDevice, kDevB);
    EXPECT_TRUE(drvIsServedByCpu(7));
    EXPECT_TRUE(drvIsServedByCpu(8));
    EXPECT_FALSE(drvIsServedByCpu(9));
    calls.clear();
    // Plants an old error, so the last check shows that a successful routing clears it. The calls
    // were emptied just before, to leave out those of the configuration.
    errSet(kErrDrvStorage, 0x0C01F001);
    EXPECT_EQ(drvRouteAhciIrqs(7), 0u);
    EXPECT_EQ(calls, std::vector<std::string>{"irq on 7"});  // once for all controllers
    EXPECT_EQ(errGetLast(), 0u);
}

}  // namespace
