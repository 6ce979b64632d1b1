// The screen sink. The framebuffer console keeps a ring of lines and draws
// the whole ring for every line, so that the fatal stop can draw it again
// from memory; the VGA console writes into the text buffer and moves the
// hardware cursor.
#include "kernel/screen.h"

#include "kernel/cpu.h"
#include "kernel/hw.h"
#include "kernel/units.h"

const u32 kFbColours[kFbColourCount] = {0x000000, 0xAAAAAA, 0xAA0000, 0x00AA00, 0x0000AA, 0xAA5500, 0xFFFF55};

namespace {

// Drawn when a colour index is out of range, like the VGA fallback (grey).
constexpr u32 kFbFallbackColour = 1;

struct FbConsole {
    u64 address;
    u32 pitch;  // in pixels
    u32 width;
    u32 height;
    u32 rows;
    u32 columns;
    bool active;
    bool clearPending;
    u32 next;  // ring slot of the next line to write, the oldest line
    FbLine lines[kFbRingLines];
};

FbConsole gFb;

// One pixel row of a text row, built here and written with one seam call.
u32 gFbPixelRow[(kFbMaxColumns - 1) * kFbGlyphWidth];

struct VgaConsole {
    bool initialised;
    bool saved;
    u64 buffer;
    u16 crtcIndex;
    u16 crtcData;
    u16 status;
    u32 row;
    u32 column;
    u8 attribute = kVgaDefaultAttribute;
    VgaRegisters registers;
};

VgaConsole gVga;

// A text row of cells, used to move and fill the buffer in one access.
u16 gVgaCells[kVgaColumns * kVgaRows];

bool gUseFramebuffer;

const u8 kVgaAttributes[kFbColourCount] = {0, 7, 4, 2, 1, 6, 14};

// ---- framebuffer console ----

u32 fbColour(u32 index) { return kFbColours[index < kFbColourCount ? index : kFbFallbackColour]; }

const FbGlyph& fbGlyph(char c) {
    u32 code = static_cast<u8>(c);
    if (code < kFbFirstChar || code > kFbLastChar) code = '?';
    return kFbFont.glyphs[code - kFbFirstChar];
}

// The framebuffer as the seam reaches it, or 0. Above 4 GB it needs a window
// of the address space, which is not available yet.
u64 fbSize() { return static_cast<u64>(gFb.pitch) * gFb.height * kFbBytesPerPixel; }

// Below 4 GB the framebuffer is reached where it is; above, through a
// window while the hypervisor's paging is on.
u64 fbConsoleMap() {
    u64 size = fbSize();
    if (gFb.address < k4GiB && size <= k4GiB - gFb.address) return gFb.address;
    if (size > 0xFFFFFFFFull) return 0;
    return hwOpenWindow(gFb.address, static_cast<u32>(size), cpuGetApicId());
}

void fbConsoleUnmap(u64 base) {
    if (base != 0 && base != gFb.address)
        hwCloseWindow(static_cast<u32>(base), static_cast<u32>(fbSize()), cpuGetApicId());
}

u64 fbPixelAddress(u64 base, u32 x, u32 y) { return base + (static_cast<u64>(y) * gFb.pitch + x) * kFbBytesPerPixel; }

void fbClearMapped(u64 base) {
    for (u32 y = 0; y < gFb.height; ++y) hwPhysFill(fbPixelAddress(base, 0, y), 0, gFb.width * kFbBytesPerPixel);
}

// Draws one ring line at text row `row`, padded with blank glyphs to the
// full text width.
void fbDrawLine(u64 base, const FbLine& line, u32 row) {
    u32 chars = gFb.columns - 1;
    u32 length = 0;
    while (length < chars && line.text[length] != 0 && line.text[length] != '\n') ++length;
    for (u32 y = 0; y < kFbGlyphHeight; ++y) {
        u32* pixel = gFbPixelRow;
        for (u32 i = 0; i < chars; ++i) {
            u8 bits = i < length ? fbGlyph(line.text[i]).rows[y] : 0;
            for (u32 x = 0; x < kFbGlyphWidth; ++x) {
                *pixel++ = (bits & (0x80u >> x)) != 0 ? line.foreground : line.background;
            }
        }
        hwPhysWrite(fbPixelAddress(base, 0, row * kFbGlyphHeight + y), gFbPixelRow,
                    chars * kFbGlyphWidth * kFbBytesPerPixel);
    }
}

}  // namespace

