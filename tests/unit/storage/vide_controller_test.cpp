// The virtual IDE controller at port level, against fake drive devices whose
// dispatcher finishes requests at once or leaves them in hardware: reset
// signatures, PIO, DMA and the bus master, PRD tables read through the
// OS's view, stops during I/O, late interrupts and where interrupts go.
#include "storage/vide/vide_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "config/registry.h"
#include "kernel/partition.h"
#include "storage/ata_device.h"
#include "storage/drive_config.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/kit/kit_cpu.h"

namespace {

constexpr u16 kOs = 1;
constexpr u8 kOsCpu = 2;  // the OS's boot CPU and the channel's CPU
constexpr u8 kOtherOsCpu = 5;
constexpr u16 kStorageCpu = 1;
constexpr u16 kBm = 0xC000;
constexpr u32 kOsType = kOsCpu;  // the OS's memory is typed by its boot CPU
constexpr u64 kMb = 0x100000;
constexpr u64 kOwnBase = kMb;
constexpr u64 kOwnSize = 8 * kMb;
constexpr u64 kForeign = 32 * kMb;  // another OS's memory
constexpr u32 kPrd = 0x200000;      // the guest's PRD table
constexpr u32 kData = 0x300000;     // the guest's data pages
constexpr u8 kVector = 0x5E;
constexpr u8 kCmdWriteSectors = 0x30;
constexpr u8 kCmdReadSectors = 0x20;
constexpr u8 kCmdReadDma = 0xC8;

class VideTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        kittest::currentApicId = kOsCpu;
        regRelease();
        ASSERT_TRUE(regCreate());
        // videAttach takes the bus master base from this key of the OS's boot CPU and returns null
        // without it.
        ASSERT_NE(regWriteDword("/_CORE/02", kVideDmaKey, kBm), -1);
        partitionReset();
        partitionAddOs(&os);
        ASSERT_EQ(ataInitRequestPool(2, 2), 0u);
        ataSetStorageCpuKick(nullptr);
        videResetForTests();
        the = this;
        // Both ranges are in the list the view walks, but only kOsType is added as an owner type.
        // The second range therefore exists as memory and is still outside the OS's view.
        nodes[0] = {nullptr, nullptr, nullptr, kOwnBase, kOwnSize, kOsType, kMemNoGuestAddress};
        nodes[1] = {nullptr, nullptr, nullptr, kForeign, kMb, kOtherOsCpu, kMemNoGuestAddress};
        nodes[0].next = &nodes[1];
        nodes[1].prev = &nodes[0];
        gmInit(&view, nodes);
        ASSERT_EQ(gmAddOwnerType(&view, kOsType), 0u);
        for (u32 i = 0; i < 4; ++i) {
            // Zeroed heap memory, released with free() in TearDown once the controller has been
            // detached.
            devs[i] = static_cast<AtaDev*>(calloc(1, sizeof(AtaDev)));
            ataDevQueueInit(devs[i], kOsCpu, dispatch);
            drives[i] = DriveRecord{};
            drives[i].ataDevice = devs[i];
            drives[i].owner = kOs;
            // With raw access the controller accepts the DMA reads of these tests itself. The test
            // of a refused read clears this and lowers the capacity.
            drives[i].rawAccess = 1;
            drives[i].capacity = 1u << 20;
            drives[i].number = i;
        }
        VideHooks h{};
        // Only drives marked present are found. By default that is drive 0, the primary master, so
        // the slave and the whole secondary channel are empty.
        h.findOsDrive = [](u32 osNumber, u32 n) -> DriveRecord* {
            return osNumber == kOs && n < 4 && the->present[n] ? &the->drives[n] : nullptr;
        };
        h.viewOf = [](u16 osNumber) -> const GuestMemory* { return osNumber == kOs ? &the->view : nullptr; };
        // Interrupts are recorded instead of sent, and 0 reports success.
        h.sendIpi = [](u32 apic, u8 vector) {
            the->ipis.push_back({apic, vector});
            return 0u;
        };
        // CPU 2 belongs to the OS under test and CPU 5 to OS 2. Any other CPU, such as 9 in the
        // interrupt test, belongs to nobody.
        h.osOfCpu = [](u32 apic) -> u32 { return apic == kOsCpu ? kOs : (apic == kOtherOsCpu ? 2u : 0xFFFFu); };
        videSetHooks(&h);
        ataSetGuestViews(h.viewOf);
        // IRQ 14 to vector 0x5E at the OS's own CPU; IRQ 15 the same.
        setEntry(0, kVector, kOsCpu);
        setEntry(1, kVector + 1, kOsCpu);
    }
    void TearDown() override {
        // The controller goes first, while its hooks, drives and devices still exist. A test that
        // detached it itself leaves vide null.
        if (vide != nullptr) videDetach(kOsCpu, vide);
        videResetForTests();
        ataSetGuestViews(nullptr);
        for (AtaDev* d : devs) free(d);
        regRelease();
        partitionReset();
        the = nullptr;
    }

    // A routing entry is two words: vector and flags in the first, the destination CPU in the
    // second. Channel 0 uses irq[0] and irq[1], channel 1 uses irq[2] and irq[3].
    void setEntry(u32 channel, u8 vector, u8 dest, u32 extra = 0) {
        irq[channel * 2] = vector | extra;
        irq[channel * 2 + 1] = static_cast<u32>(dest) << kVideRteDestShift;
    }
    void attach() {
        vide = videAttach(kOsCpu, kOs, nullptr, nullptr);
        ASSERT_NE(vide, nullptr);
        // The order is the first words of both channels, then their second words. The controller
        // is given addresses, not values, so a setEntry after attach() still takes effect on the
        // next interrupt.
        const u64 words[4] = {reinterpret_cast<uintptr_t>(&irq[0]), reinterpret_cast<uintptr_t>(&irq[2]),
                              reinterpret_cast<uintptr_t>(&irq[1]), reinterpret_cast<uintptr_t>(&irq[3])};
        videSetIrqRouting(vide, kOsCpu, words);
    }

    // The fake device: "at once" finishes the request (a write lands in
    // disk, a read fills the buffer with 0xA5); otherwise it stays in
    // hardware until complete() plays the port's interrupt.
    static u32 dispatch(AtaDevQueue* q) {
        AtaRequest* r = ataTakeNext(q);
        if (r == nullptr) return kAtaDispatchIdle;
        // The request is copied, because the record goes back to the pool on completion while the
        // tests still look at its fields.
        the->seen.push_back(*r);
        if (!the->atOnce) {
            the->irqFn = r->irqComplete;
            the->irqArg = r->irqArgument;
            __atomic_store_n(&r->state, kAtaStateInHardware, __ATOMIC_RELEASE);
            return kAtaDispatchInHardware;
        }
        // Only transfers through the controller's linear buffer move bytes. For a PRD transfer the
        // fake leaves guest memory alone, so those tests check the command and the registers, not
        // the data.
        if (r->cmd.dataKind == kAtaDataHvLinear) {
            auto* buffer = reinterpret_cast<u8*>(static_cast<uintptr_t>(r->cmd.linearAddress));
            if (ataIsWriteCommand(r->cmd.command)) the->disk.assign(buffer, buffer + r->cmd.byteCount);
            else memset(buffer, 0xA5, r->cmd.byteCount);
        }
        r->status = kAtaStatusReady;
        __atomic_store_n(&r->state, kAtaStateDone, __ATOMIC_RELEASE);
        ataFinishActive(q, false);
        return kAtaStateDone;
    }
    // Calls the callback saved by the latest dispatch, on the calling thread. The saved pair is
    // not cleared afterwards.
    void complete(u32 pxis = 1) {
        ASSERT_NE(irqFn, nullptr);
        irqFn(irqArg, pxis, 0, 0);
    }

    void out(u16 port, u32 value, u32 size = 1) { videWritePort(kOsCpu, vide, port, size, value); }
    u32 in(u16 port, u32 size = 1) { return videReadPort(kOsCpu, vide, port, size); }
    void bmOut(u16 offset, u32 value, u32 size = 1) {
        videBusMasterAccess(kOsCpu, vide, static_cast<u16>(kBm + offset), size, value);
    }
    u32 bmIn(u16 offset, u32 size = 1) { return videBusMasterRead(vide, static_cast<u16>(kBm + offset), size); }
    // A 28-bit command on the primary master.
    void command(u8 code, u32 lba, u8 count) {
        // Device register: 0xE0 selects the master in LBA mode, and the low four bits carry LBA
        // bits 24 to 27. For LBA 0x123456 the writes are 0xE0, the count, 0x56, 0x34 and 0x12. The
        // command code comes last, because writing it starts the command with whatever the other
        // registers hold.
        out(0x1F6, 0xE0 | ((lba >> 24) & 0xF));
        out(0x1F2, count);
        out(0x1F3, lba & 0xFF);
        out(0x1F4, (lba >> 8) & 0xFF);
        out(0x1F5, (lba >> 16) & 0xFF);
        out(0x1F7, code);
    }
    // Writes to the machine's memory without going through the OS's view, so a table can also be
    // placed in memory the OS does not own.
    void putPrds(u64 at, const std::vector<IdePrdEntry>& entries) {
        sim().writeBytes(at, entries.data(), entries.size() * sizeof(IdePrdEntry));
    }
    // Requests taken from the pool and not yet returned; 0 at the end of a test means that none
    // leaked.
    u32 poolUsed() const { return ataPoolSize() - ataPoolFree(); }

    // The running test. The dispatcher and the hooks are plain function pointers without a context
    // argument, so they reach the fixture through this.
    static inline VideTest* the = nullptr;
    kittest::ThreadCpus cpus;
    PartitionOs os{kOs, kOsCpu, 0, nullptr};
    MemRange nodes[2]{};
    GuestMemory view{};
    AtaDev* devs[4]{};
    DriveRecord drives[4]{};
    bool present[4] = {true, false, false, false};
    u32 irq[4]{};
    VideController* vide = nullptr;
    bool atOnce = true;
    std::vector<AtaRequest> seen;
    std::vector<u8> disk;
    AtaIrqCompleteFn irqFn = nullptr;
    void* irqArg = nullptr;
    struct Ipi {
        u32 apic;
        u8 vector;
    };
    std::vector<Ipi> ipis;
};

