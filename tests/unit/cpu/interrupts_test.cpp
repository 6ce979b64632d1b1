/*
 * These tests build handler chains for interrupt vectors, send made-up frames down them and check
 * which routines ran, what result came back and what was written to the interrupt controllers, the
 * error record and the serial log. Most calls go straight to the dispatcher, while the later tests
 * enter through the routine installed for a vector, which adds the end of interrupt. The chains,
 * vector records, simulated machine and call log are global, so the fixture resets them around
 * each test. A CPU stop appears as a thrown SimHalted, which lets a test go on after a fatal path.
 */
#include "cpu/interrupts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/descriptors.h"
#include "cpu/irq_owners.h"
#include "kernel/cpu.h"
#include "kernel/lock.h"
#include "kernel/stop.h"
#include "tests/unit/cpu/pic_model.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

// The CPU number that code under test sees through readCpu. The dispatcher also takes a CPU as a
// parameter, so tests where both matter set this to the same number before dispatching.
u32 currentCpu;
u32 readCpu() { return currentCpu; }

// Chain routines that log their argument and answer what the test set for it.
std::vector<u32> calls;
// Results keyed by the routine's argument, not by its position in the chain. An argument without
// an entry answers "not handled", so a chain with no answers set is walked to its end.
std::map<u32, HandlerResult> answers;
HandlerResult logCall(InterruptFrame*, u32 argument) {
    calls.push_back(argument);
    auto it = answers.find(argument);
    return it == answers.end() ? kHandlerNotHandled : it->second;
}
// Its address differs from logCall's, which is what a removal has to tell apart. Adding 1000 keeps
// its calls distinct in the shared log: argument 2 would appear as 1002.
HandlerResult otherRoutine(InterruptFrame*, u32 argument) {
    calls.push_back(1000 + argument);
    return kHandlerNotHandled;
}

// Builds a record with both filters open unless the caller narrows them. The order key only
// decides where the record lands when it is added. The link starts as null because the chain code
// sets it.
intHandlerRecord handler(u32 argument, s32 key, IntHandlerRoutine routine = logCall, s32 os = kIntFilterAny,
                         s32 cpu = kIntFilterAny) {
    return {routine, argument, key, os, cpu, nullptr};
}

// The fixed error code, EIP and flags reappear as details in the error-48 checks further down, so
// changing a value here means changing those expectations as well.
InterruptFrame frameFor(u32 vector, u32 cpu = 0) {
    InterruptFrame f{};
    f.apicId = cpu;
    f.vector = vector;
    f.errorCode = 0x1C;
    f.eip = 0x01012345;
    f.cs = 0x08;
    f.eflags = 0x00010246;
    return f;
}

ErrRecord lastError() {
    ErrRecord r{};
    errCopyLast(&r);
    return r;
}

constexpr u64 kApicEoi = kApicDefaultBase + kApicRegEoi;
// Planted in the end-of-interrupt register before a test. An acknowledgement writes 0, so finding
// this pattern afterwards proves that nothing was written.
constexpr u32 kEoiUntouched = 0xDEADBEEF;

// Gives each test empty chains, CPU 0, a disabled local APIC and a pair of modelled 8259s. Tests
// that need the APIC or I/O APIC mode switch it on themselves.
class InterruptsTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        cpuSetTscFrequency(0);
        intResetState();
        currentCpu = 0;
        cpuSetApicIdReader(readCpu);
        apicSetEnabled(false);
        // These flags change which address the fatal handlers report, so one left set would alter
        // the error records of a later test.
        for (u8& b : intContextSaved) b = 0;
        calls.clear();
        answers.clear();
        pics.attach();
        // Cleared last, so that port writes made during the set-up don't count as the test's own.
        sim().clearPortLog();
    }
    // Puts the global state back, including the CPU reader, so tests outside this fixture don't
    // read the number held here.
    void TearDown() override {
        intResetState();
        apicSetEnabled(false);
        cpuSetApicIdReader(nullptr);
        for (u8& b : intContextSaved) b = 0;
    }

    // The assertion sits in a void helper, so a failed add marks the test as failed but only
    // leaves this helper; the test itself carries on with a shorter chain.
    void add(u32 vector, const intHandlerRecord& r) { ASSERT_EQ(intAddHandler(vector, &r), 0u); }
    // Calls the dispatcher without the vector's entry routine. The result is therefore the raw
    // result of the walk, and the entry's end of interrupt isn't part of what these tests see.
    HandlerResult dispatch(u8 vector, u32 cpu = 0) {
        InterruptFrame f = frameFor(vector, cpu);
        return intDispatchChain(vector, cpu, &f);
    }
    // Walks the links and also checks that the stored positions run 0, 1, 2 without gaps. An empty
    // chain still has a head record, with position -1, so the length has to be tested before
    // walking.
    std::vector<u32> chainArguments(u8 vector) {
        std::vector<u32> out;
        if (intChainLength(vector) == 0) return out;
        s32 expected = 0;
        for (const intHandlerRecord* r = intGetChain(vector); r != nullptr; r = r->next) {
            EXPECT_EQ(r->position, expected++);
            out.push_back(r->argument);
        }
        return out;
    }

    PicPairModel pics;
};

// ---- chains ----

