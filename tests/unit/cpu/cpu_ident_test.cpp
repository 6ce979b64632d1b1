// Processor identification, feature queries and instruction wrappers on the
// simulated machine.
#include "cpu/cpu_ident.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "cpu/cpu_leave.h"
#include "cpu/cpu_power.h"
#include "cpu/descriptors.h"
#include "cpu/interrupts.h"
#include "kernel/control_regs.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/msr.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

// Extended leaves are numbered from this base, and the extended table is indexed by the distance
// from it.
constexpr u32 kExt = kCpuExtendedBase;
constexpr u32 kTsc = kCpuid1EdxTsc;

// Packs the first four characters in memory order, the way CPUID returns text in a register:
// "Genu" becomes 0x756E6547. It reads exactly four bytes, so the caller must pass at least that
// many.
u32 word(const char* text) {
    u32 w = 0;
    std::memcpy(&w, text, 4);
    return w;
}

// Leaf 0 with a 12-character vendor string and the highest standard leaf.
void setVendor(const char* vendor, u32 maxLeaf) {
    // CPUID spreads the vendor text over EBX, EDX, ECX in that order, while CpuidRegs lists ECX
    // before EDX. So "GenuineIntel" puts "ntel" (offset 8) third and "ineI" (offset 4) last.
    sim().setCpuid(0, 0, CpuidRegs{maxLeaf, word(vendor), word(vendor + 8), word(vendor + 4)});
}
// Sets all four registers of subleaf 0 at once, so bits that share a leaf have to be given in one
// call.
void setLeaf(u32 leaf, u32 eax, u32 ebx, u32 ecx, u32 edx) { sim().setCpuid(leaf, 0, CpuidRegs{eax, ebx, ecx, edx}); }

// Reads the table filled by detection, not the simulated CPUID, so a detect or refresh must come
// first. The index is not checked: keep the leaf below kCpuStandardLeafCount.
const CpuLeaf& standard(u32 leaf) { return cpuGetInfoRecord()[leaf]; }
// The subtraction is unsigned: a leaf below kExt would wrap to a huge index, so pass full extended
// leaf numbers up to kCpuExtendedLeafLast.
const CpuLeaf& extended(u32 leaf) { return cpuGetFeatureRecord()[leaf - kExt]; }

ErrRecord lastError() {
    ErrRecord r{};
    errCopyLast(&r);
    return r;
}

// Gives each test a reset machine, an empty error record and no TSC frequency, since all three are
// global and outlive a test. Tests that loop over a table reset the machine again for each row.
class CpuIdentTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        errReset();
        // Zero stands for an unknown frequency; TscConversionsDoNotOverflow expects a conversion
        // to give 0 in that state.
        cpuSetTscFrequency(0);
    }

    // A CPU the hypervisor accepts: given vendor, signature and feature words.
    void acceptableCpu(const char* vendor, u32 signature, u32 ecx1 = 0, u32 edx1 = kTsc, u32 maxLeaf = 0x17,
                       u32 maxExt = kExt + 8) {
        // The defaults matter: kTsc is present because a CPU without it is refused, and the maxima
        // 0x17 and kExt + 8 keep the usual leaves in range. Feature leaves such as kExt + 1 are
        // left to the caller, who may add them before or after this call but before detection.
        setVendor(vendor, maxLeaf);
        setLeaf(1, signature, 0, ecx1, edx1);
        setLeaf(kExt, maxExt, 0, 0, 0);
    }
};

// The vendor match is exact and case-sensitive: "GenuineIntes" differs from a known name in the
// last letter alone, "authenticAMD" in the case of the first. Each row reports long mode and a
// brand text, yet an unknown vendor must show neither.
TEST_F(CpuIdentTest, VendorDecidesLongModeAndBrandString) {
    struct Case {
        const char* vendor;
        u32 code;
    } cases[] = {
        {"GenuineIntel", kCpuVendorIntel}, {"AuthenticAMD", kCpuVendorAmd},   {"CentaurHauls", kCpuVendorCentaur},
        {"GenuineIntes", kCpuVendorOther}, {"authenticAMD", kCpuVendorOther}, {"HygonGenuine", kCpuVendorOther},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vendor);
        sim().reset();
        // kExt + 4 is the lowest extended maximum that still allows a brand string, which spans
        // leaves kExt + 2 to kExt + 4. The last two stay unset, so the text ends after "Some CPU".
        acceptableCpu(c.vendor, 0x000906EA, 0, kTsc, 1, kExt + 4);
        setLeaf(kExt + 1, 0, 0, 0, kCpuidExt1EdxLongMode);
        setLeaf(kExt + 2, word("Some"), word(" CPU"), 0, 0);
        ASSERT_EQ(cpuInitIdentify(), 0u);
        EXPECT_EQ(cpuGetVendor(), c.code);
        EXPECT_EQ(cpuHasLongMode(), c.code != kCpuVendorOther);
        EXPECT_STREQ(cpuGetBrandString(), c.code != kCpuVendorOther ? "Some CPU" : "");
    }
}

// A recognised vendor is kept, while "other" is worked out again from the stored leaf 0. That is
// why the first refresh turns the answer into Intel and the second, with AMD's name in the leaf,
// no longer changes it.
TEST_F(CpuIdentTest, KnownVendorIsCachedUnknownIsComparedAgain) {
    acceptableCpu("VendorWhoKno", 0x000906EA);
    ASSERT_EQ(cpuDetect(), 0u);
    EXPECT_EQ(cpuGetVendor(), kCpuVendorOther);
    setVendor("GenuineIntel", 0x17);
    // Changing the simulated CPUID is not enough: the comparison uses the stored leaf, so it has
    // to be refreshed first.
    cpuRefreshCpuidLeaf(0);
    EXPECT_EQ(cpuGetVendor(), kCpuVendorIntel);
    setVendor("AuthenticAMD", 0x17);
    cpuRefreshCpuidLeaf(0);
    EXPECT_EQ(cpuGetVendor(), kCpuVendorIntel);
}

