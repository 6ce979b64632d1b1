// Delegate lists: firing per CPU, unsubscribing and registering from inside
// a walk, and other CPUs (host threads) that meet a walk in progress.
#include "kernel/kit/delegate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/sim/sim_machine.h"
#include "tests/unit/kit/kit_cpu.h"

namespace {

using kittest::currentApicId;

struct Event {
    u32 value;
};
using EventList = DelegateListOf<Event*>;
using PairList = DelegateListOf<u32, u64>;

// A subscriber that records its calls and can act on the list it runs in.
struct Listener {
    u32 calls = 0;
    u32 sum = 0;
    EventList* list = nullptr;
    Listener* other = nullptr;  // unsubscribed by this one's callback

    void onEvent(Event* e) {
        ++calls;
        sum += e->value;
    }
    void unsubscribeSelf(Event* e) {
        onEvent(e);
        list->unsubscribe(this);
    }
    void unsubscribeOther(Event* e) {
        onEvent(e);
        list->unsubscribe(other);
    }
    void registerOther(Event* e) {
        onEvent(e);
        EXPECT_NE(dlgRegister(list, other, &Listener::onEvent), nullptr);
    }
};

class DelegateTest : public ::testing::Test {
protected:
    void SetUp() override { sim().reset(); }
    kittest::ThreadCpus cpus_;
};

TEST_F(DelegateTest, EmptyListCallsNothingAndLeavesTheLockFree) {
    EventList list;
    Event e{1};
    list.fire(&e);
    EXPECT_EQ(list.count(), 0u);
    // The lock is free again: a registration does not wait.
    Listener a;
    EXPECT_NE(dlgRegister(&list, &a, &Listener::onEvent), nullptr);
    EXPECT_EQ(list.count(), 1u);
}

TEST_F(DelegateTest, DelegateRunsOnlyOnTheCpuThatRegisteredIt) {
    EventList list;
    Listener onCpu3;
    currentApicId = 3;
    DelegateBase* node = dlgRegister(&list, &onCpu3, &Listener::onEvent);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->cpu, 3u);
    EXPECT_EQ(node->enabled, 1u);

    Event e{7};
    currentApicId = 5;
    list.fire(&e);
    EXPECT_EQ(onCpu3.calls, 0u);
    currentApicId = 3;
    list.fire(&e);
    EXPECT_EQ(onCpu3.calls, 1u);
    EXPECT_EQ(onCpu3.sum, 7u);
}

// Two arguments, a result, and the member adjustment applied to the target.
struct Base {
    u32 pad = 0xAAAA;
};
struct Pair {
    u32 a = 0;
    u64 b = 0;
    u32 record(u32 x, u64 y) {
        a = x;
        b = y;
        return x + 1;
    }
};
struct Holder : Base {
    Pair pair;
};

TEST_F(DelegateTest, TwoArgumentCallReachesTheAdjustedTarget) {
    PairList list;
    Holder h;
    const s32 adjust = static_cast<s32>(reinterpret_cast<u8*>(&h.pair) - reinterpret_cast<u8*>(&h));
    ASSERT_NE(dlgRegister(&list, reinterpret_cast<Pair*>(&h), &Pair::record, adjust), nullptr);
    list.fire(41, 0x123456789ull);
    EXPECT_EQ(h.pair.a, 41u);
    EXPECT_EQ(h.pair.b, 0x123456789ull);
    EXPECT_EQ(h.pad, 0xAAAAu);
}

TEST_F(DelegateTest, CallbackThatUnsubscribesItselfIsPurgedAfterTheWalk) {
    EventList list;
    Listener self, before, after;
    self.list = &list;
    ASSERT_NE(dlgRegister(&list, &before, &Listener::onEvent), nullptr);
    ASSERT_NE(dlgRegister(&list, &self, &Listener::unsubscribeSelf), nullptr);
    ASSERT_NE(dlgRegister(&list, &self, &Listener::onEvent), nullptr);  // a second node of the same target
    ASSERT_NE(dlgRegister(&list, &after, &Listener::onEvent), nullptr);
    ASSERT_EQ(list.count(), 4u);

    Event e{1};
    list.fire(&e);
    EXPECT_EQ(self.calls, 1u);  // its second node was disabled in the same walk
    EXPECT_EQ(before.calls, 1u);
    EXPECT_EQ(after.calls, 1u);
    EXPECT_EQ(list.count(), 2u);  // one less per purged node

    list.fire(&e);
    EXPECT_EQ(self.calls, 1u);
    EXPECT_EQ(before.calls, 2u);
    EXPECT_EQ(after.calls, 2u);
}