TEST_F(InterruptsTest, OrderKeysPlaceRecords) {
    // Placement depends on the sign of the key, not its size. For 0, 5, -1, 7: record 0 starts the
    // chain, 1 goes behind it, 2 goes to the end, and 3 goes right behind the first, ahead of 1,
    // which gives 0, 3, 1, 2.
    struct Case {
        std::vector<s32> keys;      // added in this order, argument = index
        std::vector<u32> expected;  // arguments along the chain
    } cases[] = {
        {{0, 5, -1}, {0, 1, 2}},
        {{0, 5, -1, 7}, {0, 3, 1, 2}},        // a positive key goes right after the first
        {{0, 5, -1, 7, 0}, {4, 0, 3, 1, 2}},  // key 0 becomes the first
        {{9}, {0}},                           // the first record is first whatever its key
        {{-3, 0}, {1, 0}},
        {{-1, -1, -1}, {0, 1, 2}},  // negative ties: in insertion order at the end
        {{4, 4, 4}, {0, 2, 1}},     // positive ties: the latest right after the first
        {{0, 0, 0}, {2, 1, 0}},
    };
    // The order is checked twice, once by following the links and once by dispatching. The lock
    // word must be free after the dispatch.
    for (const Case& c : cases) {
        intResetState();
        for (u32 i = 0; i < c.keys.size(); ++i) add(77, handler(i, c.keys[i]));
        EXPECT_EQ(chainArguments(77), c.expected);
        calls.clear();
        dispatch(77);
        EXPECT_EQ(calls, c.expected);
        EXPECT_EQ(*intVectorLockWord(77), kLockFree);
    }
}

TEST_F(InterruptsTest, WalkResultsEndOrRepeat) {
    // Results 1 and 2 end the walk; 0 and unknown values go on. A 3 also goes on but has its
    // record called once more at the end. With 3, 3, 0 the calls are 0, 1, 2 and then 1 again.
    // That extra call answers 3 too, yet the result stays 0 and no further call follows.
    struct Case {
        std::vector<HandlerResult> results;  // per record along the chain
        std::vector<u32> calls;
        HandlerResult walk;
    } cases[] = {
        {{0, 0, 0}, {0, 1, 2}, 0},    {{1, 0}, {0}, 1},
        {{0, 2, 0}, {0, 1}, 2},       {{5, 0}, {0, 1}, 0},  // any other value goes on
        {{3, 0}, {0, 1, 0}, 0},                             // called again after the walk
        {{3, 3, 0}, {0, 1, 2, 1}, 0},                       // only the last that asked
        {{3, 1, 0}, {0, 1, 0}, 1},    {{0, 3}, {0, 1, 1}, 3},
    };
    // 90 walks under the lock, 13 (an exception) walks a copy after releasing it.
    for (u8 vector : {u8{90}, u8{13}}) {
        for (const Case& c : cases) {
            intResetState();
            calls.clear();
            answers.clear();
            // Key -1 appends, so the index of a record, its argument and its place in the chain
            // are the same number, and the expected calls can be read as positions.
            for (u32 i = 0; i < c.results.size(); ++i) {
                answers[i] = c.results[i];
                add(vector, handler(i, -1));
            }
            EXPECT_EQ(dispatch(vector), c.walk) << int{vector};
            EXPECT_EQ(calls, c.calls) << int{vector};
        }
    }
}

// A handler that leaves for good, the way a stopped CPU does.
HandlerResult neverReturns(InterruptFrame*, u32 argument) {
    calls.push_back(argument);
    // Unwinds through the dispatcher to the test, so ordinary statements behind the routine call
    // don't run. A release of the chain lock placed there would be skipped.
    throw SimHalted{};
}

// Exceptions must give up the chain lock before running their routines. If it were still held
// while a routine stops its CPU, a second CPU taking the same exception would wait for an owner
// that never comes back.
TEST_F(InterruptsTest, AHandlerThatNeverReturnsLeavesTheExceptionChainFree) {
    cpuSetTscFrequency(1000000);  // 10 ns of back-off are 10 TSC reads with PAUSE
    for (u8 vector : {kIntVectorNmi, kIntVectorGeneralProtection, kIntExceptionLast}) {
        intResetState();
        calls.clear();
        sim().pauseCount = 0;
        // A waiter that spins frees the word itself, so a fault fails instead of hanging.
        sim().onPause = [vector] {
            if (sim().pauseCount > 1000) *intVectorLockWord(vector) = kLockFree;
        };
        // Record 7 is limited to CPU 3 and throws there before 8 is reached. On CPU 1 the filter
        // skips 7 and only 8 runs, so the log over both dispatches reads 7, 8.
        add(vector, handler(7, -1, neverReturns, kIntFilterAny, 3));
        add(vector, handler(8, -1));

        currentCpu = 3;
        EXPECT_THROW(dispatch(vector, 3), SimHalted);
        EXPECT_EQ(*intVectorLockWord(vector), kLockFree) << int{vector};

        currentCpu = 1;
        EXPECT_EQ(dispatch(vector, 1), kHandlerNotHandled);
        // No PAUSE at all means the second CPU found the word free at once, rather than getting it
        // through the hook above or by waiting out the holder.
        EXPECT_EQ(sim().pauseCount, 0u) << int{vector};
        EXPECT_EQ(calls, (std::vector<u32>{7, 8})) << int{vector};
        // The hook captures this round's vector, so it is removed before the next round or test
        // can spin with it.
        sim().onPause = nullptr;
    }
}

// The counterpart to the copied walk: a chain too long for the copy has to fall back to walking
// the real records with the lock held, and must neither cut the chain short nor run a record
// twice.
TEST_F(InterruptsTest, LongExceptionChainsRunInOrderUnderTheLock) {
    // More records than the copied walk holds: all still run, in order, once.
    std::vector<u32> expected;
    for (u32 i = 0; i < 20; ++i) {
        add(kIntVectorPageFault, handler(i, -1));
        expected.push_back(i);
    }
    // Only the last of the 20 records claims the interrupt, so a result of "handled" is possible
    // only if the walk got to the end.
    answers[19] = kHandlerHandled;
    EXPECT_EQ(dispatch(kIntVectorPageFault), kHandlerHandled);
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(*intVectorLockWord(kIntVectorPageFault), kLockFree);
}