// The signature holds stepping in bits 0-3, model in 4-7, family in 8-11, extended model in 16-19
// and extended family in 20-27. For 0x00120F43 on Intel, family is 0xF + 1 = 0x10 and model is 2
// << 4 | 4 = 0x24. On AMD both extensions count from base family 15, and the Centaur and unknown
// rows ignore them altogether.
TEST_F(CpuIdentTest, FamilyModelSteppingPerVendor) {
    struct Case {
        const char* vendor;
        u32 signature;
        u32 family, model, stepping;
    } cases[] = {
        {"GenuineIntel", 0x000906EA, 6, 0x9E, 0xA},   // family 6 adds the extended model
        {"GenuineIntel", 0x00F106A5, 6, 0x1A, 5},     // extended family ignored below 15
        {"GenuineIntel", 0x00120F43, 0x10, 0x24, 3},  // family 15 adds both
        {"GenuineIntel", 0x00000F29, 15, 2, 9},
        {"GenuineIntel", 0x00010543, 5, 4, 3},  // extended model only for 6 and 15
        {"AuthenticAMD", 0x00800F12, 0x17, 0x01, 2},
        {"AuthenticAMD", 0x00610F31, 0x15, 0x13, 1},  // extended model ORed in
        {"AuthenticAMD", 0x00010662, 6, 6, 2},        // base family 6 stays plain
        {"CentaurHauls", 0x001106F2, 6, 0xF, 2},
        {"SomethingNew", 0x00A906EA, 6, 0xE, 0xA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.vendor << " " << std::hex << c.signature);
        sim().reset();
        acceptableCpu(c.vendor, c.signature);
        ASSERT_EQ(cpuDetect(), 0u);
        EXPECT_EQ(cpuGetFamily(), c.family);
        EXPECT_EQ(cpuGetModel(), c.model);
        EXPECT_EQ(cpuGetStepping(), c.stepping);
    }
}

// The meaning of the five details depends on the reason for refusal. A hypervisor gives the
// highest leaf, the first vendor word, the signature and leaf 1 ECX; the other two give the three
// vendor words, then signature and leaf 1 EDX.
TEST_F(CpuIdentTest, RefusedProcessorsRecordError32WithDetails) {
    // The vendor words in reading order, which is EBX, EDX, ECX, as the error details list them.
    const u32 g = word("Genu"), i = word("ineI"), n = word("ntel");
    struct Case {
        const char* what;
        u32 maxLeaf, ecx1, edx1;
        u32 detail[5];
    } cases[] = {
        {"hypervisor",
         0x16,
         kCpuid1EcxHypervisor | kCpuid1EcxVmx,
         kTsc,
         {0x16, g, 0x000906EA, kCpuid1EcxHypervisor | kCpuid1EcxVmx, 0}},
        {"no standard leaves", 0, 0, kTsc, {g, i, n, 0, 0}},
        {"no TSC", 0x16, 0, kCpuid1EdxPae, {g, i, n, 0x000906EA, kCpuid1EdxPae}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim().reset();
        // Clears the error as well as the machine; otherwise a row that recorded nothing could
        // pass on the previous row's record.
        errReset();
        // With a highest leaf of 0, leaf 1 still holds the signature and kTsc here, but it lies
        // beyond the reported maximum, so the record must show 0 for both.
        acceptableCpu("GenuineIntel", 0x000906EA, c.ecx1, c.edx1, c.maxLeaf);
        // Reported in each row so that the long-mode check below means something: a false answer
        // then shows that the leaf was not taken in, not that the bit was missing.
        setLeaf(kExt + 1, 0, 0, 0, kCpuidExt1EdxLongMode);
        EXPECT_EQ(cpuInit(), kErrCpuNotSupported);
        ErrRecord r = lastError();
        EXPECT_EQ(r.code, kErrCpuNotSupported);
        for (u32 d = 0; d < 5; ++d) EXPECT_EQ(r.detail[d], c.detail[d]) << "detail " << d + 1;
        // Under a hypervisor the refusal comes before the extended leaves.
        if (c.ecx1 & kCpuid1EcxHypervisor) EXPECT_FALSE(cpuHasLongMode());
    }
}

// Two limits apply to each table, the maximum the CPU reports and the table's own size, and the
// lower one wins. A CPU reporting 0x20 still has its standard leaves stored up to 0x17 and its
// extended ones up to kExt + 0x1E.
TEST_F(CpuIdentTest, LeafTablesStopAtReportedMaximumAndTheirCaps) {
    struct Case {
        u32 maxLeaf, maxExt;
        u32 lastStandard;  // highest standard leaf stored
        u32 lastExtended;  // highest extended leaf stored, 0 for none
    } cases[] = {
        {5, kExt + 4, 5, kExt + 4},
        {0x20, kExt + 0x20, 0x17, kExt + 0x1E},
        {0x17, 0x00000017, 0x17, 0},  // no extended leaves: the entry is cleared
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.maxLeaf << " " << c.maxExt);
        sim().reset();
        acceptableCpu("GenuineIntel", 0x000906EA, 0, kTsc, c.maxLeaf, c.maxExt);
        // Fills leaves beyond the reported maximum too, each with a value that names it, so a leaf
        // stored by mistake or in the wrong slot shows up. Leaves 0 and 1 are skipped because
        // acceptableCpu has set them.
        for (u32 l = 2; l <= 0x20; ++l) setLeaf(l, 0x100 + l, 0, 0, 0);
        for (u32 l = kExt + 1; l <= kExt + 0x20; ++l) setLeaf(l, l, 0, 0, 0);
        ASSERT_EQ(cpuDetect(), 0u);
        // Entries past the last stored leaf must read zero. With a maximum of 5, leaf 5 gives
        // 0x105 and leaf 6 gives 0 although the machine would answer 0x106.
        for (u32 l = 2; l < kCpuStandardLeafCount; ++l)
            EXPECT_EQ(standard(l).eax, l <= c.lastStandard ? 0x100 + l : 0) << l;
        // The first extended entry keeps the maximum as reported, for instance kExt + 0x20, even
        // though storing stops at kExt + 0x1E. A reply below kExt, such as 0x17, means there are
        // no extended leaves, and the entry becomes zero.
        EXPECT_EQ(extended(kExt).eax, c.lastExtended == 0 ? 0 : c.maxExt);
        for (u32 l = kExt + 1; l <= kCpuExtendedLeafLast; ++l)
            EXPECT_EQ(extended(l).eax, l <= c.lastExtended ? l : 0) << l;
    }
}

// A refresh obeys the maxima found at detection, here 0x10 and kExt + 8. Leaf 0x11 has a slot in
// the table but is above the maximum, so it is rejected just like 0x40000000, which belongs to
// neither range.
TEST_F(CpuIdentTest, RefreshStoresOnlyLeavesInsideTheTables) {
    acceptableCpu("GenuineIntel", 0x000906EA, 0, kTsc, 0x10, kExt + 8);
    ASSERT_EQ(cpuDetect(), 0u);
    struct Case {
        u32 leaf;
        bool stored;
    } cases[] = {{6, true},        {0x10, true},      {0x11, false},        {0x18, false},
                 {kExt + 8, true}, {kExt + 9, false}, {kExt + 0x1F, false}, {0x40000000, false}};
    for (const Case& c : cases) {
        // Set after detection, so 0xABC can reach the table through the refresh alone. The refresh
        // returns the new EAX, or 0 for a leaf it does not store.
        setLeaf(c.leaf, 0xABC, 0xDEF, 1, 2);
        EXPECT_EQ(cpuRefreshCpuidLeaf(c.leaf), c.stored ? 0xABCu : 0u) << std::hex << c.leaf;
    }
    EXPECT_EQ(standard(6).ebx, 0xDEFu);
    EXPECT_EQ(standard(0x11).ebx, 0u);
    EXPECT_EQ(extended(kExt + 8).ebx, 0xDEFu);
    EXPECT_EQ(extended(kExt + 9).ebx, 0u);
}

