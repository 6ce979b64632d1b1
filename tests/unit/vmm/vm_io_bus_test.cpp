// The I/O-port bus of a VM: overlap refusal, byte splitting, lookups in the
// table sorted by port at the edges of its ranges, the free-window search, a registration race between two CPUs, deny
// by default with the hardware bitmap that follows the same rule (a direct
// device's ports open in it), and the
// lifetime of a handler record that is removed while CPUs dispatch.
#include "vmm/vm_io_bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "resources/io_ranges.h"
#include "tests/sim/sim_machine.h"

namespace {

struct Device {
    std::vector<IoAccess> seen;
    u32 readValue = 0;
    void onPort(IoAccess* access) {
        seen.push_back(*access);
        if (access->isRead != 0) access->value = readValue;
    }
};

IoTrapDesc trap(Device* device, u16 first, u16 last) {
    IoTrapDesc desc{};
    desc.first = first;
    desc.last = last;
    desc.handler = portHandlerBind(device, &Device::onPort);
    desc.owner = device;
    return desc;
}

constexpr u8 kOsKey = 2;

class VmIoBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        ioRangeReset();
        // This OS's serial port, a shared port, another OS's serial port and
        // a hypervisor range; 0x5000 is in no entry.
        ASSERT_EQ(ioRangeAdd(0x3F8, 8, kOsKey), 0u);
        ASSERT_EQ(ioRangeAdd(0x80, 1, kIoOwnerShared), 0u);
        ASSERT_EQ(ioRangeAdd(0x2F8, 8, 5), 0u);
        ASSERT_EQ(ioRangeAdd(0x1000, 16, kIoOwnerHypervisor), 0u);
        bitmap.assign(kVioBitmapBytes, 0xAA);
    }
    void TearDown() override { ioRangeReset(); }

    void build(bool helper) { vioBusInitFor(&bus, nullptr, kOsKey, helper, bitmap.data()); }

    u32 read(u16 port, u16 size) {
        IoAccess access{};
        access.port = port;
        access.size = size;
        access.isRead = 1;
        vioDispatch(&bus, &access);
        return access.value;
    }
    void write(u16 port, u16 size, u32 value) {
        IoAccess access{};
        access.port = port;
        access.size = size;
        access.value = value;
        vioDispatch(&bus, &access);
    }
    std::vector<u16> order() {
        std::vector<u16> firsts;
        for (u32 n = 0; n < bus.slotCount; ++n) firsts.push_back(bus.slots[n].record->desc.first);
        return firsts;
    }

    std::vector<u8> bitmap;
    VmIoBus bus;
};

TEST_F(VmIoBusTest, OverlappingRangesAreRefusedAndLeaveTheBusUnchanged) {
    build(false);
    Device held;
    const IoTrapDesc first = trap(&held, 0x43, 0x4F);
    ASSERT_TRUE(vioAddHandler(&bus, &first));
    const struct {
        u16 first, last;
        bool accepted;
    } cases[] = {
        {0x40, 0x43, false},  // shares the first port
        {0x40, 0x50, false},  // encloses the old range
        {0x45, 0x46, false},  // inside it
        {0x4F, 0x60, false},  // shares the last port
        {0x40, 0x42, true},   // ends just before it
        {0x50, 0x52, true},   // starts just after it
    };
    for (const auto& c : cases) {
        Device other;
        const IoTrapDesc desc = trap(&other, c.first, c.last);
        const u32 before = bus.slotCount;
        EXPECT_EQ(vioAddHandler(&bus, &desc), c.accepted) << std::hex << c.first << "-" << c.last;
        EXPECT_EQ(bus.slotCount, before + (c.accepted ? 1u : 0u));
        if (c.accepted) EXPECT_TRUE(vioRemoveHandlerRange(&bus, c.first, c.last));
    }
    EXPECT_EQ(vioAddrRangeFree(&bus, 0x40, 0x50), 13u);
    EXPECT_FALSE(vioRemoveHandlerRange(&bus, 0x43, 0x4E));
}

