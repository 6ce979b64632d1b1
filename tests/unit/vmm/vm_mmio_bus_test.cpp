// The MMIO bus and guest-physical map of a VM: own memory one to one through
// the shared identity table, device slots, page rounding of device regions,
// regions above 4 GB, host ranges, unclaimed accesses that reach at most
// the device's real register window, and the lifetime of a device region
// that is removed while CPUs access it.
#include "vmm/vm_mmio_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <algorithm>
#include <vector>

#include "memory/guest_memory.h"
#include "memory/memmap.h"
#include "tests/sim/sim_machine.h"

namespace {

constexpr u8 kOsKey = 2;

struct Device : VmmioDevice {
    bool claim = false;
    u32 value = 0;
    std::vector<u32> writes;
    std::vector<u32> sizes;
    bool read(u32 low, u32, u32 size, void* out) override {
        if (!claim) return false;
        memcpy(out, &value, size < 4 ? size : 4);
        (void)low;
        return true;
    }
    bool write(u32 low, u32, u32 size, void* in) override {
        if (!claim) return false;
        sizes.push_back(size);
        u32 v;
        memcpy(&v, in, 4);
        writes.push_back(low);
        writes.push_back(v);
        return true;
    }
};

class VmMmioBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        memReset();
        const u8 keys[] = {kOsKey, 5};
        ASSERT_EQ(memBuildAccessTemplate(2, keys), 0u);
        // 8 MB of the OS's own memory at 0, a partial page, three pages at
        // 10 MB, and a page of the other OS.
        map = node(0, 0x800000, kOsKey, true);
        MemRange* partial = node(0x900000, 0x800, kOsKey, true);
        MemRange* pages = node(0xA00000, 0x3000, kOsKey, true);
        MemRange* other = node(0xB00000, 0x1000, 5, false);
        map->next = partial;
        partial->next = pages;
        pages->next = other;
        ASSERT_EQ(pagePoolInitOwned(&pool, 64 * 0x1000), 0u);
        vmmioBusInit(&bus, nullptr, &pool, map, kOsKey, false);
    }
    void TearDown() override {
        memFreeRangeList(map);
        memReset();
    }

    MemRange* node(u64 base, u64 size, u32 type, bool ours) {
        u32 count = 0;
        MemRange* range = memRangeNode(base, size, type, memCopyAccessTemplate(&count));
        range->access[0].access = ours ? kMemAccessAll : 0;
        return range;
    }
    const MmioRegion* onlyRegion() {
        EXPECT_EQ(bus.regions.count(), 1u);
        return static_cast<const MmioRegion*>(bus.regions.first());
    }

    MemRange* map = nullptr;
    PagePool pool;
    VmMmioBus bus;
};

TEST_F(VmMmioBusTest, OwnMemoryIsOneToOneAndEverythingElseTheZeroPage) {
    EXPECT_EQ(bus.directory[0], bus.identityTable);
    EXPECT_EQ(bus.directory[1], bus.identityTable);
    EXPECT_EQ(bus.directory[0x3FF], bus.emptyTable);
    const u32 zero = static_cast<u32>(reinterpret_cast<uintptr_t>(bus.zeroPage));
    const struct {
        u32 guest, host;
    } cases[] = {
        {0x123456, 0x123456},     // in a shared identity stretch
        {0xA02FFF, 0xA02FFF},     // own pages in a private table
        {0xA03000, zero},         // just past them
        {0x900010, zero + 0x10},  // a partial page is not the OS's
        {0xB00010, zero + 0x10},  // the other OS's page
        {0xFEC00004, zero + 4},   // nothing there
    };
    for (const auto& c : cases) EXPECT_EQ(vmmioBusToHost(&bus, c.guest), c.host) << std::hex << c.guest;
}