// The brand string is returned as the CPU gives it, with leading, repeated and trailing blanks;
// tidying happens in the identity printout.
TEST_F(CpuIdentTest, BrandStringNeedsLeaf80000004) {
    const char text[49] = "  Genuine CPU  Model 9   @ 3.00GHz              ";
    u32 words[12];
    // 48 characters fill the twelve registers of three leaves exactly, so the terminator of the
    // 49-byte array is left out.
    std::memcpy(words, text, 48);
    // The leaves hold the text in both passes. With the maximum at kExt + 3 the last third is out
    // of range, and the result is an empty string rather than the first 32 characters.
    for (u32 maxExt : {kExt + 4, kExt + 3}) {
        sim().reset();
        acceptableCpu("GenuineIntel", 0x000906EA, 0, kTsc, 0x17, maxExt);
        for (u32 l = 0; l < 3; ++l)
            setLeaf(kExt + 2 + l, words[4 * l], words[4 * l + 1], words[4 * l + 2], words[4 * l + 3]);
        ASSERT_EQ(cpuInitIdentify(), 0u);
        EXPECT_STREQ(cpuGetBrandString(), maxExt == kExt + 4 ? text : "");
    }
}

// One simulated CPU, followed by the answers expected of it: the feature words and MSR values come
// first, then the booleans in the order the queries are made, then the limit on virtual CPUs.
struct VirtCase {
    const char* what;
    const char* vendor;
    u32 ecx1, ecxExt1, edxExtA;
    // False leaves the VMX capability MSRs undefined, so reading them faults; the queries must
    // turn that into "not available".
    bool msrs;
    u64 ctls, ctls2, eptCap;
    bool vmx, secondary, unrestricted, ept, pages2M, pages1G, svm, npt;
    u32 limit;
};

constexpr u32 kVmx = kCpuid1EcxVmx;
constexpr u32 kSvm = kCpuidExt1EcxSvm;
// Gate for the second control word: where this bit is missing from the first, nothing in kCtls2All
// counts.
constexpr u64 kSec = kVmxProcbasedSecondaryControls;
constexpr u64 kCtls2All = kVmxProcbased2Ept | kVmxProcbased2UnrestrictedGuest;
// The EPT abilities a usable CPU has in this table. Rows that drop the 4-level walk or write-back
// expect EPT to be refused although the control bit offers it.
constexpr u64 kEptGood = kVmxEptWalk4 | kVmxEptUncached | kVmxEptWriteBack;

// The answers build on each other: VMX needs the right vendor and the CPUID bit, secondary
// controls need VMX, and EPT and unrestricted guest each need secondary controls. SVM and nested
// paging form the matching AMD chain. The limit is 255 with EPT or nested paging and 8 otherwise;
// unrestricted guest alone does not raise it.
TEST_F(CpuIdentTest, VirtualizationQueries) {
    const VirtCase cases[] = {
        {"VMX with EPT", "GenuineIntel", kVmx, 0, 0, true, kSec, kCtls2All, kEptGood | kVmxEptPages2M | kVmxEptPages1G,
         true, true, true, true, true, true, false, false, 255},
        {"EPT with 2 MB pages only", "GenuineIntel", kVmx, 0, 0, true, kSec, kVmxProcbased2Ept,
         kEptGood | kVmxEptPages2M, true, true, false, true, true, false, false, false, 255},
        {"VMX without EPT", "GenuineIntel", kVmx, 0, 0, true, kSec, kVmxProcbased2UnrestrictedGuest, kEptGood, true,
         true, true, false, false, false, false, false, 8},
        {"EPT without write-back", "GenuineIntel", kVmx, 0, 0, true, kSec, kCtls2All, kVmxEptWalk4 | kVmxEptUncached,
         true, true, true, false, false, false, false, false, 8},
        {"EPT without 4-level walk", "GenuineIntel", kVmx, 0, 0, true, kSec, kCtls2All,
         kVmxEptUncached | kVmxEptWriteBack, true, true, true, false, false, false, false, false, 8},
        {"no secondary controls", "GenuineIntel", kVmx, 0, 0, true, kSec >> 1, kCtls2All, kEptGood, true, false, false,
         false, false, false, false, false, 8},
        {"VMX capability MSRs missing", "GenuineIntel", kVmx, 0, 0, false, 0, 0, 0, true, false, false, false, false,
         false, false, false, 8},
        {"Centaur VMX", "CentaurHauls", kVmx, 0, 0, true, kSec, kCtls2All, kEptGood, true, true, true, true, false,
         false, false, false, 255},
        {"VMX bit on AMD", "AuthenticAMD", kVmx, 0, 0, true, kSec, kCtls2All, kEptGood, false, false, false, false,
         false, false, false, false, 8},
        {"SVM with nested paging", "AuthenticAMD", 0, kSvm, kCpuidExtAEdxNestedPaging, false, 0, 0, 0, false, false,
         false, false, false, false, true, true, 255},
        {"SVM without nested paging", "AuthenticAMD", 0, kSvm, 0, false, 0, 0, 0, false, false, false, false, false,
         false, true, false, 8},
        {"SVM bit on Intel", "GenuineIntel", 0, kSvm, kCpuidExtAEdxNestedPaging, false, 0, 0, 0, false, false, false,
         false, false, false, false, false, 8},
    };
    for (const VirtCase& c : cases) {
        SCOPED_TRACE(c.what);
        sim().reset();
        // The maximum reaches kExt + 0xA because the nested paging bit is read from that leaf; the
        // default of kExt + 8 would hide it.
        acceptableCpu(c.vendor, 0x000906EA, c.ecx1, kTsc, 0x17, kExt + 0xA);
        setLeaf(kExt + 1, 0, 0, c.ecxExt1, 0);
        setLeaf(kExt + 0xA, 0, 0, 0, c.edxExtA);
        if (c.msrs) {
            sim().setMsr(kMsrVmxProcbasedCtls, c.ctls);
            sim().setMsr(kMsrVmxProcbasedCtls2, c.ctls2);
            sim().setMsr(kMsrVmxEptVpidCap, c.eptCap);
        }
        ASSERT_EQ(cpuDetect(), 0u);
        EXPECT_EQ(cpuHasVmx(), c.vmx);
        EXPECT_EQ(cpuHasVmxSecondaryControls(), c.secondary);
        EXPECT_EQ(cpuHasUnrestrictedGuest(), c.unrestricted);
        // Preset to the opposite of the expected values, so both flags must really be written.
        // This holds for a false result as well: without EPT they have to come back false, not
        // untouched.
        bool p2 = !c.pages2M, p1 = !c.pages1G;
        EXPECT_EQ(cpuGetEptCapabilities(&p2, &p1), c.ept);
        EXPECT_EQ(p2, c.pages2M);
        EXPECT_EQ(p1, c.pages1G);
        EXPECT_EQ(cpuHasSvm(), c.svm);
        EXPECT_EQ(cpuHasNestedPaging(), c.npt);
        EXPECT_EQ(cpuGetVirtualCpuLimit(), c.limit);
    }
}