void fbConsoleInit(u64 address, u32 width, u32 height, u32 pitchPixels) {
    if (gFb.active) return;
    u32 rows = height / kFbGlyphHeight;
    u32 columns = width / kFbGlyphWidth + 1;
    // Too small for one glyph, or rows that overlap: nothing could be drawn
    // inside the framebuffer.
    if (rows == 0 || columns < 2 || pitchPixels < width) return;
    gFb.address = address;
    gFb.pitch = pitchPixels;
    gFb.width = width;
    gFb.height = height;
    gFb.rows = rows < kFbMaxRows ? rows : kFbMaxRows;
    gFb.columns = columns < kFbMaxColumns ? columns : kFbMaxColumns;
    gFb.clearPending = false;
    gFb.next = 0;
    for (FbLine& line : gFb.lines) line = FbLine{};
    gFb.active = true;
}

bool fbConsoleActive() { return gFb.active; }

u64 fbConsoleGetFramebuffer(u32* size) {
    u64 bytes = gFb.active ? static_cast<u64>(gFb.pitch) * gFb.height * kFbBytesPerPixel : 0;
    if (size != nullptr) *size = bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(bytes);
    return gFb.active ? gFb.address : 0;
}

void fbConsoleClear() {
    if (!gFb.active) return;
    u64 base = fbConsoleMap();
    if (base == 0) {
        gFb.clearPending = true;
        return;
    }
    fbClearMapped(base);
    gFb.clearPending = false;
    fbConsoleUnmap(base);
}

void fbConsoleRedraw() {
    if (!gFb.active) return;
    u64 base = fbConsoleMap();
    if (base == 0) return;
    if (gFb.clearPending) {
        fbClearMapped(base);
        gFb.clearPending = false;
    }
    u32 row = 0;
    for (u32 i = 0; i < gFb.rows; ++i) {
        const FbLine& line = gFb.lines[(gFb.next + i) % gFb.rows];
        if (line.text[0] == 0) continue;
        fbDrawLine(base, line, row++);
    }
    fbConsoleUnmap(base);
}

// Cuts the text into ring lines of at most columns - 1 characters. A line
// feed ends a line and stays in it, so that an empty line still takes a row;
// a line feed right after a full line belongs to that line.
void fbConsolePrint(const char* text, u32 foreground, u32 background) {
    if (!gFb.active) return;
    u32 chars = gFb.columns - 1;
    while (*text != 0) {
        FbLine& line = gFb.lines[gFb.next];
        line.foreground = fbColour(foreground);
        line.background = fbColour(background);
        u32 n = 0;
        while (n < chars && text[n] != 0 && text[n] != '\n') ++n;
        for (u32 i = 0; i < n; ++i) line.text[i] = text[i];
        if (text[n] == '\n') line.text[n++] = '\n';
        line.text[n] = 0;
        text += n;
        gFb.next = (gFb.next + 1) % gFb.rows;
    }
    fbConsoleRedraw();
}

// ---- VGA text console ----

namespace {

u8 vgaRead(u16 indexPort, u16 dataPort, u8 index) {
    hwOut8(indexPort, index);
    return hwIn8(dataPort);
}

void vgaWrite(u16 indexPort, u16 dataPort, u8 index, u8 value) {
    hwOut8(indexPort, index);
    hwOut8(dataPort, value);
}

u8 vgaSeqRead(u32 index) { return vgaRead(kVgaSeqIndexPort, kVgaSeqDataPort, static_cast<u8>(index)); }
void vgaSeqWrite(u32 index, u8 value) { vgaWrite(kVgaSeqIndexPort, kVgaSeqDataPort, static_cast<u8>(index), value); }
u8 vgaGfxRead(u32 index) { return vgaRead(kVgaGfxIndexPort, kVgaGfxDataPort, static_cast<u8>(index)); }
void vgaGfxWrite(u32 index, u8 value) { vgaWrite(kVgaGfxIndexPort, kVgaGfxDataPort, static_cast<u8>(index), value); }
u8 vgaCrtcRead(u32 index) { return vgaRead(gVga.crtcIndex, gVga.crtcData, static_cast<u8>(index)); }
void vgaCrtcWrite(u32 index, u8 value) { vgaWrite(gVga.crtcIndex, gVga.crtcData, static_cast<u8>(index), value); }

u8 vgaReadAttr(u8 index) {
    hwIn8(gVga.status);
    hwOut8(kVgaAttrIndexPort, index);
    return hwIn8(kVgaAttrReadPort);
}

void vgaSaveRegisters(VgaRegisters* r) {
    r->misc = hwIn8(kVgaMiscReadPort);
    for (u32 i = 0; i < kVgaSeqCount; ++i) r->sequencer[i] = vgaSeqRead(i);
    for (u32 i = 0; i < kVgaCrtcCount; ++i) r->crtc[i] = vgaCrtcRead(i);
    for (u32 i = 0; i < kVgaGfxCount; ++i) r->graphics[i] = vgaGfxRead(i);
    for (u32 i = 0; i < kVgaAttrCount; ++i) r->attribute[i] = vgaReadAttr(static_cast<u8>(i));
    // Reading the attribute controller left the palette switched off.
    hwIn8(gVga.status);
    hwOut8(kVgaAttrIndexPort, kVgaAttrPaletteOn);
}

void vgaSetCursor() {
    u32 position = gVga.row * kVgaColumns + gVga.column;
    vgaCrtcWrite(kVgaCrtcCursorHigh, static_cast<u8>(position >> 8));
    vgaCrtcWrite(kVgaCrtcCursorLow, static_cast<u8>(position));
}

u64 vgaCell(u32 row, u32 column) { return gVga.buffer + (row * kVgaColumns + column) * 2; }

void vgaScroll(u32 lines) {
    if (lines > kVgaRows) lines = kVgaRows;
    u32 kept = (kVgaRows - lines) * kVgaColumns;
    if (kept != 0) {
        hwPhysRead(vgaCell(lines, 0), gVgaCells, kept * 2);
        hwPhysWrite(gVga.buffer, gVgaCells, kept * 2);
    }
    for (u32 i = 0; i < lines * kVgaColumns; ++i) gVgaCells[i] = kVgaBlank;
    hwPhysWrite(vgaCell(kVgaRows - lines, 0), gVgaCells, lines * kVgaColumns * 2);
}

}  // namespace

