// TSS I/O bitmap and segment-cache helpers.
#include "emu/desc_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A TSS with room for its bitmap at any I/O map base up to 512.
class TssBuffer {
public:
    // The 0xA5 fill marks bytes nobody has written, and the 16 spare bytes keep a read just past
    // the bitmap inside the buffer even at map base 512.
    explicit TssBuffer(u16 mapBase) : bytes_(512 + kTssIoBitmapSize + 16, 0xA5) { *field() = mapBase; }
    u16* field() { return reinterpret_cast<u16*>(bytes_.data() + kTssIoMapBaseField); }
    // The base is read from the TSS on each call, so after a helper moves the bitmap, denied() and
    // differing() follow it.
    const u8* bitmap() const { return bytes_.data() + *reinterpret_cast<const u16*>(bytes_.data() + 0x66); }
    bool denied(u32 port) const { return (bitmap()[port / 8] >> (port % 8) & 1) != 0; }
    // Bytes of the bitmap that differ from fill.
    std::vector<std::pair<u32, u8>> differing(u8 fill) const {
        std::vector<std::pair<u32, u8>> out;
        for (u32 i = 0; i < kTssIoBitmapSize; ++i)
            if (bitmap()[i] != fill) out.emplace_back(i, bitmap()[i]);
        return out;
    }
    const std::vector<u8>& bytes() const { return bytes_; }

private:
    std::vector<u8> bytes_;
};

using Bytes = std::vector<std::pair<u32, u8>>;

TEST(DescHelpers, ResetPlacesTheBitmapBehindTheTssAndDeniesEveryPort) {
    // Starting from base 0 shows that the reset itself writes the field. 104 is the size of the
    // TSS proper, so the bitmap begins right behind it.
    TssBuffer tss(0);
    tssResetIoBitmap(tss.field());
    EXPECT_EQ(*tss.field(), 104);
    EXPECT_EQ(tssIoBitmapOffset(), 104);
    EXPECT_TRUE(tss.differing(0xFF).empty());
    EXPECT_EQ(tss.bytes()[104 + kTssIoBitmapSize], 0xA5);  // nothing beyond the bitmap
    EXPECT_EQ(tssFillIoBitmap(tss.field()), -1);
    EXPECT_TRUE(tss.differing(0xFF).empty());
}

TEST(DescHelpers, ACopiedBitmapTakesItsUpperPortsFromTheSecondHalf) {
    std::vector<u8> first(kTssIoBitmapHalf, 0), second(kTssIoBitmapHalf, 0);
    first[0] = 0x80;      // port 7
    second[0] = 0x01;     // port 0x8000
    second[4095] = 0x80;  // port 0xFFFF
    TssBuffer tss(104);
    tssCopyIoBitmap(tss.field(), first.data(), second.data());
    EXPECT_TRUE(tss.denied(0x8000));
    EXPECT_FALSE(tss.denied(0x8001));
    EXPECT_FALSE(tss.denied(0));
    EXPECT_TRUE(tss.denied(7));
    EXPECT_TRUE(tss.denied(0xFFFF));
    // Byte 0 of the second half lands at 4096 (0x8000 / 8) and its byte 4095 at 8191. Comparing
    // the complete list also catches a stray bit that the single-port checks miss.
    EXPECT_EQ(tss.differing(0), (Bytes{{0, 0x80}, {4096, 0x01}, {8191, 0x80}}));
}

TEST(DescHelpers, ASegmentCacheTakesItsFlagsFromTheAttributes) {
    // The index is the selector shifted right by 3, while dpl comes from attribute bits 5 and 6:
    // selector 0x1F with 0x4053 gives index 3 and DPL 2, although the selector's low bits say 3.
    // Attribute bits 7, 14 and 15 give present, defaultBig and granularity.
    const struct {
        const char* what;
        u16 selector;
        u64 base;
        u16 attributes;
        u64 limit;
        u32 index, dpl;
        u8 present, granularity, defaultBig;
        // With granularity set this is the limit in 4 KB units, 0xFFFFFFFF >> 12 = 0xFFFFF;
        // without it the byte limit is kept as is.
        u64 descriptorLimit;
    } cases[] = {
        {"flat 32-bit ring-0 code", 0x08, 0, 0xC09B, 0xFFFFFFFF, 1, 0, 1, 1, 1, 0xFFFFF},
        {"16-bit ring-3 data", 0x2B, 0x12340, 0x00F3, 0xFFFF, 5, 3, 1, 0, 0, 0xFFFF},
        {"not present, LDT bit", 0x1F, 0xFFFF800000000000ull, 0x4053, 0x1FFF, 3, 2, 0, 0, 1, 0x1FFF},
        {"64-bit code", 0x10, 0, 0xA09B, 0xFFFFFFFF, 2, 0, 1, 1, 0, 0xFFFFF},
    };
    for (const auto& c : cases) {
        EmuSegCache cache{};
        // Set beforehand because the call must leave regCode and everLoaded alone, which the last
        // two checks confirm.
        cache.regCode = kEmuRegDs;
        cache.everLoaded = 1;
        cache.loaded = 1;
        emuSegCacheSet(&cache, c.selector, c.base, c.attributes, c.limit);
        EXPECT_EQ(cache.selector, c.selector) << c.what;
        EXPECT_EQ(cache.visibleSelector, c.selector) << c.what;
        EXPECT_EQ(cache.base, c.base) << c.what;
        EXPECT_EQ(cache.accessRights, c.attributes) << c.what;
        EXPECT_EQ(cache.index, c.index) << c.what;
        EXPECT_EQ(cache.dpl, c.dpl) << c.what;
        EXPECT_EQ(cache.present, c.present) << c.what;
        EXPECT_EQ(cache.granularity, c.granularity) << c.what;
        EXPECT_EQ(cache.defaultBig, c.defaultBig) << c.what;
        EXPECT_EQ(cache.effLimit, c.limit) << c.what;
        EXPECT_EQ(cache.limit, c.descriptorLimit) << c.what;
        EXPECT_EQ(cache.regCode, kEmuRegDs) << c.what;
        EXPECT_EQ(cache.everLoaded, 1) << c.what;
    }
}

}  // namespace