TEST_F(VmIoBusTest, APartlyCoveredAccessIsSplitIntoBytesInPortOrder) {
    build(false);
    vioSetPassThrough(&bus, 0x5001, 0x5001, true);
    sim().setPortValue(0x5001, 0x5A);
    Device device;
    device.readValue = 0x1234;  // only the low byte counts on a byte access
    const IoTrapDesc desc = trap(&device, 0x5000, 0x5000);
    ASSERT_TRUE(vioAddHandler(&bus, &desc));

    // 0x5000 by the handler, 0x5001 passed through, 0x5002-3 unclaimed.
    EXPECT_EQ(read(0x5000, 4), 0xFFFF5A34u);
    ASSERT_EQ(device.seen.size(), 1u);
    EXPECT_EQ(device.seen[0].size, 1u);
    EXPECT_EQ(device.seen[0].port, 0x5000u);
    EXPECT_EQ(device.seen[0].owner, &device);
    EXPECT_EQ(device.seen[0].bus, &bus);

    sim().clearPortLog();
    write(0x5000, 2, 0xBEEF);
    ASSERT_EQ(device.seen.size(), 2u);
    EXPECT_EQ(device.seen[1].value, 0xEFu);
    EXPECT_EQ(device.seen[1].isRead, 0u);
    ASSERT_EQ(sim().portLog().size(), 1u);
    EXPECT_EQ(sim().portLog()[0].port, 0x5001u);
    EXPECT_EQ(sim().portLog()[0].value, 0xBEu);
}

TEST_F(VmIoBusTest, LookupsFindTheRangeAtItsEdgesWhateverTheRegistrationOrder) {
    build(false);
    // Adjacent ranges, single ports, the first and the last port, a gap;
    // registered out of order.
    const struct {
        u16 first, last;
    } ranges[] = {{0x5005, 0x500F}, {0x0000, 0x0000}, {0x5000, 0x5003}, {0xFFFF, 0xFFFF},
                  {0x5004, 0x5004}, {0x4FF0, 0x4FFF}, {0x5020, 0x5027}};
    constexpr u32 kRanges = sizeof ranges / sizeof ranges[0];
    Device devices[kRanges];
    for (u32 r = 0; r < kRanges; ++r) {
        const IoTrapDesc desc = trap(&devices[r], ranges[r].first, ranges[r].last);
        ASSERT_TRUE(vioAddHandler(&bus, &desc));
        devices[r].readValue = 0xA0 + r;
    }
    EXPECT_EQ(order(), (std::vector<u16>{0x0000, 0x4FF0, 0x5000, 0x5004, 0x5005, 0x5020, 0xFFFF}));
    constexpr s32 kNone = -1;
    constexpr s32 kSplit = -2;  // covered by more than one rule: byte by byte
    const struct {
        u16 port, size;
        s32 device;  // index in ranges, kNone, or kSplit
    } cases[] = {
        {0x0000, 1, 1}, {0x0001, 1, kNone},  {0x4FEF, 1, kNone},  {0x4FF0, 1, 5},      {0x4FFF, 1, 5},
        {0x5000, 1, 2}, {0x5000, 4, 2},      {0x5003, 1, 2},      {0x5004, 1, 4},      {0x5005, 1, 0},
        {0x500F, 1, 0}, {0x5010, 1, kNone},  {0x501F, 1, kNone},  {0x5020, 4, 6},      {0x5024, 4, 6},
        {0x5027, 1, 6}, {0x5028, 1, kNone},  {0xFFFE, 1, kNone},  {0xFFFF, 1, 3},      {0xFFFE, 2, kSplit},
        {0x5002, 2, 2}, {0x5003, 2, kSplit}, {0x4FFE, 4, kSplit}, {0x500E, 4, kSplit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "port " << std::hex << c.port << " size " << c.size);
        for (Device& d : devices) d.seen.clear();
        const u32 value = read(c.port, c.size);
        u32 calls = 0;
        for (const Device& d : devices) calls += static_cast<u32>(d.seen.size());
        if (c.device == kNone) {
            EXPECT_EQ(value, 0xFFFFFFFFu);
            EXPECT_EQ(calls, 0u);
        } else if (c.device == kSplit) {
            EXPECT_GE(calls, 1u);
            for (const Device& d : devices)
                for (const IoAccess& a : d.seen) EXPECT_EQ(a.size, 1u);
        } else {
            const Device& d = devices[c.device];
            ASSERT_EQ(d.seen.size(), 1u);
            EXPECT_EQ(calls, 1u);
            EXPECT_EQ(d.seen[0].port, c.port);
            EXPECT_EQ(d.seen[0].size, c.size);
            EXPECT_EQ(d.seen[0].owner, &devices[c.device]);
            EXPECT_EQ(value, 0xA0u + static_cast<u32>(c.device));
        }
    }
    // Removal keeps the rest in order and found.
    EXPECT_TRUE(vioRemoveHandlerRange(&bus, 0x5004, 0x5004));
    EXPECT_FALSE(vioRemoveHandlerRange(&bus, 0x5005, 0x500E));
    EXPECT_EQ(order(), (std::vector<u16>{0x0000, 0x4FF0, 0x5000, 0x5005, 0x5020, 0xFFFF}));
    EXPECT_FALSE(vioPortTrapped(&bus, 0x5004));
    EXPECT_TRUE(vioPortTrapped(&bus, 0x5003));
    EXPECT_TRUE(vioPortTrapped(&bus, 0x5005));
    EXPECT_EQ(vioAddrRangeFree(&bus, 0x4FFF, 0x5005), 6u);
}

