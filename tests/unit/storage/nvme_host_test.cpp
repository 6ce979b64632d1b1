// The NVMe host driver and its queue sharing against a scripted controller:
// bring-up order, PRPs, the namespace scan's refusals, the pass-through
// path's timeout with a late completion, block requests split into chunks
// with their own command ids, guest commands rebuilt and the host queue's
// fullness.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/log.h"
#include "memory/memmap.h"
#include "resources/pci_devices.h"
#include "storage/block_device.h"
#include "storage/nvme_host.h"
#include "storage/nvme_queue.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/memory/mem_fixture.h"
#include "tests/unit/storage/nvme_fake_ctrl.h"

namespace {

constexpr u64 kBar = 0xFEB20000;
constexpr u64 kGuestBase = 0x4000000;  // the test OS's guest memory, seen at +kGuestShift
constexpr u64 kGuestSize = 0x1000000;
constexpr u64 kGuestShift = 0x10000000;
constexpr u32 kGuestOs = 1;

bool gRefuseAll = false;
// Takes the place of the driver's DMA check and always answers with one piece, leaving the second
// empty. The OS number and the write flag are ignored, so a refusal because of the wrong OS must
// come from the driver itself. A range may end exactly at the end of guest memory.
bool testDma(u32, u64 address, u32 length, bool, u64* p1, u32* l1, u64* p2, u32* l2) {
    if (gRefuseAll || address < kGuestBase || address + length > kGuestBase + kGuestSize) return false;
    *p1 = address + kGuestShift;
    *l1 = length;
    *p2 = 0;
    *l2 = 0;
    return true;
}

// 99 is neither of the results 0 and 1, so a callback that never ran can be told from one that
// reported failure.
u32 gDoneResult = 99;
u32 gDoneCalls = 0;
void recordDone(void*, u32 result) {
    gDoneResult = result;
    ++gDoneCalls;
}

// The driver, its queue pool and the block device list are global state, so they are reset both
// before and after each test. Tests script ctrl first and then call up, because the bring-up reads
// the controller's registers and Identify data.
class NvmeHostTest : public ::testing::Test {
protected:
    FakeNvme ctrl;
    PciDevice rec{};

    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        logSetLevel(8);
        cpuSetTscFrequency(1000);
        sim().tscStep = 100;
        nvmeHostResetForTests();
        nvmeQueueResetForTests();
        blkResetForTests();
        // The BAR at 0xFEB20000 lies in the device range, and the guest range is the one testDma
        // accepts.
        memSetMap(makeList(
            {{0, 0x1000000, kMemTypeHypervisor}, {kGuestBase, kGuestSize, 1}, {0xFEB00000, 0x100000, kMemTypeDevice}}));
        ctrl.attach(kBar);
        // 2048 sectors of 512 bytes, the same size as the fake's 1 MB disk.
        ctrl.namespaces = {{2048, 9, 0}};
        rec.bus = 0;
        rec.device = 4;
        rec.function = 0;
        rec.setCfg32(0, 0x00101B36);
        // Class 01, subclass 08, interface 02: an NVM Express controller.
        rec.setCfg32(8, 0x01080200);
        rec.barValue[0] = static_cast<u32>(kBar);
        rec.barSize[0] = 0x4000;
        rec.owner = kPciOwnerSplit;
        nvmeSetDmaCheck(testDma);
        gRefuseAll = false;
        gDoneResult = 99;
        gDoneCalls = 0;
    }
    void TearDown() override {
        nvmeHostResetForTests();
        nvmeQueueResetForTests();
        blkResetForTests();
        memReset();
        cpuSetTscFrequency(0);
        sim().tscStep = 1;
    }
    NvmeController* up() { return nvmeInitController(&rec); }
    // Position of the first such event. A missing one gives SIZE_MAX, which makes it fail as the
    // earlier of a pair.
    size_t indexOf(const std::string& event) const {
        auto it = std::find(ctrl.events.begin(), ctrl.events.end(), event);
        return it == ctrl.events.end() ? SIZE_MAX : static_cast<size_t>(it - ctrl.events.begin());
    }
};

