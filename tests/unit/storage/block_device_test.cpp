// The block layer: the BIOS geometry, the block queue under two CPUs with a
// coalescing storage-CPU interrupt, the storage CPU and its key, the
// hypervisor's transfers through the ATA request layer, the sector-size
// refusal and standby.
#include "storage/block_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "config/registry.h"
#include "cpu/interrupts.h"
#include "kernel/cpu.h"
#include "kernel/lock.h"
#include "kernel/partition.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/kit/kit_cpu.h"
#include "tests/unit/storage/block_fake_disk.h"

namespace {

// The expected values show the order of choices. Up to 1024 cylinders the geometry stays. Above
// that, cylinders are halved while heads double: 7936 / 16 becomes 992 / 128 in three steps. For
// 10000 the same three steps leave 1250, still too many, so the result is 255 heads and 10080000 /
// (255 * 63) = 627 cylinders. The first case gives 1044 that way and is cut to 1024.
TEST(BlockGeometry, BiosGeometryForIdentifyGeometries) {
    struct Case {
        DrvChs identify;
        u64 total;
        DrvChs expected;
    };
    const Case cases[] = {
        {{16383, 16, 63}, 16777216, {1024, 255, 63}},  // beyond what CHS reaches
        {{10000, 16, 63}, 10080000, {627, 255, 63}},
        {{7936, 16, 63}, 8000000, {992, 128, 63}},  // halved until the heads pass 127
        {{2048, 16, 63}, 2064384, {1024, 32, 63}},  // halved once
        {{1000, 16, 63}, 1008000, {1000, 16, 63}},  // as it is
        {{8, 2, 16}, 256, {8, 2, 16}},
        {{4000, 16, 63}, 1000, {1024, 16, 63}},  // more than the disk: only the limit
        {{0, 16, 63}, 1000, {0, 16, 63}},
        {{2000, 16, 0}, 1000, {1024, 16, 0}},  // no sectors per track: never divided by
    };
    for (const Case& c : cases) {
        const DrvChs g = drvBiosGeometryFor(c.identify, c.total);
        // Each message carries the input cylinders and total, because the loop has no other mark
        // for the failing row.
        EXPECT_EQ(g.cylinders, c.expected.cylinders) << c.identify.cylinders << " cylinders, " << c.total;
        EXPECT_EQ(g.heads, c.expected.heads) << c.identify.cylinders << " cylinders, " << c.total;
        EXPECT_EQ(g.sectors, c.expected.sectors) << c.identify.cylinders << " cylinders, " << c.total;
    }
}

// The same drive ends up with two geometries: the INT 13h fields get the translated 627 / 255 /
// 63, while the EDD block keeps what the drive identified as, 10000 cylinders and 16 heads. 10000
// * 16 * 63 is exactly the 10080000 sectors.
TEST(BlockGeometry, TheDriveGetsItsIntThirteenGeometryAndEddBlock) {
    DriveRecord d{};
    d.identifyCylinders = 10000;
    d.identifyHeads = 16;
    d.identifySectorsPerTrack = 63;
    d.totalSectors = 10080000;
    d.sectorSize = 512;
    drvComputeBiosGeometry(&d);
    EXPECT_EQ(d.biosCylinders, 627u);
    EXPECT_EQ(d.biosHeads, 255u);
    EXPECT_EQ(d.biosSectorsPerTrack, 63u);
    EXPECT_EQ(d.chsHeads, 255u);
    EXPECT_EQ(d.chsSectorsPerTrack, 63u);
    EXPECT_EQ(d.edd.size, 26u);
    EXPECT_EQ(d.edd.flags, 2u);
    EXPECT_EQ(d.edd.cylinders, 10000u);
    EXPECT_EQ(d.edd.heads, 16u);
    EXPECT_EQ(d.edd.totalSectors, 10080000u);
    EXPECT_EQ(d.edd.bytesPerSector, 512u);
}

// ---- The storage CPU ---------------------------------------------------------------

class StorageCpuTest : public ::testing::Test {
protected:
    // The fields are the OS number, its boot CPU and whether it is virtualized. OS 1 on CPU 1 is
    // not virtualized; OS 2 on CPU 6 and OS 3 on CPU 9 are.
    PartitionOs os1{1, 1, 0, nullptr}, os2{2, 6, 1, nullptr}, os3{3, 9, 1, nullptr};
    void SetUp() override {
        sim().reset();
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        regRelease();
        // The registry has to exist before a test calls drvInitStorageCpu, which publishes its
        // choice under /DRIVE.
        ASSERT_TRUE(regCreate());
        partitionReset();
        intResetState();
        drvResetForTests();
        blkResetForTests();
    }
    void TearDown() override {
        blkResetForTests();
        intResetState();
        // The tests passed the addresses of this fixture's PartitionOs members, so the partition
        // list is emptied before they go away.
        partitionReset();
        regRelease();
    }
};

// OS 1 comes first but is not virtualized, and OS 3 qualifies but comes later, so CPU 6 is the
// only right answer. The one handler on the chain shows that the storage interrupt is hooked as
// well.
TEST_F(StorageCpuTest, TheFirstVirtualizedOsBootCpuIsPublished) {
    partitionAddOs(&os1);
    partitionAddOs(&os2);
    partitionAddOs(&os3);
    ASSERT_EQ(drvInitStorageCpu(), 0u);
    u32 cpu = 0;
    EXPECT_EQ(regReadDword("/DRIVE", "_dest_cpu", &cpu), 4u);
    EXPECT_EQ(cpu, 6u);
    EXPECT_EQ(drvStorageCpu(), 6u);
    EXPECT_EQ(intChainLength(kDrvStorageIpiVector), 1u);
}

TEST_F(StorageCpuTest, WithoutAVirtualizedOsTheKeyIsFfff) {
    partitionAddOs(&os1);
    // Having no virtualized OS is not an error: initialisation returns 0 and the key is still
    // written, with 0xFFFF in place of a CPU number.
    ASSERT_EQ(drvInitStorageCpu(), 0u);
    u32 cpu = 0;
    EXPECT_EQ(regReadDword("/DRIVE", "_dest_cpu", &cpu), 4u);
    EXPECT_EQ(cpu, 0xFFFFu);
}

TEST_F(StorageCpuTest, ANamespaceOfOtherThan512ByteSectorsIsRefused) {
    PciDevice c{};
    // Only the bus is set, which gives the 3/0/0 in the expected message.
    c.bus = 3;
    EXPECT_EQ(blkRegister(&c, &blkfake::kNvmeOps, nullptr, kBlkKindNvme, 4096), nullptr);
    EXPECT_EQ(errGetLast(), kErrDrvStorage);
    EXPECT_EQ(serialText(),
              "Namespace 1 of controller 3/0/0 has 4096-byte sectors. Only 512-byte sectors are supported.\n");
    // A refused namespace must leave nothing on the list, or later lookups would hand out a device
    // with the wrong sector size.
    EXPECT_EQ(blkGetList(), nullptr);
    // The same controller and operations with 512-byte sectors are accepted, so the refusal above
    // came from the sector size alone.
    BlockDevice* d = blkRegister(&c, &blkfake::kNvmeOps, nullptr, kBlkKindNvme, 512);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->lastLba, blkfake::kSectors - 1u);
    EXPECT_EQ(blkServingCpu(d), 0u) << "no virtualized OS: the registering CPU";
    // Ids start at 1 and positions at 0, so both lookups find the same first namespace.
    EXPECT_EQ(blkFindById(&c, 1), d);
    EXPECT_EQ(blkFindNth(&c, 0), d);
    EXPECT_TRUE(blkUnregister(d));
    EXPECT_EQ(blkFindById(&c, 1), nullptr);
}

