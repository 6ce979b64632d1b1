// The boot drive of an OS booted from "(DRIVEn,p)": which record it is, the
// BIOS identity and geometry taken from an AHCI disk's IDENTIFY data or an
// NVMe namespace, and the stop on a boot drive that is no disk.
#include "storage/boot_drive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "config/boot_modules.h"
#include "resources/pci_devices.h"
#include "storage/ata_device.h"
#include "storage/block_device.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

// Resolves a boot drive among three inserted drive records and checks which one is chosen and what
// is written into it. SetUp installs fileOf as the boot-file lookup, points gFile at drive 3 and
// inserts records numbered 2 to 4 with nothing bound to them. A test then binds record 3, either
// to ata or to an NVMe block device, and calls drvResolveBootDrive, which has to bring the file's
// drive number and the bound record together. gFile and the drive list outlive a test, so SetUp
// starts both afresh.
constexpr u32 kOs = 1;
constexpr u64 kNvmeSectors = 0x12345678ull;

BootImage gFile{};
const BootImage* fileOf(u32 os) { return os == kOs ? &gFile : nullptr; }

// IDENTIFY words are stored low byte first, word n at bytes 2n and 2n+1. Word 83 with 1 << 10
// (0x0400) thus puts 0x00 at byte 166 and 0x04 at byte 167.
void putWord(u8* identify, u32 word, u16 value) {
    identify[word * 2] = static_cast<u8>(value);
    identify[word * 2 + 1] = static_cast<u8>(value >> 8);
}

// The value initialisation leaves every callback but sectors null, so a resolve that called
// another one without a check would crash here.
BlkNamespaceOps namespaceOps() {
    BlkNamespaceOps ops{};
    ops.sectors = [](void*) { return kNvmeSectors; };
    return ops;
}
const BlkNamespaceOps kNamespace = namespaceOps();

class BootDriveTest : public ::testing::Test {
public:
    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        drvResetForTests();
        drvSetBootFileLookup(fileOf);
        gFile = BootImage{};
        gFile.name = "(DRIVE3,1)";
        gFile.locationKind = static_cast<u8>(kLocationDrive);
        gFile.drive = 3;
        gFile.partition = 1;
        ata = std::make_unique<AtaDev>();
        ata->sectorSize = 512;
        ata->identified = 1;
        // 16383 / 16 / 63 and 48-bit addressing with 20 000 000 sectors.
        putWord(ata->identify, 1, 16383);
        putWord(ata->identify, 3, 16);
        putWord(ata->identify, 6, 63);
        // Bit 10 announces 48-bit addressing and makes the count in words 100 and up the valid
        // one; the 28-bit test clears this word to get the other path.
        putWord(ata->identify, 83, 1u << 10);
        // 20 000 000 is 0x01312D00, so word 100 holds 0x2D00 and word 101 holds 0x0131.
        putWord(ata->identify, 100, 20000000 & 0xFFFF);
        putWord(ata->identify, 101, 20000000 >> 16);
        for (u32 i = 0; i < 3; ++i) {
            drives[i] = DriveRecord{};
            // The number differs from the array index, so a search that confused the two would
            // return the wrong record.
            drives[i].number = 2 + i;  // 2, 3, 4
            drives[i].kind = kDrvKindAhci;
            drives[i].controller = &controller;
            drvInsert(&drives[i]);
        }
    }
    void TearDown() override {
        drvSetBootFileLookup(nullptr);
        // The list holds the addresses of the fixture's own records and has to be emptied before
        // they are destroyed.
        drvResetForTests();
    }
    DriveRecord& three() { return drives[1]; }

    PciDevice controller{};
    std::unique_ptr<AtaDev> ata;
    DriveRecord drives[3];
};

TEST_F(BootDriveTest, AnAhciDiskBecomesBiosDisk80WithItsIdentifyGeometry) {
    three().ataDevice = ata.get();
    DriveRecord* d = drvResolveBootDrive(kOs, 0);
    ASSERT_EQ(d, &three());
    EXPECT_EQ(d->biosDriveNumber, kDrvBiosBootDrive);
    EXPECT_EQ(d->identifyCylinders, 16383u);
    EXPECT_EQ(d->identifyHeads, 16u);
    EXPECT_EQ(d->identifySectorsPerTrack, 63u);
    EXPECT_EQ(d->totalSectors, 20000000u);
    EXPECT_EQ(d->sectorSize, 512u);
    // The INT 13h geometry and the EDD block are filled from them.
    EXPECT_NE(d->biosCylinders, 0u);
    EXPECT_NE(d->chsHeads, 0u);
    EXPECT_EQ(d->edd.totalSectors, 20000000u);
    EXPECT_EQ(d->edd.bytesPerSector, 512u);
    // The other drives are untouched.
    EXPECT_EQ(drives[0].biosDriveNumber, 0u);
    EXPECT_EQ(drives[2].biosDriveNumber, 0u);
}

