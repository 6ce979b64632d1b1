// What the VM answers the virtual BIOS: the OS's own ranges feeding the
// guest's E820 map, the CPU that made a request, the host's PCI BIOS answer
// and the failed-boot stop, on a VM of the simulated machine.
#include "vm/vm_vbios_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/bios_presence.h"
#include "config/boot_modules.h"
#include "config/registry.h"
#include "cpu/apic.h"
#include "emu/guest_regs.h"
#include "kernel/cmdline.h"
#include "kernel/partition.h"
#include "kernel/kit/page_pool.h"
#include "memory/memmap.h"
#include "os/boot_image.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "os/os_run.h"
#include "resources/pci_devices.h"
#include "storage/drive_config.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/kit/kit_cpu.h"
#include "vm/vm_os.h"
#include "vmm/vm_bus.h"

namespace {

using kittest::currentApicId;

// The tests spell this CPU's registry path as /_CORE/02, so the number and those literals have to
// change together. The same value also serves as the owner type of memory ranges given to setMap.
constexpr u8 kBootCpu = 2;
constexpr u8 kOtherCpu = 3;
// Host address of the OS's low buffer. The relocated range in the memory map test is given this
// same number as its guest address, so the two can only be told apart by type.
constexpr u32 kLowBuffer = 0x4000000;

// One row of a test memory map. The type is the owning OS's boot CPU number, or kMemTypeOsUseFirst
// plus that number for memory kept for that OS's use. A guestAddress of kMemNoGuestAddress leaves
// the range visible at its own base.
struct Range {
    u64 base;
    u64 size;
    u32 type;
    u64 guestAddress;
};

// Builds one virtualized OS with two CPUs and attaches the BIOS parts by hand, so each test can
// drive VmBiosPart directly. Neither CPU has a VmCpuState at first; a test that needs emulated
// registers creates them itself.
class VmVbiosHostTest : public ::testing::Test {
protected:
    // The global tables are reset before anything is registered in them, and the OS gets its CPUs
    // before vmOsCreate runs on it. The low memory part comes before the BIOS part because its
    // pointer goes into the latter's constructor.
    void SetUp() override {
        sim().reset();
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        regRelease();
        ASSERT_TRUE(regCreate());
        partitionReset();
        memReset();
        osRunReset();
        const u8 ids[] = {kBootCpu, kOtherCpu};
        ASSERT_EQ(partitionBuildCpuTable(ids, 2, false), 0u);
        // The drive look-ups installed by the tests below answer only for OS number 1, so this
        // value decides whether a configured drive is found.
        os.osNumber = 1;
        os.bootCpu = kBootCpu;
        os.virtualized = 1;
        os.modeRecord = &mode;
        mode.guestKind = kGuestKindBiosGuest;
        mode.biosLowMemory = kLowBuffer;
        partitionAddOs(&os);
        for (u32 p = 0; p < 2; ++p) {
            partitionCpuTable()[p].used = 1;
            ASSERT_EQ(partitionLinkCpu(&os, &partitionCpuTable()[p]), 0u);
        }
        // Requests are attributed to the CPU named here. Tests that switch it to the other CPU put
        // it back afterwards.
        currentApicId = kBootCpu;
        static const VmOsHooks kNoParts{};  // the VM is built by hand
        // The hooks go in before vmOsCreate so that creation already sees the empty set. The table
        // is static, so the pointer stays valid after SetUp returns.
        vmOsSetHooks(&kNoParts);
        // 32 pages of 0x1000 bytes, 128 KiB in all, shared by the bus and by the CPU states some
        // tests create.
        ASSERT_EQ(pagePoolInitOwned(&pool, 32 * 0x1000), 0u);
        vm = vmOsCreate(&os);
        ASSERT_NE(vm, nullptr);
        vm->bus = new VmBus;
        vmBusInit(vm->bus, vm, &os, &pool, nullptr, kBootCpu, false);
        low = new VmBiosMemoryPart(vm);
        bios = new VmBiosPart(vm, low, nullptr, nullptr, nullptr);
    }
    // Takes things down in reverse order of dependence: the BIOS part before the low memory part
    // it was given, the CPU states before the VM, and the pool after everything that was handed
    // it.
    void TearDown() override {
        delete bios;
        delete low;
        for (u8 cpu : {kBootCpu, kOtherCpu})
            if (vmGetOsViewOfCpu(vm, cpu)->cpuState != nullptr) vmCpuStateRelease(vm, cpu);
        // The bus pointer is saved first because it can't be read from the VM once vmOsFree has
        // run, and the bus itself is deleted only after the VM is gone.
        VmBus* bus = vm->bus;
        vmOsFree(vm);
        delete bus;
        pagePoolDestroy(&pool);
        // The global map is detached before its nodes are freed, so it never points at released
        // memory.
        memSetMap(nullptr);
        memFreeRangeList(map);
        memReset();
        osRunReset();
        partitionReset();
        regRelease();
    }
    // Chains the ranges in the order given and installs the head as the system's memory map. The
    // head is kept in the fixture for TearDown to free, so call this at most once per test: a
    // second call would overwrite it and lose the first list.
    void setMap(const std::vector<Range>& ranges) {
        MemRange* last = nullptr;
        for (const Range& r : ranges) {
            MemRange* node = memNewRangeNode(r.base, r.size, r.type);
            node->guestAddress = r.guestAddress;
            if (last == nullptr) map = node;
            else memInsertAfter(last, node);
            last = node;
        }
        memSetMap(map);
    }
    u32 coreKey(const char* key) {
        // The preset is a value no test expects, so a read that leaves it untouched fails the
        // comparison instead of passing as zero.
        u32 value = 0xDEAD;
        regReadDword("/_CORE/02", key, &value);
        return value;
    }