TEST_F(NvmeHostTest, BringUpDisablesProgramsTheAdminQueueEnablesThenCreatesQueueOneAndTheHypervisorPair) {
    // With EN already set, the driver's clearing of it is a real transition, and only then does
    // the fake log DIS.
    ctrl.cc = kNvmeCcEnable;  // the firmware left it running
    ctrl.csts = kNvmeCstsReady;
    NvmeController* c = up();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->ready, 1u);
    const std::vector<std::string> order = {"DIS",      "AQA",         "ASQ",         "ACQ",         "EN",
                                            "IDENTIFY", "CREATE_CQ 1", "CREATE_SQ 1", "CREATE_CQ 2", "CREATE_SQ 2"};
    // Only the relative order of neighbours is checked, so other events may come in between.
    for (size_t i = 1; i < order.size(); ++i)
        EXPECT_LT(indexOf(order[i - 1]), indexOf(order[i])) << order[i - 1] << " before " << order[i];
    EXPECT_EQ(ctrl.aqa, kNvmeAqaTwoEntries);
    // Apart from the enable bit, CC holds the queue entry sizes and nothing else.
    EXPECT_EQ(ctrl.cc & ~kNvmeCcEnable, kNvmeCcQueueEntrySizes);
    EXPECT_EQ(c->maxTransferSectors, 256u);  // MDTS 5: 128 KB
    EXPECT_EQ(c->namespaceCount, 1u);
    ASSERT_NE(blkFindById(&rec, 1), nullptr);
    EXPECT_EQ(blkFindById(&rec, 1)->lastLba, 2047u);
}

// Each case changes VS, CAP or MDTS on an otherwise working controller. A refusal must give no
// controller, its own log message and error 145.
TEST_F(NvmeHostTest, ControllerFieldsAndRefusals) {
    struct Case {
        const char* name;
        u32 vs;
        u64 cap;
        u8 mdts;
        bool up;
        u64 maxBytes;
        const char* message;
    };
    // The version has its major number in the upper 16 bits, and the NVM command set is CAP bit
    // 37. MPSMIN 1 is an 8 KB page, so MDTS 3 allows 8 KB * 2^3 = 64 KB. A limit of 0 means that
    // the controller sets none.
    const Case cases[] = {
        {"version 2.0", 0x00020000, (1ull << 37) | 63, 5, false, 0, "NVME controller version not supported (2.0.0)"},
        {"no NVM command set", 0x00010400, 63, 5, false, 0, "does not support NVMe command set"},
        {"MDTS 0 is no limit", 0x00010400, (1ull << 37) | 63, 0, true, 0, nullptr},
        {"MDTS 3 with MPSMIN 1", 0x00010400, (1ull << 37) | (1ull << 48) | 63, 3, true, 64 * 1024, nullptr},
    };
    for (const Case& k : cases) {
        // The same PCI device is brought up in every round, so what the driver kept from the
        // previous round must go first. The log is restarted too, so a message found belongs to
        // this case.
        nvmeHostResetForTests();
        blkResetForTests();
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        ctrl = FakeNvme{};
        // The assignment above cleared the fake's base address, which the MMIO handlers subtract.
        ctrl.attach(kBar);
        ctrl.namespaces = {{2048, 9, 0}};
        ctrl.vs = k.vs;
        ctrl.cap = k.cap;
        ctrl.mdts = k.mdts;
        NvmeController* c = up();
        EXPECT_EQ(c != nullptr, k.up) << k.name;
        if (c != nullptr) EXPECT_EQ(c->maxTransferBytes, k.maxBytes) << k.name;
        if (k.message != nullptr) {
            EXPECT_NE(serialText().find(k.message), std::string::npos) << k.name;
            EXPECT_EQ(errGetLast(), 145u) << k.name;
        }
    }
}

