// AMD-Vi: IVRS tables built byte by byte (sound ones and malformed lengths),
// the device-table entry layout, commands on a register model of the unit
// behind the simulated machine's MMIO hooks, the enable sequence, device
// placement, the OS switch to translated entries and the event log.
#include "resources/iommu_amd.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/acpi_tables.h"
#include "resources/iommu.h"
#include "tests/unit/memory/mem_fixture.h"
#include "tests/unit/platform/acpi_fixture.h"
#include "tests/unit/resources/dev_fixture.h"

namespace {

constexpr u32 kIvrsAt = 0x7FE8000;
constexpr u64 kUnit = 0xFED80000;
constexpr u16 kUnitId = 0x0002;  // 0/0/2
constexpr u16 kCapAt = 0x40;
constexpr u32 kDefaultCap = 0x0F | kAmdCapEfrSup;

struct RegWrite {
    u32 offset;
    u64 value;
};

// The unit's registers: a tail write runs the queued commands at once (a
// completion wait sets ComWaitInt unless the test holds it), status bits
// clear on a write of 1.
struct AmdModel {
    u64 base = 0;
    std::array<u8, kAmdMmioSpan> r{};
    std::vector<RegWrite> writes;
    std::vector<AmdCommand> commands;
    bool waitStuck = false;    // completion waits never signal
    bool tailIgnored = false;  // the unit stops fetching commands
    u32 stuckStatus = 0;       // non-zero: the status register reads this, whatever is written
    u32 statusReads = 0;

