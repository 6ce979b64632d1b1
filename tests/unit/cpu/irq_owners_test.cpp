// The IRQ owner table of "Init devices": built from /IRQ, /IDE and /TIMER
// with the NMI sources switched on, then finished with the default OS and
// the serial log port's IRQ, published and printed.
#include <gtest/gtest.h>

#include <vector>

#include "cpu/interrupts.h"
#include "cpu/irq_owners.h"
#include "platform/cmos.h"
#include "tests/unit/resources/dev_fixture.h"

namespace {

// The NMI switches start-up gives the owner table: the CMOS module's.
const IrqOwnerHooks kCmosNmis = [] {
    // Value-initialised first, so a hook not assigned below starts at its default instead of
    // holding an indeterminate value.
    IrqOwnerHooks s{};
    s.nmiSourcesEnable = nmiSourcesEnable;
    s.nmiEnable = nmiEnable;
    return s;
}();

// Installs the hooks after the base set-up and removes them before the base tear-down, so the
// pointer held by the owner table code doesn't carry over into another test.
class IrqOwnersTest : public DevTest {
protected:
    void SetUp() override {
        DevTest::SetUp();
        irqSetOwnerHooks(&kCmosNmis);
    }
    void TearDown() override {
        irqSetOwnerHooks(nullptr);
        DevTest::TearDown();
    }
};

TEST_F(IrqOwnersTest, BuildTakesTheKeysAndSwitchesNmisOn) {
    // With 120 IRQs the table has a slot 100, so the missing owner expected there comes from the
    // key not being read, not from an index out of range.
    irqSetCount(120);
    setDword("/IRQ", "IRQ_05", 0);
    setDword("/IRQ", "IRQ_20", 2);
    setDword("/IRQ", "IRQ_100", 2);  // beyond the keys that are read
    setDword("/IDE", "primary", 2);
    setDword("/IDE", "secondary", 0);
    // No IRQ_00 or IRQ_02 key is set; OS 0 on both IRQ 0 and IRQ 2 below comes from this one key.
    setDword("/TIMER", "PIT", 0);
    // Both ports need their values before the build. 0x0F must become 0x03 (bits 2 and 3 cleared)
    // and 0x8D must become 0x0D (bit 7 cleared), the other bits kept, with one write to each port.
    sim().setPortValue(0x61, 0x0F);
    sim().setPortValue(0x70, 0x8D);
    ASSERT_EQ(irqBuildTable(), 0u);

    const std::pair<u32, u8> expected[] = {{0, kOs0},  {1, kIrqNoOwner}, {2, kOs0},  {5, kOs0},
                                           {14, kOs2}, {15, kOs0},       {20, kOs2}, {100, kIrqNoOwner}};
    for (const auto& e : expected) EXPECT_EQ(irqGetOwner(e.first), e.second) << "IRQ " << e.first;
    ASSERT_EQ(sim().portWrites(0x61).size(), 1u);
    EXPECT_EQ(sim().portWrites(0x61)[0].value, 0x03u);
    ASSERT_EQ(sim().portWrites(0x70).size(), 1u);
    EXPECT_EQ(sim().portWrites(0x70)[0].value, 0x0Du);
}

TEST_F(IrqOwnersTest, BuildKeepsNmisWhenAskedAndRefusesTwoOwners) {
    setDword("/IRQ", "enable_NMI", 0);
    setDword("/IRQ", "IRQ_14", 2);
    setDword("/IDE", "primary", 2);  // the same OS twice is no conflict
    ASSERT_EQ(irqBuildTable(), 0u);
    EXPECT_TRUE(sim().portWrites(0x61).empty());
    EXPECT_NE(serialText().find("Keeping NMI settings unchanged.\n"), std::string::npos);

    // IDE primary still gives IRQ 14 to OS 2, so moving this one key to OS 0 makes the second
    // build fail.
    setDword("/IRQ", "IRQ_14", 0);
    EXPECT_EQ(irqBuildTable(), kErrInterruptConfig);
}

TEST_F(IrqOwnersTest, LogPortAndVirtualLogPortsLoseTheirIrqsAndTheTableIsPublished) {
    setDword("/IRQ", "default", 0);
    setDword("/IRQ", "IRQ_04", 2);
    setDword("/OS/2", "virtual_COM-to-log_port", 0x2F8);
    // Owners are entered directly because this test doesn't run irqBuildTable.
    ASSERT_EQ(irqSetOwner(3, kOs2), 0u);
    ASSERT_EQ(irqSetOwner(4, kOs2), 0u);
    const IrqPortEntry com[] = {{4, 0x3F8}, {3, 0x2F8}};
    ASSERT_EQ(irqAssignLogPort(com, 2), 0u);

    std::vector<u8> want(24, kIrqNoOwner);
    // The default owner reaches IRQs 0 to 15 only; 16 to 23 stay unowned. IRQ 4 loses its owner to
    // the log port 0x3F8 and IRQ 3 to the virtual one at 0x2F8.
    for (u32 irq = 0; irq < 16; ++irq) want[irq] = irq == 3 || irq == 4 ? kIrqNoOwner : kOs0;
    std::vector<u8> published(24, 0);
    ASSERT_EQ(regReadBinary("/IRQ", "_IRQ_table", published.data(), 24), 24u);
    EXPECT_EQ(published, want);
    const std::string log = serialText();
    EXPECT_NE(log.find("/OS/2 port 0x3F8 is used for serial logging but the IRQ of this COM port is also assigned.\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Assigned IRQs:\n  IRQ | OS ID\n    1 |  0\n    2 |  0\n    5 |  0\n"), std::string::npos);
    // IRQ 0 belongs to OS 0 in the published table, yet the printed list leaves it out.
    EXPECT_EQ(log.find("    0 |"), std::string::npos);
    EXPECT_EQ(log.find("no interrupts assigned to an OS"), std::string::npos);
}

TEST_F(IrqOwnersTest, NoOwnedIrqIsWarnedAbout) {
    // An empty port list is accepted, and a table without owners gives a warning, not an error.
    ASSERT_EQ(irqAssignLogPort(nullptr, 0), 0u);
    EXPECT_NE(serialText().find("Operating system functionality may be reduced because there are\nno interrupts "
                                "assigned to an OS.\nPlease check Configuration File.\n"),
              std::string::npos)
        << serialText();
}

}  // namespace
