// The [/DRIVE/n] sections read into the drive list with their messages, and
// the access rules every guest request passes: the write check, the read
// filter (with the plan that splits what the filter cannot answer) and the
// blocked-write log.
#include "storage/drive_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "config/registry.h"
#include "kernel/partition.h"
#include "resources/pci_config.h"
#include "resources/pci_devices.h"
#include "storage/partition_table.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

// SetUp puts one function at each of these two addresses, so a section naming another address,
// such as 0/9/0, ends in the not-found message.
constexpr u8 kAhciBus = 0, kAhciDev = 31, kAhciFn = 2;
constexpr u8 kNvmeBus = 1, kNvmeDev = 0, kNvmeFn = 0;

// Builds a PCI table entry with its address, owner, ID register (offset 0) and class register
// (offset 8) filled in; the rest stays zero. The revision shares the class register's low byte, so
// classCode has to leave that byte free.
PciDevice storageFunction(u8 bus, u8 device, u8 function, u32 classCode) {
    PciDevice r{};
    r.bus = bus;
    r.device = device;
    r.function = function;
    r.owner = 0xFF;
    r.setCfg32(0x00, 0x29228086);
    r.setCfg32(0x08, classCode | 0x02);  // a revision the class test masks
    return r;
}

// OS 1 and OS 2 are configured, an AHCI controller at 0/31/2 and an NVMe
// controller at 1/0/0 exist; the registry is empty.
class DriveSections : public ::testing::Test {
protected:
    // Both records are handed to partitionAddOs by address, so TearDown resets the partition state
    // while they still exist.
    PartitionOs os1{1, 1, 0, nullptr}, os2{2, 2, 1, nullptr};

    // Also runs in the middle of a test, on a fixture that is already set up, so each piece of
    // global state is reset before it is built. An ASSERT that fails in such a direct call leaves
    // only SetUp; the test body goes on.
    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        regRelease();
        ASSERT_TRUE(regCreate());
        partitionReset();
        partitionAddOs(&os1);
        partitionAddOs(&os2);
        pciDevicesReset();
        ASSERT_EQ(pciTableCreate(), 0u);
        ASSERT_EQ(pciTableAppend(storageFunction(kAhciBus, kAhciDev, kAhciFn, kDrvClassAhci)), 0u);
        ASSERT_EQ(pciTableAppend(storageFunction(kNvmeBus, kNvmeDev, kNvmeFn, kDrvClassNvme)), 0u);
        drvResetForTests();
    }
    // The fixture frees the records that drvReadDriveSections put on the list: first the tables of
    // a record, then the record itself with free(). The walk comes before drvResetForTests, while
    // drvGetList still leads to the records. An empty list skips the loop.
    void TearDown() override {
        for (DriveRecord* d = drvGetList(); d != nullptr;) {
            // Read before free(d), because d->next must not be touched afterwards.
            DriveRecord* next = d->next;
            drvReleaseTables(d);
            free(d);
            d = next;
        }
        drvResetForTests();
        pciDevicesReset();
        partitionReset();
        regRelease();
    }
};

// One dword to store in the registry. The strings are plain pointers, so they must outlive the
// list that holds them; the tests pass literals.
struct Key {
    const char* path;
    const char* key;
    u32 value;
};

// A negative result from regWriteDword is a failure. The ASSERT then leaves this helper and not
// the calling test, which continues with the remaining keys unwritten.
void write(const std::vector<Key>& keys) {
    for (const Key& k : keys) ASSERT_GE(regWriteDword(k.path, k.key, k.value), 0) << k.path << " " << k.key;
}

// The four keys that place a section on a port of the AHCI controller. Tests append optional keys
// such as "default" with the operator below.
std::vector<Key> ahci(const char* path, u32 port) {
    return {{path, "bus", kAhciBus}, {path, "device", kAhciDev}, {path, "function", kAhciFn}, {path, "port", port}};
}