    kittest::ThreadCpus cpus;
    OsModeRecord mode{};
    OsRecord os{};
    PagePool pool;
    MemRange* map = nullptr;
    VmOs* vm = nullptr;
    VmBiosMemoryPart* low = nullptr;
    VmBiosPart* bios = nullptr;
};

TEST_F(VmVbiosHostTest, GuestMemoryMapIsBuiltFromTheOsOwnRangesAtTheirGuestAddresses) {
    // The OS's RAM, its low buffer (for its use only), another OS's range
    // and a relocated range of its own.
    setMap({{0, 0x9F000, kBootCpu, kMemNoGuestAddress},
            {0x100000, 0x3F00000, kBootCpu, kMemNoGuestAddress},
            {kLowBuffer, 0x100000, kMemTypeOsUseFirst + kBootCpu, kMemNoGuestAddress},
            {0x5000000, 0x1000000, kOtherCpu, kMemNoGuestAddress},
            {0x10000000, 0x4000000, kBootCpu, 0x4000000}});
    // Three of the five ranges survive. The low buffer drops out because its type is not the plain
    // boot CPU number, and the 0x5000000 range because it belongs to the other CPU number. The
    // last one is listed at guest address 0x4000000, not at its host base 0x10000000.
    const VbiosRange* list = nullptr;
    const u32 n = bios->ranges(&list);
    ASSERT_EQ(n, 3u);
    const VbiosRange expected[] = {{0, 0x9F000, kE820Ram},
                                   {0x100000, 0x3F00000, kE820Ram},
                                   {0x4000000, 0x4000000, kE820Ram}};
    for (u32 i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].base, expected[i].base);
        EXPECT_EQ(list[i].size, expected[i].size);
        EXPECT_EQ(list[i].type, expected[i].type);
    }

    // The E820 map the images get: the ACPI area at the top of the last
    // RAM range.
    ASSERT_EQ(bios->bios.buildE820(), 0u);
    // The first range ends at 0x9F000, but its RAM is cut at 0x86000 and the rest up to 0xA0000 is
    // reserved. The last range ends at 0x8000000 and gives up its top two pages: RAM shrinks from
    // 0x4000000 to 0x3FFE000 bytes, then ACPI follows at 0x7FFE000 and NVS at 0x7FFF000.
    const VbiosE820Entry want[] = {
        {0, 0x86000, kE820Ram, 0},          {0x86000, 0x1A000, kE820Reserved, 0}, {0xE0000, 0x20000, kE820Reserved, 0},
        {0x100000, 0x3F00000, kE820Ram, 0}, {0x4000000, 0x3FFE000, kE820Ram, 0},  {0x7FFE000, 0x1000, kE820Acpi, 0},
        {0x7FFF000, 0x1000, kE820Nvs, 0}};
    ASSERT_EQ(bios->bios.e820Count(), sizeof want / sizeof want[0]);
    for (u32 i = 0; i < bios->bios.e820Count(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bios->bios.e820()[i].base, want[i].base);
        EXPECT_EQ(bios->bios.e820()[i].length, want[i].length);
        EXPECT_EQ(bios->bios.e820()[i].type, want[i].type);
    }
}

