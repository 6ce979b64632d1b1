// The legacy ports of a VM: CMOS writes reach only the RTC's registers and
// the rest is shadowed per VM; keyboard-controller and port-A reset pulses
// reset only the guest and A20 changes reach the controller only for its
// owner; port B drives the PIT's channel-2 gate; the FCH PM pair shows the
// SMBus base; a missing keyboard controller goes quiet.
#include "vdev/legacy_ports.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "cpu/interrupts.h"
#include "cpu/irq_owners.h"
#include "platform/cmos.h"
#include "resources/io_ranges.h"
#include "tests/sim/sim_machine.h"

namespace {

// Puts each legacy port handler on a VM's bus with simulated hardware underneath. Guest accesses
// enter through read() and write(); the handler answers them itself or passes them on, and
// hwWrites() shows which writes got through. Rights are looked up when a handler is initialised,
// so a test assigns interrupt lines and port ranges before that call. Guest resets end in a
// counter and PIT calls in a recording fake, so both can be checked without a running VM.
constexpr u8 kOsKey = 2;
constexpr u8 kOtherOs = 6;

// The reset callback is a plain function with a context pointer, which is cast back unchecked; the
// context therefore has to be the address of a ResetCount.
struct ResetCount {
    u32 resets = 0;
    static void fire(void* context) { ++static_cast<ResetCount*>(context)->resets; }
};

class LegacyPortsTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        ioRangeReset();
        cmosReset();
        irqSetCount(24);
        ASSERT_EQ(irqCreateOwnerTable(), 0u);
        vioBusInitFor(&bus, nullptr, kOsKey, false, nullptr);
        // The CMOS behind ports 0x70/0x71.
        sim().onPortWrite(0x70, [this](u16, u8, u32 v) { cmosIndex = static_cast<u8>(v & 0x7F); });
        // The index hook above keeps only bits 0-6, so the NMI bit does not change which byte is
        // selected here.
        sim().onPortRead(0x71, [this](u16, u8) -> u32 { return cmos[cmosIndex]; });
        sim().onPortWrite(0x71, [this](u16, u8, u32 v) { cmos[cmosIndex] = static_cast<u8>(v); });
        // Each byte starts as 0x80 plus its index, so an untouched register is recognisable: 0x40
        // reads 0xC0 and 0x0F reads 0x8F.
        for (u32 i = 0; i < 128; ++i) cmos[i] = static_cast<u8>(0x80 + i);
        // An idle keyboard controller.
        sim().setPortValue(0x64, 0x1C);
        // The status 0x1C has bit 0 clear, meaning no byte waits in the output buffer, so the
        // handler's init has nothing to drain.
        sim().setPortValue(0x60, 0xAA);
        sim().setPortValue(0x61, 0x31);
        sim().setPortValue(0x92, 0x02);
    }
    void TearDown() override {
        ioRangeReset();
        irqOwnersReset();
    }

    u32 read(u16 port) {
        IoAccess access{};
        access.port = port;
        access.size = 1;
        access.isRead = 1;
        vioDispatch(&bus, &access);
        return access.value;
    }
    // isRead stays 0 from the value initialisation, which is what makes this access a write.
    void write(u16 port, u32 value) {
        IoAccess access{};
        access.port = port;
        access.size = 1;
        access.value = value;
        vioDispatch(&bus, &access);
    }
    // Covers everything logged since the last clearPortLog(). Tests that care only about guest
    // writes clear the log after init, since init may write to the hardware too.
    std::vector<u32> hwWrites(u16 port) {
        std::vector<u32> out;
        for (const SimPortAccess& a : sim().portWrites(port)) out.push_back(a.value);
        return out;
    }
    void ownKeyboard() {
        ASSERT_EQ(irqSetOwner(1, kOsKey), 0u);
        ASSERT_EQ(irqSetOwner(12, kOsKey), 0u);
        ASSERT_EQ(ioRangeAdd(0x60, 1, kOsKey), 0u);
        ASSERT_EQ(ioRangeAdd(0x64, 1, kOsKey), 0u);
    }
    VdevGuestReset resetSink() { return {&ResetCount::fire, &resets}; }

    VmIoBus bus;
    u8 cmos[128] = {};
    u8 cmosIndex = 0;
    ResetCount resets;
};

// ---- CMOS ---------------------------------------------------------------------------------

