// The EFI boot stage's graphics output protocol on a screen in host memory:
// its one mode, SetMode's clearing, and Blt's four operations, which touch
// nothing when a rectangle leaves the screen or the caller's memory.
#include "images/efistage/gop.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// The visible screen is 16 by 8 pixels, small enough for the tests to check every pixel and guard
// word.
constexpr uint32_t kWidth = 16;
constexpr uint32_t kHeight = 8;
// Kept different from kWidth so that code stepping by width instead of line length lands on the
// wrong pixel. Columns 16 to 19 of a line are slack: in memory, but not on the screen.
constexpr uint32_t kPerLine = 20;  // four pixels past the visible width
constexpr uint32_t kGuard = 64;    // words either side of the screen and the buffer
// Fills the frame and the buffer before each test, so a word that still holds it was not written.
constexpr uint32_t kUntouched = 0xA5A5A5A5u;
constexpr uint32_t kBufferPixels = 64;
constexpr uint64_t kHuge = ~0ull;

uint64_t addr(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// The caller's memory: the blit buffer alone (not its guards).
uint64_t callerLow, callerHigh;
// Passed to gop_blt as its memory check. The size is compared with the room left, not added to the
// address, so a huge size cannot wrap; the earlier address <= callerHigh test keeps that
// subtraction from underflowing. With size 4, callerHigh - 4 passes and callerHigh fails.
int callerMemory(uint64_t address, uint64_t size) {
    return address >= callerLow && address <= callerHigh && size <= callerHigh - address;
}

class GopTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both vectors get their final size before any address is taken; resizing them later could
        // move the storage and leave screen.base and callerLow dangling. The frame holds 64 + 20 *
        // 8 + 64 = 288 words, and the screen starts at word 64.
        frame.assign(2 * kGuard + kPerLine * kHeight, kUntouched);
        blits.assign(2 * kGuard + kBufferPixels, kUntouched);
        // The bounds are globals because the check is a plain function that receives only an
        // address and a size. They are set again for each test, as each fixture has its own
        // buffer.
        callerLow = addr(buffer());
        callerHigh = callerLow + kBufferPixels * GOP_BYTES_PER_PIXEL;
        gop_screen_init(&screen, addr(&frame[kGuard]), kWidth, kHeight, kPerLine);
    }
    uint32_t* buffer() { return &blits[kGuard]; }
    // Steps by kPerLine, so x from 16 to 19 reaches the slack of line y.
    uint32_t& pixel(uint32_t x, uint32_t y) { return frame[kGuard + y * kPerLine + x]; }
    uint64_t blt(uint32_t op, uint64_t sx, uint64_t sy, uint64_t dx, uint64_t dy, uint64_t w, uint64_t h,
                 uint64_t delta = 0) {
        return gop_blt(&screen, callerMemory, addr(buffer()), op, sx, sy, dx, dy, w, h, delta);
    }
    // Each screen pixel its own value, so a copy shows where it came from.
    void paint() {
        // Row in the high bits, column in the low byte: (3,2) holds 0x203. The slack keeps
        // kUntouched.
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x) pixel(x, y) = (y << 8) | x;
    }

    std::vector<uint32_t> frame, blits;
    gop_screen screen{};
};

TEST_F(GopTest, TheOneModeIsTheFramebuffers) {
    gop_mode_info info{};
    ASSERT_EQ(gop_query_mode(&screen, 0, &info), GOP_SUCCESS);
    EXPECT_EQ(info.version, 0u);
    EXPECT_EQ(info.width, kWidth);
    EXPECT_EQ(info.height, kHeight);
    EXPECT_EQ(info.pixel_format, GOP_PIXEL_BGR_RESERVED);
    EXPECT_EQ(info.pixels_per_line, kPerLine);
    // The size counts whole lines with their slack: 20 * 8 * 4 = 640 bytes, not the 512 that are
    // visible.
    EXPECT_EQ(gop_frame_size(&screen), uint64_t{kPerLine} * kHeight * 4);
}