// A record runs only if its CPU filter is open or names the dispatching CPU, and its OS filter is
// open or matches. On CPU 3 that leaves 0 and 1; on CPU 5 it leaves 1 and 2.
TEST_F(InterruptsTest, FiltersChooseTheCpuAndTheOs) {
    add(91, handler(0, -1, logCall, kIntFilterAny, 3));
    add(91, handler(1, -1));
    add(91, handler(2, -1, logCall, kIntFilterAny, 5));
    add(91, handler(3, -1, logCall, 1, kIntFilterAny));  // no OS runs on these CPUs

    dispatch(91, 3);
    EXPECT_EQ(calls, (std::vector<u32>{0, 1}));
    calls.clear();
    dispatch(91, 5);
    EXPECT_EQ(calls, (std::vector<u32>{1, 2}));

    // Nothing ran: the result is 1.
    intResetState();
    calls.clear();
    // Its filter names CPU 7 but the dispatch is on CPU 1, so the chain has a record and still
    // calls nothing. This differs from an empty chain, which is treated as an unhandled interrupt.
    add(92, handler(0, 0, logCall, kIntFilterAny, 7));
    EXPECT_EQ(dispatch(92, 1), kHandlerHandled);
    EXPECT_TRUE(calls.empty());
}

// A removal needs the same routine, OS filter and CPU filter. The four records differ from one
// another in at least one of these, so each request can match just one of them.
TEST_F(InterruptsTest, RemovalMatchesRoutineAndBothFilters) {
    add(93, handler(0, 0));
    add(93, handler(1, -1, logCall, kIntFilterAny, 2));
    add(93, handler(2, -1, otherRoutine));
    add(93, handler(3, -1, logCall, 4, kIntFilterAny));

    // The argument is not compared; the filters are.
    intHandlerRecord r = handler(99, 0, logCall, kIntFilterAny, 2);
    // Takes out record 1 although the request carries argument 99, since logCall with CPU filter 2
    // fits only that record.
    EXPECT_EQ(intRemoveHandler(93, &r), 0u);
    EXPECT_EQ(chainArguments(93), (std::vector<u32>{0, 2, 3}));

    r = handler(99, 0, logCall, 4, kIntFilterAny);
    EXPECT_EQ(intRemoveHandler(93, &r), 0u);
    EXPECT_EQ(chainArguments(93), (std::vector<u32>{0, 2}));

    // The first record: the second moves into its place.
    r = handler(99, 0);
    EXPECT_EQ(intRemoveHandler(93, &r), 0u);
    EXPECT_EQ(chainArguments(93), (std::vector<u32>{2}));
    // The head's storage belongs to the vector, so the surviving record's contents must have
    // replaced those of the removed one there.
    EXPECT_EQ(intGetChain(93)->routine, otherRoutine);

    r = handler(99, 0);
    // One record is left, but with another routine, so the request fails with detail 7. The same
    // request on a chain with no records fails with detail 6 below.
    EXPECT_EQ(intRemoveHandler(93, &r), 50u);
    EXPECT_EQ(lastError().detail[0], 7u);

    r = handler(0, 0, otherRoutine);
    EXPECT_EQ(intRemoveHandler(93, &r), 0u);
    EXPECT_EQ(intChainLength(93), 0u);
    // Position -1 marks the head as unused. The chain can still be asked for, which is why callers
    // check the length first.
    EXPECT_EQ(intGetChain(93)->position, -1);
    EXPECT_EQ(intRemoveHandler(93, &r), 50u);
    EXPECT_EQ(lastError().detail[0], 6u);
    EXPECT_EQ(*intVectorLockWord(93), kLockFree);

    // The emptied chain: the next interrupt is unhandled.
    errReset();
    calls.clear();
    EXPECT_EQ(dispatch(93), kHandlerHandled);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(lastError().code, 48u);
}

// Code 50 is shared by the argument errors, and the first detail tells the checks apart: 1 and 2
// for adding, 4 and 5 for removing. A record without a routine is refused exactly like a null
// record.
TEST_F(InterruptsTest, ChainArgumentErrors) {
    intHandlerRecord ok = handler(0, 0);
    intHandlerRecord empty = handler(0, 0, nullptr);
    // 256 is the first value beyond the vector range. The error carries the refused number and the
    // highest valid one, 255.
    EXPECT_EQ(intAddHandler(256, &ok), 50u);
    EXPECT_EQ(lastError().detail[0], 1u);
    EXPECT_EQ(lastError().detail[1], 256u);
    EXPECT_EQ(lastError().detail[3], 255u);
    EXPECT_EQ(intAddHandler(5, nullptr), 50u);
    EXPECT_EQ(lastError().detail[0], 2u);
    EXPECT_EQ(intAddHandler(5, &empty), 50u);
    EXPECT_EQ(lastError().detail[0], 2u);
    EXPECT_EQ(intRemoveHandler(300, &ok), 50u);
    EXPECT_EQ(lastError().detail[0], 4u);
    EXPECT_EQ(intRemoveHandler(5, nullptr), 50u);
    EXPECT_EQ(lastError().detail[0], 5u);
}

TEST_F(InterruptsTest, AddAndRemoveRestoreTheInterruptFlag) {
    for (u32 on : {0u, 1u}) {
        // Bit 1 of the flags register always reads as set, so 2 stands for "interrupts off" and 2
        // with the IF bit for "on". Adding and removing must hand back whichever state the caller
        // had, not simply enable interrupts.
        sim().flags = on ? (2 | kFlagsIf) : 2;
        intHandlerRecord r = handler(0, 0);
        add(94, r);
        EXPECT_EQ(sim().flags & kFlagsIf, on ? kFlagsIf : 0u);
        EXPECT_EQ(intRemoveHandler(94, &r), 0u);
        EXPECT_EQ(sim().flags & kFlagsIf, on ? kFlagsIf : 0u);
    }
}

