// ATA requests: the pool, the priority queues, the one dispatcher per
// device under two submitting CPUs, the classification tables and the
// statistics.
#include "storage/ata_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "kernel/cpu.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/kit/kit_cpu.h"

namespace {

// The simulated CPU is whatever kittest::currentApicId holds, so the single-threaded tests below
// play both the storage CPU and the other one by changing it between calls.
constexpr u16 kStorageCpu = 1;
constexpr u16 kOtherCpu = 2;

// The pool, the statistics and the kick hook live outside the fixture, so SetUp rebuilds or sets
// what a test relies on and TearDown unhooks the kick and clears the counters. The test body picks
// the acting CPU and, where finishAtOnce does not fit, installs its own dispatcher by calling
// ataDevQueueInit again.
class AtaRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        kittest::currentApicId = kStorageCpu;
        ASSERT_EQ(ataInitRequestPool(1, 2), 0u);
        ataSetStorageCpuKick(countKick);
        // The counter and the order list are static and keep their values from one test to the
        // next, so they have to be emptied here.
        kicks = 0;
        order.clear();
        ataDevQueueInit(&dev, kStorageCpu, finishAtOnce);
    }
    void TearDown() override {
        ataSetStorageCpuKick(nullptr);
        ataResetStatistics(true, nullptr);
    }

    static void countKick(u16 cpu) {
        EXPECT_EQ(cpu, kStorageCpu);
        ++kicks;
    }
    // A dispatcher that carries out every request at once, noting the order.
    static u32 finishAtOnce(AtaDevQueue* d) {
        // Takes a single request per call. The result differs from idle after a request, and one
        // ataRunDispatcher call still drains a whole queue, because the dispatcher is called until
        // it reports idle.
        AtaRequest* r = ataTakeNext(d);
        if (r == nullptr) return kAtaDispatchIdle;
        order.push_back(r);
        // The state is stored before ataFinishActive, so whoever sees the request finished also
        // reads its final state.
        __atomic_store_n(&r->state, kAtaStateDone, __ATOMIC_RELEASE);
        ataFinishActive(d, false);
        return kAtaStateDone;
    }
    // Builds a guest-style request that completes by interrupt. The record comes from the pool and
    // belongs to the caller, who unlinks and releases it; SetUp rebuilds the pool for tests that
    // leave records behind.
    static AtaRequest* make(u32 priority, u16 cpu, u16 os = 1) {
        AtaRequest* r = ataAllocRequest(0, 0);
        EXPECT_NE(r, nullptr);
        r->priority = priority;
        r->cpu = cpu;
        r->osNumber = os;
        r->cmd.osNumber = os;
        r->cmd.interruptCompletion = 1;
        r->state = kAtaStateNew;
        return r;
    }

    kittest::ThreadCpus cpus;
    AtaDevQueue dev{};
    // Static, because the kick hook and the dispatcher are plain functions that get no pointer to
    // the fixture.
    static inline u32 kicks = 0;
    static inline std::vector<AtaRequest*> order;
};

// Drains the pool, returns one dirtied record, and uses that single free record to show what
// release accepts and what allocation hands out.
TEST_F(AtaRequestTest, PoolRunsOutAndReleasedRecordsComeBackZeroed) {
    ASSERT_EQ(ataPoolSize(), 2u * kAtaRequestsPerDriveAndOs);
    std::set<AtaRequest*> taken;
    for (u32 i = 0; i < ataPoolSize(); ++i) {
        AtaRequest* r = ataAllocRequest(0, 0);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->flags, kAtaReqAllocated);
        taken.insert(r);
    }
    // A set drops duplicates, so equal sizes prove that no record was handed out twice.
    EXPECT_EQ(taken.size(), ataPoolSize());
    EXPECT_EQ(ataAllocRequest(0, 0), nullptr) << "the pool is empty";

    AtaRequest* r = *taken.begin();
    // Three fields are dirtied so that leftover contents would show after the next allocation. The
    // callback value is just a non-zero pattern and is never called.
    r->priority = 77;
    r->cmd.lba = 0x123456789ull;
    r->done = reinterpret_cast<AtaDoneFn>(1);
    ataReleaseRequest(r, 0);
    ataReleaseRequest(r, 0);  // a second release must not link it twice
    AtaRequest outside{};
    // The allocated bit is set on purpose: a release that looked at this bit alone would accept
    // the stack object and link it into the pool.
    outside.flags = kAtaReqAllocated;
    ataReleaseRequest(&outside, 0);  // not a record of the pool
    ataReleaseRequest(nullptr, 0);
    // Of the four release calls only the first may count, so exactly one record is free.
    EXPECT_EQ(ataPoolFree(), 1u);

    AtaRequest* again = ataAllocRequest(0, 0);
    ASSERT_EQ(again, r);
    // Had the second release linked the record again, this allocation would return it a second
    // time instead of null.
    EXPECT_EQ(ataAllocRequest(0, 0), nullptr);
    AtaRequest expected{};
    expected.flags = kAtaReqAllocated;
    // The comparison covers the raw bytes of the whole record, so a field added later is checked
    // too without a change here.
    EXPECT_EQ(memcmp(again, &expected, sizeof(expected)), 0) << "an allocated record is all zeros but bit 0";

    // The reallocated record is the same pointer as the one already in the set, so this loop
    // releases each record exactly once.
    for (AtaRequest* t : taken) ataReleaseRequest(t, 0);
    EXPECT_EQ(ataPoolFree(), ataPoolSize());
}

