// The VM object of a virtualized OS built in a host test: its per-CPU views,
// the stop path that publishes `_OS_obs` before any CPU is stopped, the stop
// IPI, the watchdog timer, deny by default through the VM's port bus, and
// identity checks at the edges of the map.
#include "vm/vm_os.h"

#include <gtest/gtest.h>

#include <vector>

#include "config/registry.h"
#include "kernel/error.h"
#include "kernel/partition.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"
#include "os/load_common.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "resources/io_ranges.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/memory/map_churn.h"
#include "tests/unit/kit/kit_cpu.h"
#include "vm/vm_host_space.h"
#include "vm/vm_second_level.h"

namespace {

using kittest::currentApicId;

// Drives one VM made by vmOsCreate through its public calls and checks what reaches the registry,
// the simulated local APIC, the page pool and the port log. The fixture builds the surroundings
// first: a CPU table, one granted port range, a two-node memory map, a pool and hooks that record
// instead of act. The hooks write into file-wide records, because they are plain function pointers
// without a context. A CPU takes part in the stop path once vmCpuStateCreate has made its state,
// so the stop tests create states before they stop.
constexpr u8 kBootCpu = 2;
constexpr u8 kOtherCpu = 3;

// The two vectors run in parallel: entry i of obsAtEvent is the registry value found at the moment
// events[i] was queued.
struct StopRecord {
    std::vector<u32> obsAtEvent;
    std::vector<u32> events;
};
StopRecord* gStops = nullptr;

// Reads the registry inside the hook, which turns an order into a value: if the stop path queued
// the event before it published the reason, the old value would be recorded here.
void recordEvent(EmuCpu*, u32 event) {
    u32 obs = 0;
    regReadDword("/_CORE/02", kVmObsKey, &obs);
    gStops->obsAtEvent.push_back(obs);
    gStops->events.push_back(event);
}

struct TimerStart {
    u64 first = 0, period = 0;
    VmOs* vm = nullptr;
} gTimer;
void recordTimer(VmOs* vm, u64 first, u64 period) {
    gTimer.vm = vm;
    gTimer.first = first;
    gTimer.period = period;
}

class VmOsTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        errReset();
        regRelease();
        ASSERT_TRUE(regCreate());
        partitionReset();
        ioRangeReset();
        memReset();
        // Three CPUs enter the table but the loop below links the first two to the OS, so CPU 4
        // stays free to play another OS's loader.
        const u8 ids[] = {kBootCpu, kOtherCpu, 4};
        ASSERT_EQ(partitionBuildCpuTable(ids, 3, false), 0u);
        os.osNumber = 1;
        os.bootCpu = kBootCpu;
        os.virtualized = 1;
        os.modeRecord = &mode;
        mode.ioBitmapMapping = bitmap.data();
        partitionAddOs(&os);
        for (u32 p = 0; p < 2; ++p) {
            partitionCpuTable()[p].used = 1;
            ASSERT_EQ(partitionLinkCpu(&os, &partitionCpuTable()[p]), 0u);
        }
        // Grants ports 0x3F8 to 0x3FF to the OS. This has to precede vmBusInit, whose trap bitmap
        // is later expected to leave 0x3F8 untrapped.
        ASSERT_EQ(ioRangeAdd(0x3F8, 8, kBootCpu), 0u);
        const u8 keys[] = {kBootCpu};
        ASSERT_EQ(memBuildAccessTemplate(1, keys), 0u);
        u32 count = 0;
        // Own memory: the first 8 MB and the last 64 KB below 4 GB.
        map = memRangeNode(0, 0x800000, kBootCpu, memCopyAccessTemplate(&count));
        // The access template was built from a single key, the boot CPU, so entry 0 is the one
        // that gives this OS its rights to the range.
        map->access[0].access = kMemAccessAll;
        map->next = memRangeNode(0xFFFF0000, 0x10000, kBootCpu, memCopyAccessTemplate(&count));
        map->next->access[0].access = kMemAccessAll;
        ASSERT_EQ(pagePoolInitOwned(&pool, 32 * 0x1000), 0u);
        currentApicId = kBootCpu;
        hooks = VmOsHooks{};
        hooks.queueEvent = recordEvent;
        hooks.timerStart = recordTimer;
        // The hooks are in place before the VM is created, so creation already runs with the
        // recording set and not with one left by another test.
        vmOsSetHooks(&hooks);
        gStops = &stops;
        vm = vmOsCreate(&os);
        ASSERT_NE(vm, nullptr);
        vm->bus = new VmBus;
        vmBusInit(vm->bus, vm, &os, &pool, map, kBootCpu, false);
    }
    void TearDown() override {
        // The fixture allocated the bus, so it also deletes it. The pointer has to be saved first,
        // because vm is gone after vmOsFree.
        VmBus* bus = vm->bus;
        vmOsFree(vm);
        delete bus;
        vmOsSetHooks(nullptr);
        gStops = nullptr;
        memFreeRangeList(map);
        memReset();
        ioRangeReset();
        partitionReset();
        regRelease();
    }

    kittest::ThreadCpus cpus;
    std::vector<u8> bitmap = std::vector<u8>(kVioBitmapBytes, 0);
    OsModeRecord mode{};
    OsRecord os{};
    MemRange* map = nullptr;
    PagePool pool;
    VmOsHooks hooks{};
    StopRecord stops;
    VmOs* vm = nullptr;
};

