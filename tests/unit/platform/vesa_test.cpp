/*
 * Tests VBE mode listing, mode search and mode setting against a fake video BIOS. Each test
 * describes the adapter in the global vbe; the code under test then calls fakeBios(), which
 * answers from that description through simulated physical memory and records the calls it gets.
 * The fixture renews vbe, the call routine and the buffer address before each test, and tests with
 * a table of cases repeat that step themselves. A second fixture runs the same path with
 * hypervisor paging on, where low memory must be mapped around the calls and unmapped afterwards.
 */
#include "platform/vesa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kernel/error.h"
#include "kernel/hw.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/memory/paging_fixture.h"

namespace {

// Both addresses lie below 1 MB, where a real-mode segment and offset can reach them, and far
// enough apart that filling the buffer leaves the mode list intact.
constexpr u32 kBuffer = 0x30000;
constexpr u32 kListAddress = 0x50000;

struct FakeMode {
    u16 number;
    u16 x, y;
    u8 bpp;
    u8 planes;
    u32 framebuffer;
    // Size and position pairs for red, green and blue, in the order in which the mode information
    // block stores them.
    u8 colours[6];
    bool answers;
};

struct FakeVbe {
    u16 version = 0x0300;
    u32 listAddress = kListAddress;
    // The buffer as the BIOS reaches it from virtual-8086 code, at the last call.
    u64 bufferSeen = 0;
    std::vector<u16> list;  // written as given (terminator included by the test)
    std::vector<FakeMode> modes;
    // Holds BX as received, flag bits included, so tests can see what was added to the mode
    // number.
    std::vector<u16> setModes;
    u32 infoCalls = 0;
};
FakeVbe vbe;

u32 fakeBios(InterruptFrame* f, u32 interrupt, u16) {
    EXPECT_EQ(interrupt, 0x10u);
    // ES:DI becomes a linear address as segment times 16 plus offset.
    u32 buffer = f->v86Es * 16 + (f->edi & 0xFFFF);
    // The translation has to be sampled during the call, since the mapping is gone again once the
    // caller returns.
    if (memPagingActive()) vbe.bufferSeen = simLowTranslate(buffer, true);
    switch (f->eax & 0xFFFF) {
    case kVbeFnControllerInfo: {
        // The caller must have put the request signature in the buffer before the call; the answer
        // then goes into the same buffer.
        EXPECT_EQ(hwPhysRead32(buffer), kVbeRequestSignature);
        hwPhysWrite16(buffer + kVbeInfoVersion, vbe.version);
        // The list address is stored as a far pointer, offset first: 0x50000 becomes 5000:0000.
        hwPhysWrite16(buffer + kVbeInfoModeList, static_cast<u16>(vbe.listAddress & 0xF));
        hwPhysWrite16(buffer + kVbeInfoModeList + 2, static_cast<u16>(vbe.listAddress >> 4));
        for (size_t i = 0; i < vbe.list.size(); ++i) hwPhysWrite16(vbe.listAddress + 2 * i, vbe.list[i]);
        f->eax = kVbeSuccess;
        return 0;
    }
    case kVbeFnModeInfo:
        ++vbe.infoCalls;
        for (const FakeMode& m : vbe.modes) {
            if (m.number != (f->ecx & 0xFFFF)) continue;
            // Leaving the loop here reaches the failure status below, so a silent mode looks the
            // same as an unknown one.
            if (!m.answers) break;
            hwPhysWrite16(buffer + kVbeModeXRes, m.x);
            hwPhysWrite16(buffer + kVbeModeYRes, m.y);
            hwPhysWrite16(buffer + kVbeModePitch, static_cast<u16>(m.x * m.bpp / 8));
            hwPhysWrite8(buffer + kVbeModePlanes, m.planes);
            hwPhysWrite8(buffer + kVbeModeBpp, m.bpp);
            for (u32 i = 0; i < 6; ++i) hwPhysWrite8(buffer + kVbeModeRedSize + i, m.colours[i]);
            hwPhysWrite32(buffer + kVbeModeFramebuffer, m.framebuffer);
            f->eax = kVbeSuccess;
            return 0;
        }
        // AL = 4F says that the function is supported, AH = 01 that the call failed.
        f->eax = 0x014F;
        return 0;
    case kVbeFnSetMode:
        vbe.setModes.push_back(static_cast<u16>(f->ebx));
        // The mask strips the flag bits 14 and 15, so 0x4118 counts as mode 0x118, the one mode
        // this BIOS accepts.
        f->eax = (f->ebx & 0x3FFF) == 0x118 ? kVbeSuccess : 0x014F;
        return 0;
    case kVbeFnCurrentMode:
        // A fixed answer, independent of the modes set before, which tells a value read from the
        // BIOS apart from one the driver remembered.
        f->ebx = 0x117;
        f->eax = kVbeSuccess;
        return 0;
    }
    f->eax = 0x0100;
    return 0;
}

constexpr u8 k565[6] = {5, 11, 6, 5, 5, 0};
constexpr u8 k555[6] = {5, 10, 5, 5, 5, 0};
constexpr u8 k888[6] = {8, 16, 8, 8, 8, 0};

FakeMode mode(u16 n, u16 x, u16 y, u8 bpp, const u8* colours, u32 fb = 0xE0000000, u8 planes = 1) {
    FakeMode m{n, x, y, bpp, planes, fb, {}, true};
    memcpy(m.colours, colours, 6);
    return m;
}

class VesaTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        errReset();
        vesaReset();
        vbe = FakeVbe();
        vesaSetCallRoutine(fakeBios);
        vesaSetBuffer(kBuffer);
    }
    void TearDown() override {
        vesaSetCallRoutine(nullptr);
        vesaSetBuffer(0);
        vesaReset();
    }
    // Lists the modes in the given order and adds the terminator. A test may replace vbe.list
    // afterwards to make the list and the known modes differ.
    void useModes(std::vector<FakeMode> modes) {
        vbe.modes = modes;
        vbe.list.clear();
        for (const FakeMode& m : modes) vbe.list.push_back(m.number);
        vbe.list.push_back(kVbeListEnd);
    }
    static VesaGraphicsRequest request(u16 w, u16 h, u16 bpp) {
        VesaGraphicsRequest r;
        memset(&r, 0, sizeof(r));
        r.width = w;
        r.height = h;
        r.bitsPerPixel = bpp;
        return r;
    }
};

