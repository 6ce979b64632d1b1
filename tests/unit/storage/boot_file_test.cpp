// The boot-file search of start-up against drives whose FAT volumes mformat
// and mcopy build (mtools): where a find is recorded, which partitions are
// read at all, and the messages of a file found twice or nowhere.
#include "storage/boot_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config/boot_modules.h"
#include "resources/pci_devices.h"
#include "storage/ata_device.h"
#include "storage/boot_drive.h"
#include "storage/drive_config.h"
#include "storage/fat_volume.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

// Searches for a boot file on three disk images in a temporary directory, each holding two FAT
// volumes. SetUp formats the images and fills the drive and partition records, but inserts no
// drive and gives every partition to kOtherOs. A test copies files in with put(), hands partitions
// to an OS and calls configure() to make the first drives visible before it searches. Sector
// accesses of the FAT code come back through diskIo, which picks the image's descriptor in gFd by
// drive number.
constexpr u32 kOs = 1;
constexpr u32 kOtherOs = 2;
// Volume 0 covers LBAs 64 to 4159 and volume 1 LBAs 4160 to 8255, so they touch without
// overlapping and an image is 8256 sectors long.
constexpr u64 kFirst[2] = {64, 64 + 4096};  // the two volumes of every disk
constexpr u32 kVolumeSectors = 4096;
constexpr u32 kDisks = 3;
constexpr u32 kAbar = 0xFEB00000;
constexpr u32 kNvmeBar0 = 0xFE800004;  // 64-bit memory BAR flags in the low bits
const char* const kName = "/EFI/BOOT/BOOTX64.EFI";
const std::string kPath = "PATH=/usr/sbin:/sbin:/usr/bin:/bin ";

// The PATH prefix applies to this one command, so the answer does not depend on the directories
// the test runner was started with.
bool haveTool(const char* name) { return system((kPath + "command -v " + name + " >/dev/null 2>&1").c_str()) == 0; }

int gFd[kDisks];

// The LBA counts from the start of the disk, not of the partition, and becomes a plain file
// offset. A short transfer, such as a read past the end of the image, counts as a failure.
bool diskIo(DriveRecord* drive, u64 lba, u32 count, void* buffer, bool write) {
    if (drive == nullptr || drive->number >= kDisks) return false;
    size_t length = static_cast<size_t>(count) * kFatSectorSize;
    off_t at = static_cast<off_t>(lba * kFatSectorSize);
    ssize_t n = write ? pwrite(gFd[drive->number], buffer, length, at) : pread(gFd[drive->number], buffer, length, at);
    return n == static_cast<ssize_t>(length);
}

// Bytes 9 to 11 of PCI configuration space are programming interface, subclass and base class.
// Within mass storage, subclass 06 with interface 01 is AHCI, and 08 with 02 is NVMe.
void setClass(PciDevice* c, u8 subclass, u8 progIf) {
    c->config[9] = progIf;
    c->config[10] = subclass;
    c->config[11] = 0x01;  // mass storage
}

class BootFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveTool("mformat") || !haveTool("mcopy")) GTEST_SKIP() << "mtools missing";
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        drvResetForTests();
        drvResetFileLocationsForTest();
        char templ[] = "/tmp/qv_bootfile_XXXXXX";
        // mkdtemp writes the name it made over the X characters, so the template has to be a
        // writable array.
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        ahci_ = PciDevice{};
        setClass(&ahci_, 0x06, 0x01);
        // AHCI has its registers behind BAR 5 and NVMe behind BAR 0; the tests expect the base of
        // a recorded location to come from there.
        ahci_.barValue[5] = kAbar;
        nvme_ = PciDevice{};
        setClass(&nvme_, 0x08, 0x02);
        nvme_.barValue[0] = kNvmeBar0;
        ata_ = std::make_unique<AtaDev>();
        for (u32 d = 0; d < kDisks; ++d) {
            std::string image = dir_ + "/disk" + std::to_string(d);
            ASSERT_EQ(system(("truncate -s " + std::to_string((kFirst[1] + kVolumeSectors) * kFatSectorSize) + " '" +
                              image + "'")
                                 .c_str()),
                      0);
            // 16 heads of 32 sectors make 512 sectors a cylinder, so the 4096 sectors are 8 whole
            // cylinders.
            for (u32 v = 0; v < 2; ++v) ASSERT_TRUE(run("mformat -i " + at(d, v) + " -T 4096 -h 16 -s 32 ::"));
            gFd[d] = open(image.c_str(), O_RDWR);
            ASSERT_GE(gFd[d], 0);
            drives_[d] = DriveRecord{};
            drives_[d].number = d;
            // The unit is kept apart from the disk number, so that a mix-up shows: disk 1 has unit
            // 4 and disk 2 unit 5.
            drives_[d].unit = 3 + d;
            // Disks 0 and 1 on the AHCI controller, disk 2 an NVMe namespace.
            drives_[d].controller = d < 2 ? &ahci_ : &nvme_;
            // The NVMe disk gets the ATA device too, which is what makes a record count as bound
            // here. Its controller's class bytes are left to tell it from the AHCI disks.
            drives_[d].ataDevice = ata_.get();
            for (u32 v = 0; v < 2; ++v) {
                parts_[d][v] = PartitionAssignment{};
                parts_[d][v].number = v + 1;
                // With the other OS as owner of everything, a test has to hand over a partition
                // explicitly before kOs can find a file there.
                parts_[d][v].os = kOtherOs;
                parts_[d][v].type = 0xEF;
                parts_[d][v].firstLba = kFirst[v];
                // The last LBA is inclusive: 64 + 4096 - 1 = 4159 for the first volume.
                parts_[d][v].lastLba = kFirst[v] + kVolumeSectors - 1;
                parts_[d][v].drive = &drives_[d];
                if (v == 0) parts_[d][v].next = &parts_[d][1];
            }
            drives_[d].partitions = &parts_[d][0];
        }
        fatSetSectorIo(diskIo);
    }
    void TearDown() override {
        // The sector hook goes first, so that no FAT access can reach diskIo once the descriptors
        // are closed.
        fatSetSectorIo(nullptr);
        drvResetForTests();
        drvResetFileLocationsForTest();
        for (int& fd : gFd)
            if (fd >= 0) close(fd), fd = -1;
        // dir_ stays empty when no directory was made, and then there is nothing to delete.
        if (!dir_.empty()) system(("rm -rf '" + dir_ + "'").c_str());
    }

    // The mtools form image@@offset takes a byte offset, hence the multiplication; the quotes are
    // for the shell that run() starts.
    std::string at(u32 disk, u32 volume) const {
        return "'" + dir_ + "/disk" + std::to_string(disk) + "@@" + std::to_string(kFirst[volume] * kFatSectorSize) +
               "'";
    }
    bool run(const std::string& command) {
        return system((kPath + "MTOOLS_SKIP_CHECK=1 " + command + " >/dev/null 2>&1").c_str()) == 0;
    }
    // The boot file at its path on volume v of disk d.
    void put(u32 d, u32 v) {
        std::string local = dir_ + "/file";
        FILE* f = fopen(local.c_str(), "w");
        // The ASSERT macros leave with a bare return, which is why put() returns void and reports
        // nothing to its caller.
        ASSERT_NE(f, nullptr);
        fputs("MZ", f);
        fclose(f);
        // The option -D s makes mmd skip a directory that is already there instead of asking.
        ASSERT_TRUE(run("mmd -D s -i " + at(d, v) + " ::/EFI ::/EFI/BOOT"));
        ASSERT_TRUE(run("mcopy -i " + at(d, v) + " '" + local + "' '::" + kName + "'"));
    }
    // Inserts disks 0 to count - 1; the others stay out of the search. Partition owners may still
    // change afterwards, since the records are not copied.
    void configure(u32 count) {
        for (u32 d = 0; d < count; ++d) drvInsert(&drives_[d]);
    }

    std::string dir_;
    PciDevice ahci_{}, nvme_{};
    std::unique_ptr<AtaDev> ata_;
    DriveRecord drives_[kDisks]{};
    PartitionAssignment parts_[kDisks][2]{};
};