// ---- unhandled interrupts ----

TEST_F(InterruptsTest, UnhandledInterruptRecordsMasksAndStopsAfterItsBudget) {
    irqSetVectorOperations(41, IrqSource::Pic, 9, {picDisableVectorOp, nullptr, picEnableVectorOp, nullptr});
    pics.slave.mask = 0x00;
    currentCpu = 2;
    EXPECT_EQ(dispatch(41, 2), kHandlerHandled);
    ErrRecord e = lastError();
    EXPECT_EQ(e.code, 48u);
    // The CPU goes in the upper half and the vector in the lower: CPU 2 and vector 41 give
    // 0x00020029.
    EXPECT_EQ(e.detail[0], 2u << 16 | 41);
    EXPECT_EQ(e.detail[1], 0x1Cu);
    EXPECT_EQ(e.detail[2], 0x01012345u);
    EXPECT_EQ(e.detail[3], 0x00010246u);
    EXPECT_EQ(pics.slave.mask, 0x02);  // the source was silenced

    // Counting starts at 1 because the dispatch above already used one unit. The loop brings the
    // budget to exactly 0 without stopping; the next unhandled interrupt then halts the CPU.
    for (u32 n = 1; n < kIntUnhandledBudget; ++n) dispatch(41, 2);
    EXPECT_EQ(intUnhandledBudgetLeft(), 0u);
    EXPECT_THROW(dispatch(41, 2), SimHalted);
}

TEST_F(InterruptsTest, UnhandledInServiceAtTheLocalApicOnlyAcknowledges) {
    apicSetEnabled(true);
    sim().writeBytes(kApicEoi, &kEoiUntouched, 4);
    // The in-service bits are spread over 32-bit registers. For vector 200, 200 / 32 = 6 picks the
    // register and 200 % 32 = 8 the bit, so the word is 0x100.
    u32 isrWord = 1u << (200 % 32);
    sim().writeBytes(kApicDefaultBase + kApicRegIsr + (200 / 32) * kApicIsrStride, &isrWord, 4);
    dispatch(200);
    EXPECT_EQ(lastError().code, 48u);
    EXPECT_EQ(hwPhysRead32(kApicEoi), 0u);
    // An interrupt that the local APIC shows as in service is recorded and acknowledged but costs
    // no budget, unlike the masked one in the previous test.
    EXPECT_EQ(intUnhandledBudgetLeft(), kIntUnhandledBudget);
}

TEST_F(InterruptsTest, UnhandledOnAVectorNeverHandedOutCallsNoOperation) {
    // The default operations of a free record stop the CPU when called.
    EXPECT_THROW(irqControllerCall2(200, 0), SimHalted);
    // Had the dispatcher called the record's default operation, SimHalted would escape here and
    // fail the test. It must notice that the vector has no source, and only count the interrupt.
    dispatch(200);
    EXPECT_EQ(intUnhandledBudgetLeft(), kIntUnhandledBudget - 1);
}

// ---- vector records ----

TEST_F(InterruptsTest, AllocatorsUseTheirPools) {
    int device = 0;
    // The low pool is 64 to 111, which is 48 vectors, and the second is 144 to 254, which is 111.
    // The range 120 to 143 between them belongs to the I/O APIC and isn't counted.
    EXPECT_EQ(irqCountFreeVectors(), 48u + 111u);
    EXPECT_EQ(irqAllocLowVector(&device), 64);
    EXPECT_EQ(irqAllocVector(&device, 7), 65);
    const irqVectorRecord* r = irqGetVectorRecord(65);
    EXPECT_EQ(r->object, &device);
    EXPECT_EQ(r->irq, 7u);
    EXPECT_EQ(r->source, IrqSource::Msix);
    EXPECT_EQ(irqGetVectorRecord(64)->source, IrqSource::Msi);

    for (u32 v = 66; v <= 111; ++v) EXPECT_EQ(irqAllocLowVector(&device), v);
    // 0 means that no vector was available. The low allocator stays within its pool, whereas
    // irqAllocVector goes on to the second one.
    EXPECT_EQ(irqAllocLowVector(&device), 0);
    EXPECT_EQ(irqAllocVector(&device, 1), 144);  // the second pool

    EXPECT_EQ(irqAllocIoApicVector(5), 120);
    EXPECT_EQ(irqAllocIoApicVector(6), 121);
    EXPECT_EQ(irqAllocIoApicVector(5), 0);  // already has a vector
    EXPECT_EQ(irqGetVectorRecord(121)->irq, 6u);
    // The low pool is used up and 144 is taken from the second. The two I/O APIC vectors don't
    // change the count.
    EXPECT_EQ(irqCountFreeVectors(), 111u - 1);

    irqFreeVector(50);   // outside the pools: nothing
    irqFreeVector(121);  // the fixed I/O APIC range is never freed
    EXPECT_EQ(irqGetVectorRecord(121)->source, IrqSource::IoApic);
    irqFreeVector(70);
    EXPECT_EQ(irqGetVectorRecord(70)->object, nullptr);
    // Once 70 is freed it is the only hole in the low pool, so the allocator must search from the
    // start again instead of continuing behind its last answer.
    EXPECT_EQ(irqAllocLowVector(&device), 70);
    irqFreeVector(144);
    EXPECT_EQ(irqCountFreeVectors(), 111u);

    // The lookup is bounded by this count, so it has to be set first. IRQ 24 equals the count and
    // is already out of range.
    irqSetCount(24);
    EXPECT_EQ(irqFindVectorOfIrq(6), 121);
    EXPECT_EQ(irqFindVectorOfIrq(7), -1);
    EXPECT_EQ(irqFindVectorOfIrq(24), -1);
}

