/*
 * Checks that offsets, lengths and values taken from a shared memory area are refused unless they
 * fit. A table of accesses runs through the predicate, the pointer lookup and the copying calls,
 * which must all agree on the same bounds. Word pointers and the validators for values read back
 * follow. Inputs are 64 bits wide, so that a check done after narrowing or after an overflowing
 * addition would give a wrong answer here.
 */
#include "kernel/shared_area.h"

#include <gtest/gtest.h>

#include <vector>

#include "kernel/error.h"

namespace {

struct Access {
    const char* what;
    u64 offset;
    u64 length;
    bool inside;
};

constexpr u32 kSize = 0x100;

// The wrapping rows have sums that look small: 0x10 + 0xFFFFFFF8 is 8 in 32 bits, and 4 + (2^64 -
// 2) is 2 in 64 bits.
const Access kAccesses[] = {
    {"whole area", 0, kSize, true},
    {"last byte", kSize - 1, 1, true},
    {"empty at the end", kSize, 0, true},
    {"one past the end", kSize, 1, false},
    {"crossing the end", kSize - 4, 8, false},
    {"offset far above", 0x100000000ull, 4, false},
    {"length that wraps 32 bits", 0x10, 0xFFFFFFF8ull, false},
    {"offset that wraps 64 bits", ~0ull - 1, 4, false},
    {"length that wraps 64 bits", 4, ~0ull - 1, false},
};

TEST(SharedArea, OffsetsAndLengthsAreCheckedAgainstTheArea) {
    // The area is bytes 32 to 287 of this buffer, leaving 32 marker bytes on each side to reveal
    // stray writes.
    std::vector<u8> guard(kSize + 64, 0xAA);
    SharedArea area = saMake(guard.data() + 32, kSize);
    for (const Access& a : kAccesses) {
        SCOPED_TRACE(a.what);
        EXPECT_EQ(saInside(&area, a.offset, a.length), a.inside);
        EXPECT_EQ(saBytes(&area, a.offset, a.length) != nullptr, a.inside);
        // Huge lengths stop here: they could not be allocated below, and the cast to u32 would
        // change them.
        if (a.inside || a.length > 0x1000) continue;
        const std::vector<u8> before = guard;
        std::vector<u8> data(a.length, 0x11);
        EXPECT_EQ(saWrite(&area, a.offset, data.data(), static_cast<u32>(a.length)), kErrSharedArea);
        EXPECT_EQ(saFill(&area, a.offset, 0x22, static_cast<u32>(a.length)), kErrSharedArea);
        std::vector<u8> got(a.length, 0x5A);
        EXPECT_EQ(saRead(&area, a.offset, got.data(), static_cast<u32>(a.length)), kErrSharedArea);
        EXPECT_EQ(got, std::vector<u8>(a.length, 0x5A));
        // Compares the area too, so a crossing write may not store even the 4 bytes that would
        // fit.
        EXPECT_EQ(guard, before);
    }
    // Accesses inside reach exactly the bytes they name.
    ASSERT_EQ(saWrite32(&area, kSize - 4, 0x11223344), 0u);
    u32 word = 0;
    ASSERT_EQ(saRead32(&area, kSize - 4, &word), 0u);
    EXPECT_EQ(word, 0x11223344u);
    EXPECT_EQ(guard[32 + kSize], 0xAA);
    EXPECT_EQ(guard[32 + kSize - 5], 0xAA);
    EXPECT_EQ(saRead32(&area, kSize - 3, &word), kErrSharedArea);
    // An area without memory refuses everything.
    SharedArea none = saMake(nullptr, kSize);
    EXPECT_FALSE(saInside(&none, 0, 1));
}

TEST(SharedArea, WordsAreAlignedAndInside) {
    alignas(4) u8 bytes[16] = {};
    SharedArea area = saMake(bytes, sizeof(bytes));
    EXPECT_EQ(saWord(&area, 12), reinterpret_cast<volatile u32*>(bytes + 12));
    EXPECT_EQ(saWord(&area, 13), nullptr);
    EXPECT_EQ(saWord(&area, 14), nullptr);
    EXPECT_EQ(saWord(&area, 16), nullptr);
}

struct ReadBack {
    const char* what;
    u64 value;
    bool count, vector, cpu;
};

TEST(SharedArea, ValuesReadBackAreValidated) {
    const u8 cpus[] = {2, 3, 6};
    // 0x100000002 cut to a byte would be 2, a listed CPU.
    const ReadBack kValues[] = {
        {"zero", 0, true, false, false},
        {"below the guest vectors", 0x1F, true, false, false},
        {"first guest vector", 0x20, true, true, false},
        {"own CPU", 6, true, false, true},
        {"last vector", 0xFF, true, true, false},
        {"past the vectors", 0x100, false, false, false},
        {"a 64-bit value whose low byte is an own CPU", 0x100000002ull, false, false, false},
        {"all ones", ~0ull, false, false, false},
    };
    for (const ReadBack& v : kValues) {
        SCOPED_TRACE(v.what);
        EXPECT_EQ(saValidCount(v.value, 0xFF), v.count);
        EXPECT_EQ(saValidVector(v.value), v.vector);
        EXPECT_EQ(saValidCpu(v.value, cpus, 3), v.cpu);
    }
    // The index limit is exclusive, while the count limit 0xFF above is itself accepted.
    EXPECT_TRUE(saValidIndex(2, 3));
    EXPECT_FALSE(saValidIndex(3, 3));
    EXPECT_FALSE(saValidCpu(2, nullptr, 3));
}

}  // namespace
