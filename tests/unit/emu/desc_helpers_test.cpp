// TSS I/O bitmap, pseudo-descriptor and segment-cache helpers.
#include "emu/desc_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A TSS with room for its bitmap at any I/O map base up to 512.
class TssBuffer {
public:
    explicit TssBuffer(u16 mapBase) : bytes_(512 + kTssIoBitmapSize + 16, 0xA5) { *field() = mapBase; }
    u16* field() { return reinterpret_cast<u16*>(bytes_.data() + kTssIoMapBaseField); }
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
    TssBuffer tss(0);
    tssResetIoBitmap(tss.field());
    EXPECT_EQ(*tss.field(), 104);
    EXPECT_EQ(tssIoBitmapOffset(), 104);
    EXPECT_TRUE(tss.differing(0xFF).empty());
    EXPECT_EQ(tss.bytes()[104 + kTssIoBitmapSize], 0xA5);  // nothing beyond the bitmap
    EXPECT_EQ(tssClearIoBitmap(tss.field()), 0);
    EXPECT_TRUE(tss.differing(0).empty());
    EXPECT_EQ(tssFillIoBitmap(tss.field()), -1);
    EXPECT_TRUE(tss.differing(0xFF).empty());
}

TEST(DescHelpers, PortRangesSetExactlyTheirBits) {
    const struct {
        const char* what;
        bool deny;  // on a cleared bitmap, else allow on a filled one
        u16 first, last;
        Bytes changed;  // bytes that differ from the start, with their value
    } cases[] = {
        {"serial port range is byte 0x7F", true, 0x3F8, 0x3FF, {{0x7F, 0xFF}}},
        {"inside one byte", true, 0x3F9, 0x3FA, {{0x7F, 0x06}}},
        {"across two bytes", true, 0x3FE, 0x401, {{0x7F, 0xC0}, {0x80, 0x03}}},
        {"last below first does nothing", true, 0x401, 0x400, {}},
        {"the last port ends the range", true, 0xFFFE, 0xFFFF, {{8191, 0xC0}}},
        {"one port", true, 0, 0, {{0, 0x01}}},
        {"allow: serial range", false, 0x3F8, 0x3FF, {{0x7F, 0x00}}},
        {"allow: across two bytes", false, 0x3FE, 0x401, {{0x7F, 0x3F}, {0x80, 0xFC}}},
        {"allow: last below first does nothing", false, 0xFFFF, 0, {}},
    };
    for (const auto& c : cases) {
        TssBuffer tss(104);
        c.deny ? tssClearIoBitmap(tss.field()) : tssFillIoBitmap(tss.field());
        c.deny ? tssDenyPorts(tss.field(), c.first, c.last) : tssAllowPorts(tss.field(), c.first, c.last);
        EXPECT_EQ(tss.differing(c.deny ? 0 : 0xFF), c.changed) << c.what;
    }
}

TEST(DescHelpers, SinglePortsFlipOnlyTheirBit) {
    TssBuffer tss(104);
    tssClearIoBitmap(tss.field());
    tssDenyPort(tss.field(), 0x61);
    tssDenyPort(tss.field(), 0x64);
    tssAllowPort(tss.field(), 0x61);
    EXPECT_EQ(tss.differing(0), (Bytes{{0x0C, 0x10}}));
}

TEST(DescHelpers, ABitmapAtAnotherMapBaseIsFoundThroughTheField) {
    TssBuffer tss(200);
    tssClearIoBitmap(tss.field());
    tssDenyPorts(tss.field(), 0x3F8, 0x3FF);
    tssDenyPort(tss.field(), 0x20);
    EXPECT_EQ(tss.bytes()[200 + 0x7F], 0xFF);
    EXPECT_EQ(tss.bytes()[200 + 4], 0x01);
    EXPECT_TRUE(tss.denied(0x3F8));
    // The bytes between the TSS and the bitmap are not the bitmap's.
    for (u32 i = 104; i < 200; ++i) ASSERT_EQ(tss.bytes()[i], 0xA5) << i;
    EXPECT_EQ(tss.bytes()[200 + kTssIoBitmapSize], 0xA5);
    EXPECT_EQ(*tss.field(), 200);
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
    EXPECT_EQ(tss.differing(0), (Bytes{{0, 0x80}, {4096, 0x01}, {8191, 0x80}}));
}

TEST(DescHelpers, ClearedPseudoDescriptorsHoldTheResetValueAndCompareEqual) {
    DescriptorPointer a{1, 0x1234}, b{2, 0x5678};
    pseudoDescClear(&a);
    pseudoDescClear(&b);
    EXPECT_EQ(a.limit, 0xFFFF);
    EXPECT_EQ(a.base, 0u);
    EXPECT_TRUE(pseudoDescSame(a, b));
    DescriptorPointer64 w{1, ~0ull}, x{0, 5};
    pseudoDescClear(&w);
    pseudoDescClear(&x);
    EXPECT_EQ(w.limit, 0xFFFF);
    EXPECT_EQ(w.base, 0u);
    EXPECT_TRUE(pseudoDescSame(w, x));
}

