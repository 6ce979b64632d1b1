// The Intel GPU: identification by device id, the frequency limit written
// into a fake register window at BAR 0, the render-engine reset, the
// OpRegion and VBT in simulated memory, and the stolen-memory range from a
// fake configuration space.
#include "platform/gpu_freq.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kernel/cpu.h"
#include "resources/pci_config.h"
#include "resources/pci_devices.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/resources/pci_fake.h"

namespace {

constexpr u32 kBar0 = 0xE0000000;
constexpr u32 kBar0Size = 0x1000000;

// The first configuration dword has the device id in its upper half and the vendor in the lower:
// 0x0166 with vendor 0x8086 gives 0x01668086. All else stays zero, so a test that needs another
// register sets it itself.
PciDevice gpu(u16 deviceId, u8 owner = 2, u16 vendor = kGpuVendorIntel, u8 device = 2) {
    PciDevice r{};
    r.device = device;
    r.owner = owner;
    r.setCfg32(0, static_cast<u32>(deviceId) << 16 | vendor);
    r.barValue[0] = kBar0;
    r.barSize[0] = kBar0Size;
    return r;
}

// Registers at BAR 0: reads from a map, writes logged in order.
struct FakeRegisters {
    std::map<u32, u32> values;
    std::vector<std::pair<u32, u32>> writes;
    // The last value is not used up: {a, b, c} gives a, b, then c for each further read, as a
    // settled register would.
    std::map<u32, std::vector<u32>> sequences;  // successive reads of one register
    u32 reads(u32 offset) const {
        u32 n = 0;
        for (u32 r : readLog)
            if (r == offset) ++n;
        return n;
    }
    std::vector<u32> readLog;
    // Both handlers capture `this`, so the object must stay alive and in place for as long as the
    // simulator may call them.
    FakeRegisters() {
        sim().onMmio(
            kBar0, kBar0Size,
            [this](u64 address, u8) -> u64 {
                const u32 offset = static_cast<u32>(address - kBar0);
                readLog.push_back(offset);
                auto s = sequences.find(offset);
                if (s != sequences.end() && !s->second.empty()) {
                    const u32 v = s->second.front();
                    if (s->second.size() > 1) s->second.erase(s->second.begin());
                    return v;
                }
                return values.count(offset) != 0 ? values[offset] : 0;
            },
            [this](u64 address, u8, u64 value) {
                const u32 offset = static_cast<u32>(address - kBar0);
                writes.push_back({offset, static_cast<u32>(value)});
                values[offset] = static_cast<u32>(value);
            });
    }
};

class GpuTest : public ::testing::Test {
protected:
    // Also called by hand at the top of some table loops: the code under test keeps what it has
    // found, and gpuReset lets the next case start without it.
    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        cpuSetTscFrequency(1000);
        sim().tscStep = 1000;
        gpuReset();
    }
    void TearDown() override {
        gpuReset();
        cpuSetTscFrequency(0);
        sim().tscStep = 1;
    }
};