TEST_F(NvmeHostTest, PrpsOfTheDriversBuffers) {
    constexpr u64 kList = 0x2000000;
    struct Case {
        u64 address;
        u32 length;
        bool ok;
        u64 prp2;  // kList: the list page
        std::vector<u64> list;
    };
    // The first page takes what is left of it: 4096 bytes at 0x3000800 are 2048 there and 2048 in
    // the next page, so PRP2 is that page. Two or more further pages need the list. 514 pages
    // leave 513 for the list, one more than the 512 eight-byte entries of a page.
    const Case cases[] = {
        {0x3000000, 4096, true, 0, {}},
        {0x3000800, 2048, true, 0, {}},
        {0x3000800, 4096, true, 0x3001000, {}},  // PRP2 is the next page
        {0x3000800, 12288, true, kList, {0x3001000, 0x3002000, 0x3003000}},
        {0x3000000, 3 * 4096, true, kList, {0x3001000, 0x3002000}},
        {0xFFFFF800, 4096, false, 0, {}},  // no page after the last one below 4 GB
        {0x3000000, 0, false, 0, {}},
        {0x3000000, 514 * 4096, false, 0, {}},  // more than one list page
    };
    for (const Case& k : cases) {
        // The list page is zeroed so that entries written by an earlier case can't pass for this
        // one's.
        sim().writeBytes(kList, std::vector<u8>(4096, 0).data(), 4096);
        u64 prp1 = 0, prp2 = 0;
        EXPECT_EQ(nvmeBuildPrps(k.address, k.length, kList, &prp1, &prp2), k.ok) << std::hex << k.address;
        if (!k.ok) continue;
        EXPECT_EQ(prp1, k.address);
        EXPECT_EQ(prp2, k.prp2) << std::hex << k.address << " " << k.length;
        for (size_t i = 0; i < k.list.size(); ++i) EXPECT_EQ(hwPhysRead64(kList + 8 * i), k.list[i]);
        // The entry after the last one must still be 0: the driver wrote no more than the transfer
        // needs.
        if (!k.list.empty()) EXPECT_EQ(hwPhysRead64(kList + 8 * k.list.size()), 0u);
    }
}

TEST_F(NvmeHostTest, TheScanSkipsInactiveNamespacesAndRefusesOtherSectorSizesAndMetadata) {
    // Namespace ids count from 1: 1 is usable, 2 has no sectors, 3 has 2^12-byte sectors and 4 has
    // metadata.
    ctrl.namespaces = {{2048, 9, 0}, {0, 9, 0}, {4096, 12, 0}, {2048, 9, 8}};
    NvmeController* c = up();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->namespaceCount, 1u);
    EXPECT_NE(blkFindById(&rec, 1), nullptr);
    for (u32 id : {2u, 3u, 4u}) EXPECT_EQ(blkFindById(&rec, id), nullptr) << id;
    const std::string log = serialText();
    EXPECT_NE(log.find("Namespace 3 of controller 0/4/0 has 4096-byte sectors. Only 512-byte sectors are supported."),
              std::string::npos);
    EXPECT_NE(log.find("Namespace 4 of controller 0/4/0 has 8 bytes of metadata per sector."), std::string::npos);
    // An inactive namespace is skipped without a message; only the refused ones are logged.
    EXPECT_EQ(log.find("Namespace 2 "), std::string::npos);
    // The error is looked up in the history because the bring-up as a whole succeeded.
    EXPECT_NE(errInHistory(145), 0u);
}

TEST_F(NvmeHostTest, OnlyRefusedNamespacesStillBringTheControllerUpWithoutBlockDevices) {
    // The namespace is active but unusable, which is enough to keep the controller, unlike the
    // case with no active namespace at all.
    ctrl.namespaces = {{4096, 12, 0}};
    ASSERT_NE(up(), nullptr);
    EXPECT_EQ(blkFindById(&rec, 1), nullptr);
    EXPECT_NE(errInHistory(145), 0u);
}

TEST_F(NvmeHostTest, NoActiveNamespaceFailsTheBringUp) {
    // Zero sectors marks both as inactive, so there is nothing to attach and the controller is
    // given up.
    ctrl.namespaces = {{0, 9, 0}, {0, 9, 0}};
    EXPECT_EQ(up(), nullptr);
    EXPECT_EQ(nvmeGetControllerList(), nullptr);
    EXPECT_EQ(ctrl.cc & kNvmeCcEnable, 0u);  // disabled before its queues were freed
    EXPECT_EQ(errGetLast(), 145u);
}