TEST_F(VmIoBusTest, FreeWindowIsTheHighestAlignedTrappedUncoveredRange) {
    build(false);
    EXPECT_EQ(vioFindFreeWindow(&bus, 16, 16, 0x10000), 0xFFF0);
    Device device;
    const IoTrapDesc desc = trap(&device, 0xFFF8, 0xFFF8);
    ASSERT_TRUE(vioAddHandler(&bus, &desc));
    EXPECT_EQ(vioFindFreeWindow(&bus, 16, 16, 0x10000), 0xFFE0);
    vioSetPassThrough(&bus, 0xFFD0, 0xFFEF, true);
    EXPECT_EQ(vioFindFreeWindow(&bus, 16, 16, 0x10000), 0xFFC0);
    // Below the ranges this OS owns, a lower limit.
    EXPECT_EQ(vioFindFreeWindow(&bus, 8, 8, 0x400), 0x3F0);

    const struct {
        u32 size, alignment, limit;
    } refused[] = {{0, 16, 0x10000}, {16, 16, 0x10001}, {16, 0, 0x10000}, {0x10000, 1, 0x10000}, {32, 16, 16}};
    for (const auto& r : refused) EXPECT_EQ(vioFindFreeWindow(&bus, r.size, r.alignment, r.limit), -1);

    // Nothing trapped and free anywhere.
    vioSetPassThrough(&bus, 0, 0xFFFF, true);
    EXPECT_EQ(vioFindFreeWindow(&bus, 16, 16, 0x10000), -1);
}

TEST_F(VmIoBusTest, ExactlyOneOfTwoOverlappingRegistrationsFromTwoCpusWins) {
    build(false);
    for (u32 round = 0; round < 300; ++round) {
        Device left, right;
        const IoTrapDesc dl = trap(&left, 0x6000, 0x6007);
        const IoTrapDesc dr = trap(&right, 0x6004, 0x600F);
        std::atomic<u32> ready{0};
        bool wonLeft = false, wonRight = false;
        auto run = [&](const IoTrapDesc* d, bool* won) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            *won = vioAddHandler(&bus, d);
        };
        std::thread t1(run, &dl, &wonLeft);
        std::thread t2(run, &dr, &wonRight);
        t1.join();
        t2.join();
        ASSERT_NE(wonLeft, wonRight) << "round " << round;
        ASSERT_EQ(bus.slotCount, 1u);
        ASSERT_EQ(vioAddrRangeFree(&bus, 0x6000, 0x600F), wonLeft ? 8u : 12u);
        vioRemoveHandlers(&bus, wonLeft ? static_cast<void*>(&left) : static_cast<void*>(&right));
        ASSERT_EQ(bus.slotCount, 0u);
    }
}

