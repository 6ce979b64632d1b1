// Intel VT-d: the DMAR parse (an iasl-compiled table and hand-made malformed
// ones), the context-entry layout, unit set-up, device mapping, the OS
// switch to translated entries and the fault records, on a register model
// of the remapping unit behind the simulated machine's MMIO hooks.
#include "resources/iommu_vtd.h"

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

constexpr u32 kDmarAt = 0x7FE8000;
constexpr u64 kUnitA = 0xFED90000;  // names its devices
constexpr u64 kUnitB = 0xFED91000;  // catch-all

// CAP: ND 2 (256 domains), SAGAW 3-level, fault records at 0x220 (4 of them).
constexpr u64 kCapFro = 0x22;
// ND 2 means 4 + 2 * 2 = 8 id bits. The width field has bit 1 set, for 3-level tables. The fault
// offset counts 16-byte units, 0x22 * 16 = 0x220, and the record count is stored minus one, so 3
// means four records.
constexpr u64 kCap = 2 | (2ull << 8) | (kCapFro << 24) | (3ull << 40);
// ECAP: IOTLB block at 0x210, pass-through.
constexpr u64 kEcap = (0x21ull << 8) | (1ull << 6);
// Derived from kEcap: 0x21 * 16 = 0x210 is the start of the block, and the IOTLB register follows
// 8 bytes later. This constant and kFaults must be changed together with the capability values, or
// the model would watch the wrong offsets.
constexpr u32 kIotlb = 0x218;
constexpr u32 kFaults = 0x220;

struct RegWrite {
    u32 offset;
    u64 value;
};

// A remapping unit's registers: commands take effect at once unless a test
// holds them; invalidations finish immediately, fault bits clear on a write
// of 1.
struct VtdModel {
    u64 base = 0;
    std::array<u8, 4096> r{};
    std::vector<RegWrite> writes;
    bool rootPointerStuck = false;

    // Copies the register bytes into the low end of a zeroed value, which relies on a
    // little-endian host. The offset is not checked against the 4096 bytes of the array.
    u64 get(u32 at, u8 width) const {
        u64 v = 0;
        std::memcpy(&v, &r[at], width);
        return v;
    }
    // Changes the registers without the side effects of write() and without logging. Tests use it
    // to play the hardware, for example to raise a fault bit that a normal write of 1 would clear.
    void set(u32 at, u8 width, u64 v) { std::memcpy(&r[at], &v, width); }

    // The identity registers go in through set(), so the write log holds just what the driver
    // wrote. The MMIO hooks capture this object by pointer, so it has to stay at its address for
    // as long as the hooks are in use.
    void install(u64 at, u64 cap, u64 ecap, u32 version = 0x10) {
        base = at;
        set(kVtdRegVersion, 4, version);
        set(kVtdRegCap, 8, cap);
        set(kVtdRegEcap, 8, ecap);
        sim().onMmio(
            at, 4096, [this](u64 a, u8 w) { return get(static_cast<u32>(a - base), w); },
            [this](u64 a, u8 w, u64 v) { write(static_cast<u32>(a - base), w, v); });
    }
    // Logging comes before the register's effect, so a command that has no visible result, such as
    // a stuck root pointer, can still be counted.
    void write(u32 at, u8 width, u64 v) {
        writes.push_back({at, v});
        if (at == kVtdRegGlobalCommand) {
            u32 status = static_cast<u32>(get(kVtdRegGlobalStatus, 4));
            // Translation follows the bit in the latest command: a global command written without
            // it switches translation off again. The root pointer status below is different, as it
            // is set once and stays set.
            status = (v & kVtdGcmdTranslation) != 0 ? status | kVtdGcmdTranslation : status & ~kVtdGcmdTranslation;
            if ((v & kVtdGcmdRootPointer) != 0 && !rootPointerStuck) status |= kVtdGcmdRootPointer;
            set(kVtdRegGlobalStatus, 4, status);
        } else if (at == kVtdRegContextCommand || at == kIotlb) {
            set(at, width, v & ~kVtdInvalidateBusy);
        } else if (at == kVtdRegFaultStatus) {
            set(at, 4, get(at, 4) & ~(v & ~static_cast<u64>(kVtdFaultPending)));
        } else if (at >= kFaults && at < kFaults + 64 && at % 16 == 12) {
            set(at, 4, get(at, 4) & ~(v & kVtdFaultBitHigh));
        } else {
            set(at, width, v);
        }
    }
    // Counts the writes to one register that had at least the given bits set; other bits in the
    // value do not matter.
    u32 count(u32 offset, u64 bits) const {
        u32 n = 0;
        for (const RegWrite& w : writes)
            if (w.offset == offset && (w.value & bits) == bits) ++n;
        return n;
    }
    bool translating() const { return (get(kVtdRegGlobalStatus, 4) & kVtdGcmdTranslation) != 0; }
};