// Virtualization answers are worked out once and then kept, so MSRs that change later do not alter
// them.
TEST_F(CpuIdentTest, VirtualizationAnswersAreKeptFromTheFirstCall) {
    acceptableCpu("GenuineIntel", 0x000906EA, kVmx);
    sim().setMsr(kMsrVmxProcbasedCtls, kSec);
    sim().setMsr(kMsrVmxProcbasedCtls2, kCtls2All);
    sim().setMsr(kMsrVmxEptVpidCap, kEptGood);
    ASSERT_EQ(cpuDetect(), 0u);
    // This first query settles more than the limit: the MSRs are zeroed right after it, yet EPT
    // and unrestricted guest are still reported.
    EXPECT_EQ(cpuGetVirtualCpuLimit(), 255u);
    sim().setMsr(kMsrVmxEptVpidCap, 0);
    sim().setMsr(kMsrVmxProcbasedCtls, 0);
    // Both output pointers may be null when the caller wants the yes or no alone.
    EXPECT_TRUE(cpuGetEptCapabilities(nullptr, nullptr));
    EXPECT_TRUE(cpuHasUnrestrictedGuest());
}

// The same bits give different answers by vendor: Intel may have all four features, AMD reports L3
// allocation alone, Centaur none. Allocation needs its leaf 7 bit as well as the one in leaf 0x10.
// An invariant TSC needs the bit in kExt + 7 and a nonzero EBX in leaf 0x15, which is why the "L2
// only" row and the row with highest leaf 6 lack it.
TEST_F(CpuIdentTest, CacheAndTscFeatureQueries) {
    struct Case {
        const char* what;
        const char* vendor;
        u32 maxLeaf, ebx7, edxF, ebx10, ebx15, edxExt7;
        bool cmt, l3, l2, invariantTsc;
    } cases[] = {
        {"Intel, everything", "GenuineIntel", 0x16, kCpuid7EbxCacheMonitoring | kCpuid7EbxCacheAllocation,
         kCpuidFEdxL3Monitoring, kCpuid10EbxL3Allocation | kCpuid10EbxL2Allocation, 2, kCpuidExt7EdxInvariantTsc, true,
         true, true, true},
        {"AMD, everything", "AuthenticAMD", 0x16, kCpuid7EbxCacheMonitoring | kCpuid7EbxCacheAllocation,
         kCpuidFEdxL3Monitoring, kCpuid10EbxL3Allocation | kCpuid10EbxL2Allocation, 2, kCpuidExt7EdxInvariantTsc, false,
         true, false, false},
        {"Intel, L2 only", "GenuineIntel", 0x16, kCpuid7EbxCacheAllocation, 0, kCpuid10EbxL2Allocation, 0,
         kCpuidExt7EdxInvariantTsc, false, false, true, false},
        {"Intel, allocation not in leaf 7", "GenuineIntel", 0x16, kCpuid7EbxCacheMonitoring, kCpuidFEdxL3Monitoring,
         kCpuid10EbxL3Allocation | kCpuid10EbxL2Allocation, 2, 0, true, false, false, false},
        {"Intel, highest leaf 6", "GenuineIntel", 6, kCpuid7EbxCacheMonitoring | kCpuid7EbxCacheAllocation,
         kCpuidFEdxL3Monitoring, kCpuid10EbxL3Allocation | kCpuid10EbxL2Allocation, 2, kCpuidExt7EdxInvariantTsc, false,
         false, false, false},
        {"Centaur", "CentaurHauls", 0x16, kCpuid7EbxCacheMonitoring | kCpuid7EbxCacheAllocation, kCpuidFEdxL3Monitoring,
         kCpuid10EbxL3Allocation | kCpuid10EbxL2Allocation, 2, kCpuidExt7EdxInvariantTsc, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim().reset();
        acceptableCpu(c.vendor, 0x000906EA, 0, kTsc, c.maxLeaf);
        // These leaves are filled even where the highest leaf is 6, so in that row the reported
        // maximum is what hides them.
        setLeaf(7, 0, c.ebx7, 0, 0);
        setLeaf(0xF, 0, 0, 0, c.edxF);
        setLeaf(0x10, 0, c.ebx10, 0, 0);
        setLeaf(0x15, 2, c.ebx15, 0, 0);
        setLeaf(kExt + 7, 0, 0, 0, c.edxExt7);
        ASSERT_EQ(cpuDetect(), 0u);
        EXPECT_EQ(cpuHasCacheMonitoring(), c.cmt);
        EXPECT_EQ(cpuHasL3Cat(), c.l3);
        EXPECT_EQ(cpuHasL2Cat(), c.l2);
        EXPECT_EQ(cpuHasInvariantTsc(), c.invariantTsc);
    }
}

// The lookups use vendor, decoded family and model together. Signature 0x000206A7 is 6/0x2A on
// Intel and has an entry, while the same number on Centaur decodes without the extended model and
// matches nothing. The stepping differs between rows but is no part of the key.
TEST_F(CpuIdentTest, ModelTables) {
    struct Case {
        const char* vendor;
        u32 signature;
        u32 quirk;
        bool erratum, throttle;
        u8 event, mask;
    } cases[] = {
        {"GenuineIntel", 0x000206A7, 0x34, false, true, 0xF0, 0x80},  // 6/0x2A
        {"GenuineIntel", 0x00010676, 0, false, true, 0x21, 0xC0},     // 6/0x17
        {"GenuineIntel", 0x00030673, 0x34, false, true, 0x2E, 0x41},  // 6/0x37
        {"GenuineIntel", 0x000906EA, 0x34, false, true, 0x2E, 0x4F},  // 6/0x9E
        {"GenuineIntel", 0x000806C1, 0, false, true, 0x2E, 0x4F},     // 6/0x8C
        {"GenuineIntel", 0x00050654, 0x34, false, false, 0, 0},       // 6/0x55
        {"GenuineIntel", 0x00000F2A, 0, false, false, 0, 0},          // 15/0x2: model 0x2A only in family 6
        {"CentaurHauls", 0x000206A7, 0, false, false, 0, 0},
        {"AuthenticAMD", 0x00800F12, 0, true, true, 0x43, 0x1F},   // 0x17/0x01
        {"AuthenticAMD", 0x00830F70, 0, true, false, 0, 0},        // 0x17/0x37
        {"AuthenticAMD", 0x00870F10, 0, true, true, 0x43, 0x1F},   // 0x17/0x71
        {"AuthenticAMD", 0x00630F01, 0, false, true, 0x43, 0x1F},  // 0x15/0x30
        {"AuthenticAMD", 0x00660F01, 0, true, true, 0x43, 0x1F},   // 0x15/0x60
        {"AuthenticAMD", 0x00700F01, 0, true, true, 0x43, 0x1F},   // 0x16/0x00
        {"AuthenticAMD", 0x00830F10, 0, false, false, 0, 0},       // 0x17/0x31
        {"AuthenticAMD", 0x000006A7, 0, false, false, 0, 0},       // 6/0xA, not Intel
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.vendor << " " << std::hex << c.signature);
        sim().reset();
        acceptableCpu(c.vendor, c.signature);
        ASSERT_EQ(cpuDetect(), 0u);
        EXPECT_EQ(cpuGetModelQuirk(), c.quirk);
        EXPECT_EQ(cpuIsAmdErratumModel(), c.erratum);
        // 0xEE is not an expected value in any row, so it shows whether the outputs were written.
        // On failure they must stay as they were, unlike those of cpuGetEptCapabilities, which are
        // cleared.
        u8 event = 0xEE, mask = 0xEE;
        EXPECT_EQ(cpuGetThrottleEvent(&event, &mask), c.throttle);
        EXPECT_EQ(event, c.throttle ? c.event : 0xEE);
        EXPECT_EQ(mask, c.throttle ? c.mask : 0xEE);
        EXPECT_EQ(cpuGetThrottleEvent(nullptr, nullptr), c.throttle);
    }
}

