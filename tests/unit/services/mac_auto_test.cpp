// The MAC-auto table against a fake PCI configuration space: an e1000e
// (8086:10D3) on device 2 and an RTL8139 on device 5 of bus 0. The Realtek
// entries come first whatever the bus order; the Intel address is read after
// the EEPROM-read register is idle.
#include "services/mac_auto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resources/pci_config.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/resources/pci_fake.h"
#include "tests/unit/services/shm_fixture.h"

namespace {

constexpr u32 kRealtekIo = 0xC000;
constexpr u64 kIntelBar = 0xFEB00000;

class MacAutoTest : public ShmTestBase {
protected:
    void SetUp() override {
        ShmTestBase::SetUp();
        pciConfigReset();
        pci.attach();
        // The ID dword holds the device in its upper half and the vendor in its lower half, so
        // 0x10D38086 shows up in the table as vendor 0x8086, device 0x10D3.
        pci.add(0, 2, 0, 0x10D38086, 0x02000000);
        pci.set32(0, 2, 0, 0x10, static_cast<u32>(kIntelBar));
        pci.add(0, 5, 0, 0x813910EC, 0x02000000);
        // Bit 0 marks the BAR as an I/O BAR. The port handlers below sit at 0xC000 itself, so the
        // flag has to be masked off before the ports are read.
        pci.set32(0, 5, 0, 0x10, kRealtekIo | 1);
        const u8 realtekMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
        for (u32 i = 0; i < 6; ++i) {
            // The array and the index are captured by value because the handlers run after SetUp()
            // has returned.
            sim().onPortRead(static_cast<u16>(kRealtekIo + i), [realtekMac, i](u16, u8) { return realtekMac[i]; });
        }
        sim().onMmio(
            kIntelBar, 0x20000,
            [this](u64 a, u8) -> u64 {
                const u64 offset = a - kIntelBar;
                // The first three reads return 1 and later ones 0, so the code under test has to
                // poll this register.
                if (offset == 0x14) return busyReads-- > 0 ? 1 : 0;
                // The address is little-endian: byte 0 is 0x11, which makes the OUI 0x112233 and
                // the number 0x445566.
                if (offset == 0x5400) return 0x44332211;  // bytes 0-3
                if (offset == 0x5404) return 0x80006655;  // bytes 4-5 and the valid bit
                return 0;
            },
            [this](u64 a, u8, u64 v) {
                if (a - kIntelBar == 0x14) eerdWrites.push_back(static_cast<u32>(v));
            });
    }
    void TearDown() override {
        for (u32 i = 0; i < 6; ++i) sim().onPortRead(static_cast<u16>(kRealtekIo + i), nullptr);
        pciConfigReset();
        ShmTestBase::TearDown();
    }

    PciFake pci;
    int busyReads = 3;
    std::vector<u32> eerdWrites;
};

TEST_F(MacAutoTest, RealtekIsChosenBeforeIntelAndTheListMarksTheChoice) {
    u32 oui = 0;
    u32 number = 0;
    ASSERT_TRUE(macAutoGet(&oui, &number, 0));
    EXPECT_EQ(oui, 0x525400u);
    EXPECT_EQ(number, 0x123456u);
    EXPECT_EQ(serialText(),
              "MAC AUTO: \n"
              "  Vendor | Device |    OUI   |  NUM     \n"
              "x 0x10EC | 0x8139 | 0x525400 | 0x123456\n"
              "  0x8086 | 0x10D3 | 0x112233 | 0x445566\n");
}

TEST_F(MacAutoTest, IntelAddressIsReadOnceTheEepromRegisterIsIdle) {
    u32 oui = 0;
    u32 number = 0;
    ASSERT_TRUE(macAutoGet(&oui, &number, 1));
    EXPECT_EQ(oui, 0x112233u);
    EXPECT_EQ(number, 0x445566u);
    // Comparing whole vectors fixes the number of writes and their order as well as their values.
    EXPECT_EQ(eerdWrites, (std::vector<u32>{9, 5, 1}));
    EXPECT_NE(serialText().find("x 0x8086 | 0x10D3"), std::string::npos);
}

TEST_F(MacAutoTest, AnIndexPastTheAdaptersFindsNothing) {
    u32 oui = 7;
    u32 number = 7;
    EXPECT_FALSE(macAutoGet(&oui, &number, 2));
    // Both outputs start at 7, so a failed call that cleared or half filled them would show here.
    EXPECT_EQ(oui, 7u);
    EXPECT_EQ(number, 7u);
    EXPECT_EQ(serialText(), "");
}

}  // namespace
