/*
 * Runs the USB hand-off, halt and DMA-area code against simulated registers, I/O ports, PCI
 * configuration space and memory, then checks what it wrote or returned. The fixture maps one
 * register window at kRegs; a test presets its dwords, calls the code and reads back the logged
 * writes, the read counts and the number of accesses outside the window. A write hook plays the
 * firmware or device, answering within the write that triggers it. Time is simulated too: reading
 * the TSC advances it, so polling loops reach their timeouts without real waiting.
 */
#include "usb/usb_handoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "kernel/cpu.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/resources/pci_fake.h"

namespace {

constexpr u64 kRegs = 0xF0000000;
constexpr u32 kWindow = 0x4000;

// One write as the code issued it, with its exact byte offset, width and unshifted value, so tests
// can tell a byte write from a dword write.
struct MmioWrite {
    u64 offset;
    u8 width;
    u64 value;
};

// A controller's register window; accesses past it (up to a second window)
// are caught as faults of the walk.
struct FakeRegisters {
    // Keyed by dword-aligned offset; a register that was not preset reads as 0.
    std::map<u64, u32> dwords;
    std::vector<MmioWrite> writes;
    std::map<u64, u32> reads;  // by dword
    u32 outside = 0;
    // Called after the write is merged, with the exact offset but the whole resulting dword. It
    // may change `dwords` to act as hardware would.
    std::function<void(u64 offset, u32 value)> onWrite;  // device behaviour

    u32 dword(u64 offset) const {
        auto it = dwords.find(offset & ~3ull);
        return it != dwords.end() ? it->second : 0;
    }
    // Maps twice the window, so that an access just past the end is counted in `outside`. The
    // handlers hold `this`, so the object must outlive the mapping.
    void attach(u32 window = kWindow) {
        sim().onMmio(
            kRegs, 2ull * window,
            [this, window](u64 a, u8 width) -> u64 {
                const u64 offset = a - kRegs;
                // The last byte counts: a dword at 0x3FFC ends exactly at 0x4000 and is inside,
                // while one at 0x3FFE is not.
                if (offset + width > window) ++outside;
                ++reads[offset & ~3ull];
                const u32 shift = static_cast<u32>(offset & 3) * 8;
                const u64 v = dword(offset) >> shift;
                return width == 4 ? v : v & ((1ull << (8 * width)) - 1);
            },
            [this, window](u64 a, u8 width, u64 v) {
                const u64 offset = a - kRegs;
                if (offset + width > window) ++outside;
                writes.push_back({offset, width, v});
                const u64 at = offset & ~3ull;
                const u32 shift = static_cast<u32>(offset & 3) * 8;
                // Merges a narrow write into its dword: byte 0x01 at offset 0x513 has shift 24 and
                // mask 0xFF000000, turning 0x00010001 into 0x01010001. Width 4 is handled apart
                // because shifting a 32-bit value by 32 is undefined.
                const u32 mask = width == 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1) << shift;
                dwords[at] = (dwords[at] & ~mask) | ((static_cast<u32>(v) << shift) & mask);
                if (onWrite) onWrite(offset, dwords[at]);
            });
    }
};

class UsbTest : public ::testing::Test {
protected:
    FakeRegisters regs;

    void SetUp() override {
        sim().reset();
        // This frequency makes 1,000 ticks a millisecond, which is why the tests divide TSC
        // differences by 1,000.
        cpuSetTscFrequency(1000);
        sim().tscStep = 1000;  // a millisecond per read
        regs.attach();
    }
    void TearDown() override { cpuSetTscFrequency(0); }
};

// ---- xHCI hand-off ----

constexpr u32 kLegacyAt = 0x510;
constexpr u32 kControlBefore = 0xE000E011u;  // SMI enables 0, 4, 13-15 and event flags set
// The event flags are cleared by writing ones. The fake only stores what is written, so a correct
// write leaves them set here.
constexpr u32 kControlAfter = (kControlBefore & kXhciLegacyKeep) | kXhciLegacyEvents;