// Execute-disable is switched back on by clearing a MISC_ENABLE bit, but just on an Intel CPU with
// PAE that has leaf kExt + 1 and does not report the feature there. If it is reported already, the
// MSR is read and kept but not changed; in the other rows the kept value is 0.
TEST_F(CpuIdentTest, MiscEnableAndExecuteDisable) {
    constexpr u32 kPae = kCpuid1EdxPae;
    constexpr u64 kXd = kMiscEnableXdDisable;
    // Unrelated bits that have to survive when the disable bit is cleared.
    constexpr u64 kOther = 1ull << 16 | 1;
    struct Case {
        const char* what;
        const char* vendor;
        u32 edx1, maxExt, edxExt1;
        u64 msrBefore;
        u64 msrAfter, kept;
    } cases[] = {
        {"XD hidden by firmware", "GenuineIntel", kTsc | kPae, kExt + 8, 0, kXd | kOther, kOther, kOther},
        {"XD reported", "GenuineIntel", kTsc | kPae, kExt + 8, kCpuidExt1EdxNoExecute, kXd | kOther, kXd | kOther,
         kXd | kOther},
        {"no PAE", "GenuineIntel", kTsc, kExt + 8, 0, kXd | kOther, kXd | kOther, 0},
        {"no extended leaves beyond the first", "GenuineIntel", kTsc | kPae, kExt, 0, kXd | kOther, kXd | kOther, 0},
        {"AMD", "AuthenticAMD", kTsc | kPae, kExt + 8, 0, kXd | kOther, kXd | kOther, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim().reset();
        acceptableCpu(c.vendor, 0x000906EA, 0, c.edx1, 0x17, c.maxExt);
        setLeaf(kExt + 1, 0, 0, 0, c.edxExt1);
        sim().setMsr(kMsrMiscEnable, c.msrBefore);
        ASSERT_EQ(cpuInitIdentify(), 0u);
        EXPECT_EQ(sim().msr(kMsrMiscEnable), c.msrAfter);
        // Starts with all bits set, so the rows that expect 0 prove that the value was stored and
        // not just left alone.
        u64 kept = ~0ull;
        cpuGetMiscEnable(&kept);
        EXPECT_EQ(kept, c.kept);
        // The CPUID table of the simulated machine does not change with the
        // MSR, so execute-disable stays hidden and is not marked re-enabled.
        EXPECT_FALSE(cpuIsXdReenabled());
    }
}

// MISC_ENABLE (execute-disable, then the SpeedStep switch) may fault on a
// processor that lacks it: every read of it comes with the IDT loaded and
// the exception chains in place, so that a #GP is caught, not a reset.
TEST_F(CpuIdentTest, InitReadsMiscEnableOnlyWithTheIdtLoaded) {
    // Drops the interrupt state left by earlier tests; with an IDT already set up, a read that
    // came too early would go unnoticed.
    intResetState();
    acceptableCpu("GenuineIntel", 0x000906EA, kCpuid1EcxEist, kTsc | kCpuid1EdxPae);
    setLeaf(kExt + 1, 0, 0, 0, 0);
    sim().setMsr(kMsrMiscEnable, kMiscEnableXdDisable);
    u32 reads = 0;
    // Runs on each simulated MSR read, which checks the state at that very moment; after cpuInit
    // returns it would be too late to tell the order. The lambda refers to a local variable, so it
    // must be removed before the test ends.
    sim().onMsrRead = [&reads](u32 msr) {
        if (msr != kMsrMiscEnable) return;
        ++reads;
        EXPECT_EQ(sim().idt.base, intGetIdt32Base()->base);
        // Guards the comparison above: two bases that are both still zero would match as well.
        EXPECT_NE(sim().idt.base, 0u);
        EXPECT_NE(intGetChain(13), nullptr);  // the #GP chain
    };
    ASSERT_EQ(cpuInit(), 0u);
    // If the hook were not reached, its checks would pass without having run, so the number of
    // reads is checked too.
    EXPECT_GE(reads, 2u);  // execute-disable and SpeedStep
    EXPECT_EQ(sim().msr(kMsrMiscEnable) & kMiscEnableXdDisable, 0u);
    EXPECT_NE(sim().msr(kMsrMiscEnable) & kMiscEnableEist, 0u);
    sim().onMsrRead = nullptr;
    intResetState();
}

// Three kinds of MSR are covered: 0xDEAD does not exist, 0x3A can be read but refuses writes, and
// the others accept both. The checked accessors return false where the access faults.
TEST_F(CpuIdentTest, MsrAccess) {
    sim().setMsr(0x1A0, 0x0000000400000001ull);
    sim().setMsr(0x277, 0);
    sim().setMsr(0x3A, 5);
    sim().refuseMsrWrite(0x3A);

    u64 value = 0x5A5A;
    EXPECT_FALSE(cpuReadMsrSafe(0xDEAD, &value));
    // A failed read must leave the caller's variable alone, so a default placed there beforehand
    // survives.
    EXPECT_EQ(value, 0x5A5Au);
    EXPECT_TRUE(cpuReadMsrSafe(0x1A0, &value));
    EXPECT_EQ(value, 0x0000000400000001ull);
    EXPECT_EQ(cpuReadMsr(0x1A0), 0x0000000400000001ull);

    EXPECT_FALSE(cpuWriteMsrSafe(0xDEAD, 1, 2));
    // The refused write must not bring the register into being, and the next case must not change
    // an existing one.
    EXPECT_FALSE(sim().hasMsr(0xDEAD));
    EXPECT_FALSE(cpuWriteMsrSafe(0x3A, 1, 2));
    EXPECT_EQ(sim().msr(0x3A), 5u);
    EXPECT_TRUE(cpuWriteMsrSafe(0x277, 0x00070406, 0x00070406));
    EXPECT_EQ(sim().msr(0x277), 0x0007040600070406ull);
    // The low half comes before the high half: (0x89, 0x40) gives 0x0000004000000089. The write to
    // 0x277 above uses equal halves, so this is the line that would expose a swap.
    cpuWriteMsr(0x1A0, 0x89, 0x40);
    EXPECT_EQ(sim().msr(0x1A0), 0x0000004000000089ull);
}

// floor(a x b / c) through a 96-bit product; the quotient must fit 64 bits.
u64 mulDiv(u64 a, u32 b, u32 c) {
    u64 low = (a & 0xFFFFFFFFu) * b;
    // Adds the carry of the low product. The sum cannot overflow, as (2^32 - 1)^2 + 2^32 - 1 is
    // still below 2^64.
    u64 high = (a >> 32) * b + (low >> 32);
    // The remainder is below c and so fits 32 bits, which makes the shift lossless. For 2000000000
    // x 1000000 / 2000000, high is 465661, all of it remainder, so middle is the full product 2 x
    // 10^15 and the result 10^9.
    u64 middle = ((high % c) << 32) | (low & 0xFFFFFFFFu);
    return ((high / c) << 32) + middle / c;
}

// A plain 64-bit product would overflow for the larger values: 0xFFFFFFFFFFFF x 1000000 is about
// 2.8 x 10^20, beyond the 1.8 x 10^19 that 64 bits hold. Results round down, so at 2893437 kHz one
// nanosecond is 2 ticks and one tick is 0 nanoseconds.
TEST_F(CpuIdentTest, TscConversionsDoNotOverflow) {
    struct Case {
        u32 kHz;
        u64 value;
    } cases[] = {{2000000, 2000000000ull},
                 {3192000, 0xFFFFFFFFFFFull},
                 {1000, 0xFFFFFFFFFFFFull},
                 {2893437, 0x7FFFFFFFFFFFFFull},
                 {2893437, 1},
                 {1, 12345}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.kHz << " " << c.value);
        cpuSetTscFrequency(c.kHz);
        EXPECT_EQ(cpuTscToNanoseconds(c.value), mulDiv(c.value, 1000000, c.kHz));
        EXPECT_EQ(cpuNanosecondsToTsc(c.value), mulDiv(c.value, c.kHz, 1000000));
    }
    cpuSetTscFrequency(0);
    EXPECT_EQ(cpuTscToNanoseconds(1000), 0u);

    // Unlike the conversions, this division rounds to the nearest whole number with halves going
    // up: 5/2 gives 3 and 7/3 gives 2. A divisor of 0 gives 0 instead of a fault.
    struct Div {
        u64 value, divisor, result;
    } divs[] = {{5, 2, 3}, {4, 2, 2}, {7, 3, 2}, {8, 3, 3}, {0, 5, 0}, {0xFFFFFFFFFFull, 1000, 1099511628}, {1, 0, 0}};
    for (const Div& d : divs) EXPECT_EQ(divRound64(d.value, d.divisor), d.result) << d.value << "/" << d.divisor;
}