// ---- The hypervisor's transfers through the request layer ----------------------------

class HypervisorTransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        drvResetForTests();
        drvViewsResetForTests();
        blkResetForTests();
        ASSERT_EQ(ataInitRequestPool(1, 1), 0u);
        // False picks the ATA back end, so the transfers below pass through the request pool and
        // the device's queue.
        ASSERT_TRUE(disk.setUp(false));
    }
    void TearDown() override {
        disk.tearDown();
        drvResetForTests();
        drvViewsResetForTests();
        blkResetForTests();
        partitionReset();
    }
    blkfake::Disk disk;
};

// Follows the device from 28-bit to 48-bit commands by changing its IDENTIFY data between two
// transfers, then checks that no request is left behind in the pool or on the finished list.
TEST_F(HypervisorTransferTest, CommandsFollowTheDevicesAddressingAndRequestsGoBack) {
    std::vector<u8> buffer(300 * 512);
    // 28-bit: READ DMA; more than one request's worth is split.
    EXPECT_FALSE(drvReadSectors(&disk.drive, 0, 300, buffer.data(), false, kDrvOsHypervisor)) << "past the disk";
    EXPECT_EQ(errGetLast(), kErrDrvStorage);
    // Both records are cleared here, but only the commands are cleared again below, so the retry
    // list covers both transfers.
    blkfake::ataCommands.clear();
    blkfake::ataRetries.clear();
    ASSERT_TRUE(drvReadSectors(&disk.drive, 0, 256, buffer.data(), false, kDrvOsHypervisor));
    // All 256 sectors fit in one READ DMA, so a single 0xC8 is expected.
    EXPECT_EQ(blkfake::ataCommands, (std::vector<u32>{0xC8}));
    EXPECT_EQ(buffer[255 * 512 + 3], blkfake::patternByte(255, 3));
    // Byte 510 is the first byte of the boot signature in sector 0. An OS reading LBA 0 gets a
    // table made for it, but the hypervisor's own number gets the real sector.
    EXPECT_EQ(buffer[510], 0x55) << "the hypervisor reads the disk's own MBR";
    // 48-bit once IDENTIFY word 86 says so.
    blkfake::identify[2 * 86 + 1] = 1u << 2;
    // Byte 2 * 86 + 1 is the high byte of word 86, so bit 2 there is bit 10 of the word, the flag
    // for 48-bit addressing.
    blkfake::ataCommands.clear();
    buffer.assign(buffer.size(), 0x77);
    ASSERT_TRUE(drvReadSectors(&disk.drive, 192, 2, buffer.data(), true, kDrvOsHypervisor));
    // 0x35 is WRITE DMA EXT, the 48-bit write, although LBA 192 would fit in 28 bits: the device's
    // capability decides, not the address.
    EXPECT_EQ(blkfake::ataCommands, (std::vector<u32>{0x35}));
    EXPECT_EQ(blkfake::ataRetries, (std::vector<u8>{1, 1})) << "a transient error is retried, as at start-up";
    EXPECT_EQ(blkfake::image[193 * 512 + 511], 0x77);
    EXPECT_EQ(ataPoolFree(), ataPoolSize()) << "every request back in the pool";
    EXPECT_EQ(disk.ata.queue.finished, nullptr);
}