TEST_F(VesaTest, ModeListIsCopiedWithTerminatorAndBounded) {
    vbe.list = {0x101, 0x111, 0x118, kVbeListEnd};
    const u16* list = vesaGetModeList();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], 0x101);
    EXPECT_EQ(list[2], 0x118);
    EXPECT_EQ(list[3], kVbeListEnd);

    // A list without a terminator stops at the bound.
    vesaReset();
    // The copy needs room for kVbeMaxModes + 1 entries: the last copied mode is at index
    // kVbeMaxModes - 1 and the terminator follows it.
    vbe.list.assign(kVbeMaxModes + 50, 0x120);
    list = vesaGetModeList();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[kVbeMaxModes - 1], 0x120);
    EXPECT_EQ(list[kVbeMaxModes], kVbeListEnd);
}

TEST_F(VesaTest, ModeListRunningPastTheFirstMegabyteIsCutThere) {
    // F000:FFF0 leaves room for eight entries; the BIOS wrote no terminator.
    vbe.listAddress = 0xFFFF0;
    vbe.list.assign(8, 0x120);
    u64 highest = 0;
    // Tracks the end of the highest physical read. Eight 2-byte entries from 0xFFFF0 end exactly
    // at 0x100000. The hook refers to a local variable, so it is removed before the test ends.
    sim().onPhysRead = [&](u64 a, u64 n) { highest = std::max(highest, a + n); };
    const u16* list = vesaGetModeList();
    sim().onPhysRead = nullptr;
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[7], 0x120);
    EXPECT_EQ(list[8], kVbeListEnd);
    EXPECT_EQ(highest, 0x100000u);
}

