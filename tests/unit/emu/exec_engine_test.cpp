// The run interface: the base engine's answers and the nesting link.
#include "emu/exec_engine.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Records what it saw while running and may run another engine inside.
class ProbeEngine : public ExecEngine {
public:
    explicit ProbeEngine(EmuCpu* cpu, u32 result) : ExecEngine(cpu), result_(result) {}
    u32 run(u64 budget) override {
        // The link values are sampled here, while the run is active, because execEngineRun puts
        // them back before it returns and both would read as null afterwards.
        seenBudget = budget;
        seenCurrent = cpu()->currentEngine;
        seenPrevious = previous();
        if (inner) innerResult = inner();
        return result_;
    }

    // Left empty, no nested run happens. Otherwise run() calls it after taking the samples above,
    // so the nested run can't disturb them.
    std::function<u32()> inner;
    u64 seenBudget = 0;
    ExecEngine* seenCurrent = nullptr;
    ExecEngine* seenPrevious = nullptr;
    u32 innerResult = 0;

private:
    u32 result_;
};

TEST(ExecEngineTest, BaseEngineCannotRunAndLeavesTheCpuStateAsItWas) {
    EmuCpu cpu;
    ExecEngine base(&cpu);
    base.notify();
    // The base run() reports kEngineCannotRun, and the current-engine link must still be undone on
    // that path, hence the null checks that follow.
    EXPECT_EQ(execEngineRun(&base, 100), kEngineCannotRun);
    EXPECT_EQ(cpu.currentEngine, nullptr);
    EXPECT_EQ(base.previous(), nullptr);
}

TEST(ExecEngineTest, InnerRunSeesTheOuterEngineAsPreviousAndTheLinkIsRestored) {
    EmuCpu cpu;
    ProbeEngine outer(&cpu, 7);
    ProbeEngine inner(&cpu, 6);
    outer.inner = [&] {
        const u32 r = execEngineRun(&inner, 15);
        // Back in the outer run: the outer engine is current again.
        EXPECT_EQ(cpu.currentEngine, &outer);
        return r;
    };

    EXPECT_EQ(execEngineRun(&outer, 1000), 7u);
    EXPECT_EQ(outer.seenBudget, 1000u);
    EXPECT_EQ(outer.seenCurrent, &outer);
    EXPECT_EQ(outer.seenPrevious, nullptr);
    EXPECT_EQ(inner.seenBudget, 15u);
    EXPECT_EQ(inner.seenCurrent, &inner);
    // The link is a chain: the nested run found outer in cpu.currentEngine and kept it as its
    // previous engine.
    EXPECT_EQ(inner.seenPrevious, &outer);
    EXPECT_EQ(outer.innerResult, 6u);

    EXPECT_EQ(cpu.currentEngine, nullptr);
    EXPECT_EQ(outer.previous(), nullptr);
    EXPECT_EQ(inner.previous(), nullptr);
}

TEST(ExecEngineTest, EnginesOfDifferentCpuStatesDoNotLink) {
    EmuCpu a, b;
    ProbeEngine onA(&a, 1);
    ProbeEngine onB(&b, 2);
    // onB starts while onA is current on a. The link goes through the engine's own CPU state, and
    // b has no current engine, so onB must see a null previous.
    onA.inner = [&] { return execEngineRun(&onB, 1); };
    EXPECT_EQ(execEngineRun(&onA, 1), 1u);
    EXPECT_EQ(onB.seenPrevious, nullptr);
    EXPECT_EQ(onB.seenCurrent, &onB);
    EXPECT_EQ(a.currentEngine, nullptr);
    EXPECT_EQ(b.currentEngine, nullptr);
}

}  // namespace