// Extended capabilities at 0x500: a protocol capability, then USB Legacy Support.
void xhciWithLegacy(FakeRegisters& r, u32 legacy) {
    // The capability length: the operational registers start at 0x20.
    r.dwords[0x00] = 0x20;
    // Extended capability pointers count dwords, so 0x500 is stored as 0x140.
    r.dwords[kXhciHccParams1] = (0x500u / 4) << kXhciExtCapShift;
    r.dwords[0x500] = 0x02 | (4u << kXhciCapNextShift);  // next: 16 bytes on
    r.dwords[kLegacyAt] = legacy;
    // The SMI control register directly follows the ownership dword.
    r.dwords[kLegacyAt + 4] = kControlBefore;
}

TEST_F(UsbTest, XhciTakeOwnershipHandsOffAndClearsTheSmis) {
    // Bit 16 of the legacy dword is the firmware's claim and bit 24 the OS's. When the firmware
    // releases, 0x00010001 becomes 0x01010001 and then 0x01000001. Without a firmware claim no
    // request is written, and the SMIs are turned off in all three cases, even after a timeout.
    struct Case {
        const char* name;
        u32 legacy;
        bool biosReleases;
        std::vector<u64> writtenOffsets;
        u32 finalLegacy;
        u32 legacyReads;  // the walk's, the semaphore's, after the request, then one per 10 ms poll
    } const cases[] = {
        {"firmware releases", 0x00010001, true, {kLegacyAt, kLegacyAt + 4}, 0x01000001, 3},
        {"not firmware owned", 0x00000001, true, {kLegacyAt + 4}, 0x00000001, 2},
        {"firmware holds on", 0x00010001, false, {kLegacyAt, kLegacyAt + 4}, 0x01010001, 3 + kXhciHandoffPolls},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        regs.dwords.clear();
        regs.writes.clear();
        regs.reads.clear();
        xhciWithLegacy(regs, c.legacy);
        // Plays the firmware: it drops its claim as soon as the OS asks for the controller.
        regs.onWrite = [&](u64 offset, u32 value) {
            if (c.biosReleases && offset == kLegacyAt && (value & kXhciLegacyOsOwned) != 0)
                regs.dwords[kLegacyAt] &= ~kXhciLegacyBiosOwned;
        };
        const u64 start = sim().tsc;
        xhciTakeOwnershipWindow(kRegs, kWindow);
        std::vector<u64> offsets;
        for (const MmioWrite& w : regs.writes) offsets.push_back(w.offset);
        EXPECT_EQ(offsets, c.writtenOffsets);
        EXPECT_EQ(regs.dwords[kLegacyAt], c.finalLegacy);
        EXPECT_EQ(regs.dwords[kLegacyAt + 4], kControlAfter);
        EXPECT_EQ(regs.reads[kLegacyAt], c.legacyReads);
        // Reads past the first three are polls, each at least 10 ms apart. Taking the minimum
        // keeps the unsigned subtraction at 0 for the row with two reads.
        EXPECT_GE((sim().tsc - start) / 1000, 10ull * (c.legacyReads - std::min(c.legacyReads, 3u)));
    }
}