TEST_F(DelegateTest, DelegateUnsubscribedDuringTheWalkIsSkipped) {
    // The first callback unsubscribes the second target, which may then be
    // destroyed: the walk must not call it any more.
    EventList list;
    Listener first, victim;
    first.list = &list;
    first.other = &victim;
    ASSERT_NE(dlgRegister(&list, &first, &Listener::unsubscribeOther), nullptr);
    ASSERT_NE(dlgRegister(&list, &victim, &Listener::onEvent), nullptr);
    Event e{1};
    list.fire(&e);
    EXPECT_EQ(first.calls, 1u);
    EXPECT_EQ(victim.calls, 0u);
    EXPECT_EQ(list.count(), 1u);
}

TEST_F(DelegateTest, RegistrationDuringTheWalkIsDeferredAndLiveAfterwards) {
    EventList list;
    Listener registrar, late;
    registrar.list = &list;
    registrar.other = &late;
    ASSERT_NE(dlgRegister(&list, &registrar, &Listener::registerOther), nullptr);
    Event e{1};
    list.fire(&e);  // would deadlock on its own lock without the deferral
    EXPECT_EQ(late.calls, 0u);
    EXPECT_EQ(list.count(), 2u);

    list.unsubscribe(&registrar);
    list.fire(&e);
    EXPECT_EQ(late.calls, 1u);
    EXPECT_EQ(list.count(), 1u);
}

TEST_F(DelegateTest, ClearEmptiesAOneShotList) {
    EventList list;
    Listener a, b;
    ASSERT_NE(dlgRegister(&list, &a, &Listener::onEvent), nullptr);
    ASSERT_NE(dlgRegister(&list, &b, &Listener::onEvent), nullptr);
    Event e{1};
    list.fire(&e);
    list.clear();
    EXPECT_EQ(list.count(), 0u);
    list.fire(&e);
    EXPECT_EQ(a.calls + b.calls, 2u);
}

// A callback on CPU 1 that keeps the walk open until told to finish.
struct SlowListener {
    std::atomic<bool> inside{false};
    std::atomic<bool> finish{false};
    std::atomic<bool> done{false};
    std::atomic<u32> calls{0};
    void onEvent(Event*) {
        ++calls;
        inside = true;
        while (!finish) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        done = true;
    }
};

TEST_F(DelegateTest, OtherCpuUnsubscribingWaitsUntilTheWalkHasLeftTheTarget) {
    EventList list;
    SlowListener slow;
    currentApicId = 1;
    ASSERT_NE(dlgRegister(&list, &slow, &SlowListener::onEvent), nullptr);
    std::thread walker([&] {
        currentApicId = 1;
        Event e{1};
        list.fire(&e);
    });
    while (!slow.inside) std::this_thread::yield();
    currentApicId = 5;
    slow.finish = true;
    list.unsubscribe(&slow);
    // The callback has returned: the target could be destroyed now.
    EXPECT_TRUE(slow.done.load());
    EXPECT_EQ(list.count(), 0u);
    walker.join();
}

TEST_F(DelegateTest, OtherCpuRegistrationDuringAWalkJoinsAfterIt) {
    EventList list;
    SlowListener slow;
    Listener late;
    currentApicId = 1;
    ASSERT_NE(dlgRegister(&list, &slow, &SlowListener::onEvent), nullptr);
    std::thread walker([&] {
        currentApicId = 1;
        Event e{1};
        list.fire(&e);
    });
    while (!slow.inside) std::this_thread::yield();
    currentApicId = 5;
    slow.finish = true;
    ASSERT_NE(dlgRegister(&list, &late, &Listener::onEvent), nullptr);
    EXPECT_TRUE(slow.done.load());
    walker.join();
    EXPECT_EQ(late.calls, 0u);
    EXPECT_EQ(list.count(), 2u);
}

TEST_F(DelegateTest, CpusRegisteringFiringAndLeavingConcurrentlyEachSeeTheirOwn) {
    constexpr u32 kCpus = 6;
    constexpr u32 kRounds = 3000;
    EventList list;
    std::vector<Listener> listeners(kCpus);
    std::vector<std::thread> threads;
    for (u32 cpu = 0; cpu < kCpus; ++cpu) {
        threads.emplace_back([&, cpu] {
            currentApicId = cpu + 1;
            Listener& mine = listeners[cpu];
            Event e{cpu + 1};
            for (u32 i = 0; i < kRounds; ++i) {
                ASSERT_NE(dlgRegister(&list, &mine, &Listener::onEvent), nullptr);
                list.fire(&e);
                list.unsubscribe(&mine);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (u32 cpu = 0; cpu < kCpus; ++cpu) {
        EXPECT_EQ(listeners[cpu].calls, kRounds) << cpu;
        EXPECT_EQ(listeners[cpu].sum, kRounds * (cpu + 1)) << cpu;
    }
    EXPECT_EQ(list.count(), 0u);
}

}  // namespace