IdePrdEntry prd(u32 address, u16 count, bool last = false) {
    return {address, count, static_cast<u16>(last ? kIdePrdEndOfTable : 0)};
}

TEST_F(VideTest, NoControllerWithoutItsBusMasterBase) {
    ASSERT_TRUE(regDeleteKey("/_CORE/02", kVideDmaKey));
    EXPECT_EQ(videAttach(kOsCpu, kOs, nullptr, nullptr), nullptr);
}

TEST_F(VideTest, EveryCpuOfTheOsSharesOneController) {
    attach();
    // CPU 3 joins the controller that kOsCpu created. Its attach is paired with a detach of its
    // own below, because TearDown detaches only for kOsCpu.
    VideController* again = videAttach(3, kOs, nullptr, nullptr);
    EXPECT_EQ(again, vide);
    EXPECT_EQ(videGetBusMasterBase(vide), kBm);
    videDetach(3, again);
}

TEST_F(VideTest, ResetSignaturesOfPresentAbsentAndPacketDrives) {
    // Drives are set up before attach(), which decides there which ones it leaves out and logs it.
    present[1] = true;
    devs[1]->atapi = 1;  // left out: the OS's drive 2
    attach();
    EXPECT_NE(serialText().find("Drive 2 access by RTOS is not supported. No disk drive."), std::string::npos);
    const struct {
        const char* what;
        u16 base;
        u8 device;
        u8 status, error, count, lbaLow, lbaMid, lbaHigh;
    } cases[] = {
        {"ATA master", 0x1F0, 0xA0, 0x50, 0x01, 0x01, 0x01, 0x00, 0x00},
        {"packet slave left out", 0x1F0, 0xB0, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF},
        {"channel without drives", 0x170, 0xA0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    };
    for (const auto& c : cases) {
        // The device is selected first, since the task file registers read afterwards answer for
        // the selected drive.
        out(static_cast<u16>(c.base + 6), c.device);
        EXPECT_EQ(in(static_cast<u16>(c.base + 7)), c.status) << c.what;
        EXPECT_EQ(in(static_cast<u16>(c.base + 1)), c.error) << c.what;
        EXPECT_EQ(in(static_cast<u16>(c.base + 2)), c.count) << c.what;
        EXPECT_EQ(in(static_cast<u16>(c.base + 3)), c.lbaLow) << c.what;
        EXPECT_EQ(in(static_cast<u16>(c.base + 4)), c.lbaMid) << c.what;
        EXPECT_EQ(in(static_cast<u16>(c.base + 5)), c.lbaHigh) << c.what;
    }
    // SRST: busy while set, the signature again once cleared.
    out(0x1F6, 0xA0);
    // The 7 is there to be overwritten: reading 1 again after the reset shows that the signature
    // was loaded anew.
    out(0x1F2, 7);
    out(0x3F6, kVideControlSrst);
    EXPECT_EQ(in(0x3F6), kVideStatusInReset);
    out(0x3F6, 0);
    EXPECT_EQ(in(0x1F7), 0x50u);
    EXPECT_EQ(in(0x1F2), 1u);
    EXPECT_EQ(in(0x1F3), 1u);
    EXPECT_EQ(in(0x1F7, 2), 0xFFFFFFFFu) << "only byte reads of the registers";
}

TEST_F(VideTest, TwoSectorPioWriteWaitsForItsDataThenRunsWithAnInterrupt) {
    attach();
    command(kCmdWriteSectors, 100, 2);
    EXPECT_EQ(in(0x1F7) & kVideStatusDrq, kVideStatusDrq);
    EXPECT_TRUE(seen.empty()) << "nothing reaches the device before the data";
    std::vector<u8> data(1024);
    for (u32 i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 7);
    // The first sector goes out as 256 words with the lower byte first. Bytes 0 and 1 are 0x00 and
    // 0x07, so the first word is 0x0700.
    for (u32 i = 0; i < 512; i += 2) out(0x1F0, data[i] | data[i + 1] << 8, 2);
    EXPECT_EQ(ipis.size(), 1u) << "the next sector's interrupt";
    // The second sector goes out as 128 double words. The last of them completes the 1024 bytes,
    // and only then is the request sent; its completion raises the second interrupt.
    for (u32 i = 512; i < 1024; i += 4) {
        u32 v = 0;
        memcpy(&v, &data[i], 4);
        out(0x1F0, v, 4);
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].cmd.command, kCmdWriteSectors);
    EXPECT_EQ(seen[0].cmd.lba, 100u);
    EXPECT_EQ(seen[0].cmd.sectorCount, 2u);
    EXPECT_EQ(seen[0].cmd.byteCount, 1024u);
    EXPECT_EQ(seen[0].cmd.dataKind, kAtaDataHvLinear);
    EXPECT_EQ(seen[0].osNumber, kOs);
    EXPECT_EQ(disk, data);
    EXPECT_EQ(in(0x1F7), 0x50u);
    ASSERT_EQ(ipis.size(), 2u);
    EXPECT_EQ(ipis[1].apic, kOsCpu);
    EXPECT_EQ(ipis[1].vector, kVector);
    EXPECT_EQ(poolUsed(), 0u);
}