TEST_F(VesaTest, OldVbeGivesNoListAndListModesFails) {
    vbe.version = 0x0102;
    vbe.list = {0x101, kVbeListEnd};
    EXPECT_EQ(vesaGetModeList(), nullptr);
    u8 block[256];
    EXPECT_EQ(vesaGetControllerInfo(block), static_cast<u32>(-1));
    u16 m = 0x101;
    EXPECT_EQ(vesaListModes(block, &m), static_cast<u32>(-1));
    EXPECT_EQ(m, kVbeListEnd);
}

TEST_F(VesaTest, ListModesReplacesUnlistedMode) {
    useModes({mode(0x112, 640, 480, 32, k888), mode(0x118, 1024, 768, 32, k888)});
    u8 block[256];
    u16 m = 0x118;
    EXPECT_EQ(vesaListModes(block, &m), 0u);
    EXPECT_EQ(m, 0x118);
    // A mode missing from the list is replaced by the first listed one, and the block then
    // describes that replacement, as the width of 640 shows.
    m = 0x999;
    EXPECT_EQ(vesaListModes(block, &m), 0u);
    EXPECT_EQ(m, 0x112);
    u16 x = 0;
    memcpy(&x, block + kVbeModeXRes, 2);
    EXPECT_EQ(x, 640);
}

struct PickCase {
    const char* name;
    u16 w, h, bpp;
    u16 expectMode;  // 0: no match
};

// For 800x600 at 16 bits the 5-5-5 mode of that exact size is passed over and 1024x768 wins. A
// mode smaller than the request does not qualify, so 1100x800 gets 1280x1024. Depth 0x120 is
// compared by its low byte, 0x20, which is 32.
TEST_F(VesaTest, BestFitChoosesSmallestScore) {
    const std::vector<FakeMode> modes = {
        mode(0x100, 1280, 1024, 32, k888),
        mode(0x101, 1024, 768, 32, k888),
        mode(0x102, 1024, 768, 32, k888),  // equal score: the first wins
        mode(0x103, 800, 600, 16, k555),
        mode(0x104, 1024, 768, 16, k565),
        mode(0x105, 640, 480, 8, k888, 0),              // no framebuffer
        mode(0x106, 640, 480, 8, k888, 0xE0000000, 4),  // planar
        mode(0x107, 1600, 1200, 8, k888),
    };
    const PickCase cases[] = {
        {"exact 32", 1024, 768, 32, 0x101},
        {"smaller 32", 800, 600, 32, 0x101},
        {"larger 32", 1100, 800, 32, 0x100},
        {"16 skips 555", 800, 600, 16, 0x104},
        {"8 skips planar and no fb", 640, 480, 8, 0x107},
        {"too big", 2000, 2000, 32, 0},
        {"depth absent", 640, 480, 24, 0},
        {"depth through low byte", 1024, 768, 0x120, 0x101},
    };
    for (const PickCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        useModes(modes);
        VesaGraphicsRequest r = request(c.w, c.h, c.bpp);
        u32 e = vesaPickModeList(&r);
        if (c.expectMode == 0) {
            EXPECT_EQ(e, kErrVesaMode);
            EXPECT_EQ(errGetLast(), kErrVesaMode);
            continue;
        }
        ASSERT_EQ(e, 0u);
        EXPECT_EQ(r.mode, c.expectMode);
        // The requested size is overwritten with that of the chosen mode.
        EXPECT_EQ(r.width, r.xResolution);
        EXPECT_EQ(r.height, r.yResolution);
        EXPECT_EQ(r.framebuffer, 0xE0000000u);
    }
}

// The exact fit 0x111 gives no information, which ends the search without discarding 0x110, found
// before it. Two queries in total also mean that the winner is not queried a second time.
TEST_F(VesaTest, BestFitStoresColoursAndStopsAtUnreadableMode) {
    std::vector<FakeMode> modes = {mode(0x110, 1280, 1024, 16, k565), mode(0x111, 1024, 768, 16, k565)};
    modes[1].answers = false;
    useModes(modes);
    vbe.list = {0x110, 0x111, 0x112, kVbeListEnd};
    VesaGraphicsRequest r = request(1024, 768, 16);
    ASSERT_EQ(vesaPickModeList(&r), 0u);
    EXPECT_EQ(r.mode, 0x110);
    EXPECT_EQ(r.width, 1280);
    EXPECT_EQ(r.bytesPerScanLine, 2560);
    EXPECT_EQ(r.redFieldPosition, 11);
    EXPECT_EQ(r.greenMaskSize, 6);
    EXPECT_EQ(r.blueFieldPosition, 0);
    EXPECT_EQ(vbe.infoCalls, 2u);  // 0x112 never queried
}