TEST_F(VmMmioBusTest, DevicesTakeSlotsFromTheTopAndFreedSlotsComeBack) {
    Device first, second, third;
    vmmioDeviceInit(&first, &bus);
    vmmioDeviceInit(&second, &bus);
    vmmioDeviceInit(&third, &bus);
    ASSERT_TRUE(vmmioAddRegion(&first, 0xFEC00000, 0xFEC003FF));
    ASSERT_TRUE(vmmioAddRegion(&second, 0xFED00000, 0xFED00FFF));
    ASSERT_TRUE(vmmioAddRegion(&third, 0xFEE10000, 0xFEE10FFF));
    EXPECT_TRUE(vmmioSetMapped(&first, true));
    EXPECT_TRUE(vmmioSetMapped(&second, true));
    const u32 entry = vmmioEntry(&bus, 0xFEC00000);
    EXPECT_EQ(entry & kVmmioTypeMask, kVmmioDevice);
    EXPECT_EQ((entry >> kVmmioSlotShift) & kVmmioSlotMask, 62u);
    EXPECT_EQ(entry & kVmmioFrameMask, static_cast<u32>(reinterpret_cast<uintptr_t>(bus.devicePage)));
    EXPECT_EQ((vmmioEntry(&bus, 0xFED00000) >> kVmmioSlotShift) & kVmmioSlotMask, 61u);
    EXPECT_TRUE(vmmioSetMapped(&first, false));
    EXPECT_EQ(bus.slots[62], nullptr);
    EXPECT_TRUE(vmmioSetMapped(&third, true));
    EXPECT_EQ((vmmioEntry(&bus, 0xFEE10000) >> kVmmioSlotShift) & kVmmioSlotMask, 62u);
    EXPECT_EQ(bus.slots[62]->device, &third);
}

TEST_F(VmMmioBusTest, DeviceRegionsGoOnTheBusInWholePages) {
    const struct {
        u32 first, last;
        u32 busFirst, busLast;
    } cases[] = {
        {0xFEB02000, 0xFEB03000, 0xFEB02000, 0xFEB02FFF},  // a page-aligned last address ends the page before
        {0xFEB02000, 0xFEB03001, 0xFEB02000, 0xFEB03FFF},
        {0xFEB02010, 0xFEB02013, 0xFEB02000, 0xFEB02FFF},
    };
    for (const auto& c : cases) {
        Device device;
        vmmioDeviceInit(&device, &bus);
        ASSERT_TRUE(vmmioAddRegion(&device, c.first, c.last));
        ASSERT_TRUE(vmmioSetMapped(&device, true));
        const MmioRegion* region = onlyRegion();
        EXPECT_EQ(region->first, c.busFirst) << std::hex << c.first;
        EXPECT_EQ(region->last, c.busLast) << std::hex << c.last;
        vmmioSetMapped(&device, false);
    }

    // Two regions end to end in one page make one 4 KB range; a third that
    // starts inside one of them is refused.
    Device device;
    vmmioDeviceInit(&device, &bus);
    ASSERT_TRUE(vmmioAddRegion(&device, 0xFEB05080, 0xFEB050FF));
    ASSERT_TRUE(vmmioAddRegion(&device, 0xFEB05000, 0xFEB0507F));
    EXPECT_FALSE(vmmioAddRegion(&device, 0xFEB05040, 0xFEB05200));
    ASSERT_TRUE(vmmioSetMapped(&device, true));
    EXPECT_EQ(onlyRegion()->first, 0xFEB05000u);
    EXPECT_EQ(onlyRegion()->last, 0xFEB05FFFu);
    // A region added while mapped puts the device on the bus again.
    ASSERT_TRUE(vmmioAddRegion(&device, 0xFEB07000, 0xFEB07003));
    EXPECT_EQ(bus.regions.count(), 2u);
    // Another device cannot take pages the bus already gives away.
    Device intruder;
    vmmioDeviceInit(&intruder, &bus);
    ASSERT_TRUE(vmmioAddRegion(&intruder, 0xFEB05800, 0xFEB05803));
    EXPECT_FALSE(vmmioSetMapped(&intruder, true));
    vmmioSetMapped(&device, false);
}

TEST_F(VmMmioBusTest, RemovingTheOnlyDeviceOfAStretchSharesTheIdentityTableAgain) {
    Device device;
    vmmioDeviceInit(&device, &bus);
    ASSERT_TRUE(vmmioAddRegion(&device, 0x2000, 0x2FFF));
    ASSERT_TRUE(vmmioAddRegion(&device, 0xB00000, 0xB00FFF));
    ASSERT_TRUE(vmmioSetMapped(&device, true));
    u32* privateTable = bus.directory[0];
    EXPECT_NE(privateTable, bus.identityTable);
    EXPECT_EQ(vmmioEntry(&bus, 0x2000) & kVmmioTypeMask, kVmmioDevice);
    EXPECT_EQ(vmmioBusToHost(&bus, 0x1000), 0x1000u);

    EXPECT_EQ(vmmioRemoveOwner(&bus, &device), 2u);
    EXPECT_EQ(bus.directory[0], bus.identityTable);
    EXPECT_EQ(vmmioEntry(&bus, 0x2000), 0u);
    // The other OS's page goes back to the zero page, never to itself.
    EXPECT_EQ(vmmioEntry(&bus, 0xB00000) & kVmmioTypeMask, kVmmioEmpty);
    // The old table waits until no CPU can be translating through it.
    EXPECT_EQ(bus.retired.count(), 1u);
    vmmioReclaimTables(&bus);
    EXPECT_EQ(bus.retired.count(), 0u);
}

