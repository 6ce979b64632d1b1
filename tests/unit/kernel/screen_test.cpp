// The screen consoles against the simulated machine: the framebuffer console
// is read back pixel by pixel and decoded with its own font; the VGA console
// runs against a small model of the adapter's index/data registers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/screen.h"
#include "tests/sim/sim_machine.h"

namespace {

// ---- fonts ----

bool vgaBlank(u32 c) {
    for (u8 row : kVgaFont.glyphs[c]) {
        if (row != 0) return false;
    }
    return true;
}

TEST(ScreenFont, BothFontsDrawEveryPrintableCharacterDistinctly) {
    for (u32 c = 0; c < kVgaFontChars; ++c) {
        // Space and the codes outside the printable range must have empty glyphs, which is why the
        // comparison excludes the space.
        bool printable = c > ' ' && c <= '~';
        EXPECT_EQ(vgaBlank(c), !printable) << "char " << c;
    }
    for (u32 a = '!'; a <= '~'; ++a) {
        for (u32 b = a + 1; b <= '~'; ++b) {
            // cellAt finds a character by its pixels alone, so two equal glyphs would make the
            // decoded text ambiguous.
            EXPECT_NE(memcmp(kVgaFont.glyphs[a], kVgaFont.glyphs[b], kVgaFontHeight), 0)
                << "'" << char(a) << "' and '" << char(b) << "' look the same";
        }
    }
    // The framebuffer glyphs are the same drawings with blank rows around.
    for (u32 i = 0; i < kFbGlyphCount; ++i) {
        const FbGlyph& g = kFbFont.glyphs[i];
        // Codes must run without gaps, because a glyph is looked up elsewhere as its character
        // minus kFbFirstChar.
        ASSERT_EQ(g.code, kFbFirstChar + i);
        std::vector<u8> rows(g.rows, g.rows + kFbGlyphHeight);
        std::vector<u8> expected(kFbGlyphHeight, 0);
        memcpy(&expected[2], kVgaFont.glyphs[g.code], kVgaFontHeight);
        EXPECT_EQ(rows, expected) << "char " << g.code;
    }
}

// ---- framebuffer console ----

constexpr u64 kFb = 0xE0000000;
constexpr u32 kFg = 6, kBg = 4;  // yellow on blue: neither is the cleared 0
constexpr u32 kFgRgb = 0xFFFF55, kBgRgb = 0x0000AA;

// Some tests call SetUp again inside their loops, because the console keeps the first framebuffer
// it accepts and each case needs a fresh one.
class FbConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        screenResetForTests();
    }
    void TearDown() override { screenResetForTests(); }

    // Pitch is in pixels, and 0 stands for a pitch equal to the width. Address and pitch are kept
    // because at() must compute the same places the console draws to.
    void use(u32 width, u32 height, u32 pitch = 0, u64 address = kFb) {
        pitch_ = pitch != 0 ? pitch : width;
        address_ = address;
        screenUseFramebuffer(address, width, height, pitch_);
    }
    u64 at(u32 x, u32 y) const { return address_ + (static_cast<u64>(y) * pitch_ + x) * 4; }
    u32 pixel(u32 x, u32 y) {
        u32 v = 0;
        sim().readBytes(at(x, y), &v, 4);
        return v;
    }
    void setPixel(u32 x, u32 y, u32 v) { sim().writeBytes(at(x, y), &v, 4); }

    // The character drawn in a text cell in kFg on kBg: 0 when nothing was
    // drawn there, 1 when the pixels match no glyph.
    char cellAt(u32 row, u32 column) {
        // Reads the cell one pixel row at a time, since neighbouring rows lie a whole pitch apart
        // in memory. Each row is then packed into a byte and compared with the font.
        u32 px[kFbGlyphHeight][kFbGlyphWidth];
        for (u32 y = 0; y < kFbGlyphHeight; ++y) {
            sim().readBytes(at(column * kFbGlyphWidth, row * kFbGlyphHeight + y), px[y], sizeof(px[y]));
        }
        static const u32 kUntouched[kFbGlyphHeight][kFbGlyphWidth] = {};
        // This check has to come before the decoding: a cleared pixel is 0, which is neither of
        // the two test colours, so an undrawn cell would otherwise be reported as 1.
        if (memcmp(px, kUntouched, sizeof(px)) == 0) return 0;
        u8 rows[kFbGlyphHeight] = {};
        for (u32 y = 0; y < kFbGlyphHeight; ++y) {
            for (u32 x = 0; x < kFbGlyphWidth; ++x) {
                // Bit 7 is the leftmost pixel, so x = 0 sets 0x80 and x = 7 sets 0x01.
                if (px[y][x] == kFgRgb) rows[y] = static_cast<u8>(rows[y] | (0x80 >> x));
                else if (px[y][x] != kBgRgb) return 1;
            }
        }
        for (const FbGlyph& g : kFbFont.glyphs) {
            if (memcmp(g.rows, rows, sizeof(rows)) == 0) return static_cast<char>(g.code);
        }
        return 1;
    }
    // A drawn text row up to its trailing blanks.
    std::string rowText(u32 row, u32 columns) {
        std::string s;
        for (u32 c = 0; c < columns; ++c) s.push_back(cellAt(row, c));
        // A row of blanks gives an empty string, because npos + 1 wraps to 0. An undrawn row does
        // not: its cells are zero characters, which are not trimmed.
        return s.substr(0, s.find_last_not_of(' ') + 1);
    }

    u32 pitch_ = 0;
    u64 address_ = kFb;
};

