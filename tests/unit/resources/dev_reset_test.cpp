// Device reset for an OS load: power states and PME, BAR and command
// restore, the AMD display sequence, MSI-X failure, `_MSI_base_index` and
// the AHCI hand-over.
#include "resources/dev_reset.h"

#include <gtest/gtest.h>

#include <vector>

#include "start/wiring.h"
#include "tests/unit/resources/dev_fixture.h"

namespace {

// The hook lambdas in SetUp capture nothing and read these variables when they are called, so a
// test can change an answer after the hooks are installed. SetUp puts the defaults back, which
// keeps one test's choice from reaching the next.
bool gFlr = false;
u32 gMsix = 1;
std::vector<const PciDevice*> gIchSetup;

class DevResetTest : public DevTest {
protected:
    void SetUp() override {
        DevTest::SetUp();
        gFlr = false;
        gMsix = 1;
        gIchSetup.clear();
        // Starting from the default hooks means only the three members assigned below differ from
        // them.
        DevBaseHooks base = devBaseHooksDefault();
        base.pciFunctionLevelReset = [](PciDevice*) { return gFlr; };
        base.msixConfigure = [](const PciDevice*) { return gMsix; };
        base.hpetReleaseIrq = nullptr;  // no HPET in these machines
        devSetBaseHooks(&base);
        devSetPlatformHooks(&kDevPlatformHooks);
        devSetUsbHooks(&kDevUsbHooks);
        DevStorageHooks storage{};
        storage.ahciIchSetup = [](PciDevice* r) { gIchSetup.push_back(r); };
        devSetStorageHooks(&storage);
    }