TEST_F(BootFileTest, FoundOnItsOwnPartitionIsRecordedWithController) {
    put(1, 1);
    parts_[1][1].os = kOs;
    configure(2);
    ASSERT_EQ(drvSearchRequiredFile(kName, kOs), 0u);
    const DrvFileLocation* at = drvFindOsFileLocation(kOs);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(at->kind, kDrvFileOnAhci);
    EXPECT_EQ(at->base, kAbar);
    EXPECT_EQ(at->unit, 4u);  // disk 1's port
    EXPECT_EQ(at->partition, 2u);
    // The other OS owns the remaining partitions, yet a find for kOs must not be recorded under
    // its number.
    EXPECT_EQ(drvFindOsFileLocation(kOtherOs), nullptr);
}

TEST_F(BootFileTest, FoundOnANamespaceRecordsBarZeroWithoutFlags) {
    put(2, 0);
    parts_[2][0].os = kOs;
    configure(3);
    ASSERT_EQ(drvSearchRequiredFile(kName, kOs), 0u);
    const DrvFileLocation* at = drvFindOsFileLocation(kOs);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(at->kind, kDrvFileOnNvme);
    // Clearing the low four flag bits turns 0xFE800004 into the address 0xFE800000.
    EXPECT_EQ(at->base, kNvmeBar0 & ~0xFull);
    EXPECT_EQ(at->unit, 5u);
    EXPECT_EQ(at->partition, 1u);
}

// A file on another OS's EFI system partition is never handed on; one on a
// partition the hypervisor keeps is, marked as not the OS's own.
TEST_F(BootFileTest, OnlyOwnAndHypervisorPartitionsAreRead) {
    put(0, 0);  // OS 2's
    configure(2);
    EXPECT_EQ(drvSearchRequiredFile(kName, kOs), kErrDrvStorage);
    EXPECT_NE(serialText().find("A file required for OS1 could not be located on assigned drive(s)/partition(s):\n"
                                "  '/EFI/BOOT/BOOTX64.EFI'\nPlease check bootloader/hypervisor configuration.\n"),
              std::string::npos);
    EXPECT_EQ(drvFindOsFileLocation(kOs), nullptr);

    // Only the owner changes, with the file and the drives as before, so the search must look at
    // ownership anew and not remember its earlier failure.
    parts_[0][0].os = kDrvOsHypervisor;
    ASSERT_EQ(drvSearchRequiredFile(kName, kOs), 0u);
    ASSERT_NE(drvFindOsFileLocation(kOs), nullptr);
    EXPECT_EQ(drvFindOsFileLocation(kOs)->kind, kDrvFileOnOtherPartition);
}

TEST_F(BootFileTest, SameFileOnTwoControllersFailsOnce) {
    // Disk 0 hangs on the AHCI controller and disk 2 on the NVMe one, which makes this a duplicate
    // across controllers.
    put(0, 0);
    put(2, 1);
    parts_[0][0].os = kOs;
    parts_[2][1].os = kOs;
    configure(3);
    EXPECT_EQ(drvSearchRequiredFile(kName, kOs), kErrDrvStorage);
    const std::string log = serialText();
    const std::string line = "'/EFI/BOOT/BOOTX64.EFI' file is found multiple times.\n";
    ASSERT_NE(log.find(line), std::string::npos);
    // The second search starts one character after the first match, so finding nothing proves that
    // the line was logged once.
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos);
    // The list of the two places belongs to duplicates on one controller, as the next test
    // expects.
    EXPECT_EQ(log.find("1st file"), std::string::npos);
    EXPECT_EQ(drvFindOsFileLocation(kOs), nullptr);
}

