// The run loop: budget, batches, events, fetch and the wall-clock bound,
// driven by a tiny instruction set installed in place of the decoder.
#include "emu/emu_engine.h"

#include <gtest/gtest.h>

#include <vector>

#include "kernel/error.h"
#include "tests/unit/emu/emu_fixture.h"

namespace {

// The test's instruction set, one opcode byte each:
//   90 nop; E9 ll: jump to ll; 66 xx: two bytes, xx recorded; 06: event 6;
//   07: event 7; 73: events 7 then 3; 77: events 7, 7; F1: the VM leaves an
//   access unresolved on this CPU; F2: the same on CPU 5; anything else is
//   unsupported.
struct Trace {
    std::vector<u64> starts;  // linear address of each instruction
    std::vector<u8> operands;
    u32 deliveries = 0;
    std::vector<u32> deliveredAfter;  // ring contents' size at each delivery
    std::vector<u32> listening;       // listeners on the CPU's list at each F1/F2
};
Trace gTrace;

void execute(EmuCpu* cpu) {
    gTrace.starts.push_back(emuFetchInsnStart(cpu));
    u8 op = 0;
    if (emuFetchCodeByte(cpu, &op) != 0) return;
    u8 x = 0;
    switch (op) {
    case 0x90: return;
    case 0xE9:
        if (emuFetchCodeByte(cpu, &x) == 0) emuJump(cpu, x);
        return;
    case 0x66:
        if (emuFetchCodeByte(cpu, &x) == 0) gTrace.operands.push_back(x);
        return;
    case 0x06: emuQueueEvent(cpu, kEmuEvModeCheck); return;
    case 0x07: emuQueueEvent(cpu, kEmuEvLeave); return;
    case 0x73:
        emuQueueEvent(cpu, kEmuEvLeave);
        emuQueueEvent(cpu, kEmuEvDeliverPending);
        return;
    case 0x77:
        emuQueueEvent(cpu, kEmuEvLeave);
        emuQueueEvent(cpu, kEmuEvLeave);
        return;
    case 0xF1:
    case 0xF2: {
        EmuUnresolvedListeners* list = cpu->unresolvedListeners;
        gTrace.listening.push_back(list->count());
        if (op == 0xF2) cpuSetApicIdReader([] { return 5u; });
        list->fire(0x00000001FEC00010ull, 4);
        cpuSetApicIdReader(nullptr);
        return;
    }
    default: emuUnsupportedOpcode(cpu); return;
    }
}

void deliver(EmuCpu*) { ++gTrace.deliveries; }

constexpr u64 kCodeBase = 0x10000;

class EmuEngineTest : public EmuGuestTest {
protected:
    void SetUp() override {
        EmuGuestTest::SetUp();
        gTrace = {};
        EmuExecHooks hooks{};
        hooks.execute16 = execute;
        hooks.execute32 = execute;
        hooks.deliverPending = deliver;
        emuSetExecHooks(&hooks);
        cpu.cs.base = kCodeBase;
        cpu.cs.selector = 0x1000;
        cpu.rip() = 0;
    }
    void code(u64 at, std::vector<u8> bytes) { sim().writeBytes(at, bytes.data(), bytes.size()); }
    u32 run(u64 budget) {
        EmuEngine engine(&cpu);
        engine.timeLimitTicks = timeLimit;
        return execEngineRun(&engine, budget);
    }
    u64 timeLimit = 0;
};

TEST_F(EmuEngineTest, TheBudgetCountsInstructions) {
    code(kCodeBase, {0x90, 0x90, 0x90, 0x90});
    EXPECT_EQ(run(0), 0u);
    EXPECT_TRUE(gTrace.starts.empty());
    EXPECT_EQ(run(1), 0u);
    EXPECT_EQ(cpu.insnCount, 1u);
    EXPECT_EQ(cpu.rip(), 1u);
    EXPECT_EQ(run(3), 0u);
    EXPECT_EQ(cpu.insnCount, 4u);
    EXPECT_EQ(cpu.rip(), 4u);
    EXPECT_EQ(cpu.currentEngine, nullptr);
}

TEST_F(EmuEngineTest, ABudgetOfOneRunsOneInstructionAndStillDrainsWhatItQueued) {
    code(kCodeBase, {0x73, 0x90});
    EXPECT_EQ(run(1), kEmuEvLeave);
    EXPECT_EQ(cpu.insnCount, 1u);
    EXPECT_EQ(gTrace.deliveries, 1u);
    EXPECT_TRUE(emuEventRingEmpty(&cpu.eventRing));
}

TEST_F(EmuEngineTest, AJumpEndsTheBatchAndTheNextStartsAtTheNewIp) {
    code(kCodeBase, {0x90, 0xE9, 0x40});
    code(kCodeBase + 0x40, {0x90, 0x07});
    EXPECT_EQ(run(100), kEmuEvLeave);
    EXPECT_EQ(gTrace.starts, (std::vector<u64>{kCodeBase, kCodeBase + 1, kCodeBase + 0x40, kCodeBase + 0x41}));
    EXPECT_EQ(cpu.rip(), 0x42u);
    EXPECT_EQ(cpu.insnCount, 4u) << "the instruction that queued the event counts";
}

TEST_F(EmuEngineTest, LeaveIsTakenAfterTheEventsQueuedWithItAndOnlyOnce) {
    code(kCodeBase, {0x73, 0x90});
    EXPECT_EQ(run(100), kEmuEvLeave);
    EXPECT_EQ(gTrace.deliveries, 1u);
    EXPECT_EQ(cpu.insnCount, 1u);
    code(kCodeBase + 1, {0x77, 0x90});
    EXPECT_EQ(run(100), kEmuEvLeave);
    EXPECT_EQ(cpu.insnCount, 2u) << "two 7s end the run once";
    EXPECT_TRUE(emuEventRingEmpty(&cpu.eventRing));
}

TEST_F(EmuEngineTest, SixteenBitIpGrowsInsideABatchAndIsMaskedAtTheNext) {
    // A 4 GB limit cached from protected mode lets the fetch go past
    // 0xFFFF (a 64 KB one faults there, as on a 386).
    cpu.cs.effLimit = 0xFFFFFFFF;
    cpu.rip() = 0xFFFF;
    code(kCodeBase + 0xFFFF, {0x66, 0x5A});
    code(kCodeBase + 1, {0x90});
    EXPECT_EQ(run(1), 0u);
    EXPECT_EQ(cpu.rip(), 0x10001u);
    EXPECT_EQ(run(1), 0u);
    EXPECT_EQ(gTrace.starts.back(), kCodeBase + 1);
    EXPECT_EQ(cpu.rip(), 2u);
}

TEST_F(EmuEngineTest, ModeChecksMoveBetweenRealAndProtectedModeAndTellTheHandlers) {
    std::vector<EmuModeChange> seen;
    cpu.modeChangeHandlers.add(
        [](EmuCpu*, void* c, void* r) -> u8 {
            static_cast<std::vector<EmuModeChange>*>(c)->push_back(*static_cast<EmuModeChange*>(r));
            return 0;
        },
        &seen);
    code(kCodeBase, {0x06, 0x07});
    cpu.cr0 = 0x11;  // PE, the CS selector 0x1000 has no GDT: the reload is the stub's plain load
    cpu.gdtr = {0xFFFF, 0x20000};
    run(1);
    EXPECT_EQ(cpu.mode, kEmuModeProtected);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].oldMode, 0u);
    EXPECT_EQ(seen[0].newMode, 1u);
    cpu.mode = kEmuModeProtected;
    cpu.cr0 = 0x10;
    cpu.cs.base = kCodeBase;
    cpu.rip() = 0;
    run(1);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].oldMode, 1u);
    EXPECT_EQ(seen[1].newMode, 0u);
    EXPECT_EQ(cpu.mode, kEmuModeReal);
    EXPECT_EQ(cpu.cs.base, 0x10000u) << "CS reloaded with real-mode rules";
}

