// The helper machine for BIOS calls: its OS record and mode record, its low
// areas, and the settings it takes over from the guest started last.
#include "os/helper_machine.h"

#include <gtest/gtest.h>

#include <vector>

#include "memory/mem_reserve.h"
#include "tests/unit/os/os_mgmt_fixture.h"

namespace {

using namespace osmgmt;

// Checks the helper machine in two steps: bootVmCreate adds its OS record, mode record and memory
// areas next to an existing guest, and bootVmCopySettings later carries chosen settings over from
// a guest's mode record. The fixture's prepare sets up the CPU vendor, the memory map and two
// OSes, and returns the one the helper serves. A hook replaces the builder of the guest's physical
// map and logs its calls. Copying has an effect only once the helper exists, and the hook must be
// set before a copy that is to build a tree.
constexpr u64 kMb = 0x100000;
constexpr u64 kRamTop = 64 * kMb;

struct TreeCall {
    u8 apicId, large, capability;
    u32 poolSize;  // the helper's pool the tree is built in
};
std::vector<TreeCall> treeCalls;
u64 buildTree(u8 apicId, u8 large, u8 capability) {
    // Reads the pool size from the helper's live record at the moment of the call, which shows
    // whether the pool was set before the tree was built.
    treeCalls.push_back({apicId, large, capability, osFindById(kOsHelperMachine)->modeRecord->tablePoolSize});
    return 0xBEEF000;
}
const HelperMachineHooks kServices = [] {
    HelperMachineHooks s{};
    s.buildGuestPhysMap = buildTree;
    return s;
}();

class HelperMachineTest : public OsMgmtTest {
protected:
    void SetUp() override {
        OsMgmtTest::SetUp();
        bootVmReset();
        treeCalls.clear();
    }
    void TearDown() override {
        // The helper's records are the test's to free: the OS list forgets them.
        while (OsRecord* h = helper()) {
            // The search looks at prev->next, so it relies on the helper not being the head of the
            // list; the configured OSes come before it.
            OsRecord* prev = osGetList();
            while (prev->next != h) prev = prev->next;
            prev->next = h->next;
            // Freed from the inside out, because each pointer is stored in the record freed after
            // it.
            free(h->modeRecord->cpus);
            free(h->modeRecord);
            free(h);
        }
        bootVmReset();
        OsMgmtTest::TearDown();
    }
    static OsRecord* helper() { return osFindById(kOsHelperMachine); }