TEST_F(VmIoBusTest, PortsNoDeviceCoversReadAllOnesWithoutTouchingTheHardware) {
    const struct {
        bool helper;
        u16 port;
        bool passedThrough;
    } cases[] = {
        {false, 0x3F8, true},                         // this OS's port
        {false, 0x80, true},                          // shared
        {false, 0x2F8, false},                        // another OS's
        {false, 0x1000, false},                       // the hypervisor's
        {false, 0x5000, false},                       // in no entry
        {true, 0x2F8, false},                         // the helper machine: never another owner's port
        {true, 0x1000, false},  {true, 0x3F8, true},  // its own and unlisted ports stay passed through
        {true, 0x5000, true},
    };
    for (const auto& c : cases) {
        bitmap.assign(kVioBitmapBytes, 0xAA);
        build(c.helper);
        SCOPED_TRACE(::testing::Message() << "helper " << c.helper << " port " << std::hex << c.port);
        EXPECT_EQ(vioConfiguredPassThrough(&bus, c.port), c.passedThrough);
        EXPECT_EQ(vioHardwareTrapped(&bus, c.port), !c.passedThrough);
        if (c.passedThrough) continue;
        sim().clearPortLog();
        sim().setPortValue(c.port, 0x12);
        EXPECT_EQ(read(c.port, 1), 0xFFFFFFFFu);
        EXPECT_EQ(read(c.port, 4), 0xFFFFFFFFu);
        write(c.port, 2, 0x1234);
        EXPECT_TRUE(sim().portLog().empty());
    }
}

TEST_F(VmIoBusTest, HardwareBitmapIsTheConfigurationOrADevice) {
    build(false);
    Device serial, free;
    const IoTrapDesc ds = trap(&serial, 0x3F8, 0x3FF);
    const IoTrapDesc df = trap(&free, 0x5000, 0x5007);
    ASSERT_TRUE(vioAddHandler(&bus, &ds));
    ASSERT_TRUE(vioAddHandler(&bus, &df));
    EXPECT_TRUE(vioHardwareTrapped(&bus, 0x3F8));
    EXPECT_TRUE(vioPortTrapped(&bus, 0x3FF));
    EXPECT_TRUE(vioHardwareTrapped(&bus, 0x5007));

    // Every port of the removed ranges returns to its configured bit.
    vioRemoveHandlers(&bus, &serial);
    vioRemoveHandlers(&bus, &free);
    for (u32 port = 0; port < kVioPorts; ++port) {
        ASSERT_EQ(vioHardwareTrapped(&bus, static_cast<u16>(port)),
                  !vioConfiguredPassThrough(&bus, static_cast<u16>(port)))
            << std::hex << port;
    }
    sim().clearPortLog();
    EXPECT_EQ(read(0x5000, 1), 0xFFFFFFFFu);
    EXPECT_TRUE(sim().portLog().empty());

    // The second half of the bitmap holds the ports from 0x8000.
    vioSetPassThrough(&bus, 0x8001, 0x8001, true);
    EXPECT_EQ(bitmap[kVioBitmapHalf], 0xFD);
    EXPECT_EQ(bitmap[0x3F8 / 8], 0x00);
}

