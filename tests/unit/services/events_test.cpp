// Events: the area in the registry, the operations of several operating
// systems on it, notifications through the local APIC, and host threads
// racing on creation as the CPUs of different OSes would.
#include "services/events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cpu/apic.h"
#include "kernel/cpu.h"
#include "kernel/lock.h"
#include "tests/unit/os/os_mgmt_fixture.h"

namespace {

// The tests drive the event calls as several operating systems and inspect the shared memory area
// behind them. The area is a registry value: one EventRecord per possible event, followed by a
// table of EventOsEntry for each record with one entry per OS. evtStartup() or evtInit() creates
// it and evtAttach() makes it usable, so both come before any successful open, signal, poll or
// close. A thread's CPU is simulated by this thread-local APIC id, which lets host threads act as
// different systems. Interrupts are caught at a fake local APIC, and simulator hooks step in at
// chosen locked operations.
thread_local u32 currentCpu;
// Installed as the APIC id reader. A new host thread starts with id 0 and has to set currentCpu
// before it makes an event call.
u32 readCurrentCpu() { return currentCpu; }

struct Ipi {
    u32 apicId;
    u32 vector;
    // Needed to compare whole vectors of interrupts, which checks their order as well as their
    // content.
    bool operator==(const Ipi& o) const { return apicId == o.apicId && vector == o.vector; }
};

class EventsTest : public osmgmt::OsMgmtTest {
protected:
    void SetUp() override {
        osmgmt::OsMgmtTest::SetUp();
        evtReset();
        cpuSetApicIdReader(readCurrentCpu);
        cpuSetTscFrequency(0);
        // Fixed interrupts sent through the command register.
        sim().onMmio(
            kApicDefaultBase, 0x1000, [](u64, u8) -> u64 { return 0; },
            [this](u64 address, u8, u64 value) {
                const u64 offset = address - kApicDefaultBase;
                // The destination is in the top byte of the high command register: 0x22000000
                // addresses APIC id 0x22. It is only remembered here, because an interrupt is sent
                // by the write to the low register.
                if (offset == kApicRegIcrHigh) destination_ = static_cast<u32>(value) >> 24;
                // The low byte is the vector. The pair is complete only if the high register was
                // written first.
                if (offset == kApicRegIcrLow) ipis_.push_back({destination_, static_cast<u32>(value) & 0xFF});
            });
    }
    void TearDown() override {
        evtReset();
        cpuSetApicIdReader(nullptr);
        cpuSetTscFrequency(0);
        // Hooks installed by the tests capture their local variables by reference and must not be
        // called after the test body has ended.
        sim().onPause = nullptr;
        sim().onCmpxchg32 = nullptr;
        osmgmt::OsMgmtTest::TearDown();
    }

    // OS 1 privileged, OS 2 and OS 4 virtualized: entries 0, 1 and 2.
    void setUpEvents(u32 max = 8) {
        // Has to be in the registry before evtStartup(), which sizes the area from it.
        osmgmt::putDword("/EVENTS", "max_number_of_events", max);
        assign({{1, false, {}, {}, 0}, {2, true, {}, {}, 0}, {4, true, {}, {}, 0}});
        ASSERT_EQ(evtStartup(), 0u);
        for (u32 n : {1u, 2u, 4u}) ASSERT_EQ(evtAttach(n), 0u);
        // Events are addressed relative to this number, so entry() and the conversion of ids to
        // records depend on it.
        max_ = max;
    }

    // Looked up anew on each call, because the registry and the area in it can move to another
    // buffer, as in the shared copy test.
    static u8* area() { return static_cast<u8*>(regGetValueData("/EVENTS", "_events_memory_area")); }
    static EventRecord* record(u32 k) { return reinterpret_cast<EventRecord*>(area() + k * sizeof(EventRecord)); }
    // The tables follow the last record, three entries to a record. With 8 events, entry(2, 1)
    // lies at 8 * 272 + (2 * 3 + 1) * 28 = 2372. The 3 is the number of systems started by
    // setUpEvents(), so this does not fit a test with another number.
    EventOsEntry* entry(u32 k, u32 i) const {
        return reinterpret_cast<EventOsEntry*>(area() + max_ * sizeof(EventRecord) +
                                               (k * 3 + i) * sizeof(EventOsEntry));
    }
    u32 open(u32 os, const char* name, u32 mode = kEvtModeCreate) {
        // The preset value reveals an open that fails without storing an id; the tests expect 0 in
        // that case.
        u32 id = 0xDEAD;
        u32 result = evtOpen(os, name, &id, mode);
        lastId_ = id;
        return result;
    }
    // Makes the calling thread run on the boot CPU of the given OS. This matters for
    // evtSetVector(), which registers the CPU it is called on.
    static void on(u32 os) { currentCpu = partitionBootApicOfId(os); }