TEST_F(GopTest, AScreenInMemoryAnswersAndKeepsItsFirstPixel) {
    pixel(0, 0) = 0x00123456;
    EXPECT_TRUE(gop_screen_answers(&screen));
    EXPECT_EQ(pixel(0, 0), 0x00123456u);
    EXPECT_EQ(pixel(1, 0), kUntouched);
    gop_screen none{};
    EXPECT_FALSE(gop_screen_answers(&none));
}

TEST_F(GopTest, QueryModeRefusesOtherModesAndNoScreen) {
    gop_screen none{};
    gop_screen_init(&none, 0, kWidth, kHeight, kPerLine);
    struct Case {
        const char* what;
        const gop_screen* on;
        uint32_t mode;
    } cases[] = {
        {"mode 1", &screen, 1},
        {"mode 2", &screen, 2},
        {"the highest mode number", &screen, 0xFFFFFFFFu},
        {"mode 0 without a screen", &none, 0},
    };
    for (const Case& c : cases) {
        gop_mode_info info{};
        // A marker in the output, so a refused query that still wrote the structure shows up.
        info.width = kUntouched;
        EXPECT_EQ(gop_query_mode(c.on, c.mode, &info), GOP_INVALID_PARAMETER) << c.what;
        EXPECT_EQ(info.width, kUntouched) << c.what;
    }
    EXPECT_EQ(gop_query_mode(&screen, 0, nullptr), GOP_INVALID_PARAMETER);
}

TEST_F(GopTest, AFramebufferWithoutRoomForItsWidthIsNoScreen) {
    struct Case {
        const char* what;
        uint64_t base;
        uint32_t width, height, perLine;
    } cases[] = {
        {"no address", 0, kWidth, kHeight, kPerLine},
        {"lines shorter than the width", addr(frame.data()), kWidth, kHeight, kWidth - 1},
        {"no width", addr(frame.data()), 0, kHeight, kPerLine},
        {"no height", addr(frame.data()), kWidth, 0, kPerLine},
        {"past the end of the address space", kHuge - 100, kWidth, kHeight, kPerLine},
    };
    // Refusal happens in gop_screen_init, which leaves base at 0; the three calls after it then
    // fail on that screen. In the last case the base is 100 bytes below the top of the address
    // space, while the frame needs 640.
    for (const Case& c : cases) {
        gop_screen s{};
        gop_screen_init(&s, c.base, c.width, c.height, c.perLine);
        EXPECT_EQ(s.base, 0u) << c.what;
        gop_mode_info info{};
        EXPECT_EQ(gop_query_mode(&s, 0, &info), GOP_INVALID_PARAMETER) << c.what;
        EXPECT_EQ(gop_set_mode(&s, 0), GOP_UNSUPPORTED) << c.what;
        // The source pixel is valid caller memory, so the fill can only be refused because of the
        // screen.
        buffer()[0] = 0x123456;
        EXPECT_EQ(gop_blt(&s, callerMemory, addr(buffer()), kGopBltVideoFill, 0, 0, 0, 0, 1, 1, 0),
                  GOP_INVALID_PARAMETER)
            << c.what;
    }
    EXPECT_EQ(frame, std::vector<uint32_t>(frame.size(), kUntouched));
}

TEST_F(GopTest, SetModeClearsTheVisibleScreenOnlyForModeZero) {
    EXPECT_EQ(gop_set_mode(&screen, 1), GOP_UNSUPPORTED);
    EXPECT_EQ(frame, std::vector<uint32_t>(frame.size(), kUntouched));
    ASSERT_EQ(gop_set_mode(&screen, 0), GOP_SUCCESS);
    // Runs to kPerLine, not kWidth, to show that the clearing skips each line's slack.
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kPerLine; ++x) EXPECT_EQ(pixel(x, y), x < kWidth ? 0u : kUntouched) << x << "," << y;
    // Words 63 and 224, directly before and after the screen's lines.
    EXPECT_EQ(frame[kGuard - 1], kUntouched);
    EXPECT_EQ(frame[kGuard + kPerLine * kHeight], kUntouched);
}

