// The screen sink: a text console drawn into a linear framebuffer, or the
// VGA text mode.
#pragma once

#include "kernel/types.h"

void screenUseFramebuffer(u64 address, u32 width, u32 height, u32 pitchPixels);
void screenUseVgaText();
void screenWrite(const char* text, u32 foreground, u32 background);

bool fbConsoleActive();
u64 fbConsoleGetFramebuffer(u32* size);
void fbConsoleRedraw();

void vgaTextInit();
void vgaTextClear();
void vgaTextPutChar(char c);
void vgaSetColour(u32 foreground, u32 background);

// ---- framebuffer console ----

constexpr u32 kFbGlyphWidth = 8;
constexpr u32 kFbGlyphHeight = 19;
constexpr u32 kFbBytesPerPixel = 4;
constexpr u32 kFbRingLines = 64;
constexpr u32 kFbMaxRows = 64;
constexpr u32 kFbMaxColumns = 81;  // one more than the characters a line holds
constexpr u32 kFbLineChars = 84;
constexpr u32 kFbFirstChar = 32;
constexpr u32 kFbLastChar = 126;
constexpr u32 kFbGlyphCount = kFbLastChar - kFbFirstChar + 1;
constexpr u32 kFbColourCount = 7;

struct __attribute__((packed)) FbGlyph {
    u16 code;
    u8 rows[kFbGlyphHeight];  // bit 7 the leftmost pixel
    u8 spare;
};
static_assert(sizeof(FbGlyph) == 22, "framebuffer glyph is 22 bytes");
static_assert(offsetof(FbGlyph, rows) == 2 && offsetof(FbGlyph, spare) == 21, "glyph layout");

// Glyphs of the characters 32 to 126, in order.
struct FbFont {
    FbGlyph glyphs[kFbGlyphCount];
};
extern const FbFont kFbFont;

struct FbLine {
    u32 foreground;  // 0x00RRGGBB
    u32 background;
    char text[kFbLineChars];
};
static_assert(sizeof(FbLine) == 92, "ring line is 92 bytes");

// Colours (0x00RRGGBB) of the colour indices 0 to 6.
extern const u32 kFbColours[kFbColourCount];

void fbConsoleInit(u64 address, u32 width, u32 height, u32 pitchPixels);
void fbConsoleClear();
void fbConsolePrint(const char* text, u32 foreground, u32 background);

// ---- VGA text console ----

constexpr u64 kVgaTextColour = 0xB8000;
constexpr u64 kVgaTextMono = 0xB0000;
constexpr u32 kVgaColumns = 80;
constexpr u32 kVgaRows = 25;
constexpr u16 kVgaBlank = 0x0720;  // space in light grey on black
constexpr u8 kVgaDefaultAttribute = 0x07;

// Ports.
constexpr u16 kVgaAttrIndexPort = 0x3C0;  // index and data written alternately
constexpr u16 kVgaAttrReadPort = 0x3C1;
constexpr u16 kVgaMiscWritePort = 0x3C2;
constexpr u16 kVgaSeqIndexPort = 0x3C4;
constexpr u16 kVgaSeqDataPort = 0x3C5;
constexpr u16 kVgaMiscReadPort = 0x3CC;
constexpr u16 kVgaGfxIndexPort = 0x3CE;
constexpr u16 kVgaGfxDataPort = 0x3CF;
constexpr u16 kVgaCrtcIndexColour = 0x3D4;
constexpr u16 kVgaCrtcDataColour = 0x3D5;
constexpr u16 kVgaStatusColour = 0x3DA;  // reading resets the attribute flip-flop
constexpr u16 kVgaCrtcIndexMono = 0x3B4;
constexpr u16 kVgaCrtcDataMono = 0x3B5;
constexpr u16 kVgaStatusMono = 0x3BA;

// Miscellaneous output: colour I/O and memory addresses.
constexpr u8 kVgaMiscColour = 1u << 0;

// Register counts of the saved set.
constexpr u32 kVgaSeqCount = 5;
constexpr u32 kVgaCrtcCount = 25;
constexpr u32 kVgaGfxCount = 9;
constexpr u32 kVgaAttrCount = 21;

// Sequencer.
constexpr u8 kVgaSeqMapMask = 0x02;
constexpr u8 kVgaSeqMemoryMode = 0x04;
constexpr u8 kVgaSeqMemoryOddEvenOff = 1u << 2;
constexpr u8 kVgaSeqMapMaskPlane2 = 1u << 2;

// CRT controller.
constexpr u8 kVgaCrtcHBlankEnd = 0x03;
constexpr u8 kVgaCrtcHBlankEndCompat = 1u << 7;
constexpr u8 kVgaCrtcCursorHigh = 0x0E;
constexpr u8 kVgaCrtcCursorLow = 0x0F;
constexpr u8 kVgaCrtcVRetraceEnd = 0x11;
constexpr u8 kVgaCrtcProtect = 1u << 7;

// Graphics controller.
constexpr u8 kVgaGfxReadMap = 0x04;
constexpr u8 kVgaGfxReadMapPlane2 = 2;
constexpr u8 kVgaGfxMode = 0x05;
constexpr u8 kVgaGfxModeHostOddEven = 1u << 4;
constexpr u8 kVgaGfxMisc = 0x06;
constexpr u8 kVgaGfxMiscChainOddEven = 1u << 1;
constexpr u32 kVgaGfxMiscMapShift = 2;  // bits 2-3: memory window

// Attribute controller: index bit 5 gives the palette back to the display.
constexpr u8 kVgaAttrPaletteOn = 0x20;

// BIOS data area.
constexpr u64 kBdaColumns = 0x44A;      // 16-bit
constexpr u64 kBdaPageSize = 0x44C;     // 16-bit
constexpr u64 kBdaCursorPos = 0x450;    // 16-bit, page 0: column, row
constexpr u64 kBdaCursorEnd = 0x460;    // cursor shape: end line
constexpr u64 kBdaCursorStart = 0x461;  // cursor shape: start line
constexpr u64 kBdaRowsMinus1 = 0x484;
constexpr u64 kBdaCharHeight = 0x485;  // 16-bit

// The 61 registers in the order they are saved and written back.
struct __attribute__((packed)) VgaRegisters {
    u8 misc;
    u8 sequencer[kVgaSeqCount];
    u8 crtc[kVgaCrtcCount];
    u8 graphics[kVgaGfxCount];
    u8 attribute[kVgaAttrCount];
};
static_assert(sizeof(VgaRegisters) == 61, "VGA register set is 61 bytes");

constexpr u32 kVgaFontChars = 256;
constexpr u32 kVgaFontHeight = 16;
constexpr u32 kVgaFontSlotBytes = 32;  // plane 2 holds a 32-byte slot per character

struct VgaFont {
    u8 glyphs[kVgaFontChars][kVgaFontHeight];
};
extern const VgaFont kVgaFont;

void vgaWriteRegisters(const VgaRegisters* registers);
void vgaLoadFont();

#if defined(QV_HOSTED)
// Host tests: back to the state before any console was chosen.
void screenResetForTests();
#endif
