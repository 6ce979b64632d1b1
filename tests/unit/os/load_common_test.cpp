// The common part of the LOAD steps: the host memory reserved for a
// virtualized and for a watched OS, the configuration checks and guest
// features, devices taken from an OS and the virtual BIOS images.
#include "os/load_common.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpu/apic.h"
#include "cpu/cache_topology.h"
#include "memory/mem_reserve.h"
#include "memory/paging.h"
#include "os/ctrlmod.h"
#include "platform/bios_call.h"
#include "resources/pci_devices.h"
#include "tests/unit/memory/paging_hooks.h"
#include "tests/unit/os/os_mgmt_fixture.h"

namespace {

using namespace osmgmt;

// The two Intel records differ in the last flag alone. It decides whether the E1000 page and the
// page directory are expected: kIntelNoUg needs them, kIntelFull does not. kAmdNpt also has the
// flag false, yet its cases expect neither.
constexpr CpuSpec kIntelFull = {kCpuVendorIntel, true, true, true, kSigIntel6};
constexpr CpuSpec kIntelNoUg = {kCpuVendorIntel, true, true, false, kSigIntel6};
constexpr CpuSpec kAmdNpt = {kCpuVendorAmd, true, true, false, kSigFamily17};

constexpr u64 kMb = 0x100000;
// prepare leaves the RAM from kRamLow to kRamTop free, so reservations above 1 MB have to come
// from these 240 MB.
constexpr u64 kRamLow = 16 * kMb;
constexpr u64 kRamTop = 256 * kMb;
constexpr u64 kLocalApic = 0xFEE00000;
// Device BARs are placed from here in steps of 16 MB, far above kRamTop, so taking one cannot
// collide with free RAM.
constexpr u64 kBar = 0xE0000000;

using Keys = std::vector<std::pair<const char*, u32>>;

// The count lives in a global because the hook is a plain function without a context argument.
// commonReset sets it back to 0.
u32 diskFiles;
u32 oneOsDisks(const OsRecord*) { return diskFiles; }
// Says yes to any device, so in the device test the outcome depends on owner, vendor and BAR size
// alone.
bool genA(const PciDevice*) { return true; }
bool fixApplies(const OsRecord*) { return true; }
// An address for which prepare creates no range of its own, unlike the page at kLocalApic.
u32 unmarkedApicBase() { return 0xFED80000; }

// Each image is filled with its own byte, so a dword read back from the copy (0xF0F0F0F0 or
// 0xE0E0E0E0) tells which image landed there.
std::vector<u8> imageF000(kOsVbiosImageSize, 0xF0), imageE000(kOsVbiosImageSize, 0xE0);
u32 imageCalls;
// Hands out pointers to the static vectors and counts its calls, which lets a test prove that a
// second load does not fetch the images again.
bool vbiosImage(u32 segment, const u8** image, u32* size) {
    ++imageCalls;
    const std::vector<u8>& bytes = segment == 0xF000 ? imageF000 : imageE000;
    *image = bytes.data();
    *size = static_cast<u32>(bytes.size());
    return true;
}

// The CPU's part of the table pools' sizes, as start-up wires it.
const MemCpuHooks kPagingCpu = simCpuPagingHooks();

// Tests call prepare, change the mode record, registry keys or hooks where a case needs it, then
// call osApplyConfig and read the outcome from the mode record, the memory map and the serial log.
class OsCommonTest : public OsMgmtTest {
protected:
    void SetUp() override {
        OsMgmtTest::SetUp();
        commonReset();
        memSetCpuHooks(&kPagingCpu);
    }
    void TearDown() override {
        commonReset();
        OsMgmtTest::TearDown();
    }
    // Clears what outlives a single case: module state, the cache mode, the APIC routine and the
    // counters. Tests that loop over a table call it after restart() and before prepare, since
    // SetUp runs once per test and not once per case.
    void commonReset() {
        osCommonReset();
        ctrlModReset();
        catSetMode(0);
        apicSetRegisterBaseRoutine(nullptr);
        biosSetPresent(false);
        diskFiles = 0;
        imageCalls = 0;
    }

    // OS 1 (and a virtualized OS 2 when asked) on a machine whose free RAM is
    // 4 KB to 636 KB and 16 MB to 256 MB; the mode record of OS 1 evaluated.
    OsRecord* prepare(const CpuSpec& cpu, bool virtualized, u32 type, u32 cpus, Keys keys = {},
                      bool otherVirtualized = false) {
        // The CPU is chosen before the mode settings are evaluated below, because the expected
        // virtualization features depend on it.
        detectCpu(cpu);
        // VMX can be turned on only if the feature control register is locked with VMX allowed
        // outside SMX. Clearing the AMD register leaves SVM enabled. Both are written whatever the
        // vendor, so one set-up serves all CPU records.
        sim().setMsr(kMsrFeatureControl, kFeatureControlLock | kFeatureControlVmxOutsideSmx);
        sim().setMsr(kMsrVmCr, 0);
        // Entries are base, size and type, and the gaps between them are the free RAM. For
        // example, 0x9F000 + 0x61000 ends at 1 MB, which leaves 0x1000 to 0x9F000 free below it.
        memSetMap(makeList({{0, 0x1000, kMemTypeFirmware},
                            {0x9F000, 0x61000, kMemTypeFirmware},
                            {kMb, kRamLow - kMb, kMemTypeHypervisor},
                            {kRamTop, kMemTailSize - kRamTop, kMemTypeUnlisted}}));
        std::vector<u8> list;
        // CPUs are numbered from 1, so OS 1 owns CPUs 1 to cpus.
        for (u32 p = 1; p <= cpus; ++p) list.push_back(static_cast<u8>(p));
        std::vector<OsSpec> specs = {{1, virtualized, list, keys, 0}};
        // The second OS takes the next CPU: with cpus = 2 it gets CPU 3, and assign is then told
        // of 3 CPUs in all.
        if (otherVirtualized) specs.push_back({2, true, {static_cast<u8>(cpus + 1)}, {}, 0});
        assign(specs, cpus + (otherVirtualized ? 1 : 0));
        // The local APIC page, as its set-up marks it.
        EXPECT_EQ(memSetRangeOwner(kLocalApic, 0x1000, kMemTypeHypervisor, kMemAccessForNoOs), 0u);
        OsRecord* os = osFindById(1);
        // The type is set before the evaluation, so the mode record is built with it in place.
        // Bits of hardwareVirt that a case wants gone must be cleared after prepare returns and
        // before osApplyConfig runs.
        os->typeCode = type;
        EXPECT_EQ(osEvalModeSettings(os), 0u) << serialText();
        return os;
    }

