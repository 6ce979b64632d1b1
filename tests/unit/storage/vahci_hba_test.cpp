// The virtual AHCI HBA against guest memory of one OS (1 MB to 17 MB) and a
// fake ATA device whose dispatcher either answers at once or leaves the
// command in hardware for the port interrupt: slot scan, resets, NCQ, the
// interrupt rules, refused guest regions and the W1C race.
#include "storage/vahci_hba.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "storage/ata_device.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/kit/kit_cpu.h"

namespace {

constexpr u16 kOs = 1;
constexpr u32 kOsType = 2;
constexpr u16 kCpu = 1;
constexpr u64 kMb = 0x100000;
constexpr u64 kOwnBase = kMb;
constexpr u64 kOwnSize = 16 * kMb;
constexpr u64 kOutside = 64 * kMb;
// The three regions lie apart inside the OS's memory: 32 headers of 32 bytes end at kClb + 0x400,
// below kFb. Each slot then gets 0x400 bytes of table from kTables, so slot 7 starts at kTables +
// 0x1C00.
constexpr u64 kClb = 2 * kMb;
constexpr u64 kFb = kClb + 0x1000;
constexpr u64 kTables = kClb + 0x2000;
constexpr u64 kData = 4 * kMb;
constexpr u32 kPort0 = ahciPortOffset(0);
constexpr u8 kFlushCache = 0xE7;
constexpr u8 kReadDmaExt = 0x25;
constexpr u8 kReadFpdmaQueued = 0x60;

enum class Answer { Done, Failed, InHardware };

MemRange nodes[1];
GuestMemory view;
AtaDev device;
// Chosen by a test before it issues a command; fakeDispatch reads it for every request it takes.
Answer answer;
std::vector<u32> order;  // slots in the order the device saw them
std::vector<AtaCmd> seen;
u32 callbacks;

// Port 1 is implemented as well, but it gets no device here, so its link status reads 0.
bool bindPort0(const PciDevice*, u32, u32 port, VahciBinding* out) {
    if (port != 0) return false;
    out->device = &device;
    out->drive = nullptr;
    out->atapi = 0;
    return true;
}

// Takes at most one request and reports idle while another is active. The request's
// startedArgument is the slot number, which is how order can be compared with slot lists.
u32 fakeDispatch(AtaDevQueue* q) {
    if (q->active != nullptr) return kAtaDispatchIdle;
    AtaRequest* r = ataTakeNext(q);
    if (r == nullptr) return kAtaDispatchIdle;
    order.push_back(r->startedArgument);
    seen.push_back(r->cmd);
    if (answer == Answer::InHardware) {
        // The state is published before the started callback runs, so the callback and any later
        // reader find the request already in hardware. It stays active until a test plays the port
        // interrupt.
        __atomic_store_n(&r->state, kAtaStateInHardware, __ATOMIC_RELEASE);
        if (r->started != nullptr) r->started(r, r->startedArgument, kAtaStateInHardware, &r->cmd);
        return kAtaDispatchInHardware;
    }
    const u32 state = answer == Answer::Done ? kAtaStateDone : kAtaStateFailed;
    // Status and byte count are the same for Done and Failed; only the state tells the two apart.
    // All of them are set before ataFinishActive, so what that call sets off sees a finished
    // request.
    r->status = kAtaStatusReady;
    r->cmd.bytesTransferred = r->cmd.byteCount;
    __atomic_store_n(&r->state, state, __ATOMIC_RELEASE);
    ataFinishActive(q, false);
    return state;
}

void countCallback(void*, u32 reason, u32, u32) {
    EXPECT_EQ(reason, kVahciReasonHba);
    ++callbacks;
}

class VahciHbaTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        kittest::currentApicId = kCpu;
        nodes[0] = {nullptr, nullptr, nullptr, kOwnBase, kOwnSize, kOsType, kMemNoGuestAddress};
        gmInit(&view, nodes);
        gmAddOwnerType(&view, kOsType);
        ASSERT_EQ(ataInitRequestPool(1, 2), 0u);
        device = AtaDev{};
        ataDevQueueInit(&device, kCpu, fakeDispatch);
        answer = Answer::Done;
        order.clear();
        seen.clear();
        callbacks = 0;
        vahciSetBinder(bindPort0);
        // The view and the binder have to be ready before this call. The mask 0x3 comes back as
        // PI, two ports, and 0x1F as the low bits of CAP.
        hba = vahciCreate(nullptr, kOs, 0x3, 0x1F, &view);
        ASSERT_NE(hba, nullptr);
    }
    void TearDown() override {
        vahciDestroy(hba);
        vahciSetBinder(nullptr);
    }

    u32 rd(u32 offset) { return vahciReadRegister(hba, offset); }
    void wr(u32 offset, u32 value) { vahciWriteRegister(hba, offset, value); }
    VahciPort& port() { return hba->ports[0]; }

    // Slot's header and table: a command FIS and prdtl PRD entries.
    void command(u32 slot, u8 code, u32 prdtl = 0, u64 table = 0, u8 control = 0, bool isCommand = true) {
        // A table of 0 stands for the slot's own place in kTables; any other value is used as
        // given, even when it lies outside the OS.
        const u64 at = table != 0 ? table : kTables + slot * 0x400;
        AhciCommandHeader h{};
        h.flags = prdtl << kAhciHeaderPrdtlShift | kAhciFisH2dDwords;
        h.tableLow = static_cast<u32>(at);
        h.tableHigh = static_cast<u32>(at >> 32);
        gmWrite(&view, kClb + slot * sizeof h, &h, sizeof h);
        // The header already points at the bad table, which is what the HBA has to refuse. Only
        // the FIS and PRDs are skipped, as there is no guest memory to hold them.
        if (table != 0 && !gmContains(&view, at, 0x80)) return;
        AhciFisH2d f{};
        f.type = kFisTypeH2d;
        f.flags = isCommand ? kFisH2dCommand : 0;
        f.command = code;
        // Eight sectors of 512 bytes make 4096 bytes, exactly what one PRD below covers.
        f.countLow = 8;
        f.control = control;
        f.device = kFisDeviceLba;
        gmWrite(&view, at, &f, sizeof f);
        // At most four entries are written, whatever the header claims. A prdtl above the HBA's
        // limit is therefore tested by the header alone.
        for (u32 i = 0; i < prdtl && i < 4; ++i) {
            // The byte count field holds the length minus one, so 0xFFF describes 4096 bytes.
            AhciPrd p{static_cast<u32>(kData + i * 0x1000), 0, 0, 0xFFF};
            gmWrite(&view, at + 0x80 + i * sizeof p, &p, sizeof p);
        }
    }
    // Both base addresses go in before ST, because a port started without a command list does not
    // run. The bases are below 4 GB, so the low halves are enough.
    void start() {
        wr(kPort0 + kAhciPxClb, static_cast<u32>(kClb));
        wr(kPort0 + kAhciPxFb, static_cast<u32>(kFb));
        wr(kPort0 + kAhciPxCmd, kAhciCmdSt | kAhciCmdFre);
    }
    // Reads the FIS back from guest memory. A type of 0 means that nothing was posted only if the
    // area was zeroed beforehand.
    VahciFisD2h postedD2h() {
        VahciFisD2h f{};
        gmRead(&view, kFb + offsetof(AhciReceivedFis, d2hRegister), &f, sizeof f);
        return f;
    }

    kittest::ThreadCpus cpus;
    VahciHba* hba = nullptr;
};