// Unlike the best-fit search, this one accepts 5-5-5 modes, but a width of 1000 does not settle
// for 1024.
TEST_F(VesaTest, ExactFitNeedsSameSizeAndIgnores565) {
    useModes({mode(0x100, 1280, 1024, 16, k555), mode(0x101, 1024, 768, 16, k555)});
    VesaGraphicsRequest r = request(1024, 768, 16);
    ASSERT_EQ(vesaFindMode(&r), 0u);
    EXPECT_EQ(r.mode, 0x101);
    EXPECT_EQ(r.width, 1024);
    r = request(1000, 768, 16);
    EXPECT_EQ(vesaFindMode(&r), kErrVesaMode);
}

TEST_F(VesaTest, SetModeRecordsOnlyOnSuccess) {
    EXPECT_EQ(vesaSetMode(0x118), 0u);
    EXPECT_EQ(vesaCurrentMode(), 0x118);
    EXPECT_EQ(vesaSetMode(0x119), kErrVesaMode);
    EXPECT_EQ(vesaCurrentMode(), 0x118);
    // vesaSetMode() adds bit 14, turning 0x118 into 0x4118, and keeps the old mode on failure.
    // vesaSetModeNumber() passes the number unchanged, and returns 0 and records it even though
    // the fake answers with a failure status.
    EXPECT_EQ(vesaSetModeNumber(0x119), 0u);
    EXPECT_EQ(vesaCurrentMode(), 0x119);
    EXPECT_EQ(vbe.setModes, (std::vector<u16>{0x4118, 0x4119, 0x119}));
    u16 current = 0;
    EXPECT_EQ(vesaGetCurrentMode(&current), 0u);
    EXPECT_EQ(current, 0x117);
}

// Under the hypervisor's paging the first megabyte is unmapped: the buffer
// accesses around the calls and the BIOS's own accesses during them must
// find it open, and it is closed again afterwards.
class VesaPagedTest : public VesaTest {
protected:
    // The base SetUp() resets the simulator, so paging is switched on after it; teardown goes in
    // the reverse order.
    void SetUp() override {
        VesaTest::SetUp();
        simTurnOnHypervisorPaging();
    }
    void TearDown() override {
        simTurnOffHypervisorPaging();
        VesaTest::TearDown();
    }
};

TEST_F(VesaPagedTest, ModeSearchReachesTheBufferAndTheListWithoutAFault) {
    useModes({mode(0x111, 800, 600, 16, k565), mode(0x117, 1024, 768, 16, k565, 0xFD000000)});
    VesaGraphicsRequest best = request(1024, 768, 16);
    VesaGraphicsRequest exact = request(1024, 768, 16);
    u8 info[kVbeControllerInfoSize];
    {
        // The watch covers just the calls in this block. The translations checked after it belong
        // to the test itself and are not part of the count.
        LowMemoryFaults watch;
        ASSERT_EQ(vesaPickModeList(&best), 0u);
        ASSERT_EQ(vesaFindMode(&exact), 0u);
        ASSERT_EQ(vesaGetControllerInfo(info), 0u);
        EXPECT_EQ(watch.count, 0u) << std::hex << watch.first;
    }
    EXPECT_EQ(best.mode, 0x117);
    EXPECT_EQ(best.framebuffer, 0xFD000000u);
    EXPECT_EQ(best.bytesPerScanLine, 2048);
    EXPECT_EQ(exact.mode, 0x117);
    // During the last call the buffer was mapped to its own address; the checks below show buffer
    // and list unmapped again.
    EXPECT_EQ(vbe.bufferSeen, kBuffer);
    EXPECT_EQ(simLowTranslate(kBuffer, false), kMemUnmapped);
    EXPECT_EQ(simLowTranslate(kListAddress, false), kMemUnmapped);
}

}  // namespace