TEST_F(UsbTest, XhciRequestAndClaimLeaveTheSmiEnables) {
    xhciWithLegacy(regs, 0x00010001);
    regs.onWrite = [&](u64 offset, u32 value) {
        // Compares dwords, not exact offsets, because the claim below writes a single byte inside
        // the legacy dword.
        if (offset / 4 == kLegacyAt / 4 && (value & kXhciLegacyOsOwned) != 0)
            regs.dwords[kLegacyAt] &= ~kXhciLegacyBiosOwned;
    };
    EXPECT_EQ(xhciRequestOwnershipWindow(kRegs, kWindow), 0x20);
    EXPECT_EQ(regs.dwords[kLegacyAt + 4], kControlBefore);

    regs.dwords[kLegacyAt] = 0x00010001;
    regs.writes.clear();
    EXPECT_TRUE(xhciClaimOwnershipWindow(kRegs, kWindow));
    // One byte and nothing else: the firmware's claim in the neighbouring byte is not rewritten,
    // and the SMI control register is left alone.
    ASSERT_EQ(regs.writes.size(), 1u);
    EXPECT_EQ(regs.writes[0].offset, kLegacyAt + kXhciLegacyOsByte);
    EXPECT_EQ(regs.writes[0].width, 1);

    // Without the hook the firmware never lets go, so the claim must fail, but only after about
    // five simulated seconds.
    regs.onWrite = nullptr;
    regs.dwords[kLegacyAt] = 0x00010001;
    const u64 start = sim().tsc;
    EXPECT_FALSE(xhciClaimOwnershipWindow(kRegs, kWindow));
    EXPECT_GE((sim().tsc - start) / 1000, 4990u);
}