    u64 get(u32 at, u8 width) const {
        u64 v = 0;
        std::memcpy(&v, &r[at], width);
        return v;
    }
    void set(u32 at, u8 width, u64 v) { std::memcpy(&r[at], &v, width); }
    void install(u64 at, u64 efr) {
        base = at;
        set(kAmdRegExtFeatures, 8, efr);
        sim().onMmio(
            at, kAmdMmioSpan,
            [this](u64 a, u8 w) {
                if (a - base == kAmdRegStatus) {
                    ++statusReads;
                    if (stuckStatus != 0) return static_cast<u64>(stuckStatus);
                }
                return get(static_cast<u32>(a - base), w);
            },
            [this](u64 a, u8 w, u64 v) { write(static_cast<u32>(a - base), w, v); });
    }
    void write(u32 at, u8 width, u64 v) {
        writes.push_back({at, v});
        if (at == kAmdRegStatus) {
            set(at, 4, get(at, 4) & ~(v & 0xF & ~static_cast<u64>(kAmdStatusEventLogRun)));
            return;
        }
        set(at, width, v);
        if (at == kAmdRegCommandTail && !tailIgnored) run();
    }
    void run() {
        const u64 buffer = get(kAmdRegCommandBase, 8) & 0x000FFFFFFFFFF000ull;
        u32 head = static_cast<u32>(get(kAmdRegCommandHead, 4));
        const u32 tail = static_cast<u32>(get(kAmdRegCommandTail, 4));
        for (u32 n = 0; head != tail && n < kAmdRingEntries; ++n) {
            AmdCommand c{};
            sim().readBytes(buffer + head, &c, sizeof(c));
            commands.push_back(c);
            if ((c.d[1] >> kAmdOpcodeShift) == kAmdOpCompletionWait && !waitStuck)
                set(kAmdRegStatus, 4, get(kAmdRegStatus, 4) | kAmdStatusComWaitInt);
            head = (head + kAmdRingEntrySize) % kAmdRingBytes;
        }
        set(kAmdRegCommandHead, 4, head);
    }
    u32 control() const { return static_cast<u32>(get(kAmdRegControl, 4)); }
    std::vector<u32> opcodes() const {
        std::vector<u32> out;
        for (const AmdCommand& c : commands) out.push_back(c.d[1] >> kAmdOpcodeShift);
        return out;
    }
};

std::vector<u8> le(u64 v, u32 bytes) {
    std::vector<u8> out;
    for (u32 i = 0; i < bytes; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
    return out;
}
void append(std::vector<u8>* to, const std::vector<u8>& more) { to->insert(to->end(), more.begin(), more.end()); }
std::vector<u8> join(const std::vector<std::vector<u8>>& parts) {
    std::vector<u8> out;
    for (const auto& p : parts) append(&out, p);
    return out;
}

std::vector<u8> entry4(u8 type, u16 id, u8 setting = 0) {
    std::vector<u8> e = {type};
    append(&e, le(id, 2));
    e.push_back(setting);
    return e;
}
std::vector<u8> entry8(u8 type, u16 id, u8 setting, u16 alias) {
    std::vector<u8> e = entry4(type, id, setting);
    e.push_back(0);
    append(&e, le(alias, 2));
    e.push_back(0);
    return e;
}
// An IVHD block: 24-byte header for type 10h, 40 for the others.
std::vector<u8> ivhd(u8 type, u8 flags, const std::vector<u8>& entries, u64 base = kUnit, u16 segment = 0,
                     u16 capOffset = kCapAt, u16 id = kUnitId) {
    std::vector<u8> b = {type, flags, 0, 0};
    append(&b, le(id, 2));
    append(&b, le(capOffset, 2));
    append(&b, le(base, 8));
    append(&b, le(segment, 2));
    append(&b, le(0, 2));
    append(&b, le(0, 4));
    if (type != kIvhdTypeLegacy) append(&b, le(0, 16));
    append(&b, entries);
    b[2] = static_cast<u8>(b.size());
    b[3] = static_cast<u8>(b.size() >> 8);
    return b;
}
std::vector<u8> ivmd(u8 type, u16 id, u16 aux, u64 start, u64 size) {
    std::vector<u8> b = {type, 0, 32, 0};
    append(&b, le(id, 2));
    append(&b, le(aux, 2));
    append(&b, le(0, 8));
    append(&b, le(start, 8));
    append(&b, le(size, 8));
    return b;
}
std::vector<u8> withLength(std::vector<u8> block, u16 length) {
    block[2] = static_cast<u8>(length);
    block[3] = static_cast<u8>(length >> 8);
    return block;
}
std::vector<u8> ivrsBody(const std::vector<std::vector<u8>>& blocks) {
    std::vector<u8> body(12, 0);
    for (const auto& b : blocks) append(&body, b);
    return body;
}

u32 countUnits() {
    u32 n = 0;
    for (const AmdIommuUnit* u = amdIommuUnits(); u != nullptr; u = u->next) ++n;
    return n;
}

struct EntryView {
    u16 id, alias;
    u8 setting;
    bool operator==(const EntryView& o) const { return id == o.id && alias == o.alias && setting == o.setting; }
};
std::ostream& operator<<(std::ostream& os, const EntryView& e) {
    return os << std::hex << "{0x" << e.id << ", 0x" << e.alias << ", 0x" << +e.setting << "}";
}
std::vector<EntryView> entriesOf(const AmdIommuUnit* u) {
    std::vector<EntryView> out;
    for (const AmdDeviceEntry* e = u != nullptr ? u->devices : nullptr; e != nullptr; e = e->next)
        out.push_back({e->id, e->alias, e->setting});
    return out;
}

const IommuVendor kAmdVendor[] = {{kCpuVendorAmd, amdIommuParseIvrs, amdIommuInit}};

class AmdTest : public DevTest {
protected:
    AmdModel unit;

    void SetUp() override {
        DevTest::SetUp();
        iommuReset();
        amdIommuReset();
        iommuSetVendors(kAmdVendor, 1);
        sim().setCpuid(0, 0, CpuidRegs{0x17, 0x68747541, 0x444D4163, 0x69746E65});
        ASSERT_EQ(cpuDetect(), 0u);
        ASSERT_EQ(cpuGetVendor(), kCpuVendorAmd);
        unit = AmdModel{};
        memSetMap(
            makeList({{0, 0x1000000, kMemTypeHypervisor}, {0x2000000, kMemTailSize - 0x2000000, kMemTypeUnlisted}}));
        const u8 apics[] = {kOs0, kOs2};
        ASSERT_EQ(memInitAccessTables(2, apics), 0u);
        placeFirmware();
        useRsdp(kRsdpAt);
        setDword("/SYSTEM", "IOMMU", 1);
    }
    void TearDown() override {
        iommuReset();
        amdIommuReset();
        acpiTablesReset();
        DevTest::TearDown();
    }

    // The table at kIvrsAt, listed by the XSDT in SRAT's place.
    void placeIvrs(const std::vector<u8>& table) {
        placeBytes(kIvrsAt, table);
        patchTable<u32>(kXsdtAt, 36 + 4 * 8, kIvrsAt);
        patchTable<u32>(kXsdtAt, 36 + 4 * 8 + 4, 0);
        useRsdp(kRsdpAt);
    }
    void placeBlocks(const std::vector<std::vector<u8>>& blocks) { placeIvrs(buildTable("IVRS", 2, ivrsBody(blocks))); }

    // The IOMMU's own function with its capability block.
    PciDevice* iommuFunction(u32 capHeader = kDefaultCap) {
        PciDevice* d = addDevice(0, 0, 2, 0x14811022, 0x08060000);
        pci.set32(0, 0, 2, kCapAt, capHeader);
        return d;
    }
    // One unit covering bus 0 and bus 5, set up through the front end.
    void oneUnit(u8 flags = kIvhdFlagPassPw | kIvhdFlagIsoc, u64 efr = 0) {
        placeBlocks({ivhd(kIvhdTypeLegacy, flags,
                          join({entry4(kIvhdEntryRangeStart, 0x0000, 0x01), entry4(kIvhdEntryRangeEnd, 0x00FF),
                                entry4(kIvhdEntryRangeStart, 0x0500), entry4(kIvhdEntryRangeEnd, 0x05FF)}))});
        unit.install(kUnit, efr);
        ASSERT_TRUE(iommuDetect());
        ASSERT_EQ(iommuInit(), 0u) << serialText();
    }
    u16 domainOf(u32 os) { return iommuDomainOfOs(iommuGetContext(), os); }
    AmdIommuUnit* first() { return amdIommuUnits(); }

    // A PCIe-to-PCI bridge at 0/28/0 to `secondary`.
    PciDevice* expressToPciBridge(u8 secondary) {
        pci.add(0, 28, 0, 0x12341022, 0x06040000, 0x00010000);
        pci.set8(0, 28, 0, 0x19, secondary);
        pci.set8(0, 28, 0, 0x1A, secondary);
        PciDevice* b = addDevice(0, 28, 0, 0x12341022, 0x06040000);
        b->p2pBridge = 1;
        b->config[0x19] = secondary;
        b->config[0x1A] = secondary;
        b->caps[kPciCapExpress] = {1, 0x40};
        b->config[0x42] = 0x70;
        return b;
    }
};

// ---- IVRS ----------------------------------------------------------------------------

TEST_F(AmdTest, DeviceEntriesOfEverySizeMakeOneSortedListPerUnit) {
    iommuFunction();
    addDevice(0, 2, 0, 0x11111022, 0x02000000);
    addDevice(0, 3, 0, 0x11111022, 0x02000000);
    addDevice(0, 3, 1, 0x11111022, 0x02000000);
    addDevice(1, 0, 0, 0x11111022, 0x02000000);
    addDevice(2, 0, 0, 0x11111022, 0x02000000);
    addDevice(3, 4, 0, 0x11111022, 0x02000000);
    addDevice(4, 0, 0, 0x11111022, 0x02000000);
    pciReserveForHypervisor(0, 9, 0);  // kept although the table has no record of it
    const std::vector<u8> entries = join({
        entry4(kIvhdEntryPad, 0),
        entry4(kIvhdEntrySelect, amdDeviceId(0, 2, 0), 0xC7),
        entry4(kIvhdEntrySelect, amdDeviceId(0, 7, 0)),  // nothing there: dropped
        entry4(kIvhdEntryRangeStart, amdDeviceId(0, 3, 0), 0x30),
        entry4(kIvhdEntryRangeEnd, amdDeviceId(0, 9, 7)),
        entry8(kIvhdEntryAliasSelect, amdDeviceId(1, 0, 0), 0, amdDeviceId(0, 30, 0)),
        entry8(kIvhdEntryAliasRange, amdDeviceId(2, 0, 0), 0x01, amdDeviceId(2, 0, 0) | 0x0100),
        entry4(kIvhdEntryRangeEnd, amdDeviceId(3, 31, 7)),
        entry8(kIvhdEntryExtSelect, amdDeviceId(4, 0, 0), 0x02, 0),
        entry8(kIvhdEntryReserved, 0x1234, 0, 0),
        entry8(kIvhdEntrySpecial, 0x00A0, 0xD7, 0),
    });
    placeBlocks({ivhd(kIvhdTypeLegacy, 0x0F, entries, kUnit, 0), ivhd(kIvhdTypeExtended, 0, entries),  // passed over
                 ivhd(0x40, 0, {0xFF, 0xFF}),                       // unknown block, skipped whole
                 ivhd(kIvhdTypeLegacy, 0, {}, kUnit + 0x80000, 1),  // second segment: after the first
                 ivhd(kIvhdTypeLegacy, 0, {}, kUnit + 0x40000, 0)});
    ASSERT_TRUE(amdIvrsParse());
    ASSERT_EQ(countUnits(), 3u);
    const AmdIommuUnit* u = first();
    EXPECT_EQ(u->mmioBase, kUnit);
    EXPECT_EQ(u->next->mmioBase, kUnit + 0x40000);
    EXPECT_EQ(u->next->next->mmioBase, kUnit + 0x80000);
    EXPECT_EQ(u->ivhdFlags, 0x0F);
    EXPECT_EQ(u->capOffset, kCapAt);
    EXPECT_EQ((std::vector<u8>{u->bus, u->device, u->function}), (std::vector<u8>{0, 0, 2}));
    const std::vector<EntryView> expected = {
        {amdDeviceId(0, 2, 0), amdDeviceId(0, 2, 0), 0xC7},
        {amdDeviceId(0, 3, 0), amdDeviceId(0, 3, 0), 0x30},
        {amdDeviceId(0, 3, 1), amdDeviceId(0, 3, 1), 0x30},
        {amdDeviceId(0, 9, 0), amdDeviceId(0, 9, 0), 0x30},
        {amdDeviceId(1, 0, 0), amdDeviceId(0, 30, 0), 0},
        {amdDeviceId(2, 0, 0), 0x0300, 0x01},
        {amdDeviceId(3, 4, 0), 0x0300, 0x01},
        {amdDeviceId(4, 0, 0), amdDeviceId(4, 0, 0), 0x02},
    };
    EXPECT_EQ(entriesOf(u), expected);
    EXPECT_EQ(amdIommuHighestId(), amdDeviceId(4, 0, 0));
    EXPECT_TRUE(entriesOf(u->next).empty());
}

TEST_F(AmdTest, MalformedBlocksAndEntriesEndTheParseWithoutReadingPastTheirEnds) {
    iommuFunction();
    addDevice(0, 2, 0, 0x11111022, 0x02000000);
    const std::vector<u8> sound = ivhd(kIvhdTypeLegacy, 0, entry4(kIvhdEntrySelect, amdDeviceId(0, 2, 0)));
    const std::vector<u8> noCap = ivhd(kIvhdTypeLegacy, 0, {}, kUnit, 0, 0);
    const std::vector<u8> noBase = ivhd(kIvhdTypeLegacy, 0, {}, 0);
    const std::vector<u8> oddBase = ivhd(kIvhdTypeLegacy, 0, {}, kUnit + 0x10);
    const std::vector<u8> capTooHigh = ivhd(kIvhdTypeLegacy, 0, {}, kUnit, 0, 0xF0);
    struct Case {
        const char* name;
        std::vector<std::vector<u8>> blocks;
        bool parsed;
    };
    const std::vector<Case> cases = {
        {"a sound unit", {sound}, true},
        {"all-devices entry", {ivhd(kIvhdTypeLegacy, 0, entry4(kIvhdEntryAll, 0))}, false},
        {"a lone end of range", {ivhd(kIvhdTypeLegacy, 0, entry4(kIvhdEntryRangeEnd, 0x10))}, false},
        {"a start without its end", {ivhd(kIvhdTypeLegacy, 0, entry4(kIvhdEntryRangeStart, 0x10))}, false},
        {"an alias range whose end lies past the block",
         {ivhd(kIvhdTypeLegacy, 0, entry8(kIvhdEntryAliasRange, 0x10, 0, 0x20))},
         false},
        {"an 8-byte entry cut by the block's end",
         {ivhd(kIvhdTypeLegacy, 0, entry4(kIvhdEntryExtSelect, 0x10))},
         false},
        {"a variable-length entry", {ivhd(kIvhdTypeLegacy, 0, entry8(0xF0, 0x10, 0, 0))}, false},
        {"block length 5", {withLength(sound, 5), sound}, false},
        {"block length 0", {withLength(sound, 0)}, false},
        {"IVHD of 23 bytes", {withLength(ivhd(kIvhdTypeLegacy, 0, {0, 0, 0, 0}), 23)}, false},
        {"type 11h shorter than its header", {withLength(ivhd(kIvhdTypeExtended, 0, {}), 20), sound}, false},
        {"block past the table's end", {sound, withLength(sound, 200)}, false},
        {"capability offset 0", {noCap}, false},
        {"base 0", {noBase}, false},
        {"base off a page boundary", {oddBase}, false},
        {"capability block past configuration space", {capTooHigh}, false},
        {"IVMD shorter than 32 bytes", {sound, withLength(ivmd(kIvmdTypeAll, 0, 0, 0x100000, 0x1000), 24)}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        amdIommuReset();
        const std::vector<u8> table = buildTable("IVRS", 2, ivrsBody(c.blocks));
        placeIvrs(table);
        // Bytes behind the table hold what only a walk past the Length would read.
        placeBytes(kIvrsAt + static_cast<u32>(table.size()), join({entry4(kIvhdEntryAll, 0), sound}));
        EXPECT_EQ(amdIvrsParse(), c.parsed);
        EXPECT_EQ(countUnits(), c.parsed ? 1u : 0u);
    }
    // Through the front end a malformed table leaves the IOMMU off.
    placeBlocks({ivhd(kIvhdTypeLegacy, 0, entry4(kIvhdEntryAll, 0))});
    sim().clearPortLog();
    EXPECT_EQ(iommuInit(), kErrIommu);
    EXPECT_FALSE(iommuIsEnabled());
    EXPECT_NE(serialText().find("IOMMU configured but not present or disabled in BIOS.\n"), std::string::npos);
}

TEST_F(AmdTest, DetectionFindsTheFirstUnitAndSwitchesOffWhatTheFirmwareLeftOn) {
    struct Case {
        const char* name;
        std::vector<std::vector<u8>> blocks;
        bool detected;
    };
    const std::vector<u8> legacy = ivhd(kIvhdTypeLegacy, 0, {});
    const std::vector<Case> cases = {
        {"type 10h", {legacy}, true},
        {"type 11h first, then 10h", {ivhd(kIvhdTypeExtended, 0, {}), legacy}, true},
        {"only type 11h", {ivhd(kIvhdTypeExtended, 0, {})}, false},
        {"another block first", {ivmd(kIvmdTypeAll, 0, 0, 0x100000, 0x1000), legacy}, false},
        {"device id 0", {ivhd(kIvhdTypeLegacy, 0, {}, kUnit, 0, kCapAt, 0)}, false},
        {"past the table", {withLength(legacy, 60)}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unit = AmdModel{};
        unit.install(kUnit, 0);
        unit.set(kAmdRegControl, 4, kAmdCtlIommuEn | kAmdCtlCmdBufEn);
        placeBlocks(c.blocks);
        EXPECT_EQ(amdIommuParseIvrs(), c.detected);
        EXPECT_EQ(unit.control(), c.detected ? kAmdCtlCmdBufEn : kAmdCtlIommuEn | kAmdCtlCmdBufEn);
    }
}

TEST_F(AmdTest, UnityRangesMarkTheirPagesAndABuggyOneIsReportedAndKept) {
    iommuFunction();
    addDevice(0, 2, 0, 0x11111022, 0x02000000);
    addDevice(0, 5, 0, 0x11111022, 0x02000000);
    placeBlocks(
        {ivhd(kIvhdTypeLegacy, 0,
              join({entry4(kIvhdEntrySelect, amdDeviceId(0, 2, 0)), entry4(kIvhdEntrySelect, amdDeviceId(0, 5, 0))})),
         ivmd(kIvmdTypeAll, 0, 0, 0x3A000100, 0x1000), ivmd(kIvmdTypeSelect, 0x0010, 0, 0x3B000000, 0x2000),
         ivmd(kIvmdTypeRange, 0x0010, 0x0028, 0x3C000000, 0x1000), ivmd(kIvmdTypeLast, 0x0028, 0, 0, 0x1000)});
    sim().clearPortLog();
    ASSERT_TRUE(amdIvrsParse());
    EXPECT_EQ(serialText(),
              "Buggy BIOS: Invalid ACPI IVMD table entry in IVRS table.\n"
              "            IVMD Entry Start 0x0000000000000000  Length 0x0000000000001000\n"
              "            IOMMU may not work properly.\n");
    struct View {
        u64 start, end;
        u16 first, last;
    };
    std::vector<View> seen;
    for (const AmdUnityRange* r = amdIommuRanges(); r != nullptr; r = r->next)
        seen.push_back({r->start, r->end, r->first, r->last});
    ASSERT_EQ(seen.size(), 4u);  // newest first
    EXPECT_EQ((std::vector<u64>{seen[0].start, seen[0].end, seen[0].first, seen[0].last}),
              (std::vector<u64>{0, 0, 0x28, 0x28}));
    EXPECT_EQ((std::vector<u64>{seen[1].start, seen[1].end, seen[1].first, seen[1].last}),
              (std::vector<u64>{0x3C000000, 0x3C001000, 0x10, 0x28}));
    EXPECT_EQ((std::vector<u64>{seen[2].first, seen[2].last}), (std::vector<u64>{0x10, 0x10}));
    // The all-devices range covers every id named so far, its start and end on pages.
    EXPECT_EQ((std::vector<u64>{seen[3].start, seen[3].end, seen[3].first, seen[3].last}),
              (std::vector<u64>{0x3A000000, 0x3A002000, 0, amdDeviceId(0, 5, 0)}));
    const MemRange* marked = nodeAt(0x3A000000);
    ASSERT_NE(marked, nullptr);
    EXPECT_EQ(marked->type, kMemTypeDevice);
    EXPECT_EQ(marked->size, 0x2000u);
}

// ---- Layouts -------------------------------------------------------------------------

TEST_F(AmdTest, DeviceTableEntriesPlaceEveryFieldAtItsBit) {
    struct Case {
        u8 setting;
        u64 q1, q2;
    };
    // Setting bits 0-2 and 6-7 go to bits 184-186 and 190-191; bits 4-5 to SysMgt (104-105).
    for (const Case& c : {Case{0x00, 0, 0}, Case{0x01, 0, 1ull << 56}, Case{0xC7, 0, 0xC7ull << 56},
                          Case{0x30, 3ull << 40, 0}, Case{0xFF, 3ull << 40, 0xC7ull << 56}}) {
        const AmdDte e = amdDteFromIvhd(c.setting);
        EXPECT_EQ(e.q[0], 0u);
        EXPECT_EQ(e.q[1], c.q1) << std::hex << +c.setting;
        EXPECT_EQ(e.q[2], c.q2) << std::hex << +c.setting;
        EXPECT_EQ(e.q[1] & kDteExclusion, 0u);
    }
    const AmdDte base = amdDteFromIvhd(0xF7);
    const AmdDte translated = amdDteWith(base, 0x1234, 0xFFF123456789AFFFull, 4, true);
    // V, TV, mode 4 at 9-11, root 12-51, IR 61, IW 62.
    EXPECT_EQ(translated.q[0], 0x1ull | 0x2 | (4ull << 9) | 0x000123456789A000ull | (1ull << 61) | (1ull << 62));
    // Domain 64-79, SE 97; the SysMgt field stays.
    EXPECT_EQ(translated.q[1], 0x1234ull | (1ull << 33) | (3ull << 40));
    EXPECT_EQ(translated.q[2], base.q[2]);
    const AmdDte untranslated = amdDteWith(translated, 1, 0, 0, false);
    EXPECT_EQ(untranslated.q[0], 0x2ull | (1ull << 61) | (1ull << 62));
    EXPECT_EQ(untranslated.q[1] & kDteDomainMask, 1u);
}

TEST_F(AmdTest, CommandsCarryTheirOpcodeInBits60To63) {
    struct Case {
        AmdCommand command;
        std::array<u32, 4> words;
    };
    for (const Case& c : {Case{amdCmdCompletionWait(), {6, 0x10000000, 0, 0}},
                          Case{amdCmdInvalidateDte(0xBEEF), {0xBEEF, 0x20000000, 0, 0}},
                          Case{amdCmdInvalidateAll(), {0, 0x80000000, 0, 0}}}) {
        for (u32 i = 0; i < 4; ++i) EXPECT_EQ(c.command.d[i], c.words[i]) << i;
    }
}

// ---- Set-up and enable ---------------------------------------------------------------

TEST_F(AmdTest, SetUpReadsTheCapabilityReservesBuffersAndFillsTheDeviceTable) {
    iommuFunction(kDefaultCap | kAmdCapCapExt);
    pci.set32(0, 0, 2, kCapAt + kAmdCapMisc1, 0x5A5A);
    addDevice(0, 4, 0, 0x11111022, 0x02000000);
    oneUnit(0, kAmdEfrPprSup);
    EXPECT_NE(serialText().find("Init IOMMU\n"), std::string::npos);
    AmdIommuUnit* u = first();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->pci, pciFindDevice(0, 0, 2));
    EXPECT_EQ(u->capHeader, kDefaultCap | kAmdCapCapExt);
    EXPECT_EQ(u->capMisc1, 0x5A5Au);
    EXPECT_EQ(u->efr, kAmdEfrPprSup);
    for (u64 b : {u->commandBuffer, u->eventLog, u->pprLog, amdIommuDevTable()})
        EXPECT_TRUE(b >= 0x1000000 && b < 0x2000000 && b % 4096 == 0) << std::hex << b;
    EXPECT_EQ(nodeAt(u->commandBuffer)->type, kMemTypePrivate);
    EXPECT_EQ(nodeAt(kUnit)->type, kMemTypeDevice);
    EXPECT_EQ(nodeAt(kUnit)->size, kAmdMmioSpan);
    // Highest id 0/4/0 = 0x20: 33 entries, one page; each entry from its setting.
    EXPECT_EQ(amdIommuHighestId(), 0x20u);
    EXPECT_EQ(amdIommuDevTableSize(), 4096u);
    EXPECT_EQ(amdDteRead(0x20).q[2], 1ull << 56);
    EXPECT_EQ(amdDteRead(0x02).q[2], 1ull << 56);
    const IommuOps* ops = iommuGetOps();
    EXPECT_TRUE(ops->enable == amdIommuEnable && ops->shutdown == amdIommuShutdown &&
                ops->addDevice == amdIommuAddDevice && ops->addRequester == amdIommuAddRequesterIdOp &&
                ops->setupOs == amdIommuSetupOs && ops->pollFaults == amdIommuPollFaults &&
                ops->query == amdIommuQuery && ops->checkBridges == iommuCheckBridges);
    EXPECT_EQ(iommuGetContext()->domainOwner[1], kIommuDomainReserved);
    EXPECT_TRUE(iommuQueryCapability(kIommuCapPresent));
    EXPECT_TRUE(iommuQueryCapability(kIommuCapLargePages));
    EXPECT_FALSE(iommuQueryCapability(3));
}

TEST_F(AmdTest, AUnitWithoutItsPciFunctionIsNotSetUp) {
    addDevice(0, 4, 0, 0x11111022, 0x02000000);
    placeBlocks({ivhd(kIvhdTypeLegacy, 0, entry4(kIvhdEntrySelect, amdDeviceId(0, 4, 0)))});
    ASSERT_TRUE(iommuDetect());
    sim().clearPortLog();
    EXPECT_EQ(iommuInit(), kErrIommu);
    EXPECT_NE(serialText().find("Init IOMMU\nIOMMU: PCI device is not present.\n"), std::string::npos);
    EXPECT_FALSE(iommuIsEnabled());
}

TEST_F(AmdTest, EnableProgramsTheTablesBeforeSwitchingTheUnitOn) {
    struct Case {
        const char* name;
        u8 flags;
        u32 cap;
        u64 efr;
        u32 control;
        std::vector<u32> opcodes;
    };
    const u32 always = kAmdCtlIommuEn | kAmdCtlCoherent | kAmdCtlCmdBufEn | kAmdCtlEventLogEn | kAmdCtlEventIntEn;
    const std::vector<Case> cases = {
        // Without the global invalidation every listed entry goes one by one (3 ids here).
        {"no EFR",
         kIvhdFlagPassPw | kIvhdFlagIsoc | kIvhdFlagHtTunEn,
         0x0F,
         0,
         always | kAmdCtlPassPw | kAmdCtlIsoc,
         {2, 1, 2, 1, 2, 1}},
        {"HT tunnel and invalidate-all",
         kIvhdFlagHtTunEn | kIvhdFlagResPassPw,
         kDefaultCap | kAmdCapHtTunnel,
         kAmdEfrIaSup,
         always | kAmdCtlHtTunEn | kAmdCtlResPassPw,
         {8, 1}},
        {"PPR log",
         0,
         kDefaultCap,
         kAmdEfrPprSup | kAmdEfrIaSup,
         always | kAmdCtlPprLogEn | kAmdCtlPprIntEn | kAmdCtlPprEn,
         {8, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        iommuFunction(c.cap);
        addDevice(0, 4, 0, 0x11111022, 0x02000000);
        addDevice(0, 5, 0, 0x11111022, 0x02000000);
        oneUnit(c.flags, c.efr);
        // Firmware left a stale completion-interrupt enable behind.
        unit.set(kAmdRegControl, 4, kAmdCtlComWaitIntEn);
        unit.writes.clear();
        ASSERT_EQ(iommuEnable(), 0u);
        const AmdIommuUnit* u = first();
        EXPECT_EQ(unit.get(kAmdRegDevTableBase, 8), amdIommuDevTable() | 0);  // one page: size code 0
        EXPECT_EQ(unit.get(kAmdRegCommandBase, 8), u->commandBuffer | (9ull << 56));
        EXPECT_EQ(unit.get(kAmdRegEventBase, 8), u->eventLog | (9ull << 56));
        EXPECT_EQ(unit.get(kAmdRegPprBase, 8), u->pprLog != 0 ? u->pprLog | (9ull << 56) : 0);
        EXPECT_EQ(unit.control(), c.control) << std::hex << unit.control();
        EXPECT_EQ(unit.opcodes(), c.opcodes);
        // A base register's low half goes first (units may take the base
        // over on the high write); the unit goes on last.
        ASSERT_GE(unit.writes.size(), 2u);
        EXPECT_EQ(unit.writes[0].offset, kAmdRegDevTableBase);
        EXPECT_EQ(unit.writes[1].offset, kAmdRegDevTableBase + 4);
        u32 lastControl = 0;
        for (u32 i = 0; i < unit.writes.size(); ++i)
            if (unit.writes[i].offset == kAmdRegControl) lastControl = i;
        EXPECT_EQ(unit.writes[lastControl].value & kAmdCtlIommuEn, kAmdCtlIommuEn);
        for (u32 i = 0; i < lastControl; ++i)
            if (unit.writes[i].offset == kAmdRegControl) EXPECT_EQ(unit.writes[i].value & kAmdCtlIommuEn, 0u);
    }
}

TEST_F(AmdTest, TheCommandBufferWrapsDropsWhenFullAndWaitsAreBounded) {
    iommuFunction();
    addDevice(0, 4, 0, 0x11111022, 0x02000000);
    oneUnit(0, kAmdEfrIaSup);
    AmdIommuUnit* u = first();
    // Before enable nothing is queued: the base register may still be the firmware's.
    EXPECT_FALSE(amdQueueCommand(u, amdCmdInvalidateAll()));
    EXPECT_EQ(unit.get(kAmdRegCommandTail, 4), 0u);
    ASSERT_EQ(iommuEnable(), 0u);

    unit.commands.clear();
    u->commandIndex = 511;
    unit.set(kAmdRegCommandHead, 4, 511 << 4);
    EXPECT_TRUE(amdQueueCommand(u, amdCmdInvalidateDte(0x20)));
    EXPECT_EQ(u->commandIndex, 0u);
    EXPECT_EQ(unit.get(kAmdRegCommandTail, 4), 0u);
    ASSERT_EQ(unit.commands.size(), 1u);
    EXPECT_EQ(unit.commands[0].d[0], 0x20u);

    // The hardware stops taking commands: the ring fills and the next one is dropped.
    unit.tailIgnored = true;
    unit.set(kAmdRegCommandHead, 4, 1 << 4);
    u->commandIndex = 0;
    EXPECT_FALSE(amdQueueCommand(u, amdCmdInvalidateAll()));
    EXPECT_EQ(u->commandIndex, 0u);

    // A unit that never signals completion is polled 1000 times, then left.
    unit.tailIgnored = false;
    unit.set(kAmdRegCommandHead, 4, 0);
    u->commandIndex = 0;
    unit.waitStuck = true;
    unit.statusReads = 0;
    amdCompletionWait(u);
    EXPECT_EQ(unit.statusReads, kAmdWaitPolls);
}

// ---- Devices -------------------------------------------------------------------------

TEST_F(AmdTest, DevicesWaitUntranslatedAndTheirOsSwitchesThemToItsTables) {
    iommuFunction();
    addDevice(0, 4, 0, 0x11111022, 0x02000000, kOs2);
    addDevice(0, 5, 0, 0x11111022, 0x02000000, kOs0);
    addDevice(0, 6, 0, 0x11111022, 0x02000000);  // no owner
    setDword("/OS/0", "IOMMU_disable", 1);
    oneUnit(0, kAmdEfrIaSup);
    ASSERT_EQ(iommuApplyQuirks(), 0u) << serialText();
    ASSERT_EQ(iommuEnable(), 0u);
    struct Case {
        u8 device;
        u16 domain;
    };
    for (const Case& c : {Case{4, domainOf(2)}, Case{5, domainOf(0)}, Case{6, kIommuDomainHypervisor}}) {
        SCOPED_TRACE(+c.device);
        const AmdDte e = amdDteRead(amdDeviceId(0, c.device, 0));
        EXPECT_EQ(e.q[0] & (kDteValid | kDteTranslationValid), kDteTranslationValid);
        EXPECT_EQ(e.q[1] & kDteDomainMask, c.domain);
        EXPECT_EQ(e.q[2], 1ull << 56);  // the IVHD setting stays
        const IommuDeviceRecord* r = iommuFindRecord(0, 0, c.device, 0);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->unit, first());
    }
    EXPECT_EQ(iommuFindRecord(0, 0, 0, 2), nullptr);  // the IOMMU itself is not placed

    constexpr u64 kRoot = 0x1800000;
    unit.commands.clear();
    ASSERT_EQ(iommuSetupOs(kOs2, kRoot, 4), 0u);
    const AmdDte protectedDte = amdDteRead(amdDeviceId(0, 4, 0));
    EXPECT_EQ(protectedDte.q[0], amdDteWith(AmdDte{}, 0, kRoot, 4, true).q[0]);
    EXPECT_EQ(unit.opcodes(), (std::vector<u32>{2, 1, 8, 1}));
    EXPECT_TRUE(iommuCheckOsIsolation(2));

    ASSERT_EQ(iommuSetupOs(kOs0, kRoot + 0x10000, 4), 0u);
    EXPECT_EQ(amdDteRead(amdDeviceId(0, 5, 0)).q[0] & kDteValid, 0u);  // IOMMU_disable: stays in domain 1
    EXPECT_FALSE(iommuCheckOsIsolation(0));
}

TEST_F(AmdTest, BehindAPcieToPciBridgeTheSecondaryBusIdJoinsTheOwnersDomain) {
    for (bool present : {true, false}) {
        SCOPED_TRACE(present ? "5/0/0 present" : "5/0/0 absent");
        SetUp();
        // The table is kept in bus, device and function order.
        iommuFunction();
        addDevice(0, 9, 0, 0x92301B4B, 0x01060100, kOs2);  // a controller with the function-1 quirk
        addDevice(0, 9, 1, 0x92301B4B, 0x01060100, kOs2);
        expressToPciBridge(5);
        if (present) addDevice(5, 0, 0, 0x11111022, 0x02000000, kOs2);
        addDevice(5, 2, 0, 0x11111022, 0x02000000, kOs2);
        oneUnit();
        ASSERT_EQ(iommuApplyQuirks(), 0u) << serialText();
        const u16 d = domainOf(2);
        for (u16 id : {amdDeviceId(5, 2, 0), amdDeviceId(5, 0, 0), amdDeviceId(0, 28, 0), amdDeviceId(0, 9, 1)}) {
            SCOPED_TRACE(id);
            EXPECT_EQ(amdDteRead(id).q[1] & kDteDomainMask, d);
        }
        const IommuDeviceRecord* alias = iommuFindRecord(0, 5, 0, 0);
        ASSERT_NE(alias, nullptr);
        EXPECT_EQ(alias->requested, iommuDomainBit(d));
        EXPECT_EQ(alias->joinedFor, iommuDomainBit(d));
        EXPECT_EQ(alias->device->owner, kOs2);
        const IommuDeviceRecord* bridge = iommuFindRecord(0, 0, 28, 0);
        EXPECT_EQ(iommuFindRecord(0, 5, 2, 0)->bridge, bridge);
        EXPECT_EQ(alias->bridge, bridge);
        EXPECT_EQ(iommuFindRecord(0, 0, 9, 1)->flags & kIommuRecordTopByte, kIommuRecordExplicit);
        // 0/9/0, 0/9/1, the bridge, 5/0/0 and 5/2/0: 5/0/0 adds no alias of its own.
        EXPECT_EQ(iommuRecordCount(), 5u);
    }
}

TEST_F(AmdTest, UnityRangesAreGrantedToTheOwnerButNeverTheRamOfAnotherOs) {
    constexpr u64 kOs0Ram = 0x3C000000;
    MemRange* ram = memRangeNode(kOs0Ram, 0x100000, kOs0, memCopyAccessTemplate(nullptr));
    ASSERT_NE(ram, nullptr);
    MemRange* head = memGetMap();
    ASSERT_EQ(memSplitAround(&head, nodeAt(0x2000000), ram), 0u);
    memSetMap(head);
    iommuFunction();
    addDevice(0, 4, 0, 0x11111022, 0x02000000, kOs2);
    placeBlocks({ivhd(kIvhdTypeLegacy, 0, join({entry4(kIvhdEntryRangeStart, 0), entry4(kIvhdEntryRangeEnd, 0xFF)})),
                 ivmd(kIvmdTypeSelect, amdDeviceId(0, 4, 0), 0, 0x3A000000, 0x10000),
                 ivmd(kIvmdTypeSelect, amdDeviceId(0, 4, 0), 0, kOs0Ram, 0x1000),
                 ivmd(kIvmdTypeSelect, amdDeviceId(0, 5, 0), 0, 0x3B000000, 0x1000)});
    unit.install(kUnit, 0);
    ASSERT_TRUE(iommuDetect());
    ASSERT_EQ(iommuInit(), 0u) << serialText();
    ASSERT_EQ(iommuApplyQuirks(), 0u) << serialText();
    struct Case {
        u64 base;
        u8 access;
    };
    for (const Case& c : {Case{0x3A000000, kMemAccessRead | kMemAccessWrite}, Case{kOs0Ram, 0}, Case{0x3B000000, 0}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.base);
        const MemAccessEntry* e = memFindAccessEntry(memRangeAccessTable(c.base), kOs2);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->access & kMemAccessAll, c.access);
    }
}

// ---- Event log and shutdown ----------------------------------------------------------

TEST_F(AmdTest, EventsAreReportedClearedAndAFaultingAliasLosesBusMastering) {
    struct Case {
        const char* name;
        u32 d1;
        u16 id;
        std::string text;
        bool masterCleared;
    };
    const u16 known = amdDeviceId(0, 4, 0);
    const std::vector<Case> cases = {
        {"read page fault", kAmdEventIoPageFault << 28, known,
         "IOMMU:  read error from device   0/04/0, faulting address 0x00003A00F123.\n"
         "IOMMU: Disabling DMA for device   0/04/0.\n",
         true},
        {"write page fault", kAmdEventIoPageFault << 28 | kAmdEventWrite, known,
         "IOMMU: write error from device   0/04/0, faulting address 0x00003A00F123.\n"
         "IOMMU: Disabling DMA for device   0/04/0.\n",
         true},
        {"system management request", kAmdEventInvalidDeviceRequest << 28 | 3u << 25, known,
         "IOMMU: Invalid Device Request (3) from device   0/04/0, address 0x00003A00F123.\n"
         "       Access to system management address range without permission.\n"
         "       Check IVRS ACPI tables with your hardware vendor.\n"
         "IOMMU: Disabling DMA for device   0/04/0.\n",
         true},
        {"another code from an id nobody uses as alias", 5u << 28, amdDeviceId(0, 7, 0),
         "IOMMU: Fault 5 from device   0/07/0, faulting address 0x00003A00F123.\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        iommuFunction();
        addDevice(0, 4, 0, 0x11111022, 0x02000000, kOs2);
        pci.add(0, 7, 0, 0x11111022, 0x02000000);
        pci.set32(0, 4, 0, 0x04, 0x6);
        pci.set32(0, 7, 0, 0x04, 0x6);
        oneUnit(0, kAmdEfrIaSup);
        ASSERT_EQ(iommuEnable(), 0u);
        AmdIommuUnit* u = first();
        // Entry 511 (the last) holds the event; the walk wraps to 0.
        u->eventIndex = 511;
        const AmdEvent e{{c.id, c.d1, 0x3A00F123, 0}};
        sim().writeBytes(u->eventLog + 511 * 16, &e, sizeof(e));
        unit.set(kAmdRegEventTail, 4, 0);
        unit.set(kAmdRegStatus, 4, kAmdStatusEventLogInt);
        unit.set(kAmdRegControl, 4, unit.control() & ~kAmdCtlEventIntEn);
        sim().clearPortLog();
        EXPECT_EQ(amdIommuInterrupt(u), kHandlerHandled);
        EXPECT_EQ(serialText(), c.text);
        AmdEvent after{};
        sim().readBytes(u->eventLog + 511 * 16, &after, sizeof(after));
        EXPECT_EQ(after.d[1], 0u);
        EXPECT_EQ(u->eventIndex, 0u);
        EXPECT_EQ(unit.get(kAmdRegEventHead, 4), 0u);
        EXPECT_EQ(unit.get(kAmdRegStatus, 4) & kAmdStatusEventLogInt, 0u);
        EXPECT_EQ(unit.control() & kAmdCtlEventIntEn, kAmdCtlEventIntEn);
        const u8 fn = c.id == known ? 4 : 7;
        EXPECT_EQ((pci.read32(0, fn, 0, 0x04) & kPciCommandBusMaster) == 0, c.masterCleared);
    }
}

TEST_F(AmdTest, AnOverflowedLogRestartsAtItsFirstEntryAndAStuckStatusCannotHoldTheCpu) {
    iommuFunction();
    oneUnit(0, kAmdEfrIaSup);
    ASSERT_EQ(iommuEnable(), 0u);
    AmdIommuUnit* u = first();
    u->eventIndex = 7;
    unit.set(kAmdRegEventTail, 4, 7 << 4);
    unit.set(kAmdRegStatus, 4, kAmdStatusEventOverflow);
    unit.writes.clear();
    amdIommuEventLog(u);
    EXPECT_EQ(u->eventIndex, 0u);
    EXPECT_EQ(unit.get(kAmdRegStatus, 4) & kAmdStatusEventOverflow, 0u);
    EXPECT_EQ(unit.get(kAmdRegEventHead, 4), 0u);
    EXPECT_EQ(unit.get(kAmdRegEventTail, 4), 0u);
    EXPECT_EQ(unit.control() & kAmdCtlEventLogEn, kAmdCtlEventLogEn);
    bool off = false;
    for (const RegWrite& w : unit.writes)
        off = off || (w.offset == kAmdRegControl && (w.value & kAmdCtlEventLogEn) == 0);
    EXPECT_TRUE(off);

    // A status register that never clears: the log is walked a bounded number of times.
    unit.stuckStatus = kAmdStatusEventOverflow | kAmdStatusEventLogInt | kAmdStatusEventLogRun;
    unit.statusReads = 0;
    amdIommuEventLog(u);
    EXPECT_LE(unit.statusReads, kAmdEventRounds * (kAmdWaitPolls + 2));
    EXPECT_GT(unit.statusReads, kAmdEventRounds);
}

TEST_F(AmdTest, ShutdownSwitchesEveryLogAndTheUnitOff) {
    iommuFunction();
    oneUnit(0, kAmdEfrPprSup | kAmdEfrIaSup);
    ASSERT_EQ(iommuEnable(), 0u);
    ASSERT_NE(unit.control() & kAmdCtlIommuEn, 0u);
    iommuShutdown();
    EXPECT_EQ(unit.control() & (kAmdCtlIommuEn | kAmdCtlCmdBufEn | kAmdCtlEventLogEn | kAmdCtlEventIntEn |
                                kAmdCtlPprLogEn | kAmdCtlPprEn),
              0u);
    EXPECT_FALSE(amdQueueCommand(first(), amdCmdInvalidateAll()));
}

}  // namespace