TEST_F(VideTest, PioReadHandsTheSectorsOutThroughTheDataPort) {
    attach();
    command(kCmdReadSectors, 5, 1);
    // 0x58 is the ready status 0x50 with DRQ, 0x08, added: a sector is waiting. Reading all 512
    // bytes as 128 double words takes DRQ away again.
    EXPECT_EQ(in(0x1F7), 0x58u);
    u32 words = 0;
    for (u32 i = 0; i < 128; ++i) words += in(0x1F0, 4) == 0xA5A5A5A5u ? 1 : 0;
    EXPECT_EQ(words, 128u);
    EXPECT_EQ(in(0x1F7), 0x50u);
    EXPECT_EQ(in(0x1F0, 2), 0u) << "nothing past the transfer";
}

TEST_F(VideTest, PioTransferLargerThanTheBufferIsAborted) {
    attach();
    // READ SECTORS EXT with a count of 0: 65 536 sectors.
    out(0x1F6, 0xE0);
    // A 48-bit command takes the high byte of its count from the earlier of two writes and the low
    // byte from the later one. Both are 0 here, which asks for 32 MB.
    out(0x1F2, 0);
    out(0x1F2, 0);
    out(0x1F7, 0x24);
    EXPECT_EQ(in(0x1F7), kVideStatusAborted);
    EXPECT_EQ(in(0x1F1) & kVideErrorAbort, kVideErrorAbort);
    EXPECT_TRUE(seen.empty());
}

