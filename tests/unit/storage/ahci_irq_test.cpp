// The command path's completion by interrupt, its error dump, the port's
// recovery with the retries after a failed command, and the controller's
// handler on its vector.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpu/interrupts.h"
#include "storage/ahci_cmd.h"
#include "tests/unit/storage/ahci_fixture.h"

namespace {

using namespace ahci_test;

// One record for each call of recordCompletion. The state field is the command's state at the
// moment of the call, which is how a test can tell that the command was finished before its
// callback ran and not after.
struct Completion {
    void* argument;
    u32 is, serr, zero;
    u8 state;
};
std::vector<Completion> gCompletions;
// The command whose state recordCompletion samples; while it is null the recorded state is 0xFF.
// readExt resets it, so a test that checks the state must set it after building its command and
// before running the handler.
AhciCommand* gCompleting = nullptr;
void recordCompletion(void* argument, u32 is, u32 serr, u32 zero) {
    gCompletions.push_back({argument, is, serr, zero, gCompleting != nullptr ? gCompleting->state : u8{0xFF}});
}

// Counts occurrences by searching again one character after each hit, so overlapping matches would
// count too. The tests use it to tell a line logged once from one logged on every try.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class AhciIrqTest : public AhciHostTest {
protected:
    AhciController* c = nullptr;
    AhciPort* p = nullptr;
    int argument = 0;

    // Both devices are added before the attach, since the tests need ports 0 and 1 to have records
    // by then. Clearing hba.is at the end removes whatever the attach left pending, so a later
    // value of 1 can come only from the test's own command.
    void SetUp() override {
        AhciHostTest::SetUp();
        intResetState();
        gCompletions.clear();
        hba.addDevice(0);
        hba.addDevice(1);
        c = ahciAttachController(&rec);
        ASSERT_NE(c, nullptr);
        p = ahciFindPort(c, 0);
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(p->present);
        hba.is = 0;
    }
    void TearDown() override {
        AhciHostTest::TearDown();
        intResetState();
    }
    // A guest's READ DMA EXT of one sector into the port's buffer.
    AhciCommand readExt(u32 timeoutMs, bool retry = true) {
        AhciCommand command{};
        command.ata.command = 0x25;
        command.ata.lba = 0x1234;
        command.ata.count = 1;
        command.ata.lba48 = true;
        command.data = p->buffer;
        command.byteCount = 512;
        command.osNumber = 3;
        command.allowRetry = retry;
        // Zero asks for completion by interrupt: the submit returns kAhciIssueWaiting and the
        // handler finishes the command. A nonzero value makes the submit itself wait and return
        // the final result.
        command.timeoutMs = timeoutMs;
        // The callback is set for polled commands as well, so that a test can show it is not
        // called for them.
        command.complete = recordCompletion;
        command.completeArgument = &argument;
        gCompleting = nullptr;
        return command;
    }
};