TEST_F(AtaRequestTest, PoolCountsAtLeastOneDriveAndOneOs) {
    // Zero drives and zero OSes are each raised to one, giving 1 * 1 shares; the next call gives 3
    // * 4 = 12. Initialising again replaces the former size rather than adding to it.
    ASSERT_EQ(ataInitRequestPool(0, 0), 0u);
    EXPECT_EQ(ataPoolSize(), kAtaRequestsPerDriveAndOs);
    ASSERT_EQ(ataInitRequestPool(3, 4), 0u);
    EXPECT_EQ(ataPoolSize(), 12 * kAtaRequestsPerDriveAndOs);
    EXPECT_EQ(ataPoolFree(), ataPoolSize());
}

TEST_F(AtaRequestTest, RemoteRequestsWaitForTheStorageCpuAndRunLowerPriorityFirst) {
    kittest::currentApicId = kOtherCpu;
    AtaRequest* a = make(kAtaPriorityVirtualAhci, kOtherCpu);
    AtaRequest* b = make(kAtaPriorityVirtualAhci, kOtherCpu);
    // The flush is submitted last and must still run first, ahead of the two equal-priority
    // requests that were queued before it.
    AtaRequest* c = make(kAtaPriorityFlush, kOtherCpu);
    for (AtaRequest* r : {a, b, c}) EXPECT_EQ(ataSubmit(&dev, r), kAtaStateQueued);
    EXPECT_TRUE(order.empty()) << "nothing runs before the storage CPU takes its IPI";
    // Each remote submission kicks, even when earlier requests are still waiting in the queue.
    EXPECT_EQ(kicks, 3u);
    EXPECT_EQ(dev.remoteSubmissions, 3u);

    kittest::currentApicId = kStorageCpu;
    ataRunDispatcher(&dev, nullptr);
    // Priority decides first, then submission order: c overtakes both, while a stays ahead of b.
    EXPECT_EQ(order, (std::vector<AtaRequest*>{c, a, b}));
    for (AtaRequest* r : {a, b, c}) {
        EXPECT_EQ(r->state, kAtaStateDone);
        EXPECT_NE(r->flags & kAtaReqFinished, 0);
        // Unlinking returns the request if it was on one of the device's lists and null otherwise.
        // Finished requests stay listed until someone does this, so it has to come before the
        // release.
        EXPECT_EQ(ataUnlinkRequest(&dev, r, 0), r);
        EXPECT_NE(r->flags & kAtaReqCollected, 0);
        ataReleaseRequest(r, 0);
        EXPECT_EQ(ataUnlinkRequest(&dev, r, 0), nullptr) << "a released request is on no list";
    }
    EXPECT_EQ(dev.dispatched, 3u);
    EXPECT_EQ(ataPoolFree(), ataPoolSize());
}