TEST_F(NvmeHostTest, SectorsGoThroughQueueOneWithFuaOnWrites) {
    ASSERT_NE(up(), nullptr);
    NvmeNamespace* ns = nvmeFindNamespace(&rec, 1);
    ASSERT_NE(ns, nullptr);
    std::vector<u8> data(3 * 512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 7);
    // The buffer starts in the middle of a page, and its 1536 bytes still fit in the 2048 left
    // there.
    constexpr u64 kBuf = 0x3000800;
    sim().writeBytes(kBuf, data.data(), data.size());
    ASSERT_TRUE(nvmeWriteSectors(ns, 10, 3, kBuf));
    EXPECT_EQ(ctrl.ioCommands.back().opcode, kNvmeCmdWrite);
    // The count is zero-based, so three sectors are sent as 2.
    EXPECT_EQ(ctrl.ioCommands.back().cdw12, 2u | kNvmeRwFua);
    EXPECT_EQ(ctrl.ioCommands.back().nsid, 1u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), ctrl.disk.begin() + 10 * 512));
    std::vector<u8> back(3 * 512);
    // The target is cleared first, so the match below can only come from the read.
    sim().writeBytes(0x3100000, std::vector<u8>(3 * 512, 0).data(), 3 * 512);
    ASSERT_TRUE(nvmeReadSectors(ns, 10, 3, 0x3100000));
    sim().readBytes(0x3100000, back.data(), back.size());
    EXPECT_EQ(back, data);
    // Sector 2047 is the last one; two sectors from there would end at 2049 of 2048.
    EXPECT_FALSE(nvmeReadSectors(ns, 2047, 2, 0x3100000));  // past the namespace
}

TEST_F(NvmeHostTest, ATimedOutCommandIsAbortedAndItsLateCompletionIsNotTakenByTheNextCommand) {
    ASSERT_NE(up(), nullptr);
    NvmeController* c = nvmeFindController(&rec);
    NvmeNamespace* ns = nvmeFindNamespace(&rec, 1);
    // The device takes the read but posts no completion, so the driver has to run into its
    // timeout.
    ctrl.holdIo = {kNvmeCmdRead};
    EXPECT_FALSE(nvmeReadSectors(ns, 0, 1, 0x3000000));
    EXPECT_EQ(ctrl.aborts, 1u);
    // The late success arrives; the next command fails on the device.
    ctrl.holdIo.clear();
    // The old command's completion, with status success, now sits in the queue ahead of whatever
    // the next command posts.
    ctrl.releaseHeld();
    // Two sectors are left. The namespace still reports 2048, so the driver sends the read of LBA
    // 5 and the device fails it. A driver that took the late success as the answer would return
    // true here.
    ctrl.disk.resize(1024);  // LBA 5 is now out of the device's range
    EXPECT_FALSE(nvmeReadSectors(ns, 5, 1, 0x3000000));
    EXPECT_EQ(c->io.lateDropped, 1u);
    // LBA 1 ends exactly at the 1024 bytes left, so it succeeds, which shows that the queue is in
    // step again after the dropped entry.
    EXPECT_TRUE(nvmeReadSectors(ns, 1, 1, 0x3000000));
}

TEST_F(NvmeHostTest, ABlockRequestIsSplitAtTheLargestTransferWithOneCommandIdPerChunk) {
    ASSERT_NE(up(), nullptr);
    NvmeNamespace* ns = nvmeFindNamespace(&rec, 1);
    NvmeIoContext* x = nvmeOpenContext(ns, 3, recordDone, &gDoneCalls);
    ASSERT_NE(x, nullptr);
    // Drops the commands recorded so far, so the indexes below count only this request's chunks.
    ctrl.ioCommands.clear();
    NvmeBlockRequest r{};
    r.kind = kNvmeBlockRead;
    r.dataKind = kNvmeDataGuest;
    r.address = kGuestBase;
    r.lba = 0;
    // With 256 sectors per transfer this makes eight commands.
    r.sectors = 2048;  // 1 MB
    r.os = kGuestOs;
    EXPECT_EQ(nvmeExecBlockRequest(x, &r), 1u);
    EXPECT_EQ(gDoneResult, 1u);
    ASSERT_EQ(ctrl.ioCommands.size(), 8u);
    std::vector<u16> cids;
    for (u32 i = 0; i < 8; ++i) {
        const NvmeSqEntry& e = ctrl.ioCommands[i];
        // Chunk 1 starts at LBA 256 and 128 KB further in memory, with a zero-based count of 255.
        EXPECT_EQ(e.cdw10, i * 256u);
        EXPECT_EQ(e.cdw12 & kNvmeRwCountMask, 255u);
        EXPECT_EQ(e.prp1, kGuestBase + kGuestShift + i * 128u * 1024);
        // The upper byte of the command id is the context's number, 3 here, so ids of different
        // contexts can't collide.
        EXPECT_EQ(e.cid / 256u, 3u);
        cids.push_back(e.cid);
    }
    // Sorted first because unique only finds equal neighbours.
    std::sort(cids.begin(), cids.end());
    EXPECT_EQ(std::unique(cids.begin(), cids.end()), cids.end());
    nvmeCloseContext(x);
}