// Keeps the order, so write() stores the left list first. A bare braced list cannot be an operand
// of +, which is why the callers spell out std::vector<Key> on the right.
std::vector<Key> operator+(std::vector<Key> a, const std::vector<Key>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The log column leaves out the closing "Please check configuration file." line, because the test
// loop appends it for all cases.
struct MessageCase {
    const char* name;
    std::vector<Key> keys;
    u32 error;
    const char* log;  // the whole log of the configuration
};

// Runs each case on a fresh fixture through direct SetUp and TearDown calls. The framework adds
// its own call at either end, so both functions must cope with being run twice in a row.
TEST_F(DriveSections, EveryConfigurationMessage) {
    const char* kCheck = "Please check configuration file.\n";
    const std::string check = kCheck;
    // A case with several keys absent also fixes which one is reported. With just "port" given,
    // "bus" is named although "device" and "function" are absent too; with "bus" and "device"
    // given, "function" is named before "port". Where two sections claim the same port, the
    // complaint is about /DRIVE/1, the later one, whether the clash is between owners, between
    // sections without owners, or with a partition of the second owner.
    const MessageCase cases[] = {
        {"bus missing, before any other key",
         {{"/DRIVE/0", "port", 1}},
         kErrDrvKeyMissing,
         "\"bus\" key missing in section [/DRIVE/0]\n"},
        {"device missing",
         {{"/DRIVE/0", "bus", 0}, {"/DRIVE/0", "function", 2}},
         kErrDrvKeyMissing,
         "\"device\" key missing in section [/DRIVE/0].\n"},
        {"function missing",
         {{"/DRIVE/0", "bus", 0}, {"/DRIVE/0", "device", 31}},
         kErrDrvKeyMissing,
         "\"function\" key missing in section [/DRIVE/0]\n"},
        {"port missing on an AHCI controller",
         {{"/DRIVE/0", "bus", kAhciBus}, {"/DRIVE/0", "device", kAhciDev}, {"/DRIVE/0", "function", kAhciFn}},
         kErrDrvKeyMissing,
         "\"port\" key missing in section [/DRIVE/0]\n"},
        {"no such PCI device",
         {{"/DRIVE/3", "bus", 0}, {"/DRIVE/3", "device", 9}, {"/DRIVE/3", "function", 0}},
         kErrDrvStorage,
         "PCI device 0/9/0 not found. Can not configure [/DRIVE/3].\n"},
        {"second NVMe namespace",
         {{"/DRIVE/0", "bus", kNvmeBus},
          {"/DRIVE/0", "device", kNvmeDev},
          {"/DRIVE/0", "function", kNvmeFn},
          {"/DRIVE/0", "namespace", 2}},
         kErrDrvStorage,
         "[/DRIVE/0] \"namespace\" is set to 2. Only one NVMe namespace per device is supported.\n"},
        {"port on an NVMe controller",
         {{"/DRIVE/0", "bus", kNvmeBus},
          {"/DRIVE/0", "device", kNvmeDev},
          {"/DRIVE/0", "function", kNvmeFn},
          {"/DRIVE/0", "port", 0}},
         kErrDrvStorage,
         "[/DRIVE/0] \"port\" key configured for NVMe device.\n"},
        {"owner not configured", ahci("/DRIVE/0", 0) + std::vector<Key>{{"/DRIVE/0", "default", 5}}, kErrDrvStorage,
         "[/DRIVE/0] default assignment to not configured OS5\n"},
        {"second owner of one port",
         ahci("/DRIVE/0", 0) + std::vector<Key>{{"/DRIVE/0", "default", 1}} + ahci("/DRIVE/1", 0) +
             std::vector<Key>{{"/DRIVE/1", "default", 2}},
         kErrDrvStorage,
         "[/DRIVE/1] default assignment was already configured for OS1\n"
         "[/DRIVE/1] cannot do default assignment for OS2\n"},
        {"one port twice without owners", ahci("/DRIVE/0", 4) + ahci("/DRIVE/1", 4), kErrDrvStorage,
         "Port 4 of PCI device 0/31/2 already assigned. Cannot configure /DRIVE/1.\n"},
        {"a partition of the second section's owner on the port already",
         ahci("/DRIVE/0", 4) + std::vector<Key>{{"/DRIVE/0/PARTITION/1", "OS", 2}} + ahci("/DRIVE/1", 4) +
             std::vector<Key>{{"/DRIVE/1", "default", 2}},
         kErrDrvStorage, "Port 4 of PCI device 0/31/2 already assigned. Cannot configure /DRIVE/1.\n"},
        {"raw access with a partition of another OS",
         ahci("/DRIVE/0", 0) + std::vector<Key>{{"/DRIVE/0", "default", 1},
                                                {"/DRIVE/0", "raw_access", 1},
                                                {"/DRIVE/0/PARTITION/2", "OS", 2}},
         kErrDrvStorage, "Raw disk access for [/DRIVE/0] configured for OS1 but\npartition 2 is assigned to OS2\n"},
    };
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a new registry, the sections of an earlier case would be read together with this
        // one's.
        SetUp();
        write(c.keys);
        // Cleared after the preparation, so the comparison covers just what drvReadDriveSections
        // prints.
        sim().clearPortLog();
        EXPECT_EQ(drvReadDriveSections(), c.error);
        // The code has to be both returned and left behind as the last error.
        EXPECT_EQ(errGetLast(), c.error);
        EXPECT_EQ(serialText(), std::string(c.log) + check);
        TearDown();
    }
}

