// MTRR snapshot and memory-type lookups: fixed ranges, variable ranges with
// overlaps, the default type and the register limits.
#include "resources/mtrr.h"

#include <gtest/gtest.h>

#include <vector>

#include "cpu/cpu_ident.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

u32 word(const char* s) { return static_cast<u32>(s[0] | s[1] << 8 | s[2] << 16 | s[3] << 24); }

// A byte per type slot that names its register and position.
u64 slotBytes(u8 first) {
    u64 v = 0;
    for (u32 i = 0; i < 8; ++i) v |= static_cast<u64>(first + i) << (8 * i);
    return v;
}

struct Variable {
    u64 base;  // with the type in the low byte
    u64 mask;  // with the valid bit
};

constexpr u64 kValid = kMtrrMaskValid;
constexpr u64 kMask1G = 0xFC0000000ull | kValid;    // 1 GB on a 36-bit machine
constexpr u64 kMask256M = 0xFF0000000ull | kValid;  // 256 MB

class MtrrTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetKernelLog("", kLogSinkSerial);
        mtrrReset();
    }
    void TearDown() override { mtrrReset(); }

    void cpu(bool mtrr) {
        const char* vendor = "GenuineIntel";
        sim().setCpuid(0, 0, CpuidRegs{1, word(vendor), word(vendor + 8), word(vendor + 4)});
        sim().setCpuid(1, 0, CpuidRegs{0x906EA, 0, 0, kCpuid1EdxTsc | (mtrr ? kCpuid1EdxMtrr : 0)});
        ASSERT_EQ(cpuDetect(), 0u);
    }
    // MTRRs on with fixed ranges as asked; `reported` variable ranges of which
    // the MSR file holds min(reported, 10) pairs: reading more would fault.
    void machine(bool fixed, u8 defaultType, u32 reported, const std::vector<Variable>& ranges) {
        cpu(true);
        sim().setMsr(kMsrMtrrCap, 0x500 | reported);
        sim().setMsr(kMsrMtrrDefType, kMtrrEnable | (fixed ? kMtrrFixedEnable : 0) | defaultType);
        sim().setMsr(kMsrMtrrFix64k00000, slotBytes(0x10));
        sim().setMsr(kMsrMtrrFix16k80000, slotBytes(0x20));
        sim().setMsr(kMsrMtrrFix16kA0000, slotBytes(0x30));
        for (u32 i = 0; i < kMtrrFix4kRegisters; ++i)
            sim().setMsr(kMsrMtrrFix4kC0000 + i, slotBytes(static_cast<u8>(0x40 + 8 * i)));
        for (u32 i = 0; i < reported && i < kMtrrMaxVariable; ++i) {
            const Variable v = i < ranges.size() ? ranges[i] : Variable{0, 0};
            sim().setMsr(kMsrMtrrPhysBase0 + 2 * i, v.base);
            sim().setMsr(kMsrMtrrPhysBase0 + 2 * i + 1, v.mask);
        }
        mtrrSnapshot();
    }
};

TEST_F(MtrrTest, FixedRangesPickTheirTypeByte) {
    machine(true, kMtrrWriteBack, 0, {});
    const struct {
        u64 address;
        u8 type;
    } cases[] = {
        {0x0, 0x10},
        {0x10000, 0x11},
        {0x7FFFF, 0x17},  // 64 KB slots
        {0x80000, 0x20},
        {0x84000, 0x21},
        {0x9FFFF, 0x27},  // 16 KB at 0x80000
        {0xA0000, 0x30},
        {0xBC000, 0x37},  // 16 KB at 0xA0000
        {0xC0000, 0x40},
        {0xC7FFF, 0x47},
        {0xC8000, 0x48},
        {0xFF000, 0x7F},             // 4 KB, 64 bytes
        {0x100000, kMtrrWriteBack},  // past the fixed ranges
    };
    for (const auto& c : cases) EXPECT_EQ(mtrrMemoryType(c.address), c.type) << std::hex << c.address;
}

