// MSI and MSI-X programming: table location, configuration for the owner,
// mask rules, enable and disable, and the single-message MSI set-up.
#include "resources/pci_msi.h"

#include <gtest/gtest.h>

#include <cstring>

#include "cpu/interrupts.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "memory/paging.h"
#include "tests/unit/resources/pci_fake.h"

namespace {

constexpr u32 kBar = 0xFEB00000;
// Physical address of the vector table, 0xFEB02000. It holds only while SetUp's table offset of
// 0x2000 and barValue[0] agree with it.
constexpr u64 kTable = kBar + 0x2000;
constexpr u16 kMsixAt = 0x70;
constexpr u16 kMsiAt = 0x50;

// Each test starts from one function at 0/3/0 that has both capabilities. The device record is
// filled by hand, so a test can make the record and the configuration space disagree.
class PciMsiTest : public ::testing::Test {
protected:
    PciFake pci;
    PciDevice r;

    void SetUp() override {
        sim().reset();
        pciConfigReset();
        memPagingReset();
        errReset();
        pci.attach();
        pci.add(0, 3, 0, 0x15338086, 0x02000000);
        // MSI-X: four entries, table at BAR 0 + 0x2000 (indicator bits 0-2 = BAR 0),
        // pending bits at BAR 0 + 0x3000.
        pci.set32(0, 3, 0, kMsixAt, 0x0003u << 16 | 0x11);
        pci.set32(0, 3, 0, kMsixAt + 4, 0x2000);
        pci.set32(0, 3, 0, kMsixAt + 8, 0x3000);
        // BARs, sizes and routedIrq that are not set below must read as zero; the indicator test
        // relies on BAR 5 having no address.
        std::memset(&r, 0, sizeof(r));
        r.bus = 0;
        r.device = 3;
        r.function = 0;
        r.owner = 4;
        r.barValue[0] = kBar;
        r.barSize[0] = 0x4000;
        r.caps[kPciCapMsix] = {1, static_cast<u8>(kMsixAt)};
        r.caps[kPciCapMsi] = {1, static_cast<u8>(kMsiAt)};
        for (u32 i = 0; i < 4; ++i) {
            // Starts each entry with a junk address and a clear mask bit, so configuration has to
            // change both to pass.
            hwPhysWrite32(kTable + 16 * i, 0xDEAD0000);
            hwPhysWrite32(kTable + 16 * i + 12, 0);
        }
    }
    void TearDown() override { pciConfigReset(); }
    // The field is a byte offset into the 16-byte entry: 0 address low, 4 address high, 8 data, 12
    // vector control with the mask in bit 0.
    u32 entry(u32 i, u32 field) { return hwPhysRead32(kTable + 16 * i + field); }
};

TEST_F(PciMsiTest, TableAndPbaComeFromTheBarAndTheirOffsets) {
    u32 entries = 0;
    EXPECT_EQ(msixGetTable(&r, &entries), kTable);
    // The capability stores the table size minus one, so the 3 written in SetUp means four
    // entries.
    EXPECT_EQ(entries, 4u);
    pci.set32(0, 3, 0, kMsixAt + 8, 0x3000 | 0x5);  // an indicator naming BAR 5, without an address
    EXPECT_EQ(msixGetPba(&r, &entries), 0u);
    pci.set32(0, 3, 0, kMsixAt + 8, 0x3000);
    EXPECT_EQ(msixGetPba(&r, &entries), kBar + 0x3000u);

    // Type bits 0x4 make BAR 1 the upper half, which puts the base at 0x200000000. The size is
    // still 0x4000, so it is the address that gets refused.
    r.barValue[0] = 0x4;  // 64-bit BAR above 4 GB
    r.barValue[1] = 0x2;
    EXPECT_EQ(msixGetTable(&r, &entries), 0u);
    EXPECT_EQ(msixConfigure(&r), 0u);
    EXPECT_EQ(errGetLast(), kErrInterruptConfig);

    r.barValue[0] = kBar;
    r.caps[kPciCapMsix] = {1, 0x71};  // an offset that is no dword
    EXPECT_EQ(msixEnable(&r), 0u);
    EXPECT_EQ(msixConfigure(&r), 0u);
}

TEST_F(PciMsiTest, ATableOrPbaThatLeavesItsBarMakesMsixAbsent) {
    // Four entries: a 64-byte table and an 8-byte pending-bit array in a 16 KB BAR.
    struct Case {
        const char* what;
        u32 table, pba;
        bool tableInside, pbaInside;
    };
    // Four entries need 64 bytes: offset 0x3FC0 ends exactly at 0x4000, while 0x3FD0 leaves the
    // fourth entry outside. At 0xFFFFFFF8 a 32-bit sum of offset and length would wrap to 0x38 and
    // look as if it fits.
    const Case cases[] = {
        {"both inside", 0x2000, 0x3000, true, true},
        {"table ending at the BAR's end", 0x4000 - 64, 0x3000, true, true},
        {"pba ending at the BAR's end", 0x2000, 0x4000 - 8, true, true},
        {"table straddling the BAR's end", 0x4000 - 48, 0x3000, false, true},
        {"table past the BAR", 0x8000, 0x3000, false, true},
        {"table at the largest offset", 0xFFFFFFF8u, 0x3000, false, true},
        {"pba straddling the BAR's end", 0x2000, 0x4000 - 4, true, false},
        {"pba past the BAR", 0x2000, 0x10000, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's error, which would otherwise satisfy the check below.
        errReset();
        pci.set32(0, 3, 0, kMsixAt + 4, c.table);
        pci.set32(0, 3, 0, kMsixAt + 8, c.pba);
        EXPECT_EQ(msixGetTable(&r, nullptr) != 0, c.tableInside);
        EXPECT_EQ(msixGetPba(&r, nullptr) != 0, c.pbaInside);
        if (c.tableInside && c.pbaInside) {
            EXPECT_EQ(msixConfigure(&r), 4u);
            EXPECT_EQ(hwPhysRead32(kBar + c.table + 3 * 16 + 12), 1u) << "the last entry masked";
            continue;
        }
        // For the table at 0x3FD0 this is the fourth entry's vector control: 0x3FD0 + 48 + 12 =
        // 0x400C. A configure that masked entries before checking bounds would overwrite the
        // marker.
        hwPhysWrite32(kBar + 0x4000 + 12, 0x5A5A5A5A);
        EXPECT_EQ(msixConfigure(&r), 0u);
        EXPECT_EQ(errGetLast(), kErrInterruptConfig);
        EXPECT_EQ(hwPhysRead32(kBar + 0x4000 + 12), 0x5A5A5A5Au) << "nothing written past the BAR";
    }
    r.barSize[0] = 0;  // a BAR that was never sized holds nothing
    // Both offsets go back to valid values, so the zero size is the only reason left to refuse.
    pci.set32(0, 3, 0, kMsixAt + 4, 0x2000);
    pci.set32(0, 3, 0, kMsixAt + 8, 0x3000);
    EXPECT_EQ(msixGetTable(&r, nullptr), 0u);
}

TEST_F(PciMsiTest, ConfigureLeavesEveryEntryMaskedAndAimedAtTheOwner) {
    pci.set32(0, 3, 0, kMsixAt, 0x8003u << 16 | 0x11);  // enabled by firmware
    for (u8 owner : {u8{4}, u8{255}}) {
        r.owner = owner;
        ASSERT_EQ(msixConfigure(&r), 4u);
        // The destination sits in address bits 12-19, so owner 4 gives 0xFEE04000. Owner 255 is
        // written as 0xFE rather than 0xFF.
        u32 expected = owner == 255 ? 0xFEEFE000u : 0xFEE04000u;
        for (u32 i = 0; i < 4; ++i) {
            EXPECT_EQ(entry(i, 0), expected);
            EXPECT_EQ(entry(i, 4), 0u);
            EXPECT_EQ(entry(i, 8), 0u);
            EXPECT_EQ(entry(i, 12), 1u);
        }
        EXPECT_EQ(pci.read32(0, 3, 0, kMsixAt) & (kMsixEnable | kMsixFunctionMask), 0u);
    }
}

TEST_F(PciMsiTest, UnmaskOnlyLetsPhysicalMessagesIntoTheInterruptWindowThrough) {
    // Configuring first leaves every mask bit at 1, so a refused unmask shows as a bit that is
    // still set.
    ASSERT_EQ(msixConfigure(&r), 4u);
    msixUnmaskVector(&r, 0);
    EXPECT_EQ(entry(0, 12), 0u);
    hwPhysWrite32(kTable + 16 + 0, 0xFEE04004);  // logical destination
    msixUnmaskVector(&r, 1);
    EXPECT_EQ(entry(1, 12), 1u);
    hwPhysWrite32(kTable + 32 + 0, 0xFED00000);  // outside the window
    msixUnmaskVector(&r, 2);
    EXPECT_EQ(entry(2, 12), 1u);
    msixMaskVector(&r, 0);
    EXPECT_EQ(entry(0, 12), 1u);
    // Entry 4 would start right after the 64-byte table. Its mask bit is set beforehand so that a
    // stray unmask would be seen.
    hwPhysWrite32(kTable + 64 + 12, 1);
    msixUnmaskVector(&r, 4);  // beyond the table
    EXPECT_EQ(hwPhysRead32(kTable + 64 + 12), 1u);

    hwPhysWrite32(kTable + 8, 0x00004031);
    // Only the low byte, the vector, is replaced: 0x4031 becomes 0x4052 and bit 14 survives.
    msixSetVectorData(&r, 0, 0x52);
    EXPECT_EQ(entry(0, 8), 0x00004052u);
    EXPECT_TRUE(msixSetVectorDest(&r, 0, 6));
    EXPECT_EQ(entry(0, 0), 0xFEE06000u);
}

TEST_F(PciMsiTest, EnableKeepsAFunctionMaskOfAnEnabledCapabilityAndADeadFunctionIsDisabled) {
    pci.set32(0, 3, 0, kMsixAt, 0xC003u << 16 | 0x11);  // enabled and function-masked
    EXPECT_EQ(msixEnable(&r), 4u);
    EXPECT_NE(pci.read32(0, 3, 0, kMsixAt) & kMsixFunctionMask, 0u);
    // Disabling clears the function mask along with the enable bit, so the next enable gives
    // 0x8003 and not 0xC003.
    EXPECT_EQ(msixDisable(&r), 4u);
    EXPECT_EQ(pci.read32(0, 3, 0, kMsixAt) >> 16, 0x0003u);
    EXPECT_EQ(msixEnable(&r), 4u);
    EXPECT_EQ(pci.read32(0, 3, 0, kMsixAt) >> 16, 0x8003u);

    // All ones is what reads from a device that no longer responds return. The retarget must then
    // fail, leave the entry alone and switch MSI-X off.
    hwPhysWrite32(kTable + 16, 0xFFFFFFFF);
    EXPECT_FALSE(msixSetVectorDest(&r, 1, 2));
    EXPECT_EQ(entry(1, 0), 0xFFFFFFFFu);
    EXPECT_EQ(pci.read32(0, 3, 0, kMsixAt) & kMsixEnable, 0u);
}

TEST_F(PciMsiTest, MsiConfigureProgramsOneMessageDisabled) {
    // Firmware enabled four messages on a 64-bit capability.
    pci.set32(0, 3, 0, kMsiAt, (kMsiEnable | 2u << 20 | kMsi64Bit) | 0x05);
    pci.set32(0, 3, 0, kMsiAt + 4, 0xFEE0F5ACu);  // DM and RH set, bits 4-11 kept
    // On a 64-bit capability the upper address is at +8 and the data moves to +12. A leftover
    // upper half would aim the message above 4 GB.
    pci.set32(0, 3, 0, kMsiAt + 8, 0x1);
    pci.set32(0, 3, 0, kMsiAt + 12, 0xABCDFFFFu);
    r.routedIrq = 19;
    msiConfigure(&r, 0x44);
    u32 control = pci.read32(0, 3, 0, kMsiAt);
    EXPECT_EQ(control & (kMsiEnable | kMsiMultipleEnableMask), 0u);
    // Owner 4 goes into bits 12-19, the 0x5A in bits 4-11 stays, and the low 0xC (RH and DM) is
    // cleared.
    EXPECT_EQ(pci.read32(0, 3, 0, kMsiAt + 4), 0xFEE045A0u);
    EXPECT_EQ(pci.read32(0, 3, 0, kMsiAt + 8), 0u);
    // From 0xABCDFFFF the upper half and bits 11-13 (0x3800) are kept, the low byte becomes vector
    // 0x44, and the delivery mode and trigger bits are cleared.
    EXPECT_EQ(pci.read32(0, 3, 0, kMsiAt + 12), 0xABCD3844u);
    ASSERT_NE(irqMsiEntry(0x44), nullptr);
    EXPECT_EQ(irqMsiEntry(0x44)->irq, 19);

    msiEnable(&r, 7);
    // Enabling rewrites the address for its own destination, 7, and here bits 4-11 do not survive
    // as they did in configure.
    EXPECT_EQ(pci.read32(0, 3, 0, kMsiAt + 4), 0xFEE07000u);
    EXPECT_EQ(pci.read32(0, 3, 0, kMsiAt) >> 16, 1u);
    msiDisable(&r);
    EXPECT_EQ(pci.read32(0, 3, 0, kMsiAt) >> 16, 0u);
}

}  // namespace