TEST_F(AhciIrqTest, ACommandIssuedForTheInterruptIsCompletedByItOnce) {
    AhciCommand command = readExt(0);
    gCompleting = &command;
    ASSERT_EQ(ahciPortSubmit(p, &command), kAhciIssueWaiting);
    EXPECT_EQ(command.state, kAhciStateInHardware);
    EXPECT_TRUE(gCompletions.empty()) << "nothing before the interrupt";
    EXPECT_EQ(hba.is, 1u) << "the fake raised port 0";
    // Set after the submit so that the handler finds a port error bit to hand to the callback and
    // then to clear in the register.
    hba.ports[0].serr = kAhciSerrDiagN;

    EXPECT_EQ(ahciControllerIsr(c), kHandlerHandled);
    ASSERT_EQ(gCompletions.size(), 1u);
    EXPECT_EQ(gCompletions[0].argument, &argument);
    EXPECT_EQ(gCompletions[0].is, kAhciIsDhrs);
    EXPECT_EQ(gCompletions[0].serr, kAhciSerrDiagN);
    EXPECT_EQ(gCompletions[0].zero, 0u);
    EXPECT_EQ(gCompletions[0].state, kAhciStateDone) << "done before the function runs";
    EXPECT_TRUE(command.hasResult);
    EXPECT_EQ(command.status, 0x50);
    EXPECT_EQ(p->active, nullptr) << "the port is free for the next command";
    EXPECT_EQ(p->interruptIssued, 1u);
    EXPECT_EQ(p->interruptCompleted, 1u);
    EXPECT_EQ(c->interrupts, 1u);
    EXPECT_EQ(hba.ports[0].is, 0u);
    EXPECT_EQ(hba.ports[0].serr, 0u);
    EXPECT_EQ(hba.is, 0u);

    // A late second interrupt finds nothing outstanding.
    hba.ports[0].is = kAhciIsDhrs;
    // The global status bit has to be set along with the port's, because it is what names port 0
    // to the handler. The port's active pointer is already null, so the status is cleared and no
    // callback runs.
    hba.is = 1;
    ahciControllerIsr(c);
    EXPECT_EQ(gCompletions.size(), 1u);
}

TEST_F(AhciIrqTest, AnInterruptForAPortWithNothingOutstandingIsCleared) {
    // Port 0 with nothing issued, port 1 a link change, port 5 no record.
    hba.ports[0].is = kAhciIsDhrs;
    hba.ports[1].is = kAhciIsPcs;
    hba.ports[1].serr = kAhciSerrDiagX;
    // Bits 0, 1 and 5 give 0x23. Port 5 has no record, yet its global bit must be cleared as well,
    // or the controller would go on signalling it.
    hba.is = 1u << 0 | 1u << 1 | 1u << 5;
    EXPECT_EQ(ahciControllerIsr(c), kHandlerHandled);
    EXPECT_TRUE(gCompletions.empty());
    EXPECT_EQ(hba.ports[0].is, 0u);
    EXPECT_EQ(hba.ports[1].is, 0u);
    EXPECT_EQ(hba.ports[1].serr, 0u);
    EXPECT_EQ(ahciFindPort(c, 1)->pcsCount, 1u);
    EXPECT_EQ(hba.is, 0u);
    // Neither a plain completion status nor a link change counts as a command error, so nothing is
    // dumped even though both ports had status bits set.
    EXPECT_EQ(serialText().find("ERROR detected"), std::string::npos);
}

TEST_F(AhciIrqTest, ATaskFileErrorByInterruptIsRecoveredAndTheRetrySucceeds) {
    // Set after the attach, whose IDENTIFY has already run, so the single failure falls on the
    // read and the retry goes through.
    hba.ports[0].failCommands = 1;
    AhciCommand command = readExt(0);
    gCompleting = &command;
    ASSERT_EQ(ahciPortSubmit(p, &command), kAhciIssueWaiting);
    // One call does the whole sequence: it logs the error, recovers the port, issues the command
    // again and completes it. No second interrupt is needed for the retry.
    ahciControllerIsr(c);
    EXPECT_EQ(hba.ports[0].commandsRun, 3u) << "IDENTIFY, the failed read, the retry";
    EXPECT_EQ(hba.ports[0].lastCommand, 0x25);
    ASSERT_EQ(gCompletions.size(), 1u);
    // The callback gets the status that raised the interrupt, bit 30 and bit 0, or 0x40000001,
    // while the command's own status field already holds the retry's 0x50.
    EXPECT_EQ(gCompletions[0].is, kAhciIsDhrs | kAhciIsTfes) << "the interrupt's status";
    EXPECT_EQ(gCompletions[0].state, kAhciStateDone);
    EXPECT_EQ(command.status, 0x50) << "the retry's status";
    EXPECT_EQ(p->tfesCount, 1u);
    EXPECT_EQ(p->errorInterrupts, 1u);
    // A successful recovery leaves the flag set; it records that the port has had an error, not
    // that it is in one now.
    EXPECT_TRUE(p->errorFlag);
    EXPECT_NE(hba.ports[0].cmd & kAhciCmdSt, 0u) << "the port runs again";
    const std::string log = serialText();
    EXPECT_NE(log.find("AHCI Port 0 OS3 (CMD 25h) ERROR detected. (0x40000001)\n"), std::string::npos);
    EXPECT_NE(log.find("   TFES 0x40000001 "), std::string::npos);
    EXPECT_EQ(log.find("cannot recover"), std::string::npos);
}