// Polled: the first look puts the command into hardware, the second finds
// it finished.
u32 pollCount;
// Needs two calls per request. ataTakeNext makes the request the active one, which is how the
// second call recognises it and finishes it instead of taking another.
u32 hardwareThenPoll(AtaDevQueue* d) {
    AtaRequest* active = __atomic_load_n(&d->active, __ATOMIC_ACQUIRE);
    if (active != nullptr) {
        ++pollCount;
        __atomic_store_n(&active->state, kAtaStateDone, __ATOMIC_RELEASE);
        ataFinishActive(d, false);
        return kAtaStateDone;
    }
    AtaRequest* r = ataTakeNext(d);
    if (r == nullptr) return kAtaDispatchIdle;
    __atomic_store_n(&r->state, kAtaStateInHardware, __ATOMIC_RELEASE);
    return kAtaDispatchInHardware;
}

TEST_F(AtaRequestTest, HypervisorRequestIsDispatchedAndPolledOnTheCallingCpu) {
    const u32 savedKhz = cpuGetTscFrequency();
    // The frequency is in kHz, so 1000 makes one tick of simulated time equal one microsecond. The
    // old value is put back at the end because the setting is global.
    cpuSetTscFrequency(1000);
    pollCount = 0;
    ataDevQueueInit(&dev, kStorageCpu, hardwareThenPoll);
    kittest::currentApicId = kOtherCpu;  // the boot CPU at start-up, whatever the storage CPU is
    AtaRequest* r = make(kAtaPrioritySectors, kStorageCpu, kDrvOsHypervisor);
    // Without interrupt completion, ataSubmit has to poll the request to its end before it
    // returns.
    r->cmd.interruptCompletion = 0;
    EXPECT_EQ(ataSubmit(&dev, r), kAtaStateDone);
    // The first dispatcher call starts the command and does not count as a poll; the second finds
    // it active and finishes it, hence one.
    EXPECT_EQ(pollCount, 1u);
    // The request names the storage CPU but is submitted on the other one. No kick shows that the
    // caller ran the dispatcher itself and did not wait for the storage CPU.
    EXPECT_EQ(kicks, 0u);
    EXPECT_EQ(ataUnlinkRequest(&dev, r, 0), r);
    ataReleaseRequest(r, 0);
    cpuSetTscFrequency(savedKhz);
}

TEST_F(AtaRequestTest, DiscardedActiveRequestGoesBackWithoutCallbacks) {
    ataDevQueueInit(&dev, kStorageCpu, [](AtaDevQueue* d) {
        // Leaves the request active for good, as a command would be that never reports back, so
        // that the test can discard it.
        return ataTakeNext(d) != nullptr ? kAtaDispatchInHardware : kAtaDispatchIdle;
    });
    // Static so that the callback lambda needs no capture and converts to a plain function
    // pointer. The separate assignment resets it when the test is repeated in one process.
    static u32 calls;
    calls = 0;
    AtaRequest* r = make(kAtaPriorityVirtualAhci, kStorageCpu);
    r->done = [](AtaRequest*) { ++calls; };
    ataSubmit(&dev, r);
    ASSERT_EQ(dev.active, r);
    const u32 freeBefore = ataPoolFree();
    // With the discard flag the record goes straight back to the pool: no done callback, no place
    // on the finished list. The caller must therefore neither unlink nor release it afterwards.
    ataFinishActive(&dev, true);
    EXPECT_EQ(dev.active, nullptr);
    EXPECT_EQ(calls, 0u);
    EXPECT_EQ(ataPoolFree(), freeBefore + 1);
    EXPECT_EQ(dev.finished, nullptr);
}

TEST_F(AtaRequestTest, UnlinkingAQueuedRequestTakesItOffThePendingQueue) {
    kittest::currentApicId = kOtherCpu;
    AtaRequest* a = make(kAtaPriorityVirtualAhci, kOtherCpu);
    AtaRequest* b = make(kAtaPriorityVirtualAhci, kOtherCpu);
    ataSubmit(&dev, a);
    ataSubmit(&dev, b);
    // Both requests are still pending, since only the storage CPU would run them. Removing the
    // head must leave b reachable, which the dispatcher run below confirms.
    EXPECT_EQ(ataUnlinkRequest(&dev, a, 0), a);
    EXPECT_EQ(a->flags & kAtaReqCollected, 0) << "only a finished request is collected";
    ataReleaseRequest(a, 0);
    kittest::currentApicId = kStorageCpu;
    ataRunDispatcher(&dev, nullptr);
    EXPECT_EQ(order, (std::vector<AtaRequest*>{b}));
}