TEST_F(FbConsoleTest, GeometryFollowsTheFramebufferSize) {
    struct Case {
        u32 width, height, rows, chars;
    };
    const Case cases[] = {
        {1024, 768, 40, 80},  // the usable text stops at 80 columns
        {640, 480, 25, 80},
        {320, 200, 10, 40},
        {64, 1280, 64, 8},  // 67 rows of glyphs fit, the ring keeps 64
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.width) + "x" + std::to_string(k.height));
        SetUp();
        use(k.width, k.height);
        // One character more than a row holds spills into a second row.
        screenWrite((std::string(k.chars, 'W') + "Z\n").c_str(), kFg, kBg);
        EXPECT_EQ(rowText(0, k.chars), std::string(k.chars, 'W'));
        EXPECT_EQ(rowText(1, k.chars), "Z");
        // Checks that nothing is drawn to the right of the text. At 1024 pixels, 80 columns end at
        // x = 640, which must still hold the cleared value.
        if (k.chars * 8 < k.width) EXPECT_EQ(pixel(k.chars * 8, 0), 0u);
        // A full screen of further lines pushes both out at the top.
        std::string lines;
        // Two rows are already in use, so this many more lines scrolls them away and leaves line r
        // + 1 in row r.
        for (u32 i = 1; i <= k.rows; ++i) lines += std::to_string(i) + "\n";
        screenWrite(lines.c_str(), kFg, kBg);
        for (u32 r = 0; r < k.rows; ++r) ASSERT_EQ(rowText(r, k.chars), std::to_string(r + 1)) << "row " << r;
        // Runs only where another glyph row would fit in the height. That is the 64x1280 case,
        // where the limit is the ring and not the screen.
        if ((k.rows + 1) * kFbGlyphHeight <= k.height) EXPECT_EQ(cellAt(k.rows, 0), 0);
    }
}

TEST_F(FbConsoleTest, LinesAreCutAtTheWidthAndAtLineFeeds) {
    use(1024, 768);
    screenWrite((std::string(100, 'A') + "\n").c_str(), kFg, kBg);
    screenWrite((std::string(80, 'B') + "\n").c_str(), kFg, kBg);  // exactly full: one row
    screenWrite("\n", kFg, kBg);                                   // an empty line still takes a row
    screenWrite("x\ny", kFg, kBg);
    EXPECT_EQ(rowText(0, 80), std::string(80, 'A'));
    EXPECT_EQ(rowText(1, 80), std::string(20, 'A'));
    EXPECT_EQ(cellAt(1, 79), ' ');  // the rest of the row is blank glyphs
    EXPECT_EQ(rowText(2, 80), std::string(80, 'B'));
    EXPECT_EQ(cellAt(3, 0), ' ');
    EXPECT_EQ(rowText(4, 80), "x");
    EXPECT_EQ(rowText(5, 80), "y");
    EXPECT_EQ(cellAt(6, 0), 0);  // empty ring slots take no row

    // The ring alone is enough to draw the screen again.
    for (u32 y = 0; y < 6 * kFbGlyphHeight; ++y) setPixel(3, y, 0x123456);
    fbConsoleRedraw();
    EXPECT_EQ(rowText(0, 80), std::string(80, 'A'));
    EXPECT_EQ(rowText(5, 80), "y");
}