    // OS 0 privileged on CPU 1, OS 1 virtualized on CPU 2; free RAM 4 KB to
    // 636 KB and 1 MB to 64 MB.
    OsRecord* prepare(u32 vendor) {
        detectCpu(CpuSpec{vendor, true, true, true, vendor == kCpuVendorAmd ? kSigFamily17 : kSigIntel6});
        memSetMap(makeList({{0, 0x1000, kMemTypeFirmware},
                            {0x9F000, 0x61000, kMemTypeFirmware},
                            {kRamTop, kMemTailSize - kRamTop, kMemTypeUnlisted}}));
        assign({{0, false, {1}, {}, 0}, {1, true, {2}, {}, 0}}, 2);
        return osFindById(1);
    }
};

TEST_F(HelperMachineTest, RecordModeRecordAndAreasOfTheHelper) {
    for (u32 vendor : {kCpuVendorIntel, kCpuVendorAmd}) {
        SCOPED_TRACE(vendor);
        // Each vendor starts from a fresh state, so the helper of the first round does not remain
        // in the list for the second.
        restart();
        bootVmReset();
        OsRecord* guest = prepare(vendor);
        // Taken before creation, to show below that the helper does not count as a configured OS
        // although it is in the list.
        const u32 configured = osGetCount();
        ASSERT_EQ(bootVmCreate(guest), 0u) << serialText();

        OsRecord* h = helper();
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->servedOs, 1u);
        EXPECT_EQ(h->bootCpu, guest->bootCpu);
        EXPECT_EQ(h->cpuCount, 1u);
        EXPECT_EQ(h->typeCode, kOsTypeHelperMachine);
        EXPECT_EQ(h->placementClass, 0u);
        EXPECT_EQ(h->bootPriority, 0u);
        EXPECT_EQ(h->virtualized, 1);
        // The helper has the usual OS callbacks, but they refuse normal use: it is not detected on
        // a disk, loading does nothing here and starting halts, which the simulation reports as an
        // exception.
        EXPECT_FALSE(h->probe(h, nullptr));
        EXPECT_EQ(h->load(h, nullptr, 0), 0u);
        EXPECT_THROW(h->start(h), SimHalted);

        const OsModeRecord* r = h->modeRecord;
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->eax, 0x0A42u);
        EXPECT_EQ(r->ecx, 0x16u);
        EXPECT_EQ(r->esp, 0xFFFFu);
        // With cs 0xF000 this is the real-mode reset vector: 0xF000 * 16 + 0xFFF0 = 0xFFFF0.
        EXPECT_EQ(r->eip, 0xFFF0u);
        EXPECT_EQ(r->cs, 0xF000);
        EXPECT_EQ(r->ds, 0x2000);
        EXPECT_EQ(r->guestKind, kGuestKindHelperMachine);
        // The OR is 0 only if all four fields are 0, so no guest setting is present before the
        // first copy.
        EXPECT_EQ(r->hardwareVirt | r->exitsFirmware | r->cpuDevicePolicy | r->guestExtras, 0);
        ASSERT_NE(r->cpus, nullptr);
        EXPECT_EQ(r->cpus[0].slatRoot, 0u);

        const struct {
            u64 base;
            u64 size;
            u32 type;
        } areas[] = {
            {bootVmGetValue(), bootVmGetValue2(), kMemTypeHelperMachine},
            {bootVmGetArea(), bootVmPageSize(), kMemTypeHelperMachine},
            {r->vmWorkArea, r->vmWorkAreaSize, kMemTypePrivate},
            {r->ioBitmapBase, r->ioBitmapSize, kMemTypePrivate},
        };
        EXPECT_EQ(bootVmGetValue(), 0x86000u);  // lowest fitting place
        // Directly behind the first area: 0x86000 + 8192 = 0x88000.
        EXPECT_EQ(bootVmGetArea(), 0x88000u);
        EXPECT_EQ(bootVmGetValue2(), 8192u);
        EXPECT_EQ(bootVmPageSize(), 4096u);
        EXPECT_EQ(r->vmWorkAreaSize, 0x800000u);
        // AMD-V uses an I/O permission map of three pages, VT-x two bitmaps of one page each.
        EXPECT_EQ(r->ioBitmapSize, vendor == kCpuVendorAmd ? 0x3000u : 0x2000u);
        for (const auto& a : areas) {
            const MemRange* n = nodeAt(a.base);
            ASSERT_NE(n, nullptr);
            // The exact size shows that each area keeps a node of its own, even the two low ones,
            // which touch and have the same type.
            EXPECT_EQ(n->size, a.size);
            EXPECT_EQ(n->type, a.type);
        }
        EXPECT_GE(r->vmWorkArea, kMb);

        // Not a configured OS; its CPU still answers with the guest.
        EXPECT_EQ(osGetCount(), configured);
        EXPECT_EQ(osFindByBootApic(guest->bootCpu), guest);
        EXPECT_EQ(osOfCpuEntry(&partitionCpuTable()[partitionCpuIndexOfApic(guest->bootCpu)]), guest);
    }
}

