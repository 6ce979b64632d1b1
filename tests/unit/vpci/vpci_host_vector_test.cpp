// The host side of a pass-through function's interrupts: the guest's MSI
// programming turned into the device's own MSI towards the host CPU that
// runs the guest's target, the handler on the device's vector forwarding to
// the guest, MSI-X entries with host vectors of their own behind the shadow
// table, MMIO throttling of the device's BARs, and the host vector of a
// trapped function, which reaches the guest without touching the device.
#include <gtest/gtest.h>

#include <map>

#include "cpu/interrupts.h"
#include "kernel/cpu.h"
#include "memory/memmap.h"
#include "vmm/mmio_throttle.h"
#include "resources/pci_msi.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/vpci/vpci_fixture.h"
#include "vpci/vpci_function.h"
#include "vpci/vpci_trap_function.h"

namespace {

constexpr u32 kBus = 0, kDev = 4, kFn = 0;
constexpr u64 kBar0 = 0xFEB00000;
constexpr u64 kTable = kBar0 + 0x2000;
constexpr u8 kHostCpuOffset = 4;  // the VM runs guest APIC id n on host CPU n + 4

class VpciHostVectorTest : public VpciTest {
protected:
    void SetUp() override {
        VpciTest::SetUp();
        intResetState();
        mmioThrottleReset();
        // The host's own MSI assignment took the device's vector.
        hostVector = irqAllocLowVector(&pci);
        ASSERT_NE(hostVector, 0u);
        // Interrupts arrive on the OS's boot CPU.
        cpuSetApicIdReader([]() { return static_cast<u32>(kVpciTestOs); });
        static const VpciIrqOps ops = {
            [](void* c, u32 cpu, u8 input, u8, u8, bool) {
                static_cast<VpciHostVectorTest*>(c)->lines.push_back(cpu << 8 | input);
            },
            [](void* c, u32 cpu, u8 dest, bool logical, u8 mode, u32 data) {
                static_cast<VpciHostVectorTest*>(c)->messages.push_back({cpu, dest, logical, mode, data});
            },
            [](void*, u32, bool, u8 destination) { return static_cast<u8>(destination + kHostCpuOffset); },
            nullptr,
            nullptr,
            nullptr};
        owner.irq = &ops;
    }

    // A network controller whose host interrupt is MSI on hostVector: 64-bit
    // memory BAR 0 of 128 KB, a 64-bit MSI capability at 0x50, MSI-X at
    // 0x70 with `entries` entries, its table at BAR 0 + 0x2000 and the
    // pending bits at BAR 0 + 0x3000.
    PciDevice* device(u32 entries, u32 flags = 0) {
        pci.add(kBus, kDev, kFn, 0x10D38086, 0x02000003);
        pci.bar(kBus, kDev, kFn, 0x10, static_cast<u32>(kBar0) | 0xC, 0x20000);
        pci.barUpper(kBus, kDev, kFn, 0x14, 0);
        pci.capabilities(kBus, kDev, kFn, {{0x05, 0x50}, {0x11, 0x70}});
        pci.set8(kBus, kDev, kFn, 0x52, 0x80);
        pci.set32(kBus, kDev, kFn, 0x70, (entries - 1) << 16 | pci.read32(kBus, kDev, kFn, 0x70));
        pci.set32(kBus, kDev, kFn, 0x74, 0x2000);
        pci.set32(kBus, kDev, kFn, 0x78, 0x3000);
        pci.set32(kBus, kDev, kFn, 0x3C, 0x0000010B);
        PciDevice r = record(kBus, kDev, kFn, kVpciTestOs);
        r.barSize[0] = 0x20000;
        r.interruptMode = 2;
        r.vector = hostVector;
        r.flags = flags;
        r.caps[kPciCapMsi] = {1, 0x50};
        r.caps[kPciCapMsix] = {1, 0x70};
        return append(r);
    }
    void TearDown() override {
        cpuSetApicIdReader(nullptr);
        VpciTest::TearDown();
    }
    u8 hostVector = 0;
    u32 devRead(u32 at) { return pci.read32(kBus, kDev, kFn, at); }
    u32 tableRead(u32 entry, u32 dword) {
        u32 v = 0;
        sim().readBytes(kTable + 16 * entry + 4 * dword, &v, 4);
        return v;
    }
    void shadowWrite(VpciPtFunction* fn, u32 entry, u32 dword, u32 v) {
        fn->mmioWrite(kTable + 16 * entry + 4 * dword, 4, v);
    }
    u64 shadowRead(VpciPtFunction* fn, u32 entry, u32 dword, u32 size = 4) {
        u64 v = 0;
        fn->mmioRead(kTable + 16 * entry + 4 * dword, size, &v);
        return v;
    }
    void dispatch(u8 vector) { intDispatchChain(vector, kVpciTestOs, nullptr); }
};

TEST_F(VpciHostVectorTest, GuestMsiProgramsTheDeviceTowardsTheHostCpuOfItsTarget) {
    VpciPtFunction* fn = vpciPassThroughCreate(&owner, device(4), false, false, true);
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(intChainLength(hostVector), 1u);
    vpciConfigWrite(fn, 0x5C, 4, 0x4031);
    vpciConfigWrite(fn, 0x54, 4, 0xFEE03000);   // guest APIC 3, physical
    EXPECT_EQ((devRead(0x50) >> 16 & 1u), 0u);  // nothing before the enable
    vpciConfigWrite(fn, 0x52, 2, 1);
    EXPECT_EQ((devRead(0x50) >> 16 & 1u), 1u);
    EXPECT_EQ(devRead(0x54), 0xFEE07000u);  // host CPU 3 + 4
    // A new target moves the device's message; a byte write acts as well.
    vpciConfigWrite(fn, 0x55, 1, 0x50);
    EXPECT_EQ(vpciConfigRead(fn, 0x54, 4), 0xFEE05000u);
    EXPECT_EQ(devRead(0x54), 0xFEE09000u);

    // The device's interrupt reaches the guest as the guest programmed it.
    vpciConfigWrite(fn, 0x04, 2, 0x0406);  // the guest uses no INTx
    dispatch(hostVector);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].destination, 5u);
    EXPECT_FALSE(messages[0].logical);
    EXPECT_EQ(messages[0].data, 0x4031u);
    EXPECT_TRUE(lines.empty());

    // Off with INTx off too: the device's MSI goes off.
    vpciConfigWrite(fn, 0x52, 2, 0);
    EXPECT_EQ((devRead(0x50) >> 16 & 1u), 0u);
    delete fn;
    EXPECT_EQ(intChainLength(hostVector), 0u);
}