TEST_F(InterruptsTest, IoApicAllocationFillsPastHolesWithoutDuplicates) {
    // IRQ 3 ends up above a freed hole of the second pool: asking again
    // must not give it a second vector.
    int device = 0;
    // Uses up the whole fixed range with IRQs 100 to 123, which pushes later I/O APIC requests
    // into the second pool.
    for (u32 irq = 0; irq < 24; ++irq) irqAllocIoApicVector(100 + irq);  // 120-143
    EXPECT_EQ(irqAllocVector(&device, 0), 64);
    for (u32 v = 65; v <= 111; ++v) irqAllocVector(&device, 0);
    EXPECT_EQ(irqAllocVector(&device, 0), 144);
    EXPECT_EQ(irqAllocIoApicVector(3), 145);
    irqFreeVector(144);
    // Vector 144 is free but IRQ 3 still holds 145. The search for an existing vector has to look
    // past the first hole before that hole may be given out.
    EXPECT_EQ(irqAllocIoApicVector(3), 0);
    EXPECT_EQ(irqAllocIoApicVector(4), 144);
}

// Holds the last call's vector, CPU, destination, object and IRQ, in that order. The object is cut
// to 32 bits, so tests use a small address such as 0x5000.
u32 lastOp[5];
// This signature has no destination, so slot 2 is set to 0 instead of keeping a value from an
// earlier call. The 11 returned here and the 22 of the other recorder show which kind of operation
// was reached.
u32 recordingDisable(u8 vector, u8 cpu, void* object, u32 irq) {
    lastOp[0] = vector, lastOp[1] = cpu, lastOp[2] = 0,
    lastOp[3] = static_cast<u32>(reinterpret_cast<uintptr_t>(object)), lastOp[4] = irq;
    return 11;
}
u32 recordingEnable(u8 vector, u8 cpu, u32 destination, void* object, u32 irq) {
    lastOp[0] = vector, lastOp[1] = cpu, lastOp[2] = destination,
    lastOp[3] = static_cast<u32>(reinterpret_cast<uintptr_t>(object)), lastOp[4] = irq;
    return 22;
}

TEST_F(InterruptsTest, ControllerCallsReachTheRegisteredOperations) {
    void* object = reinterpret_cast<void*>(uintptr_t{0x5000});
    irqRegisterController(150, object, 9, recordingDisable, recordingEnable, recordingDisable, recordingEnable);
    EXPECT_EQ(irqControllerCall(150, 1, 4), 22u);
    EXPECT_EQ(std::vector<u32>(lastOp, lastOp + 5), (std::vector<u32>{150, 1, 4, 0x5000, 9}));
    EXPECT_EQ(irqControllerCall2(150, 2), 11u);
    EXPECT_EQ(lastOp[1], 2u);
    EXPECT_EQ(irqControllerCall3(150, 3), 11u);
    EXPECT_EQ(irqControllerCall4(150, 3, 7), 22u);
    EXPECT_EQ(lastOp[2], 7u);
    EXPECT_EQ(irqControllerCall3(151, 0), 0u);  // default query: nothing pending
    EXPECT_THROW(irqControllerCall(151, 0, 1), SimHalted);

    // A driver's operation set reaches the records handed out afterwards.
    irqInstallOperations(IrqSource::IoApic, {recordingDisable, nullptr, recordingEnable, recordingEnable});
    u8 v = irqAllocIoApicVector(17);
    EXPECT_EQ(irqControllerCall2(v, 0), 11u);
    EXPECT_EQ(lastOp[4], 17u);
    EXPECT_EQ(irqControllerCall3(v, 0), 0u);
}