TEST_F(FbConsoleTest, CharactersOutsideThePrintableRangeDrawAsQuestionMarks) {
    use(640, 480);
    // The literal is split after the last escape because a hex escape takes in all hex digits that
    // follow, and the A would become part of it.
    screenWrite(
        "\x01\t\r\x7f\xe9\xff"
        "A?\n",
        kFg, kBg);
    EXPECT_EQ(rowText(0, 80), "??????A?");
}

TEST_F(FbConsoleTest, ColourIndicesMapToTheirColours) {
    struct Case {
        u32 fg, bg, fgRgb, bgRgb;
    };
    const Case cases[] = {
        {0, 1, 0x000000, 0xAAAAAA}, {2, 3, 0xAA0000, 0x00AA00},   {4, 5, 0x0000AA, 0xAA5500},
        {6, 0, 0xFFFF55, 0x000000}, {7, 200, 0xAAAAAA, 0xAAAAAA},  // out of range: grey
    };
    use(640, 480);
    // '_' sets its whole bottom drawing row, nothing above it.
    const FbGlyph& underscore = kFbFont.glyphs['_' - kFbFirstChar];
    // Finds the row with all eight pixels set, so that x = 0 in that row is certain to be
    // foreground.
    u32 inkRow = 0;
    while (underscore.rows[inkRow] != 0xFF) ++inkRow;
    for (const Case& k : cases) screenWrite("_\n", k.fg, k.bg);
    for (u32 i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pixel(0, i * kFbGlyphHeight + inkRow), cases[i].fgRgb);
        // The top row of a glyph is blank in this font, so it shows the background.
        EXPECT_EQ(pixel(0, i * kFbGlyphHeight), cases[i].bgRgb);
        // x = 12 lies in the second cell, which the text does not reach; the row's padding must
        // use the line's own background.
        EXPECT_EQ(pixel(12, i * kFbGlyphHeight + inkRow), cases[i].bgRgb);  // padding glyph
    }
}

TEST_F(FbConsoleTest, ClearBlanksWidthTimesHeightAndKeepsThePitchPadding) {
    EXPECT_FALSE(fbConsoleActive());
    // Starts at 1 so that the 0 expected below must have been written by the call.
    u32 size = 1;
    EXPECT_EQ(fbConsoleGetFramebuffer(&size), 0u);
    EXPECT_EQ(size, 0u);

    // setPixel computes addresses from pitch_, so it has to be set before use() does it; otherwise
    // the marks would land in other places than the ones checked later.
    pitch_ = 1100;
    setPixel(0, 0, ~0u);
    setPixel(1023, 767, ~0u);
    setPixel(1050, 767, ~0u);  // beyond the width, inside the pitch
    setPixel(0, 768, ~0u);     // beyond the height
    use(1024, 768, 1100);
    EXPECT_TRUE(fbConsoleActive());
    EXPECT_EQ(pixel(0, 0), 0u);
    EXPECT_EQ(pixel(1023, 767), 0u);
    EXPECT_EQ(pixel(1050, 767), ~0u);
    EXPECT_EQ(pixel(0, 768), ~0u);
    EXPECT_EQ(fbConsoleGetFramebuffer(&size), kFb);
    // The size is in bytes and counts the pitch, not the width: 1100 * 768 * 4 = 3379200.
    EXPECT_EQ(size, 1100u * 768 * 4);

    // Set up once: a second framebuffer is cleared but not taken.
    screenUseFramebuffer(0xD0000000, 640, 480, 640);
    EXPECT_EQ(fbConsoleGetFramebuffer(&size), kFb);
    EXPECT_EQ(size, 1100u * 768 * 4);
}

