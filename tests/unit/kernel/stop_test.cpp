// The fatal stop in a program of the base alone: every kernel/ module and
// the simulated machine, nothing above.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/stop.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

std::vector<std::string> calls;
u32 stoppedApicId = 0xFFFFFFFF;

// Each hook records its name and what the stop had done when it ran.
void record(const char* name) {
    const bool recorded = errGetLast() == kErrHypervisorBootFailed;
    const bool dumped = serialText().find("Hypervisor boot failed.\n") != std::string::npos;
    calls.push_back(std::string(name) + (recorded ? " recorded" : "") + (dumped ? " dumped" : ""));
}

const StopHooks kRecordingHooks = {
    nullptr, [] { record("leave"); }, [] { record("trace"); }, [] { record("screen"); }, [] { record("reset"); },
};

const CpuHaltHooks kRecordingHalt = {
    [] { record("halt-leave"); },
    [](u32 apicId) {
        record("halt-mark");
        stoppedApicId = apicId;
    },
};

[[gnu::noinline]] void stopFromHere() { sysStopCpu(); }

class StopTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        calls.clear();
        stoppedApicId = 0xFFFFFFFF;
    }
    void TearDown() override {
        sysSetStopHooks(nullptr);
        cpuSetHaltHooks(nullptr);
    }
};

TEST_F(StopTest, HooksRunInOrderAroundError75ThenTheCpuHalts) {
    sysSetStopHooks(&kRecordingHooks);
    cpuSetHaltHooks(&kRecordingHalt);
    sim().flags |= kFlagsIf;
    EXPECT_THROW(stopFromHere(), SimHalted);

    const std::vector<std::string> expected = {
        "leave",  // before the error is recorded
        "trace recorded dumped",
        "screen recorded dumped",
        "reset recorded dumped",
        "halt-leave recorded dumped",
        "halt-mark recorded dumped",
    };
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(stoppedApicId, 0u);  // the reader before the local APIC answers 0
    EXPECT_EQ(sim().flags & kFlagsIf, 0u);

    // The call chain: the caller of the stop is the nearest word, the last.
    ErrRecord last{};
    errCopyLast(&last);
    EXPECT_EQ(last.code, kErrHypervisorBootFailed);
    EXPECT_EQ(last.location, 0x0101A001u);
    const uintptr_t here = reinterpret_cast<uintptr_t>(&stopFromHere);
    EXPECT_GT(last.detail[4], here);
    EXPECT_LT(last.detail[4], here + 64);
}

// A CPU that serves other operating systems does so before anything else,
// with the interrupts it had.
TEST_F(StopTest, ServingCpuServesFirstWithItsInterrupts) {
    static bool interruptsOn;
    static const StopHooks serving = {
        [] {
            interruptsOn = (sim().flags & kFlagsIf) != 0;
            record("serve");
        },
        [] { record("leave"); },
        nullptr,
        nullptr,
        nullptr,
    };
    interruptsOn = false;
    sysSetStopHooks(&serving);
    sim().flags |= kFlagsIf;
    EXPECT_THROW(stopFromHere(), SimHalted);
    EXPECT_EQ(calls, (std::vector<std::string>{"serve", "leave"}));
    EXPECT_TRUE(interruptsOn);
    EXPECT_EQ(sim().flags & kFlagsIf, 0u);
}

TEST_F(StopTest, WithoutHooksTheStopStillRecordsDumpsAndHalts) {
    EXPECT_THROW(stopFromHere(), SimHalted);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(errGetLast(), kErrHypervisorBootFailed);
    EXPECT_NE(serialText().find("ERR: 00000075 | 0101A001 | "), std::string::npos) << serialText();
}

TEST_F(StopTest, ClearedHooksAreNotCalled) {
    sysSetStopHooks(&kRecordingHooks);
    sysSetStopHooks(nullptr);
    EXPECT_THROW(stopFromHere(), SimHalted);
    EXPECT_TRUE(calls.empty());
}

// A fault inside the stop comes back into it through the exception
// handler. Each hook here "faults" once by entering the stop again, and
// throws if it is ever run a second time (the stop recursing).
struct Recursed {};
const char* faultingHook;
std::vector<std::string> ran;

void hookStep(const char* name) {
    for (const std::string& r : ran)
        if (r == name) throw Recursed{};
    ran.push_back(name);
    if (std::string(name) == faultingHook) sysStopCpu();
}

TEST_F(StopTest, AFaultInsideTheStopReportsOnceAndHalts) {
    static const StopHooks faulting = {
        [] { hookStep("serve"); },  [] { hookStep("leave"); }, [] { hookStep("trace"); },
        [] { hookStep("screen"); }, [] { hookStep("reset"); },
    };
    static const CpuHaltHooks faultingHalt = {[] { hookStep("halt-leave"); }, nullptr, nullptr};
    struct Case {
        const char* hook;
        std::vector<std::string> ran;
    } cases[] = {
        // Before the report: the second entry neither serves nor leaves
        // again, reports and halts.
        {"serve", {"serve", "leave", "trace", "screen", "reset", "halt-leave"}},
        {"leave", {"serve", "leave", "trace", "screen", "reset", "halt-leave"}},
        // After the report: the second entry only halts.
        {"trace", {"serve", "leave", "trace"}},
        {"halt-leave", {"serve", "leave", "trace", "screen", "reset", "halt-leave"}},
    };
    sysSetStopHooks(&faulting);
    cpuSetHaltHooks(&faultingHalt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hook);
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        ran.clear();
        faultingHook = c.hook;
        EXPECT_THROW(stopFromHere(), SimHalted);
        EXPECT_EQ(ran, c.ran);
        const std::string out = serialText();
        const size_t first = out.find("ERR: 00000075 | 0101A001 | ");
        ASSERT_NE(first, std::string::npos) << out;
        EXPECT_EQ(out.find("ERR: 00000075", first + 1), std::string::npos) << out;
    }
}

}  // namespace
