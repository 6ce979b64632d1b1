#include "storage/ahci_cmd.h"

#include <gtest/gtest.h>

#include "tests/unit/storage/ahci_fixture.h"

namespace {

using namespace ahci_test;

class AhciCmdTest : public AhciHostTest {
protected:
    AhciController* c = nullptr;
    AhciPort* p = nullptr;

    void SetUp() override {
        AhciHostTest::SetUp();
        hba.addDevice(0);
        c = ahciAttachController(&rec);
        ASSERT_NE(c, nullptr);
        p = ahciFindPort(c, 0);
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(p->present);
    }
    AhciCommand identify(u32 os = kAhciHypervisorOs) const {
        AhciCommand command{};
        command.fis.type = kFisTypeH2d;
        command.fis.flags = kFisH2dCommand;
        command.fis.command = kAtaIdentifyDevice;
        command.data = p->buffer;
        command.byteCount = 512;
        command.osNumber = os;
        return command;
    }
};

TEST_F(AhciCmdTest, APolledCommandRunsInSlotZeroAndReportsItsTaskFile) {
    hba.ports[0].identify[0] = 0x42;
    sim().writeBytes(p->buffer, "\xFF", 1);
    AhciCommand command = identify();
    EXPECT_EQ(ahciIssuePolled(p, &command, 100), kAhciIssueCompleted);
    EXPECT_EQ(hba.ports[0].commandsRun, 2u);
    EXPECT_EQ(hba.ports[0].lastPrdtl, 1u);
    EXPECT_EQ(command.transferred, 512u);
    EXPECT_EQ(command.status, 0x50);
    EXPECT_EQ(command.error, 0);
    u8 first = 0;
    sim().readBytes(p->buffer, &first, 1);
    EXPECT_EQ(first, 0x42);
    EXPECT_EQ(hba.ports[0].is, 0u) << "the port's interrupt status is cleared";
    AhciCommandHeader h{};
    sim().readBytes(p->commandList, &h, sizeof(h));
    EXPECT_EQ(h.flags, 1u << kAhciHeaderPrdtlShift | 5u);
    EXPECT_EQ(h.tableLow, static_cast<u32>(p->commandTable));
}

TEST_F(AhciCmdTest, ACommandThatNeverCompletesTimesOutAndTheRecoveredPortTakesTheNext) {
    hba.ports[0].hangCommands = true;
    AhciCommand command = identify(3);
    // The wait counts rounds of 1 us: with a clock that moves a microsecond
    // per read, a round takes one or two.
    sim().tscStep = 1;
    const u64 start = nowMs();
    EXPECT_EQ(ahciIssuePolled(p, &command, 20), kAhciIssueFailed);
    EXPECT_GE(nowMs() - start, 20u);
    EXPECT_LT(nowMs() - start, 3 * 20u + 100u) << "the time-out and one recovery";
    EXPECT_EQ(command.state, kAhciStateFailed);
    const std::string log = serialText();
    EXPECT_NE(log.find("AHCI Port 0 OS3 (CMD ECh) ERROR detected. (0x"), std::string::npos);
    EXPECT_NE(log.find("   AHCI Port 0 (CMD ECh) cannot recover from error. Reporting to OS3.\n"), std::string::npos);
    // The recovery stopped the engine on the command and started it again.
    hba.ports[0].hangCommands = false;
    sim().tscStep = 100;
    AhciCommand next = identify();
    EXPECT_EQ(ahciIssuePolled(p, &next, 100), kAhciIssueCompleted);
}

TEST_F(AhciCmdTest, AFailedIdentifyIsReported) {
    hba.ports[0].hangCommands = true;
    u8 data[512];
    EXPECT_EQ(ahciPortIdentify(p, data), 0u);
    EXPECT_NE(serialText().find("AHCI: IDENTIFY DEVICE command failed.\n"), std::string::npos);
}

TEST_F(AhciCmdTest, NothingIsIssuedOnABusySlotOrADownLinkOrAnOddByteCount) {
    struct Case {
        const char* name;
        void (*arrange)(FakeAhciPort& fp, AhciCommand& command);
    };
    const Case cases[] = {
        {"slot 0 in PxCI", [](FakeAhciPort& fp, AhciCommand&) { fp.ci = 1; }},
        {"slot 0 in PxSACT", [](FakeAhciPort& fp, AhciCommand&) { fp.sact = 1; }},
        {"link down", [](FakeAhciPort& fp, AhciCommand&) { fp.ssts = 0; }},
        {"odd byte count", [](FakeAhciPort&, AhciCommand& command) { command.byteCount = 511; }},
        {"more than one PRD can carry", [](FakeAhciPort&, AhciCommand& command) { command.byteCount = 0x400002; }},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        FakeAhciPort saved = hba.ports[0];
        AhciCommand command = identify();
        t.arrange(hba.ports[0], command);
        const u32 before = hba.ports[0].commandsRun;
        EXPECT_EQ(ahciIssuePolled(p, &command, 10), kAhciIssueFailed);
        EXPECT_EQ(hba.ports[0].commandsRun, before);
        hba.ports[0] = saved;
    }
}

TEST_F(AhciCmdTest, StopWaitsForTheEngineWithinItsBound) {
    hba.ports[0].stuckCr = true;
    const u64 start = nowMs();
    EXPECT_FALSE(ahciPortStop(c, p));
    EXPECT_GE(nowMs() - start, kAhciStopPollsMs);
    EXPECT_LT(nowMs() - start, 2 * kAhciStopPollsMs);
    hba.ports[0].stuckCr = false;
    EXPECT_TRUE(ahciPortStop(c, p));
    EXPECT_EQ(hba.ports[0].cmd & kAhciCmdRunning, 0u);
}

}  // namespace
