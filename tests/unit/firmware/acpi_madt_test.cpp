/*
 * Starts ACPI from firmware tables laid out in simulated memory and checks what comes out:
 * registry values, the processor, I/O APIC and override lists, recorded errors and port writes.
 * Table bytes are changed first and acpiInit, which reads them, runs after; the port log is
 * cleared after the start so that it holds only the writes of the call under test. The ACPI state
 * is global and a second start without a reset fails, so loops over cases call acpiResetState and
 * placeFirmware for each case.
 */
#include "firmware/acpi_madt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/bootinfo.h"
#include "config/registry.h"
#include "cpu/apic.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/config/boot_fixtures.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/platform/acpi_fixture.h"

namespace {

using Writes = std::vector<std::pair<u16, u32>>;

class AcpiMadtTest : public ::testing::Test {
protected:
    // The tables are only placed here, so a test can still change them before it starts ACPI. With
    // no boot information recorded, the root pointer comes from the BIOS area unless a test
    // supplies a tag.
    void SetUp() override {
        resetKernelLog("", kLogSinkSerial);
        cpuSetTscFrequency(0);
        acpiResetState();
        bootInfoRecord(0, 0);
        regRelease();
        ASSERT_TRUE(regCreate());
        placeFirmware();
    }
    void TearDown() override {
        acpiResetState();
        regRelease();
        cpuSetTscFrequency(0);
    }

    // The read must return 4, the size of the value, so a key that was never written fails here.
    // The preset keeps an untouched value from passing for a published 0.
    static u32 key(const char* name) {
        u32 value = 0xDEADBEEF;
        EXPECT_EQ(regReadDword("/SYSTEM", name, &value), 4u) << name;
        return value;
    }

