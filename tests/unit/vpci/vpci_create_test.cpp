// Function creation per assigned device: the decision table over synthetic
// device records, the interrupt router's route bytes and the INTx routes it
// answers, and the functions the decision builds.
#include "vpci/vpci_create.h"

#include <gtest/gtest.h>

#include <cstring>

#include "config/registry.h"
#include "kernel/cpu.h"
#include "kernel/kit/page_pool.h"
#include "memory/memmap.h"
#include "resources/pci_routing.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/vpci/vpci_fixture.h"

namespace {

// Builds a record in memory, with no device behind it, for the decision tests. Clearing it first
// leaves the flags, BARs and function number zero. The class code takes the upper three bytes of
// register 0x08 and revision 1 the lowest, so 0x010601 is stored as 0x01060101.
PciDevice synthetic(u16 vendor, u16 device, u32 classCode, u8 owner) {
    PciDevice r;
    std::memset(&r, 0, sizeof r);
    r.bus = 0;
    r.device = 5;
    r.owner = owner;
    r.setCfg32(0x00, static_cast<u32>(device) << 16 | vendor);
    r.setCfg32(0x08, classCode << 8 | 0x01);
    r.interruptMode = 255;
    return r;
}

// Stand in for the lookup that tells whether a controller holds a drive of this OS, so that the
// table can choose the answer without any disks set up.
bool usesAll(const PciDevice*, u32) { return true; }
bool usesNone(const PciDevice*, u32) { return false; }

class VpciCreateTest : public VpciTest {};

// Runs vpciDecideFunction alone: it takes facts and a record and returns a kind with its hide
// flags, so no function is built and no config space is needed.
TEST_F(VpciCreateTest, DecisionTableOverSyntheticRecords) {
    constexpr u8 kOs = kVpciTestOs;
    struct Case {
        const char* what;
        u16 vendor, device;
        u32 classCode;
        u8 owner;
        u32 flags;
        u32 diskAssignment;
        bool (*uses)(const PciDevice*, u32);
        // Nonzero marks a controller whose two IDE channels may belong to different OSes; primary
        // and secondary then name the owners.
        u8 shared;
        u8 primary, secondary;
        VpciKind kind;
        u8 hidePm, hideMsi, hideMsix;
    };
    // A channel with this key has no owner, which is not the same as another OS owning it: with
    // only the primary foreign, this OS still gets the secondary.
    const u8 none = kVpciNoChannelKey;
    // In the IDE rows the low byte of the class code decides: 0x80 has both native-mode bits
    // clear, while 0x85 sets bits 0 and 2. For split controllers, owner 3 equals the osNumber set
    // in the loop, and 7 and 8 are other OSes.
    const Case cases[] = {
        {"AHCI of the hypervisor with a drive of this OS", 0x8086, 0x2922, 0x010601, kOs, kPciFlagHypervisorReserved, 0,
         usesAll, 0, none, none, VpciKind::Ahci, 0, 0, 0},
        {"AHCI of the hypervisor without a drive of this OS", 0x8086, 0x2922, 0x010601, kOs, kPciFlagHypervisorReserved,
         0, usesNone, 0, none, none, VpciKind::None, 0, 0, 0},
        {"AHCI without disk assignment", 0x8086, 0x2922, 0x010601, kOs, 0, 0, usesAll, 0, none, none, VpciKind::Generic,
         0, 0, 0},
        {"NVMe under disk assignment", 0x1B36, 0x0010, 0x010802, kOs, 0, 1, usesAll, 0, none, none, VpciKind::Nvme, 0,
         0, 0},
        {"another reserved device", 0x8086, 0x10D3, 0x020000, kOs, kPciFlagHypervisorReserved, 0, usesAll, 0, none,
         none, VpciKind::None, 0, 0, 0},
        {"IDE in compatibility mode", 0x8086, 0x7010, 0x010180, kOs, 0, 0, usesAll, 0, none, none, VpciKind::Ide, 1, 0,
         1},
        {"IDE in native mode is generic", 0x8086, 0x7010, 0x010185, kOs, 0, 0, usesAll, 0, none, none,
         VpciKind::Generic, 0, 0, 0},
        {"split IDE, primary of another OS", 0x8086, 0x7010, 0x010180, kOs, 0, 0, usesAll, 1, 7, none,
         VpciKind::IdeChannel1, 1, 0, 1},
        {"split IDE, secondary of another OS", 0x8086, 0x7010, 0x010180, kOs, 0, 0, usesAll, 1, none, 7,
         VpciKind::IdeChannel0, 1, 0, 1},
        {"split IDE, both of others", 0x8086, 0x7010, 0x010180, kOs, 0, 0, usesAll, 1, 7, 8, VpciKind::None, 0, 0, 0},
        {"split IDE, both this OS's", 0x8086, 0x7010, 0x010180, kOs, 0, 0, usesAll, 1, 3, none, VpciKind::Ide, 1, 0, 1},
        {"NVIDIA retrigger device", 0x10DE, 0x0DF8, 0x030000, kOs, 0, 0, usesAll, 0, none, none, VpciKind::Retrigger, 0,
         0, 0},
        {"Realtek 8168 without MSI-X", 0x10EC, 0x8168, 0x020000, kOs, 0, 0, usesAll, 0, none, none, VpciKind::Generic,
         0, 0, 1},
        {"Intel USB without PM", 0x8086, 0x24CD, 0x0C0320, kOs, 0, 0, usesAll, 0, none, none, VpciKind::Generic, 1, 0,
         0},
        {"Intel I2C with the reset fix", 0x8086, 0x0F41, 0x0C8000, kOs, 0, 0, usesAll, 0, none, none, VpciKind::I2cFix,
         0, 0, 0},
        {"another OS's device listed for this one", 0x8086, 0x10D3, 0x020000, kVpciOtherOs, 0, 0, usesAll, 0, none,
         none, VpciKind::SharedView, 1, 1, 1},
        {"an ordinary device", 0x8086, 0x10D3, 0x020000, kOs, 0, 0, usesAll, 0, none, none, VpciKind::Generic, 0, 0, 0},
    };
    for (const Case& c : cases) {
        VpciCreateFacts facts;
        facts.osKey = kOs;
        facts.osNumber = 3;
        facts.diskAssignment = c.diskAssignment;
        facts.usesController = c.uses;
        facts.ideChannelOwner[0] = c.primary;
        facts.ideChannelOwner[1] = c.secondary;
        PciDevice r = synthetic(c.vendor, c.device, c.classCode, c.owner);
        r.flags = c.flags;
        r.sharedController = c.shared;
        const VpciDecision d = vpciDecideFunction(facts, r);
        EXPECT_EQ(d.kind, c.kind) << c.what;
        // The hide flags are compared only for a function that is really created; after a wrong
        // kind they would just add follow-on failures.
        if (d.kind == c.kind && c.kind != VpciKind::None) {
            EXPECT_EQ(d.hidePm, c.hidePm) << c.what;
            EXPECT_EQ(d.hideMsi, c.hideMsi) << c.what;
            EXPECT_EQ(d.hideMsix, c.hideMsix) << c.what;
        }
    }
}

TEST_F(VpciCreateTest, RouterLocationAndGraphicsGenerations) {
    VpciCreateFacts facts;
    facts.osKey = kVpciTestOs;
    PciDevice lpc = synthetic(0x8086, 0x2918, 0x060100, kVpciTestOs);
    // Set before key() is taken, since the location is part of the key. The GPU record below stays
    // at device 5 and so does not match the router key.
    lpc.device = 31;
    facts.routerKey = lpc.key();
    EXPECT_EQ(vpciDecideFunction(facts, lpc).kind, VpciKind::IrqRouter);
    PciDevice gpu = synthetic(0x8086, 0x0166, 0x030000, kVpciTestOs);
    const struct {
        u32 generation;
        bool stolen;
        // Generations 1, 3, 44 and 45 have kinds of their own even without stolen memory.
        // Generation 7 gets the general kind only when there is stolen memory, and otherwise no
        // function.
        VpciKind kind;
    } cases[] = {{1, false, VpciKind::GfxGen1},   {3, false, VpciKind::GfxGen3}, {44, false, VpciKind::GfxGen44},
                 {45, false, VpciKind::GfxGen45}, {7, true, VpciKind::Gfx},      {7, false, VpciKind::None}};
    for (const auto& c : cases) {
        facts.gpuGeneration = c.generation;
        facts.gpuStolenMemory = c.stolen;
        EXPECT_EQ(vpciDecideFunction(facts, gpu).kind, c.kind) << c.generation;
    }
    // The facts still hold the last row, generation 7 without stolen memory; the flag alone must
    // set gfxRange.
    facts.gpuFlags = kVpciGpuFlagNeedsRange;
    EXPECT_EQ(vpciDecideFunction(facts, gpu).gfxRange, 1u);
}

TEST_F(VpciCreateTest, RouteBytesKeepTheDisableBitAndTheIrqOnly) {
    pci.add(0, 31, 0, 0x29188086, 0x06010000);
    PciDevice* r = append(record(0, 31, 0, kVpciTestOs));
    VpciCreateFacts facts;
    facts.osKey = kVpciTestOs;
    // The matching key makes creation choose the router kind, which the cast below relies on.
    facts.routerKey = r->key();
    VpciFunction* fn = vpciCreateFunctions(&owner, facts, r);
    ASSERT_NE(fn, nullptr);
    auto* router = static_cast<VpciIrqRouterFunction*>(fn);
    vpciConfigWrite(fn, 0x60, 1, 0x8B);
    vpciConfigWrite(fn, 0x61, 1, 0x7B);
    // Little-endian, so route byte 0x68 gets 5 and 0x69 to 0x6B get 10.
    vpciConfigWrite(fn, 0x68, 4, 0x0A0A0A05);
    // Bits 4 to 6 are dropped: 0x8B stays as it is, and 0x7B becomes 0x0B. Read as one word, the
    // two bytes give 0x0B8B.
    EXPECT_EQ(vpciConfigRead(fn, 0x60, 2), 0x0B8Bu);
    EXPECT_EQ(vpciConfigRead(fn, 0x84, 4), 0u);  // hidden on this chipset
    const struct {
        u8 input, legacy;
        u32 route;
    } routes[] = {{0, 11, 0}, {21, 0, 105}, {16, 0, 96}, {5, 11, 96}, {5, 5, 104}, {5, 9, 0}};
    for (const auto& c : routes)
        EXPECT_EQ(vpciRouteIntxPin(router, c.input, c.legacy), c.route) << +c.input << " " << +c.legacy;
    // The way back does honour the disable bit: 0x60 holds 0x8B and gives no IRQ, while 0x61 holds
    // 0x0B and gives 11. 50 is not the offset of a route byte.
    EXPECT_EQ(vpciIntxInputToPin(router, 96), 0u);  // disabled
    EXPECT_EQ(vpciIntxInputToPin(router, 97), 11u);
    EXPECT_EQ(vpciIntxInputToPin(router, 104), 5u);
    EXPECT_EQ(vpciIntxInputToPin(router, 50), 0u);
    // The route bytes live in the guest's copy; none of the writes above may reach the host's
    // router.
    EXPECT_TRUE(pci.writes.empty());
    delete fn;
}

TEST_F(VpciCreateTest, RetriggerFunctionAnswersTheEndOfInterruptQueryTwice) {
    pci.add(0, 5, 0, 0x0DF810DE, 0x03000000);
    PciDevice* r = append(record(0, 5, 0, kVpciTestOs));
    VpciCreateFacts facts;
    facts.osKey = kVpciTestOs;
    VpciFunction* fn = vpciCreateFunctions(&owner, facts, r);
    ASSERT_NE(fn, nullptr);
    auto* retrigger = static_cast<VpciRetriggerFunction*>(fn);
    // One signal arms exactly two positive answers. The query uses one up per call, so the third
    // call returns false.
    retrigger->signalInterrupt(0, false);
    EXPECT_TRUE(retrigger->retriggerPending());
    EXPECT_TRUE(retrigger->retriggerPending());
    EXPECT_FALSE(retrigger->retriggerPending());
    delete fn;
}

// The IRQ must be below the host's count to be used. IRQ 14 passes with 24 host IRQs, but a count
// of 14 ends at IRQ 13, so both the legacy IRQ and the input become 0.
TEST_F(VpciCreateTest, IdeInterruptCountsOnlyWhenTheHostHasIt) {
    pci.add(0, 1, 1, 0x70108086, 0x01018000);
    pci.set32(0, 1, 1, 0x3C, 0x0000010E);
    PciDevice r = record(0, 1, 1, kVpciTestOs);
    r.irq = 14;
    PciDevice* ide = append(r);
    const struct {
        u32 hostIrqs;
        u8 legacy, input;
    } cases[] = {{24, 14, 14}, {14, 0, 0}, {0, 0, 0}};
    for (const auto& c : cases) {
        VpciCreateFacts facts;
        facts.osKey = kVpciTestOs;
        facts.hostIrqCount = c.hostIrqs;
        VpciFunction* fn = vpciCreateFunctions(&owner, facts, ide);
        ASSERT_NE(fn, nullptr);
        EXPECT_EQ(fn->legacyIrq(), c.legacy) << c.hostIrqs;
        EXPECT_EQ(fn->ioapicInput(), c.input) << c.hostIrqs;
        delete fn;
    }
}

}  // namespace

