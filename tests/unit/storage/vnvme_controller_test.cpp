// The virtual NVMe controller against the OS's guest-memory view and a fake
// namespace operation table: enabling (the CFS cases), the queue-entry size
// and vector checks of Create, deleting queues, the view's part of reads,
// a full host queue holding the guest's command, and blocked writes.
#include "storage/vnvme/vnvme_controller.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/partition.h"
#include "storage/drive_config.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/kit/kit_cpu.h"

namespace {

constexpr u32 kOs = 1;
constexpr u8 kOsCpu = 2;
// SetUp adds only this owner type to the view, so memory of another type, such as the range at
// kForeign, is not the guest's.
constexpr u32 kOsType = kOsCpu;
constexpr u64 kMb = 0x100000;
constexpr u64 kOwnBase = kMb;
constexpr u64 kOwnSize = 8 * kMb;
constexpr u64 kForeign = 32 * kMb;
// The queues and the data buffer all lie between 1 MB and 5 MB, the part of the OS's memory that
// SetUp clears.
constexpr u64 kAsq = 0x100000;
constexpr u64 kAcq = 0x101000;
constexpr u64 kIoCq = 0x102000;
constexpr u64 kIoSq = 0x103000;
constexpr u64 kData = 0x200000;
constexpr u32 kGuestCqs = 4;  // the host offers four: vectors 0 to 3
constexpr u32 kCcEnable = 0x1;
constexpr u32 kCcIoSizes = 0x00460000;  // IOSQES 6, IOCQES 4
// Both sizes are zero-based, so 0xF means 16. The admin helper wraps its indexes at 16; the two
// must change together.
constexpr u32 kAqa = 0x000F000F;        // 16 entries each
constexpr u32 kCstsCfs = 0x2;
constexpr u32 kMpsShift = 7;
// Each queue has a submission and then a completion doorbell, 4 bytes apart: 0x1000 and 0x1004 for
// queue 0, so SQ 1 rings at 0x1008. These tests ring no completion doorbell, so a test has to stay
// within one pass of a 16-entry queue.
constexpr u32 kSqDoorbell0 = 0x1000;
constexpr u32 kSqDoorbell1 = 0x1008;
constexpr u32 kCreateIen = 0x2;
constexpr u32 kContiguous = 0x1;

class VnvmeTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        kittest::currentApicId = kOsCpu;
        drvResetForTests();
        // The operation lambdas below capture nothing and reach the fixture through this pointer,
        // so it is set before the device exists.
        the = this;
        // Two linked ranges: the OS's own, 1 MB to 9 MB, and 1 MB of type 5 at 32 MB that the
        // guest must not be able to name in a command.
        nodes[0] = {nullptr, nullptr, nullptr, kOwnBase, kOwnSize, kOsType, kMemNoGuestAddress};
        nodes[1] = {nullptr, nullptr, nullptr, kForeign, kMb, 5, kMemNoGuestAddress};
        nodes[0].next = &nodes[1];
        nodes[1].prev = &nodes[0];
        gmInit(&view, nodes);
        ASSERT_EQ(gmAddOwnerType(&view, kOsType), 0u);
        // Cleared memory makes a missing completion visible: a posted entry carries phase 1 on the
        // first pass, so a status of 0 means nothing was written there.
        for (u64 a = kOwnBase; a < kOwnBase + 4 * kMb; a += 8) hwPhysWrite64(a, 0);
        ops.queueLimits = [](NvmeNamespace*, u32, u32* s, u32* c) {
            *s = 4;
            *c = 4;
            return true;
        };
        // Identify data is filled with 0x5A, which lets a test tell a field the controller sets
        // itself from one it passed through.
        ops.getInfo = [](NvmeNamespace*, u32 kind, void* buffer) {
            if (kind == kNvmeInfoGuestCqs) *static_cast<u32*>(buffer) = kGuestCqs;
            else memset(buffer, 0x5A, kNvmeIdentifyBytes);
            return true;
        };
        ops.createHostSq = [](NvmeNamespace*, u32, u32, u32, u32) -> NvmeHostSq* { return &the->hostSq; };
        ops.createHostCq = [](NvmeNamespace*, u32, u32 cpu, u32, bool irq) -> NvmeHostCq* {
            the->cqCpu = cpu;
            the->cqIrq = irq;
            return &the->hostCq;
        };
        ops.releaseHostSq = [](NvmeNamespace*, NvmeHostSq*) { return the->releaseSqOk; };
        ops.releaseHostCq = [](NvmeNamespace*, NvmeHostCq*) { return true; };
        ops.moveCqInterrupt = [](NvmeNamespace*, NvmeHostCq*, u32) { return true; };
        ops.getLogPage = [](NvmeNamespace*, const NvmeSqEntry*, u32) { return true; };
        // The command is recorded before the full check, so a refused attempt shows up in
        // `submitted` as well as the later retry.
        ops.submitGuest = [](NvmeNamespace*, NvmeHostSq*, const NvmeSqEntry* e, u32) {
            the->submitted.push_back(*e);
            if (the->fullFor != 0) {
                --the->fullFor;
                return kNvmeSubmitFull;
            }
            return 2u;
        };
        ns.ops = &ops;
        drive.capacity = 100000;
        drive.owner = kDrvOsNone;
        drive.usableFirst = 34;
        drive.usableLast = 99000;
        // The OS owns sectors 34 to 999 only. Sectors 0 to 33 lie before the partition, and those
        // from 1000 on belong to no partition of this OS.
        part.os = kOs;
        part.firstLba = 34;
        part.lastLba = 999;
        drive.partitions = &part;
        dev = nvmeVirtDevCreateOn(&ns, &drive, &view, kOs, 0xFFFF);
        ASSERT_NE(dev, nullptr);
    }
    void TearDown() override {
        // The device goes first, since releaseHostSq dereferences `the` if destroying the device
        // calls it.
        nvmeVirtDevDestroy(dev);
        the = nullptr;
    }

    void reg(u32 offset, u32 value) { nvmeVirtDevProcess(dev, offset, value, 0, 4); }
    u32 csts() { return static_cast<u32>(nvmeVirtDevReadRegister(dev, kNvmeCsts, 4)); }
    void enable(u32 cc = kCcEnable | kCcIoSizes) {
        reg(kNvmeAqa, kAqa);
        reg(kNvmeAsq, kAsq);
        reg(kNvmeAcq, kAcq);
        // The enable bit is written last because enabling is the moment the controller takes up
        // the queue sizes and addresses. Only the low halves of the addresses are written, which
        // is enough below 4 GB.
        reg(kNvmeCc, cc);
    }
    // One admin command through the admin queue: the status it got.
    u8 admin(NvmeSqEntry c, u32* dw0 = nullptr) {
        c.cid = ++cid;
        hwPhysWrite(kAsq + adminTail * sizeof c, &c, sizeof c);
        adminTail = (adminTail + 1) % 16;
        // The doorbell write handles the command before it returns, so the completion can be read
        // at once, without waiting.
        reg(kSqDoorbell0, adminTail);
        NvmeCqEntry e{};
        hwPhysRead(kAcq + adminHead * sizeof e, &e, sizeof e);
        adminHead = (adminHead + 1) % 16;
        // Ids are not reused within a test, so a stale entry or an index out of step with the
        // controller fails here.
        EXPECT_EQ(e.cid, c.cid);
        if (dw0 != nullptr) *dw0 = e.dw0;
        // Bit 0 of the status is the phase. The shift drops it and the cast keeps the 8-bit status
        // code, so 0 is success.
        return static_cast<u8>(e.status >> 1);
    }
    NvmeSqEntry createCq(u16 id, u64 base, u32 vector, bool ien = true) {
        NvmeSqEntry c{};
        c.opcode = kNvmeAdminCreateCq;
        c.prp1 = base;
        // Queue size, zero-based, above the queue id: 16 entries for CQ 1 give 0x000F0001.
        c.cdw10 = 15u << 16 | id;
        // Vector in the high half, flags in the low one: vector 1 with interrupts on gives
        // 0x00010003.
        c.cdw11 = vector << 16 | (ien ? kCreateIen : 0) | kContiguous;
        return c;
    }
    NvmeSqEntry createSq(u16 id, u64 base, u16 cqId) {
        NvmeSqEntry c{};
        c.opcode = kNvmeAdminCreateSq;
        c.prp1 = base;
        c.cdw10 = 15u << 16 | id;
        // The high half names the CQ that receives this queue's completions.
        c.cdw11 = static_cast<u32>(cqId) << 16 | kContiguous;
        return c;
    }
    void ioQueues() {
        enable();
        ASSERT_EQ(csts() & kNvmeCstsReady, kNvmeCstsReady);
        // The CQ has to exist first, because the SQ's creation refers to it by id.
        ASSERT_EQ(admin(createCq(1, kIoCq, 1)), 0);
        ASSERT_EQ(admin(createSq(1, kIoSq, 1)), 0);
    }
    // One I/O command into guest SQ 1 and its doorbell.
    void io(u8 opcode, u64 lba, u32 sectors, u64 prp1, u64 prp2 = 0) {
        NvmeSqEntry c{};
        c.opcode = opcode;
        c.cid = ++cid;
        c.nsid = 1;
        c.cdw10 = static_cast<u32>(lba);
        c.cdw11 = static_cast<u32>(lba >> 32);
        // The sector count is zero-based: 10 sectors are sent as 9.
        c.cdw12 = sectors - 1;
        c.prp1 = prp1;
        c.prp2 = prp2;
        hwPhysWrite(kIoSq + ioTail * sizeof c, &c, sizeof c);
        ioTail = (ioTail + 1) % 16;
        reg(kSqDoorbell1, ioTail);
    }
    // Reads the entry at index n as it lies in memory, without checking its phase or moving a
    // head, so a test can also look at a slot that should still be empty.
    NvmeCqEntry ioCompletion(u32 n) {
        NvmeCqEntry e{};
        hwPhysRead(kIoCq + n * sizeof e, &e, sizeof e);
        return e;
    }

    static inline VnvmeTest* the = nullptr;
    kittest::ThreadCpus cpus;
    MemRange nodes[2]{};
    GuestMemory view{};
    NvmeNamespaceOps ops{};
    NvmeNamespace ns{};
    DriveRecord drive{};
    PartitionAssignment part{};
    NvmeVirtDev* dev = nullptr;
    NvmeHostSq hostSq{};
    NvmeHostCq hostCq{};
    std::vector<NvmeSqEntry> submitted;
    // How many of the coming submissions the fake host queue refuses as full.
    u32 fullFor = 0;
    bool releaseSqOk = true;
    u32 cqCpu = 0;
    bool cqIrq = false;
    // Shared by admin and I/O commands. After io() it holds the id of the command just sent, which
    // the tests compare with completions.
    u16 cid = 0;
    // These mirror the controller's queue positions. Disabling the controller starts its queues
    // over at 0, so a test that resets it must clear the indexes of the queues it uses again.
    u32 adminTail = 0, adminHead = 0, ioTail = 0;
};