    u32 max_ = 0;
    u32 lastId_ = 0;
    // Last value written to the high command register, kept until the low register is written.
    u32 destination_ = 0;
    std::vector<Ipi> ipis_;
};

TEST_F(EventsTest, AreaIsSizedFromTheConfiguration) {
    const struct {
        bool present;
        u32 configured, expected;
    } cases[] = {{false, 0, 32}, {true, 0, 100}, {true, 101, 100}, {true, 1, 1}, {true, 100, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        restart();
        evtReset();
        if (c.present) osmgmt::putDword("/EVENTS", "max_number_of_events", c.configured);
        ASSERT_EQ(evtInit(3), 0u);
        EXPECT_EQ(osmgmt::dwordAt("/EVENTS", "max_number_of_events"), c.expected);
        // 272 bytes for the record and 28 for each of three systems: 32 events take 32 * 356 =
        // 11392 bytes.
        EXPECT_EQ(osmgmt::dwordAt("/EVENTS", "_events_memory_size"), c.expected * (272 + 28 * 3));
        EXPECT_EQ(regGetValueSize("/EVENTS", "_events_memory_area"), c.expected * (272 + 28 * 3));
        EXPECT_EQ(osmgmt::dwordAt("/EVENTS", "_events_num_os"), 3u);
        EXPECT_EQ(osmgmt::dwordAt("/EVENTS", "_lock"), kLockFree);
        // The area exists but its records are not filled in yet; the first attach does that and
        // moves the status to ready.
        EXPECT_EQ(osmgmt::dwordAt("/EVENTS", "_events_status"), kEvtStatusSetUp);
    }
}

TEST_F(EventsTest, FirstAttachInitialisesTheRecords) {
    setUpEvents(4);
    EXPECT_EQ(osmgmt::dwordAt("/EVENTS", "_events_status"), kEvtStatusReady);
    for (u32 k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const u8* r = reinterpret_cast<const u8*>(record(k));
        // The words after the 256-byte name: record number, offset of the table, zero, and a fixed
        // marker. The offset counts from the record itself, so it stays right when the area is
        // copied. For record 1 it is 4 * 272 + 84 - 272 = 900.
        const std::vector<u32> words = {k, 4 * 272 + k * 3 * 28 - k * 272, 0, 0xDA42BEAE};
        for (u32 w = 0; w < words.size(); ++w) EXPECT_EQ(reinterpret_cast<const u32*>(r + 256)[w], words[w]);
        EXPECT_EQ(r[0], 0);
        for (u32 i = 0; i < 3; ++i) {
            const u8* e = reinterpret_cast<const u8*>(entry(k, i));
            // An entry is 24 zero bytes followed by a marker of its own.
            EXPECT_EQ(std::vector<u8>(e, e + 24), std::vector<u8>(24, 0));
            EXPECT_EQ(*reinterpret_cast<const u32*>(e + 24), 0xBABEFADAu);
        }
        // The table offset leads from the record to its own table.
        EXPECT_EQ(area() + k * 272 + record(k)->tableOffset, reinterpret_cast<u8*>(entry(k, 0)));
    }
}

TEST_F(EventsTest, StartUpAndAttachFailures) {
    assign({{1, false, {}, {}, 0}});
    EXPECT_EQ(evtInit(0), kErrEvents);
    // A value of the wrong type is refused and not replaced by the default.
    ASSERT_NE(regWriteString("/EVENTS", "max_number_of_events", "many", 5), -1);
    EXPECT_EQ(evtInit(1), kErrEvents);
    // With the key gone the next evtInit() takes the default of 32 events, which the size restored
    // below relies on.
    ASSERT_TRUE(regDeleteKey("/EVENTS", "max_number_of_events"));

    EXPECT_EQ(evtAttach(1), kErrEvents);  // no status yet
    ASSERT_EQ(evtInit(1), 0u);
    // Attaching compares the recorded size with the one that follows from the event and OS counts.
    osmgmt::putDword("/EVENTS", "_events_memory_size", 999);
    EXPECT_EQ(evtAttach(1), kErrEvents);
    osmgmt::putDword("/EVENTS", "_events_memory_size", 32 * (272 + 28));
    osmgmt::putDword("/EVENTS", "_events_status", kEvtStatusSettingUp);
    EXPECT_EQ(evtAttach(1), kErrEvents);
    osmgmt::putDword("/EVENTS", "_events_status", kEvtStatusSetUp);
    EXPECT_EQ(evtAttach(3), kErrEvents);  // not a configured OS
    // The refused attaches before this one left the area usable.
    EXPECT_EQ(evtAttach(1), 0u);
    EXPECT_TRUE(evtIsActive());
}

TEST_F(EventsTest, DeactivatedEventsAnswerUnavailable) {
    osmgmt::putDword("/EVENTS", "events_deactivated", 1);
    assign({{1, false, {}, {}, 0}, {2, true, {}, {}, 0}});
    ASSERT_EQ(evtStartup(), 0u);
    EXPECT_EQ(osmgmt::dwordAt("/EVENTS", "_events_status"), kEvtStatusOff);
    EXPECT_FALSE(regExists("/EVENTS", "_events_memory_area"));
    // Attaching succeeds although events are off, so a system can start without them; only the
    // later calls report that they are unavailable.
    EXPECT_EQ(evtAttach(2), 0u);
    EXPECT_FALSE(evtIsActive());
    EXPECT_EQ(open(2, "e"), kEvtUnavailable);
    EXPECT_EQ(lastId_, 0u);
}

TEST_F(EventsTest, OpenAndCloseCountEveryUser) {
    setUpEvents();
    ASSERT_EQ(open(2, "alpha"), kEvtCreated);
    const u32 id = lastId_;
    // Ids run from max to 2 * max - 1, here 8 to 15, which keeps 0 free to mean no event.
    EXPECT_GE(id, max_);
    EXPECT_LT(id, 2 * max_);
    const u32 k = id - max_;
    EXPECT_STREQ(record(k)->name, "alpha");
    EXPECT_EQ(open(2, "alpha"), kEvtOpened);
    EXPECT_EQ(lastId_, id);
    EXPECT_EQ(open(4, "alpha", kEvtModeOpen), kEvtOpened);
    EXPECT_EQ(lastId_, id);
    // An OS that opens twice counts twice: two opens by OS 2 and one by OS 4.
    EXPECT_EQ(record(k)->userCount, 3u);
    EXPECT_EQ(entry(k, 1)->openCount, 2u);
    EXPECT_EQ(entry(k, 2)->openCount, 1u);

    EXPECT_EQ(evtClose(1, id), kEvtCloseNotFound);  // OS 1 never opened it
    EXPECT_EQ(evtClose(2, id), kEvtClosed);
    EXPECT_EQ(evtClose(2, id), kEvtClosed);
    // OS 2 has used up its two opens. A third close must not take away the open that still belongs
    // to OS 4.
    EXPECT_EQ(evtClose(2, id), kEvtCloseNotFound);
    EXPECT_EQ(evtClose(4, id), kEvtClosedDeleted);
    // The empty name is what marks a record as free.
    EXPECT_EQ(record(k)->name[0], 0);
    EXPECT_EQ(record(k)->userCount, 0u);
    EXPECT_EQ(open(4, "alpha", kEvtModeOpen), kEvtNoSuchEvent);
    EXPECT_EQ(lastId_, 0u);
}

TEST_F(EventsTest, OpenRefusesBadRequests) {
    // With two records the order of the cases counts: "third" is refused only because the longest
    // name and "second" were created before it.
    setUpEvents(2);
    // The name field has 256 bytes including the terminator, so 255 characters are the limit.
    const std::string longest(255, 'n');
    const std::string tooLong(256, 'n');
    const struct {
        const char* name;
        u32 mode, expected;
    } cases[] = {
        {"", kEvtModeCreate, kEvtBadName},
        {nullptr, kEvtModeCreate, kEvtBadName},
        {tooLong.c_str(), kEvtModeCreate, kEvtBadName},
        {longest.c_str(), kEvtModeCreate, kEvtCreated},
        {"x", 0, kEvtBadMode},
        {"x", 3, kEvtBadMode},
        {"missing", kEvtModeOpen, kEvtNoSuchEvent},
        {"second", kEvtModeCreate, kEvtCreated},
        {"third", kEvtModeCreate, kEvtUnavailable},  // both records taken
    };
    for (const auto& c : cases) {
        // Streaming a null char pointer is undefined, hence the substitute text.
        EXPECT_EQ(open(2, c.name, c.mode), c.expected) << (c.name != nullptr ? c.name : "(null)");
    }
    EXPECT_EQ(evtOpen(9, "second", nullptr, kEvtModeOpen), kEvtUnavailable);  // no such OS
    // Ids outside max..2max-1 and 0 are not events.
    for (u32 id : {0u, 1u, 2 * max_, 0xFFFFFFFFu}) {
        EXPECT_EQ(evtClose(2, id), kEvtCloseNotFound) << id;
        EXPECT_EQ(evtSignal(2, id, 1), 1u) << id;
        u8 pending = 0;
        EXPECT_EQ(evtRead(2, id, &pending), 1u) << id;
    }
}

TEST_F(EventsTest, SignalMarksEveryOsAndNotifiesOnlyNewly) {
    setUpEvents();
    // Has to come before evtSetVector(), so that the CPU of OS 2 is the one registered.
    on(2);
    ASSERT_EQ(evtSetVector(2, kEvtServiceVector), 0u);
    on(4);
    ASSERT_EQ(evtSetVector(4, kEvtServiceVector), 0u);
    // Vectors below 32 belong to processor exceptions and are refused.
    EXPECT_EQ(evtSetVector(4, 31), 1u);
    ASSERT_EQ(open(2, "e"), kEvtCreated);
    const u32 id = lastId_, k = id - max_;
    ASSERT_EQ(open(1, "e"), kEvtOpened);
    // OS 1 runs natively: its control module sets its own entry.
    const u8 cpu1 = partitionBootApicOfId(1), cpu2 = partitionBootApicOfId(2);
    entry(k, 0)->vector = 0x50;
    entry(k, 0)->apicId = cpu1;
    // The vector was registered before the event was opened, and the open copied it and the CPU
    // into the entry of OS 2.
    EXPECT_EQ(entry(k, 1)->vector, kEvtServiceVector);
    EXPECT_EQ(entry(k, 1)->apicId, cpu2);

    // Only 0 and 1 are valid states. The result 2 differs from the 1 given for an unknown id.
    EXPECT_EQ(evtSignal(2, id, 2), 2u);
    ASSERT_EQ(evtSignal(2, id, 1), 0u);
    // OS 4 has not opened the event: pending only. The caller comes last.
    EXPECT_EQ(ipis_, (std::vector<Ipi>{{cpu1, 0x50}, {cpu2, kEvtServiceVector}}));
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(entry(k, i)->pending, 1u) << i;
    // Pending without notified: OS 4 was marked but got no interrupt.
    EXPECT_EQ(entry(k, 2)->notified, 0u);

    // Still pending and notified: nothing new to send.
    ipis_.clear();
    ASSERT_EQ(evtSignal(1, id, 1), 0u);
    EXPECT_TRUE(ipis_.empty());

    u8 pending = 9;
    EXPECT_EQ(evtRead(2, id, nullptr), 2u);
    ASSERT_EQ(evtRead(2, id, &pending), 0u);
    EXPECT_EQ(pending, 1u);
    // Clears the event for the calling OS alone; the entry of OS 1 is still pending two checks
    // later.
    ASSERT_EQ(evtSignal(2, id, 0), 0u);
    ASSERT_EQ(evtRead(2, id, &pending), 0u);
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(entry(k, 0)->pending, 1u);

    // An OS that opens a signalled event finds it pending at once.
    u32 polled = 0;
    ASSERT_EQ(evtPoll(4, &polled), 0u);
    // Finding nothing is a success with id 0, so a caller has to look at the id and not only at
    // the result.
    EXPECT_EQ(polled, 0u);
    ASSERT_EQ(open(4, "e", kEvtModeOpen), kEvtOpened);
    ASSERT_EQ(evtPoll(4, &polled), 0u);
    EXPECT_EQ(polled, id);
    EXPECT_EQ(evtPoll(4, nullptr), 1u);
}

TEST_F(EventsTest, NotificationTargetsWrittenByGuestsAreChecked) {
    setUpEvents();
    on(2);
    ASSERT_EQ(evtSetVector(2, kEvtServiceVector), 0u);
    ASSERT_EQ(open(2, "e"), kEvtCreated);
    const u32 id = lastId_, k = id - max_;
    ASSERT_EQ(open(1, "e"), kEvtOpened);
    const u8 cpu1 = partitionBootApicOfId(1), cpu2 = partitionBootApicOfId(2);
    // For the native OS both fields must hold up: a vector from 32 to 255 and a CPU of its own.
    // For the virtualized OS a nonzero vector only says that it wants interrupts, and target and
    // vector come from its registration. 0x150 is there because its low byte alone would pass as
    // valid.
    const struct {
        const char* what;
        u32 vector1;
        u8 apic1;
        u32 vector2;  // the virtualized OS's entry as rewritten by a guest
        std::vector<Ipi> expected;
    } cases[] = {
        {"valid", 0x50, cpu1, kEvtServiceVector, {{cpu1, 0x50}, {cpu2, kEvtServiceVector}}},
        {"another OS's CPU", 0x50, cpu2, kEvtServiceVector, {{cpu2, kEvtServiceVector}}},
        {"vector below 32", 16, cpu1, kEvtServiceVector, {{cpu2, kEvtServiceVector}}},
        {"vector above 255", 0x150, cpu1, kEvtServiceVector, {{cpu2, kEvtServiceVector}}},
        {"virtualized OS keeps its own vector", 0, cpu1, 0x37, {{cpu2, kEvtServiceVector}}},
        {"no vector", 0, cpu1, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Entries still pending and notified from the case before would suppress the interrupts of
        // this one.
        for (u32 i = 0; i < 3; ++i) entry(k, i)->pending = entry(k, i)->notified = 0;
        entry(k, 0)->vector = c.vector1;
        entry(k, 0)->apicId = c.apic1;
        entry(k, 1)->vector = c.vector2;
        // Always points at the CPU of OS 1, yet the expected interrupts go to the registered CPU
        // of OS 2.
        entry(k, 1)->apicId = cpu1;
        ipis_.clear();
        ASSERT_EQ(evtSignal(2, id, 1), 0u);
        EXPECT_EQ(ipis_, c.expected);
    }
}

// The doorbell the control modules ring: the service vector and, per
// entry, the CPU of a virtualized OS that registered it; the privileged OS
// and a virtualized one that has not registered yet publish none.
TEST_F(EventsTest, DoorbellCpusPublishedForRegisteredVirtualizedOses) {
    setUpEvents();
    auto cpus = [] {
        const u8* data = static_cast<const u8*>(regGetValueData("/EVENTS", "_doorbell_cpus"));
        return std::vector<u8>(data, data + regGetValueSize("/EVENTS", "_doorbell_cpus"));
    };
    EXPECT_EQ(osmgmt::dwordAt("/EVENTS", "_doorbell_vector"), u32{kEvtServiceVector});
    EXPECT_EQ(cpus(), (std::vector<u8>{kEvtDoorbellNone, kEvtDoorbellNone, kEvtDoorbellNone}));
    on(4);
    ASSERT_EQ(evtSetVector(4, kEvtServiceVector), 0u);
    on(1);
    // The call succeeds for both this OS and the next one, but neither is published: an entry
    // needs a virtualized OS and the service vector.
    ASSERT_EQ(evtSetVector(1, 0x50), 0u);  // not virtualized
    on(2);
    ASSERT_EQ(evtSetVector(2, 0x51), 0u);  // not the service vector
    // The list is indexed by entry and not by OS number, so OS 4 is the third one.
    EXPECT_EQ(cpus(), (std::vector<u8>{kEvtDoorbellNone, kEvtDoorbellNone, partitionBootApicOfId(4)}));
}

TEST_F(EventsTest, PollTakesPendingEventsInTurn) {
    setUpEvents();
    ASSERT_EQ(open(2, "a"), kEvtCreated);
    const u32 a = lastId_;
    ASSERT_EQ(open(2, "b"), kEvtCreated);
    const u32 b = lastId_;
    ASSERT_EQ(open(2, "c"), kEvtCreated);
    ASSERT_EQ(evtSignal(2, a, 1), 0u);
    ASSERT_EQ(evtSignal(2, b, 1), 0u);
    std::vector<u32> seen;
    for (int i = 0; i < 4; ++i) {
        u32 id = 0;
        ASSERT_EQ(evtPoll(2, &id), 0u);
        seen.push_back(id);
    }
    // Polling does not clear an event, it continues after the one returned last; otherwise "a"
    // would be returned four times. The unsignalled "c" never appears.
    EXPECT_EQ(seen, (std::vector<u32>{a, b, a, b}));
    // A pending flag written by a guest on a free record is no event.
    entry(5, 1)->pending = 1;
    entry(5, 1)->openCount = 1;
    // With both real events cleared, only the planted entry is left for the poll to find.
    ASSERT_EQ(evtSignal(2, a, 0), 0u);
    ASSERT_EQ(evtSignal(2, b, 0), 0u);
    // Preset to a value other than 0, so the check shows that the poll stored the 0.
    u32 id = 7;
    ASSERT_EQ(evtPoll(2, &id), 0u);
    EXPECT_EQ(id, 0u);
}

TEST_F(EventsTest, StoppedOsDropsEveryOpen) {
    setUpEvents();
    on(2);
    ASSERT_EQ(evtSetVector(2, kEvtServiceVector), 0u);
    ASSERT_EQ(open(2, "shared"), kEvtCreated);
    const u32 shared = lastId_;
    ASSERT_EQ(open(2, "shared"), kEvtOpened);
    ASSERT_EQ(open(4, "shared"), kEvtOpened);
    ASSERT_EQ(open(2, "own"), kEvtCreated);
    const u32 own = lastId_;
    // Makes the event pending for OS 2 as well, so that the release has something to clear.
    ASSERT_EQ(evtSignal(4, shared, 1), 0u);

    evtReleaseOfOs(2);
    const u32 k = shared - max_;
    // The count was 3; both opens of OS 2 are taken off at once and the one of OS 4 remains.
    EXPECT_EQ(record(k)->userCount, 1u);
    EXPECT_EQ(entry(k, 1)->openCount, 0u);
    EXPECT_EQ(entry(k, 1)->pending, 0u);
    EXPECT_EQ(entry(k, 1)->vector, 0u);
    EXPECT_EQ(record(own - max_)->name[0], 0);  // its only user is gone
    EXPECT_STREQ(record(k)->name, "shared");
    EXPECT_EQ(evtClose(4, shared), kEvtClosedDeleted);
}

TEST_F(EventsTest, AreaStaysReachableInTheSharedCopy) {
    setUpEvents();
    ASSERT_EQ(open(2, "before"), kEvtCreated);
    const u32 id = lastId_;
    RegistryStats stats{};
    // The structure carries its own size, which is filled in before the call.
    stats.size = sizeof(stats);
    ASSERT_TRUE(regGetStats(&stats));
    // The extra room lets the copied registry take further changes.
    std::vector<u8> copy(stats.totalSize + 4096);
    ASSERT_TRUE(regCopyTo(copy.data(), static_cast<u32>(copy.size())));
    ASSERT_TRUE(regAttachShared(copy.data(), static_cast<u32>(copy.size())));
    ASSERT_EQ(open(4, "before", kEvtModeOpen), kEvtOpened);
    EXPECT_EQ(lastId_, id);
    ASSERT_EQ(open(4, "after"), kEvtCreated);
    EXPECT_STREQ(record(lastId_ - max_)->name, "after");
    // The area now lies inside the copy, so the event calls work on the copy and not on the
    // original.
    EXPECT_GE(area(), copy.data());
    EXPECT_LT(area(), copy.data() + copy.size());
    // One open was made before the copy and one after it, which shows that the count moved along
    // with the record.
    EXPECT_EQ(record(id - max_)->userCount, 2u);
}

TEST_F(EventsTest, AGuestHoldingTheLockOnlyDelaysCreation) {
    setUpEvents();
    cpuSetTscFrequency(1000);  // 10 ticks per 10 us
    // Volatile, because the word changes behind the test's back, in the event calls and in the
    // pause hook.
    auto* lock = static_cast<volatile u32*>(regGetValueData("/EVENTS", "_lock"));
    // A holder that never lets go is taken over after its budget.
    *lock = (5u << 16) | 0x77;
    ASSERT_EQ(open(2, "late"), kEvtCreated);
    // The lock that was taken over has to be released normally afterwards.
    EXPECT_EQ(*lock, kLockFree);

    // A word that changes on every wait is given up after a bounded time.
    u32 flips = 0;
    *lock = (1000u << 16) | 0x55;
    // The low byte changes on each pause, so no single holder is seen long enough for its budget
    // of 1000 to run out.
    sim().onPause = [&] { *lock = (1000u << 16) | (++flips & 0xFF); };
    EXPECT_EQ(open(2, "never"), kEvtUnavailable);
    sim().onPause = nullptr;
    EXPECT_GT(flips, 0u);
    // Shows that the wait ends by itself; the figure is only a generous upper limit.
    EXPECT_LT(flips, 1000000u);
    *lock = kLockFree;
    // The open that gave up must not have left an event of that name.
    EXPECT_EQ(open(2, "never", kEvtModeOpen), kEvtNoSuchEvent);
}

// Another CPU takes the area lock over while an open holds it, and does
// what the lock was to keep out: it deletes the event the open found, or
// opens the event the open creates. Only the late open is undone, the
// other CPU's work stands, and no count is left behind.
TEST_F(EventsTest, AnOpenWhoseLockWasTakenOverIsUndone) {
    setUpEvents(4);
    cpuSetTscFrequency(1000);
    auto* lock = static_cast<volatile u32*>(regGetValueData("/EVENTS", "_lock"));
    // Gives the address of the count, which is only compared with the word the hook is called for
    // and never read through.
    const auto userCountOf = [this](u32 id) -> const volatile void* {
        return reinterpret_cast<u8*>(record(id - max_)) + offsetof(EventRecord, userCount);
    };
    // Runs work as another OS in the middle of an event call on the same thread, then puts the old
    // CPU back so that the interrupted call goes on as its own.
    const auto asOs = [](u32 os, auto&& work) {
        const u32 saved = currentCpu;
        on(os);
        work();
        currentCpu = saved;
    };
    // A record without traces: no name, no users, no opens of any OS, and the lock free.
    const auto expectClean = [this, lock](u32 k) {
        EXPECT_EQ(record(k)->name[0], 0);
        EXPECT_EQ(record(k)->userCount, 0u);
        for (u32 i = 0; i < 3; ++i) EXPECT_EQ(entry(k, i)->openCount, 0u) << i;
        EXPECT_EQ(*lock, kLockFree);
    };

    {
        SCOPED_TRACE("the event found is deleted before the open counts itself");
        on(1);
        ASSERT_EQ(open(1, "found"), kEvtCreated);
        const u32 created = lastId_;
        // Set before the nested close runs, because that close changes the same count and would
        // otherwise enter the hook again.
        bool acted = false;
        sim().onCmpxchg32 = [&](volatile u32* word) {
            if (acted || word != userCountOf(created)) return;
            acted = true;
            *lock = (5u << 16) | 0x77;  // a CPU that took the lock over
            asOs(1, [&] { EXPECT_EQ(evtClose(1, created), kEvtClosedDeleted); });
        };
        on(2);
        EXPECT_EQ(open(2, "found", kEvtModeOpen), kEvtUnavailable);
        sim().onCmpxchg32 = nullptr;
        // Confirms that the hook stepped in at the intended point.
        EXPECT_TRUE(acted);
        expectClean(created - max_);
    }
    {
        SCOPED_TRACE("another OS opens the event before its creator lets go");
        // Operation 1 is the creator taking the lock, 2 its release. The nested open counts on
        // from 3, so it cannot trigger the hook again.
        u32 lockOps = 0;
        u32 opened = 0;
        u32 openedId = 0;
        sim().onCmpxchg32 = [&](volatile u32* word) {
            // The creator's second locked operation on the lock: its release.
            if (word != lock || ++lockOps != 2) return;
            asOs(2, [&] { opened = evtOpen(2, "made", &openedId, kEvtModeOpen); });
        };
        on(1);
        // The creator is told that it failed although the event exists, because the record now
        // lives on for OS 2 alone.
        EXPECT_EQ(open(1, "made"), kEvtUnavailable);
        sim().onCmpxchg32 = nullptr;
        // An ASSERT, since openedId is used to find the record below.
        ASSERT_EQ(opened, kEvtOpened);
        const u32 k = openedId - max_;
        // Exactly one user: the creator's own count was withdrawn and that of OS 2 was kept.
        EXPECT_EQ(record(k)->userCount, 1u);
        EXPECT_EQ(entry(k, 0)->openCount, 0u);
        EXPECT_EQ(entry(k, 1)->openCount, 1u);
        on(2);
        EXPECT_EQ(evtClose(2, openedId), kEvtClosedDeleted);
        expectClean(k);
    }
}

// One OS creates and deletes an event over and over while another opens it:
// every open that succeeds can be closed again, and nothing is left behind.
TEST_F(EventsTest, DeletionRacingAnOpenLeavesNoOrphans) {
    setUpEvents(4);
    cpuSetTscFrequency(1000);
    // The two threads cycle until the opener got in often enough (a loaded
    // machine may keep them apart for thousands of rounds), with a cap.
    constexpr u32 kWantedOpens = 1000;
    // Ends the test if the two threads hardly ever meet.
    constexpr u32 kMaxRounds = 2000000;
    std::atomic<u32> go{0};
    std::atomic<u32> openedBy2{0};
    // One list per thread, so adding needs no lock; they are read only after both threads have
    // been joined.
    std::vector<u32> badCloses[2];
    const auto cycle = [&](u32 os, u32 mode, std::vector<u32>* bad) {
        currentCpu = partitionBootApicOfId(os);
        go.fetch_add(1);
        // Holds the first thread until the second one has arrived, so that they really overlap.
        while (go.load() < 2) {
        }
        for (u32 round = 0; round < kMaxRounds && openedBy2.load() < kWantedOpens; ++round) {
            u32 id = 0;
            const u32 r = evtOpen(os, "flicker", &id, mode);
            // Refused opens are normal here: the event may just have been deleted, or the lock was
            // lost. Only a successful open has to be closed.
            if (r != kEvtCreated && r != kEvtOpened) continue;
            if (os == 2) openedBy2.fetch_add(1);
            // Starting with the raced result makes the loop run at least once; a close that loses
            // a race is repeated up to 100 times.
            u32 closed = kEvtCloseRaced;
            for (int attempt = 0; attempt < 100 && closed == kEvtCloseRaced; ++attempt) closed = evtClose(os, id);
            if (closed != kEvtClosed && closed != kEvtClosedDeleted) bad->push_back(closed);
        }
    };
    std::thread creator(cycle, 1u, kEvtModeCreate, &badCloses[0]);
    std::thread opener(cycle, 2u, kEvtModeOpen, &badCloses[1]);
    creator.join();
    opener.join();

    // front() on an empty list would be undefined, but the message is evaluated only when the
    // check fails.
    EXPECT_TRUE(badCloses[0].empty()) << badCloses[0].front();
    EXPECT_TRUE(badCloses[1].empty()) << badCloses[1].front();
    EXPECT_GT(openedBy2.load(), 0u);
    for (u32 k = 0; k < max_; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(record(k)->name[0], 0);
        EXPECT_EQ(record(k)->userCount, 0u);
        for (u32 i = 0; i < 3; ++i) EXPECT_EQ(entry(k, i)->openCount, 0u);
    }
    EXPECT_EQ(osmgmt::dwordAt("/EVENTS", "_lock"), kLockFree);
    // The name is free for a fresh event with a single user.
    on(4);
    // The result must be created and not opened, which it would be if a record of that name had
    // survived.
    ASSERT_EQ(open(4, "flicker"), kEvtCreated);
    EXPECT_EQ(record(lastId_ - max_)->userCount, 1u);
}

// Eight OSes on eight CPUs create and close the same names at once.
TEST_F(EventsTest, RacingCreatesMakeOneRecordPerName) {
    constexpr u32 kOses = 8, kNames = 20;
    std::vector<osmgmt::OsSpec> specs;
    // Even numbers are virtualized and odd ones are not, so both kinds take part in the race.
    for (u32 n = 1; n <= kOses; ++n) specs.push_back({n, n % 2 == 0, {}, {}, 0});
    // More records than the 20 names, so no open can fail for lack of room.
    osmgmt::putDword("/EVENTS", "max_number_of_events", 32);
    assign(specs, kOses);
    ASSERT_EQ(evtStartup(), 0u);
    for (u32 n = 1; n <= kOses; ++n) ASSERT_EQ(evtAttach(n), 0u);
    cpuSetTscFrequency(1000);

    std::vector<std::string> names;
    for (u32 i = 0; i < kNames; ++i) names.push_back("event" + std::to_string(i));
    // Each thread writes only its own row, and the rows have their full size from the start, so no
    // locking is needed.
    std::vector<std::vector<u32>> results(kOses, std::vector<u32>(kNames));
    std::vector<std::vector<u32>> ids(kOses, std::vector<u32>(kNames));
    std::atomic<u32> go{0};
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kOses; ++t) {
        threads.emplace_back([&, t] {
            const u32 os = t + 1;
            currentCpu = partitionBootApicOfId(os);
            std::vector<u32> order(kNames);
            for (u32 i = 0; i < kNames; ++i) order[i] = i;
            // Seeding with the thread number gives each thread its own order, and the same one in
            // every run.
            std::shuffle(order.begin(), order.end(), std::mt19937(t));
            go.fetch_add(1);
            while (go.load() < kOses) {
            }
            for (u32 i : order) {
                // An open may be refused while other CPUs hold the lock, so it is tried up to 100
                // times before the result counts.
                u32 r = kEvtUnavailable;
                for (int attempt = 0; attempt < 100 && r == kEvtUnavailable; ++attempt)
                    r = evtOpen(os, names[i].c_str(), &ids[t][i], kEvtModeCreate);
                results[t][i] = r;
            }
        });
    }
    for (auto& th : threads) th.join();

    std::vector<u32> inUse;
    // The literal 32 repeats the configured number, as max_ is set only by setUpEvents(), which
    // this test does not use.
    for (u32 k = 0; k < 32; ++k) {
        const EventRecord* r = reinterpret_cast<const EventRecord*>(
            static_cast<u8*>(regGetValueData("/EVENTS", "_events_memory_area")) + k * sizeof(EventRecord));
        if (r->name[0] != 0) inUse.push_back(k);
    }
    // Two systems creating the same name at once would show up as more than 20 records in use.
    EXPECT_EQ(inUse.size(), kNames);
    for (u32 i = 0; i < kNames; ++i) {
        SCOPED_TRACE(names[i]);
        u32 created = 0;
        for (u32 t = 0; t < kOses; ++t) {
            EXPECT_TRUE(results[t][i] == kEvtCreated || results[t][i] == kEvtOpened) << results[t][i];
            if (results[t][i] == kEvtCreated) ++created;
            EXPECT_EQ(ids[t][i], ids[0][i]);
        }
        // Of the eight opens of a name exactly one creates it, and the other seven find the record
        // it made.
        EXPECT_EQ(created, 1u);
        const EventRecord* r = reinterpret_cast<const EventRecord*>(
            static_cast<u8*>(regGetValueData("/EVENTS", "_events_memory_area")) +
            (ids[0][i] - 32) * sizeof(EventRecord));
        // Each OS opened the name once, so a lost update of the count would give less than 8.
        EXPECT_EQ(r->userCount, kOses);
        EXPECT_EQ(std::string(r->name), names[i]);
    }

    // Closing at once deletes each event exactly once.
    std::vector<std::vector<u32>> closes(kOses, std::vector<u32>(kNames));
    threads.clear();
    for (u32 t = 0; t < kOses; ++t) {
        threads.emplace_back([&, t] {
            currentCpu = partitionBootApicOfId(t + 1);
            // The threads go through the names in the same order here, so they tend to close the
            // same event together.
            for (u32 i = 0; i < kNames; ++i) {
                u32 r = kEvtCloseRaced;
                for (int attempt = 0; attempt < 100 && r == kEvtCloseRaced; ++attempt) r = evtClose(t + 1, ids[t][i]);
                closes[t][i] = r;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (u32 i = 0; i < kNames; ++i) {
        u32 deleted = 0;
        for (u32 t = 0; t < kOses; ++t) {
            EXPECT_TRUE(closes[t][i] == kEvtClosed || closes[t][i] == kEvtClosedDeleted) << closes[t][i];
            if (closes[t][i] == kEvtClosedDeleted) ++deleted;
        }
        // Only the close that takes the count to 0 may report the deletion; two such reports, or
        // none, would mean that the last user was misjudged.
        EXPECT_EQ(deleted, 1u) << names[i];
    }
    EXPECT_EQ(osmgmt::dwordAt("/EVENTS", "_lock"), kLockFree);
}

}  // namespace
