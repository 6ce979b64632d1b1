// The BIOS images' console set-up on a modelled VGA: the registers the
// firmware left are kept in the save area and written back with the CRTC
// unlocked, and the 8x16 font lands in plane 2 with the plane registers
// put back afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "emu/emu_insn.h"
#include "tests/unit/vdev/vbios_boot_fixture.h"

using namespace vbios_boot;

namespace {

// Index/data register files of a colour VGA, with what the firmware left.
struct VgaModel {
    Vbios* vb = nullptr;
    u8 misc = 0x67;
    u8 seq[5], crtc[25], gc[9], attr[21];
    u8 seqIndex = 0, crtcIndex = 0, gcIndex = 0, attrIndex = 0;
    bool attrData = false;  // the attribute port's flip-flop
    // (register file, index, value) of every data write, in order
    std::vector<std::pair<char, std::pair<u8, u8>>> writes;
    bool crtcUnlockedBeforeLowWrite = true;

    VgaModel() {
        for (u8 i = 0; i < 5; ++i) seq[i] = static_cast<u8>(0x10 + i);
        for (u8 i = 0; i < 25; ++i) crtc[i] = static_cast<u8>(0x40 + i);
        crtc[0x11] = 0x8E;  // registers 0-7 locked
        crtc[3] = 0x02;
        for (u8 i = 0; i < 9; ++i) gc[i] = static_cast<u8>(0x60 + i);
        for (u8 i = 0; i < 21; ++i) attr[i] = static_cast<u8>(0x80 + i);
    }
    void write(char file, u8 index, u8 value) {
        writes.push_back({file, {index, value}});
        switch (file) {
        case 's':
            if (index < 5) seq[index] = value;
            break;
        case 'g':
            if (index < 9) gc[index] = value;
            break;
        case 'a':
            if (index < 21) attr[index] = value;
            break;
        case 'c':
            if (index < 8 && (crtc[0x11] & 0x80) != 0) {
                crtcUnlockedBeforeLowWrite = false;
                break;  // locked: the write is lost, as on the hardware
            }
            if (index < 25) crtc[index] = value;
            break;
        }
    }
    u32 byte(u16 port, bool isWrite, u8 v) {
        switch (port) {
        case 0x3C2:
            if (isWrite) misc = v;
            return 0;
        case 0x3CC: return misc;
        case 0x3C4:
            if (isWrite) seqIndex = v;
            return seqIndex;
        case 0x3C5:
            if (isWrite) write('s', seqIndex, v);
            return seqIndex < 5 ? seq[seqIndex] : 0;
        case 0x3D4:
            if (isWrite) crtcIndex = v;
            return crtcIndex;
        case 0x3D5:
            if (isWrite) write('c', crtcIndex, v);
            return crtcIndex < 25 ? crtc[crtcIndex] : 0;
        case 0x3CE:
            if (isWrite) gcIndex = v;
            return gcIndex;
        case 0x3CF:
            if (isWrite) write('g', gcIndex, v);
            return gcIndex < 9 ? gc[gcIndex] : 0;
        case 0x3DA: attrData = false; return 0;
        case 0x3C0:
            if (!isWrite) return attrIndex;
            if (attrData) write('a', static_cast<u8>(attrIndex & 0x1F), v);
            else attrIndex = v;
            attrData = !attrData;
            return 0;
        case 0x3C1: return (attrIndex & 0x1F) < 21 ? attr[attrIndex & 0x1F] : 0;
        default: return 0;
        }
    }
};

u32 vgaPort(void* context, EmuCpu*, u16 p, u32 size, bool write, u32* value) {
    VgaModel* vga = static_cast<VgaModel*>(context);
    if (p >= kVbiosPort && p <= kVbiosPortLast) {
        IoAccess a{p, write ? *value : 0, static_cast<u16>(size), static_cast<u8>(write ? 0 : 1), nullptr, nullptr};
        vga->vb->portAccess(&a);
        if (!write) *value = a.value;
        return 0;
    }
    u32 in = 0;
    for (u32 i = 0; i < size; ++i)
        in |= vga->byte(static_cast<u16>(p + i), write, static_cast<u8>((write ? *value : 0) >> (8 * i))) << (8 * i);
    if (!write) *value = in;
    return 0;
}

class VbiosConsoleTest : public EmuGuestTest {
protected:
    void SetUp() override {
        EmuGuestTest::SetUp();
        emuSetExecHooks(emuInstructionHooks());
        guestView(&gm);
        sim().onPhysRead = nullptr;
        sim().onPhysWrite = nullptr;
    }
    // POST on the modelled VGA up to the boot sector's spin.
    void boot(VgaModel* vga) {
        loadImages(&gm);
        BootHost host(&gm);
        Vbios vb(&host, nullptr, nullptr, nullptr, nullptr);
        ASSERT_EQ(vb.start(), 0u);
        vga->vb = &vb;
        u32 steps = 0;
        ASSERT_TRUE(runEmulator(&cpu, &vb, &host, &steps, vgaPort, vga).spun)
            << "after " << steps << " instructions at " << std::hex << cpu.cs.selector << ":" << cpu.rip();
    }
};

TEST_F(VbiosConsoleTest, TheFirmwaresRegistersAreSavedAndWrittenBack) {
    VgaModel vga;
    const VgaModel before;
    boot(&vga);

    // The save area holds what the firmware left, in its fixed order.
    std::vector<u8> want;
    want.push_back(before.misc);
    want.insert(want.end(), before.seq, before.seq + 5);
    want.insert(want.end(), before.crtc, before.crtc + 25);
    want.insert(want.end(), before.gc, before.gc + 9);
    want.insert(want.end(), before.attr, before.attr + 21);
    std::vector<u8> saved(want.size());
    get(&gm, 0xE46A0, saved.data(), static_cast<u32>(saved.size()));
    EXPECT_EQ(saved, want);

    // Every register was written, and each holds its old value again.
    for (const auto& file :
         {std::make_pair('s', 5), std::make_pair('c', 25), std::make_pair('g', 9), std::make_pair('a', 21)}) {
        for (int i = 0; i < file.second; ++i) {
            bool seen = false;
            for (const auto& w : vga.writes) seen |= w.first == file.first && w.second.first == i;
            EXPECT_TRUE(seen) << file.first << " register " << i;
        }
    }
    EXPECT_EQ(std::memcmp(vga.seq, before.seq, 5), 0);
    // The cursor registers 0x0E/0x0F follow the text printed since.
    for (u32 i = 0; i < 25; ++i)
        if (i != 0x0E && i != 0x0F) EXPECT_EQ(vga.crtc[i], before.crtc[i]) << "CRTC register " << i;
    EXPECT_EQ(std::memcmp(vga.gc, before.gc, 9), 0);
    EXPECT_EQ(std::memcmp(vga.attr, before.attr, 21), 0);
    EXPECT_EQ(vga.misc, before.misc);
    EXPECT_TRUE(vga.crtcUnlockedBeforeLowWrite);
}

TEST_F(VbiosConsoleTest, TheFontGoesToPlaneTwoAndThePlaneRegistersComeBack) {
    VgaModel vga;
    const VgaModel before;
    boot(&vga);

    // Plane 2 was selected for writing with sequential addressing at A0000.
    struct Setting {
        char file;
        u8 index, value;
    } settings[] = {{'s', 2, 0x04}, {'s', 4, 0x07}, {'g', 4, 0x02}, {'g', 5, 0x00}, {'g', 6, 0x04}};
    for (const Setting& s : settings) {
        bool seen = false;
        for (const auto& w : vga.writes)
            seen |= w.first == s.file && w.second.first == s.index && w.second.second == s.value;
        EXPECT_TRUE(seen) << s.file << " register " << int{s.index};
    }
    EXPECT_EQ(vga.seq[2], before.seq[2]);
    EXPECT_EQ(vga.seq[4], before.seq[4]);
    EXPECT_EQ(vga.gc[4], before.gc[4]);
    EXPECT_EQ(vga.gc[5], before.gc[5]);
    EXPECT_EQ(vga.gc[6], before.gc[6]);

    // Each glyph's 16 rows start its 32-byte slot; the rest of the slot is 0.
    std::vector<u8> font(256 * 16), plane(256 * 32);
    get(&gm, 0xE21A0, font.data(), static_cast<u32>(font.size()));
    get(&gm, 0xA0000, plane.data(), static_cast<u32>(plane.size()));
    for (u32 glyph = 0; glyph < 256; ++glyph) {
        SCOPED_TRACE(glyph);
        ASSERT_EQ(std::memcmp(&plane[glyph * 32], &font[glyph * 16], 16), 0);
        for (u32 i = 16; i < 32; ++i) ASSERT_EQ(plane[glyph * 32 + i], 0);
    }
}

}  // namespace