// Emits the lowest bytes first, as ACPI tables store numbers: le(0x1234, 2) gives 0x34, 0x12.
std::vector<u8> le(u64 v, u32 bytes) {
    std::vector<u8> out;
    for (u32 i = 0; i < bytes; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
    return out;
}
void append(std::vector<u8>* to, const std::vector<u8>& more) { to->insert(to->end(), more.begin(), more.end()); }

// A scope has a 6-byte header and two bytes, device and function, for each step of the path. Its
// length byte is therefore 6 + 2 * steps: 8 for a direct device, 12 for one behind two bridges.
std::vector<u8> scope(u8 type, u8 bus, const std::vector<std::pair<u8, u8>>& path, u8 id = 0) {
    std::vector<u8> s = {type, static_cast<u8>(6 + 2 * path.size()), 0, 0, id, bus};
    for (const auto& p : path) {
        s.push_back(p.first);
        s.push_back(p.second);
    }
    return s;
}
// The length is left as two zero bytes and filled in at the end, when the fields and scopes have
// been appended, because it covers the whole structure including its 4-byte header.
std::vector<u8> structure(u16 type, const std::vector<u8>& fields, const std::vector<std::vector<u8>>& scopes) {
    std::vector<u8> s = le(type, 2);
    append(&s, {0, 0});
    append(&s, fields);
    for (const auto& sc : scopes) append(&s, sc);
    const u16 length = static_cast<u16>(s.size());
    s[2] = static_cast<u8>(length);
    s[3] = static_cast<u8>(length >> 8);
    return s;
}
// Without scopes this is 16 bytes: 4 of header, 4 of flags and segment, 8 of base address. The
// first scope thus begins at offset 16, which the malformed-length test uses to find its length
// byte.
std::vector<u8> drhd(u8 flags, u64 base, const std::vector<std::vector<u8>>& scopes) {
    std::vector<u8> f = {flags, 0, 0, 0};
    append(&f, le(base, 8));
    return structure(kDmarTypeDrhd, f, scopes);
}
// The limit is the address of the last byte, not one past it, so a 64 KB region at 0x3A000000 ends
// at 0x3A00FFFF.
std::vector<u8> rmrr(u64 base, u64 limit, const std::vector<std::vector<u8>>& scopes) {
    std::vector<u8> f = {0, 0, 0, 0};
    append(&f, le(base, 8));
    append(&f, le(limit, 8));
    return structure(kDmarTypeRmrr, f, scopes);
}
// Twelve bytes of DMAR fields lie between the common ACPI header and the first structure; the
// resize fills the ones not given with zero.
std::vector<u8> dmarBody(const std::vector<std::vector<u8>>& structures) {
    std::vector<u8> body = {0x26, 0};
    body.resize(12, 0);
    for (const auto& s : structures) append(&body, s);
    return body;
}

u32 countScopes(const VtdScope* s) {
    u32 n = 0;
    for (; s != nullptr; s = s->next) ++n;
    return n;
}
u32 countUnits() {
    u32 n = 0;
    for (const VtdUnit* u = intelIommuUnits(); u != nullptr; u = u->next) ++n;
    return n;
}

class VtdTest : public DevTest {
protected:
    VtdModel unitA, unitB;

    void SetUp() override {
        DevTest::SetUp();
        iommuReset();
        // The models are assigned in place because tests call SetUp repeatedly: this empties
        // registers and write log and releases a stuck root pointer, while the objects keep their
        // addresses.
        unitA = VtdModel{};
        unitB = VtdModel{};
        // The list leaves the space from 0x1000000 to 0x2000000 out of both ranges. The unit
        // set-up test expects the root table to be placed there, so moving either boundary breaks
        // its range check.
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
        acpiTablesReset();
        DevTest::TearDown();
    }

    // The table at kDmarAt, listed by the XSDT in SRAT's place.
    void placeDmar(const std::vector<u8>& table) {
        placeBytes(kDmarAt, table);
        patchTable<u32>(kXsdtAt, 36 + 4 * 8, kDmarAt);
        patchTable<u32>(kXsdtAt, 36 + 4 * 8 + 4, 0);
        useRsdp(kRsdpAt);
    }
    void placeUnits(const std::vector<std::vector<u8>>& structures) {
        placeDmar(buildTable("DMAR", 1, dmarBody(structures)));
    }
    // One catch-all unit with the given registers, set up through the front end.
    void oneUnit(u64 cap = kCap, u64 ecap = kEcap) {
        placeUnits({drhd(kDrhdIncludePciAll, kUnitA, {})});
        unitA.install(kUnitA, cap, ecap);
        ASSERT_TRUE(iommuDetect());
        ASSERT_EQ(iommuInit(), 0u) << serialText();
    }
    // Walks the tables in simulated memory the way the unit does. The root entry is picked by bus
    // and the context entry by device * 8 + function, both 16 bytes wide; for 5/3/0 these are
    // offsets 80 and 384. A bus without a present root entry yields an all-zero entry, so callers
    // can treat it like an empty context entry.
    VtdContextEntry contextOf(const VtdUnit* u, u8 bus, u8 device, u8 function) {
        VtdContextEntry e{};
        const u64 root = hwPhysRead64(u->rootTable + bus * 16u);
        if ((root & kVtdPresent) == 0) return e;
        sim().readBytes((root & kVtdAddressMask) + (device * 8u + function) * 16u, &e, sizeof(e));
        return e;
    }
    // Allocates a domain on the first request for an OS, so a call made only to compare can also
    // use up an id.
    u16 domainOf(u32 os) { return iommuDomainOfOs(iommuGetContext(), os); }

    // A PCIe-to-PCI bridge at 0/28/0 to `secondary`, in the fake space and the table.
    PciDevice* expressToPciBridge(u8 secondary) {
        // The bridge has to exist twice: in the fake configuration space, for code that reads
        // registers, and in the device table, for the walk over devices. Secondary and subordinate
        // bus are equal, so exactly one bus lies behind it.
        pci.add(0, 28, 0, 0x12348086, 0x06040000, 0x00010000);
        pci.set8(0, 28, 0, 0x19, secondary);
        pci.set8(0, 28, 0, 0x1A, secondary);
        PciDevice* b = addDevice(0, 28, 0, 0x12348086, 0x06040000);
        b->p2pBridge = 1;
        b->config[0x19] = secondary;
        b->caps[kPciCapExpress] = {1, 0x40};
        b->config[0x42] = 0x70;
        return b;
    }
};

TEST_F(VtdTest, NamedFunctionsBelongToTheirUnitAndEveryOtherOneToTheCatchAll) {
    // The bridge 0/29/0 of the sub-hierarchy scope leads to buses 6 and 7.
    pci.add(0, 29, 0, 0x12348086, 0x06040000, 0x00010000);
    pci.set8(0, 29, 0, 0x19, 6);
    pci.set8(0, 29, 0, 0x1A, 7);
    pci.add(6, 0, 0, 0x11118086, 0x02000000);
    pci.add(7, 1, 2, 0x22228086, 0x02000000);
    placeDmar(loadAml("dmar"));
    ASSERT_TRUE(intelIommuParseDmar());

    ASSERT_EQ(countUnits(), 2u);
    const VtdUnit* named = intelIommuUnits();
    const VtdUnit* catchAll = named->next;
    EXPECT_EQ(named->registerBase, kUnitA);
    EXPECT_EQ(named->includeAll, 0);
    EXPECT_EQ(catchAll->registerBase, kUnitB);
    EXPECT_EQ(catchAll->includeAll, 1);
    EXPECT_EQ(countScopes(named->deviceScope), 4u);
    ASSERT_EQ(countScopes(catchAll->ioApicScope), 1u);
    EXPECT_EQ(catchAll->ioApicScope->enumerationId, 8);
    EXPECT_EQ(countScopes(catchAll->hpetScope), 1u);

    struct Case {
        u8 bus, device, function;
        const VtdUnit* unit;
    };
    // Matching goes down to the function: 0/2/0 is named but 0/2/1 is not. The sub-hierarchy
    // covers functions that were found in configuration space, so 7/1/2 belongs to the named unit
    // while 7/1/0, which this test never adds, falls to the catch-all.
    for (const Case& c : {Case{0, 2, 0, named}, Case{3, 0, 0, named}, Case{6, 0, 0, named}, Case{7, 1, 2, named},
                          Case{0, 2, 1, catchAll}, Case{7, 1, 0, catchAll}, Case{0, 20, 0, catchAll}})
        EXPECT_EQ(intelIommuUnitOf(c.bus, c.device, c.function), c.unit)
            << +c.bus << "/" << +c.device << "/" << +c.function;

    // One reserved region kept (its endpoint only), the one with limit = base reported.
    ASSERT_NE(intelIommuRmrrs(), nullptr);
    EXPECT_EQ(intelIommuRmrrs()->next, nullptr);
    EXPECT_EQ(intelIommuRmrrs()->base, 0x3A000000u);
    EXPECT_EQ(countScopes(intelIommuRmrrs()->devices), 1u);
    EXPECT_EQ(serialText(), "IOMMU: BIOS reports invalid reserved memory entry in ACPI DMAR table.\n");
    // The kept region must also appear in the memory map as a device range of its own, so that it
    // is not treated as ordinary memory.
    const MemRange* region = nodeAt(0x3A000000);
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(region->size, 0x100000u);
    EXPECT_EQ(region->type, kMemTypeDevice);
}

TEST_F(VtdTest, ScopePathsFollowTheSecondaryBusOfEveryBridgeButTheLast) {
    pci.add(0, 28, 0, 0x12348086, 0x06040000, 0x00010000);
    pci.set8(0, 28, 0, 0x19, 4);
    pci.add(4, 1, 0, 0x12348086, 0x06040000, 0x00010000);
    pci.set8(4, 1, 0, 0x19, 9);
    // The walk starts on bus 0: bridge 28/0 leads to bus 4, bridge 1/0 there leads to bus 9, and
    // the last step 0/3 is the device itself, giving 9/0/3. This test adds no function at that
    // place, so the final step is taken from the path alone.
    placeUnits({drhd(0, kUnitA, {scope(kScopeEndpoint, 0, {{28, 0}, {1, 0}, {0, 3}})})});
    ASSERT_TRUE(intelIommuParseDmar());
    ASSERT_EQ(countScopes(intelIommuUnits()->deviceScope), 1u);
    const VtdScope* s = intelIommuUnits()->deviceScope;
    EXPECT_EQ((std::vector<u8>{s->bus, s->device, s->function}), (std::vector<u8>{9, 0, 3}));
}

TEST_F(VtdTest, MalformedLengthsNeverReachPastTheirTables) {
    // The sound structure is 24 bytes long, 16 for the unit and 8 for its one-step scope. The
    // variants below change only length fields, so the rest of the bytes would still parse if a
    // bad length were believed.
    const std::vector<u8> unit = drhd(kDrhdIncludePciAll, kUnitA, {scope(kScopeEndpoint, 0, {{2, 0}})});
    auto withLength = [](std::vector<u8> s, u16 length) {
        s[2] = static_cast<u8>(length);
        s[3] = static_cast<u8>(length >> 8);
        return s;
    };
    struct Case {
        const char* name;
        std::vector<std::vector<u8>> structures;
        u32 units;
        u32 scopesOfFirst;
    };
    std::vector<u8> shortScope = unit;
    // A scope length of 0 would never advance the scope walk. The expected outcome is that the
    // unit is kept without scopes and the walk goes on to the next structure, hence two units.
    shortScope[16 + 1] = 0;  // scope length 0
    std::vector<u8> longScope = unit;
    longScope[16 + 1] = 40;  // runs past its structure
    // A structure length below the 4-byte header or past the table's end stops the walk, because
    // the next structure cannot be located. A length that is merely too small for a unit's fields
    // still tells where the next one starts, so that structure is passed over and the sound unit
    // behind it is found.
    const std::vector<Case> cases = {
        {"a sound unit", {unit}, 1, 1},
        {"structure length 0 ends the walk", {withLength(unit, 0), unit}, 0, 0},
        {"structure length 3 ends the walk", {withLength(unit, 3), unit}, 0, 0},
        {"a unit shorter than its fields is passed over", {withLength(structure(0, {1, 0, 0, 0}, {}), 8), unit}, 1, 1},
        {"structure past the table's end", {unit, withLength(unit, 200)}, 1, 1},
        {"scope length 0", {shortScope, unit}, 2, 0},
        {"scope past its structure", {longScope}, 1, 0},
        {"an unknown structure is skipped", {structure(7, {0, 0, 0, 0}, {}), unit}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> table = buildTable("DMAR", 1, dmarBody(c.structures));
        // Bytes behind the table hold a unit that only a walk past the Length would find.
        placeDmar(table);
        placeBytes(kDmarAt + static_cast<u32>(table.size()), unit);
        // Each parse has to replace the units of the case before, as nothing is reset in this
        // loop. It also reports success when the walk yields no unit at all.
        ASSERT_TRUE(intelIommuParseDmar());
        EXPECT_EQ(countUnits(), c.units);
        if (c.units != 0) EXPECT_EQ(countScopes(intelIommuUnits()->deviceScope), c.scopesOfFirst);
    }
}

TEST_F(VtdTest, ContextEntriesCarryTypeWidthAndTheDomainInBits72To87) {
    struct Case {
        u32 levels;
        u32 domain;
        u64 high;
    };
    // Bits 72 to 87 of the entry are bits 8 to 23 of the high half. The low bits hold the table
    // levels minus 2, so domain 62 with 3 levels is (0x3E << 8) | 1 = 0x3E01.
    for (const Case& c : {Case{3, 1, 0x101}, Case{4, 2, 0x202}, Case{3, 62, 0x3E01}, Case{4, 0xFFFF, 0xFFFF02}}) {
        EXPECT_EQ(vtdContextHigh(c.levels, c.domain), c.high);
        EXPECT_EQ(vtdContextDomain(VtdContextEntry{0, c.high}), c.domain);
    }
    // Pass-through is translation type 2 in bits 2 and 3, which makes 8, plus the present bit: 9.
    // In the line below, the low 12 bits of the pointer are cut off before the present bit goes
    // in, so an unaligned address cannot disturb the type.
    EXPECT_EQ(vtdContextLow(kVtdTranslatePassThrough, 0), 0x9u);
    EXPECT_EQ(vtdContextLow(kVtdTranslateUntranslated, 0x1234567FFFull), 0x1234567001ull);
}

TEST_F(VtdTest, UnitSetUpProgramsTheRootTableAndChoosesTheTableLevels) {
    struct Case {
        const char* name;
        u64 cap;
        u32 version;
        bool stuck;
        u32 result;
        u8 levels;
        u64 base;
    };
    // The levels show how far a failed set-up got. An unusable width or unreachable registers
    // leave 0, while a root pointer that is never confirmed fails after the choice and leaves 3.
    // When a unit offers both widths, the larger one is taken.
    const std::vector<Case> cases = {
        {"3-level", kCap, 0x10, false, 0, 3, kUnitA},
        {"3- and 4-level: 4", kCap | (4ull << 8), 0x10, false, 0, 4, kUnitA},
        {"no usable width", kCap & ~(0x1Full << 8), 0x10, false, kErrIommu, 0, kUnitA},
        {"unreachable registers", kCap, 0xFFFFFFFF, false, kErrIommu, 0, kUnitA},
        {"root pointer never latched", kCap, 0x10, true, kErrIommu, 3, kUnitA},
        {"registers above 4 GB are not reached through their low half", kCap, 0x10, false, kErrIommu, 0,
         0x100000000ull + kUnitA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        placeUnits({drhd(kDrhdIncludePciAll, c.base, {})});
        unitA.writes.clear();
        unitA.rootPointerStuck = c.stuck;
        unitA.install(kUnitA, c.cap, kEcap, c.version);
        ASSERT_TRUE(intelIommuParseDmar());
        IommuOps ops{};
        IommuContext ctx{};
        ops.context = &ctx;
        // Called directly rather than through iommuInit, so the slots it fills and the context it
        // prepares can be inspected here.
        EXPECT_EQ(intelIommuInit(&ops), c.result);
        const VtdUnit* u = intelIommuUnits();
        EXPECT_EQ(u->levels, c.levels);
        // The model sits at the low 32 bits of the high address. A driver that truncated the base
        // would find plausible registers there, so any logged write means it programmed the wrong
        // place.
        if (c.base != kUnitA) EXPECT_TRUE(unitA.writes.empty());
        if (c.result != 0) continue;
        // Derived from the ND field of the capability: 2 to the power of 4 + 2 * 2 is 256.
        EXPECT_EQ(intelIommuDomainLimit(), 256u);
        EXPECT_EQ(ctx.domainOwner[1], kIommuDomainReserved);
        EXPECT_TRUE(ops.enable != nullptr && ops.addDevice != nullptr && ops.addRequester != nullptr &&
                    ops.setupOs != nullptr && ops.pollFaults != nullptr && ops.query != nullptr &&
                    ops.checkBridges == iommuCheckBridges && ops.shutdown == nullptr);
        const u64 root = unitA.get(kVtdRegRootTable, 8);
        EXPECT_EQ(root, u->rootTable);
        // The root pointer register must hold a page-aligned address, and the table has to come
        // from the gap that SetUp left in the memory map.
        EXPECT_TRUE(root >= 0x1000000 && root < 0x2000000 && root % 4096 == 0) << std::hex << root;
        EXPECT_EQ(unitA.count(kVtdRegGlobalCommand, kVtdGcmdRootPointer), 1u);
        const MemRange* registers = nodeAt(kUnitA);
        ASSERT_NE(registers, nullptr);
        EXPECT_EQ(registers->type, kMemTypeDevice);
    }
}

TEST_F(VtdTest, DevicesPassThroughInTheirOwnersDomainAndABridgedBusAddsItsAlias) {
    // Two RMRRs name the network card on bus 0: its owner gets the reserved
    // region, but not the RAM of another OS that the second one points at.
    constexpr u64 kOs2Ram = 0x3C000000;
    MemRange* ram = memRangeNode(kOs2Ram, 0x100000, kOs2, memCopyAccessTemplate(nullptr));
    ASSERT_NE(ram, nullptr);
    MemRange* head = memGetMap();
    // Cuts the RAM of OS 2 out of the unlisted range, so the second RMRR points at memory that
    // already has an owner.
    ASSERT_EQ(memSplitAround(&head, nodeAt(0x2000000), ram), 0u);
    memSetMap(head);
    placeUnits({drhd(kDrhdIncludePciAll, kUnitA, {}),
                rmrr(0x3A000000, 0x3A00FFFF, {scope(kScopeEndpoint, 0, {{4, 0}})}),
                rmrr(kOs2Ram, kOs2Ram + 0xFFF, {scope(kScopeEndpoint, 0, {{4, 0}})})});
    unitA.install(kUnitA, kCap, kEcap);
    ASSERT_TRUE(iommuDetect());
    ASSERT_EQ(iommuInit(), 0u) << serialText();
    addDevice(0, 4, 0, 0x10D38086, 0x02000000, kOs0);
    expressToPciBridge(5);
    addDevice(5, 3, 0, 0x100E8086, 0x02000000, kOs2);
    ASSERT_EQ(iommuApplyQuirks(), 0u) << serialText();

    const VtdUnit* u = intelIommuUnits();
    struct Case {
        u8 bus, device, function;
        u32 domain;
    };
    // The bridge and the alias 5/0/0 share the domain of the device behind them, because a
    // PCIe-to-PCI bridge may send requests under its secondary bus number with device and function
    // 0. Without an entry for 5/0/0 that DMA would be blocked.
    for (const Case& c : {Case{0, 4, 0, domainOf(0)}, Case{5, 3, 0, domainOf(2)}, Case{0, 28, 0, domainOf(2)},
                          Case{5, 0, 0, domainOf(2)}}) {
        SCOPED_TRACE(testing::Message() << +c.bus << "/" << +c.device << "/" << +c.function);
        const VtdContextEntry e = contextOf(u, c.bus, c.device, c.function);
        // Before an OS has its tables, the entries let DMA pass untranslated; the domain and the
        // width are already the final ones.
        EXPECT_EQ(e.low, vtdContextLow(kVtdTranslatePassThrough, 0));
        EXPECT_EQ(e.high, vtdContextHigh(3, c.domain));
        const IommuDeviceRecord* r = iommuFindRecord(0, c.bus, c.device, c.function);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->requested, iommuDomainBit(c.domain));
        EXPECT_EQ(r->unit, u);
    }
    EXPECT_EQ(iommuFindRecord(0, 5, 3, 0)->bridge, iommuFindRecord(0, 0, 28, 0));
    EXPECT_EQ(iommuFindRecord(0, 5, 0, 0)->joinedFor, iommuDomainBit(domainOf(2)));
    EXPECT_EQ(iommuFindRecord(0, 5, 0, 0)->device->owner, kOs2);
    EXPECT_EQ(contextOf(u, 0, 5, 0).low, 0u);  // no entry for a function nobody named
    const MemAccessEntry* access = memFindAccessEntry(memRangeAccessTable(0x3A000000), kOs0);
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(access->access & (kMemAccessRead | kMemAccessWrite), kMemAccessRead | kMemAccessWrite);
    // OS 0 does have an entry in the access table of this RAM, but without any rights. Firmware
    // naming its network card in an RMRR must not open another OS's memory to it.
    const MemAccessEntry* foreign = memFindAccessEntry(memRangeAccessTable(kOs2Ram), kOs0);
    ASSERT_NE(foreign, nullptr);
    EXPECT_EQ(foreign->access & kMemAccessAll, 0);
    EXPECT_TRUE(iommuCheckOsIsolation(2));
}

TEST_F(VtdTest, ADomainIdBeyondTheUnitsDomainCountIsRefused) {
    // ND 0 leaves 4 id bits, so this unit knows 16 domains although the front end hands out ids up
    // to 62.
    oneUnit(kCap & ~kVtdCapNdMask);                 // ND 0: ids 0 to 15
    for (u32 os = 50; os < 64; ++os) domainOf(os);  // ids 2 to 15 taken
    addDevice(0, 4, 0, 0x10D38086, 0x02000000, kOs2);
    errReset();
    EXPECT_EQ(iommuApplyQuirks(), kErrIommu);
    // The front end did give OS 2 the id 16; the unit is what refuses it. The context entry stays
    // empty, since a truncated id would be 0 and mix this device with a different domain.
    EXPECT_EQ(domainOf(2), 16u);
    EXPECT_EQ(contextOf(intelIommuUnits(), 0, 4, 0).low, 0u);
    EXPECT_EQ(intelIommuSetupOs(iommuGetContext(), kOs2, 0x1800000, 3), kErrIommu);
}

TEST_F(VtdTest, AUnitWithoutPassThroughTranslatesOnlyOnceEveryDeviceHasItsOsTables) {
    oneUnit(kCap, kEcap & ~kVtdEcapPassThrough);
    addDevice(0, 4, 0, 0x10D38086, 0x02000000, kOs2);
    addDevice(0, 5, 0, 0x10D38086, 0x02000000, kOs2);
    ASSERT_EQ(iommuApplyQuirks(), 0u);
    VtdUnit* u = intelIommuUnits();
    // Without pass-through a device cannot be let through before its OS has tables, so both
    // devices are counted as blocked.
    EXPECT_EQ(u->blockedCount, 2u);
    // Enabling succeeds but is only noted: switching translation on now would cut off both
    // devices. The write log shows that the command was not even tried.
    ASSERT_EQ(iommuEnable(), 0u);
    EXPECT_FALSE(unitA.translating());
    EXPECT_EQ(unitA.count(kVtdRegGlobalCommand, kVtdGcmdTranslation), 0u);

    constexpr u64 kOsRoot = 0x1800000;
    // A single call covers both devices of the OS. It brings the count of blocked devices to 0,
    // and that is the moment the postponed enable is carried out.
    ASSERT_EQ(iommuSetupOs(kOs2, kOsRoot, 3), 0u);
    EXPECT_EQ(u->blockedCount, 0u);
    EXPECT_TRUE(unitA.translating());
    EXPECT_EQ(u->enablePending, 0);
    for (u8 d : {4, 5}) {
        const VtdContextEntry e = contextOf(u, 0, d, 0);
        EXPECT_EQ(e.low, vtdContextLow(kVtdTranslateUntranslated, kOsRoot));
        EXPECT_EQ(e.high, vtdContextHigh(3, domainOf(2)));
    }
}

TEST_F(VtdTest, AnOsTableWithMoreLevelsIsEnteredBelowItsTop) {
    constexpr u64 kTop = 0x1800000, kNext = 0x1801000;
    struct Case {
        const char* name;
        u64 cap;
        u8 tableLevels;
        u64 entry0;
        u32 result;
        u64 pointer;
    };
    // Replaces the width field, leaving 4 levels as the sole choice; adding the bit to kCap would
    // keep the 3-level width as well.
    const u64 cap4 = (kCap & ~(0x1Full << 8)) | (4ull << 8);
    // A 3-level unit cannot walk a 4-level table from its top, so it is given the table behind
    // entry 0, with the flag bits 0x7 removed from the pointer. An empty entry 0 leaves nothing to
    // point at, and a table with too few levels cannot be extended; both are refused.
    const std::vector<Case> cases = {
        {"4 levels on a 3-level unit", kCap, 4, kNext | 0x7, 0, kNext},
        {"same levels", kCap, 3, 0, 0, kTop},
        {"4 on 4", cap4, 4, 0, 0, kTop},
        {"empty top entry", kCap, 4, 0, kErrIommu, 0},
        {"fewer levels than the unit walks", cap4, 3, 0, kErrIommu, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        oneUnit(c.cap);
        addDevice(0, 4, 0, 0x10D38086, 0x02000000, kOs2);
        ASSERT_EQ(iommuApplyQuirks(), 0u);
        ASSERT_EQ(iommuEnable(), 0u);
        sim().writeBytes(kTop, &c.entry0, 8);
        EXPECT_EQ(iommuSetupOs(kOs2, kTop, c.tableLevels), c.result);
        const VtdContextEntry e = contextOf(intelIommuUnits(), 0, 4, 0);
        // A refused set-up must leave the earlier pass-through entry as it was, not a half-written
        // one.
        EXPECT_EQ(e.low, c.result == 0 ? vtdContextLow(kVtdTranslateUntranslated, c.pointer)
                                       : vtdContextLow(kVtdTranslatePassThrough, 0));
    }
}

TEST_F(VtdTest, FaultRecordsAreReportedClearedAndStopTheDevicesDma) {
    struct Case {
        const char* name;
        u32 reason;
        bool read;
        bool fromInterrupt;
        u32 classCode;
        std::string text;
        bool masterCleared;
    };
    // The message depends on the reason and the DMA stop on the way the fault arrived. Only the
    // interrupt case with a normal reason and a device other than Intel graphics clears the bus
    // master bit; polling reports the fault and leaves the device running.
    const std::vector<Case> cases = {
        {"reason 0x40: cleared without a message", 0x40, true, true, 0x02000000, "", false},
        {"read fault by interrupt", 0x05, true, true, 0x02000000,
         "IOMMU:  read error from device   0/04/0, address 0x00003A00F000, reason 0x05.\n"
         "IOMMU: Disabling DMA for device   0/04/0.\n",
         true},
        {"write fault while polling", 0x06, false, false, 0x02000000,
         "IOMMU: write error from device   0/04/0, address 0x00003A00F000, reason 0x06.\n", false},
        {"Intel graphics: asked once for support, DMA left on", 0x05, false, true, 0x03000000,
         "IOMMU: write error from device   0/04/0, address 0x00003A00F000, reason 0x05.\n"
         "IOMMU: Please contact your technical support representative.\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        oneUnit();
        addDevice(0, 4, 0, 0x10D38086, c.classCode, kOs2);
        pci.set32(0, 4, 0, 0x04, 0x6);  // memory and bus master on
        ASSERT_EQ(iommuApplyQuirks(), 0u);
        // Record 3 (the last) holds the fault; the walk wraps to record 0, which is empty.
        const u32 at = kFaults + 3 * 16;
        // The address is reported by page: the low 12 bits, 0x123, are dropped and the message
        // shows 0x3A00F000.
        unitA.set(at, 8, 0x3A00F123);
        // The source id packs bus, device and function as 8, 5 and 3 bits, so device 4 on bus 0 is
        // 4 << 3 = 0x20.
        unitA.set(at + 8, 4, 0x0020);  // source 0/4/0
        unitA.set(at + 12, 4, kVtdFaultBitHigh | (c.read ? kVtdFaultReadHigh : 0) | c.reason);
        // Placed with set() because a write through the hooks would clear these bits instead of
        // raising them. The index 3 tells the driver at which record to start.
        unitA.set(kVtdRegFaultStatus, 4, kVtdFaultPending | kVtdFaultOverflow | 3u << kVtdFaultIndexShift);
        sim().clearPortLog();
        EXPECT_EQ(intelIommuFault(intelIommuUnits(), c.fromInterrupt), 0u);
        EXPECT_EQ(serialText(), c.text);
        // Both the fault bit of the record and the overflow bit must be acknowledged by writing 1.
        // A fault bit left set would keep the record occupied, and the same fault would be
        // reported again.
        EXPECT_EQ(unitA.get(at + 12, 4) & kVtdFaultBitHigh, 0u);
        EXPECT_EQ(unitA.get(kVtdRegFaultStatus, 4) & kVtdFaultOverflow, 0u);
        EXPECT_EQ((pci.read32(0, 4, 0, 0x04) & kPciCommandBusMaster) == 0, c.masterCleared);
    }
}

TEST_F(VtdTest, LargePagesOnlyWhenEveryUnitHasThem) {
    struct Case {
        u64 capB;
        bool large;
    };
    // Large pages are a property of the whole machine, as an OS's tables may be walked by more
    // than one unit. Unit A has them in both cases, so the answer hangs on unit B.
    for (const Case& c : {Case{kCap | kVtdCap1GbPages, true}, Case{kCap, false}}) {
        SetUp();
        // Asked directly of the vendor code, since the front end has no vendor slots filled at
        // this point; SetUp has dropped the units of the previous case.
        EXPECT_FALSE(intelIommuQuery(kIommuCapPresent));  // no units yet
        placeUnits({drhd(0, kUnitA, {}), drhd(kDrhdIncludePciAll, kUnitB, {})});
        unitA.install(kUnitA, kCap | kVtdCap1GbPages, kEcap);
        unitB.install(kUnitB, c.capB, kEcap);
        ASSERT_TRUE(iommuDetect());
        ASSERT_EQ(iommuInit(), 0u);
        EXPECT_TRUE(iommuQueryCapability(kIommuCapPresent));
        EXPECT_EQ(iommuQueryCapability(kIommuCapLargePages), c.large);
        // An unknown capability number is answered with no, even though the units are working.
        EXPECT_FALSE(iommuQueryCapability(3));
    }
}

}  // namespace