TEST_F(FbConsoleTest, FramebufferBeyond4GBIsNotDrawnYet) {
    // The second address leaves 1 MB below the 4 GB line, but 1024 * 768 * 4 bytes need 3 MB, so
    // the end of the buffer counts as well as its start.
    for (u64 address : {0x100000000ull, 0xFFF00000ull /* runs past 4 GB */}) {
        SCOPED_TRACE(address);
        SetUp();
        pitch_ = 1024;
        address_ = address;
        // The mark is placed before the console is set up, so that clearing, writing and redrawing
        // would each destroy it.
        setPixel(0, 0, 0x5A5A5A5A);
        use(1024, 768, 1024, address);
        screenWrite("hello\n", kFg, kBg);
        fbConsoleRedraw();
        EXPECT_TRUE(fbConsoleActive());
        // A null size pointer is allowed when only the address is wanted.
        EXPECT_EQ(fbConsoleGetFramebuffer(nullptr), address);
        EXPECT_EQ(pixel(0, 0), 0x5A5A5A5Au);
    }
}

TEST_F(FbConsoleTest, UnusableGeometryLeavesTheConsoleOff) {
    struct Case {
        u32 width, height, pitch;
    };
    // A glyph is 8 pixels wide, so a width of 7 has no room for one column, and a height of 18 is
    // one pixel short of a text row. A pitch of 1000 is smaller than the width of 1024.
    for (const Case& k : {Case{7, 768, 7}, Case{1024, 18, 1024}, Case{1024, 768, 1000}}) {
        SetUp();
        use(k.width, k.height, k.pitch);
        screenWrite("no room\n", kFg, kBg);  // returns, draws nothing
        EXPECT_FALSE(fbConsoleActive());
        EXPECT_EQ(pixel(0, 0), 0u);
    }
}

// ---- VGA text console ----