namespace {

// The routing table found by pirqFindTable is global state, so it is reset before and after each
// test; otherwise one test's table could supply the router for the next.
class VpciRouterFromPirTest : public VpciTest {
protected:
    void SetUp() override {
        VpciTest::SetUp();
        pirqReset();
    }
    void TearDown() override {
        pirqReset();
        VpciTest::TearDown();
    }
    // Returns a header-sized table naming the router at the given bus and devfn. The checksum
    // comes last because it covers the finished bytes. EXPECT is used since gtest's ASSERT macros
    // cannot return from a function with a result.
    std::vector<u8> table(u8 bus, u8 devfn) {
        std::vector<u8> t(kPirqHeaderSize);
        EXPECT_EQ(pirqBuildGuestTable(t.data(), static_cast<u32>(t.size()), bus, devfn, kPirqDefaultCompatVendor,
                                      kPirqDefaultCompatDevice),
                  0u);
        pirqChecksum(t.data());
        return t;
    }
};

// The table gives only a location. The device there must also be in the PCI table and have Intel's
// vendor ID; a bridge with vendor 0x1106 or an empty slot gives kVpciNoRouter.
TEST_F(VpciRouterFromPirTest, OnlyAnIntelDeviceAtTheTablesLocationIsTheRouter) {
    pci.add(0, 31, 0, 0x29188086, 0x06010000);
    pci.add(0, 7, 0, 0x06861106, 0x06010000);  // another maker's bridge
    const PciDevice* intel = append(record(0, 31, 0, kVpciTestOs));
    append(record(0, 7, 0, kVpciTestOs));
    const struct {
        const char* what;
        u8 devfn;
        u32 key;
    } cases[] = {
        {"Intel LPC bridge", 31 << 3, intel->key()},
        {"another maker's", 7 << 3, kVpciNoRouter},
        {"no device there", 9 << 3, kVpciNoRouter},
    };
    // The vector is a temporary, which lives until the end of the full expression, so its data is
    // valid during the call.
    for (const auto& c : cases) EXPECT_EQ(vpciRouterKeyFromPir(table(0, c.devfn).data()), c.key) << c.what;
    // Without a firmware table there is no router.
    EXPECT_EQ(vpciRouterKeyFromPir(nullptr), kVpciNoRouter);
}

TEST_F(VpciRouterFromPirTest, CreationTakesTheRouterFromTheFirmwareTable) {
    pci.add(0, 31, 0, 0x29188086, 0x06010000);
    PciDevice* r = append(record(0, 31, 0, kVpciTestOs));
    const std::vector<u8> t = table(0, 31 << 3);
    // The table has to be in the simulated firmware area before pirqFindTable searches it, and
    // found before the function is created, since creation reads the router's location from it.
    sim().writeBytes(0xF0000, t.data(), t.size());
    pirqFindTable();
    ASSERT_NE(pirqGetTable(), nullptr);
    VpciCreateFacts facts;  // the router location not given
    facts.osKey = kVpciTestOs;
    VpciFunction* fn = vpciCreateFunctions(&owner, facts, r);
    ASSERT_NE(fn, nullptr);
    // The route bytes are the guest's: a byte keeps only disable and IRQ.
    vpciConfigWrite(fn, 0x61, 1, 0x7B);
    // Losing bits 4 to 6 shows that the router function was built, so its location did come from
    // the table.
    EXPECT_EQ(vpciConfigRead(fn, 0x61, 1), 0x0Bu);
    delete fn;
}

}  // namespace

