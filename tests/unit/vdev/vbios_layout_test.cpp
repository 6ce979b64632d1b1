// The built BIOS images hold what the hypervisor, the guests and each other
// rely on at fixed places: digest, reset jump, date and model bytes, the
// guard values, the descriptor-table images, the vector stubs, the free
// slots for the firmware tables, the exchange frame and the E000 texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "images/vbios/vbios_layout.h"
#include "kernel/digest.h"
#include "vdev/vbios.h"
#include "vdev/vbios_images.h"
#include "vdev/vbios_memory.h"

namespace {

struct Image {
    const u8* packed = nullptr;
    u32 size = 0;
    const u8* body() const { return packed + kVbiosImageHeader; }
    u16 w(u32 at) const { return static_cast<u16>(body()[at] | body()[at + 1] << 8); }
    u32 d(u32 at) const { return static_cast<u32>(w(at)) | static_cast<u32>(w(at + 2)) << 16; }
    bool zero(u32 from, u32 to) const {
        for (u32 i = from; i < to; ++i)
            if (body()[i] != 0) return false;
        return true;
    }
};

Image image(u32 segment) {
    Image i;
    EXPECT_TRUE(vbiosEmbeddedImage(segment, &i.packed, &i.size));
    return i;
}

TEST(VbiosLayoutTest, BothImagesCarryTheirDigest) {
    for (u32 segment : {0xF000u, 0xE000u}) {
        const Image i = image(segment);
        ASSERT_EQ(i.size, kVbiosPackedSize) << std::hex << segment;
        u8 digest[32];
        sha256(i.body(), kVbiosImageBody, digest);
        EXPECT_EQ(std::memcmp(digest, i.packed, 32), 0) << std::hex << segment;
    }
    u32 size = 0;
    const u8* none = nullptr;
    EXPECT_FALSE(vbiosEmbeddedImage(0xC000, &none, &size));
}

TEST(VbiosLayoutTest, F000FixedPlaces) {
    const Image f = image(0xF000);
    // The reset vector: a far jump to F000:0000; date; model.
    const u8 jump[5] = {0xEA, 0x00, 0x00, 0x00, 0xF0};
    EXPECT_EQ(std::memcmp(f.body() + F_JUMP, jump, 5), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.body() + F_DATE)), "08/28/20");
    EXPECT_EQ(f.body()[F_MODEL], 0xFC);
    EXPECT_EQ(f.body()[F_MODEL + 1], 0);
    // The reset entry starts with CLI, CLD.
    EXPECT_EQ(f.body()[F_RESET], 0xFA);
    EXPECT_EQ(f.body()[F_RESET + 1], 0xFC);

    EXPECT_EQ(f.d(F_KEY16) & 0xFFFF, kVbiosKey16);
    EXPECT_EQ(f.w(F_GDTR), 0x27);
    EXPECT_EQ(f.d(F_GDTR + 2), 0xF0260u);
    EXPECT_EQ(f.w(F_PMIDTR), 0x3BF);
    EXPECT_EQ(f.d(F_PMIDTR + 2), 0xE4010u);
    EXPECT_EQ(f.w(F_RMIDTR), 0x3FF);
    EXPECT_EQ(f.d(F_RMIDTR + 2), 0u);
    struct Desc {
        u32 at;
        u32 base, limitLow;
        u8 access, flags;
    } gdt[] = {{F_GDT + 0x08, 0xF0000, 0xFFFF, 0x98, 0xCF},
               {F_GDT + 0x10, 0x00000, 0xFFFF, 0x92, 0xCF},
               {F_GDT + 0x18, 0xF0000, 0xFFFF, 0x9A, 0x00},
               {F_GDT + 0x20, 0xF0000, 0xFFFF, 0x92, 0x00}};
    EXPECT_TRUE(f.zero(F_GDT, F_GDT + 8)) << "null descriptor";
    for (const Desc& g : gdt) {
        const u8* p = f.body() + g.at;
        const u32 base = p[2] | p[3] << 8 | p[4] << 16 | static_cast<u32>(p[7]) << 24;
        EXPECT_EQ(base, g.base) << std::hex << g.at;
        EXPECT_EQ(static_cast<u32>(p[0] | p[1] << 8), g.limitLow) << std::hex << g.at;
        EXPECT_EQ(p[5], g.access) << std::hex << g.at;
        EXPECT_EQ(p[6], g.flags) << std::hex << g.at;
    }

    // Vector stubs: 13 bytes (push imm8) for 0x00-0x7F, 14 (push imm16)
    // above, each pushing its vector, then PUSHAD, ending before 0x1008.
    for (u32 v = 0; v < 256; ++v) {
        const u32 at = F_STUBS + (v < 0x80 ? 13 * v : 13 * 0x80 + 14 * (v - 0x80));
        if (v < 0x80) {
            EXPECT_EQ(f.body()[at], 0x6A) << v;
            EXPECT_EQ(f.body()[at + 1], v) << v;
            EXPECT_EQ(f.w(at + 2), 0x6066) << v;
        } else {
            EXPECT_EQ(f.body()[at], 0x68) << v;
            EXPECT_EQ(f.w(at + 1), v) << v;
            EXPECT_EQ(f.w(at + 3), 0x6066) << v;
        }
    }
    EXPECT_EQ(F_STUBS + 13 * 0x80 + 14 * 0x80, static_cast<u32>(F_PM_STUBS));
    // The common entry pushes SS first; the 16-bit request blocks are clear.
    EXPECT_EQ(f.body()[F_COMMON_ENTRY], 0x16);
    EXPECT_TRUE(f.zero(F_REQ16_INT10, F_REQ16_INT15 + 28));
    // Room for the SMBIOS entry point, the $PIR table and the RSDP; the
    // stack top and the exchange frame.
    EXPECT_EQ(F_SMBIOS + 0xF0000u, kVbiosSmbiosSlot);
    EXPECT_EQ(F_PIR + 0xF0000u, kVbiosPirSlot);
    EXPECT_EQ(F_TABLE_SLOT_END + 0xF0000u, kVbiosTableSlotEnd);
    EXPECT_TRUE(f.zero(F_SMBIOS, F_TABLE_SLOT_END));
    EXPECT_TRUE(f.zero(F_FRAME, F_FRAME + 50));
    EXPECT_EQ(F_FRAME + 0xF0000u, kVbiosFrameLinear);
    EXPECT_LT(static_cast<u32>(F_STACK), static_cast<u32>(F_FRAME));
}