TEST_F(VmVbiosHostTest, AnOsWithoutRangesGetsNoMemoryMap) {
    // The only range is owned by the other CPU number, so the list is empty and building the E820
    // map must report an error rather than succeed with no RAM.
    setMap({{0x5000000, 0x1000000, kOtherCpu, kMemNoGuestAddress}});
    const VbiosRange* list = nullptr;
    EXPECT_EQ(bios->ranges(&list), 0u);
    EXPECT_NE(bios->bios.buildE820(), 0u);
}

TEST_F(VmVbiosHostTest, RequestStateComesFromTheCallingCpusEmulatedCpu) {
    // No CPU state yet: neutral answers, and an event goes nowhere.
    EXPECT_EQ(bios->callerSsBase(), 0u);
    EXPECT_EQ(bios->callerCx(), 0u);
    bios->queueEvent(kVbiosEvResume);

    // From here both CPUs have state, with different values in each, so an answer taken from the
    // wrong CPU can't pass by chance.
    VmCpuState* boot = vmCpuStateCreate(vm, kBootCpu, &pool);
    VmCpuState* other = vmCpuStateCreate(vm, kOtherCpu, &pool);
    ASSERT_NE(boot, nullptr);
    ASSERT_NE(other, nullptr);
    boot->emu.ss.base = 0x90000;
    // Only the low 16 bits may come back as CX: 0x12349000 gives 0x9000.
    boot->emu.regs.slot[kGuestRcx] = 0x12349000;
    other->emu.ss.base = 0x70000;
    other->emu.regs.slot[kGuestRcx] = 0x5000;
    const struct {
        u8 cpu;
        u64 ssBase;
        u16 cx;
        bool onBoot;
    } cases[] = {{kBootCpu, 0x90000, 0x9000, true}, {kOtherCpu, 0x70000, 0x5000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cpu);
        currentApicId = c.cpu;
        EXPECT_EQ(bios->callerSsBase(), c.ssBase);
        EXPECT_EQ(bios->callerCx(), c.cx);
        EXPECT_EQ(bios->onBootCpu(), c.onBoot);
        EmuCpu* mine = c.cpu == kBootCpu ? &boot->emu : &other->emu;
        EmuCpu* theirs = c.cpu == kBootCpu ? &other->emu : &boot->emu;
        // Both rings start empty on each pass, so an event left from the previous CPU can't
        // satisfy or spoil the checks. One dequeue followed by an empty ring proves that exactly
        // one event was queued, and the other ring that it went to the caller alone.
        emuEventRingReset(&mine->eventRing);
        emuEventRingReset(&theirs->eventRing);
        bios->queueEvent(kVbiosEvResume);
        EXPECT_EQ(emuDequeueEvent(&mine->eventRing), kVbiosEvResume);
        EXPECT_TRUE(emuEventRingEmpty(&mine->eventRing));
        EXPECT_TRUE(emuEventRingEmpty(&theirs->eventRing));
    }
    currentApicId = kBootCpu;
}