TEST_F(LegacyPortsTest, CmosWritesReachOnlyTheRtcAndTheRestIsShadowed) {
    ASSERT_EQ(irqSetOwner(8, kOsKey), 0u);
    // 0x72 is the periodic, alarm and update interrupt enables (0x70) plus the 24-hour mode bit
    // (0x02). Init has to clear the enables and keep the mode bit.
    cmos[0x0B] = 0x72;  // interrupt enables on
    Vrtc rtc;
    vrtcInit(&rtc, &bus, kOsKey, VdevIrqSink{});
    ASSERT_EQ(rtc.allowed, 1);
    EXPECT_EQ(cmos[0x0B], 0x02);  // switched off at construction

    // 0x8B selects register 0x0B; the 0x02 read back shows that bit 7 is not taken as part of the
    // index.
    write(0x70, 0x8B);  // NMI mask bit with status B
    EXPECT_EQ(read(0x71), 0x02u);
    struct Case {
        u8 reg;
        bool reachesRtc;
    };
    // The boundary lies between 0x0D, the last RTC register, and 0x0E, the first NVRAM byte. The
    // guest reads back 0x5C on both sides of it, from the chip or from the shadow.
    const Case cases[] = {{0x00, true},  {0x05, true},  {0x09, true},  {0x0A, true}, {0x0D, true},
                          {0x0E, false}, {0x0F, false}, {0x32, false}, {0x7F, false}};
    for (const Case& c : cases) {
        const u8 before = cmos[c.reg];
        write(0x70, c.reg);
        write(0x71, 0x5C);
        EXPECT_EQ(cmos[c.reg], c.reachesRtc ? 0x5C : before) << std::hex << int(c.reg);
        EXPECT_EQ(read(0x71), 0x5Cu) << std::hex << int(c.reg);
    }
    // An unwritten NVRAM byte still reads the hardware; port 0x70 carries the
    // hypervisor's NMI state, never the guest's mask bit.
    write(0x70, 0x40);
    EXPECT_EQ(read(0x71), 0xC0u);
    // Bit 7 of port 0x70 masks NMIs when set. The guest wrote indexes both with and without it, so
    // a guest bit that leaked through would differ from the expected one in at least one write.
    const u32 nmiBit = nmiIsEnabled() ? 0u : 0x80u;
    for (u32 v : hwWrites(0x70)) EXPECT_EQ(v & 0x80u, nmiBit);
    EXPECT_EQ(read(0x70), 0u);

    // Another VM sees the hardware, not this VM's shadow.
    VmIoBus otherBus;
    vioBusInitFor(&otherBus, nullptr, kOsKey, false, nullptr);
    Vrtc other;
    vrtcInit(&other, &otherBus, kOsKey, VdevIrqSink{});
    // Built by hand because read() and write() dispatch on the fixture's bus, not on otherBus.
    IoAccess access{};
    access.port = 0x70;
    access.size = 1;
    access.value = 0x0F;
    vioDispatch(&otherBus, &access);
    access.port = 0x71;
    access.isRead = 1;
    vioDispatch(&otherBus, &access);
    // The first VM wrote 0x5C to register 0x0F, but that stayed in its shadow; the chip still
    // holds 0x80 + 0x0F.
    EXPECT_EQ(access.value, 0x8Fu);
}

TEST_F(LegacyPortsTest, CmosWithoutRightsReadsZero) {
    ASSERT_EQ(irqSetOwner(8, kOtherOs), 0u);
    Vrtc rtc;
    vrtcInit(&rtc, &bus, kOsKey, VdevIrqSink{});
    EXPECT_EQ(rtc.allowed, 0);
    write(0x70, 0x00);
    write(0x71, 0x11);
    EXPECT_EQ(read(0x71), 0u);
    EXPECT_EQ(cmos[0], 0x80);
    // The log was not cleared after init, so this also shows that init leaves the chip alone
    // without rights, status B included.
    EXPECT_TRUE(hwWrites(0x71).empty());
}

// ---- Keyboard controller ----------------------------------------------------------------