TEST_F(EmuEngineTest, AnUnsupportedInstructionStopsTheOsNotTheCpu) {
    code(kCodeBase, {0x90, 0xCC, 0xAB, 0xCD});
    EXPECT_EQ(run(100), kEmuEvStop);
    EXPECT_EQ(stops, 1u);
    EXPECT_EQ(errGetLast(), kErrEmuUnsupported);
    EXPECT_EQ(cpu.rip(), 1u) << "IP stays on the unsupported instruction";
}

TEST_F(EmuEngineTest, CodeOutsideTheOsMemoryIsNeverFetched) {
    cpu.cs.base = kOsMemEnd - 0x10;
    cpu.rip() = 0x10;
    EXPECT_EQ(run(100), kEmuEvStop);
    EXPECT_TRUE(gTrace.starts.empty());
    EXPECT_EQ(stops, 1u);
    EXPECT_TRUE(outside.empty());
}

TEST_F(EmuEngineTest, TheFetchTranslatesAgainAtAPageBoundary) {
    // Linear pages 1 and 2 at frames 0x30000 and 0x52000.
    put32(0x40000, 0x41000 | 7);
    put32(0x41000 + 4, 0x30000 | 7);
    put32(0x41000 + 8, 0x52000 | 7);
    code(0x31000, {0x66, 0x11});  // what lies physically behind page 1
    code(0x30FFE, {0x90, 0x66});
    code(0x52000, {0x22, 0x07});
    cpu.cr0 = 0x80000011;
    cpu.cr3 = 0x40000;
    cpu.mode = kEmuModePaged;
    cpu.cs.base = 0;
    cpu.cs.defaultBig = 1;
    cpu.rip() = 0x1FFE;
    EXPECT_EQ(run(100), kEmuEvLeave);
    EXPECT_EQ(gTrace.operands, (std::vector<u8>{0x22}));
    EXPECT_EQ(cpu.rip(), 0x2002u);
}