TEST_F(VnvmeTest, EnablingWithBadParametersSetsCfsAndLeavesReadyClear) {
    // Each row spoils one parameter. An MPS of 5 means pages of 2^(12+5) bytes, 128 KB, and a zero
    // low half in AQA is the zero-based size of the submission queue.
    struct Case {
        const char* name;
        u32 mps;
        u64 asq;
        u32 aqa;
    } cases[] = {
        {"128 KB pages", 5, kAsq, kAqa},
        {"ASQ not page-aligned", 0, kAsq + 0x200, kAqa},
        {"no admin SQ entries", 0, kAsq, 0x000F0000},
        {"ASQ in another OS's memory", 0, kForeign, kAqa},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Disabling first gives each row a fresh enable and keeps a CFS bit left by the row before
        // from passing for its own.
        reg(kNvmeCc, 0);
        reg(kNvmeAqa, k.aqa);
        reg(kNvmeAsq, static_cast<u32>(k.asq));
        reg(kNvmeAcq, kAcq);
        reg(kNvmeCc, kCcEnable | k.mps << kMpsShift);
        // Both bits are masked, so the failure must be reported and ready must stay clear.
        EXPECT_EQ(csts() & (kCstsCfs | kNvmeCstsReady), kCstsCfs);
    }
    // A failed enable is not final: clearing CC and enabling with good values reaches ready with
    // CFS gone.
    reg(kNvmeCc, 0);
    enable();
    EXPECT_EQ(csts() & (kCstsCfs | kNvmeCstsReady), kNvmeCstsReady);
}