TEST_F(VpciHostVectorTest, GuestMsiOffKeepsTheDeviceOnWhileTheGuestUsesIntx) {
    VpciPtFunction* fn = vpciPassThroughCreate(&owner, device(4), false, false, true);
    ASSERT_NE(fn, nullptr);
    vpciConfigWrite(fn, 0x54, 4, 0xFEE01000);
    vpciConfigWrite(fn, 0x52, 2, 1);
    vpciConfigWrite(fn, 0x52, 2, 0);
    EXPECT_EQ((devRead(0x50) >> 16 & 1u), 1u);
    fn->start();
    EXPECT_EQ(fn->guestInput, 0x0Bu);
    dispatch(hostVector);
    EXPECT_EQ(lines, std::vector<u32>{kVpciTestOs << 8 | 0x0B});
    EXPECT_TRUE(messages.empty());
    delete fn;
}

TEST_F(VpciHostVectorTest, MsixEntriesGetHostVectorsAndOnlyUnmaskedOnesDeliver) {
    const u32 freeBefore = irqCountFreeVectors();
    VpciPtFunction* fn = vpciPassThroughCreate(&owner, device(4), false, true, false);
    ASSERT_NE(fn, nullptr);
    ASSERT_EQ(fn->msixCount, 4u);
    EXPECT_EQ(vpciConfigRead(fn, 0x34, 1), 0x70u);  // MSI hidden, MSI-X shown
    EXPECT_EQ(vpciConfigRead(fn, 0x70, 1), 0x11u);
    EXPECT_EQ(irqCountFreeVectors(), freeBefore - 4);
    std::map<u8, u32> vectors;
    for (u32 i = 0; i < 4; ++i) {
        const u8 v = fn->msixSlots[i].vector;
        ASSERT_NE(v, 0u);
        vectors[v] = i;
        EXPECT_EQ(tableRead(i, 2) & 0xFFu, v) << i;                        // the device sends the host vector
        EXPECT_EQ(tableRead(i, 0), 0xFEE00000u | kVpciTestOs << 12) << i;  // at the OS's boot CPU
        EXPECT_EQ(tableRead(i, 3) & 1u, 1u) << i;                          // masked
        EXPECT_EQ(shadowRead(fn, i, 0), 0xFEE00000u | kVpciTestOs << 12) << i;
        EXPECT_EQ(shadowRead(fn, i, 3), 1u) << i;
    }
    EXPECT_EQ(vectors.size(), 4u);

    // The guest programs entry 1 and unmasks it: the device's entry follows.
    shadowWrite(fn, 1, 0, 0xFEE03000);
    shadowWrite(fn, 1, 2, 0x0051);
    shadowWrite(fn, 1, 3, 0);
    EXPECT_EQ(tableRead(1, 0), 0xFEE07000u);
    EXPECT_EQ(tableRead(1, 3) & 1u, 0u);
    EXPECT_EQ(tableRead(1, 2) & 0xFFu, fn->msixSlots[1].vector);  // the guest's data stays in the shadow

    dispatch(fn->msixSlots[0].vector);  // masked: nothing
    EXPECT_TRUE(messages.empty());
    dispatch(fn->msixSlots[1].vector);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].destination, 3u);
    EXPECT_EQ(messages[0].data, 0x51u);

    // A new target while unmasked moves the device's entry.
    shadowWrite(fn, 1, 0, 0xFEE02000);
    EXPECT_EQ(tableRead(1, 0), 0xFEE06000u);
    // Masking masks the device's entry and delivers nothing more.
    shadowWrite(fn, 1, 3, 1);
    EXPECT_EQ(tableRead(1, 3) & 1u, 1u);
    dispatch(fn->msixSlots[1].vector);
    EXPECT_EQ(messages.size(), 1u);
    // An address outside the interrupt window keeps the device's entry off.
    shadowWrite(fn, 2, 0, 0x12345000);
    shadowWrite(fn, 2, 3, 0);
    EXPECT_EQ(tableRead(2, 3) & 1u, 1u);
    // Narrow shadow writes change nothing.
    fn->mmioWrite(kTable + 16 * 3 + 8, 2, 0x99);
    EXPECT_EQ(shadowRead(fn, 3, 2), 0u);

    delete fn;
    EXPECT_EQ(irqCountFreeVectors(), freeBefore);
    for (const auto& v : vectors) EXPECT_EQ(intChainLength(v.first), 0u);
    EXPECT_EQ(devRead(0x70) & kMsixEnable, 0u);
}