TEST_F(VmIoBusTest, ADirectDeviceLeavesTheHardwareBitmapOpenAndStillServesTheDispatch) {
    build(false);
    Device timer;
    IoTrapDesc desc = trap(&timer, 0x5008, 0x500B);
    desc.direct = 1;
    ASSERT_TRUE(vioAddHandler(&bus, &desc));
    for (u16 port = 0x5008; port <= 0x500B; ++port) {
        EXPECT_FALSE(vioHardwareTrapped(&bus, port)) << std::hex << port;
        EXPECT_TRUE(vioPortTrapped(&bus, port)) << std::hex << port;
    }
    EXPECT_TRUE(vioHardwareTrapped(&bus, 0x500C));
    // A configuration change under it leaves the device's ports open.
    vioSetPassThrough(&bus, 0x5000, 0x500F, false);
    EXPECT_FALSE(vioHardwareTrapped(&bus, 0x5008));
    timer.readValue = 0x123456;
    sim().clearPortLog();
    EXPECT_EQ(read(0x5008, 4), 0x123456u);
    EXPECT_TRUE(sim().portLog().empty()) << "the hypervisor's own accesses go through the handler";
    vioRemoveHandlers(&bus, &timer);
    EXPECT_TRUE(vioHardwareTrapped(&bus, 0x5008));
}

TEST_F(VmIoBusTest, AnAccessPastTheLastPortStaysInsideTheBitmaps) {
    build(false);
    Device device;
    const IoTrapDesc desc = trap(&device, 0xFFFF, 0xFFFF);
    ASSERT_TRUE(vioAddHandler(&bus, &desc));
    device.readValue = 0x77;
    sim().clearPortLog();
    EXPECT_EQ(read(0xFFFF, 4), 0xFFFFFF77u);
    vioRemoveHandlers(&bus, &device);
    EXPECT_EQ(read(0xFFFE, 4), 0xFFFFFFFFu);
    EXPECT_TRUE(sim().portLog().empty());
}

TEST_F(VmIoBusTest, ListenersHearEveryBitmapChange) {
    build(false);
    struct Listener {
        u32 calls = 0;
        void onChange(VmIoBus*) { ++calls; }
    } listener;
    ASSERT_NE(dlgRegister(&bus.listeners, &listener, &Listener::onChange), nullptr);
    Device device;
    const IoTrapDesc desc = trap(&device, 0x5000, 0x5003);
    ASSERT_TRUE(vioAddHandler(&bus, &desc));
    EXPECT_FALSE(vioAddHandler(&bus, &desc));
    vioSetPassThrough(&bus, 0x6000, 0x6001, true);
    EXPECT_TRUE(vioRemoveHandlerRange(&bus, 0x5000, 0x5003));
    EXPECT_EQ(listener.calls, 3u);
}

// ---- removal while CPUs dispatch ---------------------------------------------------

// A delegate that reads its descriptor once more after the CPU beside it
// removed the handler: the record must outlive the call it is in.
struct HeldCall {
    std::atomic<int> stage{0};  // 1: inside the call, 2: the removal returned
    std::atomic<u32> calls{0};
    const void* targetAfter = nullptr;
    static void invoke(const PortHandler* handler, IoAccess*) {
        HeldCall* held = static_cast<HeldCall*>(handler->target);
        held->calls.fetch_add(1);
        held->stage.store(1);
        while (held->stage.load() != 2) std::this_thread::yield();
        held->targetAfter = handler->target;
    }
};

// Registers held at port and starts a CPU whose read of it stays inside the
// call until the stage is 2; returns once the call is entered.
std::thread holdCall(VmIoBus* bus, HeldCall* held, u16 port) {
    IoTrapDesc desc{};
    desc.first = desc.last = port;
    desc.handler.invoker = &HeldCall::invoke;
    desc.handler.target = held;
    desc.owner = held;
    EXPECT_TRUE(vioAddHandler(bus, &desc));
    std::thread cpu([bus, port] {
        IoAccess access{};
        access.port = port;
        access.size = 1;
        access.isRead = 1;
        vioDispatch(bus, &access);
    });
    while (held->stage.load() != 1) std::this_thread::yield();
    return cpu;
}

