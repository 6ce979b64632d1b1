// The 8 x 19 framebuffer font: the shared 8 x 16 drawings with two blank
// rows above and one below, which gives the taller cell its line spacing.
#include "kernel/font_art.h"
#include "kernel/screen.h"

namespace {

constexpr u32 kFbPadTop = 2;
static_assert(kFbPadTop + kFontArtRows < kFbGlyphHeight, "drawings fit the framebuffer cell");

constexpr FbFont fbBuildFont() {
    FbFont font{};
    for (u32 i = 0; i < kFbGlyphCount; ++i) font.glyphs[i].code = static_cast<u16>(kFbFirstChar + i);
    for (const FontArtStrip& strip : kFontArtStrips) {
        for (u32 g = 0; strip.chars[g] != 0; ++g) {
            FbGlyph& glyph = font.glyphs[static_cast<u8>(strip.chars[g]) - kFbFirstChar];
            for (u32 row = 0; row < kFontArtRows; ++row) glyph.rows[kFbPadTop + row] = fontArtRow(strip, g, row);
        }
    }
    return font;
}

}  // namespace

constexpr FbFont kFbFont = fbBuildFont();