TEST_F(NvmeHostTest, ABlockRequestRefusesGuestMemoryOutsideTheOsAndAZeroScatterLengthIs64K) {
    ASSERT_NE(up(), nullptr);
    NvmeNamespace* ns = nvmeFindNamespace(&rec, 1);
    NvmeIoContext* x = nvmeOpenContext(ns, 1, recordDone, &gDoneCalls);
    ASSERT_NE(x, nullptr);
    NvmeBlockRequest r{};
    r.kind = kNvmeBlockRead;
    r.dataKind = kNvmeDataGuest;
    // The first sector ends exactly at the end of guest memory. Two sectors are 1024 bytes, 512
    // too many, and the whole request is refused before any command is sent.
    r.address = kGuestBase + kGuestSize - 512;  // the second sector lies outside
    r.sectors = 2;
    r.os = kGuestOs;
    ctrl.ioCommands.clear();
    EXPECT_EQ(nvmeExecBlockRequest(x, &r), 0u);
    EXPECT_TRUE(ctrl.ioCommands.empty());
    EXPECT_NE(serialText().find("/OS/1 NVMe DMA memory is not writable for OS"), std::string::npos);

    // The first segment's length of 0 counts as 65536 bytes. With the 4096 of the second that is
    // 69632 bytes, or 136 sectors, sent as 135.
    const NvmeScatterEntry list[] = {{static_cast<u32>(kGuestBase), 0}, {static_cast<u32>(kGuestBase + 0x20000), 4096}};
    r.dataKind = kNvmeDataScatter;
    r.scatter = list;
    r.scatterCount = 2;
    r.sectors = (65536 + 4096) / 512;
    EXPECT_EQ(nvmeExecBlockRequest(x, &r), 1u);
    ASSERT_EQ(ctrl.ioCommands.size(), 1u);
    EXPECT_EQ(ctrl.ioCommands[0].cdw12 & kNvmeRwCountMask, 135u);
    // 17 pages: PRP2 is a list whose 16th entry is the second segment's page.
    EXPECT_EQ(hwPhysRead64(ctrl.ioCommands[0].prp2 + 15 * 8), kGuestBase + 0x20000 + kGuestShift);
    nvmeCloseContext(x);
}

TEST_F(NvmeHostTest, ATimedOutChunkIsAbortedAndItsLateCompletionIsMatchedByItsCommandId) {
    ASSERT_NE(up(), nullptr);
    NvmeNamespace* ns = nvmeFindNamespace(&rec, 1);
    NvmeIoContext* x = nvmeOpenContext(ns, 2, recordDone, &gDoneCalls);
    ASSERT_NE(x, nullptr);
    NvmeBlockRequest r{};
    r.kind = kNvmeBlockRead;
    // A hypervisor buffer, used here at its own address, outside the guest range that testDma
    // accepts.
    r.dataKind = kNvmeDataLinear;
    r.address = 0x3000000;
    r.sectors = 8;
    r.os = kDrvOsHypervisor;
    ctrl.holdIo = {kNvmeCmdRead};
    EXPECT_EQ(nvmeExecBlockRequest(x, &r), 0u);
    EXPECT_EQ(ctrl.aborts, 1u);
    // Kept so that the next request's id can be compared with it.
    const u16 lateCid = ctrl.ioCommands.back().cid;
    // The late completion comes while the next request is in flight.
    ctrl.holdIo.clear();
    ctrl.releaseHeld();
    EXPECT_EQ(nvmeExecBlockRequest(x, &r), 1u);
    // The late completion carries the old id. If the new command had the same one, it would be
    // finished by the wrong completion.
    EXPECT_NE(ctrl.ioCommands.back().cid, lateCid);
    EXPECT_EQ(x->lateDropped, 1u);
    // The dropped completion must not change the count of commands in flight, which is back at
    // zero.
    EXPECT_EQ(x->outstanding, 0u);
    nvmeCloseContext(x);
}