TEST(DescHelpers, PseudoDescriptorsCompareByBaseWhenBothLimitsAreSet) {
    const struct {
        u16 limitA;
        u32 baseA;
        u16 limitB;
        u32 baseB;
        bool same;
    } cases[] = {
        {0x27, 0x1000, 0x27, 0x1000, true}, {0x27, 0x1000, 0x3FF, 0x1000, true},  // limits are not compared
        {0, 0x1000, 0x27, 0x1000, false},   {0x27, 0x1000, 0, 0x1000, false},    {0x27, 0x1000, 0x27, 0x2000, false},
    };
    for (const auto& c : cases) {
        DescriptorPointer a{}, b{};
        pseudoDescSet(&a, c.limitA, c.baseA);
        pseudoDescSet(&b, c.limitB, c.baseB);
        EXPECT_EQ(pseudoDescSame(a, b), c.same) << c.limitA << " " << c.baseA << " " << c.limitB << " " << c.baseB;
        DescriptorPointer64 w{}, x{};
        pseudoDescCopy(&w, a);
        pseudoDescCopy(&x, b);
        x.base |= c.baseA == c.baseB ? 0 : 1ull << 40;
        EXPECT_EQ(pseudoDescSame(w, x), c.same);
    }
}

TEST(DescHelpers, PseudoDescriptorsFromASegmentDescriptorAndCopies) {
    // Limit 0xF1234 with flags, base 0x89ABCDEF.
    const u8 raw[8] = {0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x89, 0xCF, 0x89};
    SegmentDescriptor d{};
    std::memcpy(&d, raw, sizeof(d));
    DescriptorPointer narrow{};
    pseudoDescFromDescriptor(&narrow, d);
    EXPECT_EQ(narrow.limit, 0x1234);
    EXPECT_EQ(narrow.base, 0x89ABCDEFu);
    DescriptorPointer64 wide{0, ~0ull};
    pseudoDescFromDescriptor(&wide, d);
    EXPECT_EQ(wide.limit, 0x1234);
    EXPECT_EQ(wide.base, 0x89ABCDEFull);

    DescriptorPointer64 widened{0, ~0ull};
    pseudoDescCopy(&widened, narrow);
    EXPECT_EQ(widened.base, 0x89ABCDEFull);
    EXPECT_EQ(widened.limit, 0x1234);
    DescriptorPointer64 copy{};
    pseudoDescCopy(&copy, DescriptorPointer64{0x7F, 0xFFFF800000001000ull});
    EXPECT_EQ(copy.base, 0xFFFF800000001000ull);
    EXPECT_EQ(copy.limit, 0x7F);
    DescriptorPointer narrowCopy{};
    pseudoDescCopy(&narrowCopy, narrow);
    EXPECT_EQ(narrowCopy.base, narrow.base);
    EXPECT_EQ(narrowCopy.limit, narrow.limit);
}

TEST(DescHelpers, ASegmentCacheTakesItsFlagsFromTheAttributes) {
    const struct {
        const char* what;
        u16 selector;
        u64 base;
        u16 attributes;
        u64 limit;
        u32 index, dpl;
        u8 present, granularity, defaultBig;
        u64 descriptorLimit;
    } cases[] = {
        {"flat 32-bit ring-0 code", 0x08, 0, 0xC09B, 0xFFFFFFFF, 1, 0, 1, 1, 1, 0xFFFFF},
        {"16-bit ring-3 data", 0x2B, 0x12340, 0x00F3, 0xFFFF, 5, 3, 1, 0, 0, 0xFFFF},
        {"not present, LDT bit", 0x1F, 0xFFFF800000000000ull, 0x4053, 0x1FFF, 3, 2, 0, 0, 1, 0x1FFF},
        {"64-bit code", 0x10, 0, 0xA09B, 0xFFFFFFFF, 2, 0, 1, 1, 0, 0xFFFFF},
    };
    for (const auto& c : cases) {
        EmuSegCache cache{};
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

TEST(DescHelpers, SelectorsAndTableRecordsCopyWhole) {
    u16 selector = 0;
    selectorCopy(&selector, 0x1B);
    EXPECT_EQ(selector, 0x1B);
    const DescTableSet from{{{0x1000, 0x27}, {0x2000, 0x7FF}, {0xFFFF0000, 0xFFFF}}};
    DescTableSet to{};
    descTableSetCopy(&to, from);
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(to.table[i].base, from.table[i].base);
        EXPECT_EQ(to.table[i].limit, from.table[i].limit);
    }
    emuNoOp();
}

}  // namespace