TEST_F(BootFileTest, SameFileTwiceOnOneControllerCountsAsNotFound) {
    put(0, 0);
    put(1, 1);
    parts_[0][0].os = kOs;
    parts_[1][1].os = kOs;
    configure(2);
    EXPECT_EQ(drvSearchRequiredFile(kName, kOs), kErrDrvStorage);
    const std::string log = serialText();
    // The brackets hold drive and partition number: (1,2) is parts_[1][1], whose number is 2.
    EXPECT_NE(log.find("'/EFI/BOOT/BOOTX64.EFI' file is found multiple times.\n"
                       "1st file: '(0,1)/EFI/BOOT//EFI/BOOT/BOOTX64.EFI'\n"
                       "2nd file: '(1,2)/EFI/BOOT//EFI/BOOT/BOOTX64.EFI'\n"),
              std::string::npos)
        << log;
    // The duplicate leaves this controller without a usable find, so the general message follows
    // as if the file were nowhere.
    EXPECT_NE(log.find("A file required for OS1 could not be located"), std::string::npos);
}

// The file is where its path says: a copy under another directory is not
// looked for.
TEST_F(BootFileTest, FileInAnotherDirectoryIsNotFound) {
    // put() would create the file at its proper path, so this test copies it to the volume's root
    // by hand.
    std::string local = dir_ + "/file";
    FILE* f = fopen(local.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    ASSERT_TRUE(run("mcopy -i " + at(0, 0) + " '" + local + "' ::/BOOTX64.EFI"));
    // The OS owns the partition, so ownership cannot be the reason for the failure.
    parts_[0][0].os = kOs;
    configure(1);
    EXPECT_EQ(drvSearchRequiredFile(kName, kOs), kErrDrvStorage);
    EXPECT_EQ(drvFindOsFileLocation(kOs), nullptr);
}

TEST_F(BootFileTest, NoBoundDriveGivesItsMessage) {
    // Without a device the drive is in the list but unbound, which must give a different message
    // from a file that was searched for in vain.
    drives_[0].ataDevice = nullptr;
    configure(1);
    EXPECT_EQ(drvSearchRequiredFile(kName, kOs), kErrDrvStorage);
    EXPECT_NE(serialText().find("No drive accessible to load the following file:\n  '/EFI/BOOT/BOOTX64.EFI'\n"
                                "Please check hypervisor/hardware (AHCI) configuration.\n"),
              std::string::npos);
}

// The boot partition of "(DRIVE1,p)": primary and logical numbers alike,
// only when the OS owns it.
TEST_F(BootFileTest, BootPartitionIsTheOsOwnNumberedPartition) {
    // The lookup is a plain function pointer, so its lambda can capture nothing and needs a file
    // with static storage.
    static BootImage file{};
    file = BootImage{};
    file.locationKind = static_cast<u8>(kLocationDrive);
    file.drive = 1;
    file.partition = 2;
    drvSetBootFileLookup([](u32 os) -> const BootImage* { return os == kOs ? &file : nullptr; });
    configure(2);
    EXPECT_EQ(drvFindBootPartition(kOs, 0), nullptr);  // OS 2's
    parts_[1][1].os = kOs;
    EXPECT_EQ(drvFindBootPartition(kOs, 0), &parts_[1][1]);
    // The partition is the OS's own by now, so the non-zero flag alone causes the null.
    EXPECT_EQ(drvFindBootPartition(kOs, 1), nullptr);
    // The partition keeps its place in the list while its number becomes 101, so the match has to
    // go by number and not by position.
    parts_[1][1].number = 101;  // a logical partition
    file.partition = 101;
    EXPECT_EQ(drvFindBootPartition(kOs, 0), &parts_[1][1]);
    drvSetBootFileLookup(nullptr);
}

}  // namespace