TEST_F(NvmeHostTest, AGuestCommandIsRebuiltWithTheNamespaceAndTranslatedPrps) {
    ASSERT_NE(up(), nullptr);
    NvmeNamespace* ns = nvmeFindNamespace(&rec, 1);
    // The completion queue comes first, because the submission queue below names it by the guest's
    // CQ id, 1.
    NvmeHostCq* cq = nvmeCreateHostCq(ns, kGuestOs, 0, 1, false);
    ASSERT_NE(cq, nullptr);
    NvmeHostSq* sq = nvmeCreateHostSq(ns, kGuestOs, 0, 1, 1);
    ASSERT_NE(sq, nullptr);
    // The guest fills in fields that it doesn't control: the wrong namespace, flags, a metadata
    // pointer and reserved bits. The device must see none of them, while the command id is passed
    // on for the guest to match.
    NvmeSqEntry g{};
    g.opcode = kNvmeCmdRead;
    g.flags = 0xC3;  // fused, SGL
    g.cid = 0x1234;
    g.nsid = 7;
    g.mptr = kGuestBase;
    // 8 sectors are 4096 bytes: 2048 in this page from offset 0x800 and 2048 in the page of PRP2.
    g.prp1 = kGuestBase + 0x800;
    g.prp2 = kGuestBase + 0x1000;
    g.cdw12 = 7 | kNvmeRwFua | 0x00FF0000;  // 4 KB; reserved bits set
    ctrl.ioCommands.clear();
    // 1 means the command has completed; a submission that waits for an interrupt returns 2.
    EXPECT_EQ(nvmeSubmitGuestCommand(ns, sq, &g, kGuestOs), 1u);
    ASSERT_EQ(ctrl.ioCommands.size(), 1u);
    const NvmeSqEntry& e = ctrl.ioCommands[0];
    EXPECT_EQ(e.nsid, 1u);
    EXPECT_EQ(e.flags, 0u);
    EXPECT_EQ(e.mptr, 0u);
    EXPECT_EQ(e.cid, 0x1234u);
    EXPECT_EQ(e.prp1, kGuestBase + 0x800 + kGuestShift);
    EXPECT_EQ(e.prp2, kGuestBase + 0x1000 + kGuestShift);
    EXPECT_EQ(e.cdw12, 7u | kNvmeRwFua);

    g.opcode = 0x05;  // compare
    EXPECT_EQ(nvmeSubmitGuestCommand(ns, sq, &g, kGuestOs), 0u);
    g.opcode = kNvmeCmdRead;
    // testDma ignores the OS number, so this refusal comes from the check against the queue's
    // owner.
    EXPECT_EQ(nvmeSubmitGuestCommand(ns, sq, &g, kGuestOs + 1), 0u);  // not the queue's owner
    // 2047 + 8 is 2055, past the 2048 sectors of the namespace.
    g.cdw10 = 2047;                                                   // eight sectors from the last one
    EXPECT_EQ(nvmeSubmitGuestCommand(ns, sq, &g, kGuestOs), 0u);
    // The LBA is put back to a valid one, so the address alone is the reason for the next refusal.
    g.cdw10 = 0;
    g.opcode = kNvmeCmdRead;
    g.prp1 = kGuestBase + kGuestSize;  // not the OS's
    EXPECT_EQ(nvmeSubmitGuestCommand(ns, sq, &g, kGuestOs), 0u);
    // Still the one command from the start: none of the refused ones reached the device.
    EXPECT_EQ(ctrl.ioCommands.size(), 1u);
}