TEST_F(CpuIdentTest, ResetControlRegistersKeepsTheInterruptFlag) {
    // Bit 1 of the flags register is always set on x86, hence the 2 in both values. Running with
    // interrupts on and off shows that the flag is restored, not forced to one state.
    for (u32 flags : {2u | kFlagsIf, 2u}) {
        sim().cr[0] = 0xE005003B;
        sim().cr[3] = 0x123000;
        sim().cr[4] = 0x6B0;
        sim().flags = flags;
        cpuResetControlRegisters();
        // 0xE005003B loses paging, both cache-control bits, write protection, TS and MP.
        EXPECT_EQ(sim().cr[0], 0x00040031u);  // PE, ET, NE and AM stay
        EXPECT_EQ(sim().cr[3], 0u);
        // Of 0x6B0, just bit 9 (OSFXSR) stays; PSE, PAE, global pages and OSXMMEXCPT are cleared.
        EXPECT_EQ(sim().cr[4], 0x200u);
        EXPECT_EQ(sim().flags & kFlagsIf, flags & kFlagsIf);
    }
}

// Walks one CPU from long mode to PAE paging and on to 4 MB pages, each step starting from the
// registers the last one left. It ends with a CPU that has none of these features.
TEST_F(CpuIdentTest, PagingSwitches) {
    // PAE paging clears the long-mode bits where long mode exists.
    acceptableCpu("GenuineIntel", 0x000906EA, 0, kTsc | kCpuid1EdxPae | kCpuid1EdxPse | kCpuid1EdxMce);
    setLeaf(kExt + 1, 0, 0, 0, kCpuidExt1EdxLongMode);
    ASSERT_EQ(cpuDetect(), 0u);
    sim().cr[0] = 0x80000011;
    sim().cr[4] = kCr4Pse;
    // The lowest EFER bit is there to be preserved: switching to PAE paging may remove LME and LMA
    // and nothing else.
    sim().efer = kEferLme | kEferLma | 1;
    EXPECT_TRUE(cpuIsLongModeActive());
    EXPECT_TRUE(cpuEnablePaging(0x2000));
    EXPECT_EQ(sim().cr[3], 0x2000u);
    EXPECT_EQ(sim().cr[4], kCr4Pse | kCr4Pae);
    // Paging is on again at the end and write protection (bit 16) has been added to the starting
    // value.
    EXPECT_EQ(sim().cr[0], 0x80010011u);
    EXPECT_EQ(sim().efer, 1u);
    EXPECT_TRUE(cpuIsPaeActive());
    EXPECT_FALSE(cpuIsLongModeActive());

    // 4 MB pages: PAE off, PWT in CR3.
    EXPECT_TRUE(cpuEnablePsePaging(0x5000));
    EXPECT_EQ(sim().cr[4], kCr4Pse);
    // The page directory address 0x5000 combined with bit 3, the write-through flag.
    EXPECT_EQ(sim().cr[3], 0x5008u);
    EXPECT_EQ(sim().cr[0], 0x80010011u);
    EXPECT_FALSE(cpuIsPaeActive());

    cpuSetMceEnable(true);
    EXPECT_EQ(sim().cr[4], kCr4Pse | kCr4Mce);
    cpuSetMceEnable(false);
    EXPECT_EQ(sim().cr[4], kCr4Pse);

    // Without the features nothing changes.
    sim().reset();
    acceptableCpu("GenuineIntel", 0x000906EA);
    ASSERT_EQ(cpuDetect(), 0u);
    sim().cr[0] = 0x11;
    // Set in advance so that the disabling call below would have something to clear; on a CPU that
    // does not report MCE the bit must stay.
    sim().cr[4] = kCr4Mce;
    EXPECT_FALSE(cpuEnablePaging(0x2000));
    EXPECT_FALSE(cpuEnablePsePaging(0x5000));
    EXPECT_EQ(errGetLast(), kErrCpuNotSupported);
    cpuSetMceEnable(false);
    EXPECT_EQ(sim().cr[0], 0x11u);
    EXPECT_EQ(sim().cr[3], 0u);
    EXPECT_EQ(sim().cr[4], kCr4Mce);
}