    // Port writes since the last clear, as {port, value}.
    static Writes portWrites() {
        // Reads are dropped and the order is kept, so comparisons also check the sequence of
        // writes.
        Writes w;
        for (const SimPortAccess& a : sim().portLog())
            if (a.write) w.push_back({a.port, a.value});
        return w;
    }
};

std::vector<u8> cpuIds() {
    std::vector<u8> ids;
    for (u32 i = 0; i < acpiMadtCpuCount(); ++i) ids.push_back(acpiMadtApicIdAt(i));
    return ids;
}

struct IoApicView {
    u32 gsiBase, id, address;
    bool operator==(const IoApicView& o) const { return gsiBase == o.gsiBase && id == o.id && address == o.address; }
};
// Googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// IoApicView.
std::ostream& operator<<(std::ostream& out, const IoApicView& v) {
    return out << "{gsi " << v.gsiBase << " id " << v.id << " at 0x" << std::hex << v.address << std::dec << "}";
}

std::vector<IoApicView> ioApics() {
    std::vector<IoApicView> v;
    const IoApicList* list = acpiMadtIoApicList();
    if (list == nullptr) return v;
    for (u32 i = 0; i < list->count; ++i)
        v.push_back({list->records[i].gsiBase, list->records[i].id, list->records[i].address});
    return v;
}

std::vector<std::vector<u32>> overrides() {
    std::vector<std::vector<u32>> v;
    for (u32 i = 0; i < acpiMadtOverrideCount(); ++i) {
        const MadtOverrideRecord& o = acpiMadtOverrides()[i];
        v.push_back({o.source, o.gsi, o.polarity, o.trigger});
    }
    return v;
}

TEST_F(AcpiMadtTest, InitTakesEverythingFromTheFirmwareTables) {
    ASSERT_EQ(acpiInit(), 0u);
    EXPECT_EQ(errGetLast(), 0u);

    EXPECT_EQ(key("_pm1aEvtBlk"), 0x600u);
    EXPECT_EQ(key("_pmTimerBlk"), 0x608u);
    EXPECT_EQ(acpiGetSciIrq(), 9);

    // Enabled processors only, ascending whatever their MADT order; the
    // x2APIC-only processor (id 6) is not among them.
    EXPECT_EQ(cpuIds(), (std::vector<u8>{0, 2, 3}));
    EXPECT_EQ(acpiMadtApicIdAt(3), kAcpiNoApicId);

    const IoApicList* list = acpiMadtIoApicList();
    ASSERT_NE(list, nullptr);
    // A MADT entry gives an I/O APIC's id, address and GSI base; the version and the input counts
    // are not in it and are still 0.
    EXPECT_EQ(list->totalInputs, 0);
    EXPECT_EQ(ioApics(), (std::vector<IoApicView>{{0, 8, 0xFEC00000}, {24, 9, 0xFEC01000}}));
    EXPECT_EQ(list->records[0].version, 0);
    EXPECT_EQ(list->records[0].inputs, 0);

    // Polarity 1 is active high and 3 active low; trigger 1 is edge and 3 level; 0 means the bus
    // default. So {11, 20, 3, 1} sends IRQ 11 to GSI 20, active low, edge.
    EXPECT_EQ(overrides(), (std::vector<std::vector<u32>>{{0, 2, 0, 0}, {9, 9, 1, 3}, {11, 20, 3, 1}}));

    const AcpiRsdp* copy = acpiGetRsdpCopy();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(memcmp(copy->signature, "RSD PTR ", 8), 0);
    EXPECT_EQ(copy->revision, 2);
    u64 xsdt = copy->xsdtAddress;
    EXPECT_EQ(xsdt, kXsdtAt);

    EXPECT_EQ(acpiFadtIapcBootFlags(), 0x13);
    sim().clearPortLog();
    acpiResetSystem();
    EXPECT_EQ(portWrites(), (Writes{{0xCF9, 0x06}}));

    // A start on top of a finished one is refused until acpiResetState has run.
    EXPECT_EQ(acpiInit(), kErrAcpiStart);
}

TEST_F(AcpiMadtTest, OverrideLookupSetsOnlyTheFlagsTheOverrideDefines) {
    ASSERT_EQ(acpiInit(), 0u);
    struct Case {
        u32 gsi;
        bool found;
        bool activeLow, level;  // expected, from presets true / true
    };
    const Case cases[] = {
        {2, true, true, true},    // IRQ 0 -> GSI 2, bus default: untouched
        {0, false, true, true},   // the source IRQ is not the GSI
        {9, true, false, true},   // active high, level
        {20, true, true, false},  // active low, edge
        {300, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gsi);
        // Both flags are in and out: the lookup overwrites one only if the override defines it,
        // and without an override the caller's values stay.
        bool activeLow = true, level = true;
        EXPECT_EQ(acpiMadtFindOverride(c.gsi, &activeLow, &level), c.found);
        EXPECT_EQ(activeLow, c.activeLow);
        EXPECT_EQ(level, c.level);
    }
    // The same bus-default override with the presets turned round: with true presets alone, a
    // lookup that stored true would pass as well.
    bool activeLow = false, level = false;
    EXPECT_TRUE(acpiMadtFindOverride(2, &activeLow, &level));
    EXPECT_FALSE(activeLow);
    EXPECT_FALSE(level);
}

// The IOMMU looks for its table once, after the root pointer is copied and
// before the MADT's lists exist; without the hook the start is the same.
struct IommuDetectSeen {
    // Static, since the hook is a plain function without a context argument to store its findings
    // in.
    static inline u32 calls = 0;
    static inline bool hadRootCopy = false;
    static inline u32 cpusListed = 0;
    static bool detect() {
        ++calls;
        hadRootCopy = acpiGetRsdpCopy() != nullptr;
        cpusListed = acpiMadtCpuCount();
        return true;
    }
};

TEST_F(AcpiMadtTest, TheIommuLooksForItsTableBetweenTheRootTablesAndTheMadt) {
    const AcpiInitHooks hooks = [] {
        AcpiInitHooks s{};
        s.iommuDetect = IommuDetectSeen::detect;
        return s;
    }();
    acpiSetInitHooks(&hooks);
    IommuDetectSeen::calls = 0;
    ASSERT_EQ(acpiInit(), 0u);
    acpiSetInitHooks(nullptr);
    EXPECT_EQ(IommuDetectSeen::calls, 1u);
    EXPECT_TRUE(IommuDetectSeen::hadRootCopy);
    EXPECT_EQ(IommuDetectSeen::cpusListed, 0u);
    EXPECT_EQ(cpuIds(), (std::vector<u8>{0, 2, 3}));
}

TEST_F(AcpiMadtTest, SwitchedOffAcpiWritesZeroKeysAndFails) {
    ASSERT_NE(regWriteDword("/IRQ", "use_ACPI", 0), -1);
    // At this frequency the wait must take at least 3000 * 1000 ticks; steps of 100000 let the
    // simulated counter cover that in 30 steps.
    cpuSetTscFrequency(1000);
    sim().tscStep = 100000;
    u64 before = sim().tsc;

    EXPECT_EQ(acpiInit(), kErrAcpiStart);
    EXPECT_EQ(key("_pm1aEvtBlk"), 0u);
    EXPECT_EQ(key("_pmTimerBlk"), 0u);
    EXPECT_EQ(acpiGetRsdpCopy(), nullptr);
    EXPECT_EQ(acpiMadtCpuCount(), 0u);
    EXPECT_NE(serialText().find("No use of ACPI because it is switched off in config file.\n"), std::string::npos)
        << serialText();
    EXPECT_GE(sim().tsc - before, 3000u * 1000u);  // the shown level-3 message is waited on
}

TEST_F(AcpiMadtTest, NoRootPointerRecordsError19AndFails) {
    const std::vector<u8> zeros(36, 0);
    placeBytes(kRsdpAt, zeros);
    EXPECT_EQ(acpiInit(), kErrAcpiStart);
    // Looked up in the history, since a later error of the failing start may have become the last
    // one.
    EXPECT_NE(errInHistory(kErrAcpiSignature), 0u);
    EXPECT_EQ(key("_pm1aEvtBlk"), 0u);
    EXPECT_EQ(key("_pmTimerBlk"), 0u);
}

TEST_F(AcpiMadtTest, BootInformationRootPointerComesFirst) {
    // A copy in the new-style tag with its own OEM id; the firmware's RSDP in
    // the BIOS area is not taken.
    std::vector<u8> rsdp = loadAml("rsdp");
    std::memcpy(&rsdp[9], "BOOTLD", 6);
    // Byte 8 is the checksum of the first 20 bytes. It is zeroed before summing, then set to bring
    // the sum to 0 modulo 256: a sum of 0x30 gives 0xD0, and 0 gives 0x100, which the cast cuts to
    // 0. The extended checksum at byte 32 is not checked and stays as it was.
    rsdp[8] = 0;
    u8 sum = 0;
    for (u32 i = 0; i < 20; ++i) sum = static_cast<u8>(sum + rsdp[i]);
    rsdp[8] = static_cast<u8>(0x100 - sum);
    bootMb2({{kMb2TagAcpiNew, rsdp}});
    ASSERT_EQ(acpiInit(), 0u);
    EXPECT_EQ(memcmp(acpiGetRsdpCopy()->oemId, "BOOTLD", 6), 0);
    u64 xsdt = acpiGetRsdpCopy()->xsdtAddress;
    EXPECT_EQ(xsdt, kXsdtAt);

    // An old-style tag holds only the first 20 bytes of a revision-2 RSDP:
    // what lies behind the tag is not taken as Length or XSDT address.
    acpiResetState();
    std::vector<u8> first20(rsdp.begin(), rsdp.begin() + 20);
    u32 tagEnd = kMb2Info + 8 + 8 + 20;  // the tag's padding, where Length would be
    bootMb2({{kMb2TagAcpiOld, first20}});
    // The tag is 8 + 20 = 28 bytes long and padded to 32, so these 4 bytes are padding. 36 is a
    // valid Length: a parser reading past the tag would accept it, and the check for 0 below would
    // fail.
    patch<u32>(tagEnd, 36);
    ASSERT_EQ(acpiInit(), 0u);
    EXPECT_EQ(acpiGetRsdpCopy()->revision, 2);
    u32 length = acpiGetRsdpCopy()->length;
    xsdt = acpiGetRsdpCopy()->xsdtAddress;
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(xsdt, 0u);

    // A tag whose copy fails the check is passed over for the BIOS areas.
    acpiResetState();
    // The checksum is not redone: 'B' (0x42) becoming 'X' (0x58) leaves the sum at 0x16 instead of
    // 0.
    rsdp[9] = 'X';
    bootMb2({{kMb2TagAcpiNew, rsdp}});
    ASSERT_EQ(acpiInit(), 0u);
    EXPECT_EQ(memcmp(acpiGetRsdpCopy()->oemId, "QVTEST", 6), 0);
}

TEST_F(AcpiMadtTest, DuplicateIoApicIdFailsTheStart) {
    placeAml(kMadtAt, "madt_dup_ioapic");
    EXPECT_EQ(acpiInit(), kErrAcpiStart);
    ErrRecord r{};
    errCopyLast(&r);
    EXPECT_EQ(r.code, kErrAcpiStart);
    EXPECT_EQ(r.detail[0], 2u);  // I/O APIC count
    EXPECT_EQ(r.detail[1], 0u);  // the record that has the id
    EXPECT_EQ(r.detail[2], 8u);  // the id
}

TEST_F(AcpiMadtTest, IoSapicEntriesReplaceTheIoApicOfTheirId) {
    placeAml(kMadtAt, "madt_iosapic");
    ASSERT_EQ(acpiInit(), 0u);
    // The unit above 4 GB cannot be reached and is not listed.
    EXPECT_EQ(ioApics(), (std::vector<IoApicView>{{0, 8, 0xFEC00000}, {0x30, 9, 0xFEC20000}}));
}

// Hand-built MADTs: the walk stays inside the table and inside each entry.
std::vector<u8> madtBody(const std::vector<std::vector<u8>>& entries) {
    // The fixed part behind the 36-byte header: the local APIC address 0xFEE00000, low byte first,
    // and the flags. Entries therefore start at offset 44, the least length accepted.
    std::vector<u8> body = {0x00, 0x00, 0xE0, 0xFE, 1, 0, 0, 0};
    for (const auto& e : entries) body.insert(body.end(), e.begin(), e.end());
    return body;
}
// Type 0, length 8; id serves as processor id and APIC id, and flags bit 0 means enabled.
std::vector<u8> cpuEntry(u8 id, u8 flags) { return {0, 8, id, id, flags, 0, 0, 0}; }
std::vector<u8> ioApicEntry(u8 id, u32 address, u32 gsi) {
    std::vector<u8> e = {1, 12, id, 0};
    for (int i = 0; i < 4; ++i) e.push_back(static_cast<u8>(address >> (8 * i)));
    for (int i = 0; i < 4; ++i) e.push_back(static_cast<u8>(gsi >> (8 * i)));
    return e;
}
// Type 2, length 10, bus 0. Flags bits 0 and 1 hold the polarity, bits 2 and 3 the trigger mode.
std::vector<u8> overrideEntry(u8 source, u32 gsi, u16 flags) {
    std::vector<u8> e = {2, 10, 0, source};
    for (int i = 0; i < 4; ++i) e.push_back(static_cast<u8>(gsi >> (8 * i)));
    e.push_back(static_cast<u8>(flags));
    e.push_back(static_cast<u8>(flags >> 8));
    return e;
}

TEST_F(AcpiMadtTest, MalformedMadtEntriesEndOrSkipTheWalk) {
    struct Case {
        const char* name;
        std::vector<u8> table;
        u32 result;
        std::vector<u8> cpus;
        u32 ioApicCount;
        u32 overrideCount;
    };
    std::vector<u8> crossing = cpuEntry(7, 1);
    // The entry has 8 bytes but claims 20, so it would end 12 bytes behind the table.
    crossing[1] = 20;  // runs past the end of the table
    // The length of 6 matches its bytes, so the walk can step over it and still find processor 4.
    std::vector<u8> shortCpu = {0, 6, 5, 5, 1, 0};
    std::vector<u8> madtTooShort = buildTable("APIC", 5, {0, 0, 0xE0, 0xFE});
    // In the first two cases processor 2 stands behind the bad entry, so listing it would show
    // that the walk went on; a length of 0 would never move it forward. GSIs 256 and 300 are left
    // out without failing the start.
    const std::vector<Case> cases = {
        {"zero length ends the walk",
         buildTable("APIC", 5, madtBody({cpuEntry(1, 1), {0, 0, 0, 0, 0, 0, 0, 0}, cpuEntry(2, 1)})),
         0,
         {1},
         0,
         0},
        {"length 1 ends the walk",
         buildTable("APIC", 5, madtBody({cpuEntry(1, 1), {9, 1}, cpuEntry(2, 1)})),
         0,
         {1},
         0,
         0},
        {"an entry crossing the end is not read",
         buildTable("APIC", 5, madtBody({cpuEntry(3, 1), crossing})),
         0,
         {3},
         0,
         0},
        {"an entry shorter than its kind is passed over",
         buildTable("APIC", 5, madtBody({shortCpu, cpuEntry(4, 1)})),
         0,
         {4},
         0,
         0},
        {"GSIs beyond 255 cannot be listed",
         buildTable("APIC", 5,
                    madtBody({cpuEntry(0, 1), ioApicEntry(1, 0xFEC00000, 0), ioApicEntry(2, 0xFEC01000, 256),
                              overrideEntry(0, 2, 0), overrideEntry(4, 300, 0)})),
         0,
         {0},
         1,
         1},
        {"no entries", buildTable("APIC", 5, madtBody({})), 0, {}, 0, 0},
        {"a MADT shorter than 44 bytes is refused", madtTooShort, kErrAcpiStart, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        acpiResetState();
        placeFirmware();
        placeBytes(kMadtAt, c.table);
        // A well-formed enabled entry for processor 9 directly behind the table: a walk that
        // overran the end would list it.
        sim().writeBytes(kMadtAt + static_cast<u32>(c.table.size()), "\x00\x08\x09\x09\x01\x00\x00\x00", 8);
        EXPECT_EQ(acpiInit(), c.result);
        EXPECT_EQ(cpuIds(), c.cpus);
        EXPECT_EQ(ioApics().size(), c.ioApicCount);
        EXPECT_EQ(acpiMadtOverrideCount(), c.overrideCount);
    }
}

TEST_F(AcpiMadtTest, Pm1aEventBlockIsPublishedOnlyWhenUsable) {
    struct Case {
        u32 port;
        u8 length;
        u32 expected;
    };
    // A block is published if its port is nonzero, a multiple of 4 and below 0x10000 and its
    // length is at least 4. Otherwise the key is 0, but the start still succeeds.
    const Case cases[] = {
        {0x600, 4, 0x600}, {0x601, 4, 0},       {0x602, 4, 0},  {0x600, 2, 0},
        {0, 4, 0},         {0xFFFC, 8, 0xFFFC}, {0xFFFF, 4, 0}, {0x10000, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        acpiResetState();
        placeFirmware();
        patchTable<u32>(kFadtAt, offsetof(AcpiFadt, pm1aEvtBlk), c.port);
        patchTable<u8>(kFadtAt, offsetof(AcpiFadt, pm1EvtLen), c.length);
        EXPECT_EQ(acpiInit(), 0u);
        EXPECT_EQ(key("_pm1aEvtBlk"), c.expected);
        EXPECT_EQ(key("_pmTimerBlk"), 0x608u);
    }
}

TEST_F(AcpiMadtTest, FadtFieldsBeyondItsLengthReadAsZero) {
    // Cut to 80 bytes: PM_TMR_BLK (76) is inside, PM1_EVT_LEN (88) is not.
    patchTable<u32>(kFadtAt, 4, 80);
    ASSERT_EQ(acpiInit(), 0u);
    EXPECT_EQ(key("_pmTimerBlk"), 0x608u);
    EXPECT_EQ(key("_pm1aEvtBlk"), 0u);
    sim().clearPortLog();
    // The flags and the reset register, from byte 112 on, are cut off too, and a PM1 length of 0
    // gives no enable register to write.
    acpiResetSystem();
    acpiDisableButtonEvents();
    EXPECT_TRUE(portWrites().empty());
}

TEST_F(AcpiMadtTest, RevisionOneFadtHasNoBootFlagsAndNoResetRegister) {
    placeAml(kFadtAt, "facp_v1");
    ASSERT_EQ(acpiInit(), 0u);
    EXPECT_EQ(key("_pm1aEvtBlk"), 0xB000u);
    EXPECT_EQ(key("_pmTimerBlk"), 0xB008u);
    EXPECT_EQ(acpiFadtIapcBootFlags(), 0);
    sim().clearPortLog();
    acpiResetSystem();
    EXPECT_TRUE(sim().portLog().empty());
}

TEST_F(AcpiMadtTest, ResetRegisterMustBeASupportedIoPort) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        Writes expected;
    };
    const std::vector<Case> cases = {
        {"as compiled", [] {}, {{0xCF9, 6}}},
        {"not supported", [] { patchTable<u32>(kFadtAt, offsetof(AcpiFadt, flags), 0); }, {}},
        {"memory space",
         [] { patchTable<u8>(kFadtAt, offsetof(AcpiFadt, resetReg) + offsetof(AcpiGenericAddress, spaceId), 0); },
         {}},
        {"beyond the port space",
         [] {
             // Cut to 16 bits this would be 0xCF9, the port of the first case, so dropping the
             // high bits would show as a write.
             patchTable<u64>(kFadtAt, offsetof(AcpiFadt, resetReg) + offsetof(AcpiGenericAddress, address), 0x10CF9);
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        acpiResetState();
        placeFirmware();
        c.setup();
        ASSERT_EQ(acpiInit(), 0u);
        sim().clearPortLog();
        acpiResetSystem();
        EXPECT_EQ(portWrites(), c.expected);
    }
}

TEST_F(AcpiMadtTest, ButtonEventsAreDisabledThroughTheEnableHalfOfPm1a) {
    struct Case {
        const char* name;
        u32 port;
        u8 length;
        u64 xPort;
        u16 enables;
        Writes expected;
    };
    // The enables start at half the block's length: 0x600 + 4 / 2 = 0x602, or 0x604 for length 8.
    // Bits 8 and 9 are cleared and the others kept, so 0x0321 is written back as 0x0021; with
    // neither set nothing is written.
    const std::vector<Case> cases = {
        {"both buttons", 0x600, 4, 0, 0x0321, {{0x602, 0x0021}}},
        {"neither enabled", 0x600, 4, 0, 0x0021, {}},
        {"length 8: enables at +4", 0x600, 8, 0, 0x0100, {{0x604, 0}}},
        {"length 2", 0x600, 2, 0, 0x0300, {}},
        {"odd length", 0x600, 5, 0, 0x0300, {}},
        {"from X_PM1a_EVT_BLK", 0, 4, 0x800, 0x0200, {{0x802, 0}}},
        {"reaching past the port space", 0xFFFC, 8, 0, 0x0300, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        acpiResetState();
        placeFirmware();
        patchTable<u32>(kFadtAt, offsetof(AcpiFadt, pm1aEvtBlk), c.port);
        patchTable<u8>(kFadtAt, offsetof(AcpiFadt, pm1EvtLen), c.length);
        // A zero here leaves pm1aEvtBlk as the only source; with port 0 and xPort 0x800 the
        // extended field must be used.
        patchTable<u64>(kFadtAt, offsetof(AcpiFadt, xPm1aEvtBlk) + offsetof(AcpiGenericAddress, address), c.xPort);
        u16 enables = c.enables;
        for (u16 p : {0x602, 0x604, 0x802}) sim().onPortRead(p, [enables](u16, u8) { return enables; });
        ASSERT_EQ(acpiInit(), 0u);
        sim().clearPortLog();
        acpiDisableButtonEvents();
        EXPECT_EQ(portWrites(), c.expected);
    }
}

TEST_F(AcpiMadtTest, ModeSwitchUsesTheSmiCommandPortAndSilencesGpes) {
    ASSERT_EQ(acpiInit(), 0u);
    sim().clearPortLog();
    acpiModeEnable();
    Writes expected = {{0xB2, 0xF1}};
    for (u16 p = 0x628; p <= 0x62F; ++p) expected.push_back({p, 0});
    EXPECT_EQ(portWrites(), expected);

    sim().clearPortLog();
    acpiModeDisable();
    EXPECT_EQ(portWrites(), (Writes{{0xB2, 0xF0}}));

    struct Case {
        const char* name;
        std::function<void()> setup;
        Writes expected;
    };
    // Without a usable command port nothing is written, not even to the GPE enables; 0x100B2 would
    // turn into 0xB2 if its high bits were dropped. A GPE block that does not fit the port space
    // is skipped, but the command still goes out.
    const std::vector<Case> cases = {
        {"no SMI command port", [] { patchTable<u32>(kFadtAt, offsetof(AcpiFadt, smiCmd), 0); }, {}},
        {"SMI command port beyond 0xFFFF", [] { patchTable<u32>(kFadtAt, offsetof(AcpiFadt, smiCmd), 0x100B2); }, {}},
        {"GPE0 reaching past the port space: left alone",
         [] { patchTable<u32>(kFadtAt, offsetof(AcpiFadt, gpe0Blk), 0xFFF8); },
         {{0xB2, 0xF1}}},
        {"GPE1 as well",
         [] {
             patchTable<u32>(kFadtAt, offsetof(AcpiFadt, gpe0Blk), 0);
             // The expected ports follow from the low 16 bits, 0x0640: a 4-byte block has its
             // enables at +2 and +3.
             patchTable<u32>(kFadtAt, offsetof(AcpiFadt, gpe1Blk), 0x12340640);
             patchTable<u8>(kFadtAt, offsetof(AcpiFadt, gpe1BlkLen), 4);
         },
         {{0xB2, 0xF1}, {0x642, 0}, {0x643, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        acpiResetState();
        placeFirmware();
        c.setup();
        // The mode switch needs only the tables, so the root pointer is set directly without
        // running acpiInit.
        useRsdp(kRsdpAt);
        sim().clearPortLog();
        acpiModeEnable();
        EXPECT_EQ(portWrites(), c.expected);
    }
}

}  // namespace