    // A device of an OS with a PM capability (version 2) at 0x50 whose
    // control/status register reads `control`.
    PciDevice* pmDevice(u8 device, u8 owner, u16 control) {
        // The capability goes into both the fake's config space and the device's cached copy.
        // Register 0x54 is the control/status register, four bytes after the capability header at
        // 0x50.
        addDevice(0, device, 0, 0x10008086, 0x02000000, owner);
        pci.set32(0, device, 0, 0x50, 0x00020001);
        pci.set32(0, device, 0, 0x54, control);
        PciDevice* r = pciFindDevice(0, device, 0);
        r->caps[kPciCapPowerManagement] = {1, 0x50};
        r->setCfg32(0x50, 0x00020001);
        return r;
    }
    // Returns the logged values in write order. Tests that expect an empty list rely on pci.set32
    // in pmDevice not being logged.
    std::vector<u32> pmWrites(u8 device) {
        std::vector<u32> out;
        for (const PciFakeWrite& w : pci.writes)
            if (w.key == PciFake::key(0, device, 0) && w.offset == 0x54) out.push_back(w.value);
        return out;
    }
};

TEST_F(DevResetTest, OnlyD3DevicesAreWokenAndTheirPmeCleared) {
    pmDevice(2, kOs2, 0x0000);  // D0
    pmDevice(3, kOs2, 0x0001);  // D1
    pmDevice(4, kOs2, 0x8103);  // D3hot, PME enabled and pending
    pmDevice(5, kOs0, 0x0003);  // another OS's
    EXPECT_EQ(devResetOsDevices(kOs2), 0u);
    EXPECT_TRUE(pmWrites(2).empty());
    EXPECT_TRUE(pmWrites(3).empty());
    // From 0x8103, clearing the two state bits gives 0x8100 and moves the device to D0. The second
    // write drops PME enable (bit 8) and keeps bit 15 set, because PME status is cleared by
    // writing a one to it.
    EXPECT_EQ(pmWrites(4), (std::vector<u32>{0x8100, 0x8000}));
    EXPECT_TRUE(pmWrites(5).empty());
    EXPECT_EQ(pciFindDevice(0, 4, 0)->pmWakeMark, 0);
}

// The mark alone selects this device: it belongs to another OS and is already in D0. So there is
// no power-state write, only the one that ends PME, and the mark is then cleared.
TEST_F(DevResetTest, AnEarlierWakeMarkIsFinishedForAnyOs) {
    PciDevice* r = pmDevice(5, kOs0, 0x0100);
    r->pmWakeMark = 1;
    EXPECT_EQ(devResetOsDevices(kOs2), 0u);
    EXPECT_EQ(pmWrites(5), (std::vector<u32>{0x8000}));
    EXPECT_EQ(pciFindDevice(0, 5, 0)->pmWakeMark, 0);
}

TEST_F(DevResetTest, SavedBarsCommandAndInterruptLineAreRestored) {
    addDevice(0, 6, 0, 0x10008086, 0x02000000, kOs2);
    PciDevice* r = pciFindDevice(0, 6, 0);
    // Only values with bits above the low four are written back. BARs 0 to 2 hold nothing but zero
    // or flag bits and are skipped, while 0x10 in BAR 5 is the smallest value that counts.
    const u32 saved[6] = {0, 0x1, 0xC, 0xFE000000, 0xE001, 0x10};
    for (u32 n = 0; n < 6; ++n) r->barValue[n] = saved[n];
    r->setCfg32(4, 0x00100006);  // saved command: memory and bus master
    r->programmedLine = 11;
    pci.set32(0, 6, 0, 4, 0x00100401);  // now: I/O and interrupt disable
    EXPECT_EQ(devResetOsDevices(kOs2), 0u);
    for (u32 n = 0; n < 6; ++n)
        EXPECT_EQ(pci.writesTo(0, 6, 0, 0x10 + 4 * n), (saved[n] & ~0xFu) != 0 ? 1u : 0u) << "BAR " << n;
    for (const PciFakeWrite& w : pci.writes)
        if (w.key == PciFake::key(0, 6, 0) && w.offset >= 0x10 && w.offset <= 0x24)
            EXPECT_EQ(w.value, saved[(w.offset - 0x10) / 4]);
    // The saved command 0x0006 replaces the current I/O enable bit, but interrupt disable (0x0400)
    // survives from the current 0x0401, giving 0x0406. The mask drops the status half of the
    // register.
    EXPECT_EQ(pci.read32(0, 6, 0, 4) & 0xFFFF, 0x0406u);
    EXPECT_EQ(pci.space[PciFake::key(0, 6, 0)][0x3C], 11);
}

TEST_F(DevResetTest, AmdDisplayGetsTheResetSequenceUnlessFlrDidIt) {
    addDevice(1, 0, 0, 0x67DF1002, 0x03000000, kOs2);
    PciDevice* r = pciFindDevice(1, 0, 0);
    r->caps[kPciCapExpress] = {1, 0x58};
    r->barValue[5] = 0xFE800000;
    r->barSize[5] = 0x40000;
    std::vector<std::pair<u64, u64>> writes;
    std::vector<u64> when;
    // The handler stores offsets relative to BAR 5, so they compare directly with the sequence
    // table, and the simulated time stamp of each write.
    sim().onMmio(
        0xFE800000, 0x40000, [](u64, u8) { return 0ull; },
        [&](u64 address, u8, u64 value) {
            writes.push_back({address - 0xFE800000, value});
            when.push_back(sim().tsc);
        });
    for (bool flr : {true, false}) {
        SCOPED_TRACE(flr);
        gFlr = flr;
        writes.clear();
        when.clear();
        EXPECT_EQ(devResetOsDevices(kOs2), 0u);
        if (flr) {
            EXPECT_TRUE(writes.empty());
            continue;
        }
        // This must be an ASSERT, since the loop below indexes both vectors up to this count.
        ASSERT_EQ(writes.size(), kDevAmdResetWrites);
        const DevRegisterWrite* seq = devAmdDisplayResetSequence();
        for (u32 i = 0; i < kDevAmdResetWrites; ++i) {
            EXPECT_EQ(writes[i].first, seq[i].offset) << i;
            EXPECT_EQ(writes[i].second, seq[i].value) << i;
            if (i > 0) EXPECT_GE(when[i] - when[i - 1], 10u) << i;
        }
        // The loop compares against the shared table, so these literals also pin its first and
        // last entries.
        EXPECT_EQ(writes.front(), (std::pair<u64, u64>{0x0000, 0x6998}));
        EXPECT_EQ(writes.back(), (std::pair<u64, u64>{0x3E0C, 0x0}));
    }
}

TEST_F(DevResetTest, AFailedMsixRestoreStopsTheCpu) {
    addDevice(0, 7, 0, 0x10008086, 0x02000000, kOs2);
    pciFindDevice(0, 7, 0)->caps[kPciCapMsix] = {1, 0x70};
    // A zero from msixConfigure counts as failure. The halt shows up here as a SimHalted
    // exception, and the error must already be in the history by then.
    gMsix = 0;
    EXPECT_THROW(devResetOsDevices(kOs2), SimHalted);
    EXPECT_NE(errInHistory(kErrInterruptConfig), 0u);
}

TEST_F(DevResetTest, MsiBaseIndexIsRewrittenOnlyWhenPresent) {
    // The first reset must not create the value. Once it exists, the second reset replaces 130.
    EXPECT_EQ(devResetOsDevices(kOs2), 0u);
    EXPECT_FALSE(regExists("/_CORE/22", "_MSI_base_index"));
    setDword("/_CORE/22", "_MSI_base_index", 130);
    EXPECT_EQ(devResetOsDevices(kOs2), 0u);
    u32 value = 0;
    EXPECT_EQ(regReadDword("/_CORE/22", "_MSI_base_index", &value), 4u);
    EXPECT_EQ(value, kDevMsiBaseIndex);
}

TEST_F(DevResetTest, AhciControllersOfTheOsAreHandedToTheStoragePart) {
    addDevice(0, 17, 0, 0x1D028086, 0x01060100, kOs2);  // AHCI
    addDevice(0, 18, 0, 0x28228086, 0x01040000, kOs2);  // Intel RAID in AHCI mode
    addDevice(0, 19, 0, 0x28228086, 0x01040000, kOs2);  // Intel RAID, legacy mode
    addDevice(0, 21, 0, 0x1D028086, 0x01060100, kOs0);  // another OS's
    addDevice(0, 22, 0, 0x1D028086, 0x01060100, kOs2);  // driven by the hypervisor
    // Devices 18 and 19 have the same id and class, so this byte at 0x90 is what marks only device
    // 18 as being in AHCI mode.
    pci.set8(0, 18, 0, 0x90, 0x40);
    pciFindDevice(0, 22, 0)->flags |= kPciFlagHypervisorDriven;
    EXPECT_EQ(devSetupOsAhci(kOs2), 0u);
    EXPECT_EQ(gIchSetup, (std::vector<const PciDevice*>{pciFindDevice(0, 17, 0), pciFindDevice(0, 18, 0)}));
}

}  // namespace