// The section is valid apart from "default", which is stored as a string (length 2 with its
// terminator) where a dword is expected. The caller gets the registry's own code instead of a
// drive error, and no record is listed.
TEST_F(DriveSections, MistypedValueEndsWithTheRegistryError) {
    write(ahci("/DRIVE/0", 0));
    ASSERT_GE(regWriteString("/DRIVE/0", "default", "1", 2), 0);
    EXPECT_EQ(drvReadDriveSections(), kErrRegTypeMismatch);
    EXPECT_EQ(drvGetList(), nullptr);
}

// Sections and partitions are written out of order on purpose: drive 7 before drive 2, partition 1
// before partition 0. The list must still come out as 2, 7 and the partitions as 0, 1, 3.
TEST_F(DriveSections, RecordsCarryTheSectionsInNumberOrder) {
    write(ahci("/DRIVE/7", 3) + std::vector<Key>{{"/DRIVE/7", "default", 1},
                                                 {"/DRIVE/7", "write_cache", 0},
                                                 {"/DRIVE/7/PARTITION/1", "OS", 2},
                                                 {"/DRIVE/7/PARTITION/0", "OS", 1}});
    // An empty partition section belongs to the owner.
    ASSERT_GE(regWriteDword("/DRIVE/7/PARTITION/3", "scratch", 0), 0);
    // Deleting the last key leaves a section without keys, and the null key in the next check asks
    // for the section itself. This partition is the source of the pair {3, 1} expected below.
    ASSERT_TRUE(regDeleteKey("/DRIVE/7/PARTITION/3", "scratch"));
    ASSERT_TRUE(regExists("/DRIVE/7/PARTITION/3", nullptr));
    // No "namespace" and no "default" are given, so the record must fall back to unit 1 and to no
    // owner. The write_cache value 9 shows that a nonzero setting is stored as 1.
    write({{"/DRIVE/2", "bus", kNvmeBus},
           {"/DRIVE/2", "device", kNvmeDev},
           {"/DRIVE/2", "function", kNvmeFn},
           {"/DRIVE/2", "write_cache", 9}});
    ASSERT_EQ(drvReadDriveSections(), 0u);
    EXPECT_EQ(drvGetCount(), 2u);

    const DriveRecord* nvme = drvGetList();
    ASSERT_NE(nvme, nullptr);
    EXPECT_EQ(nvme->number, 2u);
    EXPECT_EQ(nvme->kind, kDrvKindNvme);
    EXPECT_EQ(nvme->unit, 1u);  // namespace 1 by default
    EXPECT_EQ(nvme->owner, kDrvOsNone);
    EXPECT_EQ(nvme->writeCacheSet, 1);
    EXPECT_EQ(nvme->writeCacheOn, 1);

    const DriveRecord* sata = nvme->next;
    ASSERT_NE(sata, nullptr);
    EXPECT_EQ(sata->number, 7u);
    EXPECT_EQ(sata->kind, kDrvKindAhci);
    EXPECT_EQ(sata->unit, 3u);
    EXPECT_EQ(sata->owner, 1u);
    // A configured 0 sets writeCacheSet while writeCacheOn stays 0. The pair of fields keeps
    // "switch it off" apart from "leave it alone".
    EXPECT_EQ(sata->writeCacheSet, 1);
    EXPECT_EQ(sata->writeCacheOn, 0);
    EXPECT_EQ(sata->rawAccess, 0);
    // Compares pointers: the record refers to the entry in the PCI table and not to a copy of it.
    EXPECT_EQ(sata->controller, pciFindDevice(kAhciBus, kAhciDev, kAhciFn));
    EXPECT_EQ(sata->controller->sharedController, kDrvSharedByHypervisor);
    std::vector<std::pair<u32, u32>> parts;
    for (const PartitionAssignment* p = sata->partitions; p != nullptr; p = p->next) {
        parts.emplace_back(p->number, p->os);
        EXPECT_EQ(p->drive, sata);
        // A section names a partition but gives no sectors. The range stays 0 until the drive is
        // started and its partition table is read.
        EXPECT_EQ(p->firstLba, 0u);
    }
    EXPECT_EQ(parts, (std::vector<std::pair<u32, u32>>{{0, 1}, {1, 2}, {3, 1}}));
    EXPECT_EQ(sata->next, nullptr);

    EXPECT_TRUE(drvIsConfigured(7));
    EXPECT_FALSE(drvIsConfigured(3));
    const PciDevice* ahciController = pciFindDevice(kAhciBus, kAhciDev, kAhciFn);
    // OS 2 does not own drive 7, but its partition 1 is enough to make the drive accessible to it.
    // Port 4 has no section, so the next lookup finds nothing.
    EXPECT_EQ(drvFindAccessibleDrive(ahciController, 2, 3), sata);
    EXPECT_EQ(drvFindAccessibleDrive(ahciController, 2, 4), nullptr);
    EXPECT_TRUE(drvOsUsesController(ahciController, 1));
    // The NVMe drive has neither an owner nor partitions, so its controller is not used by OS 1.
    EXPECT_FALSE(drvOsUsesController(pciFindDevice(kNvmeBus, kNvmeDev, kNvmeFn), 1));
    EXPECT_EQ(serialText(), "");
}