TEST_F(HelperMachineTest, LowAreasLieBetween86000AndOneMegabyteWhereverTheyFit) {
    OsRecord* guest = prepare(kCpuVendorAmd);
    // The free memory below 0x86000 is not theirs: they go above what is taken.
    u64 taken = 0;
    ASSERT_EQ(memReserveRange(0x86000, 0x9B000, 0x15000, kMemPageOrder, kMemTypeHypervisor, kMemBottomUp, &taken), 0u);
    ASSERT_EQ(bootVmCreate(guest), 0u) << serialText();
    // The reservation ends at 0x9B000. The areas take 0x2000 and 0x1000 bytes from there and end
    // at 0x9E000, still below the firmware range at 0x9F000.
    EXPECT_EQ(bootVmGetValue(), 0x9B000u);
    EXPECT_EQ(bootVmGetArea(), 0x9D000u);
    const u64 areas[][2] = {{bootVmGetValue(), bootVmGetValue2()}, {bootVmGetArea(), bootVmPageSize()}};
    for (const auto& a : areas) {
        EXPECT_GE(a[0], 0x86000u);
        EXPECT_LE(a[0] + a[1], kMb);
    }
}

TEST_F(HelperMachineTest, FullLowMemoryEndsCreationWithTheReservationError) {
    OsRecord* guest = prepare(kCpuVendorIntel);
    u64 taken = 0;
    // Takes 0x18000 of the 0x19000 bytes from 0x86000 to 0x9F000. The single page left is too
    // small for the 8 KB area.
    ASSERT_EQ(memReserveRange(0x86000, 0x9F000, 0x18000, kMemPageOrder, kMemTypeHypervisor, kMemBottomUp, &taken), 0u);
    // Recorded after the test's own reservation, so equality at the end means that the failed
    // creation left no range behind.
    const std::vector<Range> before = rangesOf(memGetMap());
    EXPECT_EQ(bootVmCreate(guest), kErrMemNoPlace);
    EXPECT_EQ(helper(), nullptr);
    EXPECT_EQ(rangesOf(memGetMap()), before);
}

