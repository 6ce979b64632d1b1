// The start-up spine and the fatal stop, on the simulated machine.
#include <gtest/gtest.h>

#include <string>

#include "config/bootinfo.h"
#include "config/registry.h"
#include "kernel/stop.h"
#include "kernel/trace.h"
#include "start/startup.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

// Multiboot-1 information with a command line, as a loader leaves it.
void bootWithCommandLine(const char* line) {
    resetKernelLog("", 0);
    u8 off = 0;
    logSetFlags(&off);
    const u32 info = 0x9000, text = 0xA000;
    sim().writeBytes(text, line, strlen(line) + 1);
    u32 flags = 1u << 2;
    sim().writeBytes(info, &flags, 4);
    sim().writeBytes(info + 16, &text, 4);
    bootInfoRecord(kMultiboot1Magic, info);
    sim().setPortValue(0x2F8 + 5, 0x20);
}

std::string traceText() {
    const char *start = nullptr, *end = nullptr;
    u32 size = 0;
    traceGetBuffer(&start, &end, &size);
    return std::string(start, end);
}

TEST(Startup, BannerStepsAndStopOnTheSerialPort) {
    bootWithCommandLine("serial=0x3F8 quiet");
    EXPECT_THROW(sysStartup(), SimHalted);
    std::string out = serialText();
    const char* expected[] = {
        // The simulated CPU reports no CPUID leaves at all, so "Init CPU"
        // refuses it.
        "Quorvane\n",       "Version R5.3.01.26202 \n",  "Init CPU\n", "ERR: 00000032 | ", "CPU not supported.\n",
        "ERR: 00000075 | ", "Hypervisor boot failed.\n",
    };
    size_t at = 0;
    for (const char* line : expected) {
        size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing \"" << line << "\" in:\n" << out;
        at = found;
    }
    // The first banner went out before the trace buffer existed; the second
    // went into the trace buffer alone.
    std::string trace = traceText();
    size_t first = trace.find("Quorvane\n");
    ASSERT_EQ(first, 0u) << trace;
    EXPECT_EQ(trace.find("Quorvane\n", first + 1), std::string::npos);
    EXPECT_EQ(out.find("Quorvane\n"), out.rfind("Quorvane\n"));
    EXPECT_EQ(sim().flags & kFlagsIf, 0u);
}

TEST(Startup, QuietWithoutSerialPrintsNothingButTraces) {
    bootWithCommandLine("quiet");
    EXPECT_THROW(sysStartup(), SimHalted);
    EXPECT_EQ(serialRaw(), "");
    EXPECT_NE(traceText().find("Quorvane\n"), std::string::npos);
    EXPECT_NE(traceText().find("Hypervisor boot failed."), std::string::npos);
}

TEST(Startup, SecondSerialPort) {
    bootWithCommandLine("serial=0x2F8 quiet");
    EXPECT_THROW(sysStartup(), SimHalted);
    EXPECT_EQ(serialRaw(), "");
    EXPECT_NE(sim().portBytes(0x2F8).find("Quorvane"), std::string::npos);
}

TEST(Startup, BannerToChosenSinksOnly) {
    resetKernelLog("serial=0x3F8", kLogSinkSerial);
    traceBufferInit();
    sim().clearPortLog();
    u8 only = kLogSinkTrace;
    sysPrintBanner(&only);
    EXPECT_EQ(only, kLogSinkSerial | kLogSinkTrace);  // the previous flags come back
    EXPECT_EQ(serialText().find("Quorvane"), std::string::npos);
    u32 flags = 0;
    logGetFlags(&flags);
    EXPECT_EQ(flags, static_cast<u32>(kLogSinkSerial | kLogSinkTrace));
    EXPECT_NE(traceText().find("Quorvane\nPartitioning"), std::string::npos);
}