TEST_F(AhciIrqTest, AnInterruptErrorWithoutRetriesCompletesTheCommandFailed) {
    hba.ports[0].failCommands = 1;
    // With allowRetry false the failed read is the last command to reach the device, so the count
    // is the attach's IDENTIFY plus one read, 2 in all.
    AhciCommand command = readExt(0, false);
    gCompleting = &command;
    ASSERT_EQ(ahciPortSubmit(p, &command), kAhciIssueWaiting);
    ahciControllerIsr(c);
    EXPECT_EQ(hba.ports[0].commandsRun, 2u) << "no retry";
    ASSERT_EQ(gCompletions.size(), 1u) << "the request does not wait for an interrupt that never comes";
    EXPECT_EQ(gCompletions[0].state, kAhciStateFailed);
    EXPECT_EQ(command.status, kFakeErrorStatus);
    EXPECT_EQ(command.error, kFakeAbort);
}

TEST_F(AhciIrqTest, APolledCommandThatKeepsFailingIsTriedFourTimes) {
    // Far more failures than there are tries, so every retry fails too and the limit on retries is
    // what ends the loop.
    hba.ports[0].failCommands = 100;
    AhciCommand command = readExt(50);
    EXPECT_EQ(ahciPortSubmit(p, &command), kAhciIssueFailed);
    EXPECT_EQ(hba.ports[0].commandsRun, 1u + 4u) << "IDENTIFY, the first issue and three retries";
    EXPECT_EQ(command.state, kAhciStateFailed);
    EXPECT_EQ(command.status, kFakeErrorStatus);
    EXPECT_EQ(command.error, kFakeAbort);
    EXPECT_TRUE(gCompletions.empty()) << "a polled command's caller reads the result";
    const std::string log = serialText();
    // Each of the four tries logs its own header line, while the closing message appears once,
    // after the last of them.
    EXPECT_EQ(count(log, "AHCI Port 0 OS3 (CMD 25h) ERROR detected. (0x40000001)\n"), 4u);
    EXPECT_EQ(count(log, "   TFES "), 1u) << "the detail line once in the port's life";
    EXPECT_EQ(count(log, "   AHCI Port 0 (CMD 25h) cannot recover from error. Reporting to OS3.\n"), 1u);

    // Without retries: one try, the same end.
    hba.ports[0].commandsRun = 0;
    AhciCommand once = readExt(50, false);
    EXPECT_EQ(ahciPortSubmit(p, &once), kAhciIssueFailed);
    EXPECT_EQ(hba.ports[0].commandsRun, 1u);
}