// ---- Classification --------------------------------------------------------------------------

TEST(AtaClassificationTest, EachTestHoldsExactlyItsCodes) {
    // The set is the complete list of codes the function accepts; whatever is not in it must be
    // refused.
    struct Table {
        const char* name;
        bool (*test)(u32);
        std::set<u32> codes;
    };
    const Table tables[] = {
        {"write", ataIsWriteCommand, {0x30, 0x34, 0x35, 0x36, 0x39, 0x3D, 0x3E, 0x61, 0xC5, 0xCA, 0xCE}},
        {"LBA transfer", ataIsLbaTransferCommand, {0x20, 0x24, 0x25, 0x26, 0x29, 0x2F, 0x30, 0x34, 0x35, 0x36, 0x39,
                                                   0x3D, 0x3E, 0x47, 0x60, 0x61, 0xC4, 0xC5, 0xC8, 0xCA, 0xCE}},
        {"48-bit",
         ataIs48BitCommand,
         {0x24, 0x25, 0x26, 0x27, 0x29, 0x34, 0x35, 0x36, 0x37, 0x39, 0x3D, 0x3E, 0x42, 0x47, 0xCE, 0xEA}},
        {"DMA", ataIsDmaCommand, {0x25, 0x26, 0x35, 0x36, 0x3D, 0x3E, 0x47, 0xC8, 0xCA}},
        {"PIO data", ataIsPioDataCommand, {0x20, 0x24, 0x29, 0x2F, 0x30, 0x34, 0x39, 0xA1, 0xC4, 0xC5, 0xCE, 0xEC}},
        {"PIO read", ataIsPioReadCommand, {0x20, 0x24, 0x29, 0x2F, 0xA1, 0xC4, 0xEC}},
        {"non-data",
         ataIsNonDataCommand,
         {0x00, 0x10, 0x27, 0x70, 0x90, 0x91, 0x98, 0xB0, 0xC6, 0xE0, 0xE3, 0xE5, 0xE7, 0xEA, 0xEF, 0xF5, 0xF8}},
        {"flush", ataIsFlushCommand, {0xE7, 0xEA}},
        {"NCQ", ataIsNcqCommand, {0x60, 0x61, 0x63, 0x64, 0x65}},
    };
    for (const Table& t : tables) {
        // The range runs past one byte to catch a function that cuts its argument to eight bits:
        // 0x125 must not be taken for 0x25.
        for (u32 code = 0; code < 0x200; ++code)
            EXPECT_EQ(t.test(code), t.codes.count(code) != 0) << t.name << " 0x" << std::hex << code;
    }
    // A data phase is defined purely as the opposite of non-data, so unknown codes count as having
    // one, including those above 0xFF.
    for (u32 code = 0; code < 0x200; ++code)
        EXPECT_EQ(ataHasDataPhase(code), !ataIsNonDataCommand(code)) << std::hex << code;
}

TEST(AtaClassificationTest, SmartTestsTakeTheFeature) {
    struct Table {
        const char* name;
        bool (*test)(u32, u32);
        std::set<u32> features;
    };
    // Starts with the four features inside 0xD2 to 0xDA that have a data phase; the loop adds
    // everything outside that range. What remains out is 0xD2, 0xD4, 0xD8, 0xD9 and 0xDA, the same
    // five as in the non-data row.
    std::set<u32> phase = {0xD3, 0xD5, 0xD6, 0xD7};
    for (u32 f = 0; f < 0x100; ++f)
        if (f < 0xD2 || f > 0xDA) phase.insert(f);
    const Table tables[] = {
        {"data in", smartIsDataIn, {0xD0, 0xD1, 0xD5}},
        {"has data", smartHasData, {0xD0, 0xD1, 0xD5, 0xD6}},
        {"non-data", smartIsNonData, {0xD2, 0xD4, 0xD8, 0xD9, 0xDA}},
        {"data phase", smartHasDataPhase, phase},
    };
    for (const Table& t : tables) {
        for (u32 f = 0; f < 0x100; ++f) {
            EXPECT_EQ(t.test(kAtaCmdSmart, f), t.features.count(f) != 0) << t.name << " 0x" << std::hex << f;
            // With another command code all four functions answer false, so here "non-data" and
            // "data phase" are not opposites: both are false.
            EXPECT_FALSE(t.test(0xB1, f)) << t.name << " is SMART only";
        }
    }
}

