// The 8 x 16 font loaded into the VGA adapter: the shared drawings for the
// characters 32 to 126, every other character blank.
#include "kernel/font_art.h"
#include "kernel/screen.h"

static_assert(kFontArtRows == kVgaFontHeight, "drawings fill the VGA cell");

namespace {

constexpr VgaFont vgaBuildFont() {
    VgaFont font{};
    for (const FontArtStrip& strip : kFontArtStrips) {
        for (u32 g = 0; strip.chars[g] != 0; ++g) {
            u8* glyph = font.glyphs[static_cast<u8>(strip.chars[g])];
            for (u32 row = 0; row < kVgaFontHeight; ++row) glyph[row] = fontArtRow(strip, g, row);
        }
    }
    return font;
}

}  // namespace

constexpr VgaFont kVgaFont = vgaBuildFont();