void vgaWriteRegisters(const VgaRegisters* r) {
    hwOut8(kVgaMiscWritePort, r->misc);
    for (u32 i = 0; i < kVgaSeqCount; ++i) vgaSeqWrite(i, r->sequencer[i]);
    // Unlock CRT registers 0 to 7 first and keep them unlocked while the set
    // is written.
    u8 hblankEnd = static_cast<u8>(r->crtc[kVgaCrtcHBlankEnd] | kVgaCrtcHBlankEndCompat);
    u8 vretraceEnd = static_cast<u8>(r->crtc[kVgaCrtcVRetraceEnd] & ~kVgaCrtcProtect);
    vgaCrtcWrite(kVgaCrtcHBlankEnd, hblankEnd);
    vgaCrtcWrite(kVgaCrtcVRetraceEnd, vretraceEnd);
    for (u32 i = 0; i < kVgaCrtcCount; ++i) {
        u8 value = i == kVgaCrtcHBlankEnd ? hblankEnd : i == kVgaCrtcVRetraceEnd ? vretraceEnd : r->crtc[i];
        vgaCrtcWrite(i, value);
    }
    for (u32 i = 0; i < kVgaGfxCount; ++i) vgaGfxWrite(i, r->graphics[i]);
    for (u32 i = 0; i < kVgaAttrCount; ++i) {
        hwIn8(gVga.status);
        hwOut8(kVgaAttrIndexPort, static_cast<u8>(i));
        hwOut8(kVgaAttrIndexPort, r->attribute[i]);
    }
    hwIn8(gVga.status);
    hwOut8(kVgaAttrIndexPort, kVgaAttrPaletteOn);
}

void vgaLoadFont() {
    u8 mapMask = vgaSeqRead(kVgaSeqMapMask);
    u8 memoryMode = vgaSeqRead(kVgaSeqMemoryMode);
    u8 readMap = vgaGfxRead(kVgaGfxReadMap);
    u8 mode = vgaGfxRead(kVgaGfxMode);
    u8 misc = vgaGfxRead(kVgaGfxMisc);

    // Plane 2 alone, addressed linearly.
    vgaSeqWrite(kVgaSeqMapMask, kVgaSeqMapMaskPlane2);
    vgaSeqWrite(kVgaSeqMemoryMode, static_cast<u8>(memoryMode | kVgaSeqMemoryOddEvenOff));
    vgaGfxWrite(kVgaGfxReadMap, kVgaGfxReadMapPlane2);
    vgaGfxWrite(kVgaGfxMode, static_cast<u8>(mode & ~kVgaGfxModeHostOddEven));
    vgaGfxWrite(kVgaGfxMisc, static_cast<u8>(misc & ~kVgaGfxMiscChainOddEven));

    // The memory window stays as the mode set it; plane 2 appears at its start.
    static const u64 kWindows[4] = {0xA0000, 0xA0000, kVgaTextMono, kVgaTextColour};
    u64 window = kWindows[(misc >> kVgaGfxMiscMapShift) & 3];
    u8 slot[kVgaFontSlotBytes] = {};
    for (u32 c = 0; c < kVgaFontChars; ++c) {
        for (u32 row = 0; row < kVgaFontHeight; ++row) slot[row] = kVgaFont.glyphs[c][row];
        hwPhysWrite(window + c * kVgaFontSlotBytes, slot, kVgaFontSlotBytes);
    }

    vgaSeqWrite(kVgaSeqMapMask, mapMask);
    vgaSeqWrite(kVgaSeqMemoryMode, memoryMode);
    vgaGfxWrite(kVgaGfxReadMap, readMap);
    vgaGfxWrite(kVgaGfxMode, mode);
    vgaGfxWrite(kVgaGfxMisc, misc);
}