TEST(AtaStatisticsTest, CountsPerCodeAndResets) {
    ataResetStatistics(true, nullptr);
    ataCountFrontEndCommand(0x25);
    ataCountFrontEndCommand(0x25);
    ataCountDispatchedCommand(0xEC);
    // If the index were cut to a byte, 0x1EC would land on 0xEC and the dispatched count checked
    // below would be 2.
    ataCountDispatchedCommand(0x1EC);  // beyond the table: not counted
    EXPECT_EQ(ataFrontEndCount(0x25), 2u);
    EXPECT_EQ(ataDispatchedCount(0xEC), 1u);
    // The front-end and the dispatched commands are counted in separate tables, so a code counted
    // in one stays zero in the other.
    EXPECT_EQ(ataFrontEndCount(0xEC), 0u);
    static u32 portResets;
    portResets = 0;
    // The port callback runs whether or not the counters are cleared; the flag governs the
    // counters alone.
    ataResetStatistics(false, [] { ++portResets; });
    EXPECT_EQ(ataFrontEndCount(0x25), 2u) << "kept without the clear flag";
    EXPECT_EQ(portResets, 1u);
    ataResetStatistics(true, nullptr);
    EXPECT_EQ(ataFrontEndCount(0x25), 0u);
    EXPECT_EQ(ataDispatchedCount(0xEC), 0u);
}

// ---- Two CPUs, one device --------------------------------------------------------------------

// The storage CPU (thread A) and another CPU (thread B) submit 10 000 mixed
// requests to one device. The fake port completes a command in hardware
// through a one-slot "interrupt" the storage CPU takes; B's kicks coalesce
// into one pending IPI flag. B also sends the hypervisor's polled requests,
// dispatched on B itself.
class AtaTwoCpusTest : public ::testing::Test {
protected:
    // Emulated requests finish inside the dispatcher, ByInterrupt ones when the storage CPU serves
    // the slot, and Polled ones when the submitting CPU's next dispatcher call finds them active.
    enum Mode : u8 { Emulated, ByInterrupt, Polled };
    // The test's own record of one request, reached through the request's owner pointer. It
    // outlives the pool record, which is reused many times, so completions can still be counted
    // after the release.
    struct Track {
        u32 thread;
        u32 priority;
        u32 sequence;  // per thread and priority, in submission order
        Mode mode;
        std::atomic<u32> completions{0};
    };

    static constexpr u32 kPerThread = 5000;
    static constexpr u32 kPriorities[] = {kAtaPriorityInternal, kAtaPriorityFlush, kAtaPrioritySectors,
                                          kAtaPriorityVirtualAhci};

    void SetUp() override {
        sim().reset();
        savedKhz = cpuGetTscFrequency();
        // The lock's 1 us waits pass simulated time that moves only while
        // someone waits, and slowly: a holder the host deschedules for a
        // while is not taken over.
        cpuSetTscFrequency(1000);
        sim().tscStep = 0;
        sim().onPause = [] {
            // Atomic because both threads may pause at once. One tick is one simulated microsecond
            // and costs at least 50 real ones.
            __atomic_fetch_add(&sim().tsc, 1, __ATOMIC_SEQ_CST);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        };
        // One drive and one OS: 40 records for 10 000 requests.
        ASSERT_EQ(ataInitRequestPool(1, 1), 0u);
        // Must be set before the kick hook and the dispatcher are installed, since both reach the
        // fixture through this pointer.
        the = this;
        ataSetStorageCpuKick([](u16) { the->ipi.store(1); });
        ataDevQueueInit(&dev, kStorageCpu, dispatch);
    }
    void TearDown() override {
        ataSetStorageCpuKick(nullptr);
        sim().onPause = nullptr;
        sim().reset();
        cpuSetTscFrequency(savedKhz);
        the = nullptr;
    }

    // Gives each thread its own block of 1000 slots, so thread 1 with priority 3 uses slot 1003.
    // Priorities must stay below 1000 and threads below 2 to fit lastSequence.
    static u32 key(u32 thread, u32 priority) { return thread * 1000 + priority; }