TEST_F(HelperMachineTest, SettingsFollowTheGuestStartedLast) {
    OsRecord* guest = prepare(kCpuVendorIntel);
    OsModeRecord s{};
    OsModeCpu sCpu{0x11, kOsMonitorRunning, 0xAAA000, nullptr, 0x2000};
    s.cpus = &sCpu;
    bootVmCopySettings(&s);  // no helper yet: nothing to do
    ASSERT_EQ(bootVmCreate(guest), 0u);
    bootVmSetHooks(&kServices);

    const struct {
        const char* what;
        u32 biosExecutionMode;
        // The guest's hardwareVirt going in. The next two fields are the helper's guestKind and
        // hardwareVirt expected after the copy.
        u8 s204;
        u8 h203, h204;
        // True where the CPU entry and table pool are taken over and a tree is built; in the other
        // cases all three must stay untouched.
        bool cpuCopied;
    } cases[] = {
        {"unrestricted guest: long-mode bits, CPU entry and own tree", 0,
         kHardwareVirtUnrestrictedGuest | kHardwareVirtVirtualMmu | kHardwareVirtTscOffset,
         kGuestKindHelperMachine | kGuestKindPae | kGuestKindLongAllowed | kGuestKindVmxUsable,
         kHardwareVirtUnrestrictedGuest | kHardwareVirtVirtualMmu | kHardwareVirtTscOffset | kHardwareVirtIommu, true},
        {"BIOS execution mode: no unrestricted guest", 1, kHardwareVirtUnrestrictedGuest | kHardwareVirtVirtualMmu,
         kGuestKindHelperMachine | kGuestKindVmxUsable, kHardwareVirtVirtualMmu | kHardwareVirtIommu, false},
        {"BIOS execution mode 2 on AMD-V: SVM kept, no unrestricted guest", 2,
         kHardwareVirtSvmUsable | kHardwareVirtUnrestrictedGuest | kHardwareVirtVirtualMmu,
         kGuestKindHelperMachine | kGuestKindVmxUsable,
         kHardwareVirtSvmUsable | kHardwareVirtVirtualMmu | kHardwareVirtIommu, false},
        {"guest without unrestricted guest", 0, kHardwareVirtVirtualMmu | kHardwareVirtTpm,
         kGuestKindHelperMachine | kGuestKindVmxUsable, kHardwareVirtVirtualMmu | kHardwareVirtTpm | kHardwareVirtIommu,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OsModeRecord* h = helper()->modeRecord;
        h->hardwareVirt = kHardwareVirtIommu;  // not the guest's to change
        // The PAE and long-mode bits start out set, so the cases that expect them gone prove that
        // copying clears them.
        h->guestKind = kGuestKindHelperMachine | kGuestKindPae | kGuestKindLongAllowed;
        h->cpus[0] = OsModeCpu{};
        h->tablePoolBase = 0;
        h->tablePoolSize = 0;
        treeCalls.clear();

        s.biosExecutionMode = c.biosExecutionMode;
        s.guestKind = kGuestKindBiosGuest | kGuestKindPae | kGuestKindLongAllowed | kGuestKindVmxUsable;
        s.hardwareVirt = static_cast<u8>(c.s204 | kHardwareVirtIommu);
        // The extra 0x08 and, in the next line, kCpuDevicePolicyRealCpuName must not reach the
        // helper; the checks below expect the other bits alone.
        s.exitsFirmware = kExitsFirmwareExitHlt | kExitsFirmwareExitMwait | kExitsFirmwareResetOnInit | 0x08;
        s.cpuDevicePolicy = kCpuDevicePolicyWbinvd | kCpuDevicePolicyNoWriteCombining | kCpuDevicePolicyRealCpuName;
        s.memoryThrottle = 12;
        s.lowPageE1000 = &sCpu;
        s.lowArea1 = 0x90000;
        s.lowArea2 = 0x92000;
        s.msrMap = 0x3000000;
        s.msrMapSize = 0x2000;
        s.tablePoolBase = 0x5000000;
        s.tablePoolSize = 0x100000;
        bootVmCopySettings(&s);

        EXPECT_EQ(h->guestKind, c.h203);
        EXPECT_EQ(h->hardwareVirt, c.h204);
        EXPECT_EQ(h->exitsFirmware, kExitsFirmwareExitHlt | kExitsFirmwareExitMwait | kExitsFirmwareResetOnInit);
        EXPECT_EQ(h->cpuDevicePolicy, kCpuDevicePolicyWbinvd | kCpuDevicePolicyNoWriteCombining);
        EXPECT_EQ(h->memoryThrottle, 12);
        // The pointer itself is taken over, so helper and guest refer to the same object and it
        // must outlive both uses.
        EXPECT_EQ(h->lowPageE1000, &sCpu);
        EXPECT_EQ(h->lowArea1, 0x90000u);
        EXPECT_EQ(h->lowArea2, 0x92000u);
        EXPECT_EQ(h->msrMap, 0x3000000u);
        EXPECT_EQ(h->msrMapSize, 0x2000u);
        if (c.cpuCopied) {
            EXPECT_EQ(h->cpus[0].apicId, 0x11);
            EXPECT_EQ(h->cpus[0].virtAreaSize, 0x2000u);
            EXPECT_EQ(h->cpus[0].slatRoot, 0xBEEF000u);  // its own tree, not the guest's
            EXPECT_EQ(h->tablePoolBase, 0x5000000u);
            EXPECT_EQ(h->tablePoolSize, 0x100000u);
            ASSERT_EQ(treeCalls.size(), 1u);
            // The tree is asked for with the boot CPU of the served guest, not with the 0x11 in
            // the copied CPU entry.
            EXPECT_EQ(treeCalls[0].apicId, guest->bootCpu);
            EXPECT_EQ(treeCalls[0].large | treeCalls[0].capability, 0);
            // The pool was already in the helper's record when the hook ran.
            EXPECT_EQ(treeCalls[0].poolSize, 0x100000u);
        } else {
            // Still the value set at the start of the round, so the guest's 0x11 was not copied.
            EXPECT_EQ(h->cpus[0].apicId, 0);
            EXPECT_EQ(h->tablePoolSize, 0u);
            EXPECT_TRUE(treeCalls.empty());
        }
    }
}

}  // namespace