TEST_F(VideTest, DmaWaitsForTheBusMasterStartAndCompletesByInterrupt) {
    attach();
    atOnce = false;
    // Two entries of 512 bytes on separate pages add up to exactly the two sectors of the command;
    // the second carries the end mark.
    putPrds(kPrd, {prd(kData, 512), prd(kData + 0x1000, 512, true)});
    bmOut(kVideBmPrdAddress, kPrd, 4);
    EXPECT_EQ(bmIn(kVideBmPrdAddress, 4), kPrd);
    command(kCmdReadDma, 0x123456, 2);
    EXPECT_TRUE(seen.empty()) << "waits for the bus master";
    bmOut(kVideBmCommand, kVideBmStart | kVideBmDirection);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].cmd.dataKind, kAtaDataIdePrd);
    EXPECT_EQ(seen[0].cmd.prdCount, 2u);
    // This LBA lies past the 0x100000 sectors of the fixture's drive. With rawAccess set, the
    // capacity does not hold the read back.
    EXPECT_EQ(seen[0].cmd.lba, 0x123456u);
    EXPECT_EQ(seen[0].cmd.byteCount, 1024u);
    EXPECT_EQ(seen[0].readChecked, 1u) << "the controller checked the read itself";
    EXPECT_EQ(bmIn(kVideBmStatus) & kVideBmActive, kVideBmActive);
    EXPECT_EQ(in(0x1F7) & kVideStatusBsy, kVideStatusBsy);
    EXPECT_TRUE(ipis.empty());
    complete();
    // Active drops and the interrupt bit rises in the same completion, so a guest that polls sees
    // the end of the transfer in one read.
    EXPECT_EQ(bmIn(kVideBmStatus) & (kVideBmActive | kVideBmInterrupt), kVideBmInterrupt);
    EXPECT_EQ(in(0x1F7), 0x50u);
    ASSERT_EQ(ipis.size(), 1u);
    EXPECT_EQ(ipis[0].vector, kVector);
    EXPECT_EQ(poolUsed(), 0u);
    bmOut(kVideBmStatus, kVideBmInterrupt);
    EXPECT_EQ(bmIn(kVideBmStatus) & kVideBmInterrupt, 0u) << "write one to clear";
}