TEST_F(GpuTest, DeviceIdsGiveTypeAndProperties) {
    struct Case {
        u16 vendor, device;
        u32 type;
        bool genA, flag1;
    };
    // Type 0 means not recognised: 0x3EAA although 0x3EA5 is type 5, and 0x0166 under vendor
    // 0x1002 although the same id under 0x8086 is type 3.
    const Case cases[] = {
        {0x8086, 0x0046, 1, false, false},  {0x8086, 0x0126, 2, false, false},  {0x8086, 0x0166, 3, false, false},
        {0x8086, 0x0A16, 4, false, false},  {0x8086, 0x162B, 4, false, false},  {0x8086, 0x3EA5, 5, true, true},
        {0x8086, 0x593B, 5, true, true},    {0x8086, 0x5A85, 6, true, false},   {0x8086, 0x9A49, 7, false, false},
        {0x8086, 0x2A42, 44, false, false}, {0x8086, 0x2E12, 45, false, false}, {0x8086, 0x8108, 500, false, false},
        {0x8086, 0x3EAA, 0, false, false},  {0x1002, 0x0166, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        gpuReset();
        const PciDevice r = gpu(c.device, 3, c.vendor);
        // Has to come first: gpuGetType and gpuHasFlag1 take no device and report what an earlier
        // call identified, and this is the call that does it.
        EXPECT_EQ(gpuIsGenA(&r), c.genA);
        EXPECT_EQ(gpuGetType(), c.type);
        EXPECT_EQ(gpuHasFlag1(), c.flag1);
        EXPECT_EQ(gpuIsType1(&r), c.type == 1);
        EXPECT_EQ(gpuIsType3(&r), c.type == 3);
        EXPECT_EQ(gpuIsType44(&r), c.type == 44);
        EXPECT_EQ(gpuIsType45(&r), c.type == 45);
        EXPECT_EQ(gpuGetOwner(), 3);
    }
}

TEST_F(GpuTest, OnlyTheFirstControllerIsIdentified) {
    const PciDevice first = gpu(0x0166, 2);
    const PciDevice second = gpu(0x1912, 5, kGpuVendorIntel, 3);
    gpuIdentify(&first);
    // 0x1912 would be type 5 by itself, but the predicates answer from the kept identification,
    // not from the device passed in.
    EXPECT_TRUE(gpuIsType3(&second));
    EXPECT_FALSE(gpuIsGenA(&second));
    EXPECT_EQ(gpuGetOwner(), 2);
}

// A limit is clamped to the range in the capability register, kept, then turned into a ratio for
// the request register. Up to type 5 the maximum ratio is in the low bits and the minimum starts
// at bit 16, in units of 50 MHz: 7 << 16 | 22 means 350 to 1100 MHz.
TEST_F(GpuTest, FrequencyLimitIsClampedKeptAndWritten) {
    struct Case {
        const char* name;
        u16 device;
        u32 capabilityOffset, capability;
        u32 limit;  // 0: none recorded
        bool result;
        u32 kept;
        std::vector<std::pair<u32, u32>> writes;
        std::string log;
    };
    const std::string k350to1100 = "GPU frequency range from 350 MHz to 1100 MHz in increments of 50 MHz\n";
    // Types 2 and 3 take the ratio at bit 25: 350 / 50 = 7, and 7 << 25 is 0x0E000000. Type 4
    // takes it at bit 24, so 500 MHz is 10 << 24. Bit 31 is set, while bit 30 and the low 0x123
    // come through from the old request. Types 5 and 6 replace the whole register with three times
    // the ratio at bit 23: 725 / 50 rounds down to 14, and 14 * 0x1800000 is 0x15000000, although
    // 725 is what is kept.
    const Case cases[] = {
        {"type 3 raised to the minimum",
         0x0162,
         kGpuCapability,
         7u << 16 | 22,
         100,
         true,
         350,
         {{kGpuRequest, 0xCE000123}},
         k350to1100 + "Setting GPU frequency limit: 350 MHz\n"},
        {"type 2 lowered to the maximum",
         0x0116,
         kGpuCapability,
         7u << 16 | 22,
         2000,
         true,
         1100,
         {{kGpuRequest, 0x2C000000 | 0x40000123 | 0x80000000}},
         k350to1100 + "Setting GPU frequency limit: 1100 MHz\n"},
        {"type 4 ratio at bit 24",
         0x0A16,
         kGpuCapability,
         6u << 16 | 20,
         500,
         true,
         500,
         {{kGpuRequest, 0x0A000000 | 0x40000123 | 0x80000000}},
         "GPU frequency range from 300 MHz to 1000 MHz in increments of 50 MHz\nSetting GPU frequency limit: 500 "
         "MHz\n"},
        {"type 5 in thirds into both requests",
         0x1912,
         kGpuCapability,
         6u << 16 | 23,
         725,
         true,
         725,
         {{kGpuRequest, 14 * 0x1800000}, {kGpuRequest2, 14 * 0x1800000}},
         "GPU frequency range from 300 MHz to 1150 MHz in increments of 50 MHz\nSetting GPU frequency limit: 725 "
         "MHz\n"},
        {"type 6 capability in thirds",
         0x5A84,
         kGpuCapability6,
         18u << 16 | 45,
         1000,
         true,
         750,
         {{kGpuRequest, 15 * 0x1800000}},
         "GPU frequency range from 300 MHz to 750 MHz in increments of 50 MHz\nSetting GPU frequency limit: 750 MHz\n"},
        {"no limit recorded: range only", 0x0162, kGpuCapability, 7u << 16 | 22, 0, false, 0, {}, k350to1100},
        {"equal ratios print no range",
         0x0162,
         kGpuCapability,
         22u << 16 | 22,
         300,
         true,
         1100,
         {{kGpuRequest, 0x2C000000 | 0x40000123 | 0x80000000}},
         "Setting GPU frequency limit: 1100 MHz\n"},
        {"type 1 cannot be limited", 0x0046, kGpuCapability, 7u << 16 | 22, 500, false, 500, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        FakeRegisters regs;
        // Type 6 has its range in another register and in thirds: 18 << 16 | 45 is 18 / 3 * 50 =
        // 300 up to 45 / 3 * 50 = 750 MHz.
        regs.values[c.capabilityOffset] = c.capability;
        // The old ratio bits are all ones, so a field not cleared before the new ratio goes in
        // would show in the expected write.
        regs.values[kGpuRequest] = 0x7E000123;
        if (c.limit != 0) gpuSetFrequencyLimit(c.limit);
        const PciDevice r = gpu(c.device);
        EXPECT_EQ(gpuLimitFrequency(&r), c.result);
        EXPECT_EQ(gpuGetFrequencyLimit(), c.kept);
        EXPECT_EQ(regs.writes, c.writes);
        EXPECT_EQ(serialText(), c.log);

        // Applied once only.
        regs.writes.clear();
        EXPECT_EQ(gpuLimitFrequency(&r), c.result);
        EXPECT_TRUE(regs.writes.empty());
    }
}

TEST_F(GpuTest, FrequencyLimitNeedsItsBar) {
    gpuSetFrequencyLimit(500);
    PciDevice r = gpu(0x0162);
    r.barValue[0] = 0;
    EXPECT_TRUE(gpuLimitFrequency(&r));  // nothing to write to
    gpuReset();

    // A BAR too small for the capability register is not touched.
    gpuSetFrequencyLimit(500);
    FakeRegisters regs;
    r = gpu(0x0162);
    r.barSize[0] = 0x100000;
    EXPECT_TRUE(gpuLimitFrequency(&r));
    // Not even a read may happen: the size check has to come before the first register access.
    EXPECT_TRUE(regs.readLog.empty());
    gpuReset();

    // A window that cannot be mapped stops the CPU.
    gpuSetFrequencyLimit(500);
    r = gpu(0x0162);
    r.barValue[0] = kBar0 | kPciBarType64;
    // The upper half of the 64-bit address, which makes it 0x10E0000000, outside the fake window.
    // If this half were dropped, the address would be 0xE0000000, where the fake registers answer
    // and nothing halts.
    r.barValue[1] = 0x10;
    EXPECT_THROW(gpuLimitFrequency(&r), SimHalted);
}

TEST_F(GpuTest, RenderEngineResetOfType3) {
    const PciDevice r = gpu(0x0166);
    FakeRegisters regs;
    regs.values[kGpuResetRegC7204] = 0xFF;
    // Three reads are expected. As the last value repeats, a wait that went on too long would
    // still get an answer, and the read count would give it away.
    regs.sequences[kGpuResetRegC7200] = {0x80000000, 0x10000000, 0x40000000};
    gpuResetEngine(&r);
    EXPECT_TRUE(regs.writes.empty());  // not identified yet

    gpuIdentify(&r);
    gpuResetEngine(&r);
    // The whole list is compared, so the order of the four writes counts too. 0xFE is the 0xFF
    // held by that register with bit 0 cleared and the other bits kept.
    EXPECT_EQ(regs.writes, (std::vector<std::pair<u32, u32>>{{kGpuResetReg45010, 2},
                                                             {kGpuResetRegC2004, 5},
                                                             {kGpuResetRegC7204, 0xFE},
                                                             {kGpuResetRegD0100, 2}}));
    EXPECT_EQ(regs.reads(kGpuResetRegC7200), 3u);

    // Another generation identified first: no reset.
    gpuReset();
    regs.writes.clear();
    const PciDevice type4 = gpu(0x0A16);
    gpuIdentify(&type4);
    // `r` is a type 3 device, but the kept type is 4, and the reset goes by the kept type.
    gpuResetEngine(&r);
    EXPECT_TRUE(regs.writes.empty());
}

// gpuClearReset moves the pending mark into the previous one. A second clear moves an empty mark
// over it, which is why gpuWasReset then turns false.
TEST_F(GpuTest, ResetMarksMoveFromPendingToPrevious) {
    EXPECT_FALSE(gpuResetPending());
    gpuMarkReset();
    EXPECT_TRUE(gpuResetPending());
    EXPECT_FALSE(gpuWasReset());
    gpuClearReset();
    EXPECT_FALSE(gpuResetPending());
    EXPECT_TRUE(gpuWasReset());
    gpuClearReset();
    EXPECT_FALSE(gpuWasReset());
}

TEST_F(GpuTest, RatioToMhzInFiftyMhzSteps) {
    // Ratios count thirds of 50 MHz and the division by 3 comes first: 20 / 3 = 6 gives 300, not
    // 333, and 21 is the first to reach 350.
    const std::pair<u32, u32> cases[] = {{0, 0}, {3, 50}, {18, 300}, {20, 300}, {21, 350}, {45, 750}};
    for (auto [ratio, mhz] : cases) EXPECT_EQ(gpuRatioToMhz(ratio), mhz) << ratio;
}

// ---- OpRegion and VBT ----

constexpr u32 kOpRegion = 0x7E000000;
// Version 2.0 gives the table as an absolute address, 2.1 as a distance from the OpRegion: 0x3000
// there means 0x7E003000.
constexpr u32 kVbtAbsolute = 0x7E100000;
constexpr u32 kVbtRelative = 0x3000;

// Writes the header at `at` and the data block's signature `bdbOffset` bytes from the start of the
// table, not from the end of the header. The offset is not checked, so a case can place the block
// past the size it announces.
void placeVbt(u64 at, u32 bdbOffset, const char* signature = "$VBT SKYLAKE        ") {
    GpuVbtHeader v{};
    std::memcpy(v.signature, signature, sizeof(v.signature));
    v.bdbOffset = bdbOffset;
    sim().writeBytes(at, &v, sizeof(v));
    sim().writeBytes(at + bdbOffset, kGpuBdbSignature, kGpuBdbSignatureSize);
}

struct OpRegionCase {
    const char* name;
    u8 major, minor;
    u32 mailboxes;
    u64 rawVbt;
    u32 rawSize;
    std::function<void()> place;
    u64 vbt;
    u32 vbtSize;
};

TEST_F(GpuTest, OpRegionAndItsVideoBiosTable) {
    // With size 0x100, data block text at 0xF8 has 8 bytes left and does not fit, while at 0xF0 it
    // has 16 and does. In the last row the distance 2^64 - 17 plus 0x7E000000 wraps round to
    // 0x7DFFFFEF, which must be refused.
    const OpRegionCase cases[] = {
        {"2.0: absolute address", 2, 0, kGpuMailboxVbt, kVbtAbsolute, 0x1800, [] { placeVbt(kVbtAbsolute, 0x30); },
         kVbtAbsolute, 0x1800},
        {"2.1: relative to the OpRegion", 2, 1, kGpuMailboxVbt, kVbtRelative, 0x1800,
         [] { placeVbt(kOpRegion + kVbtRelative, 0x30); }, kOpRegion + kVbtRelative, 0x1800},
        {"version 1", 1, 0, kGpuMailboxVbt, kVbtAbsolute, 0x1800, [] { placeVbt(kVbtAbsolute, 0x30); }, 0, 0},
        {"mailbox 4 not announced", 2, 0, 0x3, kVbtAbsolute, 0x1800, [] { placeVbt(kVbtAbsolute, 0x30); }, 0, 0},
        {"size 0", 2, 0, kGpuMailboxVbt, kVbtAbsolute, 0, [] { placeVbt(kVbtAbsolute, 0x30); }, 0, 0},
        {"size below the header", 2, 0, kGpuMailboxVbt, kVbtAbsolute, 47, [] { placeVbt(kVbtAbsolute, 0x20); }, 0, 0},
        {"size beyond any table", 2, 0, kGpuMailboxVbt, kVbtAbsolute, kGpuVbtMaxSize + 1,
         [] { placeVbt(kVbtAbsolute, 0x30); }, 0, 0},
        {"no $VBT", 2, 0, kGpuMailboxVbt, kVbtAbsolute, 0x1800, [] { placeVbt(kVbtAbsolute, 0x30, "$XBT"); }, 0, 0},
        {"data block beyond the size", 2, 0, kGpuMailboxVbt, kVbtAbsolute, 0x100, [] { placeVbt(kVbtAbsolute, 0x101); },
         0, 0},
        {"data block text crossing the end", 2, 0, kGpuMailboxVbt, kVbtAbsolute, 0x100,
         [] { placeVbt(kVbtAbsolute, 0xF8); }, 0, 0},
        {"data block text at the very end", 2, 0, kGpuMailboxVbt, kVbtAbsolute, 0x100,
         [] { placeVbt(kVbtAbsolute, 0xF0); }, kVbtAbsolute, 0x100},
        {"relative address that wraps", 2, 1, kGpuMailboxVbt, ~0ull - 0x10, 0x1800, [] {}, 0, 0},
    };
    for (const OpRegionCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        GpuOpRegionHeader h{};
        std::memcpy(h.signature, kGpuOpRegionSignature, sizeof(h.signature));
        h.major = c.major;
        h.minor = c.minor;
        h.mailboxes = c.mailboxes;
        h.rawVbtAddress = c.rawVbt;
        h.rawVbtSize = c.rawSize;
        sim().writeBytes(kOpRegion, &h, sizeof(h));
        c.place();
        PciDevice r = gpu(0x1912);
        r.setCfg32(kGpuCfgAsls, kOpRegion);
        // The 7s show that a refused table makes the call write 0 to both table outputs. The
        // OpRegion itself is still found in those cases.
        u32 address = 0, size = 0, vbtSize = 7;
        u64 vbt = 7;
        ASSERT_TRUE(gpuFindOpRegion(&r, &address, &size, &vbt, &vbtSize));
        EXPECT_EQ(address, kOpRegion);
        EXPECT_EQ(size, kGpuOpRegionSize);
        EXPECT_EQ(vbt, c.vbt);
        EXPECT_EQ(vbtSize, c.vbtSize);
        EXPECT_EQ(gpuVbtAddress(), c.vbt);
        sim().reset();
    }
}

TEST_F(GpuTest, OpRegionIsLookedForOnceForOneDevice) {
    // Two addresses that are refused; 0xFFFFFFF8 leaves 8 bytes below 4 GB, less than the 16-byte
    // signature. The outputs may be null.
    for (u32 asls : {0x800u, 0xFFFFFFF8u}) {
        gpuReset();
        PciDevice r = gpu(0x1912);
        r.setCfg32(kGpuCfgAsls, asls);
        EXPECT_FALSE(gpuFindOpRegion(&r, nullptr, nullptr, nullptr, nullptr)) << asls;
    }
    gpuReset();
    PciDevice r = gpu(0x1912);
    r.setCfg32(kGpuCfgAsls, kOpRegion);
    // Wrong in the last character alone, so a comparison that stops early would accept it.
    sim().writeBytes(kOpRegion, "IntelGraphicsMeX", 16);
    EXPECT_FALSE(gpuFindOpRegion(&r, nullptr, nullptr, nullptr, nullptr));

    gpuReset();
    sim().writeBytes(kOpRegion, kGpuOpRegionSignature, 16);
    u32 address = 0, size = 0;
    ASSERT_TRUE(gpuFindOpRegion(&r, &address, &size, nullptr, nullptr));
    sim().writeBytes(kOpRegion, "gone............", 16);  // not read again
    address = size = 0;
    EXPECT_TRUE(gpuFindOpRegion(&r, &address, &size, nullptr, nullptr));
    EXPECT_EQ(address, kOpRegion);
    EXPECT_EQ(size, kGpuOpRegionSize);
    // Same ids in another slot: the kept result belongs to the device it was found for.
    const PciDevice other = gpu(0x1912, 2, kGpuVendorIntel, 3);
    EXPECT_FALSE(gpuFindOpRegion(&other, &address, &size, nullptr, nullptr));
}

// ---- Stolen memory ----

TEST_F(GpuTest, StolenMemoryRangeByType) {
    struct Case {
        const char* name;
        u16 vendor, device;
        u32 bdsm;
        u16 ggc;
        // The same offset in two devices: own52 in the graphics device, host52 in the host bridge.
        // Type 45 takes its size from the bridge, type 500 from itself: its two rows share the
        // bridge byte 0x10 and differ in own52.
        u8 own52, host52;
        bool found;
        u64 base, size;
    };
    constexpr u64 kMb = 0x100000;
    // For types 5 and 6 the size code is the upper byte of `ggc`. Codes 2 and 0x10 count in 32 MB,
    // giving 64 and 512; 0xF2 counts in 4 MB from 0xF0 on, giving (2 + 1) * 4 = 12. The base is
    // cut down to a whole megabyte: 0x7B8FFFFF becomes 0x7B800000, and 0x000FFFFF becomes 0, which
    // counts as no base.
    const Case cases[] = {
        {"type 5, GMS 0xF2", 0x8086, 0x1912, 0x7B8FFFFF, 0xF200, 0, 0, true, 0x7B800000, 12 * kMb},
        {"type 5, GMS 2", 0x8086, 0x1912, 0x7B800001, 0x0200, 0, 0, true, 0x7B800000, 64 * kMb},
        {"type 6, GMS 0x10", 0x8086, 0x5A84, 0x60000000, 0x1000, 0, 0, true, 0x60000000, 512 * kMb},
        {"type 5, GMS 0", 0x8086, 0x1912, 0x7B800000, 0x0000, 0, 0, false, 0, 0},
        {"type 5, no base", 0x8086, 0x1912, 0x000FFFFF, 0xF200, 0, 0, false, 0, 0},
        {"type 45, 8 MB", 0x8086, 0x2E12, 0x7F000000, 0, 0, 0x35, true, 0x7F000000, 8 * kMb},
        {"type 45, 96 MB", 0x8086, 0x2E12, 0x7F000000, 0, 0, 0xA0, true, 0x7F000000, 96 * kMb},
        {"type 45, 352 MB", 0x8086, 0x2E12, 0x7F000000, 0, 0, 0xDF, true, 0x7F000000, 352 * kMb},
        {"type 45, unknown", 0x8086, 0x2E12, 0x7F000000, 0, 0, 0xE0, false, 0, 0},
        {"type 500, 4 MB", 0x8086, 0x8108, 0x7F000000, 0, 0x2A, 0x10, true, 0x7F000000, 4 * kMb},
        {"type 500, unknown", 0x8086, 0x8108, 0x7F000000, 0, 0x40, 0x10, false, 0, 0},
        {"type 3 has none", 0x8086, 0x0166, 0x7F000000, 0xF200, 0x20, 0x10, false, 0, 0},
        {"not Intel", 0x1002, 0x1912, 0x7F000000, 0xF200, 0x20, 0x10, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        pciConfigReset();
        PciFake pci;
        pci.attach();
        pci.add(0, 0, 0, 0x01048086, 0x06000000);
        pci.set8(0, 0, 0, kGpuCfgStolen52, c.host52);
        pci.add(0, 2, 0, static_cast<u32>(c.device) << 16 | c.vendor, 0x03000000);
        pci.set32(0, 2, 0, kGpuCfgBdsm, c.bdsm);
        pci.set32(0, 2, 0, kGpuCfgGgc, c.ggc);
        pci.set8(0, 2, 0, kGpuCfgStolen52, c.own52);
        const PciDevice r = gpu(c.device, 2, c.vendor);
        // Starting at 1 shows that the rows without a range set both outputs to 0.
        u64 base = 1, size = 1;
        EXPECT_EQ(gpuDmaAreas(&r, &base, &size), c.found);
        EXPECT_EQ(base, c.base);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(gpuFindStolenMemory(&r), c.found);
        pciConfigReset();
    }
}

}  // namespace