// A guest that moves a device in and out of a stretch retires one table a
// move; the retired list, freed only once the VM's CPUs have left, has a
// bound, and the map stays right past it.
TEST_F(VmMmioBusTest, MovingADeviceToAndFroRetiresABoundedNumberOfTables) {
    Device device;
    vmmioDeviceInit(&device, &bus);
    ASSERT_TRUE(vmmioAddRegion(&device, 0x2000, 0x2FFF));
    for (u32 move = 0; move < 4 * kVmmioRetiredMax; ++move) {
        ASSERT_TRUE(vmmioSetMapped(&device, true)) << move;
        EXPECT_EQ(vmmioEntry(&bus, 0x2000) & kVmmioTypeMask, kVmmioDevice) << move;
        ASSERT_TRUE(vmmioSetMapped(&device, false)) << move;
        EXPECT_EQ(vmmioEntry(&bus, 0x2000), 0u) << move;
        EXPECT_EQ(vmmioBusToHost(&bus, 0x1000), 0x1000u) << move;
    }
    EXPECT_EQ(bus.retired.count(), kVmmioRetiredMax);
    vmmioReclaimTables(&bus);
    EXPECT_EQ(bus.retired.count(), 0u);
}

TEST_F(VmMmioBusTest, RegionsReachingAbove4GbGoToTheHighList) {
    Device device;
    vmmioDeviceInit(&device, &bus);
    ASSERT_TRUE(vmmioAddRegion(&device, 0x100000010ull, 0x100002000ull));
    ASSERT_TRUE(vmmioAddRegion(&device, 0xFFFFF000ull, 0x100000800ull));
    ASSERT_EQ(bus.highRegions.count(), 2u);
    const MmioHighRegion* high = static_cast<const MmioHighRegion*>(bus.highRegions.first());
    EXPECT_EQ(high->first, 0x100000000ull);
    EXPECT_EQ(high->last, 0x100001FFFull);
    EXPECT_EQ(vmmioFindHigh(&bus, 0x100001FFFull), &device);
    EXPECT_EQ(vmmioFindHigh(&bus, 0xFFFFF004ull), &device);
    EXPECT_EQ(vmmioFindHigh(&bus, 0x100002000ull), nullptr);
    EXPECT_EQ(device.ranges.count(), 0u);
    vmmioSetMapped(&device, false);
    EXPECT_EQ(vmmioFindHigh(&bus, 0x100000000ull), &device);
}

TEST_F(VmMmioBusTest, HostRangesAdvanceOnePagePerPageAndRefuseOverlap) {
    int owner = 0;
    ASSERT_TRUE(vmmioMapRange(&bus, 0xC0000000, 0x2000, 0x30000000, &owner));
    EXPECT_EQ(vmmioBusToHost(&bus, 0xC0001234), 0x30001234u);
    EXPECT_EQ(vmmioEntry(&bus, 0xC0000000) & kVmmioTypeMask, kVmmioHostRange);
    EXPECT_FALSE(vmmioMapRange(&bus, 0xC0001000, 0x1000, 0x40000000, &owner));
    EXPECT_FALSE(vmmioMapRange(&bus, 0xFFFFF000, 0x2000, 0x40000000, &owner));
}