    // The device layer's stand-in.
    static u32 dispatch(AtaDevQueue* d) {
        AtaTwoCpusTest* t = the;
        // fetch_add returns the former value, so anything but zero means another CPU is already in
        // here.
        if (t->inside.fetch_add(1) != 0) t->overlaps.fetch_add(1);
        u32 result = kAtaDispatchIdle;
        AtaRequest* active = __atomic_load_n(&d->active, __ATOMIC_ACQUIRE);
        if (active != nullptr) {
            // The port's poll: a polled command is found finished.
            if (static_cast<Track*>(active->owner)->mode == Polled) {
                // The state is stored before the request is finished, as the
                // device layer does: the waiter must not take it as finished.
                __atomic_store_n(&active->state, kAtaStateDone, __ATOMIC_RELEASE);
                // Widens the gap between the stored state and the finished mark. A waiter that
                // returned on the state alone would find the finished flag missing and be counted
                // in pollFaults.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                ataFinishActive(d, false);
                result = kAtaStateDone;
            }
        } else if (AtaRequest* r = ataTakeNext(d)) {
            auto* track = static_cast<Track*>(r->owner);
            u32& last = t->lastSequence[key(track->thread, track->priority)];
            // Sequences start at 1, so 0 means nothing was taken yet for this key. After 7, taking
            // 6 or 7 is a fault while 9 passes: the check is for order, and lost requests show up
            // in the completion count.
            if (track->sequence <= last && last != 0) t->orderFaults.fetch_add(1);
            last = track->sequence;
            if (track->mode == Emulated) {
                __atomic_store_n(&r->state, kAtaStateDone, __ATOMIC_RELEASE);
                ataFinishActive(d, false);
                result = kAtaStateDone;
            } else {
                __atomic_store_n(&r->state, kAtaStateInHardware, __ATOMIC_RELEASE);
                // Comes after the state store, because the storage CPU may take the slot at once
                // while this code runs on the other CPU. In the reverse order its done state could
                // be overwritten with in-hardware. The request is not touched after this point, as
                // it may already be released.
                if (track->mode == ByInterrupt) t->inHardware.store(r);
                result = kAtaDispatchInHardware;
            }
        }
        t->inside.fetch_sub(1);
        return result;
    }

    static void done(AtaRequest* r) {
        auto* track = static_cast<Track*>(r->owner);
        track->completions.fetch_add(1);
        if (track->mode == Polled) return;  // its waiter collects it
        // Unlinking from within the callback must succeed, which requires the request to be on a
        // list before its callback is called.
        if (ataUnlinkRequest(&the->dev, r, 0) != r) the->unlinkFaults.fetch_add(1);
        ataReleaseRequest(r, 0);
    }

    // The storage CPU's interrupt and IPI handlers.
    void serve() {
        // The exchange empties the slot as it reads it, so one completion is handled once.
        if (AtaRequest* r = inHardware.exchange(nullptr)) {
            __atomic_store_n(&r->state, kAtaStateDone, __ATOMIC_RELEASE);
            ataFinishActive(&dev, false);
        }
        // The flag is cleared before the dispatcher runs. A kick that arrives during the run sets
        // it again and is served next time; clearing it afterwards would lose that kick.
        if (ipi.exchange(0) != 0) ataRunDispatcher(&dev, nullptr);
    }

    AtaRequest* allocate(bool storageCpu) {
        for (;;) {
            if (AtaRequest* r = ataAllocRequest(0, 0)) return r;
            // The storage CPU alone takes interrupts and IPIs. If it merely waited for a free
            // record, the requests holding the records would never finish and both threads would
            // be stuck.
            if (storageCpu) serve();
            std::this_thread::yield();
        }
    }

