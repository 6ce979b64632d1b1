/*
 * Checks the kernel's error record: the last error, the ring of the eight latest ones and the
 * table of messages. Errors go in through errSet, and errDumpHistory prints the ring to the log,
 * which the fixture sends to the simulated serial port so that serialText can read it back.
 */
#include <gtest/gtest.h>

#include "tests/unit/kernel/log_capture.h"

namespace {

class ErrorTest : public ::testing::Test {
protected:
    void SetUp() override { resetKernelLog("serial=0x3F8", kLogSinkSerial); }
};

TEST_F(ErrorTest, RingKeepsTheLastEightInOrder) {
    // Nine codes for eight slots: code 9 pushes out code 1.
    for (u32 code = 1; code <= 9; ++code) errSet(code, 0x100 + code);
    EXPECT_EQ(errInHistory(1), 0u);
    EXPECT_EQ(errInHistory(9), 1u);
    errDumpHistory();
    std::string out = serialText();
    size_t last = 0;
    for (u32 code = 2; code <= 9; ++code) {
        char line[64];
        snprintf(line, sizeof(line), "ERR: %08u | %08X |", code, 0x100 + code);
        size_t at = out.find(line);
        ASSERT_NE(at, std::string::npos) << line << "\n" << out;
        // The + 1 lets the first line match at offset 0, where last is still 0.
        EXPECT_GT(at + 1, last) << "error " << code << " out of order";
        last = at;
    }
    EXPECT_EQ(out.find("ERR: 00000001"), std::string::npos);
}

TEST_F(ErrorTest, CodeZeroAndClearLeaveTheRingAlone) {
    errSet(45, 7, 1, 2, 3, 4, 5);
    // Code 0 replaces the last error but takes no slot in the ring.
    errSet(0, 8);
    EXPECT_EQ(errGetLast(), 0u);
    ErrRecord last{};
    errCopyLast(&last);
    EXPECT_EQ(last.location, 8u);
    // Empty slots read as code 0, and the result is 1 for found, not a count.
    EXPECT_EQ(errInHistory(0), 1u);  // seven slots still empty

    errSet(94, 9);
    EXPECT_EQ(errClear(), 0u);
    EXPECT_EQ(errGetLast(), 0u);
    EXPECT_EQ(errInHistory(94), 1u);
    errDumpHistory();
    EXPECT_NE(serialText().find("Initialization of kernel heap failed.\n"), std::string::npos);
}

TEST_F(ErrorTest, DumpShowsMessagesOnlyForCodesThatHaveOne) {
    errSet(94, 1);
    errSet(81, 2);  // recorded, but without a message
    errSet(75, 3, 0xA, 0xB, 0xC, 0xD, 0xE);
    errDumpHistory();
    // Codes print in decimal, the location and parameters in hex; parameters left out print as
    // zeros.
    EXPECT_EQ(serialText(),
              "ERR: 00000094 | 00000001 | 00000000 | 00000000 | 00000000 | 00000000 | 00000000\n"
              "Initialization of kernel heap failed.\n"
              "ERR: 00000081 | 00000002 | 00000000 | 00000000 | 00000000 | 00000000 | 00000000\n"
              "ERR: 00000075 | 00000003 | 0000000A | 0000000B | 0000000C | 0000000D | 0000000E\n"
              "Hypervisor boot failed.\n");
}

TEST(ErrorTable, EveryEntryHoldsItsOwnCode) {
    const ErrTableEntry* table = errTable();
    // Position and code must agree, so that a code can serve as the index.
    for (u32 i = 0; i < kErrTableSize; ++i) EXPECT_EQ(table[i].code, i);
    EXPECT_STREQ(table[91].message,
                 "Number of shared memory partition for trace in configuration file exceeds\nvalid range. ");
    EXPECT_EQ(table[81].message, nullptr);
}

}  // namespace