TEST_F(VpciHostVectorTest, MsixStaysHiddenWhenTheVmCannotDirectItsVectors) {
    static const VpciIrqOps deliverOnly = {nullptr, [](void*, u32, u8, bool, u8, u32) {}, nullptr, nullptr, nullptr,
                                           nullptr};
    owner.irq = &deliverOnly;
    VpciPtFunction* fn = vpciPassThroughCreate(&owner, device(4), false, true, false);
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn->msixCount, 0u);
    EXPECT_EQ(vpciConfigRead(fn, 0x34, 1), 0u);
    delete fn;
}

TEST_F(VpciHostVectorTest, ThrottledBarAccessesReachOnlyTheDevice) {
    VpciPtFunction* fn = vpciPassThroughCreate(&owner, device(4, kPciFlagMmioThrottle), false, true, true);
    ASSERT_NE(fn, nullptr);
    const u32 pattern = 0xA5A55A5A;
    sim().writeBytes(kBar0 + 0x100, &pattern, 4);
    u64 v = 0;
    EXPECT_TRUE(fn->mmioRead(kBar0 + 0x100, 4, &v));
    EXPECT_EQ(v, pattern);
    EXPECT_TRUE(fn->mmioWrite(kBar0 + 0x104, 2, 0xBEEF));
    u16 written = 0;
    sim().readBytes(kBar0 + 0x104, &written, 2);
    EXPECT_EQ(written, 0xBEEFu);
    // Past the BAR's end nothing is touched.
    EXPECT_TRUE(fn->mmioRead(kBar0 + 0x1FFFE, 4, &v));
    EXPECT_EQ(v, ~0ull);
    fn->mmioWrite(kBar0 + 0x20000, 4, 0x11111111);
    u32 after = 0;
    sim().readBytes(kBar0 + 0x20000, &after, 4);
    EXPECT_EQ(after, 0u);
    delete fn;
}

TEST_F(VpciHostVectorTest, ATrappedFunctionForwardsItsHostVectorAsIntxOrMsiAndLeavesTheDeviceAlone) {
    PciDevice* record = device(4);
    const u32 deviceMsi = devRead(0x50);
    VpciTrapFunction* fn = vpciTrapFunctionCreate(&owner, record, false, true);
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(intChainLength(hostVector), 1u);
    const irqVectorRecord* controller = irqGetVectorRecord(hostVector);
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->object, fn);
    // Masking and routing the vector leave the device's MSI as it was.
    irqControllerCall2(hostVector, kVpciTestOs);
    EXPECT_EQ(devRead(0x50), deviceMsi);
    fn->start();
    EXPECT_EQ(fn->guestInput, 0x0Bu);

    // INTx through the router while the guest has not disabled it.
    dispatch(hostVector);
    EXPECT_EQ(lines, std::vector<u32>{kVpciTestOs << 8 | 0x0B});
    EXPECT_TRUE(messages.empty());

    // The guest's MSI, INTx off: only the message.
    vpciConfigWrite(fn, 0x04, 2, 0x0406);
    vpciConfigWrite(fn, 0x54, 4, 0xFEE03000);
    vpciConfigWrite(fn, 0x5C, 4, 0x4031);
    vpciConfigWrite(fn, 0x52, 2, 1);
    dispatch(hostVector);
    EXPECT_EQ(lines.size(), 1u);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].destination, 3u);
    EXPECT_EQ(messages[0].data, 0x4031u);
    EXPECT_EQ(devRead(0x50), deviceMsi);
    EXPECT_EQ(devRead(0x54), 0u);

    delete fn;
    EXPECT_EQ(intChainLength(hostVector), 0u);
    controller = irqGetVectorRecord(hostVector);
    EXPECT_TRUE(controller == nullptr || controller->object != static_cast<void*>(fn));
}