// Index/data register files of the adapter as the console uses them.
struct VgaModel {
    u8 misc = 0x67;
    u8 seq[kVgaSeqCount] = {0x03, 0x00, 0x03, 0x00, 0x02};
    u8 crtc[kVgaCrtcCount] = {0x5F, 0x4F, 0x50, 0x02, 0x55, 0x81, 0xBF, 0x1F, 0x00, 0x4F, 0x0D, 0x0E, 0x00,
                              0x00, 0x00, 0x00, 0x9C, 0x8E, 0x8F, 0x28, 0x1F, 0x96, 0xB9, 0xA3, 0xFF};
    u8 gfx[kVgaGfxCount] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x0E, 0x00, 0xFF};
    u8 attr[kVgaAttrCount] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07, 0x38, 0x39, 0x3A,
                              0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x0C, 0x00, 0x0F, 0x08, 0x00};
    u8 seqIndex = 0, crtcIndex = 0, gfxIndex = 0, attrIndex = 0;
    // The attribute registers share one port for index and data. This flag says which of the two
    // the next write is.
    bool attrData = false;

    // Sets the registers directly and not through the ports, as if earlier software had left the
    // cursor there.
    void setCursor(u32 position) {
        crtc[kVgaCrtcCursorHigh] = static_cast<u8>(position >> 8);
        crtc[kVgaCrtcCursorLow] = static_cast<u8>(position);
    }
    u32 cursor() const { return static_cast<u32>(crtc[kVgaCrtcCursorHigh]) << 8 | crtc[kVgaCrtcCursorLow]; }

    template <size_t N>
    static void file(u16 indexPort, u16 dataPort, u8 (&regs)[N], u8* index, bool protect07 = false,
                     const u8* protectReg = nullptr) {
        // The handlers keep pointers into the model, so it must stay at its address while they are
        // in use. Resetting it by assignment, as SetUp does, keeps them valid.
        SimMachine& m = sim();
        m.onPortWrite(indexPort, [index](u16, u8, u32 v) { *index = static_cast<u8>(v); });
        m.onPortRead(dataPort, [&regs, index](u16, u8) -> u32 { return *index < N ? regs[*index] : 0xFF; });
        m.onPortWrite(dataPort, [&regs, index, protect07, protectReg](u16, u8, u32 v) {
            if (*index >= N) return;
            // Registers 0 to 7 ignore writes while the protect bit is set, so the console has to
            // clear that bit before it can change them. protectReg may be null because it is read
            // only when protect07 is true.
            if (protect07 && *index <= 7 && (*protectReg & kVgaCrtcProtect) != 0) return;
            regs[*index] = static_cast<u8>(v);
        });
    }

    // Answers on the CRT ports that the miscellaneous output selects.
    void install() {
        SimMachine& m = sim();
        // The CRT ports are picked once, here, so a test must set misc before it calls install().
        bool colour = (misc & kVgaMiscColour) != 0;
        m.onPortRead(kVgaMiscReadPort, [this](u16, u8) -> u32 { return misc; });
        m.onPortWrite(kVgaMiscWritePort, [this](u16, u8, u32 v) { misc = static_cast<u8>(v); });
        file(kVgaSeqIndexPort, kVgaSeqDataPort, seq, &seqIndex);
        file(colour ? kVgaCrtcIndexColour : kVgaCrtcIndexMono, colour ? kVgaCrtcDataColour : kVgaCrtcDataMono, crtc,
             &crtcIndex, true, &crtc[kVgaCrtcVRetraceEnd]);
        file(kVgaGfxIndexPort, kVgaGfxDataPort, gfx, &gfxIndex);
        m.onPortRead(colour ? kVgaStatusColour : kVgaStatusMono, [this](u16, u8) -> u32 {
            // Reading the status port makes the next attribute write an index again. Code that
            // skips this read can have its index taken for data.
            attrData = false;
            return 0;
        });
        m.onPortWrite(kVgaAttrIndexPort, [this](u16, u8, u32 v) {
            // The mask removes the palette-enable bit that may accompany the index, so an index
            // selects the same register with or without it.
            if (!attrData) attrIndex = static_cast<u8>(v);
            else if ((attrIndex & 0x1F) < kVgaAttrCount) attr[attrIndex & 0x1F] = static_cast<u8>(v);
            attrData = !attrData;
        });
        m.onPortRead(kVgaAttrReadPort, [this](u16, u8) -> u32 { return attr[(attrIndex & 0x1F) % kVgaAttrCount]; });
    }
};

class VgaConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        screenResetForTests();
        vga = VgaModel{};
    }
    void TearDown() override { screenResetForTests(); }

    u16 cell(u32 row, u32 column, u64 buffer = kVgaTextColour) {
        // A cell is two bytes, the character in the low one and the attribute in the high one.
        u16 v = 0;
        sim().readBytes(buffer + (row * kVgaColumns + column) * 2, &v, 2);
        return v;
    }
    void put(const std::string& text) {
        for (char c : text) vgaTextPutChar(c);
    }

    VgaModel vga;
};

TEST_F(VgaConsoleTest, InitWritesTheRegistersBackAndLoadsTheFont) {
    const VgaModel before = vga;
    vga.install();
    vgaTextInit();
    // CRT registers unlocked, everything else as found (also after the font load).
    EXPECT_EQ(vga.crtc[kVgaCrtcHBlankEnd], 0x82);
    EXPECT_EQ(vga.crtc[kVgaCrtcVRetraceEnd], 0x0E);
    for (u32 i = 0; i < kVgaCrtcCount; ++i) {
        if (i != kVgaCrtcHBlankEnd && i != kVgaCrtcVRetraceEnd) EXPECT_EQ(vga.crtc[i], before.crtc[i]) << "crtc " << i;
    }
    EXPECT_EQ(0, memcmp(vga.seq, before.seq, sizeof(vga.seq)));
    EXPECT_EQ(0, memcmp(vga.gfx, before.gfx, sizeof(vga.gfx)));
    EXPECT_EQ(0, memcmp(vga.attr, before.attr, sizeof(vga.attr)));
    EXPECT_EQ(vga.misc, before.misc);
    // While the palette is not enabled the adapter shows no picture, so this write has to be the
    // last one on the port.
    EXPECT_EQ(sim().portWrites(kVgaAttrIndexPort).back().value, kVgaAttrPaletteOn);
    EXPECT_TRUE(vga.attrData);  // the palette index was written last

    // Plane 2 appears in the text window: one 32-byte slot per character.
    for (u32 c = 0; c < kVgaFontChars; ++c) {
        u8 slot[kVgaFontSlotBytes];
        sim().readBytes(kVgaTextColour + c * kVgaFontSlotBytes, slot, sizeof(slot));
        ASSERT_EQ(0, memcmp(slot, kVgaFont.glyphs[c], kVgaFontHeight)) << "char " << c;
        for (u32 i = kVgaFontHeight; i < kVgaFontSlotBytes; ++i) ASSERT_EQ(slot[i], 0) << "char " << c;
    }
}