class VmMmioAccessTest : public VmMmioBusTest {
protected:
    void SetUp() override {
        VmMmioBusTest::SetUp();
        vmmioCpuInit(&cpu, nullptr, &bus, &pool);
        vmmioDeviceInit(&device, &bus);
        ASSERT_TRUE(vmmioAddRegion(&device, kBar, kBar + 0x1FFF));
        ASSERT_TRUE(vmmioSetMapped(&device, true));
        sim().onMmio(
            0xFE000000, 0x10000,
            [this](u64 address, u8) -> u64 {
                reads.push_back(address);
                return 0x11223344;
            },
            [this](u64 address, u8, u64 value) {
                writes.push_back(address);
                writes.push_back(value);
            });
    }
    void TearDown() override {
        vmmioSetMapped(&device, false);
        VmMmioBusTest::TearDown();
    }
    u32 scratchWord(u32 host) {
        u32 v;
        memcpy(&v, reinterpret_cast<void*>(static_cast<uintptr_t>(host)), 4);
        return v;
    }

    static constexpr u32 kBar = 0xFE000000;
    VmCpuMmio cpu;
    Device device;
    std::vector<u64> reads, writes;
};

TEST_F(VmMmioAccessTest, UnclaimedAccessesReachAtMostTheRealWindow) {
    vmmioSetPriority(&device, kVmmioUnclaimedWindow);
    vmmioSetRealWindow(&device, kBar, 0x1000);
    // Without a decoder the access is 4 bytes and waits for its single step.
    u32 host = vmmioTranslate(&cpu, nullptr, nullptr, kBar + 0x10, false);
    EXPECT_EQ(scratchWord(host), 0x11223344u);
    EXPECT_EQ(reads, (std::vector<u64>{kBar + 0x10}));
    EXPECT_FALSE(vmmioIdle(&cpu));
    vmmioCompletePending(&cpu, nullptr, nullptr, true);
    EXPECT_TRUE(vmmioIdle(&cpu));

    // The second page is on the bus but outside the window: all ones, no
    // access to the machine.
    host = vmmioTranslate(&cpu, nullptr, nullptr, kBar + 0x1010, true);
    EXPECT_EQ(scratchWord(host), 0xFFFFFFFFu);
    vmmioCompletePending(&cpu, nullptr, nullptr, true);
    EXPECT_EQ(reads.size(), 1u);
    EXPECT_TRUE(writes.empty());

    // A write inside the window reads the old value first and reaches the
    // window after the single step.
    host = vmmioTranslate(&cpu, nullptr, nullptr, kBar + 0x20, true);
    const u32 written = 0xCAFEF00D;
    memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(host)), &written, 4);
    vmmioCompletePending(&cpu, nullptr, nullptr, true);
    EXPECT_EQ(writes, (std::vector<u64>{kBar + 0x20, written}));
    EXPECT_EQ(reads.size(), 2u);

    // Mode 1 never reaches the machine.
    vmmioSetPriority(&device, kVmmioUnclaimedAllOnes);
    host = vmmioTranslate(&cpu, nullptr, nullptr, kBar + 0x10, false);
    EXPECT_EQ(scratchWord(host), 0xFFFFFFFFu);
    vmmioCompletePending(&cpu, nullptr, nullptr, true);
    EXPECT_EQ(reads.size(), 2u);
}

struct FakeDecoder {
    u8 size = 4;
};
bool fakeDecode(MmioDecoder* decoder, MmioAccessRecord* access) {
    access->size = reinterpret_cast<FakeDecoder*>(decoder)->size;
    return true;
}
bool fakeExecute(MmioDecoder*, MmioAccessRecord* access, u32) {
    if (access->isWrite != 0) {
        const u32 v = 0x5A5A5A5A;
        memcpy(access->value, &v, 4);
    }
    return true;
}

TEST_F(VmMmioAccessTest, ADecodedAccessIsFinishedWithoutASingleStep) {
    static const VmmioDecoderOps ops = [] {
        VmmioDecoderOps s{};
        s.decode = fakeDecode;
        s.execute = fakeExecute;
        return s;
    }();
    vmmioSetDecoderOps(&ops);
    FakeDecoder decoder;
    device.claim = true;
    device.value = 0x77;
    MmioDecoder* d = reinterpret_cast<MmioDecoder*>(&decoder);
    u32 host = vmmioTranslate(&cpu, nullptr, d, kBar + 4, false);
    EXPECT_EQ(scratchWord(host), 0x77u);
    EXPECT_TRUE(vmmioIdle(&cpu));
    EXPECT_EQ(cpu.pending.state, kMmioPendingFinished);
    vmmioTranslate(&cpu, nullptr, d, kBar + 8, true);
    EXPECT_TRUE(vmmioIdle(&cpu));
    EXPECT_EQ(device.writes.size(), 2u);
    EXPECT_EQ(device.writes[0], kBar + 8);
    EXPECT_EQ(device.writes[1], 0x5A5A5A5Au);  // the value the instruction wrote, not the one it read
    vmmioSetDecoderOps(nullptr);
}