TEST_F(VideTest, DmaReadTheOsMayNotMakeWholeRunsThroughTheBufferUnderTheDeviceRule) {
    drives[0].rawAccess = 0;
    drives[0].capacity = 100;  // the read lies past the drive: the rule refuses it
    attach();
    atOnce = false;
    putPrds(kPrd, {prd(kData, 512, true)});
    bmOut(kVideBmPrdAddress, kPrd, 4);
    command(kCmdReadDma, 200, 1);
    bmOut(kVideBmCommand, kVideBmStart | kVideBmDirection);
    ASSERT_EQ(seen.size(), 1u);
    // The controller does not refuse the read itself. It sends it with a linear buffer in place of
    // the guest's pages and with readChecked 0, which leaves the decision to the device.
    EXPECT_EQ(seen[0].cmd.dataKind, kAtaDataHvLinear);
    EXPECT_EQ(seen[0].readChecked, 0u);
    complete(0x40000000);  // the device refused: the port reports an error
    EXPECT_EQ(in(0x1F7), kVideStatusAborted);
    EXPECT_EQ(bmIn(kVideBmStatus) & (kVideBmError | kVideBmInterrupt), kVideBmError | kVideBmInterrupt);
}

TEST_F(VideTest, InvalidScatterGatherListsAreAbortedWithTheirMessage) {
    // Every command asks for two sectors, 1024 bytes. In the first table entry one covers them all
    // and entry two is left over; the second table covers only 512. The third has the right length
    // but lies in another OS's memory.
    const struct {
        const char* what;
        std::vector<IdePrdEntry> table;
        u32 address;
    } cases[] = {
        {"the entry before the last covers it", {prd(kData, 1024), prd(kData + 0x1000, 512, true)}, kPrd},
        {"too short", {prd(kData, 512, true)}, kPrd},
        {"table outside the OS", {prd(kData, 1024, true)}, static_cast<u32>(kForeign)},
    };
    for (const auto& c : cases) {
        // The log starts empty for each case, so the message found below cannot be that of an
        // earlier case.
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        attach();
        putPrds(c.address, c.table);
        bmOut(kVideBmPrdAddress, c.address, 4);
        command(kCmdReadDma, 0, 2);
        bmOut(kVideBmCommand, kVideBmStart);
        EXPECT_TRUE(seen.empty()) << c.what;
        EXPECT_NE(serialText().find("Detected ATA cmd C8h with invalid SG list."), std::string::npos) << c.what;
        EXPECT_EQ(in(0x1F7), kVideStatusAborted) << c.what;
        EXPECT_EQ(bmIn(kVideBmStatus) & (kVideBmError | kVideBmInterrupt | kVideBmActive),
                  kVideBmError | kVideBmInterrupt)
            << c.what;
        EXPECT_EQ(poolUsed(), 0u) << c.what;
        videDetach(kOsCpu, vide);
        // TearDown detaches only when vide is set, so clearing it prevents a second detach after
        // the last case.
        vide = nullptr;
    }
}