    void submitAll(u32 thread) {
        kittest::currentApicId = thread == 0 ? kStorageCpu : kOtherCpu;
        u32 sequences[4] = {};
        // Fixed seeds that differ per thread give each a different but repeatable mix of requests.
        u32 seed = 12345 + thread;
        for (u32 i = 0; i < kPerThread; ++i) {
            seed = seed * 1103515245 + 12345;
            // The choices are drawn from the upper bits, because the low bits of such a generator
            // repeat after short cycles.
            const u32 p = (seed >> 16) % 4;
            Track& track = tracks[thread * kPerThread + i];
            track.thread = thread;
            track.priority = kPriorities[p];
            track.sequence = ++sequences[p];
            const u32 kind = (seed >> 20) % 5;
            const bool polled = thread == 1 && kind == 0;
            // Kinds 1 and 3 are emulated, 2 and 4 finish by interrupt. Kind 0 is polled on thread
            // 1 and by interrupt on thread 0, so the storage CPU never submits a polled request.
            track.mode = polled ? Polled : kind % 2 == 0 ? ByInterrupt : Emulated;
            AtaRequest* r = allocate(thread == 0);
            r->priority = track.priority;
            r->owner = &track;
            r->done = done;
            r->osNumber = polled ? kDrvOsHypervisor : 1;
            r->cmd.osNumber = r->osNumber;
            r->cmd.interruptCompletion = polled ? 0 : 1;
            // Guest requests carry the submitting CPU, the hypervisor's the device's.
            r->cpu = polled || thread == 0 ? kStorageCpu : kOtherCpu;
            r->state = kAtaStateNew;
            // A request that is not polled may be finished, released and even reused by the time
            // this returns, so only the polled branch looks at the record again.
            const u32 state = ataSubmit(&dev, r);
            if (polled) {
                if (state != kAtaStateDone || (r->flags & kAtaReqFinished) == 0) pollFaults.fetch_add(1);
                if (ataUnlinkRequest(&dev, r, 0) != r) unlinkFaults.fetch_add(1);
                ataReleaseRequest(r, 0);
            }
            // Serving after each submission keeps the other CPU's requests moving while this
            // thread is still submitting its own.
            if (thread == 0) serve();
        }
    }

    u32 completed() const {
        u32 n = 0;
        for (const Track& t : tracks) n += t.completions.load() != 0 ? 1 : 0;
        return n;
    }

    static inline AtaTwoCpusTest* the = nullptr;
    kittest::ThreadCpus cpus;
    u32 savedKhz = 0;
    AtaDevQueue dev{};
    Track tracks[2 * kPerThread];
    u32 lastSequence[2000] = {};  // written by the one dispatcher only
    // One slot is enough: the device has a single active request, and the next is taken only after
    // ataFinishActive has cleared it.
    std::atomic<AtaRequest*> inHardware{nullptr};
    std::atomic<u32> ipi{0};
    std::atomic<u32> inside{0}, overlaps{0}, orderFaults{0}, unlinkFaults{0}, pollFaults{0};
};

TEST_F(AtaTwoCpusTest, EveryRequestCompletesOnceInPriorityFifoWithOneDispatcher) {
    std::atomic<bool> otherDone{false};
    std::thread storage([&] {
        submitAll(0);
        // Keep taking interrupts and IPIs until every request is through.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // The storage CPU has to go on serving after its own 5000 requests, since the other thread
        // still needs its interrupts and kicks handled to get records back.
        while ((!otherDone.load() || completed() != 2 * kPerThread) && std::chrono::steady_clock::now() < deadline) {
            serve();
            std::this_thread::yield();
        }
    });
    std::thread other([&] {
        submitAll(1);
        otherDone.store(true);
    });
    // Both threads are joined before the checks, as the queue's lists and counters are read below
    // without a lock.
    storage.join();
    other.join();

    u32 twice = 0;
    // completed() counts a request once however often it completed, so repeats need this separate
    // count.
    for (const Track& t : tracks) twice += t.completions.load() > 1 ? 1 : 0;
    EXPECT_EQ(completed(), 2 * kPerThread) << "every request completes";
    EXPECT_EQ(twice, 0u) << "no request completes twice";
    EXPECT_EQ(overlaps.load(), 0u) << "never two dispatchers at once";
    EXPECT_EQ(orderFaults.load(), 0u) << "FIFO per priority";
    EXPECT_EQ(unlinkFaults.load(), 0u);
    EXPECT_EQ(pollFaults.load(), 0u) << "a polled request returns finished";
    // All records being free again shows that each request was released, whether by its callback
    // or by the polling submitter.
    EXPECT_EQ(ataPoolFree(), ataPoolSize());
    EXPECT_EQ(dev.pending, nullptr);
    EXPECT_EQ(dev.finished, nullptr);
    EXPECT_EQ(dev.active, nullptr);
    // Local, remote and polled submissions all go into this one counter: 2 * 5000 = 10 000.
    EXPECT_EQ(dev.submissions, 2 * kPerThread);
}

}  // namespace