TEST_F(NvmeHostTest, DsmRangesAreCopiedAndTheDeviceReadsTheCopy) {
    ASSERT_NE(up(), nullptr);
    NvmeNamespace* ns = nvmeFindNamespace(&rec, 1);
    NvmeHostCq* cq = nvmeCreateHostCq(ns, kGuestOs, 0, 1, false);
    NvmeHostSq* sq = nvmeCreateHostSq(ns, kGuestOs, 0, 1, 1);
    ASSERT_NE(sq, nullptr);
    ASSERT_NE(cq, nullptr);
    // The second entry has an LBA far outside the namespace but a length of 0, so it must not make
    // the command fail.
    const NvmeDsmRange ranges[2] = {{0, 16, 100}, {0, 0, 0xFFFFFFFFFFull}};  // an empty entry is not checked
    // Written at the translated address, which is where the driver finds the guest's page.
    sim().writeBytes(kGuestBase + kGuestShift, ranges, sizeof ranges);
    NvmeSqEntry g{};
    g.opcode = kNvmeCmdDsm;
    g.prp1 = kGuestBase;
    // The number of ranges is zero-based, so this is two.
    g.cdw10 = 1;
    g.cdw11 = 4;  // deallocate
    ctrl.ioCommands.clear();
    EXPECT_EQ(nvmeSubmitGuestCommand(ns, sq, &g, kGuestOs), 1u);
    ASSERT_EQ(ctrl.ioCommands.size(), 1u);
    const u64 copy = ctrl.ioCommands[0].prp1;
    // The device must not be pointed at the guest's own page: the guest could change the ranges
    // there after they were checked.
    EXPECT_NE(copy, kGuestBase + kGuestShift);
    NvmeDsmRange seen{};
    sim().readBytes(copy, &seen, sizeof seen);
    EXPECT_EQ(seen.lba, 100u);
    EXPECT_EQ(seen.blocks, 16u);
    // 2040 + 16 is 2056, past the 2048 sectors. Only the first entry is overwritten; the empty one
    // behind it stays, so the refusal is due to this range.
    const NvmeDsmRange outside = {0, 16, 2040};  // past the namespace
    sim().writeBytes(kGuestBase + kGuestShift, &outside, sizeof outside);
    EXPECT_EQ(nvmeSubmitGuestCommand(ns, sq, &g, kGuestOs), 0u);
}

TEST_F(NvmeHostTest, AFullHostQueueTakesNoCommandUntilCompletionsMoveItsHead) {
    ASSERT_NE(up(), nullptr);
    NvmeNamespace* ns = nvmeFindNamespace(&rec, 1);
    NvmeHostCq* cq = nvmeCreateHostCq(ns, kGuestOs, 0, 1, false);
    NvmeHostSq* sq = nvmeCreateHostSq(ns, kGuestOs, 0, 1, 1);
    ASSERT_NE(sq, nullptr);
    // Keeps the submit call from waiting for the completion itself, so commands pile up in the
    // queue.
    cq->interrupt.active = 1;  // completions come by interrupt: submissions stay pending
    u32 taken = 0;
    std::vector<u16> completed;
    cq->user = &completed;
    // A lambda without captures; the vector reaches it through the user pointer and must outlive
    // the queue's use of it.
    cq->completion = [](void* user, u16 cid, u8, u32) { static_cast<std::vector<u16>*>(user)->push_back(cid); };
    // Held flushes post no completion, so the driver never learns of a moved head and the queue
    // fills up.
    ctrl.holdIo = {kNvmeCmdFlush};
    NvmeSqEntry g{};
    g.opcode = kNvmeCmdFlush;
    // The bound only ends the loop if the queue never reports full.
    for (u32 i = 0; i < 200; ++i) {
        g.cid = static_cast<u16>(i);
        const u32 r = nvmeSubmitGuestCommand(ns, sq, &g, kGuestOs);
        if (r != 2) {
            EXPECT_EQ(r, kNvmeSubmitFull);
            break;
        }
        ++taken;
    }
    // A ring with equal head and tail is empty, so filling the last slot would make a full queue
    // look like an empty one.
    EXPECT_EQ(taken, sq->sizeMinus1);  // one slot stays empty
    // Every command taken has also reached the controller; none waits behind a missing doorbell.
    EXPECT_EQ(ctrl.heldCount(), taken);
    g.cid = 999;
    EXPECT_EQ(nvmeSubmitGuestCommand(ns, sq, &g, kGuestOs), kNvmeSubmitFull);
    ctrl.holdIo.clear();
    ctrl.releaseHeld();
    // One call takes all waiting completions, and the SQ head they carry frees the slots.
    EXPECT_EQ(nvmeOnQueueInterrupt(cq, 0), taken);
    EXPECT_EQ(completed.size(), taken);
    // There is room again. The result is 2 because the completion still waits for an interrupt.
    EXPECT_EQ(nvmeSubmitGuestCommand(ns, sq, &g, kGuestOs), 2u);
    cq->interrupt.active = 0;  // nothing was routed
}