// The section is valid, yet with no OS registered the read ends with success and an empty list,
// not with an error.
TEST_F(DriveSections, NothingIsReadWithoutOperatingSystems) {
    write(ahci("/DRIVE/0", 0));
    partitionReset();
    EXPECT_EQ(drvReadDriveSections(), 0u);
    EXPECT_EQ(drvGetList(), nullptr);
}

// ---- The access rules ------------------------------------------------------------

// An MBR disk of 10000 sectors: OS 1 has 100-199 and the neighbour 200-299,
// OS 2 has 50-99 and 1000-1999, partition 4 was not found on the disk,
// partition 5 (3000-3999) is nobody's.
class AccessRules : public ::testing::Test {
protected:
    DriveRecord drive{};
    // The records are linked by raw pointers into this vector's storage. A test may change
    // elements but must not add or remove any, since a reallocation would leave drive.partitions
    // and the next pointers dangling.
    std::vector<PartitionAssignment> parts;

    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        drvResetForTests();
        drive.number = 3;
        drive.owner = 1;
        drive.capacity = 10000;
        // On this MBR disk just sector 0 lies outside the usable range. The GPT test narrows the
        // range at both ends.
        drive.usableFirst = 1;
        drive.usableLast = 9999;
        // The third and fourth values are the partition number and its OS, followed by the first
        // and last LBA, both inclusive. The list is not sorted by LBA (100-199 comes before
        // 50-99), so the rules cannot rely on its order.
        parts = {{0, 0, 0, 1, 100, 199, 0x83, {}, {}, &drive, nullptr},
                 {0, 0, 1, 2, 50, 99, 0x83, {}, {}, &drive, nullptr},
                 {0, 0, 2, 1, 200, 299, 0x83, {}, {}, &drive, nullptr},
                 {0, 0, 3, 2, 1000, 1999, 0x83, {}, {}, &drive, nullptr},
                 {0, 0, 4, 2, 0, 0, 0, {}, {}, &drive, nullptr},
                 {0, 0, 5, kDrvOsNone, 3000, 3999, 0x83, {}, {}, &drive, nullptr}};
        for (size_t i = 0; i + 1 < parts.size(); ++i) parts[i].next = &parts[i + 1];
        drive.partitions = parts.data();
    }
    void TearDown() override { drvResetForTests(); }
};

// Markers for the expected column, not values the filter returns. kRefused means that the filter
// returned true with a run of 0. kFromDisk means that it returned false, which sends the whole
// read to the disk.
constexpr u32 kRefused = 0xFFFFFFFFu;
constexpr u32 kFromDisk = 0xFFFFFFFEu;

// With either marker in runCount, runStart is not compared.
struct ReadCase {
    const char* name;
    u32 os;
    u64 lba;
    u32 count;
    u32 runCount;  // kRefused, kFromDisk, or the served run's length
    u64 runStart;
};

