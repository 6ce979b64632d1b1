// Time and tick synchronisation descriptors from a configuration written
// straight into the registry.
#include "services/time_desc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/registry.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

class TimeDescTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log goes to the serial port because the tick tests look for their messages in
        // serialText().
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        ASSERT_TRUE(regCreate());
        errReset();
    }
    void TearDown() override { regRelease(); }
};

std::vector<u8> bytesOf(const char* path, const char* key) {
    std::vector<u8> v(regGetValueSize(path, key));
    if (!v.empty()) regReadBinary(path, key, v.data(), static_cast<u32>(v.size()));
    return v;
}

// Appends the lowest byte first, whatever the host's byte order: 196 becomes C4 00 00 00.
void putLe32(std::vector<u8>& bytes, u32 value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<u8>(value >> (8 * i)));
}

// Six dwords fill the first 24 bytes, beginning with the descriptor's own size of 196; the
// remaining 172 bytes must be zero.
std::vector<u8> expectedTime(u32 master, u32 interval, u32 autoStart) {
    std::vector<u8> bytes;
    for (u32 v : {196u, 1u, master, interval, autoStart, 0u}) putLe32(bytes, v);
    bytes.resize(196, 0);
    return bytes;
}

u32 dwordOf(const char* path, const char* key) {
    // No expectation in these tests equals this preset, so a read that stores nothing makes the
    // comparison fail.
    u32 v = 0xDEADBEEF;
    regReadDword(path, key, &v);
    return v;
}

// The defaults are master 0xFFFFFFFF, interval 1000 and auto start 1. Auto start is reduced to 0
// or 1, so a configured 5 is stored as 1.
TEST_F(TimeDescTest, TimeDescriptorFromTheSection) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, u32>> keys;
        std::vector<u8> expected;
    };
    const Case cases[] = {
        {"no keys", {}, expectedTime(0xFFFFFFFF, 1000, 1)},
        {"auto start other than zero stays on", {{"auto_start", 5}}, expectedTime(0xFFFFFFFF, 1000, 1)},
        {"auto start zero", {{"auto_start", 0}}, expectedTime(0xFFFFFFFF, 1000, 0)},
        {"master and interval", {{"master", 3}, {"sync_interval", 250}}, expectedTime(3, 250, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new registry; otherwise the keys and the descriptor of the case before
        // would still be there.
        regRelease();
        ASSERT_TRUE(regCreate());
        // An empty section: the path alone.
        ASSERT_NE(regWriteDword("/TIME_SYNC", "scratch", 0), -1);
        // Deleting the only key leaves its path behind. The check that follows confirms this,
        // since the "no keys" case depends on a section that exists but is empty.
        ASSERT_TRUE(regDeleteKey("/TIME_SYNC", "scratch"));
        ASSERT_TRUE(regExists("/TIME_SYNC", nullptr));
        for (const auto& k : c.keys) ASSERT_NE(regWriteDword("/TIME_SYNC", k.first, k.second), -1);

        ASSERT_EQ(timeSyncInit(), 0u);
        EXPECT_EQ(bytesOf("/TIME_SYNC", "_sync_desc"), c.expected);
        EXPECT_EQ(dwordOf("/TIME_SYNC", "_sync_desc_size"), 196u);
        EXPECT_EQ(dwordOf("/TIME_SYNC", "_lock"), 0xFFFFFFFFu);
    }
}

// The section itself switches the feature on: without it the call succeeds and must not create the
// path as a side effect.
TEST_F(TimeDescTest, WithoutTheSectionNothingIsWritten) {
    ASSERT_EQ(timeSyncInit(), 0u);
    EXPECT_FALSE(regExists("/TIME_SYNC", nullptr));
}

// OS 1 has no tick_master key and must be passed over. The section is /OS/7 but its value is 5, so
// the test shows that the descriptor takes the value and not the section number.
TEST_F(TimeDescTest, TickDescriptorNamesTheFirstTickMaster) {
    ASSERT_NE(regWriteString("/OS/1", "name", "a", 2), -1);
    ASSERT_NE(regWriteDword("/OS/7", "tick_master", 5), -1);
    ASSERT_EQ(tickSyncInit(), 0u);
    std::vector<u8> expected;
    for (u32 v : {40u, 1u, 5u}) putLe32(expected, v);
    // Three dwords take 12 bytes, and the other 28 of the 40 are zero.
    expected.resize(40, 0);
    EXPECT_EQ(bytesOf("/TICK_SYNC", "_sync_desc"), expected);
    EXPECT_EQ(dwordOf("/TICK_SYNC", "_sync_desc_size"), 40u);
    EXPECT_NE(serialText().find("Tick sync master is OS 5\n"), std::string::npos) << serialText();
}

TEST_F(TimeDescTest, TickDescriptorIsLeftOutWithoutAMaster) {
    // Neither no key nor a value of -1 names a master.
    ASSERT_EQ(tickSyncInit(), 0u);
    EXPECT_FALSE(regExists("/TICK_SYNC", nullptr));
    ASSERT_NE(regWriteDword("/OS/0", "tick_master", 0xFFFFFFFF), -1);
    ASSERT_EQ(tickSyncInit(), 0u);
    EXPECT_FALSE(regExists("/TICK_SYNC", nullptr));
    EXPECT_EQ(serialText().find("Tick sync master"), std::string::npos);
}

// Sections 2 and 9 are not adjacent, so the search has to go on past the first master to notice
// the second. The error is both returned and recorded, and no descriptor may be left behind.
TEST_F(TimeDescTest, TwoTickMastersStopStartUp) {
    ASSERT_NE(regWriteDword("/OS/2", "tick_master", 2), -1);
    ASSERT_NE(regWriteDword("/OS/9", "tick_master", 9), -1);
    EXPECT_EQ(tickSyncInit(), kErrTickMasters);
    EXPECT_EQ(errGetLast(), kErrTickMasters);
    EXPECT_NE(serialText().find("Error: More than one tick master configured.\n"), std::string::npos);
    EXPECT_FALSE(regExists("/TICK_SYNC", nullptr));
}

}  // namespace