namespace {

constexpr u64 kI2cBar = 0xFE400000;
constexpr u32 kI2cBarSize = 0x1000;
constexpr u32 kTscKhz = 1000;  // a tick is a microsecond

// One write as the controller saw it: the offset is relative to the BAR, and tsc is the simulated
// clock on arrival, which lets a test measure the gap between two writes.
struct I2cWrite {
    u32 offset;
    u8 width;
    u64 value;
    u64 tsc;
};

// The I2C controller behind a register fake that records when each write
// arrived, and the VM's MMIO bus its BAR traps on.
class VpciI2cFixTest : public VpciTest {
protected:
    void SetUp() override {
        VpciTest::SetUp();
        regRelease();
        ASSERT_TRUE(regCreate());
        cpuSetTscFrequency(kTscKhz);
        sim().tscStep = 7;
        // Reads give 0 and writes are only recorded. The callback holds this, so it must not run
        // after the fixture is gone.
        sim().onMmio(
            kI2cBar, kI2cBarSize, [](u64, u8) -> u64 { return 0; },
            [this](u64 address, u8 width, u64 value) {
                device.push_back({static_cast<u32>(address - kI2cBar), width, value, sim().tsc});
            });
        memReset();
        const u8 keys[] = {kVpciTestOs};
        ASSERT_EQ(memBuildAccessTemplate(1, keys), 0u);
        u32 count = 0;
        map = memRangeNode(0, 0x800000, kVpciTestOs, memCopyAccessTemplate(&count));
        map->access[0].access = kMemAccessAll;
        ASSERT_EQ(pagePoolInitOwned(&pool, 64 * 0x1000), 0u);
        vmmioBusInit(&bus, nullptr, &pool, map, kVpciTestOs, false);
        owner.mmio = &bus;
        pci.add(0, 22, 0, 0x0F418086, 0x0C800001);
        pci.bar(0, 22, 0, 0x10, static_cast<u32>(kI2cBar), kI2cBarSize);
        PciDevice r = record(0, 22, 0, kVpciTestOs);
        // Set on the copy before it is appended; create() then uses the listed record through the
        // kept pointer.
        r.barSize[0] = kI2cBarSize;
        i2c = append(r);
    }
    // The TSC frequency, memory template and registry are global, so they are put back for the
    // tests that follow.
    void TearDown() override {
        cpuSetTscFrequency(0);
        memFreeRangeList(map);
        memReset();
        regRelease();
        VpciTest::TearDown();
    }
    // Reads the registry setting anew on each call, so a test must write the value before calling
    // it. The caller owns the returned function.
    VpciFunction* create() {
        VpciCreateFacts facts;
        facts.osKey = kVpciTestOs;
        facts.osNumber = 3;
        facts.i2cResetFix = vpciI2cResetFixEnabled(3);
        return vpciCreateFunctions(&owner, facts, i2c);
    }
    bool trapped(u64 address) { return (vmmioEntry(&bus, static_cast<u32>(address)) & kVmmioTypeMask) == kVmmioDevice; }
    // Takes the path of a trapped guest access, through the function's MMIO handler, with the
    // address split into its low and high halves.
    void guestWrite(VpciFunction* fn, u64 address, u32 width, u64 value) {
        static_cast<VpciPtFunction*>(fn)->mmio.write(static_cast<u32>(address), static_cast<u32>(address >> 32), width,
                                                     &value);
    }