// The boot file of the runtime being booted (the watched one while a boot
// watchdog runs) selects the BIOS disk and partition; other locations none.
TEST_F(VmVbiosHostTest, BootSelectionIsTheBootedRuntimesBiosDiskLocation) {
    const struct {
        const char* name;
        u8 kind;
        u8 drive;
        u8 partition;
    } files[] = {
        {"(hd1,2)", kLocationBiosDisk, 1, 2},
        {"(hd3,0)", kLocationBiosDisk, 3, 0},
        {"guest.bin", kLocationModule, 255, 255},
        {"(DRIVE0,1)", kLocationDrive, 0, 1},
    };
    // Builds a linked list of four runtimes numbered 0 to 3, each with one image taken from the
    // table above.
    BootImage images[4] = {};
    RuntimeNode runtimes[4] = {};
    for (u32 m = 0; m < 4; ++m) {
        images[m].name = files[m].name;
        images[m].locationKind = files[m].kind;
        images[m].drive = files[m].drive;
        images[m].partition = files[m].partition;
        runtimes[m].number = m;
        runtimes[m].images = &images[m];
        runtimes[m].next = m + 1 < 4 ? &runtimes[m + 1] : nullptr;
    }
    os.bootFiles = &runtimes[0];
    // 0xFFFFFFFF means that no runtime is watched. With runtime 0 booted and runtime 1 watched,
    // the answer is (hd3,0), so the watched one wins. Runtime 2 is a module and runtime 3 a drive
    // with no look-up installed, and runtime 9 is not in the list; these give 255, 255 and an
    // empty name.
    const struct {
        u32 runtime;
        u32 watched;
        u8 drive;
        u8 partition;
        const char* name;
    } cases[] = {
        {0, 0xFFFFFFFF, 1, 2, "(hd1,2)"}, {0, 1, 3, 0, "(hd3,0)"},       {1, 0xFFFFFFFF, 3, 0, "(hd3,0)"},
        {2, 0xFFFFFFFF, 255, 255, ""},    {3, 0xFFFFFFFF, 255, 255, ""}, {9, 0xFFFFFFFF, 255, 255, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.runtime << " " << c.watched);
        ASSERT_NE(regWriteDword("/_CORE/02", "_OS_runtime", c.runtime), -1);
        ASSERT_NE(regWriteDword("/_CORE/02", "_boot_WD_runtime_ID", c.watched), -1);
        VbiosBootSelection selection;
        bios->bootSelection(&selection);
        EXPECT_EQ(selection.drive, c.drive);
        EXPECT_EQ(selection.partition, c.partition);
        EXPECT_STREQ(selection.name, c.name);
    }
    // The list lives on this test's stack while the OS record lasts until after TearDown, so the
    // pointer is dropped here.
    os.bootFiles = nullptr;
}