TEST_F(AccessRules, ReadFilter) {
    // The filter can report one run of sectors that it serves itself, and it must touch an end of
    // the read. OS 1 reading 0-149 gets the run 0-99, and 100-149 remain for the disk. OS 2
    // reading 1990-2009 gets 2000-2009. OS 2 reading 900-2099 would need runs on both sides of
    // 1000-1999, and reading 90-1009 would need one in the middle, so both give a run of 0.
    const ReadCase cases[] = {
        {"the MBR alone", 1, 0, 1, 1, 0},
        {"the MBR and seven empty sectors", 1, 0, 8, 8, 0},
        {"the MBR, the gap and the partition", 1, 0, 150, 100, 0},
        {"inside the partition", 1, 120, 30, kFromDisk, 0},
        {"over two neighbouring partitions", 1, 150, 100, kFromDisk, 0},
        {"zeros in front of the partition", 1, 90, 20, 10, 90},
        {"zeros behind the partition", 2, 1990, 20, 10, 2000},
        {"another OS's partition reads as zeros", 2, 100, 50, 50, 100},
        {"nothing of the OS", 2, 5000, 8, 8, 5000},
        {"a partition of nobody", kDrvOsNone, 3000, 8, 8, 3000},
        {"the partition inside the read", 2, 900, 1200, kRefused, 0},
        {"a gap between two partitions", 2, 90, 920, kRefused, 0},
        {"count 0", 1, 120, 0, kRefused, 0},
        {"an LBA that wraps", 1, ~0ull - 1, 4, kRefused, 0},
        {"at the capacity", 1, 10000, 1, kRefused, 0},
        {"over the end of the disk", 2, 9990, 20, kRefused, 0},
        {"the hypervisor", kDrvOsHypervisor, 0, 10000, kFromDisk, 0},
        {"the hypervisor past the capacity", kDrvOsHypervisor, 20000, 8, kFromDisk, 0},
        {"the hypervisor with a wrapping LBA", kDrvOsHypervisor, ~0ull, 2, kRefused, 0},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // No case expects 77, so a start or run that the filter leaves unset shows up in the
        // comparisons.
        u64 start = 77;
        u32 run = 77;
        const bool served = drvCheckReadAllowed(&drive, c.os, c.lba, c.count, &start, &run);
        if (c.runCount == kFromDisk) {
            EXPECT_FALSE(served);
            continue;
        }
        EXPECT_TRUE(served);
        EXPECT_EQ(run, c.runCount == kRefused ? 0u : c.runCount);
        if (c.runCount != kRefused) EXPECT_EQ(start, c.runStart);
    }
    // Of the refused reads, just the two that pass the capacity without wrapping are logged; count
    // 0, the wrapping LBAs and the unsplittable reads stay silent. The printed end is inclusive:
    // 9990 + 20 - 1 = 10009.
    EXPECT_EQ(serialText(),
              "Attempt to read from LBA 10000-10000 on drive [/DRIVE/3] - blocked\n"
              "Attempt to read from LBA 9990-10009 on drive [/DRIVE/3] - blocked\n");
}

// The same read gets a run of 0 from the filter. The plan turns it into adjoining pieces that add
// up to the request: 100 + 1000 + 100 = 1200 sectors.
TEST_F(AccessRules, ThePlanSplitsAPartitionInsideTheRead) {
    DrvReadPiece pieces[4];
    ASSERT_EQ(drvPlanRead(&drive, 2, 900, 1200, pieces, 4), 3u);
    EXPECT_EQ(pieces[0].lba, 900u);
    EXPECT_EQ(pieces[0].count, 100u);
    EXPECT_EQ(pieces[0].fromView, 1);
    EXPECT_EQ(pieces[1].lba, 1000u);
    EXPECT_EQ(pieces[1].count, 1000u);
    EXPECT_EQ(pieces[1].fromView, 0);
    EXPECT_EQ(pieces[2].lba, 2000u);
    EXPECT_EQ(pieces[2].count, 100u);
    EXPECT_EQ(pieces[2].fromView, 1);
    // Counted in full even without room for them.
    EXPECT_EQ(drvPlanRead(&drive, 2, 0, 4500, pieces, 1), 5u);
    // The five pieces are 0-49, 50-99, 100-999, 1000-1999 and 2000-4499. There is room for the
    // first, which holds 50 sectors.
    EXPECT_EQ(pieces[0].count, 50u);
}