void vgaTextInit() {
    if (gVga.initialised) return;
    bool colour = (hwIn8(kVgaMiscReadPort) & kVgaMiscColour) != 0;
    gVga.buffer = colour ? kVgaTextColour : kVgaTextMono;
    gVga.crtcIndex = colour ? kVgaCrtcIndexColour : kVgaCrtcIndexMono;
    gVga.crtcData = colour ? kVgaCrtcDataColour : kVgaCrtcDataMono;
    gVga.status = colour ? kVgaStatusColour : kVgaStatusMono;
    if (!gVga.saved) {
        vgaSaveRegisters(&gVga.registers);
        gVga.saved = true;
    }
    vgaWriteRegisters(&gVga.registers);
    vgaLoadFont();

    hwPhysWrite16(kBdaColumns, kVgaColumns);
    hwPhysWrite16(kBdaPageSize, kVgaColumns * kVgaRows * 2);
    hwPhysWrite16(kBdaCursorPos, 0);
    hwPhysWrite8(kBdaCursorEnd, 0x0F);
    hwPhysWrite8(kBdaCursorStart, 0x0E);
    hwPhysWrite8(kBdaRowsMinus1, kVgaRows - 1);
    hwPhysWrite16(kBdaCharHeight, kVgaFontHeight);

    u32 position = static_cast<u32>(vgaCrtcRead(kVgaCrtcCursorHigh)) << 8 | vgaCrtcRead(kVgaCrtcCursorLow);
    if (position >= kVgaColumns * kVgaRows) position = (kVgaRows - 1) * kVgaColumns;
    gVga.row = position / kVgaColumns;
    gVga.column = position % kVgaColumns;
    gVga.initialised = true;
}

void vgaTextClear() {
    vgaTextInit();
    for (u16& cell : gVgaCells) cell = kVgaBlank;
    hwPhysWrite(gVga.buffer, gVgaCells, sizeof(gVgaCells));
    gVga.row = 0;
    gVga.column = 0;
    hwPhysWrite16(kBdaCursorPos, 0);
    vgaSetCursor();
}

void vgaTextPutChar(char c) {
    vgaTextInit();
    u8 code = static_cast<u8>(c);
    switch (code) {
    case '\b':
        if (gVga.column > 0) --gVga.column;
        break;
    case '\t': gVga.column = (gVga.column + 8) & ~7u; break;
    case '\r': gVga.column = 0; break;
    case '\n':
        gVga.column = 0;
        ++gVga.row;
        break;
    default:
        if (code < ' ') return;
        hwPhysWrite16(vgaCell(gVga.row, gVga.column), static_cast<u16>(gVga.attribute << 8 | code));
        ++gVga.column;
        break;
    }
    if (gVga.column >= kVgaColumns) {
        gVga.column = 0;
        ++gVga.row;
    }
    if (gVga.row >= kVgaRows) {
        vgaScroll(gVga.row - (kVgaRows - 1));
        gVga.row = kVgaRows - 1;
    }
    vgaSetCursor();
}

void vgaSetColour(u32 foreground, u32 background) {
    u8 fg = foreground < kFbColourCount ? kVgaAttributes[foreground] : 0x07;
    u8 bg = background < kFbColourCount ? static_cast<u8>(kVgaAttributes[background] << 4) : 0x70;
    gVga.attribute = static_cast<u8>(fg | bg);
}

// ---- console choice ----

void screenUseFramebuffer(u64 address, u32 width, u32 height, u32 pitchPixels) {
    fbConsoleInit(address, width, height, pitchPixels);
    // A framebuffer the console refuses would show nothing: the text mode can.
    if (!fbConsoleActive()) {
        screenUseVgaText();
        return;
    }
    gUseFramebuffer = true;
    fbConsoleClear();
}

void screenUseVgaText() {
    gUseFramebuffer = false;
    vgaTextClear();
}

void screenWrite(const char* text, u32 foreground, u32 background) {
    if (gUseFramebuffer) {
        fbConsolePrint(text, foreground, background);
        return;
    }
    vgaSetColour(foreground, background);
    while (*text != 0) vgaTextPutChar(*text++);
}

#if defined(QV_HOSTED)
void screenResetForTests() {
    gFb = FbConsole{};
    gVga = VgaConsole{};
    gUseFramebuffer = false;
}
#endif
