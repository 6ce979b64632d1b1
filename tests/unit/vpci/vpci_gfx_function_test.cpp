// The integrated graphics functions against register fakes in simulated
// device memory (this machine has no such GPU): dword 0xE8 without bit 0,
// each generation's end-of-interrupt answer from its BAR 0 registers, the
// masks one generation restores, the facts the VM gives per device and the
// register window trapped next to the function.
#include "vpci/vpci_gfx_function.h"

#include <gtest/gtest.h>

#include "kernel/kit/page_pool.h"
#include "memory/memmap.h"
#include "platform/gpu_freq.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/vpci/vpci_fixture.h"
#include "vpci/vpci_create.h"

namespace {

constexpr u32 kBus = 0, kDev = 2;
constexpr u64 kBar0 = 0xD0000000;
constexpr u32 kBar0Size = 0x400000;
constexpr u64 kAudioBar = 0xD1000000;

class VpciGfxFunctionTest : public VpciTest {
protected:
    void SetUp() override {
        VpciTest::SetUp();
        gpuReset();
        vpciGfxRangeResetOnce();
        pci.add(kBus, kDev, 0, 0x01668086, 0x03000009);
        pci.bar(kBus, kDev, 0, 0x10, static_cast<u32>(kBar0), kBar0Size);
        pci.set32(kBus, kDev, 0, 0xE8, 0x12345679);
    }
    void TearDown() override {
        gpuReset();
        VpciTest::TearDown();
    }
    PciDevice* gpu(u64 bar0 = kBar0) {
        PciDevice r = record(kBus, kDev, 0, kVpciTestOs);
        r.barValue[0] = static_cast<u32>(bar0) | (bar0 >> 32 != 0 ? 0x4u : 0u);
        r.barValue[1] = static_cast<u32>(bar0 >> 32);
        r.barSize[0] = kBar0Size;
        // One record per location: a later call replaces the earlier one.
        PciDevice* existing = pciFindDevice(kBus, kDev, 0);
        if (existing == nullptr) return append(r);
        *existing = r;
        return existing;
    }
    VpciFunction* create(PciDevice* record, u32 generation) {
        VpciCreateFacts facts;
        facts.osKey = kVpciTestOs;
        facts.gpuGeneration = generation;
        facts.gpuStolenMemory = true;
        return vpciCreateFunctions(&owner, facts, record);
    }
    void preset(u64 address, u32 v) { sim().writeBytes(address, &v, 4); }
    u32 memory(u64 address) {
        u32 v = 0;
        sim().readBytes(address, &v, 4);
        return v;
    }
};

TEST_F(VpciGfxFunctionTest, DwordE8HidesBitZeroFromEveryRead) {
    VpciFunction* fn = create(gpu(), 7);
    ASSERT_NE(fn, nullptr);
    const struct {
        u16 offset;
        u32 size, value;
    } reads[] = {{0xE8, 4, 0x12345678}, {0xE8, 2, 0x5678}, {0xEA, 2, 0x1234}, {0xE8, 1, 0x78}, {0xE9, 1, 0x56}};
    for (const auto& c : reads) EXPECT_EQ(vpciConfigRead(fn, c.offset, c.size), c.value) << c.offset << "/" << c.size;
    pci.writes.clear();
    vpciConfigWrite(fn, 0xE8, 4, 0x00000001);
    ASSERT_EQ(pci.writes.size(), 1u);
    EXPECT_EQ(pci.writes[0].offset, 0xE8u);
    EXPECT_EQ(pci.writes[0].value, 1u);
    // Power management is hidden, the subsystem ids are the device's.
    EXPECT_EQ(vpciConfigRead(fn, 0x2C, 4), pci.read32(kBus, kDev, 0, 0x2C));
    delete fn;
}

TEST_F(VpciGfxFunctionTest, EndOfInterruptQueryReadsTheGenerationsIdentityRegisters) {
    const struct {
        const char* what;
        u32 generation;
        u64 nonzero;  // the one register set, 0 for none
        bool pending;
    } cases[] = {
        {"gen 1, render", 1, kBar0 + 0x44008, true},
        {"gen 1, second engine", 1, kBar0 + 0x44018, true},
        {"gen 1, third engine", 1, kBar0 + 0x44028, true},
        {"gen 1, display", 1, kBar0 + 0xC4008, true},
        {"gen 1, none set", 1, 0, false},
        {"gen 1 ignores the gen 4x register", 1, kBar0 + 0x20A4, false},
        {"gen 45", 45, kBar0 + 0x20A4, true},
        {"gen 45, none set", 45, 0, false},
        {"gen 45 ignores gen 1's", 45, kBar0 + 0x44008, false},
        {"gen 44 reads the next function's BAR", 44, kAudioBar + 0x20A4, true},
        {"gen 44 ignores its own BAR", 44, kBar0 + 0x20A4, false},
        {"plain graphics never asks again", 7, kBar0 + 0x44008, false},
    };
    pci.add(kBus, kDev, 1, 0x0C0C8086, 0x04030000);
    pci.set32(kBus, kDev, 1, 0x10, static_cast<u32>(kAudioBar) | 0x4u);
    PciDevice* record = gpu();
    for (const auto& c : cases) {
        for (u64 a :
             {kBar0 + 0x44008, kBar0 + 0x44018, kBar0 + 0x44028, kBar0 + 0xC4008, kBar0 + 0x20A4, kAudioBar + 0x20A4})
            preset(a, 0);
        if (c.nonzero != 0) preset(c.nonzero, 0x10);
        VpciFunction* fn = create(record, c.generation);
        ASSERT_NE(fn, nullptr) << c.what;
        EXPECT_EQ(static_cast<VpciPtFunction*>(fn)->retriggerPending(), c.pending) << c.what;
        delete fn;
    }
}

TEST_F(VpciGfxFunctionTest, UnusableBarsAnswerNoInterruptPending) {
    // BAR 0 above 4 GB: its registers are never read.
    PciDevice* high = gpu(0x100000000ull + kBar0);
    preset(0x100000000ull + kBar0 + 0x44008, 1);
    preset(0x100000000ull + kBar0 + 0x20A4, 1);
    for (u32 generation : {1u, 45u}) {
        VpciFunction* fn = create(high, generation);
        ASSERT_NE(fn, nullptr);
        EXPECT_FALSE(static_cast<VpciPtFunction*>(fn)->retriggerPending()) << generation;
        delete fn;
    }
    // Gen 44 with a next function whose BAR 0 is I/O, or with none at all.
    PciDevice* record = gpu();
    preset(0xE000 + 0x20A4, 1);
    const struct {
        const char* what;
        bool present;
        u32 bar;
    } next[] = {{"I/O BAR", true, 0xE001}, {"no BAR", true, 0}, {"no function", false, 0}};
    for (const auto& c : next) {
        pci.space.erase(PciFake::key(kBus, kDev, 1));
        if (c.present) {
            pci.add(kBus, kDev, 1, 0x0C0C8086, 0x04030000);
            pci.set32(kBus, kDev, 1, 0x10, c.bar);
        }
        VpciFunction* fn = create(record, 44);
        ASSERT_NE(fn, nullptr) << c.what;
        EXPECT_FALSE(static_cast<VpciPtFunction*>(fn)->retriggerPending()) << c.what;
        delete fn;
    }
}

TEST_F(VpciGfxFunctionTest, Gen3RestoresTheInterruptMasksItFound) {
    const u32 found[] = {0x11, 0x22, 0x33};
    for (u32 i = 0; i < 3; ++i) preset(kBar0 + kGfxGen3Masks[i], found[i]);
    VpciFunction* fn = create(gpu(), 3);
    ASSERT_NE(fn, nullptr);
    // The guest's driver leaves its own masks behind.
    for (u32 i = 0; i < 3; ++i) preset(kBar0 + kGfxGen3Masks[i], 0xFFFFFFFF);
    EXPECT_FALSE(static_cast<VpciPtFunction*>(fn)->retriggerPending());
    delete fn;
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(memory(kBar0 + kGfxGen3Masks[i]), found[i]) << i;

    // Without a usable BAR 0 nothing was saved and nothing is written.
    const u64 high = 0x100000000ull + kBar0;
    PciDevice* above = gpu(high);
    preset(high + kGfxGen3Masks[0], 0x44);
    fn = create(above, 3);
    ASSERT_NE(fn, nullptr);
    preset(high + kGfxGen3Masks[0], 0x55);
    delete fn;
    EXPECT_EQ(memory(high + kGfxGen3Masks[0]), 0x55u);
}

// The facts the VM finds per device: asked only for an Intel display device.
u32 gFactCalls = 0;
void gen45Facts(const PciDevice*, VpciCreateFacts* facts) {
    ++gFactCalls;
    facts->gpuGeneration = 45;
}

TEST_F(VpciGfxFunctionTest, GpuFactsAreTakenForTheDisplayDeviceOnly) {
    gFactCalls = 0;
    pci.add(kBus, 3, 0, 0x10D38086, 0x02000000);
    gpu();
    append(record(kBus, 3, 0, kVpciTestOs));
    // The table is kept in location order and may move as it grows: the
    // records are appended in order and looked up afterwards.
    const PciDevice* nic = pciFindDevice(kBus, 3, 0);
    PciDevice* record = pciFindDevice(kBus, kDev, 0);
    ASSERT_NE(nic, nullptr);
    ASSERT_NE(record, nullptr);
    preset(kBar0 + 0x20A4, 1);
    VpciCreateFacts facts;
    facts.osKey = kVpciTestOs;
    facts.gpuFacts = gen45Facts;
    VpciFunction* fn = vpciCreateFunctions(&owner, facts, record);
    ASSERT_NE(fn, nullptr);
    EXPECT_TRUE(static_cast<VpciPtFunction*>(fn)->retriggerPending());  // a gen 45 function
    delete fn;
    EXPECT_EQ(gFactCalls, 1u);
    fn = vpciCreateFunctions(&owner, facts, nic);
    ASSERT_NE(fn, nullptr);
    delete fn;
    EXPECT_EQ(gFactCalls, 1u);
    // Without facts and without stolen memory the device stays invisible.
    facts.gpuFacts = nullptr;
    EXPECT_EQ(vpciCreateFunctions(&owner, facts, record), nullptr);
}

// With a VM MMIO bus: the register window of BAR 0 traps beside the function.
class VpciGfxWindowTest : public VpciGfxFunctionTest {
protected:
    void SetUp() override {
        VpciGfxFunctionTest::SetUp();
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
        VpciGfxFunctionTest::TearDown();
    }
    bool trapped(u64 address) { return (vmmioEntry(&bus, static_cast<u32>(address)) & kVmmioTypeMask) == kVmmioDevice; }
    MemRange* map = nullptr;
    PagePool pool;
    VmMmioBus bus;
};

TEST_F(VpciGfxWindowTest, RangeDeviceTrapsTheRegisterWindowWhileTheFunctionLives) {
    const struct {
        const char* what;
        u32 flags;
        bool window;
    } cases[] = {{"the GPU needs the window", kVpciGpuFlagNeedsRange, true}, {"no reason for it", 0, false}};
    PciDevice* record = gpu();
    for (const auto& c : cases) {
        VpciCreateFacts facts;
        facts.osKey = kVpciTestOs;
        facts.gpuGeneration = 1;
        facts.gpuFlags = c.flags;
        gpuMarkReset();
        VpciFunction* fn = vpciCreateFunctions(&owner, facts, record);
        ASSERT_NE(fn, nullptr) << c.what;
        auto* gfx = static_cast<VpciGfxFunction*>(fn);
        EXPECT_EQ(gfx->range != nullptr, c.window) << c.what;
        EXPECT_EQ(trapped(kBar0 + kGfxRangeFirst), c.window) << c.what;
        EXPECT_EQ(trapped(kBar0 + kGfxRangeLast), c.window) << c.what;
        EXPECT_FALSE(trapped(kBar0)) << c.what;
        // The reset marked before the window existed is cleared with it.
        EXPECT_EQ(gpuResetPending(), !c.window) << c.what;
        if (c.window) {
            preset(kBar0 + kGfxDroppedReset, 0x77);
            u32 v = 1;
            gfx->range->write(static_cast<u32>(kBar0 + kGfxDroppedReset), 0, 4, &v);
            EXPECT_EQ(memory(kBar0 + kGfxDroppedReset), 0x77u) << c.what;
        }
        delete fn;
        EXPECT_FALSE(trapped(kBar0 + kGfxRangeFirst)) << c.what;
    }
}

// The cache partitioning's GPU restriction reaches the window: the first
// write of 0xA024 applies it once, to the cache registers with a setting,
// or through the processor's masks with kGfxCacheByCpuMasks.
u32 gMaskWrites = 0;
void countMaskWrite() { ++gMaskWrites; }

TEST_F(VpciGfxWindowTest, TheConfiguredCacheRestrictionIsAppliedAtTheFirstVbtWrite) {
    const struct {
        const char* what;
        bool configured;
        s32 setting;
        u32 low, high, maskWrites;
    } cases[] = {
        {"a setting", true, 1, 2u << kGfxCacheLowShift, 1u << kGfxCacheHighShift, 0},
        {"the processor's masks", true, kGfxCacheByCpuMasks, 0, 0, 1},
        {"none configured", false, 1, 0, 0, 0},
    };
    PciDevice* record = gpu();
    for (const auto& c : cases) {
        vpciGfxRangeResetOnce();
        gMaskWrites = 0;
        preset(kBar0 + kGfxCacheLow, 0);
        preset(kBar0 + kGfxCacheHigh, 0);
        VpciCreateFacts facts;
        facts.osKey = kVpciTestOs;
        facts.gpuGeneration = 1;
        facts.gpuFlags = kVpciGpuFlagNeedsRange;
        facts.gpuCacheRestriction = c.configured;
        facts.gpuCacheSetting = c.setting;
        facts.writeCpuCacheMasks = countMaskWrite;
        VpciFunction* fn = vpciCreateFunctions(&owner, facts, record);
        ASSERT_NE(fn, nullptr) << c.what;
        auto* gfx = static_cast<VpciGfxFunction*>(fn);
        ASSERT_NE(gfx->range, nullptr) << c.what;
        for (u32 round = 0; round < 2; ++round) {
            u32 v = 5;
            gfx->range->write(static_cast<u32>(kBar0 + kGfxVbtZero), 0, 4, &v);
        }
        EXPECT_EQ(memory(kBar0 + kGfxCacheLow), c.low) << c.what;
        EXPECT_EQ(memory(kBar0 + kGfxCacheHigh), c.high) << c.what;
        EXPECT_EQ(gMaskWrites, c.maskWrites) << c.what;
        delete fn;
    }
    vpciGfxRangeResetOnce();
}

}  // namespace