TEST_F(VideTest, PrdTablesAreReadEntryByEntryWithinTheOsMemory) {
    IdePrdEntry out[kVidePrdMaxEntries];
    // The OS ends at 0x900000, so this page starts at 0x8FF000. At offset 0xFF0 there are 16 bytes
    // left, room for two entries of 8 bytes. Neither is marked as the last and together they cover
    // 1024 of 2048 bytes, so the reader would have to go on at 0x900000.
    const u64 lastOwnPage = kOwnBase + kOwnSize - 0x1000;
    // Two entries in the OS's last page, the third past its end.
    putPrds(lastOwnPage + 0xFF0, {prd(kData, 512), prd(kData, 512)});
    putPrds(kPrd + 0x100, {prd(kData, 0), prd(kData, 0, true)});  // 0 means 64 KB
    // Every entry covers two bytes and none is marked as the last, so the reader runs out of room
    // long before it reaches the requested size.
    std::vector<IdePrdEntry> noEnd(kVidePrdMaxEntries, prd(kData, 2));
    putPrds(0x400000, noEnd);
    const struct {
        const char* what;
        u32 address, bytes, room, expected;
    } cases[] = {
        {"running out of the OS's memory", static_cast<u32>(lastOwnPage + 0xFF0), 2048, kVidePrdMaxEntries, 0},
        {"64 KB entries", kPrd + 0x100, 0x20000, kVidePrdMaxEntries, 2},
        {"low address bits ignored", kPrd + 0x103, 0x20000, kVidePrdMaxEntries, 2},
        {"no end within the room", 0x400000, 0x10000000, kVidePrdMaxEntries, 0},
        {"more than the room", kPrd + 0x100, 0x20000, 1, 0},
        {"another OS's memory", static_cast<u32>(kForeign), 512, kVidePrdMaxEntries, 0},
        {"nothing to move", kPrd + 0x100, 0, kVidePrdMaxEntries, 0},
    };
    // The result is the number of entries copied, and 0 stands for every kind of refusal. The two
    // 64 KB entries cover 0x20000 bytes and give 2; address 0x103 is read as 0x100 and gives the
    // same.
    for (const auto& c : cases)
        EXPECT_EQ(ataReadIdePrdTable(&view, c.address, c.bytes, out, c.room), c.expected) << c.what;
}

