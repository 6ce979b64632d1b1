// The guest I/O APIC: its register file, remote IRR of level pins, the EOI
// that clears it, and the delivery modes it honours.
#include "vdev/vioapic.h"

#include "tests/unit/vdev/vdev_machine_fixture.h"

namespace {

// Checks the guest I/O APIC by writing its redirection entries, raising pins and sending EOIs,
// then comparing the register contents with what reached the local APIC of CPU 0. Most cases use
// entry 5, whose low half sits at this index and whose high half, the destination, is one index
// further. Rows of a table share one machine, so each row either builds on the state left by the
// row before or puts it back by hand.
constexpr u32 kEntry5 = kVioapicIndexFirstEntry + 2 * 5;

class VioapicTest : public VdevMachineTest {
protected:
    void SetUp() override {
        VdevMachineTest::SetUp();
        build(1);
    }
};

// The version value 0x00170011 carries the highest entry number, 0x17 = 23, in bits 16-23. Entry
// 24 is therefore the first to read as beyond the entries, while indices outside the table read
// all ones.
TEST_F(VioapicTest, RegisterFile) {
    struct Case {
        u32 index;
        u32 value;
    } cases[] = {
        {kVioapicIndexId, 0x02000000},
        {kVioapicIndexVersion, 0x00170011},
        {kVioapicIndexArbitration, 0},
        {kEntry5, kVioapicMasked},
        {kEntry5 + 1, 0},
        {kVioapicIndexFirstEntry + 2 * 24, kVioapicBeyondEntries},
        {kVioapicIndexLastEntry, kVioapicBeyondEntries},
        {0x03, 0xFFFFFFFF},
        {0x1F0, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(ioapicRead(c.index), c.value);
    }
}

TEST_F(VioapicTest, WindowAccessGoesThroughIoregsel) {
    u32 value = kVioapicIndexVersion;
    ASSERT_TRUE(ioapic()->write(0xFEC00000, 0, 4, &value));
    value = 0;
    ASSERT_TRUE(ioapic()->read(0xFEC00010, 0, 4, &value));
    EXPECT_EQ(value, 0x00170011u);
    // The marker shows that such a read succeeds without touching the caller's buffer.
    value = 0x1234;
    EXPECT_TRUE(ioapic()->read(0xFEC00020, 0, 4, &value)) << "other offsets are absorbed";
    EXPECT_EQ(value, 0x1234u);
}

TEST_F(VioapicTest, StatusAndRemoteIrrBitsCannotBeWritten) {
    ioapicWrite(kEntry5, 0x55 | kVioapicLevel | kVioapicRemoteIrr | kVioapicDeliveryStatus | kVioapicMasked);
    EXPECT_EQ(ioapicRead(kEntry5), 0x55 | kVioapicLevel | kVioapicMasked);
}

TEST_F(VioapicTest, RemoteIrrHoldsALevelPinUntilItsEoi) {
    ioapicWrite(kEntry5, 0x55 | kVioapicLevel);
    struct Step {
        const char* what;
        int eoiVector;  // -1: assert the pin
        u32 delivered;
        bool remoteIrr;
    } steps[] = {
        {"first assertion", -1, 1, true},         {"second assertion dropped", -1, 0, true},
        {"EOI of another vector", 0x56, 0, true}, {"EOI of the pin's vector", 0x55, 0, false},
        {"delivered again", -1, 1, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.eoiVector < 0) {
            // Drops the bit left by the previous assertion (word 2, bit 21 for 0x55), so the check
            // below sees this step's delivery alone. Remote IRR is kept in the entry and is
            // unaffected.
            lapic(0)->irr[0x55 / 32] = 0;
            EXPECT_EQ(vioapicAssertPin(ioapic(), 0, 5), s.delivered);
            EXPECT_EQ(irrHas(0, 0x55), s.delivered == 1);
        } else {
            vioapicEoi(ioapic(), 0, static_cast<u8>(s.eoiVector));
        }
        EXPECT_EQ((ioapicRead(kEntry5) & kVioapicRemoteIrr) != 0, s.remoteIrr);
    }
}

TEST_F(VioapicTest, DeliveryModes) {
    struct Case {
        const char* name;
        u32 low;
        // What vioapicAssertPin returns, which is not the same as an IRR bit: the ExtINT, INIT and
        // SMI rows return 1 and leave the IRR clear.
        u32 delivered;
        bool irr;
        bool extInt;
        bool remoteIrr;
    } cases[] = {
        {"masked", 0x60 | kVioapicMasked, 0, false, false, false},
        {"fixed edge", 0x60, 1, true, false, false},
        {"ExtINT", 0x60 | (7u << 8), 1, false, true, false},
        {"INIT level never delivers", 0x60 | (5u << 8) | kVioapicLevel, 1, false, false, true},
        {"SMI", 0x60 | (2u << 8), 1, false, false, false},
        {"outside the pins", 0, 0, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ioapicWrite(kEntry5, c.low);
        lapic(0)->irr[0x60 / 32] = 0;
        lapic(0)->highestIrr = 0;
        lapic(0)->extIntPending = 0;
        // A low half of 0 marks the row that raises input 24, one past the last pin, 23.
        const u32 gsi = c.low == 0 ? 24 : 5;
        EXPECT_EQ(vioapicAssertPin(ioapic(), 0, gsi), c.delivered);
        EXPECT_EQ(irrHas(0, 0x60), c.irr);
        EXPECT_EQ(lapic(0)->extIntPending != 0, c.extInt);
        EXPECT_EQ((ioapicRead(kEntry5) & kVioapicRemoteIrr) != 0, c.remoteIrr);
        // The INIT row leaves remote IRR set; this EOI clears it before the SMI row, which expects
        // it clear.
        vioapicEoi(ioapic(), 0, 0x60);
        ioapicWrite(kEntry5, kVioapicMasked);
    }
}

TEST_F(VioapicTest, StartGivesRealTriggerAndTheBootCpuAsDestination) {
    recorder().levelPins = {9};
    // Destination 7 is planted so that the reset to 0 by the start event can be seen.
    ioapicWrite(kEntry5 + 1, 0x07000000);
    machine->startEvent.fire(machine.get());
    EXPECT_EQ(ioapicRead(kVioapicIndexFirstEntry + 18) & kVioapicLevel, kVioapicLevel);
    EXPECT_EQ(ioapicRead(kEntry5) & kVioapicLevel, 0u);
    EXPECT_EQ(ioapicRead(kEntry5 + 1), 0u) << "destination: the boot guest CPU's APIC id 0";
    EXPECT_EQ(ioapicRead(kEntry5) & kVioapicMasked, kVioapicMasked);
}

}  // namespace