// The local APIC page goes through the same pending record as the other
// devices: a write the decoder cannot finish reaches the APIC after the
// single step with its size, and one it finishes reaches it once, at once.
TEST_F(VmMmioAccessTest, LocalApicWritesReachTheApicOnceWithTheirSize) {
    constexpr u32 kApic = 0xFEE00000;
    static const VmmioDecoderOps ops = [] {
        VmmioDecoderOps s{};
        s.decode = fakeDecode;
        s.execute = fakeExecute;
        return s;
    }();
    FakeDecoder decoder;
    struct Case {
        const VmmioDecoderOps* ops;
        MmioDecoder* decoder;
        bool idleAtOnce;
    } cases[] = {
        {nullptr, nullptr, false},
        {&ops, reinterpret_cast<MmioDecoder*>(&decoder), true},
    };
    const u32 stepped = 0x000C4600;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.idleAtOnce ? "decoded" : "single-stepped");
        Device apic;
        apic.claim = true;
        vmmioSetDecoderOps(c.ops);
        vmmioSetRegion(&cpu, kApic);
        const u32 host = vmmioTranslate(&cpu, &apic, c.decoder, kApic + 0x300, true);
        EXPECT_EQ(vmmioIdle(&cpu), c.idleAtOnce);
        if (!c.idleAtOnce) memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(host)), &stepped, 4);
        vmmioCompletePending(&cpu, &apic, c.decoder, true);
        EXPECT_TRUE(vmmioIdle(&cpu));
        ASSERT_EQ(apic.writes.size(), 2u);
        EXPECT_EQ(apic.writes[0], kApic + 0x300);
        if (!c.idleAtOnce) EXPECT_EQ(apic.writes[1], stepped);
        EXPECT_EQ(apic.sizes, (std::vector<u32>{4}));
        vmmioSetDecoderOps(nullptr);
    }
}

// The write of an access that waits for its single step belongs to the
// device it started on, even when that device left the bus meanwhile and
// another took its slot.
TEST_F(VmMmioAccessTest, APendingWriteEndsOnTheDeviceItStartedOn) {
    device.claim = true;
    const u32 host = vmmioTranslate(&cpu, nullptr, nullptr, kBar + 0x20, true);
    ASSERT_FALSE(vmmioIdle(&cpu));
    ASSERT_TRUE(vmmioSetMapped(&device, false));
    Device next;
    next.claim = true;
    vmmioDeviceInit(&next, &bus);
    ASSERT_TRUE(vmmioAddRegion(&next, 0xFED00000, 0xFED00FFF));
    ASSERT_TRUE(vmmioSetMapped(&next, true));
    const u32 written = 0xCAFEF00D;
    memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(host)), &written, 4);
    vmmioCompletePending(&cpu, nullptr, nullptr, true);
    EXPECT_TRUE(vmmioIdle(&cpu));
    EXPECT_EQ(device.writes, (std::vector<u32>{kBar + 0x20, written}));
    EXPECT_TRUE(next.writes.empty());
    vmmioSetMapped(&next, false);
}

// A device that leaves the bus from its own call (a BAR or APIC-base move).
struct SelfUnmapping : Device {
    u32 calls = 0;
    bool write(u32, u32, u32, void*) override {
        ++calls;
        vmmioSetMapped(this, false);
        return true;
    }
};

TEST_F(VmMmioAccessTest, ADeviceUnmapsItselfFromItsOwnCall) {
    SelfUnmapping self;
    vmmioDeviceInit(&self, &bus);
    ASSERT_TRUE(vmmioAddRegion(&self, 0xFED00000, 0xFED00FFF));
    ASSERT_TRUE(vmmioSetMapped(&self, true));
    u32 value = 1;
    EXPECT_TRUE(vmmioSoftwareAccess(&cpu, nullptr, 0xFED00010, 4, true, &value));
    EXPECT_EQ(self.calls, 1u);
    EXPECT_EQ(self.mapped, 0u);
    EXPECT_FALSE(vmmioSoftwareAccess(&cpu, nullptr, 0xFED00010, 4, true, &value));
    EXPECT_EQ(self.calls, 1u);
}