TEST_F(VmOsTest, HasOneViewPerCpuOfTheOsInListOrder) {
    ASSERT_EQ(vm->viewCount, 2u);
    EXPECT_EQ(vm->views[0].hostCpu, kBootCpu);
    EXPECT_EQ(vm->views[1].hostCpu, kOtherCpu);
    EXPECT_EQ(vm->views[1].guestApicId, kOtherCpu);
    EXPECT_EQ(vm->views[1].vm, vm);
    EXPECT_EQ(vmGetOsView(vm), &vm->views[0]);
    VmCpuState* state = vmCpuStateCreate(vm, kBootCpu, &pool);
    // Asking again for a CPU that has a state returns the same object, so one release below is
    // enough to empty the view.
    EXPECT_EQ(vmCpuStateCreate(vm, kBootCpu, &pool), state);
    EXPECT_EQ(vmForCpu(kBootCpu), vm);
    EXPECT_EQ(state->bus, &vm->bus->mmio);
    vmCpuStateRelease(vm, kBootCpu);
    EXPECT_EQ(vm->views[0].cpuState, nullptr);
}

TEST_F(VmOsTest, CpuStateRunsInAHostSpaceOfItsOwnThatGoesBackToThePoolWithIt) {
    // The hypervisor's working memory as the space sees it.
    MemRange* working = memNewRangeNode(0x1000000, 0x200000, kMemTypeHypervisor);
    memSetMap(working);
    const u32 full = pagePoolCount(&pool);
    for (const u8 pae : {0, 1}) {
        SCOPED_TRACE(pae);
        // The flag is set before the state is created, since the type of host space is settled at
        // creation: a PAE space for 1, a two-level one for 0.
        vm->paeHostSpace = pae;
        VmCpuState* state = vmCpuStateCreate(vm, kBootCpu, &pool);
        ASSERT_NE(state->hostSpace, nullptr);
        EXPECT_EQ(state->hostSpace->type, pae != 0 ? kVmHostPae : kVmHostTwoLevel);
        EXPECT_EQ(state->hostSpace->pool, &pool);
        EXPECT_EQ(osGetModeFlag(), 1u);
        EXPECT_LT(pagePoolCount(&pool), full) << "its tables come from the VM's pool";
        GmmuPoolTables tables;
        EmuAccess a{};
        // The address lies inside the working range 0x1000000 to 0x11FFFFF, and the walk is
        // expected to return it unchanged, one to one.
        a.linear = 0x10FF000;
        a.length = 1;
        ASSERT_EQ(gmmuWalk(&state->hostSpace->walker, &tables, &a, false), kGmmuOk);
        EXPECT_EQ(a.physical, 0x10FF000u);
        vmCpuStateRelease(vm, kBootCpu);
        EXPECT_EQ(vm->views[0].cpuState, nullptr);
        EXPECT_EQ(osGetModeFlag(), 0u);
        EXPECT_EQ(pagePoolCount(&pool), full) << "every table is back";
    }
    memSetMap(nullptr);
    memFreeRangeList(working);
}