TEST_F(GopTest, FillCoversItsRectangleWithTheFirstPixel) {
    buffer()[0] = 0x00FF8040;
    buffer()[1] = 0x11111111;
    // The source position (5,5) must be ignored, since a fill reads only the buffer's first pixel;
    // the different second pixel would expose a wrong read. The rectangle ends exactly at the
    // corner, 14 + 2 = 16 and 6 + 2 = 8.
    ASSERT_EQ(blt(kGopBltVideoFill, 5, 5, 14, 6, 2, 2), GOP_SUCCESS);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kPerLine; ++x) {
            const bool inside = x >= 14 && x < 16 && y >= 6;
            EXPECT_EQ(pixel(x, y), inside ? 0x00FF8040u : kUntouched) << x << "," << y;
        }
}

TEST_F(GopTest, BufferAndScreenRoundTripWithADelta) {
    paint();
    // Screen (3,2) 4x3 into the buffer at (1,1) with rows of 6 pixels.
    constexpr uint64_t kDelta = 6 * 4;
    ASSERT_EQ(blt(kGopBltVideoToBuffer, 3, 2, 1, 1, 4, 3, kDelta), GOP_SUCCESS);
    // With rows of 6, buffer position (1,1) is index 1 * 6 + 1 = 7, which receives screen pixel
    // (3,2), value 0x203.
    for (uint32_t r = 0; r < 3; ++r)
        for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(buffer()[(1 + r) * 6 + 1 + c], ((2 + r) << 8) | (3 + c));
    EXPECT_EQ(buffer()[0], kUntouched);
    EXPECT_EQ(buffer()[6], kUntouched);
    // And back to (10,4).
    ASSERT_EQ(blt(kGopBltBufferToVideo, 1, 1, 10, 4, 4, 3, kDelta), GOP_SUCCESS);
    for (uint32_t r = 0; r < 3; ++r)
        for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(pixel(10 + c, 4 + r), ((2 + r) << 8) | (3 + c));
    // The neighbours left and right of the written columns 10 to 13 keep their painted values.
    EXPECT_EQ(pixel(9, 4), (4u << 8) | 9);
    EXPECT_EQ(pixel(14, 4), (4u << 8) | 14);
}

TEST_F(GopTest, VideoToVideoCopiesOverlappingRectanglesWhole) {
    struct Case {
        const char* what;
        uint32_t sx, sy, dx, dy;
    } cases[] = {
        {"down and right", 2, 1, 3, 2},
        {"up and left", 3, 2, 2, 1},
        {"right on the same rows", 2, 2, 4, 2},
        {"left on the same rows", 4, 2, 2, 2},
    };
    constexpr uint32_t kW = 6, kH = 4;
    for (const Case& c : cases) {
        // Painted afresh because the previous case overwrote part of the pattern.
        paint();
        // Copy order matters here. Going down and right, source rows 1 to 4 land on rows 2 to 5,
        // so a plain top-down copy would overwrite row 2 before reading it. The same-row cases
        // need the same care between columns.
        ASSERT_EQ(blt(kGopBltVideoToVideo, c.sx, c.sy, c.dx, c.dy, kW, kH), GOP_SUCCESS) << c.what;
        for (uint32_t r = 0; r < kH; ++r)
            for (uint32_t col = 0; col < kW; ++col)
                EXPECT_EQ(pixel(c.dx + col, c.dy + r), ((c.sy + r) << 8) | (c.sx + col)) << c.what;
    }
}