std::atomic<u64> gClock{0};
std::atomic<u32> gLateCalls{0}, gStrayCalls{0};
thread_local u64 tAccessStart = 0;

// A device of the stress test: one page, every access claimed.
struct RacingDevice : VmmioDevice {
    u32 page = 0;
    std::atomic<u64> unmappedAt{0};  // the clock once its unmapping returned; 0 while mapped
    void check(u32 address) {
        if (address - page >= kVmmioPage) gStrayCalls.fetch_add(1);
        const u64 unmapped = unmappedAt.load();
        if (unmapped != 0 && unmapped <= tAccessStart) gLateCalls.fetch_add(1);
    }
    bool read(u32 low, u32, u32 size, void* out) override {
        check(low);
        memset(out, 0x5A, size);
        return true;
    }
    bool write(u32 low, u32, u32, void*) override {
        check(low);
        return true;
    }
};

// A guest picks the offset and the width of a trapped access. Whatever it
// picks, the device sees only naturally sized pieces inside the trapped
// page, nothing lands beside the scratch page, and a decoded access that
// runs past the page's end takes the rest from the next page: the same
// device, the OS's own memory, or nothing (zeros, a dropped write).
struct EdgeDevice : VmmioDevice {
    struct Access {
        u64 address;
        u32 size;
        bool write;
        std::vector<u8> bytes;
    };
    std::vector<Access> seen;
    static u8 pattern(u64 address) { return static_cast<u8>(address * 7 + 1); }
    bool read(u32 low, u32, u32 size, void* out) override {
        for (u32 i = 0; i < size; ++i) static_cast<u8*>(out)[i] = pattern(low + i);
        seen.push_back({low, size, false, {}});
        return true;
    }
    bool write(u32 low, u32, u32 size, void* in) override {
        const u8* b = static_cast<const u8*>(in);
        seen.push_back({low, size, true, std::vector<u8>(b, b + size)});
        return true;
    }
};

TEST_F(VmMmioBusTest, AnAccessAfterAnUnmappingReturnedNeverReachesTheDevice) {
    constexpr u32 kDevices = 3;
    constexpr u32 kCpus = 3;
    constexpr u32 kRounds = 20000;
    constexpr u32 kFirstPage = 0xFE000000;
    gLateCalls = 0;
    gStrayCalls = 0;
    // A device that stays keeps the stretch's table private, so that the
    // rounds do not retire a table each.
    RacingDevice resident;
    vmmioDeviceInit(&resident, &bus);
    resident.page = kFirstPage + 0x3FF000;
    ASSERT_TRUE(vmmioAddRegion(&resident, resident.page, resident.page + kVmmioPage - 1));
    ASSERT_TRUE(vmmioSetMapped(&resident, true));
    RacingDevice devices[kDevices];
    for (u32 d = 0; d < kDevices; ++d) {
        vmmioDeviceInit(&devices[d], &bus);
        devices[d].page = kFirstPage + d * kVmmioPage;
        ASSERT_TRUE(vmmioAddRegion(&devices[d], devices[d].page, devices[d].page + kVmmioPage - 1));
    }
    for (u32 d = 1; d < kDevices; ++d) ASSERT_TRUE(vmmioSetMapped(&devices[d], true));
    devices[0].unmappedAt = 1;
    gClock = 1;
    VmCpuMmio cpus[kCpus];
    for (VmCpuMmio& c : cpus) vmmioCpuInit(&c, nullptr, &bus, &pool);
    std::atomic<bool> done{false};
    // Emulator accesses, and trapped ones that wait for their single step
    // (no decoder) and complete after it.
    auto run = [&](VmCpuMmio* cpu, u32 seed) {
        for (u32 n = seed; !done.load(); ++n) {
            const u32 address = kFirstPage + (n % kDevices) * kVmmioPage + (n & 0xFF0);
            const bool isWrite = (n & 2) != 0;
            tAccessStart = gClock.load();
            if ((n & 1) != 0) {
                u32 value = 0;
                vmmioSoftwareAccess(cpu, nullptr, address, 4, isWrite, &value);
            } else {
                vmmioTranslate(cpu, nullptr, nullptr, address, isWrite);
                vmmioCompletePending(cpu, nullptr, nullptr, true);
            }
        }
    };
    std::vector<std::thread> threads;
    for (u32 c = 0; c < kCpus; ++c) threads.emplace_back(run, &cpus[c], c * 5);
    // Each round one device leaves and the one that left before comes back,
    // often into the slot another just freed.
    u32 unmapped = 0;
    for (u32 round = 0; round < kRounds; ++round) {
        const u32 leaving = (unmapped + 1 + round % (kDevices - 1)) % kDevices;
        EXPECT_TRUE(vmmioSetMapped(&devices[leaving], false));
        devices[leaving].unmappedAt = gClock.fetch_add(1) + 1;
        devices[unmapped].unmappedAt = 0;
        EXPECT_TRUE(vmmioSetMapped(&devices[unmapped], true));
        unmapped = leaving;
    }
    done.store(true);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(gLateCalls.load(), 0u);
    EXPECT_EQ(gStrayCalls.load(), 0u);
    for (RacingDevice& d : devices) vmmioSetMapped(&d, false);
    vmmioSetMapped(&resident, false);
}