TEST_F(VmIoBusTest, ACallInsideAHandlerOutlivesItsRemoval) {
    build(false);
    HeldCall held;
    std::thread cpu = holdCall(&bus, &held, 0x5000);
    EXPECT_TRUE(vioRemoveHandlers(&bus, &held));
    // A new registration takes the memory a record freed under the call
    // would have left.
    Device other;
    const IoTrapDesc next = trap(&other, 0x6000, 0x6000);
    ASSERT_TRUE(vioAddHandler(&bus, &next));
    held.stage.store(2);
    cpu.join();
    EXPECT_EQ(held.targetAfter, &held);
    EXPECT_TRUE(other.seen.empty());
    // Once removed and its call ended, no dispatch reaches it again.
    EXPECT_EQ(read(0x5000, 1), 0xFFFFFFFFu);
    EXPECT_EQ(held.calls.load(), 1u);
}

TEST_F(VmIoBusTest, TheTableGrowsAndShrinksWhileACallIsHeld) {
    build(false);
    HeldCall held;
    std::thread cpu = holdCall(&bus, &held, 0x7000);
    // Enough registrations on both sides of the held one for the table to
    // be replaced twice under the call, then the held one goes.
    constexpr u32 kMore = 4 * kVioFirstSlots;
    auto portOf = [](u32 n) { return static_cast<u16>((n & 1) != 0 ? 0x7001 + n : 0x6FFF - n); };
    std::deque<Device> devices(kMore);
    for (u32 n = 0; n < kMore; ++n) {
        const IoTrapDesc d = trap(&devices[n], portOf(n), portOf(n));
        ASSERT_TRUE(vioAddHandler(&bus, &d));
    }
    EXPECT_GE(bus.slotCapacity, kMore + 1);
    EXPECT_TRUE(vioRemoveHandlers(&bus, &held));
    for (u32 n = 0; n < kMore; n += 3) EXPECT_TRUE(vioRemoveHandlers(&bus, &devices[n]));
    held.stage.store(2);
    cpu.join();
    EXPECT_EQ(held.targetAfter, &held);
    EXPECT_EQ(read(0x7000, 1), 0xFFFFFFFFu);
    EXPECT_EQ(held.calls.load(), 1u);
    for (u32 n = 0; n < kMore; ++n) {
        write(portOf(n), 1, n);
        EXPECT_EQ(devices[n].seen.size(), n % 3 == 0 ? 0u : 1u) << std::hex << portOf(n);
    }
    const std::vector<u16> firsts = order();
    EXPECT_TRUE(std::is_sorted(firsts.begin(), firsts.end()));
}

// One registration of the stress test: kept alive to the end, as the
// contract asks of a handler's target.
std::atomic<u64> gClock{0};
std::atomic<u32> gLateCalls{0}, gStrayCalls{0};
thread_local u64 tDispatchStart = 0;

struct Registration {
    u16 first = 0;
    std::atomic<u64> removedAt{0};  // the clock once its removal returned
    void onPort(IoAccess* access) {
        if (access->owner != this || access->port < first || access->port > first + 3u) gStrayCalls.fetch_add(1);
        const u64 removed = removedAt.load();
        if (removed != 0 && removed <= tDispatchStart) gLateCalls.fetch_add(1);
    }
};