TEST_F(VahciHbaTest, RegistersOutsideTheModelReadAllOnesAndTheLinkFollowsTheBinding) {
    struct Case {
        u32 offset;
        u32 expected;
    };
    const Case cases[] = {
        {kAhciCap, 0x1Fu | kVahciCapNcs32 | kVahciCapSam | kVahciCapIssGen1},
        {kAhciVs, kVahciVersion},
        {kAhciPi, 0x3},
        {0x14, kVahciAllOnes},
        {kPort0 + 0x1C, kVahciAllOnes},
        {kPort0 + 0x48, kVahciAllOnes},
        {kVahciWindowBytes, kVahciAllOnes},
        {0x1FFC, kVahciAllOnes},
        {kPort0 + kAhciPxSsts, kVahciSstsBound},
        {ahciPortOffset(1) + kAhciPxSsts, 0},
        {kPort0 + kAhciPxSig, kAhciSigAta},
    };
    for (const Case& c : cases) EXPECT_EQ(rd(c.offset), c.expected) << std::hex << c.offset;
}

// Requests finish inside the dispatcher, so one write to PxCI runs every slot named in it before
// it returns. The second write tells the scan from a lowest-first one, which would give 2, 7.
TEST_F(VahciHbaTest, SlotsRunOneAtATimeScanningUpFromTheLastReleasedSlotAndWrapping) {
    start();
    for (u32 s : {1u, 2u, 5u, 7u}) command(s, kFlushCache);
    wr(kPort0 + kAhciPxCi, 1u << 5 | 1u << 1);
    EXPECT_EQ(order, (std::vector<u32>{1, 5}));
    EXPECT_EQ(rd(kPort0 + kAhciPxCi), 0u);
    EXPECT_EQ((rd(kPort0 + kAhciPxCmd) >> kAhciCmdCcsShift) & kAhciCmdCcsMask, 5u);
    order.clear();
    wr(kPort0 + kAhciPxCi, 1u << 2 | 1u << 7);
    EXPECT_EQ(order, (std::vector<u32>{7, 2})) << "from CCS 5 up, then wrapped";
    EXPECT_EQ(vahciBusySlots(&port()), 0u);
}