struct EdgeDecoder {
    u8 size = 0;
    std::vector<u8> loaded;  // what the guest's register received
    static u8 stored(u32 i) { return static_cast<u8>(0xA0 + i); }
};
bool edgeDecode(MmioDecoder* decoder, MmioAccessRecord* access) {
    access->size = reinterpret_cast<EdgeDecoder*>(decoder)->size;
    access->plainWrite = access->isWrite;
    return true;
}
bool edgeExecute(MmioDecoder* decoder, MmioAccessRecord* access, u32) {
    EdgeDecoder* d = reinterpret_cast<EdgeDecoder*>(decoder);
    u8* value = static_cast<u8*>(access->value);
    if (access->isWrite != 0) {
        for (u32 i = 0; i < access->size; ++i) value[i] = EdgeDecoder::stored(i);
    } else {
        d->loaded.assign(value, value + access->size);
    }
    return true;
}

class VmMmioEdgeTest : public VmMmioAccessTest {
protected:
    void SetUp() override {
        VmMmioAccessTest::SetUp();
        vmmioDeviceInit(&edge, &bus);
        ASSERT_TRUE(vmmioAddRegion(&edge, kEdge, kEdge + 0x1FFF));
        ASSERT_TRUE(vmmioSetMapped(&edge, true));
        vmmioDeviceInit(&low, &bus);
        ASSERT_TRUE(vmmioAddRegion(&low, kLow, kLow + 0xFFF));
        ASSERT_TRUE(vmmioSetMapped(&low, true));
        gmInit(&memory, nullptr);
        ASSERT_EQ(gmAddWindow(&memory, kLow + kVmmioPage, kLow + kVmmioPage, kVmmioPage), 0u);
        cpu.memory = &memory;
        // The scratch page between two guard pages the test owns.
        ownScratch = cpu.scratch2;
        cpu.scratch2 = guarded + kVmmioPage;
    }
    void TearDown() override {
        cpu.scratch2 = ownScratch;
        vmmioSetMapped(&low, false);
        vmmioSetMapped(&edge, false);
        vmmioSetDecoderOps(nullptr);
        VmMmioAccessTest::TearDown();
    }
    bool guardsIntact() const {
        for (u32 i = 0; i < kVmmioPage; ++i) {
            if (guarded[i] != kGuard || guarded[2 * kVmmioPage + i] != kGuard) return false;
        }
        return true;
    }

    static constexpr u32 kEdge = 0xFD000000;  // two pages, then nothing
    static constexpr u32 kLow = 0x7FE000;     // one page, then the OS's memory
    static constexpr u8 kGuard = 0xCC;
    alignas(0x1000) static inline u8 guarded[3 * kVmmioPage];
    EdgeDevice edge, low;
    GuestMemory memory;
    u8* ownScratch = nullptr;
};