TEST_F(VideTest, BusMasterStopDuringIoCancelsAndTheCompletionReleases) {
    attach();
    atOnce = false;
    putPrds(kPrd, {prd(kData, 512, true)});
    bmOut(kVideBmPrdAddress, kPrd, 4);
    command(kCmdReadDma, 8, 1);
    bmOut(kVideBmCommand, kVideBmStart);
    ASSERT_EQ(seen.size(), 1u);
    // The stop frees the guest's side at once: active and busy drop. The request itself has to
    // stay allocated, because the device may still be working on it until its interrupt comes.
    bmOut(kVideBmCommand, 0);
    EXPECT_EQ(bmIn(kVideBmStatus) & kVideBmActive, 0u);
    EXPECT_EQ(in(0x1F7) & kVideStatusBsy, 0u);
    EXPECT_EQ(poolUsed(), 1u) << "the device still holds the request";
    // A new command while it is out is refused, not sent beside it.
    command(kCmdReadDma, 9, 1);
    bmOut(kVideBmCommand, kVideBmStart);
    EXPECT_EQ(seen.size(), 1u);
    // Everything the refused command left is cleared here and by the reset and ipis.clear() below.
    // What the registers and the IPI list show after complete() is then due to the late completion
    // alone.
    bmOut(kVideBmCommand, 0);
    bmOut(kVideBmStatus, kVideBmError | kVideBmInterrupt);
    out(0x3F6, kVideControlSrst);
    out(0x3F6, 0);
    ipis.clear();
    complete();
    EXPECT_EQ(poolUsed(), 0u) << "released on completion";
    EXPECT_TRUE(ipis.empty()) << "a cancelled request raises nothing";
    EXPECT_EQ(bmIn(kVideBmStatus) & kVideBmInterrupt, 0u);
    EXPECT_EQ(devs[0]->active, nullptr);
    EXPECT_EQ(devs[0]->finished, nullptr);
}

TEST_F(VideTest, LateInterruptNeverCompletesAReusedRequest) {
    attach();
    atOnce = false;
    putPrds(kPrd, {prd(kData, 512, true)});
    bmOut(kVideBmPrdAddress, kPrd, 4);
    command(kCmdReadDma, 8, 1);
    bmOut(kVideBmCommand, kVideBmStart);
    // Kept in locals, because dispatching the second request overwrites irqFn and irqArg with its
    // own values.
    const AtaIrqCompleteFn fn = irqFn;
    void* arg = irqArg;
    complete();
    ASSERT_EQ(poolUsed(), 0u);
    // The record comes back to another OS's request now in hardware on the
    // same device.
    AtaRequest* other = ataAllocRequest(0, 2);
    ASSERT_NE(other, nullptr);
    other->osNumber = 2;
    other->cpu = kOsCpu;
    other->cmd.interruptCompletion = 1;
    ataSubmit(devs[0], other);
    ASSERT_EQ(devs[0]->active, other);
    ipis.clear();
    fn(arg, 1, 0, 0);  // the stale interrupt of the first request
    EXPECT_EQ(devs[0]->active, other) << "another OS's request is not finished";
    EXPECT_EQ(__atomic_load_n(&other->state, __ATOMIC_ACQUIRE), kAtaStateInHardware);
    EXPECT_TRUE(ipis.empty());
    // The controller does not own this request, so the test takes it off the device itself.
    ataFinishActive(devs[0], true);
}