TEST_F(AhciIrqTest, APortThatCannotBeStoppedStaysStoppedAndTheOtherPortsWork) {
    hba.ports[0].failCommands = 100;
    // Makes the fake port refuse to stop after the failure. Recovery has to stop the port first,
    // so it fails and the remaining retries are dropped: IDENTIFY and one read make 2.
    hba.ports[0].stickOnFailure = true;
    AhciCommand command = readExt(50);
    EXPECT_EQ(ahciPortSubmit(p, &command), kAhciIssueFailed);
    EXPECT_EQ(hba.ports[0].commandsRun, 2u) << "a recovery that fails ends the retries";
    EXPECT_EQ(hba.ports[0].cmd & kAhciCmdSt, 0u) << "the port is stopped";
    EXPECT_NE(serialText().find("   AHCI Port 0 (CMD 25h) cannot recover from error. Reporting to OS3.\n"),
              std::string::npos);
    // A zero timeout would normally give kAhciIssueWaiting. On a stopped port no interrupt could
    // follow, so the submit must fail at once, and the device's command count stays at 2.
    AhciCommand next = readExt(0);
    EXPECT_EQ(ahciPortSubmit(p, &next), kAhciIssueFailed) << "refused, not left waiting for an interrupt";
    EXPECT_EQ(hba.ports[0].commandsRun, 2u);

    AhciPort* other = ahciFindPort(c, 1);
    AhciCommand elsewhere = readExt(50);
    // readExt points the data at port 0's buffer, so a command for port 1 has to be redirected to
    // that port's own.
    elsewhere.data = other->buffer;
    EXPECT_EQ(ahciPortSubmit(other, &elsewhere), kAhciIssueCompleted);
    EXPECT_EQ(hba.ports[1].lastCommand, 0x25);
}

TEST_F(AhciIrqTest, TheDumpHasAHeaderPerRequestKindAndEachDetailLineOnce) {
    // PxSSTS of a GEN2 link and an idle task file.
    ASSERT_EQ(hba.ports[0].ssts, 0x123u);
    ASSERT_EQ(hba.ports[0].tfd, 0x50u);
    // The expected columns are the interrupt status, the 0x400 passed as the port error value, and
    // the link status and task file asserted above. The OFS row has one more in front, the
    // transferred byte count.
    struct Case {
        u32 is;
        const char* line;
    };
    const Case cases[] = {
        {kAhciIsTfes, "   TFES 0x40000000 0x00000400 0x00000123 0x00000050\n"},
        {kAhciIsInfs, "   INFS 0x04000000 0x00000400 0x00000123 0x00000050\n"},
        {kAhciIsIfs, "   IFS  0x08000000 0x00000400 0x00000123 0x00000050\n"},
        {kAhciIsHbds, "   HBDS 0x10000000 0x00000400 0x00000123 0x00000050\n"},
        {kAhciIsHbfs, "   HBFS 0x20000000 0x00000400 0x00000123 0x00000050\n"},
        {kAhciIsIpms, "   IPMS 0x00800000 0x00000400 0x00000123 0x00000050\n"},
        {kAhciIsOfs, "   OFS  0x00000200 0x01000000 0x00000400 0x00000123 0x00000050\n"},
    };
    // Gives the OFS row its leading 0x00000200; the count is read from the command header in
    // memory, not from a register.
    hwPhysWrite32(p->commandList + offsetof(AhciCommandHeader, prdByteCount), 0x200);
    for (const Case& t : cases) {
        SCOPED_TRACE(t.line);
        sim().clearPortLog();
        // Two identical dumps must give two headers but one detail line. Each kind of error has
        // its own once-only mark, as the next case still gets its first detail line on the same
        // port.
        ahciDumpPortError(p, t.is, 0x400);
        ahciDumpPortError(p, t.is, 0x400);
        const std::string log = serialText();
        EXPECT_EQ(count(log, t.line), 1u);
        char header[64];
        // No command is active here, so the header carries neither an OS number nor a command
        // code.
        snprintf(header, sizeof(header), "AHCI Port 0 ERROR detected. (0x%08X)\n", t.is);
        EXPECT_EQ(count(log, header), 2u);
    }
    sim().clearPortLog();
    AhciCommand own{};
    // The dump takes the code from the FIS, which this test must fill by hand because the command
    // is never submitted. For the hypervisor's own number the OS part is left out of the header.
    own.fis.command = 0xEC;
    own.osNumber = kDrvOsHypervisor;
    p->active = &own;
    ahciDumpPortError(p, kAhciIsTfes, 0);
    own.osNumber = 2;
    ahciDumpPortError(p, kAhciIsTfes, 0);
    // The command lives on this function's stack, so the port must not keep pointing at it.
    p->active = nullptr;
    const std::string log = serialText();
    EXPECT_NE(log.find("AHCI Port 0 (CMD ECh) ERROR detected. (0x40000000)\n"), std::string::npos);
    EXPECT_NE(log.find("AHCI Port 0 OS2 (CMD ECh) ERROR detected. (0x40000000)\n"), std::string::npos);
}