TEST_F(HypervisorTransferTest, StandbyReachesEveryDisk) {
    drvStandbyAll();
    // 0xE0 is the ATA STANDBY IMMEDIATE command.
    EXPECT_EQ(blkfake::ataCommands, (std::vector<u32>{0xE0}));
    EXPECT_EQ(serialText(), "[/DRIVE/0] is in standby mode.\n");
}

// Shutdown, reset and the storage CPU's stop send every bound disk to
// standby, each once: a second AHCI disk and an NVMe namespace too, but not
// a CD drive or a drive whose device was not found.
TEST_F(HypervisorTransferTest, StandbyGoesOnceToEveryBoundDiskAndNowhereElse) {
    blkfake::FakeAta second{}, optical{};
    ataDevQueueInit(&second.queue, 1, blkfake::ataDispatch);
    ataDevQueueInit(&optical.queue, 1, blkfake::ataDispatch);
    // Static because the shutdown hook is a lambda without captures. The assignment below sets it
    // back to 0 when the test is repeated in one process.
    static u32 shutdowns = 0;
    shutdowns = 0;
    BlkNamespaceOps nvmeOps = blkfake::kNvmeOps;
    nvmeOps.shutdown = [](void*) {
        ++shutdowns;
        return true;
    };
    BlockDevice* ns = blkRegister(&disk.controller, &nvmeOps, nullptr, kBlkKindNvme, 512);
    ASSERT_NE(ns, nullptr);
    // These become drives 1 to 4 next to the fixture's drive 0: a second disk, an optical drive,
    // one left without a device, and the NVMe namespace.
    DriveRecord drives[4]{};
    for (u32 i = 0; i < 4; ++i) {
        drives[i].number = i + 1;
        drives[i].kind = kDrvKindAhci;
        drives[i].controller = &disk.controller;
    }
    drives[0].ataDevice = reinterpret_cast<AtaDev*>(&second);
    drives[1].ataDevice = reinterpret_cast<AtaDev*>(&optical);
    drives[1].optical = 1;
    drives[3].kind = kDrvKindNvme;
    drives[3].isNvme = 1;
    drives[3].nvmeDevice = ns;
    for (DriveRecord& d : drives) drvInsert(&d);

    drvStandbyAll();
    // Two commands for two ATA disks. The namespace is stopped through its shutdown hook and so
    // adds no ATA command.
    EXPECT_EQ(blkfake::ataCommands, (std::vector<u32>{0xE0, 0xE0}));
    EXPECT_EQ(disk.ata.queue.dispatched, 1u);
    EXPECT_EQ(second.queue.dispatched, 1u);
    EXPECT_EQ(optical.queue.dispatched, 0u);
    EXPECT_EQ(shutdowns, 1u);
    // Drives 2 and 3 have no line, so the log does not claim standby for the optical drive or for
    // the one without a device.
    EXPECT_EQ(serialText(),
              "[/DRIVE/0] is in standby mode.\n[/DRIVE/1] is in standby mode.\n[/DRIVE/4] is in standby mode.\n");
    EXPECT_EQ(ataPoolFree(), ataPoolSize());
}