// A configured drive the storage sharing resolved is BIOS disk 0x80 with the
// configured partition, and the firmware's disks stay closed to the OS.
TEST_F(VmVbiosHostTest, AResolvedBootDriveIsDiskZeroAndClosesTheFirmwaresDisks) {
    BootImage image{};
    image.name = "(DRIVE99,99)";
    image.locationKind = kLocationDrive;
    // Drive 5 differs from the expected answer on purpose: the selection must report disk 0 for
    // the resolved drive, while partition 1 is passed through from the image.
    image.drive = 5;
    image.partition = 1;
    RuntimeNode runtime{};
    runtime.images = &image;
    os.bootFiles = &runtime;
    ASSERT_NE(regWriteDword("/_CORE/02", "_OS_runtime", 0), -1);
    ASSERT_NE(regWriteDword("/_CORE/02", "_boot_WD_runtime_ID", 0xFFFFFFFF), -1);
    // Static so that the captureless lambda below can name it.
    static DriveRecord drive{};
    vmSetBootDriveLookup([](u32 osNumber) -> DriveRecord* { return osNumber == 1 ? &drive : nullptr; });
    VbiosBootSelection selection;
    bios->bootSelection(&selection);
    EXPECT_EQ(selection.drive, 0u);
    EXPECT_EQ(selection.partition, 1u);
    EXPECT_STREQ(selection.name, "(DRIVE99,99)");
    // Sector 0 is readable when the boot file names a BIOS disk, so this refusal comes from the
    // resolved drive and not from a general rule about that sector.
    EXPECT_FALSE(bios->diskSectorsAllowed(0, 0, 1));
    EXPECT_FALSE(bios->diskWriteAllowed(0, 2048, 1));
    // The look-up is set through a free function and outlives the fixture's objects. Left in
    // place, it would make other tests see a configured drive.
    vmSetBootDriveLookup(nullptr);
    os.bootFiles = nullptr;
}

TEST_F(VmVbiosHostTest, RealDiskReachesTheMbrAndTheBootPartitionTheFirmwaresMbrGives) {
    BootImage image{};
    image.name = "(hd0,1)";
    image.locationKind = kLocationBiosDisk;
    image.drive = 0;
    image.partition = 1;
    RuntimeNode runtime{};
    runtime.images = &image;
    os.bootFiles = &runtime;
    ASSERT_NE(regWriteDword("/_CORE/02", "_OS_runtime", 0), -1);
    ASSERT_NE(regWriteDword("/_CORE/02", "_boot_WD_runtime_ID", 0xFFFFFFFF), -1);
    // Before sector 0 was read, only sector 0 itself.
    EXPECT_FALSE(bios->diskSectorsAllowed(0, 2048, 1));
    // The refused request must not mark an MBR read as pending. Only the permitted read of sector
    // 0 does, and learnBootPartition clears the mark again whether or not the read succeeded.
    EXPECT_FALSE(bios->mbrReadPending());
    EXPECT_TRUE(bios->diskSectorsAllowed(0, 0, 1));
    EXPECT_TRUE(bios->mbrReadPending());
    // A failed read teaches nothing.
    u8 mbr[512] = {};
    // Partition 1 is the second entry of the table at 0x1BE, hence the extra 16 bytes. Within an
    // entry, the start sector is at offset 8 and the sector count at 12. The partition therefore
    // covers sectors 2048 to 6143.
    const u32 start = 2048, sectors = 4096;
    memcpy(mbr + 0x1BE + 16 + 8, &start, 4);
    memcpy(mbr + 0x1BE + 16 + 12, &sectors, 4);
    // The boot signature closes the sector and marks it as a valid MBR.
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    bios->learnBootPartition(mbr, false);
    EXPECT_FALSE(bios->mbrReadPending());
    EXPECT_FALSE(bios->diskSectorsAllowed(0, 2048, 1));
    bios->learnBootPartition(mbr, true);
    // A request must lie wholly inside the partition. Two sectors from 6143 run past its end, and
    // two from 2047 begin before it. Two from sector 0 reach beyond the MBR. A count of zero is
    // refused, and so is ~0 with count 2, whose end would wrap round to 1 in 64 bits and look
    // small.
    const struct {
        u8 drive;
        u64 lba;
        u32 count;
        bool allowed;
    } cases[] = {
        {0, 2048, 1, true}, {0, 2048, 4096, true}, {0, 6143, 1, true},  {0, 6143, 2, false}, {0, 2047, 2, false},
        {0, 1, 1, false},   {0, 0, 2, false},      {1, 2048, 1, false}, {0, 2048, 0, false}, {0, ~0ull, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << u32{c.drive} << " " << c.lba << " " << c.count);
        EXPECT_EQ(bios->diskSectorsAllowed(c.drive, c.lba, c.count), c.allowed);
    }
    // A table entry starting at sector 0 would hand the partition table to the OS.
    const u32 zero = 0;
    memcpy(mbr + 0x1BE + 16 + 8, &zero, 4);
    // A fresh part is needed because the fixture's one has already learned the good partition. If
    // the entry at 0 with 4096 sectors were accepted, sector 1 would fall inside it and be
    // allowed.
    VmBiosPart other(vm, low, nullptr, nullptr, nullptr);
    other.learnBootPartition(mbr, true);
    EXPECT_FALSE(other.diskSectorsAllowed(0, 1, 1));
    os.bootFiles = nullptr;
}