TEST_F(VmOsTest, TakesVirtual8086ModeFromTheOsSectionAndPaeFromTheModeRecord) {
    // The rows show how both inputs are read. A configured 7 gives 1, so the registry value counts
    // as zero or non-zero. The guest kind is tested as a bit: 0xFF gives PAE, while the complement
    // of kGuestKindPae does not.
    const struct {
        bool configured;
        u32 virtual8086;
        u8 guestKind;
        u8 expectV86, expectPae;
    } cases[] = {
        {false, 0, 0, 1, 0},  // the monitor is on by default
        {true, 0, kGuestKindPae, 0, 1},
        {true, 7, 0, 1, 0},
        {true, 1, static_cast<u8>(~kGuestKindPae), 1, 0},
        {false, 0, 0xFF, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.guestKind);
        // A value written for an earlier row would still be there, so it is deleted before a row
        // that expects the default.
        regDeleteKey("/OS/1", kVmVirtual8086Key);
        if (c.configured) ASSERT_NE(regWriteDword("/OS/1", kVmVirtual8086Key, c.virtual8086), -1);
        mode.guestKind = c.guestKind;
        VmOs* other = vmOsCreate(&os);
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(other->virtual8086, c.expectV86) << c.virtual8086;
        EXPECT_EQ(other->paeHostSpace, c.expectPae);
        vmOsFree(other);
    }
}

TEST_F(VmOsTest, StopPathPublishesTheReasonBeforeAnyCpuIsStopped) {
    const struct {
        void (*stop)(VmOs*);
        u32 obs;
        bool interruptsOff;
    } cases[] = {{vmOsObsStop, kVmObsStopped, true}, {vmOsObsStopAlt, kVmObsStoppedAlt, false}};
    // One CPU state exists, so each stop is expected to queue exactly one event.
    vmCpuStateCreate(vm, kBootCpu, &pool);
    for (const auto& c : cases) {
        stops = StopRecord{};
        vm->stopping = 0;
        // 0x202 has the interrupt flag (0x200) set, so that the first stop path can be seen to
        // clear it and the second to leave it.
        sim().flags = 0x202;
        // Back to 0, so that a reason published too late would be recorded as 0 and not as the
        // previous row's value.
        regWriteDword("/_CORE/02", kVmObsKey, 0);
        c.stop(vm);
        u32 obs = 0;
        regReadDword("/_CORE/02", kVmObsKey, &obs);
        EXPECT_EQ(obs, c.obs);
        EXPECT_EQ(stops.obsAtEvent, (std::vector<u32>{c.obs}));
        EXPECT_EQ(stops.events, (std::vector<u32>{kVmStopEvent}));
        EXPECT_EQ(vm->stopping, 1u);
        EXPECT_EQ((sim().flags & 0x200) == 0, c.interruptsOff);
    }
}

TEST_F(VmOsTest, StopIpiGoesOnlyToOtherCpusRunningTheVm) {
    vmCpuStateCreate(vm, kBootCpu, &pool);
    u32 icr = 0;
    vmOsStopCores(vm);
    sim().readBytes(0xFEE00300, &icr, 4);
    EXPECT_EQ(icr, 0u);  // the other CPU has no VM state yet
    // The second state is created while the test poses as that CPU. Posing as the boot CPU again
    // afterwards makes the boot CPU the sender, so the IPI has one target left.
    currentApicId = kOtherCpu;
    vmCpuStateCreate(vm, kOtherCpu, &pool);
    currentApicId = kBootCpu;
    vmOsStopCores(vm);
    u32 high = 0;
    sim().readBytes(0xFEE00300, &icr, 4);
    // The high half of the interrupt command register carries the destination APIC id in bits 24
    // to 31, hence the shift below.
    sim().readBytes(0xFEE00310, &high, 4);
    EXPECT_EQ(icr & 0xFF, kVmStopVector);
    EXPECT_EQ(high >> 24, kOtherCpu);
    vmCpuStateRelease(vm, kOtherCpu);
}

TEST_F(VmOsTest, WatchdogTimerStartsAtTheStartNotificationAndRunsEvery500Ms) {
    ASSERT_TRUE(vmOsArmWatchdogTimer(vm));
    vmOsNotifyStarted(vm);
    EXPECT_EQ(gTimer.vm, vm);
    // The times are in nanoseconds: 500,000,000 ns are 500 ms.
    EXPECT_EQ(gTimer.first, 500000000ull);
    EXPECT_EQ(gTimer.period, 500000000ull);
    EXPECT_EQ(vm->count(), 0u);  // one-shot
    EXPECT_EQ(vm->timerList.count(), 1u);
    // No watchdog armed for the OS: the check never stops the VM.
    vmOsTimerFire(vm);
    EXPECT_EQ(vm->stopping, 0u);
}

