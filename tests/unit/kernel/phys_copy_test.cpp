/*
 * Checks the byte fill and the byte copy against one shared table of offsets and lengths. Each
 * case presets a buffer with guard bytes and then compares every byte of it, so a write that is
 * short, long or misplaced fails at its position. The copy goes through the table once for each
 * alignment choice.
 */
#include "kernel/phys_copy.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Head, whole dwords and tail at every alignment: the range is written
// exactly, the bytes around it are left alone.
struct StringMoveCase {
    // Distance from a 4-byte boundary, 0 to 3; the guard of 8 bytes keeps that distance unchanged.
    u32 offset;
    u32 length;
};
constexpr StringMoveCase kCases[] = {{0, 0}, {1, 0}, {0, 1}, {3, 1},  {1, 2},  {2, 5},
                                     {0, 4}, {1, 7}, {3, 9}, {0, 64}, {1, 63}, {2, 1001}};
constexpr u32 kGuard = 8;
constexpr u8 kUntouched = 0xA5;

TEST(PhysStringMoveTest, FillWritesExactlyTheRangeAtEveryAlignment) {
    for (const auto& c : kCases) {
        alignas(4) u8 buffer[kGuard + 3 + 1001 + kGuard];
        memset(buffer, kUntouched, sizeof(buffer));
        u8* at = buffer + kGuard + c.offset;
        hwFillPhysBytes(at, 0x3C, c.length);
        for (u32 i = 0; i < sizeof(buffer); ++i) {
            const bool inside = buffer + i >= at && buffer + i < at + c.length;
            ASSERT_EQ(buffer[i], inside ? 0x3C : kUntouched)
                << "offset " << c.offset << " length " << c.length << " byte " << i;
        }
    }
}

TEST(PhysStringMoveTest, CopyMovesExactlyTheRangeEitherSideAligned) {
    for (bool alignDestination : {false, true}) {
        for (const auto& c : kCases) {
            alignas(4) u8 source[3 + 1001];
            // Since 7 is odd, 256 neighbouring bytes all differ, and a copy shifted by a few bytes
            // shows. The longest case starts at source byte 3 and ends exactly at the array's end.
            for (u32 i = 0; i < sizeof(source); ++i) source[i] = static_cast<u8>(i * 7 + 1);
            alignas(4) u8 buffer[kGuard + 3 + 1001 + kGuard];
            memset(buffer, kUntouched, sizeof(buffer));
            u8* at = buffer + kGuard + c.offset;
            // The other side at another alignment than this one.
            const u8* from = source + (c.offset + 1) % 4;
            hwCopyPhysBytes(from, at, c.length, alignDestination);
            for (u32 i = 0; i < sizeof(buffer); ++i) {
                const bool inside = buffer + i >= at && buffer + i < at + c.length;
                ASSERT_EQ(buffer[i], inside ? from[buffer + i - at] : kUntouched)
                    << "offset " << c.offset << " length " << c.length << " byte " << i;
            }
        }
    }
}

}  // namespace