// The simulated CPU fails "Init CPU" and stops: a step that is left out
// neither prints its line nor runs.
TEST(Startup, ASkippedStepNeitherPrintsNorRuns) {
    const struct {
        const char* skipped;
        bool runs;
    } cases[] = {{"Init CPU", false}, {"Init heap", true}, {nullptr, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.skipped != nullptr ? c.skipped : "(none)");
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        if (c.runs) {
            EXPECT_THROW(startRunUpTo("Init CPU", c.skipped), SimHalted);
        } else {
            startRunUpTo("Init CPU", c.skipped);
        }
        EXPECT_EQ(serialText().find("Init CPU\n") != std::string::npos, c.runs) << serialText();
        EXPECT_EQ(serialText().find("Init heap"), std::string::npos);
    }
}

// [/LOG] applied to the sinks the command line chose: `serial` defaults to
// whether the command line named a port, a port named only in [/LOG] gets
// the banner first, and `screen` can switch the screen off but not on.
TEST(Startup, LogSinksFollowTheLogSection) {
    struct Case {
        const char* name;
        const char* commandLine;
        u8 sinks;
        int serial, screen;  // [/LOG] values, -1 absent
        u8 expected;
        bool banner;  // on the serial port
    } cases[] = {
        {"serial from the command line", "serial=0x3F8", kLogSinkSerial | kLogSinkScreen, -1, -1,
         kLogSinkSerial | kLogSinkScreen, false},
        {"serial switched off", "serial=0x3F8", kLogSinkSerial | kLogSinkScreen, 0, -1, kLogSinkScreen, false},
        {"serial named in [/LOG] only", "", kLogSinkScreen, 1, -1, kLogSinkSerial | kLogSinkScreen, true},
        {"no serial anywhere", "", kLogSinkScreen, -1, -1, kLogSinkScreen, false},
        {"screen switched off", "serial=0x3F8", kLogSinkSerial | kLogSinkScreen, -1, 0, kLogSinkSerial, false},
        {"screen stays on", "serial=0x3F8", kLogSinkSerial | kLogSinkScreen, -1, 1, kLogSinkSerial | kLogSinkScreen,
         false},
        {"screen not switched on", "serial=0x3F8 quiet", kLogSinkSerial, -1, 1, kLogSinkSerial, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetKernelLog(c.commandLine, c.sinks);
        regRelease();
        ASSERT_TRUE(regCreate());
        if (c.serial >= 0) ASSERT_GE(regWriteDword("/LOG", "serial", static_cast<u32>(c.serial)), 0);
        if (c.screen >= 0) ASSERT_GE(regWriteDword("/LOG", "screen", static_cast<u32>(c.screen)), 0);
        sysSetupLogSinks();
        u32 flags = 0;
        logGetFlags(&flags);
        EXPECT_EQ(flags & kLogSinkMask, c.expected);
        EXPECT_EQ(serialText().find("Quorvane\n") != std::string::npos, c.banner) << serialText();
        // What is logged next reaches the serial port exactly when its sink is on.
        sim().clearPortLog();
        logPrint(0, "after the sinks\n");
        EXPECT_EQ(serialText().find("after the sinks") != std::string::npos, (c.expected & kLogSinkSerial) != 0);
    }
    regRelease();
}

[[gnu::noinline]] void stopAfterHeapFailure() {
    errSet(94, 0x1234);
    sysStopCpu();
}

TEST(Stop, DumpsTheCauseThenError75WithTheCallChain) {
    resetKernelLog("serial=0x3F8", kLogSinkSerial);
    EXPECT_THROW(stopAfterHeapFailure(), SimHalted);
    std::string out = serialText();
    size_t cause = out.find("ERR: 00000094 | 00001234");
    size_t stop = out.find("ERR: 00000075 | ");
    ASSERT_NE(cause, std::string::npos) << out;
    ASSERT_NE(stop, std::string::npos) << out;
    EXPECT_LT(cause, stop);
    EXPECT_NE(out.find("Initialization of kernel heap failed.\n"), std::string::npos);
    EXPECT_NE(out.find("Hypervisor boot failed.\n", stop), std::string::npos);

    // The fifth detail word is the return address in the routine that stopped.
    ErrRecord last{};
    errCopyLast(&last);
    auto routine = reinterpret_cast<uintptr_t>(&stopAfterHeapFailure);
    EXPECT_GT(last.detail[4], routine);
    EXPECT_LT(last.detail[4], routine + 256);
}

}  // namespace
