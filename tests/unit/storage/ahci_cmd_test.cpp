/*
 * Checks how AHCI commands travel from a command block through slot 0 of a simulated port and
 * back. The first fixture attaches a controller with a device on port 0 and issues hand-made
 * frames, covering completion, time-out, recovery, refusal and engine stop. The second builds on
 * it and lets ahciPortSubmit make the frame from an ATA block; such a command either finishes
 * within the call or waits until ahciPortPoll completes it. Results are read both from the command
 * and from the fake port, which keeps the last frame, header flags and packet.
 */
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
        // The device has to be on the port before the controller is attached, because the attach
        // decides whether the port counts as present.
        hba.addDevice(0);
        c = ahciAttachController(&rec);
        ASSERT_NE(c, nullptr);
        p = ahciFindPort(c, 0);
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(p->present);
    }
    // Fills in the frame itself, so ahciIssuePolled can be tested without the frame building of
    // ahciPortSubmit. The 512 bytes are one IDENTIFY sector, received in the port's own buffer.
    // The OS number shows up in the error messages.
    AhciCommand identify(u32 os = kDrvOsHypervisor) const {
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
    // Overwrites the first byte with a value other than the expected 0x42, so that data left from
    // an earlier command cannot pass for this transfer.
    sim().writeBytes(p->buffer, "\xFF", 1);
    AhciCommand command = identify();
    EXPECT_EQ(ahciIssuePolled(p, &command, 100), kAhciIssueCompleted);
    // Two, because one command has already run on the port during set-up.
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
    // The upper half of the header's first dword is the PRD count, here 1. The low bits give the
    // command frame's length in dwords: 20 bytes / 4 = 5. No write flag is set, as IDENTIFY reads
    // from the device.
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
    // With the 20 ms time-out this allows 160 ms in all, so a wait that is repeated without end,
    // or a recovery that hangs, is noticed.
    EXPECT_LT(nowMs() - start, 3 * 20u + 100u) << "the time-out and one recovery";
    EXPECT_EQ(command.state, kAhciStateFailed);
    const std::string log = serialText();
    EXPECT_NE(log.find("AHCI Port 0 OS3 (CMD ECh) ERROR detected. (0x"), std::string::npos);
    EXPECT_NE(log.find("   AHCI Port 0 (CMD ECh) cannot recover from error. Reporting to OS3.\n"), std::string::npos);
    // The recovery stopped the engine on the command and started it again.
    hba.ports[0].hangCommands = false;
    sim().tscStep = 100;
    AhciCommand next = identify();
    // This can only complete if the recovery has freed slot 0 from the hung command.
    EXPECT_EQ(ahciIssuePolled(p, &next, 100), kAhciIssueCompleted);
}

// The identify call reports failure by returning 0 and logging a message, so the caller must check
// the result before reading the buffer.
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
    // Each case breaks one precondition of an otherwise valid IDENTIFY. One PRD carries at most 4
    // MiB, 0x400000 bytes; 0x400002 is even, so it is refused for its size and not for being odd.
    const Case cases[] = {
        {"slot 0 in PxCI", [](FakeAhciPort& fp, AhciCommand&) { fp.ci = 1; }},
        {"slot 0 in PxSACT", [](FakeAhciPort& fp, AhciCommand&) { fp.sact = 1; }},
        {"link down", [](FakeAhciPort& fp, AhciCommand&) { fp.ssts = 0; }},
        {"odd byte count", [](FakeAhciPort&, AhciCommand& command) { command.byteCount = 511; }},
        {"more than one PRD can carry", [](FakeAhciPort&, AhciCommand& command) { command.byteCount = 0x400002; }},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        // The cases change the fake port's registers, so it is copied here and put back at the end
        // of the pass; a busy slot or a dead link would otherwise spoil the next case.
        FakeAhciPort saved = hba.ports[0];
        AhciCommand command = identify();
        t.arrange(hba.ports[0], command);
        const u32 before = hba.ports[0].commandsRun;
        EXPECT_EQ(ahciIssuePolled(p, &command, 10), kAhciIssueFailed);
        // The result alone could also come from a time-out; the unchanged counter shows that the
        // device never ran the command.
        EXPECT_EQ(hba.ports[0].commandsRun, before);
        hba.ports[0] = saved;
    }
}