TEST_F(AhciIrqTest, TheTaskFileComesFromTheFisThePortStatusNames) {
    const u64 fb = p->receivedFis;
    // Byte 0 is the FIS type, byte 2 the status and byte 3 the error. The three FISes carry
    // different values, so the result shows which one was used.
    const u8 pio[4] = {0x5F, 0, 0x58, 0x11};  // status with DRQ
    const u8 d2h[4] = {0x34, 0, 0x41, 0x22};
    const u8 sdb[4] = {0xA1, 0, 0x40, 0x33};
    sim().writeBytes(fb + offsetof(AhciReceivedFis, pioSetup), pio, sizeof(pio));
    sim().writeBytes(fb + offsetof(AhciReceivedFis, d2hRegister), d2h, sizeof(d2h));
    sim().writeBytes(fb + offsetof(AhciReceivedFis, setDeviceBits), sdb, sizeof(sdb));
    hwPhysWrite32(p->commandList + offsetof(AhciCommandHeader, prdByteCount), 0x400);
    struct Case {
        u32 is;
        u8 status, error;
    };
    // The device-to-host FIS wins over the PIO setup one. The PIO status 0x58 loses its DRQ bit,
    // 0x08, and becomes 0x50. Set Device Bits supplies the error and leaves the status alone. An
    // overflow by itself reads the device-to-host FIS, but together with UFS, as for a bare link
    // change, both fields keep their 0xEE.
    const Case cases[] = {
        {kAhciIsDhrs | kAhciIsPss, 0x41, 0x22},
        {kAhciIsPss, 0x50, 0x11},
        {kAhciIsSdbs, 0xEE, 0x33},
        {kAhciIsOfs, 0x41, 0x22},
        {kAhciIsOfs | kAhciIsUfs, 0xEE, 0xEE},
        {kAhciIsPcs, 0xEE, 0xEE},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.is);
        AhciCommand command{};
        command.status = command.error = 0xEE;
        p->active = &command;
        ahciCopyTaskFile(p, t.is);
        p->active = nullptr;
        EXPECT_EQ(command.status, t.status);
        EXPECT_EQ(command.error, t.error);
        // The byte count and the last status are stored in every case, also when no FIS was
        // copied.
        EXPECT_EQ(command.transferred, 0x400u);
        EXPECT_EQ(p->lastIs, t.is);
    }
}

struct PassThroughCall {
    void* argument;
    u32 port, unused, serr;
};
std::vector<PassThroughCall> gPassThrough;
// The port error register as it stood while the callback ran, which tells a clear before the call
// from one after it. gHba must point at the fake first, since a plain function has no other way to
// the registers.
u32 gSerrSeen = 0;
FakeAhciHba* gHba = nullptr;
void recordPassThrough(void* argument, u32 port, u32 unused, u32 serr) {
    gPassThrough.push_back({argument, port, unused, serr});
    gSerrSeen = gHba->ports[port].serr;
}

TEST_F(AhciIrqTest, APassThroughPortForwardsItsInterruptAndThenClearsTheLinkChange) {
    gPassThrough.clear();
    gHba = &hba;
    AhciPort* q = ahciFindPort(c, 1);
    // From here port 1 passes its interrupts to this callback with the port number and error bits,
    // instead of completing commands of its own.
    q->ops.setInterruptCallback(q, recordPassThrough, &argument);
    hba.ports[1].is = kAhciIsPcs | kAhciIsDhrs;
    hba.ports[1].serr = kAhciSerrDiagX | kAhciSerrDiagN;
    hba.is = 1u << 1;
    ahciControllerIsr(c);
    ASSERT_EQ(gPassThrough.size(), 1u);
    EXPECT_EQ(gPassThrough[0].argument, &argument);
    EXPECT_EQ(gPassThrough[0].port, 1u);
    EXPECT_EQ(gPassThrough[0].serr, kAhciSerrDiagX | kAhciSerrDiagN);
    EXPECT_EQ(gSerrSeen & kAhciSerrDiagX, kAhciSerrDiagX) << "cleared after the callback ran";
    EXPECT_EQ(hba.ports[1].serr, kAhciSerrDiagN) << "only the connect change is the driver's to clear";
    EXPECT_EQ(hba.ports[1].is, 0u);
    EXPECT_EQ(hba.is, 0u);
}