TEST_F(VideTest, InterruptGoesOnlyToACpuOfTheOsThroughAnUnmaskedEntry) {
    const struct {
        const char* what;
        u8 vector, dest;
        u32 extra;
        u8 nIEN;
        bool sent;
    } cases[] = {
        {"own CPU", kVector, kOsCpu, 0, 0, true},
        {"another OS's CPU", kVector, kOtherOsCpu, 0, 0, false},
        {"a CPU of nobody", kVector, 9, 0, 0, false},
        {"masked", kVector, kOsCpu, kVideRteMasked, 0, false},
        {"logical destination", kVector, kOsCpu, kVideRteLogical, 0, false},
        {"vector 0", 0, kOsCpu, 0, 0, false},
        {"an exception vector", 0x0E, kOsCpu, 0, 0, false},
        {"nIEN", kVector, kOsCpu, 0, kVideControlNien, false},
    };
    attach();
    for (const auto& c : cases) {
        // Changes the entry under the attached controller, so each case also checks that routing
        // is read when the interrupt is due and not remembered from attach().
        setEntry(0, c.vector, c.dest, c.extra);
        out(0x3F6, c.nIEN);
        ipis.clear();
        // The fake finishes it at once, so the status is ready in all cases and only the delivery
        // of the interrupt differs.
        command(0xE7, 0, 0);  // FLUSH CACHE: a non-data command
        EXPECT_EQ(in(0x1F7), 0x50u) << c.what;
        // An assertion that ends the test, since the next line indexes the list.
        ASSERT_EQ(ipis.size(), c.sent ? 1u : 0u) << c.what;
        if (c.sent) EXPECT_EQ(ipis[0].apic, c.dest) << c.what;
    }
    // A dropped interrupt is not repeated once the entry is unmasked.
    setEntry(0, kVector, kOsCpu);
    out(0x3F6, 0);
    ipis.clear();
    in(0x1F7);
    EXPECT_TRUE(ipis.empty());
}

// The guest's CPU starts and stops the bus master while the storage CPU
// completes requests from the port's interrupt: every request comes back
// to the pool once, and the device is never left with one.
TEST_F(VideTest, GuestStopsAndStorageCompletionsRaceUnderTheChannelLock) {
    // The devices move to the storage CPU, so the thread below, which takes that CPU's number,
    // runs their dispatcher and completes their requests while this thread plays the guest.
    for (AtaDev* d : devs) d->cpu = kStorageCpu;
    attach();
    atOnce = false;
    putPrds(kPrd, {prd(kData, 512, true)});
    bmOut(kVideBmPrdAddress, kPrd, 4);
    std::atomic<bool> stop{false};
    std::atomic<u32> completions{0};
    std::thread storage([&] {
        kittest::currentApicId = kStorageCpu;
        while (!stop.load()) {
            ataRunDispatcher(devs[0], nullptr);
            // The acquire loads pair with the release store in dispatch(): once the state reads as
            // in hardware, the fields written before it are visible to this thread as well.
            AtaRequest* active = __atomic_load_n(&devs[0]->active, __ATOMIC_ACQUIRE);
            if (active != nullptr && __atomic_load_n(&active->state, __ATOMIC_ACQUIRE) == kAtaStateInHardware) {
                active->irqComplete(active->irqArgument, 1, 0, 0);
                completions.fetch_add(1);
            }
            std::this_thread::yield();
        }
    });
    constexpr u32 kRounds = 2000;
    // The deadline bounds the loop, so a lost completion ends in failed checks instead of a test
    // that hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (u32 i = 0; i < kRounds && std::chrono::steady_clock::now() < deadline; ++i) {
        command(kCmdReadDma, i, 1);
        bmOut(kVideBmCommand, kVideBmStart);
        // Rounds 0, 3, 6 and so on, 667 of 2000, stop right after the start. The stop may come
        // before the request is dispatched, while it is in hardware or after its completion.
        if (i % 3 == 0) bmOut(kVideBmCommand, 0);  // a stop during I/O
        // Wait for the drive before the next command (bounded).
        for (u32 w = 0; w < 100000 && (in(0x1F7) & kVideStatusBsy) != 0; ++w) std::this_thread::yield();
        bmOut(kVideBmCommand, 0);
        bmOut(kVideBmStatus, kVideBmError | kVideBmInterrupt);
    }
    // The storage thread has to keep running while the pool drains, because it is the one that
    // completes cancelled requests still in hardware. Only after that is it told to stop.
    const auto drain = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (poolUsed() != 0 && std::chrono::steady_clock::now() < drain) std::this_thread::yield();
    stop.store(true);
    storage.join();
    EXPECT_EQ(poolUsed(), 0u);
    EXPECT_EQ(devs[0]->active, nullptr);
    EXPECT_EQ(devs[0]->pending, nullptr);
    EXPECT_EQ(devs[0]->finished, nullptr);
    // Shows that the storage thread really completed requests; without it the checks above would
    // also pass if nothing had ever run.
    EXPECT_GT(completions.load(), 0u);
}

}  // namespace
