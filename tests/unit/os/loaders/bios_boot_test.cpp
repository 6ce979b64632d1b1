// Guest type 7: which partition references the probe claims, the boot-source
// checks of LOAD, and the memory pattern it reserves.
#include "os/loaders/bios_boot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/boot_modules.h"
#include "kernel/error.h"
#include "kernel/msr.h"
#include "os/os_mode.h"
#include "storage/ata_device.h"
#include "storage/boot_drive.h"
#include "tests/sim/sim_machine.h"
#include "memory/mem_reserve.h"
#include "tests/unit/os/loaders/loader_fixture.h"

namespace {

using namespace osmgmt;

// 1 GB. SetUp hands the fixture the last 16 MB below it, 0x3F000000 to 0x40000000.
constexpr u64 kRamTop = 0x40000000;
constexpr u64 kMb = 0x100000;

class LdrBiosBootTest : public NativeLoaderTest {
protected:
    void SetUp() override { setUpLoader(kRamTop - 0x1000000, kRamTop); }
    void TearDown() override { tearDownLoader(); }

    // OS 1 with one runtime naming (kind drive, partition); more images when asked.
    OsRecord* configure(u8 kind, u8 drive, u8 partition, u64 memorySize = 0, u32 images = 1) {
        // The images are configured as empty strings; the loop then turns each one into a mere
        // reference without bytes. With images = 2 both name the same partition, which is the
        // probe's two-reference case.
        RuntimeNode* r = configureOs(1, memorySize, std::vector<std::string>(images, std::string()));
        for (BootImage* image = r->images; image != nullptr; image = image->next) {
            image->imageAddress = nullptr;
            image->locationKind = kind;
            image->drive = drive;
            image->partition = partition;
        }
        return osFindById(1);
    }
    static void addDriveSection(u32 m) { putDword("/DRIVE/" + std::to_string(m), "port", 0); }
    // The bytes of the map the OS owns.
    static u64 ownedBytes(const OsRecord* os) {
        // Memory of an OS carries its boot CPU as the range type. Tests compare the sum before and
        // after LOAD, as the OS may own memory already.
        u64 total = 0;
        for (const MemRange* n = memGetMap(); n != nullptr; n = n->next)
            if (n->type == os->bootCpu) total += n->size;
        return total;
    }
    static bool ownedWhole(const OsRecord* os, u64 base, u64 size) {
        // The walk jumps from range to range: it looks up the range holding a, then goes on at
        // that range's end. A stretch made of several neighbouring ranges therefore counts as
        // whole, while a hole or a foreign range ends it with false. The last range may reach past
        // base + size.
        for (u64 a = base; a < base + size;) {
            const MemRange* n = nullptr;
            for (const MemRange* m = memGetMap(); m != nullptr; m = m->next)
                if (a >= m->base && a - m->base < m->size) n = m;
            if (n == nullptr || n->type != os->bootCpu) return false;
            a = n->base + n->size;
        }
        return true;
    }
};

TEST_F(LdrBiosBootTest, ProbeClaimsReferencesWithinTheLimitsOfTheirKind) {
    // The loader can be registered once; a second attempt reports false. The other tests here go
    // straight to the probe and do without registration.
    ASSERT_TRUE(ldrBiosBootRegister());
    EXPECT_FALSE(ldrBiosBootRegister());
    // The cases sit on both sides of each limit: a BIOS disk may have drive and partition 0 to 3,
    // a DRIVE reference 0 to 99. So hd3,3 is claimed while hd4,0 and hd0,4 are not, and DRIVE0,4
    // is fine where hd0,4 fails.
    const struct {
        const char* what;
        u8 kind;
        u8 drive;
        u8 partition;
        u32 images;
        bool claimed;
    } cases[] = {
        {"hd0,0", kLocationBiosDisk, 0, 0, 1, true},        {"hd3,3", kLocationBiosDisk, 3, 3, 1, true},
        {"hd0,4", kLocationBiosDisk, 0, 4, 1, false},       {"hd4,0", kLocationBiosDisk, 4, 0, 1, false},
        {"DRIVE0,4", kLocationDrive, 0, 4, 1, true},        {"DRIVE99,99", kLocationDrive, 99, 99, 1, true},
        {"DRIVE100,0", kLocationDrive, 100, 0, 1, false},   {"DRIVE1,100", kLocationDrive, 1, 100, 1, false},
        {"a boot module", kLocationModule, 0, 0, 1, false}, {"two references", kLocationBiosDisk, 0, 1, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        OsRecord* os = configure(c.kind, c.drive, c.partition, 0, c.images);
        EXPECT_EQ(ldrBiosBootProbe(os, os->bootFiles), c.claimed);
        if (!c.claimed) {
            // A refusal has to leave the OS unclaimed: no type code, and _reboot without the
            // restart entry that a claim stores there.
            EXPECT_EQ(coreKey(os, "_reboot"), 0xDEADBEEFu);
            EXPECT_EQ(os->typeCode, 0u);
            continue;
        }
        EXPECT_EQ(os->typeCode, kOsTypeBiosBoot);
        EXPECT_EQ(os->placementClass, kOsPlacementFree);
        EXPECT_EQ(coreKey(os, "_OS_location"), 0u);
        EXPECT_EQ(coreKey(os, "_IPI_page"), 0u);
        EXPECT_EQ(coreKey(os, "_reboot"), hwRestartEntry(false));
    }
}

TEST_F(LdrBiosBootTest, LoadChecksTheBootSource) {
    // Configuration mistakes and absent hardware are told apart. A missing section, or a BIOS disk
    // while /DRIVE/7 is configured, is an error; a properly configured drive that the storage
    // layer lacks only gives a message, and LOAD returns 0.
    const struct {
        const char* what;
        u8 kind;
        u8 drive;
        s32 driveSection;  // -1 none
        u32 error;
        std::vector<const char*> lines;
    } cases[] = {
        {"a drive without its section",
         kLocationDrive,
         2,
         -1,
         kErrBiosBootSource,
         {"Invalid boot drive (DRIVE2,1) configured for OS 1.\n", "[/DRIVE/2] section is missing in configuration.\n",
          "Please check configuration file.\n"}},
        {"a drive with another's section",
         kLocationDrive,
         2,
         3,
         kErrBiosBootSource,
         {"Invalid boot drive (DRIVE2,1) configured for OS 1.\n", "[/DRIVE/2] section is missing in configuration.\n"}},
        {"a configured drive the storage layer does not share",
         kLocationDrive,
         2,
         2,
         0,
         {"Boot drive for OS 1 is not present. (DRIVE2,1)\n", "Please check configuration file.\n"}},
        {"a BIOS disk beside a configured drive",
         kLocationBiosDisk,
         0,
         7,
         kErrBiosBootSource,
         {"(hd0,1) configured for OS 1 while drive assignment configured.\n", "Please check configuration file.\n"}},
        {"a BIOS disk alone", kLocationBiosDisk, 0, -1, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        if (c.driveSection >= 0) addDriveSection(static_cast<u32>(c.driveSection));
        OsRecord* os = configure(c.kind, c.drive, 1);
        ASSERT_TRUE(ldrBiosBootProbe(os, os->bootFiles));
        // Taken after the probe, so that only what LOAD itself reserves can make a difference.
        const u64 before = ownedBytes(os);
        EXPECT_EQ(os->load(os, os->bootFiles, 0), c.error) << serialText();
        for (const char* line : c.lines) EXPECT_NE(serialText().find(line), std::string::npos) << line;
        // A refused boot source reserves nothing.
        if (c.error != 0) EXPECT_EQ(ownedBytes(os), before);
    }
}

// A configured drive that came up is the OS's boot drive: no message, and
// the drive is BIOS disk 0x80 from then on.
TEST_F(LdrBiosBootTest, LoadTakesAConfiguredDriveThatCameUpAsTheBootDrive) {
    addDriveSection(2);
    // A static local can be used in the lambda below without a capture, which keeps the lambda
    // convertible to a plain function pointer. It is assigned separately because a static
    // initialiser runs only once per process.
    static OsRecord* os = nullptr;
    os = configure(kLocationDrive, 2, 1);
    drvSetBootFileLookup([](u32 n) -> const BootImage* { return n == 1 ? os->bootFiles->images : nullptr; });
    auto device = std::make_unique<AtaDev>();
    device->sectorSize = 512;
    DriveRecord drive{};
    drive.number = 2;
    drive.kind = kDrvKindAhci;
    drive.ataDevice = device.get();
    // The storage layer works on this very record, as the check of biosDriveNumber after LOAD
    // shows. The lookup and the drive are therefore taken out again at the end, before the locals
    // go out of scope.
    drvInsert(&drive);
    ASSERT_TRUE(ldrBiosBootProbe(os, os->bootFiles));
    EXPECT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
    // The return value alone proves little here, since LOAD also returns 0 for a drive that is not
    // present. The missing message makes the difference.
    EXPECT_EQ(serialText().find("is not present"), std::string::npos) << serialText();
    EXPECT_EQ(drive.biosDriveNumber, kDrvBiosBootDrive);
    drvSetBootFileLookup(nullptr);
    drvResetForTests();
}

// The low area, all of 1-16 MB, the 48 MB block at the first 4 MB boundary
// above 16 MB that fits, the whole megabytes between 16 MB and the block, and
// the rest of memory_size rounded down to 4 MB.
TEST_F(LdrBiosBootTest, LoadReservesTheFixedPatternAndTheRestOfTheMemorySize) {
    const u64 window = 15 * kMb;
    const u64 belowBlock = 2 * kMb;  // [16 MB, 18 MB): 18.5-19.5 MB is taken
    // What LOAD charges against memory_size: 0xF00000 + 0x200000 + 0x3086000 = 0x4186000. The last
    // term is the 48 MB block plus 0x86000 for the low area, one page more than the 0x85000 bytes
    // the OS comes to own there.
    const u64 used = window + belowBlock + 0x3086000;
    // The third case asks for 32 MB and 0x123000 on top; the odd part is less than 4 MB and is
    // dropped.
    const struct {
        const char* what;
        u64 memorySize;
        u64 rest;
    } cases[] = {
        {"no memory_size", 0, 0},
        {"exactly the pattern", used, 0},
        {"32 MB and a bit more", used + 32 * kMb + 0x123000, 32 * kMb},
        {"more than one 512 MB piece", used + 600 * kMb, 600 * kMb},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        u64 taken = 0;
        // Blocks 18.5 to 19.5 MB; the window is exactly as large as the request, so there is one
        // possible place. A 48 MB block at 16 MB would run into it, which pushes the block to the
        // next 4 MB boundary, 20 MB.
        ASSERT_EQ(memReserveRange(0x1280000, 0x1380000, kMb, kMemPageOrder, kMemTypeHypervisor, kMemBottomUp, &taken),
                  0u);
        ASSERT_EQ(taken, 0x1280000u);
        OsRecord* os = configure(kLocationBiosDisk, 0, 1, c.memorySize);
        ASSERT_TRUE(ldrBiosBootProbe(os, os->bootFiles));
        const u64 before = ownedBytes(os);
        ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
        EXPECT_TRUE(ownedWhole(os, 0x1000, 0x85000));
        EXPECT_FALSE(ownedWhole(os, 0, 0x1000));
        EXPECT_TRUE(ownedWhole(os, kMb, window));
        EXPECT_TRUE(ownedWhole(os, 16 * kMb, belowBlock));
        EXPECT_TRUE(ownedWhole(os, 20 * kMb, 0x3000000));
        EXPECT_FALSE(ownedWhole(os, 0x1380000, 0x80000));  // not a whole megabyte
        EXPECT_EQ(ownedBytes(os) - before, 0x85000 + window + belowBlock + 0x3000000 + c.rest);
    }
}

TEST_F(LdrBiosBootTest, LoadFailsWhenThePatternDoesNotFit) {
    // The low area ends at 0x86000, so 0x85000 is its last page. With 2 to 10 MB taken, 1 MB below
    // and 6 MB above are left, the 7 MB that just suffice; one more page taken and LOAD fails.
    // Nothing is in the way above 16 MB here, so the smallest memory_size is 0xF00000 + 0x3086000
    // = 0x3F86000.
    const struct {
        const char* what;
        u64 takenBase;
        u64 takenSize;
        u64 memorySize;
        u32 error;
        bool lowMessage;
        bool sizeMessage;
    } cases[] = {
        {"the top of the low area is taken", 0x85000, 0x1000, 0, kErrBiosBootMemory, true, false},
        {"7 MB left between 1 MB and 16 MB", 2 * kMb, 8 * kMb, 0, 0, false, false},
        {"a page less than 7 MB left", 2 * kMb, 8 * kMb + 0x1000, 0, kErrBiosBootMemory, false, false},
        {"memory_size a page below the pattern", 0, 0, 0xF00000 + 0x3086000 - 0x1000, kErrBiosBootMemory, false, true},
        {"memory_size of the pattern", 0, 0, 0xF00000 + 0x3086000, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        if (c.takenSize != 0) {
            u64 taken = 0;
            ASSERT_EQ(memReserveRange(c.takenBase, c.takenBase + c.takenSize, c.takenSize, kMemPageOrder,
                                      kMemTypeHypervisor, kMemBottomUp, &taken),
                      0u);
        }
        OsRecord* os = configure(kLocationBiosDisk, 0, 1, c.memorySize);
        ASSERT_TRUE(ldrBiosBootProbe(os, os->bootFiles));
        EXPECT_EQ(os->load(os, os->bootFiles, 0), c.error) << serialText();
        const std::string log = serialText();
        // Presence is compared with a flag, so a case also fails on a message it should not print.
        // The case a page short of 7 MB expects the error with neither text.
        EXPECT_EQ(log.find("Error loading 'os1':\nPlease check memory requirements of configured operating "
                           "systems.\n") != std::string::npos,
                  c.lowMessage);
        EXPECT_EQ(log.find("Not enough memory assigned to 'os1'.\nAt least 0xA600000 bytes is recommended.\n"
                           "Please check \"memory_size\" Key(s) in Configuration File.\n") != std::string::npos,
                  c.sizeMessage);
    }
}

u32 vmRuns = 0;
void runVm(OsRecord*, u8) { ++vmRuns; }

TEST_F(LdrBiosBootTest, StartEntersTheVirtualBiosAtItsResetVector) {
    detectCpu(CpuSpec{kCpuVendorIntel, true, true, true, kSigIntel6});
    sim().setMsr(kMsrFeatureControl, kFeatureControlLock | kFeatureControlVmxOutsideSmx);
    startServices_.coreRunVirtualizedOs = runVm;
    osSetStartHooks(&startServices_);
    vmRuns = 0;
    OsRecord* os = configure(kLocationBiosDisk, 0, 1);
    ASSERT_TRUE(ldrBiosBootProbe(os, os->bootFiles));
    ASSERT_EQ(os->load(os, os->bootFiles, 0), 0u) << serialText();
    os->virtualized = 1;
    os->bootEntry = 0x90200;  // left by a kernel boot before
    EXPECT_ANY_THROW(os->start(os));
    EXPECT_EQ(vmRuns, 1u) << serialText();
    // F000:FFF0 is linear 0xF000 * 16 + 0xFFF0 = 0xFFFF0, where a PC BIOS is entered after reset.
    EXPECT_EQ(os->modeRecord->cs, 0xF000);
    EXPECT_EQ(os->modeRecord->eip, 0xFFF0u);
    EXPECT_NE(os->modeRecord->guestKind & kGuestKindMaySwitchLong, 0);
    EXPECT_EQ(os->bootEntry, 0u);  // the boot sector at 0x7C00
}

}  // namespace