TEST_F(AccessRules, GptTableSectorsComeFromTheView) {
    drive.hasGpt = 1;
    drive.usableFirst = 34;
    drive.usableLast = 9966;
    parts[1].firstLba = 34;   // OS 2 from the first usable sector
    parts[3].lastLba = 9966;  // and up to the last one
    // With 34-9966 usable, sectors 0-33 and 9967-9999 belong to the tables. The read 0-39
    // therefore gets 34 sectors from the view, and 9960-9999 gets 33 from 9967 on. Zeros and table
    // sectors join into one run, as in 9900-9979 for OS 1. In 500-9989 the partition from 1000 to
    // 9966 splits the view into two, so the run is 0.
    const ReadCase cases[] = {
        {"the primary table and the partition", 2, 0, 40, 34, 0},
        {"the partition and the backup table", 2, 9960, 40, 33, 9967},
        {"the backup table alone", 2, 9970, 10, 10, 9970},
        {"zeros in front and the table behind", 1, 9900, 80, 80, 9900},
        {"zeros, the partition, the table", 2, 500, 9490, kRefused, 0},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        u64 start = 0;
        u32 run = 0;
        EXPECT_TRUE(drvCheckReadAllowed(&drive, c.os, c.lba, c.count, &start, &run));
        EXPECT_EQ(run, c.runCount == kRefused ? 0u : c.runCount);
        if (c.runCount != kRefused) EXPECT_EQ(start, c.runStart);
    }
    // A partition that reaches into the table sectors still reads them from the view.
    parts[0].firstLba = 2;
    // OS 1 now holds sectors from 2 on, yet the run for 0-39 ends at the first usable sector, 34,
    // and not at 2.
    u64 start = 0;
    u32 run = 0;
    EXPECT_TRUE(drvCheckReadAllowed(&drive, 1, 0, 40, &start, &run));
    EXPECT_EQ(run, 34u);
}

// Both ends are inclusive, so an empty range is one whose last sector lies just before its first,
// as in 120-119.
struct WriteCase {
    const char* name;
    u32 os;
    u64 first;
    u64 last;
    bool allowed;
};

// A write must fit into a single partition of the OS. The range 150-250 is refused although OS 1
// holds both neighbours, while the read filter lets such a range through to the disk. kDrvOsNone
// gains nothing from matching the owner field of partition 5, and the hypervisor is not held to
// the capacity.
TEST_F(AccessRules, WriteCheck) {
    const WriteCase cases[] = {
        {"inside the partition", 1, 100, 199, true},
        {"over the partition's end", 2, 50, 150, false},
        {"over two partitions of the OS", 1, 150, 250, false},
        {"another OS's partition", 2, 100, 100, false},
        {"the MBR", 1, 0, 0, false},
        {"a partition of nobody", kDrvOsNone, 3000, 3000, false},
        {"an empty range (count 0)", 1, 120, 119, false},
        {"a wrapped range", 1, ~0ull - 1, 2, false},
        {"the hypervisor anywhere", kDrvOsHypervisor, 0, 9999, true},
        {"the hypervisor past the end", kDrvOsHypervisor, 10000, 20000, true},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(drvIsRangeAssigned(&drive, c.os, c.first, c.last), c.allowed);
    }
}

// With raw access the owner, OS 1, may write the whole disk, the MBR and the partitions of OS 2
// included, and its reads go to the disk. OS 2 loses even its own sector 1000.
TEST_F(AccessRules, RawDriveIsItsOwnersAlone) {
    drive.rawAccess = 1;
    u64 start = 0;
    // Starts at a nonzero value so that the final check proves the refusal stored 0.
    u32 run = 5;
    EXPECT_TRUE(drvIsRangeAssigned(&drive, 1, 0, 9999));
    EXPECT_FALSE(drvCheckReadAllowed(&drive, 1, 0, 8, &start, &run));
    EXPECT_FALSE(drvIsRangeAssigned(&drive, 2, 1000, 1000));
    EXPECT_TRUE(drvCheckReadAllowed(&drive, 2, 1000, 8, &start, &run));
    EXPECT_EQ(run, 0u);
}

// Four calls give three lines: repeating the same OS and range adds nothing, while the same range
// from another OS does. A range of one sector is printed as a single LBA.
TEST_F(AccessRules, BlockedWriteIsLoggedOncePerAttempt) {
    ASSERT_FALSE(drvIsRangeAssigned(&drive, 2, 100, 199));
    drvLogBlockedWrite(&drive, 2, 100, 199);
    drvLogBlockedWrite(&drive, 2, 100, 199);
    drvLogBlockedWrite(&drive, 2, 7, 7);
    drvLogBlockedWrite(&drive, 1, 7, 7);
    EXPECT_EQ(serialText(),
              "/OS/2 Attempt to write to LBA 100-199 on [/DRIVE/3]. blocked.\n"
              "/OS/2 Attempt to write to LBA 7 on [/DRIVE/3]. blocked.\n"
              "/OS/1 Attempt to write to LBA 7 on [/DRIVE/3]. blocked.\n");
}

}  // namespace
