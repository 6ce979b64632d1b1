// TBOOT: the shared page's check, the shutdown entry, and the log printed
// from fixtures of TBOOT's log format in simulated memory.
#include "platform/tboot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/registry.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

// The shared page and the log sit 1 MB apart in simulated memory, so writing one cannot overwrite
// the other.
constexpr u32 kShared = 0x800000;
constexpr u32 kLog = 0x900000;
constexpr u32 kEntry = 0x812340;
// Each stream starts with its marker byte. A later byte of that value introduces a reference,
// given as length and then distance, so text passed to literals() must not contain 0xFF.
constexpr u8 kMarker = 0xFF;
const std::string kBegin = "<<< BEGIN OF TBOOT LOG >>>\n";
const std::string kEnd = "\n<<< END OF TBOOT LOG>>> \n";

// Stands in for the jump into TBOOT. The hook is a plain function without a context, so the record
// lives at namespace scope and SetUp() has to empty it.
std::vector<u32> entered;
void recordEntry(u32 entry) { entered.push_back(entry); }

// A stream of literals only.
std::vector<u8> literals(const std::string& text) {
    std::vector<u8> s{kMarker};
    s.insert(s.end(), text.begin(), text.end());
    return s;
}

class TbootTest : public ::testing::Test {
protected:
    TbootLogHeader header{};
    std::vector<u8> text;

    // The registry must exist before the log key can be written; the value 1 turns printing on.
    // Only the UUID of header is set here, and block counts and text are left as they are, so a
    // test that calls this again has to clear them itself.
    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        regRelease();
        ASSERT_TRUE(regCreate());
        ASSERT_GE(regWriteDword(kTbootLogPath, kTbootLogKey, 1), 0);
        tbootReset();
        entered.clear();
        tbootSetEnterRoutine(recordEntry);
        placeSharedPage(kTbootSharedUuid);
        std::memcpy(header.uuid, kTbootLogUuid, kTbootUuidSize);
    }
    void TearDown() override {
        tbootReset();
        regRelease();
    }
    void placeSharedPage(const u8 (&uuid)[kTbootUuidSize]) {
        TbootSharedPage page{};
        std::memcpy(page.uuid, uuid, kTbootUuidSize);
        page.logAddress = kLog;
        page.shutdownEntry = kEntry;
        // 0xAA is neither of the shutdown types the tests pass, so finding 0 or 4 there proves a
        // write.
        page.shutdownType = 0xAA;
        sim().writeBytes(kShared, &page, sizeof(page));
    }
    // Appends a compressed block to the log's text.
    void block(const std::vector<u8>& stream) {
        // The position is an offset from the end of the header and must be taken before the stream
        // is appended. The index is not checked here: callers add at most kTbootLogBlocks blocks.
        header.blockPosition[header.blockCount] = static_cast<u16>(text.size());
        header.blockSize[header.blockCount] = static_cast<u16>(stream.size());
        ++header.blockCount;
        text.insert(text.end(), stream.begin(), stream.end());
    }
    // Uncompressed text after the blocks; its start is the next block's slot.
    void tail(const std::string& t) {
        // With a full table there is no slot left for the start of the tail, and the printing code
        // has to find it from the last block's position and size.
        if (header.blockCount < kTbootLogBlocks)
            header.blockPosition[header.blockCount] = static_cast<u16>(text.size());
        text.insert(text.end(), t.begin(), t.end());
        header.currentPosition = static_cast<u16>(text.size());
    }
    std::string print() {
        sim().writeBytes(kLog, &header, sizeof(header));
        if (!text.empty()) sim().writeBytes(kLog + sizeof(header), text.data(), text.size());
        EXPECT_TRUE(tbootInitAt(kShared));
        // Drops what initialisation logged, so the returned string holds the output of
        // tbootPrintLog() alone.
        sim().clearPortLog();
        tbootPrintLog();
        return serialText();
    }
};

TEST_F(TbootTest, WithoutTbootNothingIsPresentAndShutdownReturns) {
    EXPECT_FALSE(tbootInitAt(0));
    EXPECT_FALSE(tbootPresent());
    EXPECT_EQ(tbootSharedLogBase(), 0u);
    tbootShutdown(0);
    EXPECT_TRUE(entered.empty());
    tbootPrintLog();
    EXPECT_EQ(serialText(), "TBOOT LOG not found\n");
}

TEST_F(TbootTest, CheckedSharedPageGivesLogAndShutdownEntry) {
    ASSERT_TRUE(tbootInitAt(kShared));
    EXPECT_TRUE(tbootPresent());
    EXPECT_EQ(tbootSharedLogBase(), kLog);
    EXPECT_EQ(tbootSharedSize(), kTbootLogWindow);
    // Type 4 follows type 0, so the second pass cannot succeed on a value left by the first.
    for (u32 type : {0u, 4u}) {
        entered.clear();
        tbootShutdown(type);
        EXPECT_EQ(entered, std::vector<u32>{kEntry});
        u32 written = 0;
        sim().readBytes(kShared + offsetof(TbootSharedPage, shutdownType), &written, 4);
        EXPECT_EQ(written, type);
    }
}