TEST_F(VnvmeTest, ResetDeletesEveryQueueAndEnablingAgainWorks) {
    ioQueues();
    reg(kNvmeCc, 0);
    EXPECT_EQ(nvmeVirtDevReadRegister(dev, kNvmeCc, 4), 0u);
    EXPECT_EQ(csts() & kNvmeCstsReady, 0u);
    EXPECT_EQ(dev->sqs[1], nullptr);
    EXPECT_EQ(dev->cqs[1], nullptr);
    // The new admin queues start at entry 0, so the helper has to as well, or its command would
    // land where the controller does not look.
    adminTail = adminHead = 0;
    ioQueues();
}

TEST_F(VnvmeTest, CreateChecksEntrySizesVectorsAndQueueMemory) {
    // Entry sizes are powers of two in CC: bits 16-19 for SQs and 20-23 for CQs. 0x0056 thus asks
    // for 32-byte CQ entries and 0x0044 for 16-byte SQ entries.
    struct Case {
        const char* name;
        u32 cc;
        bool withCq;  // CQ 1 made first
        NvmeSqEntry command;
    } cases[] = {
        {"CQ with 32-byte entries", kCcEnable | 0x00560000, false, createCq(1, kIoCq, 1)},
        {"SQ with 16-byte entries", kCcEnable | 0x00440000, true, createSq(1, kIoSq, 1)},
        {"CQ vector past the MSI-X table", kCcEnable | kCcIoSizes, false, createCq(1, kIoCq, kGuestCqs)},
        {"CQ in another OS's memory", kCcEnable | kCcIoSizes, false, createCq(1, kForeign, 1)},
        {"SQ in another OS's memory", kCcEnable | kCcIoSizes, true, createSq(1, kForeign, 1)},
        {"SQ for a CQ that does not exist", kCcEnable | kCcIoSizes, false, createSq(1, kIoSq, 2)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        reg(kNvmeCc, 0);
        adminTail = adminHead = 0;
        enable(k.cc);
        // Wrong I/O entry sizes do not stop enabling; they are refused only when a queue that uses
        // them is created.
        ASSERT_EQ(csts() & kNvmeCstsReady, kNvmeCstsReady);
        // With a valid CQ in place, the refusal of the SQ can only come from the SQ's own fault.
        if (k.withCq) ASSERT_EQ(admin(createCq(1, kIoCq, 1)), 0);
        EXPECT_EQ(admin(k.command), kVnvmeStatusInvalidField);
        // A refused Create leaves no record behind, and a CQ made beforehand survives it.
        EXPECT_EQ(dev->cqs[1] != nullptr, k.withCq);
        EXPECT_EQ(dev->sqs[1], nullptr);
    }
    reg(kNvmeCc, 0);
    adminTail = adminHead = 0;
    enable();
    // Vector 3 is the last of four and is accepted, the other side of the limit from the refused
    // vector 4.
    EXPECT_EQ(admin(createCq(1, kIoCq, kGuestCqs - 1)), 0);
    EXPECT_TRUE(cqIrq);
    EXPECT_EQ(admin(createSq(1, kIoSq, 1)), 0);
}

TEST_F(VnvmeTest, DeletingAUsedCqIsRefusedAndAFailedSqDeleteKeepsTheRecord) {
    ioQueues();
    NvmeSqEntry delCq{};
    delCq.opcode = kNvmeAdminDeleteCq;
    delCq.cdw10 = 1;
    // CQ 1 still has SQ 1 attached, so it must stay until that queue is gone.
    EXPECT_EQ(admin(delCq), kVnvmeStatusInvalidField);
    EXPECT_NE(dev->cqs[1], nullptr);
    NvmeSqEntry delSq{};
    delSq.opcode = kNvmeAdminDeleteSq;
    delSq.cdw10 = 1;
    // The host fails to release its queue. The guest's SQ record has to stay, so that the same
    // delete can succeed later.
    releaseSqOk = false;
    EXPECT_EQ(admin(delSq), kVnvmeStatusInvalidField);
    EXPECT_NE(dev->sqs[1], nullptr);
    releaseSqOk = true;
    EXPECT_EQ(admin(delSq), 0);
    EXPECT_EQ(dev->sqs[1], nullptr);
    EXPECT_EQ(admin(delCq), 0);
    EXPECT_EQ(dev->cqs[1], nullptr);
}

TEST_F(VnvmeTest, AdminAnswersIdentifyAndQueueCount) {
    enable();
    NvmeSqEntry id{};
    id.opcode = kNvmeAdminIdentify;
    id.cdw10 = kNvmeCnsController;
    id.prp1 = kData;
    EXPECT_EQ(admin(id), 0);
    u16 vid = 0;
    hwPhysRead(kData, &vid, sizeof vid);
    // Identify data passed on unchanged would give 0x5A5A here.
    EXPECT_EQ(vid, kVnvmeVendor);
    id.cdw10 = 2;
    EXPECT_EQ(admin(id), kVnvmeStatusInvalidField);
    id.cdw10 = kNvmeCnsController;
    // A supported request is still refused when its buffer lies outside the guest's memory.
    id.prp1 = kForeign;
    EXPECT_EQ(admin(id), kVnvmeStatusInvalidField);
    NvmeSqEntry get{};
    get.opcode = kNvmeAdminGetFeatures;
    get.cdw10 = kNvmeFidQueueCount;
    u32 dw0 = 0;
    EXPECT_EQ(admin(get, &dw0), 0);
    // Four guest CQs offered: three I/O queues of each kind, zero-based.
    EXPECT_EQ(dw0, 2u << 16 | 2u);
}

TEST_F(VnvmeTest, AReadOfTheTableSectorsIsAnsweredFromTheView) {
    ioQueues();
    // All ones beforehand, so zeros found later must have been written by the read. Eight sectors
    // fill exactly one page, so no second PRP is needed.
    for (u32 i = 0; i < 8 * 512; i += 8) hwPhysWrite64(kData + i, ~0ull);
    io(kNvmeCmdRead, 0, 8, kData);
    EXPECT_TRUE(submitted.empty());
    const NvmeCqEntry e = ioCompletion(0);
    // The phase bit alone: posted, with status code 0.
    EXPECT_EQ(e.status, kNvmeCqPhase);
    EXPECT_EQ(e.cid, cid);
    u64 word = 1;
    hwPhysRead(kData + 7 * 512, &word, sizeof word);
    EXPECT_EQ(word, 0u);  // no view: the zero sector
}

TEST_F(VnvmeTest, APartlyServedReadSendsTheRestAndCompletesAfterIt) {
    ioQueues();
    // Sectors 30-33 lie before the partition, 34-39 are the OS's own.
    io(kNvmeCmdRead, 30, 10, kData, kData + 0x1000);
    ASSERT_EQ(submitted.size(), 1u);
    const NvmeSqEntry& rest = submitted[0];
    EXPECT_EQ(rest.cdw10, 34u);
    EXPECT_EQ(rest.cdw12 & kNvmeRwCountMask, 5u);
    // The view fills four sectors, 2,048 bytes, so the host's part starts halfway into the first
    // page. Its six sectors take 3,072 bytes, of which 1,024 spill into the second page, so PRP2
    // stays.
    EXPECT_EQ(rest.prp1, kData + 4 * 512);
    EXPECT_EQ(rest.prp2, kData + 0x1000);
    EXPECT_EQ(rest.cid, cid);
    EXPECT_EQ(ioCompletion(0).status, 0u);  // nothing posted yet
    // The test plays the host driver and reports the disk's part as done; only then may the guest
    // see its single completion.
    hostCq.completion(hostCq.user, rest.cid, 0, 0);
    EXPECT_EQ(ioCompletion(0).status, kNvmeCqPhase);
    EXPECT_EQ(ioCompletion(0).cid, cid);
    EXPECT_EQ(dev->cqs[1]->spareInUse, 0);
}

TEST_F(VnvmeTest, AReadEndingInTheViewSendsItsStartToTheDisk) {
    ioQueues();
    // 995-999 end the partition; 1000-1004 lie between partitions.
    io(kNvmeCmdRead, 995, 10, kData, kData + 0x1000);
    ASSERT_EQ(submitted.size(), 1u);
    EXPECT_EQ(submitted[0].cdw10, 995u);
    // Five sectors, zero-based: the count is cut at the partition's end.
    EXPECT_EQ(submitted[0].cdw12 & kNvmeRwCountMask, 4u);
    EXPECT_EQ(submitted[0].prp1, kData);
    EXPECT_EQ(submitted[0].prp2, 0u);  // 2 560 bytes: the first page only
}

TEST_F(VnvmeTest, AFullHostQueueKeepsTheGuestCommandUntilThereIsRoom) {
    ioQueues();
    fullFor = 1;
    io(kNvmeCmdRead, 100, 1, kData);
    ASSERT_EQ(submitted.size(), 1u);
    // The head stays on the refused command, so the guest's entry is still there to be sent again.
    EXPECT_EQ(dev->sqs[1]->head, 0);
    EXPECT_EQ(dev->sqs[1]->waiting, 1);
    EXPECT_EQ(ioCompletion(0).status, 0u);
    // The host signals room through this callback, and the controller retries without a new
    // doorbell from the guest.
    hostCq.notify(hostCq.user, kOsCpu);
    ASSERT_EQ(submitted.size(), 2u);
    EXPECT_EQ(submitted[1].cid, submitted[0].cid);
    EXPECT_EQ(dev->sqs[1]->head, 1);
    EXPECT_EQ(dev->sqs[1]->waiting, 0);
}

TEST_F(VnvmeTest, AWriteOutsideThePartitionsIsBlockedAndNeverReachesTheHost) {
    ioQueues();
    // Sectors 2000-2001 are in the drive's usable range but outside the OS's partition, which is
    // what decides.
    io(kNvmeCmdWrite, 2000, 2, kData);
    EXPECT_TRUE(submitted.empty());
    EXPECT_EQ(ioCompletion(0).status, kNvmeCqPhase | kVnvmeStatusInvalidField << 1);
    EXPECT_NE(serialText().find("/OS/1 Attempt to write to LBA 2000-2001 on [/DRIVE/0]. blocked."), std::string::npos);
    // Here the sectors are the OS's own but the buffer is not, and that alone blocks the write.
    io(kNvmeCmdWrite, 100, 2, kForeign);
    EXPECT_TRUE(submitted.empty());
    // With sectors and buffer both the guest's, the write goes through.
    io(kNvmeCmdWrite, 100, 2, kData);
    EXPECT_EQ(submitted.size(), 1u);
}

}  // namespace