    static const MemRange* node(u64 base) { return nodeAt(base); }
    // Gives 0 both for a missing range and for one of another type, so an expected size of 0 means
    // "not reserved". Base 0 also yields 0, because the map from prepare starts with a firmware
    // range there.
    static u32 privateSize(u64 base) {
        const MemRange* n = nodeAt(base);
        return n != nullptr && n->type == kMemTypePrivate ? static_cast<u32>(n->size) : 0;
    }
    // A missing entry gives 0xFF, so it cannot be mistaken for an entry that grants nothing, which
    // gives 0.
    static u8 accessOf(u64 base, u8 apicId) {
        const MemAccessEntry* e = memFindAccessEntry(memRangeAccessTable(base), apicId);
        return e != nullptr ? static_cast<u8>(e->access & kMemAccessAll) : 0xFF;
    }
    // Turns a pointer from the mode record into the address used in the memory map. The cast drops
    // the upper half, so it holds only for pointers below 4 GB; a null pointer becomes 0.
    static u32 addressOf(const void* pointer) { return static_cast<u32>(reinterpret_cast<uintptr_t>(pointer)); }
    bool logged(const std::string& text) { return serialText().find(text) != std::string::npos; }
};

// Each case is a full load on a fresh machine. The three branches below separate virtualized OSes,
// watched OSes (told by a nonzero msrMap) and a privileged OS that gets none of these areas.
TEST_F(OsCommonTest, ReservationsOfVirtualizedAndWatchedOses) {
    const struct {
        const char* what;
        CpuSpec cpu;
        bool virtualized;
        u32 type;
        u32 cpus;
        Keys keys;
        u8 clear204;  // taken away after the evaluation
        u32 workArea;
        bool pageDirectory;
        u32 ioBitmap;
        u32 msrMap;  // the watched OS's MSR area, mapped
        bool e1000;  // watched OS without unrestricted guest
        bool ioMapping;
        u32 trees;  // of the table pool
    } cases[] = {
        {"virtualized, Intel, unrestricted guest, 2 CPUs: a tree for the helper",
         kIntelFull,
         true,
         kOsTypeLinuxMultiboot,
         2,
         {},
         0,
         8 * kMb,
         false,
         0x2000,
         0,
         false,
         false,
         3},
        {"virtualized, Intel, no unrestricted guest: page directory",
         kIntelNoUg,
         true,
         kOsTypeLinuxMultiboot,
         1,
         {},
         0,
         6 * kMb,
         true,
         0x2000,
         0,
         false,
         false,
         1},
        {"virtualized without virtual MMU, 2 CPUs: shadow room, no pool",
         kIntelFull,
         true,
         kOsTypeLinuxMultiboot,
         2,
         {},
         kHardwareVirtVirtualMmu,
         16 * kMb,
         false,
         0x2000,
         0,
         false,
         false,
         0},
        {"virtualized, AMD: MSR map",
         kAmdNpt,
         true,
         kOsTypeLinuxMultiboot,
         1,
         {},
         0,
         6 * kMb,
         false,
         0x3000,
         0x2000,
         false,
         false,
         2},
        {"watched, Intel, no unrestricted guest",
         kIntelNoUg,
         false,
         kOsTypeQnx,
         1,
         {{"virtual_MMU", 1}},
         0,
         0,
         false,
         0,
         0x1000,
         true,
         false,
         1},
        {"watched, AMD, unrestricted guest and restricted_IO",
         kAmdNpt,
         false,
         kOsTypeQnx,
         2,
         {{"virtual_MMU", 1}, {"restricted_IO", 1}},
         0,
         0,
         false,
         0x3000,
         0x2000,
         false,
         true,
         2},
        {"watched, Intel, unrestricted guest without restricted_IO",
         kIntelFull,
         false,
         kOsTypeQnx,
         2,
         {{"virtual_MMU", 1}},
         0,
         0,
         false,
         0,
         0x1000,
         false,
         false,
         2},
        {"privileged without virtual MMU", kIntelFull, false, kOsTypeQnx, 2, {}, 0, 0, false, 0, 0, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new machine for each case: the ranges reserved by the previous one would otherwise
        // still be in the map and shift the results.
        restart();
        commonReset();
        OsRecord* os = prepare(c.cpu, c.virtualized, c.type, c.cpus, c.keys);
        OsModeRecord* r = os->modeRecord;
        // Removes a feature after the evaluation found it, which simulates hardware support that
        // turned out unusable. The cast is needed because ~ widens the byte to int.
        r->hardwareVirt = static_cast<u8>(r->hardwareVirt & ~c.clear204);
        ASSERT_EQ(osApplyConfig(os), 0u) << serialText();

        // The table expects 6 MB with one CPU and 8 MB with two. Without virtual MMU, two CPUs
        // need 16 MB because of the shadow room. Each size is checked in the record and again in
        // the map, so a record without a matching reservation fails.
        EXPECT_EQ(r->vmWorkAreaSize, c.workArea);
        EXPECT_EQ(privateSize(r->vmWorkArea), c.workArea);
        EXPECT_EQ(r->ioBitmapSize, c.ioBitmap);
        EXPECT_EQ(privateSize(r->ioBitmapBase), c.ioBitmap);
        EXPECT_EQ(r->msrMapSize, c.msrMap);
        EXPECT_EQ(privateSize(r->msrMap), c.msrMap);
        if (c.virtualized) {
            // Without unrestricted guest a virtualized OS uses the E1000 pointer for its page
            // directory, which the boot CPU may read and write but not execute.
            EXPECT_EQ(r->lowPageE1000 != nullptr, c.pageDirectory);
            if (c.pageDirectory)
                EXPECT_EQ(accessOf(addressOf(r->lowPageE1000), os->bootCpu), kMemAccessRead | kMemAccessWrite);
            // Both low areas must end at or below kOsLowAreaHigh. The + 1 turns the strict
            // comparison into one that still accepts an area ending exactly at the limit.
            for (u32 area : {r->lowArea1, r->lowArea2}) {
                ASSERT_NE(node(area), nullptr);
                EXPECT_EQ(node(area)->type, kMemTypeLoaderOwned);
                EXPECT_LT(area + kOsLowAreaSize, kOsLowAreaHigh + 1);
            }
            EXPECT_EQ(r->monitorPage, 0u);
        } else if (c.msrMap != 0) {
            // The watched OS: monitor page of all ones, per-CPU areas, the
            // page at guest E0000 and, without unrestricted guest, E1000.
            EXPECT_EQ(privateSize(r->monitorPage), kOsMonitorPageSize);
            // The first and last dwords stand for the whole page; the last one shows that the fill
            // reached the end.
            EXPECT_EQ(hwPhysRead32(r->monitorPage), 0xFFFFFFFFu);
            EXPECT_EQ(hwPhysRead32(r->monitorPage + kOsMonitorPageSize - 4), 0xFFFFFFFFu);
            // Every CPU of the OS has an area of its own, so the check covers all of them and not
            // just the boot CPU.
            for (u32 i = 0; i < c.cpus; ++i) {
                EXPECT_EQ(r->cpus[i].virtAreaSize, kOsCpuVirtAreaSize);
                EXPECT_EQ(privateSize(addressOf(r->cpus[i].virtArea)), kOsCpuVirtAreaSize);
            }
            EXPECT_EQ(r->e0000GuestAddress, kOsGuestE0000);
            EXPECT_EQ(accessOf(addressOf(r->lowPageE0000), os->bootCpu), kMemAccessAll);
            // The second-level tables map the host page at the guest address.
            ASSERT_NE(node(addressOf(r->lowPageE0000)), nullptr);
            EXPECT_EQ(node(addressOf(r->lowPageE0000))->guestAddress, kOsGuestE0000);
            // Bit 0 of CR0 is protection enable: the stored start value must already be in
            // protected mode.
            EXPECT_EQ(r->cr0 & 1u, 1u);
            EXPECT_EQ(r->lowPageE1000 != nullptr, c.e1000);
            EXPECT_EQ(r->e1000GuestAddress, c.e1000 ? kOsGuestE1000 : 0u);
            if (c.e1000) EXPECT_EQ(node(addressOf(r->lowPageE1000))->guestAddress, kOsGuestE1000);
            // The mapping is expected only with restricted_IO. Otherwise the pointer is null,
            // addressOf gives 0 and privateSize reports 0.
            EXPECT_EQ(privateSize(addressOf(r->ioBitmapMapping)), c.ioMapping ? kOsIoMappingSize : 0u);
        } else {
            // A privileged OS without virtual MMU runs with no monitor around it, so none of the
            // pages and per-CPU areas may exist.
            EXPECT_EQ(r->monitorPage, 0u);
            EXPECT_EQ(r->lowPageE0000, nullptr);
            EXPECT_EQ(r->cpus[0].virtAreaSize, 0u);
        }

        const MemIdentityPoolInfo* info = memGetIdentityPoolInfo();
        const bool large = c.cpu.vendor == kCpuVendorAmd;  // the simulated EPT has no 2 MB pages
        // The pool is a number of trees times the size of one identity-mapping tree. A watched
        // Intel OS with 2 CPUs, for instance, needs 2 * size4K, and the AMD one 2 * size2M.
        const u64 trees = c.trees * (large ? info->size2M : info->size4K);
        // The helper adds one tree to the one per CPU, and only with unrestricted guest: 2 CPUs
        // give 3 trees, AMD with one CPU gives 2, and Intel without unrestricted guest stays at 1.
        const bool helperTree = c.virtualized && c.trees != 0 &&
                                (r->hardwareVirt & kHardwareVirtUnrestrictedGuest) != 0;
        if (helperTree) {
            // The helper's tree maps every range below 4 GB: two table pages
            // more per range of the map.
            EXPECT_GT(r->tablePoolSize, trees);
            // The surplus over the plain trees depends on how many ranges the map holds, so the
            // test checks only that it is a multiple of 0x2000, two 4 KB pages.
            EXPECT_EQ((r->tablePoolSize - trees) % 0x2000, 0u);
        } else {
            EXPECT_EQ(r->tablePoolSize, trees);
        }
        if (c.trees != 0) {
            EXPECT_EQ(privateSize(r->tablePoolBase), r->tablePoolSize);
            MemPagePoolHeader header{};
            hwPhysRead(r->tablePoolBase, &header, sizeof(header));
            // The pool's first page holds the header, so a fresh pool has one free page fewer than
            // its size suggests: 16 pages would give 15 free.
            EXPECT_EQ(header.free, r->tablePoolSize / 4096 - 1);
        }
        EXPECT_EQ(os->graphics, c.virtualized ? 1 : 0);
    }
}

// A relocated kernel linked over the monitor's low pages has them moved:
// the second-level tables then map the same host pages at the new guest
// addresses, E1000 right behind E0000.
TEST_F(OsCommonTest, TheMonitorsLowPagesMoveToTheGuestAddressGiven) {
    // This CPU is needed because the E1000 page exists only without unrestricted guest; with
    // kIntelFull there would be no second page to move.
    OsRecord* os = prepare(kIntelNoUg, false, kOsTypeQnx, 1, {{"virtual_MMU", 1}});
    OsModeRecord* r = os->modeRecord;
    ASSERT_EQ(osApplyConfig(os), 0u) << serialText();
    ASSERT_EQ(r->e1000GuestAddress, kOsGuestE1000);
    osMoveMonitorPages(os, 0x4000);
    EXPECT_EQ(r->e0000GuestAddress, 0x4000u);
    EXPECT_EQ(r->e1000GuestAddress, 0x5000u);
    // The nodes are found through the unchanged host pointers, which proves that the move altered
    // the guest address and not the page itself.
    EXPECT_EQ(node(addressOf(r->lowPageE0000))->guestAddress, 0x4000u);
    EXPECT_EQ(node(addressOf(r->lowPageE1000))->guestAddress, 0x5000u);
}

// Each case must fail with the same error code, so the message is what tells which check refused
// the configuration.
TEST_F(OsCommonTest, RefusedConfigurations) {
    const struct {
        const char* what;
        CpuSpec cpu;
        bool virtualized;
        u32 type;
        Keys keys;
        u8 clear204;
        bool readOnlyPartition;
        bool nothingReserved;  // the control modules come first for a privileged OS
        const char* message;
    } cases[] = {
        {"virtualized with restricted_IO 0",
         kIntelFull,
         true,
         kOsTypeLinuxMultiboot,
         {{"restricted_IO", 0}},
         0,
         false,
         true,
         "/OS/1 Key \"restricted_IO\" is not valid in Virtualized Mode.\n"},
        {"restricted_IO without virtual MMU",
         kIntelFull,
         false,
         kOsTypeQnx,
         {{"restricted_IO", 1}},
         0,
         false,
         false,
         "/OS/1 Key \"restricted_IO\" cannot be configured without \"virtual_MMU\".\n"},
        {"EFI guest with EPT not usable",
         kIntelFull,
         true,
         kOsTypeEfi,
         {},
         kHardwareVirtVirtualMmu,
         false,
         true,
         "64-bit processor with EPT/NPT support is required for this operating system.\n"},
        {"read-only partition without second-level paging",
         kIntelFull,
         false,
         kOsTypeQnx,
         {},
         0,
         true,
         true,
         "/OS/1 has read-only permission for /SHM/3 which is not possible because\nEPT/NPT is not used for this OS.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        commonReset();
        OsRecord* os = prepare(c.cpu, c.virtualized, c.type, 1, c.keys);
        if (c.readOnlyPartition) {
            putDword("/SYSTEM", "security_level", 1);
            // Partition 3 is in the read list but missing from the write list, which makes it
            // read-only for OS 1. That is the partition named in the expected message.
            const u8 reads[] = {2, 3}, writes[] = {2};
            ASSERT_NE(regWriteBinary("/OS/1", "SHM_read_permission", reads, 2), -1);
            ASSERT_NE(regWriteBinary("/OS/1", "SHM_write_permission", writes, 1), -1);
        }
        os->modeRecord->hardwareVirt = static_cast<u8>(os->modeRecord->hardwareVirt & ~c.clear204);
        // Taken after prepare, so ranges that the set-up itself created do not count as
        // reservations of the refused load.
        const std::vector<Range> before = rangesOf(memGetMap());
        EXPECT_EQ(osApplyConfig(os), kErrOsCommonConfig);
        EXPECT_TRUE(logged(c.message)) << serialText();
        // The map must be unchanged where the check comes before any reservation. The remaining
        // case, restricted_IO without virtual MMU, is refused later, so its map is not compared.
        if (c.nothingReserved) EXPECT_EQ(rangesOf(memGetMap()), before);
    }
}

TEST_F(OsCommonTest, CachePartitioningNeedsVirtualMmuOnAPrivilegedOs) {
    for (u8 mode : {kCatModeCpuPartitioning, kCatModePercent}) {
        restart();
        commonReset();
        OsRecord* os = prepare(kIntelFull, false, kOsTypeQnx, 1);
        // The mode has to follow commonReset, which sets it back to 0. Each of the two modes has a
        // message of its own.
        catSetMode(mode);
        EXPECT_EQ(osApplyConfig(os), 81u);
        EXPECT_TRUE(
            logged(mode == kCatModeCpuPartitioning
                       ? "CPU resource partitioning is configured but \"virtual_MMU\" is not configured for OS1 .\n"
                       : "Cache allocation is configured for OS1 but \"virtual_MMU\" is not configured.\n"))
            << serialText();
    }
    // The counterpart: the same partitioning mode is accepted once virtual_MMU is configured, so
    // the refusals above come from the missing key.
    restart();
    commonReset();
    OsRecord* os = prepare(kIntelFull, false, kOsTypeQnx, 1, {{"virtual_MMU", 1}});
    catSetMode(kCatModeCpuPartitioning);
    EXPECT_EQ(osApplyConfig(os), 0u) << serialText();
}

// The checks build on one another: virtual MMU, then restricted_IO, then a virtualized OS on the
// machine. Each refused case satisfies the earlier conditions and misses the next one.
TEST_F(OsCommonTest, VirtualDiskFilesNeedVirtualMmuRestrictedIoAndAVirtualizedOs) {
    const struct {
        const char* what;
        CpuSpec cpu;
        bool virtualized;
        Keys keys;
        // Adds OS 2 in virtualized mode. The last case needs none, because there OS 1 is itself
        // the virtualized OS.
        bool otherVirtualized;
        u32 error;
        u8 cpuDevicePolicy;
        const char* message;
    } cases[] = {
        {"Intel, privileged without virtual MMU",
         kIntelFull,
         false,
         {},
         true,
         81,
         0,
         "Virtual disk access cannot be activated.\nPlease configure virtual_MMU mode for OS1.\n"},
        {"AMD, privileged without virtual MMU",
         kAmdNpt,
         false,
         {},
         true,
         81,
         0,
         "Virtual disk access cannot be activated.\nPlease configure virtual_MMU for OS1.\n"},
        {"without restricted_IO",
         kIntelFull,
         false,
         {{"virtual_MMU", 1}},
         true,
         81,
         0,
         "Please configure restricted_IO mode for OS1.\n"},
        {"no virtualized OS",
         kIntelFull,
         false,
         {{"virtual_MMU", 1}, {"restricted_IO", 1}},
         false,
         81,
         0,
         "No OS configured in virtualized mode.\n"},
        {"privileged, all present: buffers",
         kIntelFull,
         false,
         {{"virtual_MMU", 1}, {"restricted_IO", 1}},
         true,
         0,
         kCpuDevicePolicyDiskPrivileged,
         nullptr},
        {"virtualized", kAmdNpt, true, {}, false, 0, kCpuDevicePolicyDiskVirtualized, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        commonReset();
        OsRecord* os = prepare(c.cpu, c.virtualized, c.virtualized ? kOsTypeLinuxMultiboot : kOsTypeQnx, 1, c.keys,
                               c.otherVirtualized);
        diskFiles = 3;
        // The braces leave the other hooks null; only the number of disk files is supplied.
        OsCommonHooks s{};
        s.diskFileCount = oneOsDisks;
        osSetCommonHooks(&s);
        EXPECT_EQ(osApplyConfig(os), c.error) << serialText();
        // The mask keeps both disk bits and drops the rest, so the test also fails if the wrong
        // one of the two is set.
        EXPECT_EQ(os->modeRecord->cpuDevicePolicy & (kCpuDevicePolicyDiskPrivileged | kCpuDevicePolicyDiskVirtualized),
                  c.cpuDevicePolicy);
        if (c.message != nullptr) EXPECT_TRUE(logged(c.message)) << serialText();
        if (c.cpuDevicePolicy == kCpuDevicePolicyDiskPrivileged) {
            const OsModeRecord* r = os->modeRecord;
            EXPECT_EQ(r->virtualDiskUnit, kOsVirtualDiskUnit);
            // One buffer unit per disk file, with diskFiles set to 3 above.
            EXPECT_EQ(privateSize(r->virtualDiskArea), 3 * kOsVirtualDiskUnit);
            EXPECT_GE(r->virtualDiskArea, kOsVirtualDiskLow);
        }
    }
}

TEST_F(OsCommonTest, VirtualComToLogPort) {
    const struct {
        const char* what;
        bool virtualized;
        Keys keys;
        u32 port;
        // 0 stands for an ignored key and serves as the expected answer for the registry and port
        // checks below.
        u16 stored;
        const char* message;
    } cases[] = {
        {"0xFFFA is accepted",
         false,
         {{"virtual_MMU", 1}, {"restricted_IO", 1}},
         0xFFFA,
         0xFFFA,
         "/OS/1 Virtual COM-to-log port 0xFFFA\n"},
        {"0xFFFB is refused",
         false,
         {{"virtual_MMU", 1}, {"restricted_IO", 1}},
         0xFFFB,
         0,
         "Value for \"virtual_COM-to-log_port\" must be less than 0xFFFB. Ignored.\n"},
        {"needs restricted_IO",
         false,
         {{"virtual_MMU", 1}},
         0x3F8,
         0,
         "Key \"virtual_COM-to-log_port\" requires \"restricted_IO\" and \"virtual_MMU\". Ignored.\n"},
        {"not for a virtualized OS",
         true,
         {},
         0x3F8,
         0,
         "Key \"virtual_COM-to-log_port\" is not supported in Virtualized Mode. Ignored.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        commonReset();
        // A copy, because the table is const and the port key is added to each case's own keys.
        Keys keys = c.keys;
        keys.push_back({"virtual_COM-to-log_port", c.port});
        OsRecord* os = prepare(kIntelFull, c.virtualized, c.virtualized ? kOsTypeLinuxMultiboot : kOsTypeQnx, 1, keys);
        // A bad port is no reason to stop the load: the key is dropped with a message and the call
        // still succeeds.
        ASSERT_EQ(osApplyConfig(os), 0u) << serialText();
        EXPECT_EQ(os->modeRecord->comToLogPort, c.stored);
        EXPECT_TRUE(logged(c.message)) << serialText();
        // An ignored key is deleted, so the port check answers no.
        EXPECT_EQ(regExists("/OS/1", "virtual_COM-to-log_port"), c.stored != 0);
        EXPECT_EQ(osVirtualComToLogPort(static_cast<u16>(c.port), 1), c.stored != 0);
    }
}

// Two bits are set without any key: no write combining and GPU power management taken. Hence
// disable_WC 0 and allow_GPU_PM 1 remove bits, while the other keys add some. On AMD the write
// combining bit is absent from the start.
TEST_F(OsCommonTest, GuestFeatureKeysOfAVirtualizedOs) {
    const struct {
        const char* what;
        CpuSpec cpu;
        Keys keys;
        u8 cpuDevicePolicy;
        // The mask holds family and model in its two bytes: 0x62F is logged as 06_2FH. A refused
        // mask leaves 0.
        u32 cpuidMask;
        std::vector<const char*> messages;
    } cases[] = {
        {"Intel defaults: WC disabled, GPU PM taken",
         kIntelFull,
         {},
         kCpuDevicePolicyNoWriteCombining | kCpuDevicePolicyGpuPmTaken,
         0,
         {}},
        {"Intel, every key",
         kIntelFull,
         {{"real_CPU_name", 1},
          {"CPUID_mode", 1},
          {"CPUID_mask", 0x62F},
          {"allow_WBINVD", 1},
          {"disable_WC", 0},
          {"allow_GPU_PM", 1}},
         kCpuDevicePolicyRealCpuName | kCpuDevicePolicyCpuidMode | kCpuDevicePolicyWbinvd,
         0x62F,
         {"/OS/1 Limiting CPU to ID 06_2FH\n", "/OS/1 WBINVD allowed\n", "/OS/1 WC allowed\n",
          "/OS/1 GPU PM allowed\n"}},
        {"AMD: CPUID_mask and disable_WC refused",
         kAmdNpt,
         {{"CPUID_mask", 0x62F}, {"disable_WC", 1}, {"allow_GPU_PM", 0}},
         kCpuDevicePolicyGpuPmTaken,
         0,
         {"/OS/1 Value for Key \"CPUID_mask\" 0x062F is not supported. Ignoring Key.\n",
          "/OS/1 Setting for \"disable_WC\" is not valid. Ignoring Key.\n", "/OS/1 GPU PM not allowed\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        commonReset();
        OsRecord* os = prepare(c.cpu, true, kOsTypeLinuxMultiboot, 1, c.keys);
        ASSERT_EQ(osApplyConfig(os), 0u) << serialText();
        // Compares the whole value and not single bits, so an unexpected extra policy also fails.
        EXPECT_EQ(os->modeRecord->cpuDevicePolicy, c.cpuDevicePolicy);
        EXPECT_EQ(os->modeRecord->cpuidMask, c.cpuidMask);
        for (const char* m : c.messages) EXPECT_TRUE(logged(m)) << m << serialText();
    }
}

TEST_F(OsCommonTest, PrivilegedFeaturesAreFixedAndFlagsFollowTheSystem) {
    OsRecord* os = prepare(kIntelFull, false, kOsTypeQnx, 1,
                           {{"real_CPU_name", 0},
                            {"allow_WBINVD", 1},
                            {"allow_GPU_PM", 1},
                            {"graphics_enable", 1},
                            {"default_shutdown_action", 5},
                            {"default_reboot_action", 7}});
    ASSERT_EQ(osApplyConfig(os), 0u) << serialText();
    // Both policies are fixed for a privileged OS. real_CPU_name 0 contradicts them and is
    // refused, while allow_WBINVD 1 agrees and passes without a message.
    EXPECT_EQ(os->modeRecord->cpuDevicePolicy, kCpuDevicePolicyRealCpuName | kCpuDevicePolicyWbinvd);
    EXPECT_TRUE(logged("/OS/1 Setting for \"real_CPU_name\" is not valid. Ignoring Key.\n"));
    EXPECT_TRUE(logged("/OS/1 Setting for \"allow_GPU_PM\" is not valid. Ignoring Key.\n"));
    EXPECT_FALSE(logged("\"allow_WBINVD\" is not valid"));
    EXPECT_TRUE(logged("/OS/1 system turn-off on shutdown configured\n"));
    EXPECT_FALSE(logged("on reboot configured"));  // 7 is no action
    // Switched on by the key; a privileged OS without it has graphics 0.
    EXPECT_EQ(os->graphics, 1);
    EXPECT_NE(ctrlModGetState().size32, 0u);  // the control modules are in memory

    restart();
    commonReset();
    // The record must be fetched again, since restart() has replaced the machine. Here the key
    // turns off the graphics that a virtualized OS has by default.
    os = prepare(kIntelFull, true, kOsTypeLinuxMultiboot, 1, {{"graphics_enable", 0}});
    // Written after prepare, so the flag has to be picked up by osApplyConfig. Its message starts
    // with a capital S, unlike the one for the shutdown action above, and the search is
    // case-sensitive.
    putDword("/SYSTEM", "turn_off", 1);
    ASSERT_EQ(osApplyConfig(os), 0u) << serialText();
    EXPECT_EQ(os->graphics, 0);
    EXPECT_EQ(os->turnOff, 1);
    EXPECT_TRUE(logged("/OS/1 System turn-off on shutdown configured\n"));
}

TEST_F(OsCommonTest, WatchedOsGetsItsLocalApicAndAMissingRangeStopsTheCpu) {
    OsRecord* os = prepare(kIntelFull, false, kOsTypeQnx, 1);
    // The page has an entry for this CPU that grants nothing, the state left by kMemAccessForNoOs.
    // The load must then add read and write, without execute.
    EXPECT_EQ(accessOf(kLocalApic, os->bootCpu), 0);
    ASSERT_EQ(osApplyConfig(os), 0u) << serialText();
    EXPECT_EQ(accessOf(kLocalApic, os->bootCpu), kMemAccessRead | kMemAccessWrite);

    restart();
    commonReset();
    os = prepare(kIntelFull, false, kOsTypeQnx, 1);
    // Set after prepare, so the APIC is now reported at an address that has no range to change.
    apicSetRegisterBaseRoutine(unmarkedApicBase);
    // The simulation reports a stopped CPU as an exception, which is how the test can observe a
    // halt.
    EXPECT_THROW(osApplyConfig(os), SimHalted);
}

TEST_F(OsCommonTest, SecondLoadOnlyReloadsTheVirtualBios) {
    OsCommonHooks s{};
    s.vbiosImage = vbiosImage;
    OsRecord* os = prepare(kIntelFull, true, kOsTypeLinux, 1);
    osSetCommonHooks(&s);
    ASSERT_EQ(osApplyConfig(os), 0u) << serialText();
    // A full copy of the record, compared byte by byte after the second load to show that nothing
    // in it was written.
    const OsModeRecord first = *os->modeRecord;
    EXPECT_EQ(first.guestKind & kGuestKindBiosGuest, kGuestKindBiosGuest);
    const MemRange* low = node(first.biosLowMemory);
    ASSERT_NE(low, nullptr);
    // Memory for an OS carries a type derived from its boot CPU, which is also how memFreeOsRanges
    // finds it below.
    EXPECT_EQ(low->type, kMemTypeOsUseFirst + os->bootCpu);
    EXPECT_EQ(low->size, kOsBiosLowMemorySize);

    u32 size = 0;
    const u32 f000 = osVbiosImageF000(&size);
    EXPECT_EQ(size, kOsVbiosImageSize);
    // 0x11000 is 17 pages, so the image is larger than 64 KB and its last page is reserved in
    // full.
    EXPECT_EQ(privateSize(f000), 0x11000u);  // rounded up to pages
    const u32 e000 = osVbiosImageE000(&size);
    // The last dword of one image and the first of the other show that the copy reaches the end
    // and that the two do not overwrite each other.
    EXPECT_EQ(hwPhysRead32(f000 + kOsVbiosImageSize - 4), 0xF0F0F0F0u);
    EXPECT_EQ(hwPhysRead32(e000), 0xE0E0E0E0u);
    EXPECT_EQ(imageCalls, 2u);

    // A runtime switch: changed keys are not read, nothing new is reserved,
    // the images are not copied again.
    os->bootCount = 1;
    putDword("/OS/1", "allow_WBINVD", 1);
    // A virtualized OS with restricted_IO 0 is refused on a first load, so success here proves
    // that the key is not read.
    putDword("/OS/1", "restricted_IO", 0);
    const std::vector<Range> before = rangesOf(memGetMap());
    ASSERT_EQ(osApplyConfig(os), 0u) << serialText();
    EXPECT_EQ(std::memcmp(os->modeRecord, &first, sizeof(first)), 0);
    EXPECT_EQ(rangesOf(memGetMap()), before);
    EXPECT_EQ(imageCalls, 2u);

    // After the OS's memory was given back the region is reserved again.
    memFreeOsRanges(os->bootCpu);
    // The boot count is still 1, so this is again a later load: the missing region alone must
    // cause the new reservation.
    ASSERT_EQ(osApplyConfig(os), 0u);
    EXPECT_EQ(node(os->modeRecord->biosLowMemory)->type, kMemTypeOsUseFirst + os->bootCpu);
}

TEST_F(OsCommonTest, LowAreasFallBackToTheHeapWhenLowMemoryIsFull) {
    OsRecord* os = prepare(kIntelFull, true, kOsTypeLinuxMultiboot, 1);
    u64 taken = 0;
    // Takes 0x9E000 bytes from 0x1000 to 0x9F000, which is all free memory below 1 MB. The low
    // areas then have to come from elsewhere.
    ASSERT_EQ(memReserveRange(0x1000, 0x9F000, 0x9E000, kMemPageOrder, kMemTypeHypervisor, kMemBottomUp, &taken), 0u);
    ASSERT_EQ(osApplyConfig(os), 0u) << serialText();
    for (u32 area : {os->modeRecord->lowArea1, os->modeRecord->lowArea2}) {
        // The fallback may pick any place, so only the basic rules are checked: both areas exist,
        // start on a page and differ.
        EXPECT_NE(area, 0u);
        EXPECT_EQ(area % 4096, 0u);
    }
    EXPECT_NE(os->modeRecord->lowArea1, os->modeRecord->lowArea2);
}

// ---- Devices taken from an OS ----------------------------------------------------

class OsCommonDeviceTest : public OsCommonTest {
protected:
    // Creates an empty table before the base class cleans up, so the devices added here do not
    // reach a later test.
    void TearDown() override {
        pciTableCreate();
        OsCommonTest::TearDown();
    }
    // The index gives both the device number and the BAR address, so devices with different
    // indexes do not overlap: index 2 lies at 0xE2000000.
    static PciDevice device(u16 vendor, u16 id, u8 baseClass, u8 owner, u64 barSize, u32 index) {
        PciDevice d{};
        d.device = static_cast<u8>(index);
        // The first configuration dword holds the vendor in the lower half and the device ID in
        // the upper: 0x8086 and 0x0F41 give 0x0F418086.
        d.setCfg32(0, static_cast<u32>(id) << 16 | vendor);
        // Offset 0x0B is the base class: 3 is a display controller, 0x0C a serial bus controller.
        d.config[0x0B] = baseClass;
        d.owner = owner;
        d.barValue[0] = static_cast<u32>(kBar + index * 0x1000000);
        d.barSize[0] = static_cast<u32>(barSize);
        return d;
    }
    static u64 barOf(u32 index) { return kBar + index * 0x1000000; }
};

// The first and third devices should lose memory. The others each change one condition (owner, BAR
// size or vendor) and must stay untouched.
TEST_F(OsCommonDeviceTest, I2cBarAndGpuPowerRegistersAreTakenOnlyFromTheirOwner) {
    OsRecord* os = prepare(kIntelFull, true, kOsTypeLinuxMultiboot, 1);
    const u8 me = os->bootCpu;
    ASSERT_EQ(pciTableCreate(), 0u);
    const PciDevice devices[] = {
        device(0x8086, 0x0F41, 0x0C, me, 0x1000, 0),         // the I2C controller: BAR 0 taken
        device(0x8086, 0x0F41, 0x0C, apicOf(2), 0x1000, 1),  // another OS's
        device(0x8086, 0x1234, 3, me, 0x1000000, 2),         // GPU: its power page taken
        device(0x8086, 0x1234, 3, me, 0x40000, 3),           // BAR 0 too small
        device(0x10DE, 0x1234, 3, me, 0x1000000, 4),         // not made by Intel
    };
    for (const PciDevice& d : devices) ASSERT_EQ(pciTableAppend(d), 0u);
    OsCommonHooks s{};
    s.i2cResetFix = fixApplies;
    s.gpuIsGenA = genA;
    osSetCommonHooks(&s);
    ASSERT_EQ(osApplyConfig(os), 0u) << serialText();

    // Looks for the range that contains an address, since an untouched BAR lies inside a larger
    // range and has no node starting at its base. An address outside all ranges gives 0.
    auto typeAt = [](u64 base) {
        const MemRange* n = memFindContaining(memGetMap(), base, base + 1);
        return n != nullptr ? n->type : 0u;
    };
    EXPECT_EQ(typeAt(barOf(0)), kMemTypeFirmware);
    EXPECT_EQ(node(barOf(0))->size, 0x1000u);
    EXPECT_EQ(typeAt(barOf(1)), kMemTypeUnlisted);
    // Only a page inside the GPU's BAR is taken, so the start of the BAR keeps its type while the
    // page at 0xE2045000 changes.
    EXPECT_EQ(typeAt(barOf(2)), kMemTypeUnlisted);
    EXPECT_EQ(typeAt(barOf(2) + 0x45000), kMemTypeFirmware);
    EXPECT_EQ(node(barOf(2) + 0x45000)->size, 0x1000u);
    // This BAR is 0x40000 bytes long and ends before offset 0x45000, so there is no power page to
    // take.
    EXPECT_EQ(typeAt(barOf(3) + 0x45000), kMemTypeUnlisted);
    EXPECT_EQ(typeAt(barOf(4) + 0x45000), kMemTypeUnlisted);
    EXPECT_TRUE(logged("vmInterceptI2CBarAccessCb: memory reserved\n"));

    // A BAR in free RAM cannot be taken: the error comes first.
    sim().clearPortLog();
    PciDevice inRam = devices[0];
    // 128 MB lies in the free RAM between 16 MB and 256 MB. The log was cleared first, so the two
    // lines below must both come from this call.
    inRam.barValue[0] = 0x8000000;
    EXPECT_TRUE(vmInterceptI2CBarAccessCb(&inRam, os));
    EXPECT_TRUE(
        logged("vmInterceptI2CBarAccessCb: function memMapRequestReserved() returned ERROR 22\n"
               "vmInterceptI2CBarAccessCb: memory reserved\n"))
        << serialText();
}

// Runs once with an Intel display and once with another vendor's. The second device is foreign in
// both rounds but belongs to another OS, so the first round also shows that it does not count.
TEST_F(OsCommonDeviceTest, EfiGuestLosesItsFramebufferFlagToAForeignDisplay) {
    for (u16 vendor : {0x8086, 0x1002}) {
        restart();
        commonReset();
        OsRecord* os = prepare(kIntelFull, true, kOsTypeEfi, 1);
        ASSERT_EQ(pciTableCreate(), 0u);
        ASSERT_EQ(pciTableAppend(device(vendor, 0x1234, 3, os->bootCpu, 0x1000, 0)), 0u);
        ASSERT_EQ(pciTableAppend(device(0x1002, 0x1234, 3, apicOf(2), 0x1000, 1)), 0u);  // another OS's
        ASSERT_EQ(osApplyConfig(os), 0u) << serialText();
        EXPECT_EQ(os->modeRecord->guestKind & kGuestKindEfiGuest, kGuestKindEfiGuest);
        // The long virtual MMU flag survives only with the Intel display; the EFI guest flag
        // itself stays in both rounds.
        EXPECT_EQ(os->modeRecord->guestKind & kGuestKindEfiLongVmmu, vendor == 0x8086 ? kGuestKindEfiLongVmmu : 0);
        EXPECT_EQ(os->modeRecord->guestKind & kGuestKindBiosGuest, 0);
    }
}

}  // namespace