TEST_F(AhciIrqTest, TheHandlerIsInstalledOnTheStorageCpuAndRemovedAtDetach) {
    constexpr u8 kStorageCpu = 3;
    constexpr u8 kMsiCap = 0x80;
    // A bare MSI capability: the low byte 0x05 is its ID and the enable bit is clear. Its offset
    // is entered in the record by hand because no PCI scan runs here.
    pci.set32(kBus, kDev, kFn, kMsiCap, 0x00000005);
    rec.caps[kPciCapMsi].offset = kMsiCap;
    const u8 vector = irqAllocLowVector(&rec);
    ASSERT_NE(vector, 0);
    rec.vector = vector;
    ASSERT_EQ(ahciInstallIrq(kStorageCpu), 0u);
    ASSERT_EQ(intChainLength(vector), 1u);
    EXPECT_EQ(intGetChain(vector)->cpuFilter, kStorageCpu);
    EXPECT_NE(hba.ghc & kAhciGhcIe, 0u);
    // For CPU 3 the address is 0xFEE03000, with the destination in the bits from 12 up. In the
    // capability's first dword, bit 16 is the enable bit of the message control word.
    EXPECT_EQ(pci.read32(kBus, kDev, kFn, kMsiCap + 4), 0xFEE00000u | kStorageCpu << 12) << "MSI to the storage CPU";
    EXPECT_EQ(pci.read32(kBus, kDev, kFn, kMsiCap) >> 16 & 1, 1u) << "MSI enabled";
    EXPECT_EQ(ahciInstallIrq(kStorageCpu), 0u);
    EXPECT_EQ(intChainLength(vector), 1u) << "installed once";

    // The vector's interrupt on the storage CPU completes the command.
    AhciCommand command = readExt(0);
    ASSERT_EQ(ahciPortSubmit(p, &command), kAhciIssueWaiting);
    // Goes through the vector's chain rather than calling the handler directly, on the CPU the
    // chain entry is filtered to.
    intDispatchChain(vector, kStorageCpu, nullptr);
    EXPECT_EQ(gCompletions.size(), 1u);
    EXPECT_EQ(c->interrupts, 1u);

    // The controller and its ports are freed here, so c and p must not be used afterwards.
    EXPECT_EQ(ahciDetachController(&rec), 0u);
    EXPECT_EQ(intChainLength(vector), 0u) << "no handler calls into the freed controller";
    EXPECT_EQ(pci.read32(kBus, kDev, kFn, kMsiCap) >> 16 & 1, 0u) << "MSI disabled";
}

TEST_F(AhciIrqTest, AControllerWithoutAUsableVectorFailsTheInstallation) {
    // Vector 0 belongs to the CPU's divide error. The installation must fail before it hooks a
    // chain or turns on the controller's interrupt enable.
    rec.vector = 0;
    EXPECT_EQ(ahciInstallIrq(2), 145u);
    EXPECT_EQ(intChainLength(0), 0u) << "nothing on the exception vector";
    EXPECT_EQ(hba.ghc & kAhciGhcIe, 0u);
    rec.vector = 90;  // a vector nobody allocated
    EXPECT_EQ(ahciInstallIrq(2), 145u);
    EXPECT_EQ(intChainLength(90), 0u);
}

}  // namespace