TEST_F(VahciHbaTest, StartWithoutCommandListRunsNothing) {
    // PxCLB has not been written, so CR stays clear. The valid command placed at kClb afterwards
    // must not be found either.
    wr(kPort0 + kAhciPxCmd, kAhciCmdSt);
    EXPECT_EQ(rd(kPort0 + kAhciPxCmd) & kAhciCmdCr, 0u);
    command(0, kFlushCache);
    wr(kPort0 + kAhciPxCi, 1);
    EXPECT_TRUE(order.empty());
}

TEST_F(VahciHbaTest, ComresetNeedsDetOneThenZeroAndPostsTheSignature) {
    start();
    // Whatever start() may have posted is wiped, so a type of 0 below proves that the lone DET 0
    // posted nothing.
    gmZero(&view, kFb, kVahciFisAreaBytes);
    wr(kPort0 + kAhciPxSctl, 0);
    EXPECT_EQ(postedD2h().type, 0) << "DET 0 without a preceding 1 does nothing";
    wr(kPort0 + kAhciPxSctl, kAhciSctlDetInit);
    wr(kPort0 + kAhciPxSctl, 0);
    const VahciFisD2h f = postedD2h();
    EXPECT_EQ(f.type, kVahciFisD2h);
    EXPECT_EQ(f.lba0, 1);
    EXPECT_EQ(f.countLow, 1);
    EXPECT_EQ(rd(kPort0 + kAhciPxSig), kAhciSigAta);
    EXPECT_EQ(rd(kPort0 + kAhciPxTfd) & 0xFF, 0x10u);
    EXPECT_NE(rd(kPort0 + kAhciPxIs) & kAhciIsDhrs, 0u);
}

TEST_F(VahciHbaTest, SoftwareResetNeedsSrstSetThenClear) {
    start();
    gmZero(&view, kFb, kVahciFisAreaBytes);
    command(0, 0, 0, 0, 0, false);
    wr(kPort0 + kAhciPxCi, 1);
    EXPECT_EQ(postedD2h().type, 0) << "a single FIS with SRST clear does nothing";
    EXPECT_EQ(rd(kPort0 + kAhciPxCi), 0u) << "a device-control FIS completes once sent";
    // Trace of the state: slot 0 with SRST clear leaves it idle, slot 1 with SRST set moves it to
    // asserted, and slot 2 with SRST clear performs the reset, posts the signature and returns it
    // to idle.
    command(1, 0, 0, 0, kVahciControlSrst, false);
    wr(kPort0 + kAhciPxCi, 2);
    EXPECT_EQ(port().srstState, kVahciSrstAsserted);
    command(2, 0, 0, 0, 0, false);
    wr(kPort0 + kAhciPxCi, 4);
    EXPECT_EQ(port().srstState, kVahciSrstIdle);
    EXPECT_EQ(postedD2h().type, kVahciFisD2h);
    EXPECT_EQ(rd(kPort0 + kAhciPxCi), 0u);
}