TEST_F(MtrrTest, VariableRangesTakeTheSmallestMatchingTypeOrTheDefault) {
    struct Case {
        const char* name;
        std::vector<Variable> ranges;
        u64 address;
        u8 expected;
    };
    const std::vector<Case> cases = {
        {"write-back and uncacheable overlap",
         {{kMtrrWriteBack, kMask1G}, {0x10000000 | kMtrrUncacheable, kMask256M}},
         0x10001000,
         kMtrrUncacheable},
        {"write-back and write-through overlap",
         {{kMtrrWriteBack, kMask1G}, {0x10000000 | kMtrrWriteThrough, kMask256M}},
         0x1FFFFFFF,
         kMtrrWriteThrough},
        {"only the larger range matches",
         {{kMtrrWriteBack, kMask1G}, {0x10000000 | kMtrrUncacheable, kMask256M}},
         0x20000000,
         kMtrrWriteBack},
        {"no range matches", {{kMtrrWriteBack, kMask1G}}, 0x40000000, kMtrrWriteCombining},
        {"a range without the valid bit is passed over",
         {{kMtrrUncacheable, kMask1G & ~kValid}},
         0x1000000,
         kMtrrWriteCombining},
        {"a range above 4 GB compares the high half",
         {{0x100000000ull | kMtrrWriteProtected, kMask1G}},
         0x100000000ull + 0x3FFFFFFF,
         kMtrrWriteProtected},
        {"the high half must match too",
         {{0x100000000ull | kMtrrWriteProtected, kMask1G}},
         0x3FFFFFFF,
         kMtrrWriteCombining},
        {"an invalid smallest type gives the default", {{0x7, kMask1G}}, 0x1000000, kMtrrWriteCombining},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mtrrReset();
        machine(true, kMtrrWriteCombining, static_cast<u32>(c.ranges.size()), c.ranges);
        EXPECT_EQ(mtrrMemoryType(c.address), c.expected);
    }
}

TEST_F(MtrrTest, OnlyTenVariableRangesAreReadAndConsulted) {
    std::vector<Variable> ranges(10, Variable{0x80000000ull | kMtrrWriteBack, kMask1G});
    ranges[9] = {kMtrrWriteThrough, kMask1G};
    // Twelve reported, ten in the MSR file: reading an eleventh would fault.
    machine(true, kMtrrUncacheable, 12, ranges);
    EXPECT_TRUE(mtrrGetSnapshot().taken);
    EXPECT_EQ(mtrrMemoryType(0x1000000), kMtrrWriteThrough);  // the tenth is consulted
    EXPECT_EQ(mtrrMemoryType(0x80000000), kMtrrWriteBack);
}

TEST_F(MtrrTest, DisabledFixedRangesFallThroughToTheVariableOnes) {
    machine(false, kMtrrUncacheable, 1, {{kMtrrWriteBack, kMask1G}});
    EXPECT_EQ(mtrrMemoryType(0xA0000), kMtrrWriteBack);
    EXPECT_EQ(mtrrMemoryType(0xFF000), kMtrrWriteBack);
}

TEST_F(MtrrTest, WithoutMtrrsEverythingIsUncacheable) {
    // No snapshot yet.
    EXPECT_EQ(mtrrMemoryType(0x100000), kMtrrUncacheable);
    // A CPU without MTRRs: no MSR is read (the file is empty, a read would fault).
    cpu(false);
    mtrrSnapshot();
    EXPECT_FALSE(mtrrGetSnapshot().taken);
    EXPECT_EQ(mtrrMemoryType(0x100000), kMtrrUncacheable);
    // MTRRs switched off by the firmware: uncacheable whatever the ranges say.
    machine(true, kMtrrWriteBack, 1, {{kMtrrWriteBack, kMask1G}});
    sim().setMsr(kMsrMtrrDefType, kMtrrFixedEnable | kMtrrWriteBack);
    mtrrSnapshot();
    EXPECT_EQ(mtrrMemoryType(0x0), kMtrrUncacheable);
    EXPECT_EQ(mtrrMemoryType(0x100000), kMtrrUncacheable);
}

}  // namespace