    std::vector<I2cWrite> device;
    PciDevice* i2c = nullptr;
    MemRange* map = nullptr;
    PagePool pool;
    VmMmioBus bus;
};

TEST_F(VpciI2cFixTest, ResetWriteIsFollowedByTheReleaseAfterItSettles) {
    VpciFunction* fn = create();
    ASSERT_NE(fn, nullptr);
    EXPECT_NE(static_cast<VpciI2cFixFunction*>(fn)->bar0, 0u);
    EXPECT_TRUE(trapped(kI2cBar));
    EXPECT_TRUE(trapped(kI2cBar + kI2cBarSize - 1));
    // The fix needs both the reset register and the value 3; the width does not matter. In the
    // other rows the write passes through alone, even a 3 written to the release register itself.
    const struct {
        const char* what;
        u32 offset;
        u32 width;
        u64 value;
        bool released;
    } cases[] = {
        {"reset of 3, dword", kI2cResetControl, 4, 3, true},
        {"reset of 3, byte", kI2cResetControl, 1, 3, true},
        {"reset of 3, word", kI2cResetControl, 2, 3, true},
        {"another value there", kI2cResetControl, 4, 1, false},
        {"3 elsewhere", 0x800, 4, 3, false},
        {"3 at the release register", kI2cResetRelease, 4, 3, false},
    };
    for (const auto& c : cases) {
        device.clear();
        guestWrite(fn, kI2cBar + c.offset, c.width, c.value);
        // The guest's own write must come first and unchanged, followed by a 4-byte zero to the
        // release register only in the reset rows.
        ASSERT_EQ(device.size(), c.released ? 2u : 1u) << c.what;
        EXPECT_EQ(device[0].offset, c.offset) << c.what;
        EXPECT_EQ(device[0].width, c.width) << c.what;
        EXPECT_EQ(device[0].value, c.value) << c.what;
        if (!c.released) continue;
        EXPECT_EQ(device[1].offset, kI2cResetRelease) << c.what;
        EXPECT_EQ(device[1].width, 4u) << c.what;
        EXPECT_EQ(device[1].value, 0u) << c.what;
        // At 1000 kHz the product divided by 1000 is the settle time itself in ticks. Only the
        // lower bound is checked, since a longer wait does no harm.
        EXPECT_GE(device[1].tsc - device[0].tsc, static_cast<u64>(kI2cResetSettleUs) * kTscKhz / 1000) << c.what;
    }
    delete fn;
    // Deleting the function must take its BAR off the MMIO bus, or the trap would point to a freed
    // object.
    EXPECT_FALSE(trapped(kI2cBar));
}

TEST_F(VpciI2cFixTest, OsSettingDecidesWhetherTheFixApplies) {
    const struct {
        const char* what;
        bool set;
        u32 value;
        bool enabled;
    } cases[] = {{"absent", false, 0, true}, {"0", true, 0, false}, {"1", true, 1, true}, {"5", true, 5, true}};
    for (const auto& c : cases) {
        // A fresh registry for each row, so that a value from the row before cannot remain.
        regRelease();
        ASSERT_TRUE(regCreate());
        if (c.set) ASSERT_NE(regWriteDword("/OS/3", "I2C_reset_fix", c.value), -1);
        // The fix is on unless the value is 0: a missing value and 5 both enable it.
        EXPECT_EQ(vpciI2cResetFixEnabled(3), c.enabled) << c.what;
        EXPECT_TRUE(vpciI2cResetFixEnabled(4)) << c.what;  // another OS's section
        VpciFunction* fn = create();
        ASSERT_NE(fn, nullptr) << c.what;
        // Without the fix it is an ordinary pass-through function: BAR 0
        // does not trap and a reset write gets no release.
        EXPECT_EQ(trapped(kI2cBar), c.enabled) << c.what;
        device.clear();
        // Called on the function directly, because without the fix the BAR does not trap; this way
        // both settings take the same route to the device.
        static_cast<VpciPtFunction*>(fn)->mmioWrite(kI2cBar + kI2cResetControl, 4, 3);
        EXPECT_EQ(device.size(), c.enabled ? 2u : 1u) << c.what;
        delete fn;
    }
}

}  // namespace