TEST_F(BootDriveTest, A28BitDiskCountsWords60And61) {
    // Words 100 and 101 still hold 20 000 000 from SetUp, so a total of 0x125678, word 61 above
    // word 60, also proves that they are ignored.
    putWord(ata->identify, 83, 0);
    putWord(ata->identify, 60, 0x5678);
    putWord(ata->identify, 61, 0x0012);
    three().ataDevice = ata.get();
    ASSERT_EQ(drvResolveBootDrive(kOs, 0), &three());
    EXPECT_EQ(three().totalSectors, 0x125678u);
}

TEST_F(BootDriveTest, AnNvmeNamespaceReportsItsSectorCount) {
    BlockDevice block{};
    block.ops = &kNamespace;
    block.sectorSize = 512;
    // Changing the record after its insertion is enough, because the list refers to the record
    // itself.
    three().kind = kDrvKindNvme;
    three().isNvme = 1;
    three().nvmeDevice = &block;
    ASSERT_EQ(drvResolveBootDrive(kOs, 0), &three());
    EXPECT_EQ(three().biosDriveNumber, kDrvBiosBootDrive);
    EXPECT_EQ(three().totalSectors, kNvmeSectors);
    EXPECT_EQ(three().edd.totalSectors, kNvmeSectors);
}

TEST_F(BootDriveTest, NothingIsResolvedWithoutABoundDriveOfThatNumber) {
    struct Case {
        const char* what;
        u32 os;
        u32 flag;
        u8 kind;
        u8 drive;
        bool bind;
    };
    // Each later row differs from the first in a single condition, so a failing row names the
    // check that broke.
    const Case cases[] = {
        {"a drive boot", kOs, 0, kLocationDrive, 3, true},  // the control case
        {"a non-zero flag", kOs, 1, kLocationDrive, 3, true},
        {"a BIOS disk location", kOs, 0, kLocationBiosDisk, 3, true},
        {"a boot module", kOs, 0, kLocationModule, 3, true},
        {"an OS without boot file", kOs + 1, 0, kLocationDrive, 3, true},
        {"no drive of that number", kOs, 0, kLocationDrive, 7, true},
        {"an unbound drive", kOs, 0, kLocationDrive, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The control row leaves a BIOS number in this record; without a fresh one the later rows
        // would fail on that leftover.
        three() = DriveRecord{};
        three().number = 3;
        three().controller = &controller;
        three().ataDevice = c.bind ? ata.get() : nullptr;
        // The list is emptied before the same three records go in again, so that none is inserted
        // twice.
        drvResetForTests();
        for (DriveRecord& d : drives) drvInsert(&d);
        gFile.locationKind = c.kind;
        gFile.drive = c.drive;
        DriveRecord* d = drvResolveBootDrive(c.os, c.flag);
        const bool control = &c == &cases[0];
        EXPECT_EQ(d, control ? &three() : nullptr);
        // A refused resolve must also leave no BIOS number behind.
        EXPECT_EQ(three().biosDriveNumber, control ? kDrvBiosBootDrive : 0u);
    }
}

TEST_F(BootDriveTest, AResolvedDriveIsFoundAgainWithoutChange) {
    three().ataDevice = ata.get();
    ASSERT_EQ(drvResolveBootDrive(kOs, 0), &three());
    const u16 cylinders = three().biosCylinders;
    putWord(ata->identify, 1, 1);  // a later IDENTIFY does not move the BIOS geometry
    // The second call must return the record again with its first values: 16383 cylinders,
    // although word 1 now says 1.
    EXPECT_EQ(drvResolveBootDrive(kOs, 0), &three());
    EXPECT_EQ(three().biosCylinders, cylinders);
    EXPECT_EQ(three().identifyCylinders, 16383u);
}

TEST_F(BootDriveTest, AnOpticalBootDriveStopsTheSystemWithItsMessage) {
    ata->atapi = 1;
    three().ataDevice = ata.get();
    // In the simulator a system stop surfaces as the SimHalted exception, which lets the test go
    // on to read the serial log.
    EXPECT_THROW(drvResolveBootDrive(kOs, 0), SimHalted);
    const std::string out = serialText();
    EXPECT_NE(out.find("\"(DRIVE3,1)\" is no valid disk drive.\nBoot from optical media is not supported.\n"),
              std::string::npos)
        << out;
    // The stop has to come before the drive is given its BIOS identity.
    EXPECT_EQ(three().biosDriveNumber, 0u);
}

}  // namespace