TEST_F(VmIoBusTest, ADispatchAfterARemovalReturnedNeverEntersTheRemovedHandler) {
    build(false);
    constexpr u32 kRanges = 4;
    constexpr u32 kRounds = 20000;
    constexpr u16 kBase = 0x5000;
    constexpr u32 kMinDispatches = 500000;
    gLateCalls = 0;
    gStrayCalls = 0;
    std::deque<Registration> registrations;
    std::atomic<Registration*> current[kRanges];
    auto registerAt = [&](u32 r) {
        registrations.emplace_back();
        Registration* reg = &registrations.back();
        reg->first = static_cast<u16>(kBase + 8 * r);
        IoTrapDesc desc{};
        desc.first = reg->first;
        desc.last = static_cast<u16>(reg->first + 3);
        desc.handler = portHandlerBind(reg, &Registration::onPort);
        desc.owner = reg;
        ASSERT_TRUE(vioAddHandler(&bus, &desc));
        current[r].store(reg);
    };
    for (u32 r = 0; r < kRanges; ++r) registerAt(r);
    std::atomic<bool> done{false};
    std::atomic<u32> dispatched{0};
    auto dispatcher = [&](u32 seed) {
        // Whole accesses, and accesses half outside a range (byte by byte);
        // a good many of them whatever the speed of the removals.
        for (u32 n = seed; !done.load() || dispatched.load() <= kMinDispatches; ++n) {
            IoAccess access{};
            access.port = kBase + 8 * (n % kRanges) + ((n & 4) != 0 ? 3 : 0);
            access.size = (n & 4) != 0 ? 2 : 4;
            access.isRead = static_cast<u8>(n & 1);
            tDispatchStart = gClock.load();
            vioDispatch(&bus, &access);
            dispatched.fetch_add(1, std::memory_order_relaxed);
        }
    };
    std::vector<std::thread> cpus;
    for (u32 c = 0; c < 3; ++c) cpus.emplace_back(dispatcher, c * 7);
    for (u32 round = 0; round < kRounds; ++round) {
        const u32 r = round % kRanges;
        Registration* gone = current[r].load();
        if ((round & 1) != 0) EXPECT_TRUE(vioRemoveHandlerRange(&bus, gone->first, static_cast<u16>(gone->first + 3)));
        else EXPECT_TRUE(vioRemoveHandlers(&bus, gone));
        gone->removedAt.store(gClock.fetch_add(1) + 1);
        registerAt(r);
    }
    done.store(true);
    for (std::thread& t : cpus) t.join();
    EXPECT_EQ(gLateCalls.load(), 0u);
    EXPECT_EQ(gStrayCalls.load(), 0u);
    EXPECT_EQ(bus.slotCount, kRanges);
}

// Handlers that change the bus from their own call, as the service-call
// function's command register and an I/O BAR move do.
struct Reshaper {
    VmIoBus* bus = nullptr;
    const void* victim = nullptr;  // removed by the call; this one itself when it is this
    u16 moveTo = 0;                // re-registered there after removing itself; 0: not
    u32 calls = 0;
    void onPort(IoAccess*) {
        ++calls;
        vioRemoveHandlers(bus, victim);
        if (moveTo == 0) return;
        IoTrapDesc desc{};
        desc.first = desc.last = moveTo;
        desc.handler = portHandlerBind(this, &Reshaper::onPort);
        desc.owner = this;
        vioAddHandler(bus, &desc);
    }
};

TEST_F(VmIoBusTest, AHandlerRemovesItselfOrAnotherFromItsOwnCall) {
    const struct {
        const char* name;
        bool removesOther;
        u16 moveTo;
        bool oldPortServed;  // by the handler after its call
    } cases[] = {
        {"removes itself", false, 0, false},
        {"removes another", true, 0, true},
        {"moves itself", false, 0x5010, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        build(false);
        Reshaper handler;
        Device other;
        handler.bus = &bus;
        handler.victim = c.removesOther ? static_cast<const void*>(&other) : &handler;
        handler.moveTo = c.moveTo;
        IoTrapDesc desc{};
        desc.first = desc.last = 0x5000;
        desc.handler = portHandlerBind(&handler, &Reshaper::onPort);
        desc.owner = &handler;
        const IoTrapDesc otherDesc = trap(&other, 0x5008, 0x5008);
        ASSERT_TRUE(vioAddHandler(&bus, &desc));
        ASSERT_TRUE(vioAddHandler(&bus, &otherDesc));
        write(0x5000, 1, 1);
        EXPECT_EQ(handler.calls, 1u);
        write(0x5000, 1, 1);
        EXPECT_EQ(handler.calls, c.oldPortServed ? 2u : 1u);
        write(0x5008, 1, 1);
        EXPECT_EQ(other.seen.size(), c.removesOther ? 0u : 1u);
        if (c.moveTo != 0) {
            write(c.moveTo, 1, 1);
            EXPECT_EQ(handler.calls, 2u);
        }
        vioRemoveHandlers(&bus, &handler);
        vioRemoveHandlers(&bus, &other);
    }
}

}  // namespace