TEST_F(VahciHbaTest, NcqCommandStaysPendingAndIsNeverDispatched) {
    start();
    command(3, kReadFpdmaQueued, 1);
    wr(kPort0 + kAhciPxCi, 1u << 3);
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(rd(kPort0 + kAhciPxCi), 1u << 3);
    EXPECT_EQ(vahciBusySlots(&port()), 1u << 3);
}

TEST_F(VahciHbaTest, InterruptNeedsIeAndIsRequestedOncePerChangeOfIs) {
    vahciSetInterruptCallback(hba, countCallback, nullptr);
    start();
    wr(kPort0 + kAhciPxIe, kAhciIsDhrs);
    command(0, kFlushCache);
    wr(kPort0 + kAhciPxCi, 1);
    EXPECT_EQ(rd(kAhciIs), 1u) << "IS collects with GHC.IE clear";
    EXPECT_EQ(callbacks, 0u);
    wr(kAhciGhc, kAhciGhcIe);
    EXPECT_EQ(callbacks, 1u) << "IE set later requests one";
    wr(kAhciGhc, kAhciGhcIe);
    EXPECT_EQ(callbacks, 1u) << "IS unchanged since the last request";
    // The port's status is cleared before the HBA's summary bit, so that no enabled cause is left
    // behind when IS is cleared. The next completion then changes IS from 0 to 1 and earns the
    // second callback.
    wr(kPort0 + kAhciPxIs, kAhciIsDhrs);
    wr(kAhciIs, 1);
    EXPECT_EQ(rd(kAhciIs), 0u);
    command(1, kFlushCache);
    wr(kPort0 + kAhciPxCi, 2);
    EXPECT_EQ(callbacks, 2u);
    // Bits outside PxIE do not reach IS.
    wr(kPort0 + kAhciPxIs, kAhciIsDhrs);
    wr(kAhciIs, 1);
    wr(kPort0 + kAhciPxIe, 0);
    command(2, kFlushCache);
    wr(kPort0 + kAhciPxCi, 4);
    EXPECT_EQ(rd(kAhciIs), 0u);
}

TEST_F(VahciHbaTest, InterruptCompletionPostsD2hWritesPrdByteCountAndClearsCi) {
    answer = Answer::InHardware;
    start();
    command(4, kReadDmaExt, 2);
    wr(kPort0 + kAhciPxCi, 1u << 4);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].dataKind, kAtaDataAhciPrd);
    EXPECT_EQ(seen[0].prdCount, 2u);
    EXPECT_EQ(seen[0].sectorCount, 8u);
    EXPECT_EQ(rd(kPort0 + kAhciPxCi), 1u << 4) << "still in hardware";
    // Plays the port interrupt by hand: the finished request and the port's result are placed in
    // the device, then the completion step runs. The 0x2000 bytes equal two 4 KB PRDs and must
    // come back in the header of slot 4.
    device.portRequest = device.active;
    device.portCommand.status = kAtaStatusReady;
    device.portCommand.transferred = 0x2000;
    vahciOnRequestStep(&port(), kAhciIsDhrs, 0, 0);
    EXPECT_EQ(rd(kPort0 + kAhciPxCi), 0u);
    EXPECT_EQ(postedD2h().status, kAtaStatusReady);
    AhciCommandHeader h{};
    gmRead(&view, kClb + 4 * sizeof h, &h, sizeof h);
    EXPECT_EQ(h.prdByteCount, 0x2000u);
    EXPECT_EQ(device.active, nullptr);
    EXPECT_EQ(ataPoolFree(), ataPoolSize()) << "the request went back";
}

