#include <gtest/gtest.h>

#include <csetjmp>
#include <string>

#include "kernel/cpu.h"
#include "kernel/serial.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

TEST(Log, ThresholdAndLevels) {
    struct Case {
        const char* commandLine;
        const char* printed;  // levels 0..9 that reach the sink
    } cases[] = {
        {"serial=0x3F8", "0345"},
        {"serial=0x3F8 loglevel=0", ""},
        {"serial=0x3F8 loglevel=1", "0"},
        {"serial=0x3F8 loglevel=4", "03"},
        {"serial=0x3F8 loglevel=8", "0345"},  // 1, 2, 6 and 7 never
        {"serial=0x3F8 loglevel=9", "0345"},  // ignored: threshold stays 7
        {"serial=0x3F8 loglevel=5 loglevel=2", "034"},
    };
    for (const Case& c : cases) {
        resetKernelLog(c.commandLine, kLogSinkSerial);
        for (u32 level = 0; level <= 9; ++level) logPrint(level, "%u", level);
        logPrint(0, "\n");
        logSetLevel(0);  // nothing after this reaches the sink
        std::string expected = std::string(c.printed) + (std::string(c.printed).find('0') == 0 ? "\n" : "");
        EXPECT_EQ(serialText(), expected) << c.commandLine;
    }
}

// A CPU that stops in the middle of a line leaves the print lock held: the
// next line waits about half a second, takes the lock over and is printed,
// and the lines after it do not wait at all.
std::jmp_buf stoppedWhilePrinting;
void stopInTheWriter(u32, u32, const char*) { std::longjmp(stoppedWhilePrinting, 1); }

TEST(Log, StaleHolderOfThePrintLockIsTakenOver) {
    resetKernelLog("serial=0x3F8", kLogSinkSerial | kLogSinkEthernet);
    cpuSetTscFrequency(1000);  // 1 MHz: one tick per microsecond
    logSetEthernetWriter(stopInTheWriter);
    if (setjmp(stoppedWhilePrinting) == 0) logPrint(0, "cut short\n");
    logSetEthernetWriter(nullptr);

    u64 start = sim().tsc;
    logPrint(0, "after the takeover\n");
    u64 firstWait = sim().tsc - start;
    start = sim().tsc;
    logPrint(0, "no wait\n");
    u64 secondWait = sim().tsc - start;
    // What the stopped CPU left in its line buffer may come out again first.
    const std::string text = serialText();
    const std::string tail = "after the takeover\nno wait\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_GE(firstWait, 500u * 1000);
    EXPECT_LE(firstWait, 500u * 1000 * 3);
    EXPECT_LT(secondWait, 1000u);
}

TEST(Log, PartialLinesJoinInTheColourOfTheLastMessage) {
    resetKernelLog("serial=0x3F8", kLogSinkSerial);
    logPrint(0, "first half, ");
    EXPECT_EQ(serialRaw(), "");
    logPrint(5, "second half\nnext ");
    // Level 5 is grey on black: background digit 0, foreground digit 7.
    EXPECT_EQ(serialRaw(), "\x1b[40;1;37mfirst half, second half\n");
    logPrint(0, "line\n");
    EXPECT_EQ(serialText(), "first half, second half\nnext line\n");
}

TEST(Log, LongMessagesAreCutAt1022Characters) {
    resetKernelLog("serial=0x3F8", kLogSinkSerial);
    std::string longText(1500, 'a');
    logPrint(0, "%s\n", longText.c_str());
    EXPECT_EQ(serialText(), "");  // the newline was cut off with the rest
    logPrint(0, "\n");
    EXPECT_EQ(serialText(), std::string(1022, 'a') + "\n");
}

TEST(Log, LineBufferOverflowFlushesFullLines) {
    resetKernelLog("serial=0x3F8", kLogSinkSerial);
    std::string part(600, 'b');
    logPrint(0, "%s", part.c_str());
    logPrint(0, "%s\n", part.c_str());
    EXPECT_EQ(serialText(), std::string(1022, 'b') + "\n" + std::string(178, 'b') + "\n");
}

TEST(Log, ParallelPortGateDropsEverythingWhileNotBusy) {
    resetKernelLog("serial=0x3F8 dbgflags=4", kLogSinkSerial);
    sim().setPortValue(0x379, 0x80);
    logPrint(0, "dropped\n");
    sim().setPortValue(0x379, 0x00);
    logPrint(0, "printed\n");
    EXPECT_EQ(serialText(), "printed\n");
}

TEST(Log, SerialPortFollowsTheCommandLine) {
    resetKernelLog("serial=0x2F8", kLogSinkSerial);
    logPrint(5, "hello\n");
    EXPECT_EQ(sim().portBytes(kTestUart), "");
    EXPECT_NE(sim().portBytes(0x2F8).find("hello\n"), std::string::npos);
    EXPECT_EQ(serialGetPortBase(), 0x2F8);
    u8 off = 0;
    logSetFlags(&off);
    EXPECT_EQ(serialGetPortBase(), 0);
}

TEST(Serial, AbsentUartDoesNotHoldUpTheLog) {
    resetKernelLog("serial=0x3F8", kLogSinkSerial);
    sim().setPortValue(kTestUart + 5, 0x00);  // transmitter never empty
    logPrint(0, "abc\n");
    size_t polls = 0;
    for (const SimPortAccess& a : sim().portLog()) polls += !a.write && a.port == kTestUart + 5;
    EXPECT_EQ(serialText(), "abc\n");
    EXPECT_LT(polls, 10000u + 20u);  // one full wait, then no more waiting
}

TEST(Serial, OpensAt115200WithFifos) {
    resetKernelLog("", 0);
    u8 sinks = kLogSinkSerial;
    logSetFlags(&sinks);
    std::vector<std::pair<u16, u32>> writes;
    for (const SimPortAccess& a : sim().portLog()) {
        if (a.write) writes.emplace_back(a.port, a.value);
    }
    std::vector<std::pair<u16, u32>> expected = {
        {0x3F9, 0x00}, {0x3FB, 0x83}, {0x3F8, 0x01}, {0x3F9, 0x00}, {0x3FB, 0x03}, {0x3FA, 0x01},
    };
    EXPECT_EQ(writes, expected);
}

TEST(Serial, ColourEscapes) {
    resetKernelLog("serial=0x3F8", kLogSinkSerial);
    serialSetColour(6, 0, 0);   // level 0: cyan on black
    serialSetColour(9, 9, 0);   // out-of-range indices: default colour
    serialSetColour(4, 1, 10);  // the CPU's own colour: 10 mod 7 = 3 -> digit 2
    EXPECT_EQ(serialRaw(), "\x1b[40;1;36m\x1b[49;1;39m\x1b[47;1;32m");
}

}  // namespace