TEST_F(LegacyPortsTest, KeyboardControllerResetPulsesResetOnlyTheGuest) {
    // The non-owner pass has to come first: ownKeyboard() changes shared tables and nothing in the
    // loop takes the ownership back.
    for (bool owner : {false, true}) {
        SCOPED_TRACE(owner ? "owner" : "not owner");
        if (owner) ownKeyboard();
        Vkbc kbc;
        vkbcInit(&kbc, &bus, kOsKey, resetSink());
        EXPECT_EQ(kbc.owner, owner ? 1 : 0);
        resets.resets = 0;
        sim().clearPortLog();
        // Pulses with bit 0 clear, and an output-port write that clears reset.
        for (u32 command : {0xFEu, 0xF0u, 0xFAu}) write(0x64, command);
        // 0xD1 announces an output-port value in the next data byte. It is held back until that
        // byte is known: 0xDC has bit 0 clear and becomes the fourth reset, so not even the
        // owner's controller sees the 0xD1.
        write(0x64, 0xD1);
        write(0x60, 0xDC);
        EXPECT_EQ(resets.resets, 4u);
        EXPECT_TRUE(hwWrites(0x64).empty());
        EXPECT_TRUE(hwWrites(0x60).empty());
    }
}

TEST_F(LegacyPortsTest, A20CommandsReachTheControllerOnlyForItsOwner) {
    struct Step {
        u16 port;
        u32 value;
        u8 a20;
    };
    // The state carries over from step to step. 0xDD switches A20 off and 0xDF on; 0xD1 changes
    // nothing until its data byte 0xDD arrives, whose clear bit 1 switches A20 off and whose set
    // bit 0 avoids a reset. 0xFF pulses no line.
    const Step steps[] = {{0x64, 0xDD, 0}, {0x64, 0xDF, 1}, {0x64, 0xD1, 1}, {0x60, 0xDD, 0}, {0x64, 0xFF, 0}};
    for (bool owner : {false, true}) {
        SCOPED_TRACE(owner ? "owner" : "not owner");
        if (owner) ownKeyboard();
        Vkbc kbc;
        vkbcInit(&kbc, &bus, kOsKey, resetSink());
        sim().clearPortLog();
        for (const Step& s : steps) {
            write(s.port, s.value);
            EXPECT_EQ(kbc.a20, s.a20) << std::hex << s.value;
        }
        EXPECT_EQ(resets.resets, 0u);
        if (owner) {
            // Here the 0xD1 does go out, together with its data byte, because that byte does not
            // ask for a reset.
            EXPECT_EQ(hwWrites(0x64), (std::vector<u32>{0xDD, 0xDF, 0xD1, 0xFF}));
            EXPECT_EQ(hwWrites(0x60), (std::vector<u32>{0xDD}));
        } else {
            EXPECT_TRUE(hwWrites(0x64).empty());
            EXPECT_TRUE(hwWrites(0x60).empty());
        }
        // Ordinary commands and data always reach the controller.
        sim().clearPortLog();
        write(0x64, 0xAE);
        // The earlier 0xD1 was used up by its data byte, so this one is plain keyboard data and
        // not an output-port value.
        write(0x60, 0xF4);
        EXPECT_EQ(hwWrites(0x64), (std::vector<u32>{0xAE}));
        EXPECT_EQ(hwWrites(0x60), (std::vector<u32>{0xF4}));
    }
}

TEST_F(LegacyPortsTest, MissingKeyboardControllerGoesQuietAfterPolledReads) {
    sim().setPortValue(0x64, 0xFF);  // nothing there: the output buffer never empties
    Vkbc kbc;
    vkbcInit(&kbc, &bus, kOsKey, resetSink());
    ASSERT_EQ(kbc.working, 0);
    EXPECT_EQ(sim().portWrites(0x60).size(), 0u);
    // The hardware status is stuck at 0xFF, so the 0x04, with its output buffer bit clear, comes
    // from the handler. After 33 pairs of reads both ports answer 0.
    for (u32 i = 0; i < 33; ++i) {
        EXPECT_EQ(read(0x64), 0x04u) << i;
        EXPECT_EQ(read(0x60), 0xAAu) << i;
    }
    EXPECT_EQ(read(0x64), 0u);
    EXPECT_EQ(read(0x60), 0u);
}

TEST_F(LegacyPortsTest, WorkingKeyboardControllerIsDrainedAndPassedThrough) {
    // Models three waiting bytes: status bit 0 stays set (0x1D) until three data reads have
    // emptied the buffer. Init has to perform those reads itself, which leaves full at 0.
    u32 full = 3;
    sim().onPortRead(0x64, [&full](u16, u8) -> u32 { return full > 0 ? 0x1D : 0x1C; });
    sim().onPortRead(0x60, [&full](u16, u8) -> u32 {
        if (full > 0) --full;
        return 0x55;
    });
    Vkbc kbc;
    vkbcInit(&kbc, &bus, kOsKey, resetSink());
    EXPECT_EQ(kbc.working, 1);
    EXPECT_EQ(full, 0u);
    EXPECT_EQ(read(0x64), 0x1Cu);
    EXPECT_EQ(read(0x60), 0x55u);
}

