/*
 * Checks how ACPI tables are found in simulated memory: the root pointer and its search through
 * the BIOS areas, lookup by signature through RSDT and XSDT, finders that keep a found table, and
 * the fields read from MCFG and HPET. The fixture places an intact set of tables and takes the
 * RSDP over with useRsdp; tests then damage bytes, search, and compare the returned address and
 * the recorded error. The lookup works from a copy of the RSDP, so changes to it in memory count
 * only after another useRsdp, and found tables stay kept until acpiTablesReset.
 */
#include "firmware/acpi_tables.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/bootinfo.h"
#include "kernel/error.h"
#include "memory/paging.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/platform/acpi_fixture.h"

namespace {

class AcpiTablesTest : public ::testing::Test {
protected:
    // The simulator is reset first because that clears the memory placeFirmware then fills, and
    // useRsdp comes last because it reads the RSDP placed there.
    void SetUp() override {
        sim().reset();
        errReset();
        acpiTablesReset();
        memPagingReset();
        bootInfoRecord(0, 0);
        placeFirmware();
        useRsdp(kRsdpAt);
    }
    void TearDown() override { acpiTablesReset(); }
};

// Compares the first four details with the signature's characters, so a lookup error must name the
// table searched for, not the root that failed. Code 0 means that nothing was recorded and there
// are no details to compare.
void expectLastError(u32 code, const char* signature) {
    ErrRecord r{};
    errCopyLast(&r);
    EXPECT_EQ(r.code, code);
    if (code == 0) return;
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(r.detail[i], static_cast<u8>(signature[i])) << "detail " << i;
}

TEST_F(AcpiTablesTest, RsdpCandidatesNeedSignatureSumAndASaneLength) {
    struct Case {
        const char* name;
        const char* fixture;
        std::function<void(u32)> damage;
        u32 expected;
    };
    const std::vector<Case> cases = {
        {"revision 2 as compiled", "rsdp", [](u32) {}, 0},
        {"revision 0 as compiled", "rsdp_v1", [](u32) {}, 0},
        {"wrong signature", "rsdp",
         [](u32 at) {
             patch<u8>(at + 6, 'X');
             // The sum is made right again, so only the signature can be the reason for the
             // refusal.
             fixRsdpChecksum(at);
         },
         kErrAcpiSignature},
        {"first 20 bytes do not sum to 0", "rsdp", [](u32 at) { patch<u8>(at + 9, 'q'); }, kErrAcpiChecksum},
        // Only the first 20 bytes are checked: a broken extended sum is no reason to refuse.
        {"extended checksum wrong", "rsdp", [](u32 at) { patch<u8>(at + 32, 0x5A); }, 0},
        {"Length beyond the structure", "rsdp", [](u32 at) { patch<u32>(at + 20, 37); }, kErrAcpiChecksum},
        {"Length below 20", "rsdp", [](u32 at) { patch<u32>(at + 20, 19); }, kErrAcpiChecksum},
        {"Length of revision 0 is not looked at", "rsdp_v1", [](u32 at) { patch<u32>(at + 20, 0xFFFFFFFF); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim().reset();
        errReset();
        placeAml(0xE1000, c.fixture);
        c.damage(0xE1000);
        EXPECT_EQ(acpiFindRsdp(0xE1000), c.expected);
        EXPECT_EQ(errGetLast(), c.expected);
    }
    // A candidate whose 20 bytes would reach past 4 GB is not read.
    EXPECT_EQ(acpiFindRsdp(0xFFFFFFF0), kErrAcpiSignature);
}

TEST_F(AcpiTablesTest, BiosSearchFindsTheFirstAcceptedCandidateInsideTheAreas) {
    auto fresh = [] {
        sim().reset();
        errReset();
    };
    // In the EBDA named by the BIOS data area.
    fresh();
    // Segment 0x9FC0 is linear 0x9FC00; the candidate lies 0x40 into the EBDA, on a 16-byte
    // boundary.
    patch<u16>(kBiosEbdaSegmentWord, 0x9FC0);
    placeAml(0x9FC40, "rsdp");
    EXPECT_EQ(acpiSearchRsdp(), 0x9FC40u);

    // A candidate with a bad sum is passed over for a later good one.
    fresh();
    placeAml(0xE0000, "rsdp");
    patch<u8>(0xE0000 + 9, 'q');
    placeAml(0xF0020, "rsdp_v1");
    EXPECT_EQ(acpiSearchRsdp(), 0xF0020u);

    // The last place whose 20 bytes stay below 1 MB is 0xFFFE0; one at 0xFFFF0
    // is outside the areas.
    fresh();
    // 0xFFFF0 + 20 = 0x100004 lies beyond 1 MB, while 0xFFFE0 + 20 = 0xFFFF4 does not.
    placeAml(0xFFFF0, "rsdp_v1");
    EXPECT_EQ(acpiSearchRsdp(), 0u);
    EXPECT_EQ(errGetLast(), kErrSignatureNotFound);
    placeAml(0xFFFE0, "rsdp_v1");
    EXPECT_EQ(acpiSearchRsdp(), 0xFFFE0u);

    // An EBDA segment near the top of the first megabyte is searched only up to 1 MB.
    fresh();
    // The segment starts at 0xFFFF0, so the candidate at 0x100000 is only 16 bytes into it and
    // would be found if the search did not stop at 1 MB.
    patch<u16>(kBiosEbdaSegmentWord, 0xFFFF);
    placeAml(0x100000, "rsdp_v1");
    EXPECT_EQ(acpiSearchRsdp(), 0u);
}

TEST_F(AcpiTablesTest, LookupPrefersTheRsdtAndFallsBackToTheXsdt) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        const char* signature;
        u32 expected;
        u32 error;
    };
    // The HPET table exists twice, at kHpetAt for the RSDT and at kHpetXsdtAt for the XSDT, so the
    // address tells which root was used. patch leaves the checksum wrong, while patchTable
    // corrects it and so damages only the field it writes.
    const std::vector<Case> cases = {
        {"listed by both: from the RSDT", [] {}, "HPET", kHpetAt, 0},
        {"only in the XSDT", [] {}, "TPM2", kTpm2At, 0},
        {"XSDT entry with a high half is passed over", [] {}, "SRAT", 0, kErrAcpiNotListed},
        {"listed nowhere", [] {}, "DSDT", 0, kErrAcpiNotListed},
        {"bad sum in the RSDT's copy: the XSDT's", [] { patch<u8>(kHpetAt + 20, 'x'); }, "HPET", kHpetXsdtAt, 0},
        {"bad sum in both",
         [] {
             patch<u8>(kHpetAt + 20, 'x');
             patch<u8>(kHpetXsdtAt + 20, 'x');
         },
         "HPET", 0, kErrAcpiChecksum},
        {"damaged RSDT", [] { patch<u8>(kRsdtAt + 40, 0x77); }, "HPET", kHpetXsdtAt, 0},
        {"RSDT without its signature", [] { patchTable<u8>(kRsdtAt, 0, 'X'); }, "FACP", kFadtAt, 0},
        {"XSDT without its signature",
         [] {
             // The RSDT has to fail first, or the search would end there and not reach the XSDT.
             patch<u8>(kRsdtAt + 40, 0x77);
             patchTable<u8>(kXsdtAt, 0, 'Y');
         },
         "HPET", 0, kErrAcpiSignature},
        {"XSDT with a bad sum",
         [] {
             patch<u8>(kRsdtAt + 40, 0x77);
             patch<u8>(kXsdtAt + 40, 0x77);
         },
         "HPET", 0, kErrAcpiChecksum},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        placeFirmware();
        errReset();
        c.setup();
        EXPECT_EQ(acpiFindTable(c.signature), c.expected);
        expectLastError(c.error, c.signature);
    }
}

TEST_F(AcpiTablesTest, XsdtIsUsedOnlyFromARevision2RsdpWithTheXsdtBelow4Gb) {
    struct Case {
        const char* name;
        std::function<void()> setup;
    };
    // TPM2 is listed only in the XSDT, so not finding it shows that the XSDT is ignored, while
    // HPET still comes from the RSDT. The XSDT address takes bytes 24 to 31, so a Length of 31 is
    // one byte short of it. Length and address lie behind the 20 summed bytes and need no new
    // checksum; the revision at byte 15 does.
    const std::vector<Case> cases = {
        {"revision 0", [] { placeAml(kRsdpAt, "rsdp_v1"); }},
        {"revision 1",
         [] {
             patch<u8>(kRsdpAt + 15, 1);
             fixRsdpChecksum(kRsdpAt);
         }},
        {"Length 31", [] { patch<u32>(kRsdpAt + 20, 31); }},
        {"XSDT at 4 GB", [] { patch<u64>(kRsdpAt + 24, 0x100000000ull | kXsdtAt); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        placeFirmware();
        c.setup();
        useRsdp(kRsdpAt);
        EXPECT_EQ(acpiFindTable("HPET"), kHpetAt);
        EXPECT_EQ(acpiFindTable("TPM2"), 0u);
        EXPECT_EQ(errGetLast(), kErrAcpiNotListed);
    }
    // Without a root pointer there is nothing to find and nothing to report.
    acpiSetRsdpCopy(nullptr);
    errReset();
    EXPECT_EQ(acpiFindTable("FACP"), 0u);
    EXPECT_EQ(errGetLast(), 0u);
}

TEST_F(AcpiTablesTest, FindersKeepAFoundTableAndSearchAgainForAMissingOne) {
    EXPECT_EQ(acpiFindHpet(), kHpetAt);
    patchTable<u8>(kRsdtAt, 0, 'X');  // any further search would fail
    patchTable<u8>(kXsdtAt, 0, 'X');
    errReset();
    EXPECT_EQ(acpiFindHpet(), kHpetAt);
    EXPECT_EQ(errGetLast(), 0u);

    placeFirmware();
    // Two rounds, since a miss must not be kept: the second search has to report the error again.
    for (int round = 0; round < 2; ++round) {
        errReset();
        EXPECT_EQ(acpiFindDmar(), 0u);
        expectLastError(kErrAcpiNotListed, "DMAR");
    }
    // Found later, once it is there.
    placeBytes(0x7FE8000, buildTable("DMAR", 1, std::vector<u8>(12, 0)));
    // XSDT entries are 8 bytes each and start at 36, so this is the fifth, at 68. Both halves are
    // written, as an entry with a nonzero high half would be passed over.
    patchTable<u32>(kXsdtAt, 36 + 4 * 8, 0x7FE8000);  // takes the place of SRAT's entry
    patchTable<u32>(kXsdtAt, 36 + 4 * 8 + 4, 0);
    EXPECT_EQ(acpiFindDmar(), 0x7FE8000u);
    EXPECT_EQ(acpiFindFadt(), kFadtAt);
    EXPECT_EQ(acpiFindTpm2(), kTpm2At);
    EXPECT_EQ(acpiFindMcfg(), kMcfgAt);
    EXPECT_EQ(acpiFindSrat(), 0u);
    EXPECT_EQ(acpiFindIvrs(), 0u);
    EXPECT_EQ(acpiFindVfct(), 0u);
    EXPECT_EQ(acpiFindSlic(), 0u);
}

// Tables whose lengths cannot be right are refused, never walked.
TEST_F(AcpiTablesTest, MalformedLengthsAreRefused) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        const char* signature;
        u32 expected;
        u32 error;
    };
    const std::vector<Case> cases = {
        {"RSDT Length beyond any table", [] { patch<u32>(kRsdtAt + 4, 0xFFFFFFF0); }, "HPET", kHpetXsdtAt, 0},
        {"RSDT Length below its header", [] { patchTable<u32>(kRsdtAt, 4, 20); }, "HPET", kHpetXsdtAt, 0},
        {"RSDT cut short: its sum fails", [] { patch<u32>(kRsdtAt + 4, 48); }, "HPET", kHpetXsdtAt, 0},
        {"RSDT and XSDT cut below their headers",
         [] {
             patchTable<u32>(kRsdtAt, 4, 35);
             patchTable<u32>(kXsdtAt, 4, 35);
         },
         "HPET", 0, kErrAcpiChecksum},
        {"listed table shorter than a header",
         [] {
             placeBytes(kMcfgAt, buildTable("MCFG", 1, {}));
             patchTable<u32>(kMcfgAt, 4, 8);
         },
         "MCFG", 0, kErrAcpiChecksum},
        {"listed table that would reach past 4 GB",
         [] {
             std::vector<u8> t = buildTable("MCFG", 1, std::vector<u8>(24, 0));
             placeBytes(0xFFFFFF00, t);
             patchTable<u32>(0xFFFFFF00, 4, 0x200);
             // 0xFFFFFF00 + 0x200 passes 4 GB. Both roots must point here, in their fourth
             // entries, or the search would fall back to the intact MCFG.
             patchTable<u32>(kRsdtAt, 36 + 12, 0xFFFFFF00);
             patchTable<u32>(kXsdtAt, 36 + 24, 0xFFFFFF00);
         },
         "MCFG", 0, kErrAcpiChecksum},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        placeFirmware();
        errReset();
        c.setup();
        EXPECT_EQ(acpiFindTable(c.signature), c.expected);
        expectLastError(c.error, c.signature);
    }
}

TEST_F(AcpiTablesTest, McfgAndHpetFields) {
    EXPECT_EQ(acpiMcfgBase(), 0xB0000000ull);
    EXPECT_EQ(acpiMcfgEndBus(), 0x3F);
    EXPECT_EQ(acpiHpetBase(), 0xFED00000u);

    // Two allocations: neither is used, configuration access falls back to the ports.
    acpiTablesReset();
    placeAml(kMcfgAt, "mcfg_two");
    // The reset dropped the kept tables and the root pointer, so the changed table is read only
    // after useRsdp.
    useRsdp(kRsdpAt);
    EXPECT_EQ(acpiMcfgBase(), 0ull);
    EXPECT_EQ(acpiMcfgEndBus(), 0);

    // An HPET table too short for its address, or an HPET above 4 GB, gives no base.
    acpiTablesReset();
    // The address field takes bytes 44 to 51, so a length of 48 cuts off its high half.
    patchTable<u32>(kHpetAt, 4, 48);
    useRsdp(kRsdpAt);
    EXPECT_EQ(acpiHpetBase(), 0u);
    acpiTablesReset();
    placeAml(kHpetAt, "hpet");
    // Sets the high half of the address, which makes it 0x1FED00000.
    patchTable<u32>(kHpetAt, 48, 1);
    useRsdp(kRsdpAt);
    EXPECT_EQ(acpiHpetBase(), 0u);

    // Without tables.
    acpiTablesReset();
    EXPECT_EQ(acpiMcfgBase(), 0ull);
    EXPECT_EQ(acpiHpetBase(), 0u);
}

TEST_F(AcpiTablesTest, ParseRootTablesChecksTheRootAndGoesOnPastAnUnmappableTable) {
    EXPECT_EQ(acpiParseRootTables(), 0u);
    EXPECT_EQ(errGetLast(), 0u);

    // A listed table reaching past 4 GB cannot be mapped: error 2, the walk goes on.
    std::vector<u8> t = buildTable("SSDT", 1, std::vector<u8>(4, 0));
    placeBytes(0xFFFFFF00, t);
    patchTable<u32>(0xFFFFFF00, 4, 0x1000);
    // Only the low half of the first entry changes. The table there would end at 0xFFFFFF00 +
    // 0x1000 = 0x100000F00; the error details below give its address and length.
    patchTable<u32>(kXsdtAt, 36, 0xFFFFFF00);
    EXPECT_EQ(acpiParseRootTables(), 0u);
    ErrRecord r{};
    errCopyLast(&r);
    EXPECT_EQ(r.code, kErrNotEnoughMemory);
    EXPECT_EQ(r.detail[0], 0xFFFFFF00u);
    EXPECT_EQ(r.detail[1], 0x1000u);

    // The XSDT is the root here; without its signature nothing is mapped.
    patchTable<u8>(kXsdtAt, 0, 'Z');
    EXPECT_EQ(acpiParseRootTables(), kErrAcpiSignature);
    // From a revision-0 RSDP the RSDT is the root.
    placeAml(kRsdpAt, "rsdp_v1");
    useRsdp(kRsdpAt);
    // The XSDT still lacks its signature, so success here means that only the RSDT was checked.
    EXPECT_EQ(acpiParseRootTables(), 0u);
    patch<u8>(kRsdtAt + 40, 0x77);
    EXPECT_EQ(acpiParseRootTables(), kErrAcpiChecksum);
}

}  // namespace