// Capability pointers are device input: the walk never leaves the window
// and ends however the list is built.
TEST_F(UsbTest, XhciCapabilityWalkStaysInsideTheWindow) {
    struct Case {
        const char* name;
        std::function<void(FakeRegisters&)> build;
    } const cases[] = {
        {"no capabilities", [](FakeRegisters& r) { r.dwords[kXhciHccParams1] = 0; }},
        {"no legacy capability",
         [](FakeRegisters& r) {
             r.dwords[kXhciHccParams1] = (0x500u / 4) << kXhciExtCapShift;
             r.dwords[0x500] = 0x02 | (4u << kXhciCapNextShift);
             // The next pointer is 0 here, which ends the list.
             r.dwords[0x510] = 0x0A;
         }},
        {"first capability past the window", [](FakeRegisters& r) { r.dwords[kXhciHccParams1] = 0xFFFF0000u; }},
        {"legacy capability at the window's last dword",
         [](FakeRegisters& r) {
             // The legacy dword itself fits, but its control register would be at 0x4000, outside
             // the window. Nothing may be written then, not even the ownership request.
             r.dwords[kXhciHccParams1] = ((kWindow - 4) / 4) << kXhciExtCapShift;
             r.dwords[kWindow - 4] = 0x00010001;
         }},
        {"chain running off the end",
         [](FakeRegisters& r) {
             r.dwords[kXhciHccParams1] = (0x3E00u / 4) << kXhciExtCapShift;
             // The next capability would be at 0x3E00 + 0xFF * 4 = 0x41FC, past the end of the
             // window.
             r.dwords[0x3E00] = 0x02 | (0xFFu << kXhciCapNextShift);
         }},
        {"dead device reading all ones",
         [](FakeRegisters& r) {
             // All ones also make the first capability pointer 0xFFFF dwords, far outside the
             // window, so the walk ends there.
             for (u64 a = 0; a < kWindow; a += 4) r.dwords[a] = 0xFFFFFFFFu;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        regs.dwords.clear();
        regs.writes.clear();
        regs.outside = 0;
        c.build(regs);
        xhciTakeOwnershipWindow(kRegs, kWindow);
        EXPECT_EQ(regs.outside, 0u);
        EXPECT_TRUE(regs.writes.empty());
    }
}

// ---- EHCI and UHCI ----

TEST_F(UsbTest, EhciHaltWritesOnlyWhatIsPending) {
    // With a capability length of 0x20, command, status and interrupt enables are at 0x20, 0x24
    // and 0x28. Status 0x1025 is answered with 0x25, the pending low bits alone. Enables are
    // cleared only when asked for and not already 0.
    struct Case {
        const char* name;
        u32 status, interrupts;
        bool clearEnables;
        std::vector<std::pair<u64, u64>> writes;
    } const cases[] = {
        {"nothing pending", 0x1000, 0x3F, false, {{0x20, kEhciHaltCommand}}},
        {"status bits", 0x1025, 0x00, true, {{0x20, kEhciHaltCommand}, {0x24, 0x25}}},
        {"interrupt enables", 0x0000, 0x07, true, {{0x20, kEhciHaltCommand}, {0x28, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        regs.dwords = {{0x00, 0x20}, {0x24, c.status}, {0x28, c.interrupts}};
        regs.writes.clear();
        ehciHalt(kRegs, c.clearEnables);
        std::vector<std::pair<u64, u64>> seen;
        for (const MmioWrite& w : regs.writes) seen.emplace_back(w.offset, w.value);
        EXPECT_EQ(seen, c.writes);
    }
}

TEST_F(UsbTest, UhciStopSuspendsAndClearsOnlyARunningController) {
    constexpr u16 kIo = 0xC040;
    // A controller with no interrupt enables is left alone, even if it runs. Otherwise it is
    // suspended unless it already is, then command and enables are zeroed. Of status 0x23 only
    // 0x03 is written back; bit 5 is not acknowledged.
    struct Case {
        const char* name;
        u16 interrupts, command, status;
        std::vector<std::pair<u16, u32>> writes;
    } const cases[] = {
        {"no interrupt enables", 0x00, 0x01, 0x03, {}},
        {"running", 0x0F, 0x01, 0x23, {{kIo, kUhciSuspendCommand}, {kIo, 0}, {kIo + 4, 0}, {kIo + 2, 0x03}}},
        {"already suspended, nothing pending", 0x04, 0x88, 0x20, {{kIo, 0}, {kIo + 4, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim().setPortValue(kIo + 4, c.interrupts);
        sim().setPortValue(kIo, c.command);
        sim().setPortValue(kIo + 2, c.status);
        // Drops whatever was logged so far, so only the accesses of uhciStop are compared.
        sim().clearPortLog();
        uhciStop(kIo);
        std::vector<std::pair<u16, u32>> seen;
        for (const SimPortAccess& a : sim().portLog())
            if (a.write) seen.emplace_back(a.port, a.value);
        EXPECT_EQ(seen, c.writes);
    }
}

TEST_F(UsbTest, LegacyControllerScanStopsUhciAndQuietsEhci) {
    PciFake pci;
    pci.attach();
    pci.add(0, 0x1D, 0, 0x29348086, 0x0C030000, 0x00800000);  // UHCI
    // Bit 0 marks an I/O BAR; the ports themselves start at 0xC040.
    pci.set32(0, 0x1D, 0, kUhciBar4, 0xC041);
    pci.add(0, 0x1D, 7, 0x293A8086, 0x0C032000);  // EHCI
    pci.set32(0, 0x1D, 7, kUsbEhciBar0, static_cast<u32>(kRegs));
    pci.add(0, 0x1E, 0, 0x24488086, 0x06040100);  // a bridge: passed over
    regs.dwords = {{0x00, 0x20}, {0x28, 0x3F}};
    // Must not be 0, because uhciStop leaves a controller without interrupt enables untouched.
    sim().setPortValue(0xC044, 0x01);
    sim().setPortValue(0xC040, 0x88);
    sim().setPortValue(0xC042, 0x00);
    usbStopLegacyControllers();
    // I/O decoding and bus mastering, bits 0 and 2, are on after the scan.
    EXPECT_EQ(pci.read32(0, 0x1D, 0, kPciCfgCommandStatus) & 0x5u, 0x5u);
    EXPECT_EQ(pci.read32(0, 0x1D, 0, kUhciLegacySupport) & 0xFFFF, kUhciLegacyOff);
    EXPECT_EQ(sim().portWrites(0xC044).size(), 1u);  // the UHCI's interrupt enables cleared
    EXPECT_EQ(regs.dwords[0x28], 0u);                // and the EHCI's
    EXPECT_EQ(pci.writesTo(0, 0x1E, 0, kPciCfgCommandStatus), 0u);
}

// ---- areas ----

struct Areas {
    u64 bases[16] = {};
    u64 sizes[16] = {};
    std::vector<std::pair<u64, u64>> list(u32 n) const {
        std::vector<std::pair<u64, u64>> out;
        for (u32 i = 0; i < n; ++i) out.emplace_back(bases[i], sizes[i]);
        return out;
    }
};

TEST_F(UsbTest, XhciAreasFollowTheFirmwaresStructures) {
    constexpr u64 kDcbaa = 0x200000;
    // The low bits of 0x100005 are flags, so the ring is at 0x100000. The scratchpad count is
    // split over two fields: 1 * 32 + 2 = 34.
    regs.dwords = {
        {0x00, 0x20},
        {kXhciHcsParams1, 2u << kXhciMaxIntrsShift},
        {kXhciHcsParams2, (1u << kXhciScratchHighShift) | (2u << kXhciScratchLowShift)},  // 34 scratchpads
        {kXhciRuntimeOffset, 0x2000},
        {0x20 + kXhciCommandRing, 0x100005},
        {0x20 + kXhciCommandRing + 4, 0},
        {0x20 + kXhciDcbaap, static_cast<u32>(kDcbaa)},
        {0x20 + kXhciConfig, 3},
        // Interrupter 0: a table of 4 entries 0xF80 into its page; interrupter 1 unused.
        {0x2020 + kXhciErstSize, 4},
        {0x2020 + kXhciErstBase, 0x300F80},
        {0x2020 + kXhciErstBase + 4, 0},
    };
    // Entry 0 points to the scratchpad array, 34 pointers of 8 bytes. Entries 1 to 3 are the
    // contexts of the three configured slots; the empty slot 2 yields no area.
    const u64 dcbaa[4] = {0x400000, 0x410000, 0, 0x430000};
    sim().writeBytes(kDcbaa, dcbaa, sizeof(dcbaa));
    const std::vector<std::pair<u64, u64>> all = {
        {0x100000, 4096}, {kDcbaa, 2048},   {0x400000, 34 * 8},
        {0x410000, 1024}, {0x430000, 1024}, {0x300000, 0xF80 + 4 * 16},  // still covers the table past its page
    };
    // Tries each room from 0 to one more than needed. Too little room must give the first areas in
    // the same order, and spare room must add nothing.
    for (u32 room = 0; room <= all.size() + 1; ++room) {
        SCOPED_TRACE(room);
        Areas a;
        const u32 n = xhciDmaAreasWindow(kRegs, kWindow, a.bases, a.sizes, room);
        const u32 expected = room < all.size() ? room : static_cast<u32>(all.size());
        ASSERT_EQ(n, expected);
        EXPECT_EQ(a.list(n), (std::vector<std::pair<u64, u64>>(all.begin(), all.begin() + n)));
    }
    EXPECT_EQ(regs.outside, 0u);
}

TEST_F(UsbTest, XhciInterruptersPastTheWindowAreNotRead) {
    // Claims 2,047 interrupters, but the first is at 0x3F20 and each takes 32 bytes, so only seven
    // fit before 0x4000. The walk has to stop at the window, not at the claimed count.
    regs.dwords = {{0x00, 0x20}, {kXhciHcsParams1, 0x7FFu << kXhciMaxIntrsShift}, {kXhciRuntimeOffset, 0x3F00}};
    Areas a;
    EXPECT_EQ(xhciDmaAreasWindow(kRegs, kWindow, a.bases, a.sizes, 16), 0u);
    EXPECT_EQ(regs.outside, 0u);
}

TEST_F(UsbTest, EhciAreasAreTheFrameListAndWhatItReferences) {
    constexpr u64 kList = 0x500000;
    // Links carry type and terminate bits below the address. 0x601022 and 0x6100A2 lie in pages
    // 0x601000 and 0x610000, so one area spans both pages and all between: 0x10000 bytes. In the
    // last row entry 300 is past a 256-entry list and is ignored.
    struct Case {
        const char* name;
        u32 command;                             // frame list size in bits 2-3
        std::vector<std::pair<u32, u32>> links;  // entry, value; the rest terminate
        std::vector<std::pair<u64, u64>> areas;
    } const cases[] = {
        {"all terminate", 0, {}, {{kList, 4096}}},
        {"queue heads", 0, {{3, 0x601022}, {900, 0x6100A2}}, {{kList, 4096}, {0x601000, 0x10000}}},
        {"head at a page start", 0, {{0, 0x602002}}, {{kList, 4096}, {0x602000, 0x1000}}},
        {"256 entries only", 2 << kEhciFrameListSizeShift, {{300, 0x700002}}, {{kList, 4096}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        regs.dwords = {{0x00, 0x20},
                       {0x20 + kEhciCommand, c.command},
                       {0x20 + kEhciPeriodicBase, static_cast<u32>(kList)}};
        // Unlisted entries terminate, so they refer to no memory.
        std::vector<u32> list(1024, kEhciLinkTerminate);
        for (const auto& l : c.links) list[l.first] = l.second;
        sim().writeBytes(kList, list.data(), list.size() * 4);
        Areas a;
        const u32 n = ehciDmaAreas(kRegs, a.bases, a.sizes, 16);
        EXPECT_EQ(a.list(n), c.areas);
    }
    // A base of 0 means no frame list was set up, so there is nothing to report.
    regs.dwords[0x20 + kEhciPeriodicBase] = 0;
    Areas a;
    EXPECT_EQ(ehciDmaAreas(kRegs, a.bases, a.sizes, 16), 0u);
}

TEST_F(UsbTest, OhciAndUhciAreas) {
    constexpr u64 kHcca = 0x801F00;
    regs.dwords = {{kOhciHcca, static_cast<u32>(kHcca)}};
    u32 table[32] = {};
    // Both pointers fall in the page at 0x900000 and together give one area.
    table[1] = 0x900040;
    table[9] = 0x900F00;
    sim().writeBytes(kHcca, table, sizeof(table));
    Areas a;
    u32 n = ohciDmaAreas(kRegs, a.bases, a.sizes, 16);
    EXPECT_EQ(a.list(n), (std::vector<std::pair<u64, u64>>{{0x801000, 256}, {0x900000, 4096}}));
    table[9] = 0x902000;  // the pointers span more than a page
    sim().writeBytes(kHcca, table, sizeof(table));
    n = ohciDmaAreas(kRegs, a.bases, a.sizes, 16);
    // Pointers that do not share a page are not reported, and only the first area is left.
    EXPECT_EQ(n, 1u);
    regs.dwords[kOhciHcca] = 0xF00;  // below 4 KB: nothing
    EXPECT_EQ(ohciDmaAreas(kRegs, a.bases, a.sizes, 16), 0u);

    // The frame list base register is 8 ports above the controller's base. Its low 12 bits are
    // dropped, so 0x345ABC gives 0x345000.
    sim().setPortValue(0xC048, 0x00345ABC);
    n = usbPciFrameArea(0xC040, a.bases, a.sizes, 16);
    EXPECT_EQ(a.list(n), (std::vector<std::pair<u64, u64>>{{0x345000, 4096}}));
    EXPECT_EQ(usbPciFrameArea(0xC040, a.bases, a.sizes, 0), 0u);
    // Without its low 12 bits this address is 0, which counts as no frame list.
    sim().setPortValue(0xC048, 0xFFF);
    EXPECT_EQ(usbPciFrameArea(0xC040, a.bases, a.sizes, 16), 0u);
}

}  // namespace