// ---- Port A -------------------------------------------------------------------------------

TEST_F(LegacyPortsTest, PortAResetsOnlyTheGuestAndKeepsA20Local) {
    for (bool owner : {false, true}) {
        SCOPED_TRACE(owner ? "owner" : "not owner");
        if (owner) ownKeyboard();
        VportSysCtrlA port;
        vportSysCtrlAInit(&port, &bus, kOsKey, resetSink());
        resets.resets = 0;
        sim().clearPortLog();
        // Bit 0 asks for a reset and bit 1 is A20. This write is kept from the hardware even for
        // the owner, whose log below holds just the later 0x00.
        write(0x92, 0x03);
        EXPECT_EQ(resets.resets, 1u);
        write(0x92, 0x00);
        EXPECT_EQ(port.state, 0);
        if (owner) {
            EXPECT_EQ(hwWrites(0x92), (std::vector<u32>{0x00}));
            // The simulated port keeps its preset value whatever is written, so 0x02 can only come
            // from the hardware, whereas a non-owner reads the local state.
            EXPECT_EQ(read(0x92), 0x02u);  // the hardware's
        } else {
            EXPECT_TRUE(hwWrites(0x92).empty());
            EXPECT_EQ(read(0x92), 0x00u);
        }
    }
}

// ---- Port B -------------------------------------------------------------------------------

struct FakePit {
    // Records every call, not just the latest level, so a redundant gate call would show up as an
    // extra entry.
    std::vector<bool> gates;
    bool out2 = false;
    static void setGate(void* pit, bool on) { static_cast<FakePit*>(pit)->gates.push_back(on); }
    static bool output(void* pit) { return static_cast<FakePit*>(pit)->out2; }
};

TEST_F(LegacyPortsTest, PortBDrivesTheChannel2GateAndShowsItsOutput) {
    sim().setPortValue(0x61, 0x30);  // refresh toggle and output set, gate off
    FakePit pit;
    VportSysCtrl port;
    vportSysCtrlInit(&port, &bus, {&FakePit::setGate, &FakePit::output, &pit});
    EXPECT_EQ(pit.gates, (std::vector<bool>{false}));
    // The hardware's output bit (0x20) is dropped in favour of the PIT's low output: 0x10 for
    // refresh plus 0x0C for bits 2-3 gives 0x1C.
    EXPECT_EQ(read(0x61), 0x1Cu);  // refresh from the hardware, bits 2-3 set, output low
    write(0x61, 0x01);
    EXPECT_EQ(pit.gates, (std::vector<bool>{false, true}));
    write(0x61, 0x03);  // gate unchanged: no call
    EXPECT_EQ(pit.gates.size(), 2u);
    pit.out2 = true;
    // 0x03 as last written, 0x10 for refresh and 0x20 for the PIT's output, now high. Bits 2-3 are
    // gone because the guest wrote them as 0.
    EXPECT_EQ(read(0x61), 0x33u);
    EXPECT_TRUE(hwWrites(0x61).empty());
}

// ---- FCH PM -------------------------------------------------------------------------------

TEST_F(LegacyPortsTest, FchPmPairShowsTheSmbusBase) {
    VportFchPm port;
    // The 16-bit base is shown through two consecutive indexes: 0x2C gives the low byte 0x21, 0x2D
    // the high byte 0x0B.
    vportFchPmInit(&port, &bus, 0x2C, 0x0B21);
    EXPECT_EQ(read(0xCD7), 0u);  // no index written
    write(0xCD6, 0x2C);
    EXPECT_EQ(read(0xCD7), 0x21u);
    write(0xCD6, 0x2D);
    EXPECT_EQ(read(0xCD7), 0x0Bu);
    // Reading the high byte uses up the selection, so a second read without a new index gives 0.
    EXPECT_EQ(read(0xCD7), 0u);
    EXPECT_EQ(read(0xCD6), 0xFFu);
    write(0xCD6, 0x2C);
    write(0xCD6, 0x10);  // another index leaves the low byte selected
    EXPECT_EQ(read(0xCD7), 0x21u);
}

}  // namespace