TEST_F(VmVbiosHostTest, RealDiskWritesReachOnlyTheBootPartitionNeverTheMbr) {
    BootImage image{};
    image.name = "(hd0,1)";
    image.locationKind = kLocationBiosDisk;
    image.drive = 0;
    image.partition = 1;
    RuntimeNode runtime{};
    runtime.images = &image;
    os.bootFiles = &runtime;
    ASSERT_NE(regWriteDword("/_CORE/02", "_OS_runtime", 0), -1);
    ASSERT_NE(regWriteDword("/_CORE/02", "_boot_WD_runtime_ID", 0xFFFFFFFF), -1);
    // Not even before the MBR was read.
    EXPECT_FALSE(bios->diskWriteAllowed(0, 0, 1));
    EXPECT_FALSE(bios->mbrReadPending()) << "a refused write is no MBR read";
    u8 mbr[512] = {};
    const u32 start = 2048, sectors = 4096;
    memcpy(mbr + 0x1BE + 16 + 8, &start, 4);
    memcpy(mbr + 0x1BE + 16 + 12, &sectors, 4);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    bios->learnBootPartition(mbr, true);
    // Each request is checked for both directions. They differ only for the MBR; inside the
    // partition both are allowed, and for every other row both are refused.
    const struct {
        u8 drive;
        u64 lba;
        u32 count;
        bool read, write;
    } cases[] = {
        {0, 0, 1, true, false},  // the MBR: read to boot, never written
        {0, 2048, 1, true, true},   {0, 6143, 1, true, true},    {0, 2048, 4096, true, true},
        {0, 2047, 1, false, false}, {0, 6143, 2, false, false},  {1, 2048, 1, false, false},
        {0, 2048, 0, false, false}, {0, ~0ull, 2, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << u32{c.drive} << " " << c.lba << " " << c.count);
        EXPECT_EQ(bios->diskSectorsAllowed(c.drive, c.lba, c.count), c.read);
        EXPECT_EQ(bios->diskWriteAllowed(c.drive, c.lba, c.count), c.write);
    }
    os.bootFiles = nullptr;
}

TEST_F(VmVbiosHostTest, PciBiosAnswerIsTheHostsWhenItCarriesTheSignature) {
    const struct {
        PciBiosInfo info;
        // The signature is the edx value 0x20494350, which is "PCI " in little-endian byte order.
        // The second case has zero there and must be reported as absent.
        bool present;
    } cases[] = {{{0x00000100, 0x0210, 0x03, 0x20494350, 0xFD000}, true}, {{0x8100, 0, 0, 0, 0}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.present);
        pciSetBiosInfo(c.info);
        // The answer's order is eax, ebx, ecx, edx, edi. It is compared only when a PCI BIOS is
        // present.
        u32 regs[5] = {};
        EXPECT_EQ(bios->pciBios(regs), c.present);
        if (!c.present) continue;
        const u32 expected[5] = {c.info.eax, c.info.ebx, c.info.ecx, c.info.edx, c.info.edi};
        for (u32 i = 0; i < 5; ++i) EXPECT_EQ(regs[i], expected[i]) << i;
    }
    // Clears the host's answer, which is global state, so it doesn't reach later tests.
    pciSetBiosInfo(PciBiosInfo{});
}