TEST_F(VmOsTest, APortNoDeviceCoversReadsAllOnesWithoutAHostPortAccess) {
    sim().clearPortLog();
    for (u16 port : {u16{0x60}, u16{0x2F8}, u16{0xCF8}, u16{0xFFFF}}) {
        IoAccess access{};
        access.port = port;
        access.size = 1;
        access.isRead = 1;
        vioDispatch(&vm->bus->io, &access);
        EXPECT_EQ(access.value, 0xFFFFFFFFu) << std::hex << port;
        EXPECT_TRUE(vioHardwareTrapped(&vm->bus->io, port));
    }
    EXPECT_TRUE(sim().portLog().empty());
    EXPECT_FALSE(vioHardwareTrapped(&vm->bus->io, 0x3F8));
    // A free range for a guest device comes from the top of the trapped ports.
    EXPECT_EQ(vioFindFreePortRange(vm, 0x40, 0x40), 0xFFC0);
}

TEST_F(VmOsTest, IdentityIsCheckedPageByPageUpTo4Gb) {
    // The OS owns 0 to 0x7FFFFF and 0xFFFF0000 to 0xFFFFFFFF. For 0x7FF000 with length 0x1001 the
    // last byte is 0x800000, one past the first range. The page at 0xFFFFF000 belongs to the OS,
    // yet with length 0x1000 the end is 0x100000000, which does not fit in 32 bits, and the answer
    // is no.
    const struct {
        u64 address;
        u32 length;
        bool identity;
    } cases[] = {
        {0xFFFFF000, 0x1000, false},                             // ends exactly at 4 GB
        {0xFFFF0000, 0xFFFF, true},                              // ends one byte before it
        {0x100000000ull, 0, false},  {0x1000, 0, true},          // an empty range on an identity page
        {0x900000, 0, false},                                    // an empty range elsewhere
        {0x3FF000, 0x2000, true},                                // across two identity tables
        {0x7FF000, 0x1001, false},                               // the last byte is past own memory
        {0x7FFFFF, 1, true},         {0x7FE000, 0x3000, false},  // its last page lies past own memory
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vmIsIdentityMapped(vm, c.address, c.length), c.identity) << std::hex << c.address << " " << c.length;
    }
}

}  // namespace

// Another OS's start reserves and releases pages of the working map on its
// own CPU while this VM's CPU resolves second-level faults in its RAM: every
// fault in the RAM is mapped, none refused, whatever nodes come and go in
// front of it.
TEST_F(VmOsTest, FaultsInTheRamAreMappedWhileAnotherCpuReservesAndReleasesBeforeIt) {
    constexpr u64 kRamBase = 0x1000000;
    constexpr u64 kRamEnd = 0x7E4A0000;
    // The second page from the end of the RAM node, 0x2000 below kRamEnd. The node stands behind
    // the firmware node, so a lookup has to pass the part of the list that changes.
    constexpr u64 kFault = 0x7E49E000;
    constexpr u32 kFaults = 200000;
    constexpr u8 kLoaderCpu = 4;
    u32 count = 0;
    MemRange* head = memRangeNode(0, 0x1000, kMemTypeFirmware, nullptr);
    MemRange* ram = memRangeNode(kRamBase, kRamEnd - kRamBase, kBootCpu, memCopyAccessTemplate(&count));
    memInsertAfter(head, ram);
    memSetMap(head);
    // A second VM is made after memSetMap, because the fixture's VM was created before this map
    // was set.
    VmOs* kept = vmOsCreate(&os);
    ASSERT_NE(kept, nullptr);
    MapChurn loader(kLoaderCpu);
    u32 refused = 0;
    for (u32 i = 0; i < kFaults; ++i) {
        const VmSecondLevelPlan plan = vmSecondLevelPlan(nullptr, &kept->memory, kFault, true);
        // Refusals are counted and judged after the loop, so the churn is stopped before any
        // expectation can fail.
        if (plan.action != VmSecondLevelAction::Map || plan.host != kFault) ++refused;
    }
    // A count above 0 shows that the other CPU really changed the map during the loop; without it
    // the test could pass with nothing running beside it.
    EXPECT_GT(loader.stop(), 0u);
    EXPECT_EQ(refused, 0u);
    vmOsFree(kept);
}