TEST_F(VgaConsoleTest, InitSetsTheBiosDataArea) {
    // Presetting 0xFF makes the fields that must become 0 visible. It also shows that the 2-byte
    // field at 0x485 does not spill into 0x487, which must keep its 0xFF.
    std::vector<u8> ff(0x50, 0xFF);
    sim().writeBytes(0x440, ff.data(), ff.size());
    vga.install();
    vgaTextInit();
    struct Field {
        u64 address;
        u32 size, value;
    };
    for (const Field& f : {Field{0x44A, 2, 80}, Field{0x44C, 2, 4000}, Field{0x450, 2, 0}, Field{0x460, 1, 0x0F},
                           Field{0x461, 1, 0x0E}, Field{0x484, 1, 24}, Field{0x485, 2, 16}, Field{0x487, 1, 0xFF}}) {
        // Cleared first because a 1-byte field fills only the low byte.
        u32 v = 0;
        sim().readBytes(f.address, &v, f.size);
        EXPECT_EQ(v, f.value) << std::hex << "at 0x" << f.address;
    }
}

TEST_F(VgaConsoleTest, MiscOutputBit0ChoosesBufferAndPorts) {
    struct Case {
        u8 misc;
        u64 buffer, other;
    };
    // The two values differ in bit 0 alone.
    for (const Case& k : {Case{0x67, kVgaTextColour, kVgaTextMono}, Case{0x66, kVgaTextMono, kVgaTextColour}}) {
        SCOPED_TRACE(int(k.misc));
        SetUp();
        vga.misc = k.misc;
        // Any position other than 0 will do, so that homing the cursor can be seen.
        vga.setCursor(500);
        vga.install();
        screenUseVgaText();
        EXPECT_EQ(vga.cursor(), 0u);  // clear homes the cursor
        EXPECT_EQ(cell(24, 79, k.buffer), kVgaBlank);
        screenWrite("Hi", 1, 0);
        // Attribute 7 above the character code of H, 0x48.
        EXPECT_EQ(cell(0, 0, k.buffer), 0x0748);
        EXPECT_EQ(cell(0, 1, k.buffer), 0x0769);
        EXPECT_EQ(cell(0, 0, k.other), 0);
        EXPECT_EQ(vga.cursor(), 2u);
    }
}

TEST_F(VgaConsoleTest, PutCharMovesTheCursor) {
    struct Case {
        u32 from;
        const char* text;
        u32 to;
    };
    // A tab goes to the next multiple of 8, so 5 gives 8 and 8 gives 16. Backspace stops at column
    // 0, so 80 stays 80. Position 3000 is past the last cell, 1999, and is treated as lying in row
    // 24, which starts at 1920.
    const Case cases[] = {
        {5, "\t", 8},
        {8, "\t", 16},
        {77, "\t", 80},  // a tab past the end wraps
        {3, "\b", 2},
        {80, "\b", 80},
        {85, "\r", 80},
        {3 * 80 + 40, "\n", 4 * 80},
        {10, "\x01\x1b\x1f", 10},  // other control characters are ignored
        {79, "A", 80},
        {3000, "\r", 24 * 80},  // a cursor beyond the screen starts the last row
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.from) + " " + testing::PrintToString(std::string(k.text)));
        SetUp();
        vga.setCursor(k.from);
        vga.install();
        // Nothing has initialised or cleared the console here, so the start position has to come
        // from the cursor registers.
        put(k.text);
        EXPECT_EQ(vga.cursor(), k.to);
        if (k.text[0] == 'A') EXPECT_EQ(cell(0, 79), 0x0741);  // in the initial attribute 7
    }
}

