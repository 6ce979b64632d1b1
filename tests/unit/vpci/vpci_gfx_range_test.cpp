// The graphics register window against a register fake (simulated device
// memory): which writes reach the device and changed how, the inclusive
// end of the window, and the cache restriction applied once.
#include "vpci/vpci_gfx_range.h"

#include <gtest/gtest.h>

#include "platform/gpu_freq.h"
#include "tests/sim/sim_machine.h"

namespace {

// Calls the range function's read and write directly, without a bus, and compares what the
// simulated memory behind the BAR holds afterwards. The helpers preset and device go around the
// function, while guestWrite goes through it. That the cache restriction was applied is remembered
// outside the function object, so vpciGfxRangeResetOnce has to run before a test can see it
// applied again.
constexpr u64 kBar = 0xD0000000;
constexpr u64 kLength = 0x400000;
// No case writes this value, so finding it afterwards means the guest's write never reached the
// register.
constexpr u32 kSentinel = 0x5A5A5A5A;

// A global, because the callback that counts here is a lambda without captures and gets no
// context.
u32 gCpuMaskWrites = 0;

class VpciGfxRangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        gpuClearReset();
        vpciGfxRangeResetOnce();
        gCpuMaskWrites = 0;
        fn.config.barBase = kBar;
        fn.config.barLength = kLength;
    }
    u32 device(u32 offset) {
        u32 v = 0;
        sim().readBytes(kBar + offset, &v, 4);
        return v;
    }
    void preset(u32 offset, u32 v) { sim().writeBytes(kBar + offset, &v, 4); }
    // The function takes the address as two 32-bit halves, low half first.
    void guestWrite(u64 address, u32 v) { fn.write(static_cast<u32>(address), static_cast<u32>(address >> 32), 4, &v); }

    VpciMmioRangeFunction fn;
};

TEST_F(VpciGfxRangeTest, WritesAreFilteredByRegisterAndRecordedTable) {
    const struct {
        const char* what;
        u32 vbt;
        u8 cache;
        u32 offset;
        u32 value;
        u32 reaches;  // what the device holds afterwards
    } cases[] = {
        {"ordinary register", 0, 0, 0x9100, 0x11223344, 0x11223344},
        {"the display reset is dropped", 0, 0, kGfxDroppedReset, 1, kSentinel},
        {"bit 31 cleared with a table", 0xE0000, 0, kGfxVbtNoBit31, 0x80000001, 0x00000001},
        {"bit 31 kept without one", 0, 0, kGfxVbtNoBit31, 0x80000001, 0x80000001},
        {"zeroed with a table", 0xE0000, 0, kGfxVbtZero, 0xFFFF, 0},
        {"dropped with a table", 0xE0000, 0, kGfxVbtDrop1, 7, kSentinel},
        {"dropped with a table too", 0xE0000, 0, kGfxVbtDrop2, 7, kSentinel},
        {"all ones with a table", 0xE0000, 0, kGfxVbtAllOnes, 3, 0xFFFFFFFF},
        {"cache register kept under the restriction", 0, 1, kGfxCacheLow, 9, kSentinel},
        {"cache register written without it", 0, 0, kGfxCacheHigh, 9, 9},
    };
    for (const auto& c : cases) {
        fn.config.vbtAddress = c.vbt;
        fn.config.cacheRestrict = c.cache;
        fn.config.cacheSecond = kGfxCacheByCpuMasks;
        preset(c.offset, kSentinel);
        // Cleared for each row, so a pending reset can only come from this row's write. Rows whose
        // write is dropped must set it too.
        gpuClearReset();
        guestWrite(kBar + c.offset, c.value);
        EXPECT_EQ(device(c.offset), c.reaches) << c.what;
        EXPECT_TRUE(gpuResetPending()) << c.what;  // every write marks the engine
    }
}

TEST_F(VpciGfxRangeTest, TheWindowEndIsInclusive) {
    // The bytes are little-endian and read back as 0x11223344. They lie at 0xD0400000, one past
    // the last byte of the BAR's length, which the window still covers; 0xD0400001 is outside.
    sim().writeBytes(kBar + kLength, "\x44\x33\x22\x11", 4);
    u32 v = 0;
    EXPECT_TRUE(fn.read(static_cast<u32>(kBar + kLength), 0, 4, &v));
    EXPECT_EQ(v, 0x11223344u);
    v = 0xABCD;
    EXPECT_TRUE(fn.read(static_cast<u32>(kBar + kLength + 1), 0, 4, &v));
    EXPECT_EQ(v, 0xABCDu);  // outside: untouched, still handled
    preset(0, kSentinel);
    // One write just below the window and one just above it; neither may land on the first
    // register.
    guestWrite(kBar - 4, 1);
    guestWrite(kBar + kLength + 4, 1);
    EXPECT_EQ(device(0), kSentinel);
}

TEST_F(VpciGfxRangeTest, CacheRestrictionIsAppliedOnceForTheSystem) {
    fn.config.cacheRestrict = 1;
    fn.config.cacheFirst = 3;
    fn.config.cacheSecond = 5;
    // The presets show that the setting is ORed in and the other bits survive: 0x1 becomes
    // 0x00C00001 and 0x2 becomes 0x00A00002.
    preset(kGfxCacheLow, 0x1);
    preset(kGfxCacheHigh, 0x2);
    guestWrite(kBar + kGfxVbtZero, 0x77);
    EXPECT_EQ(device(kGfxCacheLow), 0x1u | 3u << 22);
    EXPECT_EQ(device(kGfxCacheHigh), 0x2u | 5u << 21);
    EXPECT_EQ(device(kGfxVbtZero), 0x77u);
    // Put back to the value without the setting, so a second application would show up in bits 22
    // and 23.
    preset(kGfxCacheLow, 0x1);
    guestWrite(kBar + kGfxVbtZero, 0x78);
    EXPECT_EQ(device(kGfxCacheLow), 0x1u);  // not again
    // With the processor's masks instead of the device's registers.
    vpciGfxRangeResetOnce();
    // This choice calls the callback in place of changing the cache registers, so the low one must
    // still hold 0x1 at the end. Two writes follow to show that it also happens once.
    fn.config.cacheSecond = kGfxCacheByCpuMasks;
    fn.config.writeCpuCacheMasks = [] { ++gCpuMaskWrites; };
    guestWrite(kBar + kGfxVbtZero, 0x79);
    guestWrite(kBar + kGfxVbtZero, 0x7A);
    EXPECT_EQ(gCpuMaskWrites, 1u);
    EXPECT_EQ(device(kGfxCacheLow), 0x1u);
}

}  // namespace