// ---- Two CPUs, one block device --------------------------------------------------------

// The storage CPU (thread A) and another CPU (thread B) submit 10 000 mixed
// requests to one block device: guest requests queued with a kick of the
// storage CPU, whose IPIs coalesce into one pending flag, and (from B) the
// hypervisor's own transfers, which call the namespace directly.
class BlockTwoCpusTest : public ::testing::Test {
protected:
    static constexpr u16 kStorageCpu = 1;
    static constexpr u16 kOtherCpu = 2;
    static constexpr u32 kPerThread = 5000;

    struct Track {
        BlkRequest request;  // first: the namespace gets it back
        // Index into lastSequence. Order is checked separately for each submitting thread, since
        // the order between the two threads is not fixed.
        u32 thread;
        u32 sequence;
        std::atomic<u32> completions{0};
    };

    void SetUp() override {
        sim().reset();
        savedKhz = cpuGetTscFrequency();
        // 1000 kHz makes 1000 ticks a millisecond. With tscStep at 0 the pause hook moves the
        // clock, one tick and 50 real microseconds each time, so simulated time runs far slower
        // than real time and a busy host does not use up a wait's limit early.
        cpuSetTscFrequency(1000);
        sim().tscStep = 0;
        sim().onPause = [] {
            // Both threads can be pausing at once, so the shared counter needs an atomic add.
            __atomic_fetch_add(&sim().tsc, 1, __ATOMIC_SEQ_CST);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        };
        regRelease();
        ASSERT_TRUE(regCreate());
        partitionReset();
        intResetState();
        drvResetForTests();
        blkResetForTests();
        partitionAddOs(&os);
        kittest::currentApicId = kStorageCpu;
        ASSERT_EQ(drvInitStorageCpu(), 0u);
        ASSERT_EQ(drvStorageCpu(), kStorageCpu);
        // Set before the hooks are installed, because they have no captures and reach the fixture
        // only through this pointer.
        the = this;
        drvSetIpiSender([](u32 cpu, u8 vector) {
            if (cpu != kStorageCpu || vector != kDrvStorageIpiVector) the->wrongIpis.fetch_add(1);
            // A store, not a count: several kicks before the storage CPU looks leave a single
            // pending interrupt, so one run of the handler has to cope with all the requests
            // behind it.
            the->ipi.store(1);
            return 0u;
        });
        ops = BlkNamespaceOps{};
        // Reads and writes serve the hypervisor's direct transfers, execute the queued guest
        // requests. All of them count in the same inside counter, so an overlap between the two
        // kinds is noticed too.
        ops.read = [](void*, u64, u32, void*) { return the->enter(); };
        ops.write = [](void*, u64, u32, const void*) { return the->enter(); };
        ops.execute = [](void*, void* owner, BlkRequest* r) { the->execute(owner, r); };
        dev = blkRegister(&controller, &ops, nullptr, kBlkKindNvme, 512);
        ASSERT_NE(dev, nullptr);
    }
    void TearDown() override {
        blkResetForTests();
        intResetState();
        partitionReset();
        regRelease();
        sim().onPause = nullptr;
        sim().reset();
        cpuSetTscFrequency(savedKhz);
        the = nullptr;
    }

    // Inside the namespace: nobody else may be.
    bool enter() {
        // fetch_add returns the count before the increment, so anything but 0 means another caller
        // was already in the namespace.
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        // Staying inside for a while gives the other thread a real chance to enter if the
        // exclusion does not hold.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        inside.fetch_sub(1);
        return true;
    }
    void execute(void* owner, BlkRequest* r) {
        // Valid only because request is the first member of Track.
        auto* t = reinterpret_cast<Track*>(r);
        if (owner != this) ownerFaults.fetch_add(1);
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        u32& last = lastSequence[t->thread];
        // Sequences start at 1 and lastSequence at 0, so each request must be exactly one above
        // the thread's previous one. The stored value then moves to the current number, so one
        // skipped request is not counted again for all those after it.
        if (t->sequence != last + 1) orderFaults.fetch_add(1);
        last = t->sequence;
        t->completions.fetch_add(1);
        inside.fetch_sub(1);
    }
    void serve() {
        // The flag is cleared before the handler runs. A kick that arrives during the handler sets
        // it again and is served next time; clearing it afterwards could lose that kick.
        if (ipi.exchange(0) != 0) drvStorageIpiHandler();
    }