// While the engine keeps reporting that it runs, the stop must give up after its bound and return
// false. Once the bit can clear, the same call succeeds, so a failed stop may be tried again.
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

namespace {

using namespace ahci_test;

class AhciSubmitTest : public AhciCmdTest {
protected:
    // Describes a command by its ATA fields and leaves the frame to ahciPortSubmit. With the 100
    // ms time-out, reads, writes and flushes complete within the call. A test that needs a buffer,
    // a packet or a PRD builder adds it afterwards.
    AhciCommand block(u8 code, u64 lba, u32 count, bool lba48) const {
        AhciCommand command{};
        command.ata.command = code;
        command.ata.lba = lba;
        command.ata.count = count;
        command.ata.lba48 = lba48;
        command.osNumber = 4;
        command.timeoutMs = 100;
        return command;
    }
    // Refers to the fake port's record itself, so the next submitted command changes what an
    // earlier reference shows.
    const AhciFisH2d& sent() const { return hba.ports[0].lastFis; }
};

TEST_F(AhciSubmitTest, TheFisOfAnAtaCommandCarriesItsLbaCountAndDmaFlag) {
    struct Case {
        const char* name;
        u8 code;
        u64 lba;
        u32 count;
        bool lba48;
        u8 feature, device, lba3, countHigh;
        bool write;
    };
    // In the 28-bit form LBA bits 24 to 27 go into the device byte: 0x0ABCDEF1 gives 0x40 | 0x0A =
    // 0x4A, and a count of 256 is sent as 0. The 48-bit form keeps the device byte at 0x40 and
    // puts bits 24 to 31, here 0xC3, into lba3. The feature is 1 for the DMA commands and 0 for
    // the others.
    const Case cases[] = {
        {"READ DMA", 0xC8, 0x0ABCDEF1, 256, false, 1, 0x4A, 0, 0, false},
        {"WRITE DMA EXT", 0x35, 0x0000A1B2C3D4E5F6ull & 0xFFFFFFFFFFFFull, 0x1234, true, 1, 0x40, 0xC3, 0x12, true},
        {"READ SECTORS", 0x20, 0x00123456, 8, false, 0, 0x40, 0, 0, false},
        {"WRITE MULTIPLE", 0xC5, 0x00000010, 16, false, 0, 0x40, 0, 0, true},
        {"FLUSH CACHE", 0xE7, 0, 0, false, 0, 0x40, 0, 0, false},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        AhciCommand command = block(t.code, t.lba, t.count, t.lba48);
        ASSERT_EQ(ahciPortSubmit(p, &command), kAhciIssueCompleted);
        const AhciFisH2d& f = sent();
        EXPECT_EQ(f.type, kFisTypeH2d);
        EXPECT_EQ(f.flags, kFisH2dCommand);
        EXPECT_EQ(f.command, t.code);
        EXPECT_EQ(f.featureLow, t.feature);
        EXPECT_EQ(f.lba0, static_cast<u8>(t.lba));
        EXPECT_EQ(f.lba1, static_cast<u8>(t.lba >> 8));
        EXPECT_EQ(f.lba2, static_cast<u8>(t.lba >> 16));
        EXPECT_EQ(f.device, t.device);
        EXPECT_EQ(f.lba3, t.lba3);
        EXPECT_EQ(f.lba5, t.lba48 ? static_cast<u8>(t.lba >> 40) : 0);
        EXPECT_EQ(f.countLow, static_cast<u8>(t.count));
        EXPECT_EQ(f.countHigh, t.countHigh);
        EXPECT_EQ(f.control, 0);
        // The direction of the transfer is given to the adapter in the command header, not in the
        // frame, so it is checked separately.
        EXPECT_EQ((hba.ports[0].lastHeaderFlags & kAhciHeaderWrite) != 0, t.write);
    }
    // SET FEATURES takes its feature byte from the block instead of the DMA flag. It addresses no
    // sector, so its device byte is 0xA0, without the LBA bit 0x40.
    AhciCommand features = block(kAtaSetFeatures, 0, 0x46, false);
    features.ata.features = 0x03;
    ASSERT_EQ(ahciPortSubmit(p, &features), kAhciIssueCompleted);
    EXPECT_EQ(sent().featureLow, 0x03) << "the subcommand";
    EXPECT_EQ(sent().device, 0xA0);
    EXPECT_EQ(sent().countLow, 0x46);
}

TEST_F(AhciSubmitTest, CommandsBeyondTheir28BitLimitsOrUnknownAreRefusedWithoutTouchingTheDevice) {
    struct Case {
        const char* name;
        AhciCommand command;
        u32 expected;
    };
    // SMART commands carry a fixed signature in the LBA field: 0x4F in the middle byte and 0xC2 in
    // the high byte. Both SMART blocks have it, so only the feature decides between them.
    AhciCommand smartSelfTestLog = block(kAtaSmart, 0xC24F00, 1, false);
    smartSelfTestLog.ata.features = 0xD6;
    AhciCommand smartRead = block(kAtaSmart, 0xC24F00, 1, false);
    smartRead.ata.features = 0xD0;
    smartRead.data = p->buffer;
    smartRead.byteCount = 512;
    // A 28-bit command may end at sector 2^28 = 0x10000000 at most, and a count of 0 means 256.
    // From 0x0FFFFF00 that ends exactly at the limit and is accepted; from 0x0FFFFF01 it is one
    // sector too far. The LBA 0x100000000 would become 0 if it were cut to 32 bits, so the check
    // has to use the full width.
    const Case cases[] = {
        {"WRITE DMA of 257", block(kAtaWriteDma, 0, 257, false), kAhciIssueFailed},
        {"WRITE DMA past 2^28", block(kAtaWriteDma, 0x0FFFFFFF, 2, false), kAhciIssueFailed},
        {"READ SECTORS past 2^28", block(0x20, 0x0FFFFFFF, 2, false), kAhciIssueFailed},
        {"READ DMA with LBA bits above 31", block(kAtaReadDma, 0x100000000ull, 1, false), kAhciIssueFailed},
        {"READ DMA of 0 (256) sectors past 2^28", block(kAtaReadDma, 0x0FFFFF01, 0, false), kAhciIssueFailed},
        {"READ DMA of 0 (256) sectors up to 2^28", block(kAtaReadDma, 0x0FFFFF00, 0, false), kAhciIssueCompleted},
        {"READ DMA EXT past 2^48", block(0x25, 0xFFFFFFFFFFFFull, 2, true), kAhciIssueFailed},
        {"an unknown code", block(0x92, 0, 1, false), kAhciIssueFailed},
        {"SMART feature 0xD6", smartSelfTestLog, kAhciIssueFailed},
        {"PACKET without its packet", block(kAtaPacket, 0, 0, false), kAhciIssueFailed},
        {"WRITE DMA EXT of 257", block(0x35, 0, 257, true), kAhciIssueCompleted},
        {"WRITE DMA EXT at 0x0FFFFFFF", block(0x35, 0x0FFFFFFF, 2, true), kAhciIssueCompleted},
        {"SMART READ DATA", smartRead, kAhciIssueCompleted},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        // Works on a copy, since the table is const and submitting writes results into the
        // command.
        AhciCommand command = t.command;
        const u32 before = hba.ports[0].commandsRun;
        EXPECT_EQ(ahciPortSubmit(p, &command), t.expected);
        EXPECT_EQ(hba.ports[0].commandsRun, before + (t.expected == kAhciIssueFailed ? 0u : 1u));
    }
}

TEST_F(AhciSubmitTest, SmartDsmAndPacketGetTheirOwnFisAndCompletion) {
    AhciCommand smart = block(kAtaSmart, 0xC24F00, 0, false);
    smart.ata.features = 0xD0;
    smart.ata.device = 0xA0;
    smart.timeoutMs = 0;  // data commands are polled whatever the block says
    smart.data = p->buffer;
    smart.byteCount = 512;
    EXPECT_EQ(ahciPortSubmit(p, &smart), kAhciIssueCompleted);
    EXPECT_EQ(sent().featureLow, 0xD0);
    EXPECT_EQ(sent().lba1, 0x4F);
    EXPECT_EQ(sent().lba2, 0xC2);
    EXPECT_EQ(sent().device, 0xA0);
    EXPECT_EQ(hba.ports[0].lastPrdtl, 1u);

    // A buffer is supplied on purpose: feature 0xDA moves no data, so the PRD count must still be
    // 0. The call returns while the command is outstanding, and ahciPortPoll then does the
    // completion.
    AhciCommand status = block(kAtaSmart, 0xC24F00, 0, false);
    status.ata.features = 0xDA;
    status.data = p->buffer;
    status.byteCount = 512;
    EXPECT_EQ(ahciPortSubmit(p, &status), kAhciIssueWaiting) << "without data, for the interrupt";
    EXPECT_EQ(hba.ports[0].lastPrdtl, 0u);
    ahciPortPoll(p);
    EXPECT_EQ(status.state, kAhciStateDone);

    // The range list goes to the device, hence the write flag although no sector data are written.
    // This frame is also the one with 0x08 in its control byte, where the reads and writes above
    // have 0.
    AhciCommand trim = block(kAtaDataSetManagement, 0, 1, true);
    trim.ata.features = 0x01;
    trim.ata.device = 0x40;
    trim.data = p->buffer;
    trim.byteCount = 512;
    EXPECT_EQ(ahciPortSubmit(p, &trim), kAhciIssueWaiting);
    EXPECT_EQ(sent().featureLow, 0x01);
    EXPECT_EQ(sent().countLow, 1);
    EXPECT_EQ(sent().control, 0x08);
    EXPECT_NE(hba.ports[0].lastHeaderFlags & kAhciHeaderWrite, 0u);
    EXPECT_TRUE(trim.allowRetry);
    ahciPortPoll(p);
    EXPECT_EQ(trim.state, kAhciStateDone);

    // A SCSI READ(10) for one block: bytes 2 to 5 hold the LBA with the highest byte first, here
    // 0x10, and bytes 7 and 8 hold the length 1.
    const u8 packet[16] = {0x28, 0, 0, 0, 0, 0x10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    AhciCommand read10 = block(kAtaPacket, 0, 0, false);
    // The byte count per transfer is sent in the two upper LBA bytes: 0x800 gives 0x00 in lba1 and
    // 0x08 in lba2.
    read10.ata.packetBytes = 0x800;
    read10.atapiPacket = packet;
    EXPECT_EQ(ahciPortSubmit(p, &read10), kAhciIssueCompleted);
    EXPECT_EQ(sent().lba1, 0x00);
    EXPECT_EQ(sent().lba2, 0x08);
    EXPECT_NE(hba.ports[0].lastHeaderFlags & kAhciHeaderAtapi, 0u);
    EXPECT_EQ(hba.ports[0].lastPacket[0], 0x28);
    EXPECT_EQ(hba.ports[0].lastPacket[5], 0x10);
}

u32 gRoom = 0;
// Returns 0 entries, which means refusal, and notes the room it was offered so that the test can
// check it.
u32 refusePrds(void*, u64, u32 room) {
    gRoom = room;
    return 0;
}
// Claims one entry more than there is room for, without writing any; the driver has to check the
// returned count before using it.
u32 tooManyPrds(void*, u64, u32 room) { return room + 1; }

TEST_F(AhciSubmitTest, APrdTableTheBuilderRefusesOrOverfillsFailsTheCommand) {
    for (AhciPrdBuilder builder : {refusePrds, tooManyPrds}) {
        AhciCommand command = block(0x25, 0, 1, true);
        command.buildPrds = builder;
        const u32 before = hba.ports[0].commandsRun;
        EXPECT_EQ(ahciPortSubmit(p, &command), kAhciIssueFailed);
        EXPECT_EQ(hba.ports[0].commandsRun, before);
    }
    // The builder is offered the whole PRD table, which is the limit that its returned count is
    // held to.
    EXPECT_EQ(gRoom, kAhciMaxPrds);
}

TEST_F(AhciSubmitTest, ASecondCommandWaitsUntilTheFirstIsCompleted) {
    hba.ports[0].hangCommands = true;
    AhciCommand first = block(0x25, 0, 1, true);
    // With no time-out the submit returns at once and leaves the command in slot 0. The port keeps
    // a pointer to it, so the command must outlive its completion.
    first.timeoutMs = 0;
    EXPECT_EQ(ahciPortSubmit(p, &first), kAhciIssueWaiting);
    AhciCommand second = block(0x25, 8, 1, true);
    EXPECT_EQ(ahciPortSubmit(p, &second), kAhciIssueFailed) << "slot 0 is the first command's";
    // The refused second command must not replace the active one, or the completion of slot 0
    // would be credited to the wrong command.
    EXPECT_EQ(p->active, &first);
}

}  // namespace