// The 48 brand characters, NUL-padded, in leaves 0x80000002 to 0x80000004.
void setBrand(const char* text) {
    char chars[48] = {};
    std::memcpy(chars, text, std::min<size_t>(std::strlen(text), sizeof(chars)));
    u32 w[12];
    std::memcpy(w, chars, sizeof(w));
    for (u32 l = 0; l < 3; ++l) setLeaf(kExt + 2 + l, w[4 * l], w[4 * l + 1], w[4 * l + 2], w[4 * l + 3]);
}

constexpr u32 kLm = kCpuidExt1EdxLongMode;
constexpr u32 kCat7 = kCpuid7EbxCacheAllocation;
// Speculation control is reported in different places: this bit counts for Intel, the one in leaf
// kExt + 8 for AMD. Rows set the wrong one, or both, to show that the vendor decides.
constexpr u32 kSpec7 = kCpuid7EdxSpeculationControl;
constexpr u32 kSpecExt8 = kCpuidExt8EbxSpeculationControl;
constexpr u64 kTpr = kVmxProcbasedTprShadow;
constexpr u64 kVapic = kVmxProcbased2VirtualApicAccess;
constexpr u64 kUg = kVmxProcbased2UnrestrictedGuest;

// Compares the whole printout, including line order. Leading blanks of the brand string go and
// inner runs shrink to one, but a trailing run leaves one blank, as in "3.00GHz , ID". An empty or
// blank string is replaced by a name made from the vendor. Family, model and stepping are
// hexadecimal, so 0x00120F43 prints as 10_24H, stepping 3H.
TEST_F(CpuIdentTest, IdentityPrintout) {
    struct Case {
        const char* what;
        const char* vendor;
        u32 signature;
        const char* brand;  // null: leaves 0x80000002 to 0x80000004 are zero
        u32 ecx1, ecxExt1, edxExt1, ebx7, edx7, ebx10, ebxExt8;
        bool msrs;  // without them the VMX capability reads fault
        u64 ctls, ctls2, eptCap;
        const char* printed;
    } cases[] = {
        {"Intel with every VMX feature and CAT", "GenuineIntel", 0x000906EA,
         "     Intel(R) Core(TM)  i7-8700   CPU @ 3.20GHz", kVmx, 0, kLm, kCat7, kSpec7, kCpuid10EbxL3Allocation, 0,
         true, kTpr | kSec, kVapic | kVmxProcbased2Ept | kUg, kEptGood,
         "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz, ID: 06_9EH, stepping: AH\n * 64-Bit\n * VT-x\n"
         " * TPR Shadowing\n * Virtualized APIC access\n * Extended Page Tables (EPT)\n * Unrestricted Guest\n"
         " * Cache Allocation Technology (CAT)\n * Speculation Control\n"},
        {"secondary controls off hide APIC access, EPT and unrestricted guest; L2 CAT counts", "GenuineIntel",
         0x000206A7, "  Genuine CPU  Model 9   @ 3.00GHz   ", kVmx, 0, 0, kCat7, 0, kCpuid10EbxL2Allocation, 0, true,
         kTpr, kVapic | kVmxProcbased2Ept | kUg, kEptGood,
         "Genuine CPU Model 9 @ 3.00GHz , ID: 06_2AH, stepping: 7H\n * VT-x\n * TPR Shadowing\n"
         " * Cache Allocation Technology (CAT)\n"},
        {"EPT without APIC access or unrestricted guest", "GenuineIntel", 0x00120F43, nullptr, kVmx, 0, kLm, 0, 0, 0, 0,
         true, kSec, kVmxProcbased2Ept, kEptGood,
         "Intel x86 CPU, ID: 10_24H, stepping: 3H\n * 64-Bit\n * VT-x\n * Extended Page Tables (EPT)\n"},
        {"VMX capability MSRs missing", "GenuineIntel", 0x000906EA, "Intel CPU", kVmx, 0, kLm, 0, 0, 0, 0, false, 0, 0,
         0, "Intel CPU, ID: 06_9EH, stepping: AH\n * 64-Bit\n * VT-x\n"},
        {"AMD with SVM: no CAT or VMX lines, its own speculation bit", "AuthenticAMD", 0x00800F12,
         "AMD EPYC 7601 32-Core Processor                 ", kVmx, kSvm, kLm, kCat7, kSpec7, kCpuid10EbxL3Allocation,
         kSpecExt8, true, kTpr | kSec, kVapic | kVmxProcbased2Ept | kUg, kEptGood,
         "AMD EPYC 7601 32-Core Processor , ID: 17_01H, stepping: 2H\n * 64-Bit\n * SVM\n * Speculation Control\n"},
        {"AMD family 15 without brand string or SVM", "AuthenticAMD", 0x00060FB1, nullptr, 0, 0, kLm, 0, kSpec7, 0, 0,
         false, 0, 0, 0, "AMD x86 CPU, ID: 0F_6BH, stepping: 1H\n * 64-Bit\n"},
        {"Centaur: Intel's speculation bit and CAT do not count", "CentaurHauls", 0x000006F2, nullptr, kVmx, kSvm, kLm,
         kCat7, kSpec7, kCpuid10EbxL3Allocation | kCpuid10EbxL2Allocation, kSpecExt8, true, kSec, kVmxProcbased2Ept,
         kEptGood, "VIA x86 CPU, ID: 06_0FH, stepping: 2H\n * 64-Bit\n * VT-x\n * Extended Page Tables (EPT)\n"},
        {"unknown vendor: no brand string, no features", "SomethingNew", 0x00A906EA, "Some CPU", kVmx, kSvm, kLm, kCat7,
         kSpec7, kCpuid10EbxL3Allocation, kSpecExt8, true, kTpr | kSec, kCtls2All, kEptGood,
         "Unknown x86 CPU, ID: 06_0EH, stepping: AH\n"},
        {"brand string of blanks only", "GenuineIntel", 0x000906EA, "      ", 0, 0, 0, 0, 0, 0, 0, false, 0, 0, 0,
         "Intel x86 CPU, ID: 06_9EH, stepping: AH\n"},
        {"brand string of 48 characters without a terminator", "GenuineIntel", 0x000906EA,
         "0123456789abcdef0123456789ABCDEF0123456789abcdefXYZ", 0, 0, 0, 0, 0, 0, 0, false, 0, 0, 0,
         "0123456789abcdef0123456789ABCDEF0123456789abcdef, ID: 06_9EH, stepping: AH\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row needs a machine free of the previous row's leaves and MSRs: a null brand counts
        // on zero brand leaves, and msrs = false on reads that fault.
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        acceptableCpu(c.vendor, c.signature, c.ecx1, kTsc, 0x17, kExt + 8);
        if (c.brand != nullptr) setBrand(c.brand);
        setLeaf(kExt + 1, 0, 0, c.ecxExt1, c.edxExt1);
        setLeaf(7, 0, c.ebx7, 0, c.edx7);
        setLeaf(0x10, 0, c.ebx10, 0, 0);
        setLeaf(kExt + 8, 0, c.ebxExt8, 0, 0);
        if (c.msrs) {
            sim().setMsr(kMsrVmxProcbasedCtls, c.ctls);
            sim().setMsr(kMsrVmxProcbasedCtls2, c.ctls2);
            sim().setMsr(kMsrVmxEptVpidCap, c.eptCap);
        }
        ASSERT_EQ(cpuInitIdentify(), 0u);
        // Drops whatever identification itself sent to the ports, so that the serial text holds
        // the printout alone.
        sim().clearPortLog();
        cpuPrintIdentity();
        EXPECT_EQ(serialText(), c.printed);
    }
}

// A CPU that leaves its guest leaves VMX operation (VMXOFF, then CR4.VMXE
// and CR0.NE cleared) or SVM (STGI, then EFER.SVME and NXE cleared), and
// touches neither where it is in neither.
TEST_F(CpuIdentTest, LeavingVirtualizationEndsVmxOrSvmOperation) {
    // The control registers decide, not the CPUID features: the Intel rows do not report VMX, yet
    // the one with CR4.VMXE set executes VMXOFF, while the AMD row that reports SVM with EFER.SVME
    // clear is left alone. NXE goes with SVM but stays on the VMX path.
    struct Case {
        const char* vendor;
        u32 extEcx1;
        u32 cr4;
        u64 efer;
        u32 vmxOffs;
        bool gif;
        u32 cr4After;
        u64 eferAfter;
    } cases[] = {
        {"GenuineIntel", 0, kCr4Vmxe | kCr4Pae, kEferNxe, 1, false, kCr4Pae, kEferNxe},
        {"AuthenticAMD", kCpuidExt1EcxSvm, kCr4Pae, kEferSvme | kEferNxe | kEferLme, 0, true, kCr4Pae, kEferLme},
        {"AuthenticAMD", kCpuidExt1EcxSvm, 0, kEferNxe, 0, false, 0, kEferNxe},
        {"GenuineIntel", 0, kCr4Pae, kEferNxe, 0, false, kCr4Pae, kEferNxe},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vendor);
        sim().reset();
        acceptableCpu(c.vendor, 0x000906EA);
        setLeaf(kExt + 1, 0, 0, c.extEcx1, 0);
        ASSERT_EQ(cpuDetect(), 0u);
        sim().cr[0] = kCr0Ne | 1u;  // NE and PE
        sim().cr[4] = c.cr4;
        sim().efer = c.efer;
        // Starts clear so that a set flag proves STGI was executed; where SVM is not in use it
        // must remain clear.
        sim().gif = false;
        cpuLeaveVirtualization();
        EXPECT_EQ(sim().vmxOffCount, c.vmxOffs);
        EXPECT_FALSE(sim().vmxOffInLongMode);
        EXPECT_EQ(sim().gif, c.gif);
        EXPECT_EQ(sim().cr[4], c.cr4After);
        EXPECT_EQ(sim().efer, c.eferAfter);
        // CR0.NE has to stay set during VMX operation, so it may be cleared only after VMXOFF, and
        // not at all where VMXOFF did not run.
        EXPECT_EQ((sim().cr[0] & kCr0Ne) == 0, c.vmxOffs == 1);
    }
}