TEST_F(EmuEngineTest, ARunEndsWhenItsTimeIsUp) {
    std::vector<u8> nops(0x3000, 0x90);
    code(kCodeBase, nops);
    cpu.cs.defaultBig = 1;
    sim().tscStep = 1000;
    timeLimit = 100;
    EXPECT_EQ(run(2000000000ull), kEmuEvTimeLimit);
    EXPECT_LT(cpu.insnCount, 0x3000u);
}

TEST_F(EmuEngineTest, ALoopOfJumpsEndsWhenItsTimeIsUp) {
    // Every instruction jumps to itself and ends its batch.
    code(kCodeBase, {0xE9, 0x00});
    sim().tscStep = 1000;
    timeLimit = 100;
    EXPECT_EQ(run(2000000), kEmuEvTimeLimit);
    EXPECT_LE(cpu.insnCount, 1024u);
}

TEST_F(EmuEngineTest, AnAccessLeftUnresolvedDuringARunStopsTheOsAndEndsTheRun) {
    EmuUnresolvedListeners listeners;
    cpu.unresolvedListeners = &listeners;
    code(kCodeBase, {0x90, 0xF1, 0x90, 0x90});
    EXPECT_EQ(run(4), kEmuEvStop);
    EXPECT_EQ(stops, 1u);
    EXPECT_EQ(errGetLast(), kErrGuestAddress);
    EXPECT_EQ(gTrace.starts.size(), 2u);
    EXPECT_EQ(gTrace.listening, (std::vector<u32>{1}));
    // The run no longer listens once it has returned.
    EXPECT_EQ(listeners.count(), 0u);
    listeners.fire(0x1000, 4);
    EXPECT_EQ(stops, 1u);
}

TEST_F(EmuEngineTest, AnAccessLeftUnresolvedOnAnotherCpuDoesNotReachTheRun) {
    EmuUnresolvedListeners listeners;
    cpu.unresolvedListeners = &listeners;
    code(kCodeBase, {0xF2, 0x90, 0x07});
    EXPECT_EQ(run(10), kEmuEvLeave);
    EXPECT_EQ(stops, 0u);
    EXPECT_EQ(gTrace.starts.size(), 3u);
    EXPECT_EQ(gTrace.listening, (std::vector<u32>{1}));
    EXPECT_EQ(listeners.count(), 0u);
}

TEST_F(EmuEngineTest, NestedRunsEachListenAndLeaveTheOuterListening) {
    EmuUnresolvedListeners listeners;
    cpu.unresolvedListeners = &listeners;
    code(kCodeBase, {0x90});
    // An outer engine's registration, as when a device's handler runs the
    // emulator inside a run.
    EmuEngine outer(&cpu);
    ASSERT_NE(dlgRegister(&listeners, &outer, &EmuEngine::unresolvedAccess), nullptr);
    EXPECT_EQ(run(1), 0u);
    EXPECT_EQ(listeners.count(), 1u);
    listeners.fire(0x2000, 1);
    EXPECT_EQ(stops, 1u);
    listeners.unsubscribe(&outer);
}

}  // namespace
