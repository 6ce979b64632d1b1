// The guest's 8259 pair: initialisation words, priority and the edge latch,
// the cascade, poll mode, the first unmask that tells the router of a line,
// and the ExtINT signal of the master's output.
#include "vdev/vpic.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/sim/sim_machine.h"
#include "tests/unit/vdev/vdev_host_recorder.h"
#include "vdev/virq_router.h"

namespace {

// Collects what the router tells its listeners about a line: an EOI, and also the first unmask,
// which arrives through the same call.
struct Reports : VirqEoiListener {
    std::vector<u32> lines;
    void onEoi(u32 line) override { lines.push_back(line); }
};

struct OutputProbe {
    std::vector<u32> modes;
    void onOutput(u32 mode, u32) { modes.push_back(mode); }
};

class VpicTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        useRecorder();
        virqRouterInit(&router, nullptr, nullptr);
        virqAddEoiListener(&router, &reports);
    }
    void TearDown() override { dropRecorder(); }

    void out(u16 port, u8 value) { vpicWritePort(pic(), port, value); }
    u8 in(u16 port) { return vpicReadPort(pic(), port); }
    Vpic* pic() { return &router.pic; }
    // Lines the router heard of, as vPIC lines.
    std::vector<u32> heard() {
        std::vector<u32> lines;
        for (u32 l : reports.lines) lines.push_back(l - kVirqPicLineFlag);
        // Emptied on each call, so a test gets the reports since its last look; some call heard()
        // just to discard what their setup caused.
        reports.lines.clear();
        return lines;
    }

    VirqRouter router;
    Reports reports;
};

TEST_F(VpicTest, ResetDeliversTheBiosVectorsUntilReprogrammed) {
    out(kVpicMasterData, 0x00);
    out(kVpicSlaveData, 0x00);
    struct Case {
        u32 line;
        u8 vector;
    } cases[] = {{0, 0x08}, {7, 0x0F}, {8, 0x70}, {15, 0x77}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(vpicRaise(pic(), c.line), 1u);
        EXPECT_EQ(vpicAcknowledge(pic()), c.vector);
        if (c.line >= 8) out(kVpicSlaveCommand, 0x20);
        out(kVpicMasterCommand, 0x20);
        EXPECT_EQ(pic()->master.isr | pic()->slave.isr, 0u);
    }
}