TEST_F(VahciHbaTest, RefusedRequestCompletesAbortedWithTfes) {
    // The fake leaves a ready status in a failed request, so the aborted status and error expected
    // below have to come from the failed state.
    answer = Answer::Failed;
    start();
    command(0, kReadDmaExt, 1);
    wr(kPort0 + kAhciPxCi, 1);
    const VahciFisD2h f = postedD2h();
    EXPECT_EQ(f.status, kAtaStatusAborted);
    EXPECT_EQ(f.error, kAtaErrorAbort);
    EXPECT_NE(rd(kPort0 + kAhciPxIs) & kAhciIsTfes, 0u);
    EXPECT_EQ(rd(kPort0 + kAhciPxCi), 0u);
}

// A command list, FIS area or command table outside the OS's memory, or a
// table longer than the HBA copies, sets HBFS and stops this port only:
// nothing reaches the device.
TEST_F(VahciHbaTest, GuestRegionsOutsideTheOsAreRefusedWithHbfs) {
    struct Case {
        const char* name;
        u64 clb, fb, table;
        u32 prdtl;
    };
    // The OS ends at 0x1100000. A list 0x200 bytes before that holds only 16 of its 32 headers,
    // although slot 0 itself lies inside. A table 0x80 bytes before the end still holds its FIS,
    // but its first PRD would start at 0x1100000.
    const Case cases[] = {
        {"command list outside", kOutside, kFb, 0, 1},
        {"command list running off the end", kOwnBase + kOwnSize - 0x200, kFb, 0, 1},
        {"FIS area outside", kClb, kOutside, 0, 1},
        {"command table outside", kClb, kFb, kOutside, 1},
        {"command table running off the end", kClb, kFb, kOwnBase + kOwnSize - 0x80, 1},
        {"more PRDs than a table holds", kClb, kFb, 0, kVahciMaxPrds + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case ends with the port stopped and HBFS set. Without the reset a later case could
        // pass on what the one before left behind.
        vahciHbaReset(hba);
        order.clear();
        command(0, kReadDmaExt, c.prdtl, c.table);
        wr(kPort0 + kAhciPxClb, static_cast<u32>(c.clb));
        wr(kPort0 + kAhciPxFb, static_cast<u32>(c.fb));
        wr(kPort0 + kAhciPxCmd, kAhciCmdSt | kAhciCmdFre);
        wr(kPort0 + kAhciPxCi, 1);
        EXPECT_TRUE(order.empty());
        EXPECT_NE(rd(kPort0 + kAhciPxIs) & kAhciIsHbfs, 0u);
        EXPECT_EQ(rd(kPort0 + kAhciPxCmd) & (kAhciCmdSt | kAhciCmdCr), 0u);
        EXPECT_EQ(rd(ahciPortOffset(1) + kAhciPxIs), 0u) << "the other port is untouched";
    }
}

// The guest's W1C of one PxIS bit never loses a bit the completion path
// sets at the same time.
TEST_F(VahciHbaTest, W1cOfOneBitNeverLosesAnotherSetConcurrently) {
    std::atomic<bool> stop{false};
    std::thread clearer([&] {
        // The main thread acts as kCpu, so this one takes a CPU number of its own.
        kittest::currentApicId = 2;
        while (!stop.load()) wr(kPort0 + kAhciPxIs, kAhciIsPss);
    });
    u32 lost = 0;
    for (u32 i = 0; i < 200000; ++i) {
        // A clear done as separate read and write could read PSS alone, miss the DHRS set here,
        // and write back 0. Such a loss would show in the next line as a missing DHRS.
        vahciRaisePortStatus(&port(), kAhciIsDhrs | kAhciIsPss);
        if ((rd(kPort0 + kAhciPxIs) & kAhciIsDhrs) == 0) ++lost;
        // Only this thread clears DHRS, so each round starts without it and a bit found set is a
        // fresh one.
        wr(kPort0 + kAhciPxIs, kAhciIsDhrs);
    }
    stop = true;
    clearer.join();
    EXPECT_EQ(lost, 0u);
}

}  // namespace