// What the information block shows at start-up: the banner texts cut to 80
// characters, "quiet" from the boot command line or without a PC BIOS, and
// the OS's video_BIOS_mode.
TEST_F(VmVbiosHostTest, StartUpAnswersComeFromTheSystemAndTheOs) {
    // Twenty characters over the limit, so the cut at 80 shows.
    const std::string longText(100, 'v');
    vmSetBiosBanners(longText.c_str(), "Product", "Notice");
    char version[128], product[128], third[128];
    // Filling the buffers with a non-zero byte makes a missing terminator show up: the strings
    // compare equal only if banners() writes the closing zero itself.
    memset(version, 'x', sizeof version);
    memset(product, 'x', sizeof product);
    memset(third, 'x', sizeof third);
    bios->banners(version, product, third);
    EXPECT_EQ(std::string(version), std::string(80, 'v'));
    EXPECT_STREQ(product, "Product");
    EXPECT_STREQ(third, "Notice");
    vmSetBiosBanners(nullptr, nullptr, nullptr);

    // The last case has no "quiet" on its line and is still quiet, because no PC BIOS is present.
    const struct {
        const char* line;
        bool bios;
        bool quiet;
    } cases[] = {{"serial=0x3F8", true, false}, {"serial=0x3F8 quiet", true, true}, {"serial=0x3F8", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        bootParseOptions(c.line);
        biosSetPresent(c.bios);
        EXPECT_EQ(bios->quiet(), c.quiet);
    }
    // The BIOS flag and the parsed options are global, so both are put back after the loop.
    biosSetPresent(false);
    bootParseOptions("serial=0x3F8");

    mode.videoBiosMode = 3;
    EXPECT_EQ(bios->videoBiosMode(), 3u);
    u64 base = 0, size = 0;
    EXPECT_FALSE(bios->tbootArea(&base, &size));  // the simulated machine was not started by TBOOT
}

TEST_F(VmVbiosHostTest, FailedBootMarksTheOsStoppedClearsItsCommandAndStopsIt) {
    // A pending reboot command is planted first. Without it, the check that the command was
    // cleared could pass on a key that was never set.
    ASSERT_NE(regWriteDword("/_CORE/02", "_OS_cmd", kOsCmdReboot), -1);
    bios->bootFailedStop();
    EXPECT_EQ(coreKey("_OS_status"), kOsStatusStopped);
    EXPECT_EQ(coreKey("_OS_cmd"), kOsCmdNone);
    EXPECT_EQ(coreKey(kVmObsKey), kVmObsStopped);
    EXPECT_EQ(vm->stopping, 1u);
}

TEST_F(VmVbiosHostTest, OnlyOneVirtualBiosHoldsABootCpusHandOver) {
    EXPECT_TRUE(bios->ipiRegistered());
    EXPECT_EQ(vmBiosOfCpu(kBootCpu), bios);
    // A second part on the same boot CPU can be built, but it doesn't take over: the look-up by
    // CPU still finds the first part, and the vector's chain still holds one handler.
    VmBiosPart second(vm, low, nullptr, nullptr, nullptr);
    EXPECT_FALSE(second.ipiRegistered());
    EXPECT_EQ(vmBiosOfCpu(kBootCpu), bios);
    EXPECT_EQ(intChainLength(kVmVbiosIpiVector), 1u);
}

// The raise blocks every host vector at the CPU's own APIC; the restore puts
// back the priority found before, under which the boot CPU again takes the
// vector-60 hand-over. A second raise before the restore keeps the first
// priority found.
TEST_F(VmVbiosHostTest, RaisedTprIsRestoredToItsPriorValue) {
    // Priority class 2, the upper four bits. The local APIC holds back vectors whose class is not
    // above that of the TPR, so 0xFF holds back all of them and 0x20 lets classes 3 and up
    // through.
    constexpr u32 kPrior = 0x20;  // below vector 60's class
    apicSetTpr(kPrior);
    bios->raiseTpr();
    EXPECT_EQ(apicReadTpr(), 0xFFu);
    // If this second raise saved the priority again, it would save 0xFF, and the restore below
    // would leave the CPU blocked.
    bios->raiseTpr();
    EXPECT_EQ(apicReadTpr(), 0xFFu);
    bios->restoreTpr();
    EXPECT_EQ(apicReadTpr(), kPrior);
    bios->restoreTpr();
    EXPECT_EQ(apicReadTpr(), kPrior) << "a restore without a raise changes nothing";
    EXPECT_LT(apicReadTpr() >> 4, static_cast<u32>(kVmVbiosIpiVector >> 4));

    // The hand-over on the chain still serves a request the other CPU left.
    const intHandlerRecord* chain = intGetChain(kVmVbiosIpiVector);
    ASSERT_NE(chain, nullptr);
    ASSERT_NE(chain->routine, nullptr);
    EXPECT_EQ(chain->routine(nullptr, chain->argument), kHandlerHandled);

    // The part of an OS stopped inside a raised call gives the boot CPU back
    // its priority when it goes.
    bios->raiseTpr();
    delete bios;
    // TearDown deletes this pointer too, and deleting null does nothing.
    bios = nullptr;
    EXPECT_EQ(apicReadTpr(), kPrior);
    // The APIC's priority is not part of what TearDown resets.
    apicSetTpr(0);
}

// A boot disk on a configured drive: the virtual BIOS's INT 13h goes to the
// block layer's disk services with the OS's number, and the answer comes
// back in the guest's frame.
TEST_F(VmVbiosHostTest, TheBootDriveOfAConfiguredDriveAnswersIntThirteen) {
    EXPECT_FALSE(bios->hasDriveDisk()) << "no look-up: the firmware's disks";
    static DriveRecord drive{};
    // Static like the drive record, so the captureless lambda can store the OS number it was asked
    // for.
    static u32 askedFor = 0;
    drive.biosCylinders = 8;
    drive.chsHeads = 2;
    drive.chsSectorsPerTrack = 16;
    vmSetBootDriveLookup([](u32 osNumber) -> DriveRecord* {
        askedFor = osNumber;
        return osNumber == 1 ? &drive : nullptr;
    });
    EXPECT_TRUE(bios->hasDriveDisk());
    VbiosRegFrame f{};
    // Function 08h in AH asks for the drive parameters, and DL 80h names the first hard disk. ES
    // starts non-zero so that the zero expected afterwards must have been written by the service.
    f.eax = 0x0800;
    f.edx = 0x0080;
    f.es = 0x1111;
    ASSERT_TRUE(bios->driveDiskService(&f));
    EXPECT_EQ(askedFor, 1u);
    EXPECT_EQ(f.flags & kVbiosCf, 0);
    // The function returns highest numbers, not counts. Eight cylinders give 7 in CH and 16
    // sectors give 10h in CL, hence 0x0710. Two heads give 1 in DH, and DL holds the number of
    // drives, 1, hence 0x0101.
    EXPECT_EQ(f.ecx & 0xFFFF, 0x0710u);
    EXPECT_EQ(f.edx & 0xFFFF, 0x0101u);
    EXPECT_EQ(f.es, 0);
    f.eax = 0x9900;
    // The service still returns true for a function it doesn't know: the request was taken, and
    // the failure is reported to the guest through the carry flag.
    ASSERT_TRUE(bios->driveDiskService(&f));
    EXPECT_NE(f.flags & kVbiosCf, 0) << "an unknown function fails";
    vmSetBootDriveLookup(nullptr);
}

}  // namespace