TEST_F(VgaConsoleTest, LeavingTheLastRowScrollsByOne) {
    for (const char* text : {"\n", "Z"}) {
        SCOPED_TRACE(text);
        SetUp();
        // The line feed leaves the last row from column 0; the Z has to be in column 79 to wrap.
        vga.setCursor(24 * 80 + (text[0] == 'Z' ? 79 : 0));
        vga.install();
        // Has to run before the screen is filled, because loading the font writes through the same
        // memory window and would overwrite the letters.
        vgaTextInit();
        std::vector<u16> screen(kVgaColumns * kVgaRows);
        // Each row gets its own letter, A in row 0 to Y in row 24. After one scroll row 0 must
        // show B and row 23 must show Y.
        for (u32 i = 0; i < screen.size(); ++i) screen[i] = static_cast<u16>(0x1E00 | ('A' + i / kVgaColumns));
        sim().writeBytes(kVgaTextColour, screen.data(), screen.size() * 2);
        put(text);
        for (u32 r = 0; r < 24; ++r) ASSERT_EQ(cell(r, 0), 0x1E00 | ('B' + r)) << "row " << r;
        // The Z was drawn in the last row before the scroll, so it has moved up with that row.
        if (text[0] == 'Z') EXPECT_EQ(cell(23, 79), 0x075A);
        for (u32 c = 0; c < kVgaColumns; ++c) ASSERT_EQ(cell(24, c), kVgaBlank) << "column " << c;
        EXPECT_EQ(vga.cursor(), 24u * 80);
    }
}

TEST_F(VgaConsoleTest, ColourIndicesMapToAttributes) {
    struct Case {
        u32 fg, bg;
        u8 attribute;
    };
    // The background is the high digit and the foreground the low one: yellow (E) on blue (1)
    // gives 0x1E, red (4) on brown (6) gives 0x64. Indices out of range become 7.
    const Case cases[] = {{1, 0, 0x07}, {0, 0, 0x00}, {6, 4, 0x1E}, {2, 5, 0x64}, {3, 6, 0xE2}, {9, 200, 0x77}};
    vga.install();
    screenUseVgaText();
    // No line feeds are written, so case i ends up in column i of the first row.
    for (const Case& k : cases) screenWrite("x", k.fg, k.bg);
    for (u32 i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        EXPECT_EQ(cell(0, i), cases[i].attribute << 8 | 'x') << i;
    }
}

// A framebuffer the console cannot draw into (too narrow, too low, rows that
// overlap) leaves the screen sink on the VGA text console, which shows the line.
TEST_F(VgaConsoleTest, RefusedFramebufferFallsBackToTheTextConsole) {
    struct Case {
        u32 width, height, pitch;
    };
    for (const Case& k : {Case{7, 768, 7}, Case{1024, 18, 1024}, Case{1024, 768, 1000}}) {
        SetUp();
        // The model has to answer before the framebuffer is offered, since the fallback works
        // through its ports.
        vga.install();
        screenUseFramebuffer(0xE0000000, k.width, k.height, k.pitch);
        screenWrite("ok", 6, 4);
        EXPECT_FALSE(fbConsoleActive());
        EXPECT_EQ(cell(0, 0), 0x1E00 | 'o') << k.width << "x" << k.height;
        EXPECT_EQ(cell(0, 1), 0x1E00 | 'k');
        // Starts at 1 so that the 0 checked below must come from the simulated memory.
        u32 firstPixel = 1;
        sim().readBytes(0xE0000000, &firstPixel, 4);
        EXPECT_EQ(firstPixel, 0u);
    }
}

}  // namespace
