#include <gtest/gtest.h>

#include <string>

#include "kernel/trace.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

std::string traceContents() {
    const char *start = nullptr, *end = nullptr;
    u32 size = 0;
    traceGetBuffer(&start, &end, &size);
    EXPECT_EQ(size, kTraceBufferSize);
    return std::string(start, end);
}

TEST(Trace, TakesLinesOnceSwitchedOn) {
    resetKernelLog("", 0);
    logPrint(5, "before\n");
    traceBufferInit();
    u32 flags = 0;
    logGetFlags(&flags);
    EXPECT_TRUE(flags & kLogSinkTrace);
    logPrint(5, "one\n");
    logPrint(0, "two\n");
    EXPECT_EQ(traceContents(), "one\ntwo\n");
}

TEST(Trace, WrapsToTheBeginning) {
    resetKernelLog("", 0);
    traceBufferInit();
    std::string line(999, 'x');
    for (int i = 0; i < 33; ++i) {
        line[0] = static_cast<char>('A' + i % 26);
        traceBufferAppend((line + "\n").c_str());
    }
    // 32 lines of 1000 bytes fill 32000 bytes; the 33rd does not fit behind
    // them and starts the buffer again.
    std::string contents = traceContents();
    EXPECT_EQ(contents.size(), 1000u);
    EXPECT_EQ(contents[0], 'A' + 32 % 26);
}

TEST(Trace, OversizedLineIsCut) {
    resetKernelLog("", 0);
    traceBufferInit();
    std::string huge(40000, 'q');
    EXPECT_EQ(traceBufferAppend(huge.c_str()), kTraceBufferSize - 1);
    EXPECT_EQ(traceContents(), std::string(kTraceBufferSize - 1, 'q'));
    traceWrite("");  // empty lines are ignored
    EXPECT_EQ(traceContents().size(), kTraceBufferSize - 1);
}

}  // namespace