    void submitAll(u32 thread) {
        kittest::currentApicId = thread == 0 ? kStorageCpu : kOtherCpu;
        u32 sequence = 0;
        // A fixed seed for each thread gives the same mix of requests on each run; only the
        // interleaving changes.
        u32 seed = 777 + thread;
        u8 buffer[512];
        for (u32 i = 0; i < kPerThread; ++i) {
            seed = seed * 1103515245 + 12345;
            // Takes higher bits because the low bits of this generator repeat after a few steps.
            // About a quarter of thread B's turns become direct transfers, while thread A only
            // queues.
            if (thread == 1 && (seed >> 16) % 4 == 0) {
                // The hypervisor's own sector transfer, made on this CPU.
                const bool write = (seed >> 20) % 2 == 0;
                if (!blkTransfer(dev, i, 1, buffer, write, kDrvOsHypervisor)) directFaults.fetch_add(1);
                directs.fetch_add(1);
                continue;
            }
            // Thread A uses slots 0 to 4999 and B 5000 to 9999. Turns spent on direct transfers
            // leave their slot with 0 completions, which is why completed() is compared with
            // queued and not with the array's size.
            Track& t = tracks[thread * kPerThread + i];
            t.thread = thread;
            t.sequence = ++sequence;
            t.request.owner = this;
            // Counted before the request is handed over, so completed() cannot run ahead of queued
            // when the request finishes at once.
            queued.fetch_add(1);
            blkQueueAndKick(dev, &t.request);
            // The storage CPU takes its interrupt now and then: requests
            // pile up behind one pending IPI.
            if (thread == 0 && i % 8 == 7) serve();
        }
    }

    u32 completed() const {
        u32 n = 0;
        for (const Track& t : tracks) n += t.completions.load() != 0 ? 1 : 0;
        return n;
    }

    // Gives the capture-free hooks their way to the running fixture.
    static inline BlockTwoCpusTest* the = nullptr;
    kittest::ThreadCpus cpus;
    u32 savedKhz = 0;
    PartitionOs os{1, kStorageCpu, 1, nullptr};
    PciDevice controller{};
    BlkNamespaceOps ops{};
    BlockDevice* dev = nullptr;
    Track tracks[2 * kPerThread];
    u32 lastSequence[2] = {};  // written inside the namespace only
    std::atomic<u32> ipi{0}, queued{0}, directs{0};
    std::atomic<u32> inside{0}, overlaps{0}, orderFaults{0}, ownerFaults{0}, directFaults{0}, wrongIpis{0};
};

TEST_F(BlockTwoCpusTest, EveryRequestCompletesOnceInFifoOrderWithOneDispatcher) {
    std::atomic<bool> otherDone{false};
    std::thread storage([&] {
        submitAll(0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // Thread A keeps serving after its own submissions, because B's requests rely on
        // interrupts that only it takes. queued is final only once otherDone is set, so both
        // conditions are needed. The deadline turns a lost request into a failed check instead of
        // an endless loop.
        while ((!otherDone.load() || completed() != queued.load()) && std::chrono::steady_clock::now() < deadline) {
            serve();
            std::this_thread::yield();
        }
    });
    std::thread other([&] {
        submitAll(1);
        otherDone.store(true);
    });
    storage.join();
    other.join();

    u32 twice = 0;
    for (const Track& t : tracks) twice += t.completions.load() > 1 ? 1 : 0;
    // Each turn either queues a request or makes a direct transfer, so together they come to
    // 10000.
    EXPECT_EQ(queued.load() + directs.load(), 2 * kPerThread);
    EXPECT_GT(directs.load(), 0u);
    EXPECT_EQ(completed(), queued.load()) << "every queued request completes";
    EXPECT_EQ(twice, 0u) << "no request completes twice";
    EXPECT_EQ(overlaps.load(), 0u) << "never two callers in the namespace at once";
    EXPECT_EQ(orderFaults.load(), 0u) << "first in, first out";
    EXPECT_EQ(ownerFaults.load(), 0u);
    EXPECT_EQ(directFaults.load(), 0u);
    EXPECT_EQ(wrongIpis.load(), 0u);
    EXPECT_EQ(dev->queueHead, nullptr);
    // After both threads have ended, a queue that is not empty or a dispatcher still marked as
    // owner would mean the last dispatch did not finish properly.
    EXPECT_EQ(dev->dispatchOwner, kLockFree);
}

}  // namespace