TEST_F(TbootTest, WrongUuidKeepsTheAddressButNoLogAndNoShutdown) {
    u8 wrong[kTbootUuidSize];
    std::memcpy(wrong, kTbootSharedUuid, kTbootUuidSize);
    wrong[15] ^= 1;  // the last byte counts too
    placeSharedPage(wrong);
    EXPECT_FALSE(tbootInitAt(kShared));
    EXPECT_TRUE(tbootPresent());
    EXPECT_EQ(tbootSharedLogBase(), 0u);
    EXPECT_NE(serialText().find("Invalid uuid in TBOOT shared area\n"), std::string::npos);
    tbootShutdown(0);
    EXPECT_TRUE(entered.empty());
    sim().clearPortLog();
    tbootPrintLog();
    EXPECT_EQ(serialText(), "TBOOT LOG not found\n");
}

// The reference copies 6 bytes from 3 back, so its second half reads bytes that the copy itself
// has just produced: "abc" grows to "abcabcabc". A copy that does not go forward byte by byte
// would break this.
TEST_F(TbootTest, BlocksAndTailArePrintedBetweenTheMarkers) {
    block(literals("first block\n"));
    // "abc" and a reference of 6 bytes, 3 back: an overlapping repeat.
    block({kMarker, 'a', 'b', 'c', kMarker, 6, 3, '\n'});
    tail("uncompressed tail");
    EXPECT_EQ(print(), kBegin + "first block\nabcabcabc\nuncompressed tail" + kEnd);
}

TEST_F(TbootTest, LogWithoutBlocksPrintsItsText) {
    tail("only text");
    EXPECT_EQ(print(), kBegin + "only text" + kEnd);
}

TEST_F(TbootTest, LongTextIsPrintedInChunksThatStopAtNul) {
    std::string t(600, 'x');
    t[100] = 0;  // ends the first 511-byte chunk early; the second is whole
    tail(t);
    // Of the first 511 characters, 100 survive and those after the NUL are lost; the second chunk
    // adds the remaining 89.
    EXPECT_EQ(print(), kBegin + std::string(100, 'x') + std::string(600 - 511, 'x') + kEnd);
}

TEST_F(TbootTest, FullBlockTableTakesTheTailAfterTheLastBlock) {
    for (u32 i = 0; i < kTbootLogBlocks; ++i) block(literals(std::to_string(i)));
    tail("!");
    EXPECT_EQ(print(), kBegin + "0123456789!" + kEnd);
}

TEST_F(TbootTest, UnreadableOrDisabledLogPrintsNothingOfIt) {
    tail("text");
    ASSERT_GE(regWriteDword(kTbootLogPath, kTbootLogKey, 0), 0);
    // A disabled log prints nothing at all, not even the message for a missing one.
    EXPECT_EQ(print(), "");

    ASSERT_GE(regWriteDword(kTbootLogPath, kTbootLogKey, 1), 0);
    header.uuid[0] ^= 1;
    EXPECT_EQ(print(), "unable to find TBOOT log\n");
}

// Fields that do not fit their arrays or the 0x8000-byte window leave out
// what they describe, and nothing outside the window is read.
TEST_F(TbootTest, BadFieldsAreCheckedAgainstArraysAndWindow) {
    struct Case {
        const char* name;
        std::vector<u8> firstBlock;
        // Runs after the layout is complete, so the header disagrees with text that is itself
        // intact.
        std::function<void(TbootLogHeader&)> spoil;
        std::string body;
    };
    const u16 kPastWindow = static_cast<u16>(kTbootLogTextSize + 1);
    const std::vector<u8> kA = literals("A");
    // The intact layout has stream A at 0 and B at 2, each 2 bytes long, the tail at 4 and the
    // current position at 9. A bad block costs just that block, while a bad count costs the tail
    // as well, because the count also selects the slot holding the tail's start.
    const Case cases[] = {
        {"intact", kA, [](TbootLogHeader&) {}, "AB-tail"},
        {"count 11", kA, [](TbootLogHeader& h) { h.blockCount = 11; }, ""},
        {"count 255", kA, [](TbootLogHeader& h) { h.blockCount = 255; }, ""},
        {"block position past window", kA, [&](TbootLogHeader& h) { h.blockPosition[0] = kPastWindow; }, "B-tail"},
        {"block size past window", kA, [](TbootLogHeader& h) { h.blockSize[1] = 0xFFFF; }, "A-tail"},
        {"block size 0", kA, [](TbootLogHeader& h) { h.blockSize[0] = 0; }, "B-tail"},
        {"current position past window", kA, [&](TbootLogHeader& h) { h.currentPosition = kPastWindow; }, "AB"},
        {"tail starts after current position", kA,
         [](TbootLogHeader& h) { h.blockPosition[2] = static_cast<u16>(h.currentPosition + 1); }, "AB"},
        // One byte from 5 back in an empty output.
        {"reference before the output's start", {kMarker, kMarker, 1, 5}, [](TbootLogHeader&) {}, "B-tail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework runs SetUp() once per test, not per case, so each pass renews the state by
        // hand and then clears the header fields and text that SetUp() leaves alone.
        SetUp();
        header = TbootLogHeader{};
        std::memcpy(header.uuid, kTbootLogUuid, kTbootUuidSize);
        text.clear();
        block(c.firstBlock);
        block(literals("B"));
        tail("-tail");
        c.spoil(header);
        EXPECT_EQ(print(), kBegin + c.body + kEnd);
        TearDown();
    }
}

}  // namespace