TEST_F(InterruptsTest, IrqOfVectorIn8259AndIoApicMode) {
    // Vectors 64 to 111 have an entry of their own that holds the IRQ. Setting 11 here is what
    // makes vector 66 answer 11 in both modes, while the untouched entry of 64 answers 0.
    irqMsiEntry(66)->irq = 11;
    EXPECT_EQ(irqMsiEntry(63), nullptr);
    EXPECT_EQ(irqMsiEntry(112), nullptr);
    irqSetCount(24);
    EXPECT_EQ(irqAllocIoApicVector(9), 120);

    struct Case {
        u32 vector;
        s32 pic, ioApic;
    } cases[] = {
        {32, 0, 0},   {33, 1, 1}, {34, -1, -1}, {39, 7, 7},    {47, 15, 15},  {48, -1, 0}, {53, -1, 5},   {54, -1, -1},
        {66, 11, 11}, {64, 0, 0}, {120, -1, 9}, {121, -1, -1}, {200, -1, -1}, {2, -1, -1}, {255, -1, -1}, {256, -1, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(irqOfVector(c.vector), c.pic) << c.vector;
    intSetIoApicMode(true);
    for (const Case& c : cases) EXPECT_EQ(irqOfVector(c.vector), c.ioApic) << c.vector;
}

TEST_F(InterruptsTest, LegacyIrqVectors) {
    struct Case {
        u32 irq;
        s32 vector;
    } cases[] = {{0, 32}, {1, 33}, {2, -1}, {7, 39}, {8, 40}, {15, 47}, {16, -1}, {0xFFFFFFFF, -1}};
    for (const Case& c : cases) EXPECT_EQ(irqLegacyToVector(c.irq), c.vector) << c.irq;
}

TEST_F(InterruptsTest, TimerVectorChangesOnlyInIoApicMode) {
    EXPECT_EQ(irqGetTimerVector(), 32);
    irqSetTimerVector(48);
    EXPECT_EQ(irqGetTimerVector(), 32);
    apicSetEnabled(true);
    // A periodic timer entry on vector 0x20. Only the low byte may change to 0x30 (48); the mode
    // bits above it have to survive.
    u32 lvt = 0x00020020;
    sim().writeBytes(kApicDefaultBase + kApicRegLvtTimer, &lvt, 4);
    intSetIoApicMode(true);
    irqSetTimerVector(48);
    EXPECT_EQ(irqGetTimerVector(), 48);
    EXPECT_EQ(hwPhysRead32(kApicDefaultBase + kApicRegLvtTimer), 0x00020030u);
}

// ---- owners ----

TEST_F(InterruptsTest, OwnerTableBoundsAndCopies) {
    // Asked before any table exists, so the lookup must cope with its absence. The count has to be
    // set before the table is created, because it fixes the table's size.
    EXPECT_EQ(irqGetOwner(0), kIrqNoOwner);
    irqSetCount(24);
    ASSERT_EQ(irqCreateOwnerTable(), 0u);
    EXPECT_EQ(irqGetCount(), 24u);
    EXPECT_EQ(irqSetOwner(5, 1), 0u);
    EXPECT_EQ(irqSetOwner(23, 3), 0u);
    // IRQ 24 is the first index past a table of 24, so the write is refused with error 35 and no
    // entry is changed.
    EXPECT_EQ(irqSetOwner(24, 1), 35u);
    ErrRecord e = lastError();
    EXPECT_EQ(std::vector<u32>(e.detail, e.detail + 4), (std::vector<u32>{11, 24, 24, 1}));
    EXPECT_EQ(irqGetOwner(5), 1);
    EXPECT_EQ(irqGetOwner(6), kIrqNoOwner);
    EXPECT_EQ(irqGetOwner(24), kIrqNoOwner);
    EXPECT_EQ(irqGetOwner(0xFFFFFFFF), kIrqNoOwner);

    // One byte longer than the 24 entries copied. The 0xAA in the last byte shows a copy that
    // writes too far.
    std::vector<u8> copy(25, 0xAA);
    irqCopyOwners(copy.data());
    EXPECT_EQ(copy[5], 1);
    EXPECT_EQ(copy[23], 3);
    EXPECT_EQ(copy[0], kIrqNoOwner);
    EXPECT_EQ(copy[24], 0xAA);  // exactly the IRQ count
}

TEST_F(InterruptsTest, AssignmentKeysOfTheIrqSection) {
    // Starts from a newly created registry, so assignment keys from an earlier test can't answer
    // here. Key names carry the IRQ as two digits.
    regRelease();
    ASSERT_TRUE(regCreate());
    ASSERT_GE(regWriteDword("/IRQ", "IRQ_05", 2), 0);
    ASSERT_GE(regWriteDword("/IRQ", "IRQ_14", 1), 0);
    ASSERT_GE(regWriteDword("/IRQ", "IRQ_00", 1), 0);
    u32 os = 99;
    EXPECT_TRUE(irqReadAssignment(5, &os));
    EXPECT_EQ(os, 2u);
    EXPECT_TRUE(irqReadAssignment(14, &os));
    EXPECT_EQ(os, 1u);
    EXPECT_FALSE(irqReadAssignment(6, &os));
    EXPECT_FALSE(irqReadAssignment(0, &os));  // IRQ 0 is never assigned this way
    EXPECT_FALSE(irqReadAssignment(5, nullptr));
    regRelease();
}

// ---- vector set-up and entry routines ----

TEST_F(InterruptsTest, SetupGivesEveryVectorItsEntryAndTheFatalHandlers) {
    // Raised so that the check at the end means something: the set-up must leave interrupts
    // enabled if its caller had them enabled.
    sim().flags |= kFlagsIf;
    ASSERT_EQ(intSetupVectors(), 0u);
    struct Case {
        u32 first, last;
        IntHandler32 entry;
    } cases[] = {
        {0, 31, intEntryNoEoi},      {32, 38, intEntryPicEoi},      {39, 39, intEntryPicSpurious},
        {40, 46, intEntryPicEoi},    {47, 47, intEntryPicSpurious}, {48, 60, intEntryApicEoi},
        {61, 63, intEntryNoEoi},     {64, 111, intEntryApicEoi},    {112, 119, intEntryNoEoi},
        {120, 254, intEntryApicEoi}, {255, 255, intEntryNoEoi},
    };
    for (const Case& c : cases) {
        for (u32 v = c.first; v <= c.last; ++v) EXPECT_EQ(intGetHandler32(v), c.entry) << v;
    }
    for (u32 v = 0; v <= 31; ++v) {
        const intHandlerRecord* r = intGetChain(static_cast<u8>(v));
        EXPECT_EQ(intChainLength(static_cast<u8>(v)), 1u) << v;
        EXPECT_EQ(r->routine, v == 2 ? intNmiHandler : cpuHaltOnException) << v;
        EXPECT_EQ(r->osFilter, kIntFilterAny);
        EXPECT_EQ(r->cpuFilter, kIntFilterAny);
    }
    EXPECT_EQ(intChainLength(32), 0u);

    // 8259 operations on the lines with a vector, NMI operations on 2.
    for (u32 v = 32; v <= 47; ++v)
        EXPECT_EQ(irqGetVectorRecord(static_cast<u8>(v))->source, v == 34 ? IrqSource::None : IrqSource::Pic) << v;
    EXPECT_EQ(irqGetVectorRecord(2)->source, IrqSource::Nmi);
    EXPECT_EQ(irqControllerCall(2, 0, 0), 1u);  // 8259 mode: nothing to switch
    EXPECT_EQ(irqControllerCall2(2, 0), 1u);
    pics.slave.mask = 0xFF;
    irqControllerCall(45, 0, 0);
    EXPECT_EQ(pics.slave.mask, 0xDF);

    // Both 8259s initialised at 0x20/0x28, all masked.
    EXPECT_EQ(pics.master.icw, (std::vector<u8>{0x11, 0x20, 0x04, 0x01}));
    EXPECT_EQ(pics.slave.icw, (std::vector<u8>{0x11, 0x28, 0x02, 0x01}));
    EXPECT_NE(sim().flags & kFlagsIf, 0u);
}

TEST_F(InterruptsTest, NmiOperationsSwitchLint1InIoApicMode) {
    intSetupVectors();
    apicSetEnabled(true);
    intSetIoApicMode(true);
    u32 lint1 = 0x00010400;  // masked, NMI delivery
    sim().writeBytes(kApicDefaultBase + kApicRegLvtLint1, &lint1, 4);
    // The operations answer the state before the call: 0 because LINT1 was masked, then 1 for the
    // disable because it had just been opened. Only the mask bit changes, and the NMI delivery
    // bits stay.
    EXPECT_EQ(irqControllerCall(2, 0, 0), 0u);  // was masked
    EXPECT_EQ(hwPhysRead32(kApicDefaultBase + kApicRegLvtLint1), 0x00000400u);
    EXPECT_EQ(irqControllerCall2(2, 0), 1u);
    EXPECT_EQ(hwPhysRead32(kApicDefaultBase + kApicRegLvtLint1), 0x00010400u);
}

TEST_F(InterruptsTest, ApicEntryAcknowledgesUnlessTheChainDid) {
    apicSetEnabled(true);
    intSetupVectors();
    for (HandlerResult result : {0u, 1u, 2u, 3u}) {
        intResetState();
        intSetupVectors();
        answers[0] = result;
        add(64, handler(0, 0));
        // Planted again in each round, since the acknowledgement of the round before has
        // overwritten it. Result 2 says that the routine sent the end of interrupt itself, so the
        // entry must not send another.
        sim().writeBytes(kApicEoi, &kEoiUntouched, 4);
        InterruptFrame f = frameFor(64);
        intGetHandler32(64)(&f);
        EXPECT_EQ(hwPhysRead32(kApicEoi), result == 2 ? kEoiUntouched : 0u) << result;
    }
}

TEST_F(InterruptsTest, PicEntrySendsTheSpecificEndOfInterrupt) {
    intSetupVectors();
    struct Case {
        u8 vector;
        HandlerResult result;
        std::vector<std::pair<u16, u8>> writes;
    } cases[] = {
        {33, 1, {{0x20, 0x61}}},
        {33, 0, {{0x20, 0x61}}},
        {33, 2, {}},
        {41, 1, {{0xA0, 0x61}, {0x20, 0x62}}},
        {46, 3, {{0xA0, 0x66}, {0x20, 0x62}}},
    };
    for (const Case& c : cases) {
        intHandlerRecord old = handler(0, 0);
        // Cases share vectors, so the record of an earlier case is taken out first. On a vector's
        // first use there is nothing to remove, and the error returned is ignored.
        intRemoveHandler(c.vector, &old);
        answers[0] = c.result;
        add(c.vector, handler(0, 0));
        sim().clearPortLog();
        InterruptFrame f = frameFor(c.vector);
        intGetHandler32(c.vector)(&f);
        EXPECT_EQ(picPitWrites(), c.writes) << int(c.vector) << " " << c.result;
    }
}

TEST_F(InterruptsTest, SpuriousLinesSevenAndFifteen) {
    intSetupVectors();
    add(39, handler(39, 0));
    add(47, handler(47, 0));
    answers[39] = answers[47] = kHandlerHandledAcked;  // the end of interrupt is sent anyway
    using W = std::vector<std::pair<u16, u8>>;
    struct Case {
        u8 vector;
        u8 masterIsr, slaveIsr;
        std::vector<u32> calls;
        W writes;  // besides the OCW3 reads
    } cases[] = {
        {39, 0x00, 0x00, {}, {}},
        {39, 0x80, 0x00, {39}, {{0x20, 0x67}}},
        {47, 0x04, 0x00, {}, {{0x20, 0x62}}},
        {47, 0x04, 0x80, {47}, {{0xA0, 0x67}, {0x20, 0x62}}},
    };
    for (const Case& c : cases) {
        calls.clear();
        pics.master.isr = c.masterIsr;
        pics.slave.isr = c.slaveIsr;
        sim().clearPortLog();
        InterruptFrame f = frameFor(c.vector);
        intGetHandler32(c.vector)(&f);
        EXPECT_EQ(calls, c.calls) << int(c.vector);
        W writes;
        for (auto w : picPitWrites()) {
            if (w.second != kPicOcw3ReadIsr) writes.push_back(w);
        }
        EXPECT_EQ(writes, c.writes) << int(c.vector) << " " << int(c.masterIsr) << " " << int(c.slaveIsr);
    }
}

// ---- fatal handlers ----

// The error-48 line of the stop's dump.
std::string error48Line() {
    std::string out = serialText();
    size_t at = out.find("ERR: 00000048 | ");
    // Without an error-48 line the whole log is returned, so the failed comparison prints what was
    // logged instead of an empty string.
    if (at == std::string::npos) return out;
    return out.substr(at, out.find('\n', at) - at);
}

// The code is printed in decimal, so 48 reads 00000048, while the location and the details are in
// hexadecimal. The last column is 0 in all lines expected here.
std::string errLine(u32 location, u32 d1, u32 d2, u32 d3, u32 d4) {
    char buf[160];
    snprintf(buf, sizeof(buf), "ERR: 00000048 | %08X | %08X | %08X | %08X | %08X | 00000000", location, d1, d2, d3, d4);
    return buf;
}

TEST_F(InterruptsTest, ExceptionsRecordError48AndStop) {
    struct Case {
        u32 vector;
        bool contextSaved;
        u32 d1, d3, d4;
    } cases[] = {
        {14, false, 3u << 16 | 14, 0x01012345, 0xCAFEB000},  // CR2 for a page fault
        {13, false, 3u << 16 | 13, 0x01012345, 0x00010246},  // the flags otherwise
        {0, false, 3u << 16, 0x01012345, 0x00010246},
        {6, true, 3u << 16 | 6, 0x00232345, 0x00010246},  // CS:IP inside a saved context
    };
    intSetupVectors();
    for (const Case& c : cases) {
        // Each round needs an empty log, because error48Line returns the first match and would
        // otherwise find the line of the previous exception.
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        currentCpu = 3;
        sim().cr[2] = 0xCAFEB000;
        intContextSaved[0] = intContextSaved[3] = c.contextSaved ? 1 : 0;
        InterruptFrame f = frameFor(c.vector, 3);
        // With a saved context, the address detail joins CS and the low half of EIP: 0x23 and
        // 0x2345 from 0x01012345 give 0x00232345. Otherwise the full EIP is reported.
        f.cs = 0x23;
        EXPECT_THROW(intGetHandler32(c.vector)(&f), SimHalted);
        EXPECT_EQ(error48Line(), errLine(0x0119A003, c.d1, 0x1C, c.d3, c.d4)) << c.vector;
    }

    resetKernelLog("serial=0x3F8", kLogSinkSerial);
    intContextSaved[0] = intContextSaved[3] = 1;
    // Without a frame there is no vector, so the first detail is the bare CPU number 3 and the
    // last two are all ones.
    EXPECT_THROW(cpuHaltOnException(nullptr, 0), SimHalted);
    EXPECT_EQ(error48Line(), errLine(0x0119A003, 3, 1, 0xFFFFFFFF, 0xFFFFFFFF));
}

// The CPU's way out of guest operation faults at its LTR (as it did in long
// mode): the exception comes back into the handler, which must not leave
// again (that waited on the record lock its own CPU held, took it over and
// faulted anew), and the stop reports both errors once.
TEST_F(InterruptsTest, AFaultWhileLeavingVirtualizationIsReportedOnceAndHalts) {
    struct Recursed {};
    // Static, so that the hook below can reach it without capturing anything.
    static u32 ltrs;
    static InterruptFrame generalProtection;
    ltrs = 0;
    generalProtection = frameFor(13);
    generalProtection.errorCode = 0x18;
    sim().onLtr = [](u16) {
        // Limits the nesting. A handler that keeps leaving virtualization ends with Recursed,
        // which fails the SimHalted expectation, instead of running until the stack overflows.
        if (++ltrs > 3) throw Recursed{};
        cpuHaltOnException(&generalProtection, 0);
    };
    // Freed before the test and again after it, because the thrown stop can leave the record
    // locked for whoever needs it next.
    cpuGetTemplateRecord()->lock = kLockFree;
    sysSetStopHooks(nullptr);
    cpuSetHaltHooks(nullptr);
    InterruptFrame pageFault = frameFor(14);
    EXPECT_THROW(cpuHaltOnException(&pageFault, 0), SimHalted);
    sim().onLtr = nullptr;
    cpuGetTemplateRecord()->lock = kLockFree;
    EXPECT_EQ(ltrs, 1u);
    const std::string out = serialText();
    // The nested fault is recognised by vector 0x0D and its error code 0x18, which differs from
    // the 0x1C of the outer page fault. Searching again behind each match proves that it was
    // printed once.
    for (const char* line : {"ERR: 00000048 | 0119A003 | 0000000D | 00000018 | ", "ERR: 00000075 | "}) {
        const size_t at = out.find(line);
        ASSERT_NE(at, std::string::npos) << line << "\n" << out;
        EXPECT_EQ(out.find(line, at + 1), std::string::npos) << line << "\n" << out;
    }
}

TEST_F(InterruptsTest, NmiLogsItsMessageRecordsThePortsAndStops) {
    intSetupVectors();
    sim().setPortValue(kSysControlPort, 0x20);
    sim().setPortValue(kNmiCmosIndexPort, 0x8D);
    currentCpu = 1;
    InterruptFrame f = frameFor(2, 1);
    EXPECT_THROW(intGetHandler32(2)(&f), SimHalted);
    std::string out = serialText();
    EXPECT_NE(out.find("An NMI (non-maskable interrupt) occurred. Please check hardware and firmware.\n"),
              std::string::npos)
        << out;
    // The last detail packs both port values, the control port above the index port: 0x20 and 0x8D
    // give 0x0020008D. Without a frame, as below, they fill the first two details separately.
    EXPECT_EQ(error48Line(), errLine(0x0119A004, 1, 0x1C, 0x01012345, 0x0020008D));

    resetKernelLog("serial=0x3F8", kLogSinkSerial);
    sim().setPortValue(kSysControlPort, 0x20);
    sim().setPortValue(kNmiCmosIndexPort, 0x8D);
    EXPECT_THROW(intNmiHandler(nullptr, 0), SimHalted);
    EXPECT_EQ(error48Line(), errLine(0x0119A004, 0x20, 0x8D, 0, 0));
}

}  // namespace