TEST_F(VpicTest, InitialisationSequences) {
    struct Case {
        const char* name;
        std::vector<u8> data;  // after ICW1 0x11 on the master
        u8 icw2;
        u8 initialising;
        u8 line0Vector;  // what line 0 acknowledges as (0: never)
    } cases[] = {
        {"full sequence moves the base", {0x20, 0x04, 0x01}, 0x20, 0, 0x20},
        {"ICW2 with low bits aborts", {0x21}, 0, 0, 0},
        {"sequence still running", {0x30, 0x04}, 0x30, 1, 0},
        {"a fifth byte goes to IMR", {0x40, 0x04, 0x01, 0x00}, 0x40, 0, 0x40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vpicInit(pic(), nullptr, &router, nullptr);
        out(kVpicMasterData, 0x00);
        pic()->master.irr = 0x80;  // a request that must survive the ICWs
        out(kVpicMasterCommand, 0x11);
        for (u8 v : c.data) out(kVpicMasterData, v);
        EXPECT_EQ(pic()->master.icw2, c.icw2);
        EXPECT_EQ(pic()->master.initialising, c.initialising);
        EXPECT_EQ(pic()->master.imr, 0x00);
        EXPECT_EQ(pic()->master.irr, 0x80);
        pic()->master.irr = 0;
        if (c.initialising != 0) continue;
        vpicRaise(pic(), 0);
        EXPECT_EQ(vpicAcknowledge(pic()), c.line0Vector);
    }
}

TEST_F(VpicTest, AbortedBaseDeliversLinesOneToSevenAsVectorsOneToSeven) {
    out(kVpicMasterCommand, 0x11);
    out(kVpicMasterData, 0x09);
    out(kVpicMasterData, 0x00);
    vpicRaise(pic(), 3);
    EXPECT_EQ(vpicAcknowledge(pic()), 3u);
}

TEST_F(VpicTest, PriorityAndEdgeLatch) {
    out(kVpicMasterData, 0x00);
    EXPECT_EQ(vpicRaise(pic(), 3), 1u);
    EXPECT_EQ(vpicRaise(pic(), 3), 0u) << "a second edge on a latched line is lost";
    EXPECT_EQ(vpicAcknowledge(pic()), 0x0B);
    vpicRaise(pic(), 5);
    EXPECT_EQ(vpicAcknowledge(pic()), 0u) << "line 5 waits behind line 3 in service";
    vpicRaise(pic(), 1);
    EXPECT_EQ(vpicAcknowledge(pic()), 0x09) << "line 1 outranks line 3";
    out(kVpicMasterCommand, 0x20);  // ends line 1, the lowest in service
    EXPECT_EQ(pic()->master.isr, 0x08);
    out(kVpicMasterCommand, 0x63);  // specific EOI of line 3
    EXPECT_EQ(vpicAcknowledge(pic()), 0x0D);
}

TEST_F(VpicTest, CascadePutsBothChipsInService) {
    out(kVpicMasterData, 0x00);
    out(kVpicSlaveData, 0x00);
    vpicRaise(pic(), 10);
    EXPECT_EQ(pic()->master.irr & 0x04, 0x04);
    EXPECT_EQ(vpicAcknowledge(pic()), 0x72);
    EXPECT_EQ(pic()->master.isr, 0x04);
    EXPECT_EQ(pic()->slave.isr, 0x04);
    heard();
    out(kVpicSlaveCommand, 0x20);
    out(kVpicMasterCommand, 0x20);
    EXPECT_EQ(heard(), (std::vector<u32>{10, 2}));
    EXPECT_EQ(pic()->master.isr | pic()->slave.isr, 0u);
}

TEST_F(VpicTest, PollWordsUntilTheNextOcw3) {
    out(kVpicMasterData, 0x00);
    out(kVpicMasterCommand, 0x0C);
    struct Step {
        int raise;
        u8 read;
    } steps[] = {{4, 0x84}, {-1, 0x00}, {6, 0x86}};
    // In poll mode the read itself acknowledges: it returns 0x80 plus the line, or 0x00 with no
    // request, and puts the line in service. Each step therefore ends with an EOI, which does not
    // leave poll mode.
    for (const Step& s : steps) {
        if (s.raise >= 0) vpicRaise(pic(), static_cast<u32>(s.raise));
        EXPECT_EQ(in(kVpicMasterCommand), s.read);
        out(kVpicMasterCommand, 0x20);
    }
    vpicRaise(pic(), 1);
    EXPECT_EQ(vpicAcknowledge(pic()), 0u) << "no acknowledge while polling";
    out(kVpicMasterCommand, 0x0B);  // read ISR, poll off
    EXPECT_EQ(in(kVpicMasterCommand), 0x00);
    EXPECT_EQ(vpicAcknowledge(pic()), 0x09);
    EXPECT_EQ(in(kVpicMasterCommand), 0x02);
}

TEST_F(VpicTest, FirstUnmaskReportsEachLineOnce) {
    struct Step {
        u16 port;
        u8 value;
        std::vector<u32> reported;
    } steps[] = {
        {kVpicSlaveData, 0xF0, {}},                  // cascade never unmasked: nothing yet
        {kVpicMasterData, 0xFE, {0}},                // line 0
        {kVpicMasterData, 0xFA, {2, 8, 9, 10, 11}},  // cascade: the slave's lines come along
        {kVpicMasterData, 0xFF, {}},                 // masking reports nothing
        {kVpicMasterData, 0xFA, {}},                 // and a second unmask neither
        {kVpicSlaveData, 0xE0, {12}},                // a new slave line once the cascade is open
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.value);
        out(s.port, s.value);
        EXPECT_EQ(heard(), s.reported);
    }
}

TEST_F(VpicTest, ElcrIsPlainStorage) {
    out(kVpicElcr0, 0x20);
    out(kVpicElcr1, 0x0E);
    EXPECT_EQ(in(kVpicElcr0), 0x20);
    EXPECT_EQ(in(kVpicElcr1), 0x0E);
    EXPECT_EQ(pic()->master.imr, 0xFF);
    EXPECT_TRUE(heard().empty());
}

TEST_F(VpicTest, MasterRequestSignalsExtIntOnTheOutput) {
    OutputProbe probe;
    dlgRegister(&pic()->output, &probe, &OutputProbe::onOutput);
    vpicRaise(pic(), 1);
    EXPECT_TRUE(probe.modes.empty()) << "a masked line signals nothing";
    // Clearing bit 1 lets out the request latched while the line was masked; no second edge is
    // needed.
    out(kVpicMasterData, 0xFD);
    EXPECT_EQ(probe.modes, (std::vector<u32>{kVirqDeliveryExtInt}));
    // The probe is local and dies before the fixture's router, so it has to leave the delegate
    // first.
    pic()->output.unsubscribe(&probe);
}

TEST_F(VpicTest, AutoEoiEndsAtAcknowledge) {
    out(kVpicMasterCommand, 0x11);
    out(kVpicMasterData, 0x20);
    out(kVpicMasterData, 0x04);
    out(kVpicMasterData, 0x03);
    out(kVpicMasterData, 0x00);
    heard();
    vpicRaise(pic(), 4);
    EXPECT_EQ(vpicAcknowledge(pic()), 0x24);
    EXPECT_EQ(pic()->master.isr, 0u);
    EXPECT_EQ(heard(), (std::vector<u32>{4}));
}

}  // namespace