// Rectangles off the screen, buffers off the caller's memory and sizes that
// wrap: refused, and neither the screen nor the buffer changes.
TEST_F(GopTest, BltRefusesRectanglesOutsideTheScreenOrTheCallersMemory) {
    struct Case {
        const char* what;
        uint32_t op;
        uint64_t sx, sy, dx, dy, w, h, delta;
    } cases[] = {
        {"an unknown operation", 4, 0, 0, 0, 0, 1, 1, 0},
        {"no width", kGopBltVideoFill, 0, 0, 0, 0, 0, 1, 0},
        {"no height", kGopBltBufferToVideo, 0, 0, 0, 0, 1, 0, 0},
        {"a fill one pixel past the right edge", kGopBltVideoFill, 0, 0, 1, 0, kWidth, 1, 0},
        {"a fill one row past the bottom", kGopBltVideoFill, 0, 0, 0, 1, 1, kHeight, 0},
        {"a fill beside the screen in the line's slack", kGopBltVideoFill, 0, 0, kWidth, 0, 1, 1, 0},
        {"a fill whose end wraps", kGopBltVideoFill, 0, 0, 2, 0, kHuge - 1, 1, 0},
        {"a fill at a wrapped row", kGopBltVideoFill, 0, 0, 0, kHuge, 1, 2, 0},
        {"a copy from past the bottom", kGopBltVideoToVideo, 0, kHeight, 0, 0, 1, 1, 0},
        {"a copy to past the right edge", kGopBltVideoToVideo, 0, 0, kWidth - 1, 0, 2, 1, 0},
        {"a read from past the right edge", kGopBltVideoToBuffer, kWidth, 0, 0, 0, 1, 1, 0},
        {"a read into rows past the buffer", kGopBltVideoToBuffer, 0, 0, 0, 8, 8, 1, 0},
        {"a read into a column past the buffer", kGopBltVideoToBuffer, 0, 0, kBufferPixels, 0, 1, 1, 4},
        {"a read whose buffer row wraps", kGopBltVideoToBuffer, 0, 0, 0, kHuge, 1, 1, 4},
        {"a read with a wrapping delta", kGopBltVideoToBuffer, 0, 0, 0, 0, 1, 2, kHuge},
        {"a write from rows past the buffer", kGopBltBufferToVideo, 0, 4, 0, 0, 16, 1, 0},
        {"a write with rows longer than the buffer", kGopBltBufferToVideo, 0, 0, 0, 0, 8, 2, 8 * 4 * 8},
        {"a write with a delta shorter than its rows", kGopBltBufferToVideo, 0, 0, 0, 0, 4, 2, 12},
    };
    paint();
    // Values from 0x1000 up never match a painted pixel, whose highest value is 0x70F, so a stray
    // copy in either direction changes something.
    for (uint32_t i = 0; i < kBufferPixels; ++i) buffer()[i] = 0x1000 + i;
    // The snapshots include guards and slack, so writes just outside the screen or buffer are
    // caught too.
    const std::vector<uint32_t> screenBefore = frame, bufferBefore = blits;
    for (const Case& c : cases) {
        // Delta 0 stands for tightly packed rows: row 8 of 8-pixel rows starts at pixel 64, just
        // past the buffer. In the wrapping fill, 2 + (kHuge - 1) comes to 0, which would pass a
        // check that only compares the sum with the width.
        EXPECT_EQ(blt(c.op, c.sx, c.sy, c.dx, c.dy, c.w, c.h, c.delta), GOP_INVALID_PARAMETER) << c.what;
        EXPECT_EQ(frame, screenBefore) << c.what;
        EXPECT_EQ(blits, bufferBefore) << c.what;
    }
    // A fill whose one pixel lies outside the caller's memory.
    EXPECT_EQ(gop_blt(&screen, callerMemory, callerHigh, kGopBltVideoFill, 0, 0, 0, 0, 1, 1, 0), GOP_INVALID_PARAMETER);
    EXPECT_EQ(gop_blt(&screen, callerMemory, 0, kGopBltVideoFill, 0, 0, 0, 0, 1, 1, 0), GOP_INVALID_PARAMETER);
    EXPECT_EQ(frame, screenBefore);
    // The same rectangles that just fit are taken.
    EXPECT_EQ(blt(kGopBltVideoFill, 0, 0, 0, 0, kWidth, kHeight), GOP_SUCCESS);
    // Row 7 of packed 8-pixel rows covers pixels 56 to 63, the buffer's last.
    EXPECT_EQ(blt(kGopBltVideoToBuffer, 0, 0, 0, 7, 8, 1), GOP_SUCCESS);
    // The second row starts at byte 224 and its 32 bytes end at 256, exactly the buffer's size;
    // the refused delta of 256 starts that row at the end.
    EXPECT_EQ(blt(kGopBltBufferToVideo, 0, 0, 0, 0, 8, 2, 8 * 4 * 7), GOP_SUCCESS);
}

}  // namespace