TEST_F(VpciHostVectorTest, TheGuestsMsiDataIsTakenFromWhereItsViewOfTheCapabilityPutsIt) {
    // The capability shows 32-bit addressing (data at +8); a guest that
    // knows the device's 64-bit layout writes it at +12 instead.
    struct Case {
        const char* what;
        bool trapped;
        u16 dataAt;
    };
    const Case cases[] = {
        {"pass-through, the shown 32-bit layout", false, 0x58},
        {"pass-through, the device's 64-bit layout", false, 0x5C},
        {"trapped, the shown 32-bit layout", true, 0x58},
        {"trapped, the device's 64-bit layout", true, 0x5C},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        messages.clear();
        pciDevicesReset();
        ASSERT_EQ(pciTableCreate(), 0u);
        PciDevice* record = device(4);
        VpciFunction* fn = k.trapped ? static_cast<VpciFunction*>(vpciTrapFunctionCreate(&owner, record, false, true))
                                     : vpciPassThroughCreate(&owner, record, false, false, true);
        ASSERT_NE(fn, nullptr);
        vpciConfigWrite(fn, 0x04, 2, 0x0406);
        vpciConfigWrite(fn, 0x54, 4, 0xFEE03000);
        vpciConfigWrite(fn, k.dataAt, 4, 0x4031);
        vpciConfigWrite(fn, 0x52, 2, 1);
        dispatch(hostVector);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].destination, 3u);
        EXPECT_EQ(messages[0].data, 0x4031u);
        delete fn;
    }
}

// The pages of the VM's MMIO map that a pass-through function takes: only
// those of the MSI-X table and pending bits, or every BAR page when the
// device is throttled; none once the function is gone.
class VpciPtMmioMapTest : public VpciHostVectorTest {
protected:
    void SetUp() override {
        VpciHostVectorTest::SetUp();
        memReset();
        const u8 keys[] = {kVpciTestOs};
        ASSERT_EQ(memBuildAccessTemplate(1, keys), 0u);
        u32 count = 0;
        map = memRangeNode(0, 0x800000, kVpciTestOs, memCopyAccessTemplate(&count));
        map->access[0].access = kMemAccessAll;
        ASSERT_EQ(pagePoolInitOwned(&pool, 64 * 0x1000), 0u);
        vmmioBusInit(&bus, nullptr, &pool, map, kVpciTestOs, false);
        owner.mmio = &bus;
    }
    void TearDown() override {
        memFreeRangeList(map);
        memReset();
        VpciHostVectorTest::TearDown();
    }
    bool trapped(u64 offset) {
        return (vmmioEntry(&bus, static_cast<u32>(kBar0 + offset)) & kVmmioTypeMask) == kVmmioDevice;
    }
    MemRange* map = nullptr;
    PagePool pool;
    VmMmioBus bus;
};

TEST_F(VpciPtMmioMapTest, OnlyTheShadowPagesTrapUnlessTheDeviceIsThrottled) {
    const struct {
        const char* what;
        u32 flags;
        std::vector<u64> trappedPages, directPages;
    } cases[] = {
        {"MSI-X shown", 0, {0x2000, 0x3000}, {0x0, 0x1000, 0x4000, 0x1F000}},
        {"throttled", kPciFlagMmioThrottle, {0x0, 0x2000, 0x3000, 0x1F000}, {0x20000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pciDevicesReset();
        ASSERT_EQ(pciTableCreate(), 0u);
        VpciPtFunction* fn = vpciPassThroughCreate(&owner, device(4, c.flags), false, true, false);
        ASSERT_NE(fn, nullptr);
        for (u64 page : c.trappedPages) EXPECT_TRUE(trapped(page)) << std::hex << page;
        for (u64 page : c.directPages) EXPECT_FALSE(trapped(page)) << std::hex << page;
        // A guest read of the table through the MMIO bus is the shadow's.
        u32 v = 0;
        EXPECT_TRUE(fn->mmio.read(static_cast<u32>(kTable + 12), 0, 4, &v));
        EXPECT_EQ(v, 1u);
        delete fn;
        for (u64 page : c.trappedPages) EXPECT_FALSE(trapped(page)) << std::hex << page;
    }
}

}  // namespace