TEST_F(VmMmioEdgeTest, EveryWidthStaysInItsPageAndTheRestGoesToTheNextPage) {
    enum Next { SameDevice, Nothing, OwnMemory };
    struct Page {
        const char* what;
        u32 base;
        EdgeDevice* device;
        Next next;
    } pages[] = {
        {"into the same device", kEdge, &edge, SameDevice},
        {"into nothing", kEdge + kVmmioPage, &edge, Nothing},
        {"into own memory", kLow, &low, OwnMemory},
    };
    static const VmmioDecoderOps ops = [] {
        VmmioDecoderOps s{};
        s.decode = edgeDecode;
        s.execute = edgeExecute;
        return s;
    }();
    EdgeDecoder decoder;
    MmioDecoder* d = reinterpret_cast<MmioDecoder*>(&decoder);
    for (const Page& page : pages) {
        for (u32 size : {1u, 2u, 4u, 8u, 16u}) {
            for (u32 offset : {0u, kVmmioPage - size, kVmmioPage - size + 1, kVmmioPage - 1}) {
                if (offset >= kVmmioPage) continue;
                for (bool decoded : {true, false}) {
                    for (bool write : {false, true}) {
                        SCOPED_TRACE(testing::Message()
                                     << page.what << " size " << size << " offset 0x" << std::hex << offset
                                     << (decoded ? " decoded" : " stepped") << (write ? " write" : " read"));
                        memset(guarded, kGuard, sizeof(guarded));
                        std::vector<u8> before(kVmmioPage, 0x3C);
                        sim().writeBytes(kLow + kVmmioPage, before.data(), kVmmioPage);
                        page.device->seen.clear();
                        decoder.size = static_cast<u8>(size);
                        decoder.loaded.clear();
                        vmmioSetDecoderOps(decoded ? &ops : nullptr);
                        const u32 address = page.base + offset;
                        vmmioTranslate(&cpu, nullptr, decoded ? d : nullptr, address, write);
                        EXPECT_EQ(vmmioIdle(&cpu), decoded);
                        vmmioCompletePending(&cpu, nullptr, nullptr, true);
                        EXPECT_TRUE(guardsIntact());

                        // What each byte of the operand met, in the trapped page and past it.
                        const u32 width = decoded ? size : kVmmioStepAccess;
                        const u32 inPage = std::min(width, kVmmioPage - offset);
                        const u32 beyond = decoded ? width - inPage : 0;
                        std::vector<u8> deviceBytes, nextBytes;
                        u32 readBytes = 0;
                        for (const EdgeDevice::Access& a : page.device->seen) {
                            EXPECT_TRUE(a.size == 1 || a.size == 2 || a.size == 4 || a.size == 8) << a.size;
                            const bool inTrapped = a.address >= address && a.address + a.size <= address + inPage;
                            const bool inNext = page.next == SameDevice && a.address >= page.base + kVmmioPage &&
                                                a.address + a.size <= page.base + kVmmioPage + beyond;
                            EXPECT_TRUE(inTrapped || inNext) << std::hex << a.address << " " << a.size;
                            if (!a.write) readBytes += a.size;
                            std::vector<u8>& into = inTrapped ? deviceBytes : nextBytes;
                            if (a.write) into.insert(into.end(), a.bytes.begin(), a.bytes.end());
                        }
                        if (write) {
                            EXPECT_EQ(deviceBytes.size(), inPage);
                            if (!decoded) continue;
                            // A plain store reads nothing and delivers every byte it stored.
                            EXPECT_EQ(readBytes, 0u);
                            std::vector<u8> stored;
                            for (u32 i = 0; i < size; ++i) stored.push_back(EdgeDecoder::stored(i));
                            EXPECT_EQ(deviceBytes, std::vector<u8>(stored.begin(), stored.begin() + inPage));
                            std::vector<u8> rest(stored.begin() + inPage, stored.end());
                            std::vector<u8> inMemory(beyond);
                            sim().readBytes(kLow + kVmmioPage, inMemory.data(), beyond);
                            if (page.next == SameDevice) EXPECT_EQ(nextBytes, rest);
                            if (page.next == OwnMemory) EXPECT_EQ(inMemory, rest);
                            if (page.next == Nothing) EXPECT_TRUE(nextBytes.empty());
                            continue;
                        }
                        EXPECT_EQ(readBytes, inPage + (page.next == SameDevice ? beyond : 0));
                        if (!decoded) continue;
                        std::vector<u8> expected;
                        for (u32 i = 0; i < size; ++i) {
                            const u32 at = address + i;
                            if (i < inPage || page.next == SameDevice) expected.push_back(EdgeDevice::pattern(at));
                            else expected.push_back(page.next == OwnMemory ? 0x3C : 0);
                        }
                        EXPECT_EQ(decoder.loaded, expected);
                    }
                }
            }
        }
    }
}

}  // namespace