// A host that ran a 64-bit guest is in long mode when it stops: it leaves
// long mode before the descriptor record's LTR, which would fault there on
// the record's 32-bit TSS descriptor.
TEST_F(CpuIdentTest, LeavingVirtualizationFromLongModeLoadsTheTaskRegisterInLegacyMode) {
    // Both rows have PCIDE set, which adds an ordering rule: the processor faults when paging is
    // switched off while CR4.PCIDE is still on.
    struct Case {
        const char* vendor;
        u32 extEcx1;
        u32 cr4;
        u64 efer;
        bool vmxOff;
    } cases[] = {
        {"GenuineIntel", 0, kCr4Vmxe | kCr4Pae | kCr4Pcide, kEferLme | kEferLma | kEferNxe, true},
        {"AuthenticAMD", kCpuidExt1EcxSvm, kCr4Pae | kCr4Pcide, kEferSvme | kEferLme | kEferLma | kEferNxe, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vendor);
        sim().reset();
        acceptableCpu(c.vendor, 0x000906EA, 0, kTsc | kCpuid1EdxPae);
        setLeaf(kExt + 1, 0, 0, c.extEcx1, kCpuidExt1EdxLongMode);
        ASSERT_EQ(cpuDetect(), 0u);
        sim().cr[0] = kCr0Pg | kCr0Ne | 1u;
        sim().cr[3] = 0x5000;
        sim().cr[4] = c.cr4;
        sim().efer = c.efer;
        // Puts the descriptor record's lock in its free state before the code under test uses the
        // record.
        cpuGetTemplateRecord()->lock = kLockFree;
        cpuLeaveVirtualization();
        EXPECT_EQ(sim().vmxOffCount, c.vmxOff ? 1u : 0u);
        // VMXOFF must run while the CPU is still in long mode: VMX operation here does not allow
        // paging to be switched off, and leaving long mode requires just that.
        EXPECT_EQ(sim().vmxOffInLongMode, c.vmxOff);
        // NXE is left out of the mask because the VMX and SVM paths treat it differently, as the
        // previous test shows.
        EXPECT_EQ(sim().efer & (kEferLme | kEferLma | kEferSvme), 0u);
        EXPECT_EQ(sim().cr[0] & kCr0Pg, 0u);
        EXPECT_EQ(sim().cr[4] & (kCr4Pae | kCr4Pcide | kCr4Vmxe), 0u);
        // Zero would also be the count if LTR had not run at all; the selector check that follows
        // shows that the task register was loaded.
        EXPECT_EQ(sim().ltrInLongMode, 0u);
        EXPECT_EQ(sim().taskRegister, kSelTss);
    }
}

}  // namespace