TEST_F(NvmeHostTest, QueueRecordsComeFromThePoolAndACqInUseIsNotDeleted) {
    ASSERT_NE(up(), nullptr);
    NvmeNamespace* ns = nvmeFindNamespace(&rec, 1);
    NvmeHostCq* cq = nvmeCreateHostCq(ns, kGuestOs, 0, 1, false);
    ASSERT_NE(cq, nullptr);
    // The guest CQ id has to name a queue that this OS already has.
    EXPECT_EQ(nvmeCreateHostSq(ns, kGuestOs, 0, 1, 9), nullptr);  // no such guest CQ
    NvmeHostSq* sq = nvmeCreateHostSq(ns, kGuestOs, 0, 1, 1);
    ASSERT_NE(sq, nullptr);
    EXPECT_EQ(sq->cq, cq);
    EXPECT_FALSE(nvmeReleaseHostCq(ns, cq));  // an SQ still completes into it
    EXPECT_EQ(cq->inUse, 1u);
    // The fake answers with an error and keeps its queue.
    ctrl.failAdminOpcode = kNvmeAdminDeleteSq;
    EXPECT_FALSE(nvmeReleaseHostSq(ns, sq));
    // Giving the record back to the pool now could hand out a queue that the controller still
    // reads from.
    EXPECT_EQ(sq->inUse, 1u);  // the controller still runs it
    ctrl.failAdminOpcode = 0xFF;
    // Released in this order because a completion queue can only go once no submission queue uses
    // it.
    EXPECT_TRUE(nvmeReleaseHostSq(ns, sq));
    EXPECT_TRUE(nvmeReleaseHostCq(ns, cq));
}

TEST_F(NvmeHostTest, ShutdownDeletesLentQueuesAndWaitsForTheShutdownState) {
    ASSERT_NE(up(), nullptr);
    NvmeNamespace* ns = nvmeFindNamespace(&rec, 1);
    // Ids 1 and 2 are taken by the bring-up, so the lent queue is number 3 on the controller.
    ASSERT_NE(nvmeCreateHostCq(ns, kGuestOs, 0, 1, false), nullptr);
    EXPECT_TRUE(nvmeShutdown(ns));
    // A normal shutdown is requested in CC. The fake sets the finished state in the same write, so
    // the wait ends at once.
    EXPECT_EQ(ctrl.cc & kNvmeCcShnMask, kNvmeCcShnNormal);
    EXPECT_EQ(ctrl.cqs.count(3), 0u);
    EXPECT_EQ(nvmeFindController(&rec)->ready, 0u);
}

TEST_F(NvmeHostTest, TheHostMemoryBufferIsCutTo128MbAndARequirementAboveItIsLogged) {
    // Counted in 4 KB units: 40960 * 4 KB = 160 MB.
    ctrl.hmpre = 40960;
    ctrl.hmmin = 40960;  // 160 MB
    NvmeController* c = up();
    ASSERT_NE(c, nullptr);
    // No buffer is used at all, since the largest one supported would still be below the
    // controller's minimum.
    EXPECT_EQ(c->hmbSize, 0u);
    EXPECT_NE(serialText().find("requires 160MB of HMB. A maximum of 128MB is supported."), std::string::npos);
    NvmeControllerInfo info{};
    u8 id[4096] = {};
    // 65536 * 4 KB is 256 MB, with a minimum of 0. Here the wish is simply cut to the maximum, as
    // the controller can do with less.
    const u32 pages = 65536;
    memcpy(id + kNvmeIdCtrlHmpre, &pages, 4);
    nvmeParseController(id, 0, &info);
    EXPECT_EQ(info.hmbPreferred, kNvmeHmbMaxBytes);
}

}  // namespace