TEST(VbiosLayoutTest, E000FixedPlaces) {
    const Image e = image(0xE000);
    struct Text {
        u32 at;
        const char* text;
    } texts[] = {{T_SPACE, " "},
                 {T_CRLF, "\r\n"},
                 {T_LOADING, "Loading operating system from "},
                 {T_DOTS, "...\r\n"},
                 {T_OSON, "\r\nOperating system on "},
                 {T_NOTFOUND, " not found (error "},
                 {T_CLOSE, ").\r\n\r\n"},
                 {T_NOTE, "NOTE: This does not affect other operating systems.\r\n"},
                 {T_STARTING, "Starting operating system.\r\n\r\n"}};
    for (const Text& t : texts)
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.body() + t.at)), t.text) << std::hex << t.at;
    EXPECT_EQ(e.d(VB_E_FRAMEPTR), kVbiosFrameLinear);
    EXPECT_EQ(e.d(VB_E_BDAPTR), 0x400u);
    EXPECT_EQ(e.d(VB_E_KEY32), kVbiosKey32);
    EXPECT_EQ(e.d(VB_ATTR), 7u);
    EXPECT_EQ(VB_INFO + 0xE0000u, kVbiosInfoLinear);
    EXPECT_EQ(VB_CONFIG + 0xE0000u, 0xE43D4u);
    EXPECT_EQ(VB_TRANSFER + 0xE0000u, kVbiosTransferLinear);
    // Run-time variables and the transfer area start out zero.
    EXPECT_TRUE(e.zero(0x4000, 0x10000));
}

// The font is code page 437: blank where nothing is drawn, the letters and
// the full block where they belong, each glyph 16 rows.
TEST(VbiosLayoutTest, E000FontHoldsCodePage437Glyphs) {
    const Image e = image(0xE000);
    auto glyph = [&](u32 code) { return e.body() + VB_FONT + code * 16; };
    auto rowsSet = [&](u32 code) {
        u32 n = 0;
        for (u32 row = 0; row < 16; ++row) n += glyph(code)[row] != 0;
        return n;
    };
    EXPECT_EQ(rowsSet(' '), 0u);
    EXPECT_EQ(rowsSet(0), 0u);
    for (u32 full = 0; full < 16; ++full) EXPECT_EQ(glyph(0xDB)[full], 0xFF) << "full block, row " << full;
    // 'A', 'Z', 'a', '0' and the single vertical line draw on several rows,
    // and no two of them share a glyph.
    const u32 drawn[] = {'A', 'Z', 'a', '0', 0xB3};
    for (u32 code : drawn) EXPECT_GE(rowsSet(code), 7u) << std::hex << code;
    for (u32 i = 0; i < 5; ++i)
        for (u32 j = i + 1; j < 5; ++j)
            EXPECT_NE(std::memcmp(glyph(drawn[i]), glyph(drawn[j]), 16), 0) << std::hex << drawn[i] << " " << drawn[j];
    // The vertical line keeps to the same columns all the way down.
    for (u32 row = 0; row < 16; ++row) EXPECT_EQ(glyph(0xB3)[row], glyph(0xB3)[0]) << row;
    EXPECT_EQ(VB_FONT + 0xE0000u, 0xE21A0u);
}

TEST(VbiosLayoutTest, ProtocolValuesAgree) {
    EXPECT_EQ(static_cast<u32>(VB_PORT), kVbiosPort);
    EXPECT_EQ(static_cast<u32>(VB_KEY32), kVbiosKey32);
    EXPECT_EQ(static_cast<u32>(VB_KEY16), kVbiosKey16);
    EXPECT_EQ(static_cast<u32>(VB_TAG32), kVbiosTag32);
    EXPECT_EQ(static_cast<u32>(VB_TAG16), kVbiosTag16);
    EXPECT_EQ(static_cast<u32>(R_VALUE), __builtin_offsetof(VbiosRequest, value));
    EXPECT_EQ(static_cast<u32>(R_OUTLEN), __builtin_offsetof(VbiosRequest, outLength));
    EXPECT_EQ(static_cast<u32>(F_EAX), __builtin_offsetof(VbiosRegFrame, eax));
    EXPECT_EQ(static_cast<u32>(F_FLAGS), __builtin_offsetof(VbiosRegFrame, flags));
    EXPECT_EQ(static_cast<u32>(F_VEC), __builtin_offsetof(VbiosRegFrame, vector));
    EXPECT_EQ(static_cast<u32>(I_E820COUNT), __builtin_offsetof(VbiosInfo, e820Count));
    EXPECT_EQ(static_cast<u32>(I_NAME), __builtin_offsetof(VbiosInfo, locationName));
    EXPECT_EQ(static_cast<u32>(I_QUIET), __builtin_offsetof(VbiosInfo, quiet));
    EXPECT_EQ(static_cast<u32>(I_NODISPLAY), __builtin_offsetof(VbiosInfo, noDisplay));
}

}  // namespace
