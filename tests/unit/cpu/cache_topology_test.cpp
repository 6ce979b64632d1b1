// Cache levels, CAT resources and cache topology on the simulated machine.
#include "cpu/cache_topology.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "kernel/log.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

constexpr u32 kExt = kCpuExtendedBase;
constexpr u32 kSigSkylakeClient = 0x000906EA;  // family 6 model 0x9E
// The model combines the extended model in bits 16-19 with the model in bits 4-7: here 5 and 5
// give 0x55, and 0x000806C1 gives 0x8C in the same way. For kSigZen the base family is 0xF, so the
// extended family 8 is added to it and gives 0x17.
constexpr u32 kSigModel55 = 0x00050654;
constexpr u32 kSigModel8C = 0x000806C1;
constexpr u32 kSigModel9F = 0x000906F0;
constexpr u32 kSigZen = 0x00800F11;

// The layout the CPU enumeration uses: the cache description is the tail.
struct TestCpu {
    // cpuDetectTopology receives a plain array of these records and a count, so the order and size
    // of the fields are part of the interface. Adding or moving one here shifts the cache
    // description away from where it is looked for.
    u8 present;
    u8 wake;
    u8 microcode;
    u8 microcodeDone;
    u8 detectionDone;
    u8 initialApicId;
    u8 localApicId;
    CpuCacheInfo cache;
};

// Packs four characters the way CPUID returns them, the first one in the lowest byte, so "Genu"
// becomes 0x756E6547. It reads exactly four bytes, so the text must have that many left.
u32 word(const char* text) {
    u32 w = 0;
    std::memcpy(&w, text, 4);
    return w;
}

void setLeaf(u32 leaf, u32 sub, u32 eax, u32 ebx, u32 ecx, u32 edx) {
    sim().setCpuid(leaf, sub, CpuidRegs{eax, ebx, ecx, edx});
}

struct CacheDesc {
    // Plain counts, as a reader would state them. setCacheLeaf does the encoding, so none of
    // sharing, ways, lineSize and sets may be 0.
    u32 type, level, sharing, inclusive, ways, lineSize, sets;
};

// A leaf 4 / 0x8000001D subleaf.
void setCacheLeaf(u32 leaf, u32 sub, const CacheDesc& c) {
    // CPUID stores these counts minus one: 12 ways become 11 in EBX bits 22-31 and a sharing of 2
    // becomes 1 in EAX bits 14-25. The partition field in EBX bits 12-21 stays 0, which means one
    // partition. Inclusiveness is EDX bit 1.
    setLeaf(leaf, sub, c.type | (c.level << 5) | ((c.sharing - 1) << 14), ((c.ways - 1) << 22) | (c.lineSize - 1),
            c.sets - 1, c.inclusive << 1);
}

class CacheTopologyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Sends the log to the serial port alone, where serialText can read back exactly what the
        // code printed.
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        // Tests start without a registry, so switches that are read from it are absent unless a
        // test creates one. The CAT code keeps global state as well, and the next line clears
        // that.
        regRelease();
        catResetForTest();
    }
    void TearDown() override { regRelease(); }

    // A processor of the given vendor and signature; leaf 1 EBX bits 16-23
    // give the logical CPUs per package.
    void processor(const char* vendor, u32 signature, u32 maxLeaf = 0x17, u32 perPackage = 8, u32 maxExt = kExt + 8,
                   u32 ext1Ecx = 0) {
        // CPUID spreads the vendor name over EBX, EDX, ECX in that order, while setLeaf takes ECX
        // before EDX. That is why the last four characters are passed before the middle four.
        setLeaf(0, 0, maxLeaf, word(vendor), word(vendor + 8), word(vendor + 4));
        setLeaf(1, 0, signature, perPackage << 16, 0, kCpuid1EdxTsc);
        // The highest extended leaf decides whether the AMD cache leaf counts as existing, so
        // tests lower it to hide that leaf.
        setLeaf(kExt, 0, maxExt, 0, 0, 0);
        setLeaf(kExt + 1, 0, 0, 0, ext1Ecx, 0);
        // cpuDetect reads leaves once; tests that add CAT leaves call it again.
        ASSERT_EQ(cpuDetect(), 0u);
    }

    // CAT leaves: leaf 7 EBX bit 15, leaf 0x10 subleaf 0 resource bits and
    // the resource subleaves {mask length - 1, shared, 0, COS - 1}.
    void catLeaves(bool l3, bool l2, u32 l3Cos = 16, u32 l3Length = 11, u32 shared = 0xC0000, u32 l2Cos = 8,
                   u32 l2Length = 16) {
        setLeaf(7, 0, 0, kCpuid7EbxCacheAllocation, 0, 0);
        // The resource bits alone say what exists. Both subleaves below are filled in either way,
        // so code that ignored these bits would find a resource the test has switched off.
        setLeaf(0x10, 0, 0, (l3 ? kCpuid10EbxL3Allocation : 0) | (l2 ? kCpuid10EbxL2Allocation : 0), 0, 0);
        // Length and class count are stored minus one, so the defaults of 11 bits and 16 classes
        // become 10 and 15. The shared mask 0xC0000 is bits 18 and 19.
        setLeaf(0x10, 1, l3Length - 1, shared, 0, l3Cos - 1);
        setLeaf(0x10, 2, l2Length - 1, 0x3, 0, l2Cos - 1);
        ASSERT_EQ(cpuDetect(), 0u);
    }

    // Intel caches: L1d/L1i/L2 shared by `threads`, L3 by `l3Sharing`.
    void intelCaches(u32 threads, u32 l3Sharing) {
        // The four subleaves come in the order of the sorted records, so level index 0 is L1d, 1
        // is L1i, 2 is L2 and 3 is L3 wherever the tests index levels.
        setCacheLeaf(4, 0, {kCacheTypeData, 1, threads, 0, 12, 64, 64});
        setCacheLeaf(4, 1, {kCacheTypeInstruction, 1, threads, 0, 8, 64, 64});
        setCacheLeaf(4, 2, {kCacheTypeUnified, 2, threads, 0, 16, 64, 1024});
        setCacheLeaf(4, 3, {kCacheTypeUnified, 3, l3Sharing, 1, 16, 64, 12288});
    }

    // A table of CPUs with these initial APIC ids, each described by the
    // (one) simulated CPUID table.
    std::vector<TestCpu> cpus(const std::vector<u8>& apicIds) {
        std::vector<TestCpu> table(apicIds.size());
        for (size_t i = 0; i < apicIds.size(); ++i) {
            table[i] = TestCpu{};
            table[i].present = 1;
            table[i].initialApicId = apicIds[i];
            table[i].localApicId = apicIds[i];
            // Here the sharing fields hold the number of logical CPUs per cache, the same for each
            // record since there is one CPUID table. Differences between CPUs arise from the APIC
            // ids when cpuDetectTopology runs over the finished table.
            cpuDetectCaches(apicIds[i], &table[i].cache);
        }
        return table;
    }

    // Collects one level's sharing field across the table. After cpuDetectCaches that field is a
    // count, and cpuDetectTopology replaces it with the number of the cache instance the CPU
    // belongs to, so this is meaningful as an id only after the topology call.
    static std::vector<u32> ids(const std::vector<TestCpu>& table, u32 levelIndex) {
        std::vector<u32> out;
        for (const TestCpu& c : table) out.push_back(c.cache.levels[levelIndex].sharing);
        return out;
    }
};

TEST_F(CacheTopologyTest, Log2CeilAndPackageMask) {
    // The exponent is rounded up, so 17 needs 5 bits and 0x80000001 needs 32. An input of 0 gives
    // 0 like an input of 1.
    const struct {
        u32 value, log2;
    } cases[] = {
        {0, 0},           {1, 0}, {2, 1}, {3, 2}, {6, 3}, {16, 4}, {17, 5}, {0x80000000u, 31}, {0x80000001u, 32},
        {0xFFFFFFFFu, 32}};
    for (const auto& c : cases) EXPECT_EQ(log2Ceil(c.value), c.log2) << c.value;

    // The mask keeps the APIC id bits that name the package. Six CPUs are rounded up to eight,
    // which takes three bits and leaves 0xF8. With 255 all eight bits are used up and the mask is
    // 0, and a count of 0 is treated like 1.
    const struct {
        u32 perPackage;
        u8 mask;
    } packages[] = {{0, 0xFF}, {1, 0xFF}, {2, 0xFE}, {6, 0xF8}, {16, 0xF0}, {255, 0x00}};
    for (const auto& p : packages) {
        SCOPED_TRACE(p.perPackage);
        processor("GenuineIntel", kSigSkylakeClient, 0x17, p.perPackage);
        intelCaches(1, 1);
        std::vector<TestCpu> table = cpus({0});
        cpuDetectTopology(table.data(), 1);
        EXPECT_EQ(catGetPackageMask(), p.mask);
    }
}

TEST_F(CacheTopologyTest, IntelCacheLevelsDecodedSortedAndBounded) {
    processor("GenuineIntel", kSigSkylakeClient);
    // Out of order: the records are sorted by level, then type.
    setCacheLeaf(4, 0, {kCacheTypeUnified, 3, 16, 1, 16, 64, 12288});
    setCacheLeaf(4, 1, {kCacheTypeInstruction, 1, 2, 0, 8, 64, 64});
    setCacheLeaf(4, 2, {kCacheTypeUnified, 2, 2, 0, 16, 64, 1024});
    setCacheLeaf(4, 3, {kCacheTypeData, 1, 2, 0, 12, 64, 64});
    // Replaces the L1d subleaf set just above, because setCacheLeaf cannot express partitions.
    // 0x4021 is type 1, level 1, shared by 2, and the 1 in bit 12 stands for two partitions, so
    // the size is 12 * 2 * 64 * 64 = 98304 bytes.
    setLeaf(4, 3, 0x4021, (11u << 22) | (1u << 12) | 63, 63, 0);  // L1d with 2 partitions
    CpuCacheInfo info;
    std::memset(&info, 0xA5, sizeof(info));  // everything is rewritten
    cpuDetectCaches(0, &info);
    ASSERT_EQ(info.levelCount, 4u);
    const struct {
        u8 level, type, inclusive;
        u32 sharing, size;
    } want[] = {{1, kCacheTypeData, 0, 2, 12 * 2 * 64 * 64},
                {1, kCacheTypeInstruction, 0, 2, 8 * 64 * 64},
                {2, kCacheTypeUnified, 0, 2, 16 * 64 * 1024},
                {3, kCacheTypeUnified, 1, 16, 16 * 64 * 12288}};
    for (u32 j = 0; j < 4; ++j) {
        SCOPED_TRACE(j);
        EXPECT_EQ(info.levels[j].level, want[j].level);
        EXPECT_EQ(info.levels[j].type, want[j].type);
        EXPECT_EQ(info.levels[j].inclusive, want[j].inclusive);
        EXPECT_EQ(info.levels[j].sharing, want[j].sharing);
        EXPECT_EQ(info.levels[j].size, want[j].size);
    }
    EXPECT_EQ(info.cat[0].present, 0);
    EXPECT_EQ(info.cat[1].present, 0);
    EXPECT_EQ(info.cos, 0u);

    // Never more than eight subleaves, even when CPUID never ends the list.
    for (u32 sub = 0; sub < 12; ++sub) setCacheLeaf(4, sub, {kCacheTypeUnified, 2, 1, 0, 1, 64, 1});
    cpuDetectCaches(0, &info);
    EXPECT_EQ(info.levelCount, kCpuCacheLevelMax);

    // The size saturates instead of wrapping.
    setLeaf(4, 0, 0x43, 0xFFFFFFFFu, 0xFFFFFFFFu, 0);
    // Type 0 ends the list. The loop above left a valid subleaf here, which would otherwise be
    // read as a second cache.
    setLeaf(4, 1, 0, 0, 0, 0);
    cpuDetectCaches(0, &info);
    ASSERT_EQ(info.levelCount, 1u);
    EXPECT_EQ(info.levels[0].size, 0xFFFFFFFFu);
}

TEST_F(CacheTopologyTest, CacheLeafIsReadOnlyWhereItExists) {
    // Intel with highest leaf 3: CPUID would answer leaf 4 from leaf 3.
    processor("GenuineIntel", kSigSkylakeClient, 3);
    // Leaf 4 is filled in although the highest leaf is 3, so the empty result comes from checking
    // the limit and not from empty data.
    intelCaches(2, 16);
    CpuCacheInfo info;
    cpuDetectCaches(0, &info);
    EXPECT_EQ(info.levelCount, 0u);

    // AMD reads 0x8000001D, and only with the topology extensions.
    processor("AuthenticAMD", kSigZen, 0x10, 16, kExt + 0x1E, kCpuidExt1EcxTopologyExtensions);
    intelCaches(2, 16);  // leaf 4 must be ignored
    setCacheLeaf(kExt + 0x1D, 0, {kCacheTypeData, 1, 2, 0, 8, 64, 64});
    setCacheLeaf(kExt + 0x1D, 1, {kCacheTypeUnified, 3, 16, 0, 16, 64, 32768});
    cpuDetectCaches(0, &info);
    ASSERT_EQ(info.levelCount, 2u);
    EXPECT_EQ(info.levels[1].level, 3);
    EXPECT_EQ(info.levels[1].size, 32u << 20);

    // The extended cache leaves are still there. Only the feature bit in leaf 0x80000001 is gone,
    // and that alone must hide them.
    processor("AuthenticAMD", kSigZen, 0x10, 16, kExt + 0x1E, 0);
    cpuDetectCaches(0, &info);
    EXPECT_EQ(info.levelCount, 0u);
}

TEST_F(CacheTopologyTest, CatResourcesFromCpuid) {
    const struct {
        const char* vendor;
        u32 signature;
        bool l3, l2;
        // A slot level of 0 means an empty slot. L3 takes slot 0 when it exists and L2 moves up to
        // slot 0 when it is alone. l3CosBits is set only when both are there: 16 classes need 4
        // bits.
        u8 slot0Level, slot1Level, l3CosBits;
    } cases[] = {
        {"GenuineIntel", kSigSkylakeClient, true, true, 3, 2, 4},
        {"GenuineIntel", kSigSkylakeClient, true, false, 3, 0, 0},
        {"GenuineIntel", kSigSkylakeClient, false, true, 2, 0, 0},
        {"AuthenticAMD", kSigZen, true, true, 3, 0, 0},  // AMD has no L2 resource
        {"CentaurHauls", 0x6FD, true, true, 0, 0, 0},    // no CAT leaves honoured
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.vendor) + (c.l3 ? " L3" : "") + (c.l2 ? " L2" : ""));
        processor(c.vendor, c.signature);
        catLeaves(c.l3, c.l2);
        CpuCacheInfo info;
        cpuDetectCaches(0, &info);
        EXPECT_EQ(info.cat[0].level, c.slot0Level);
        EXPECT_EQ(info.cat[0].present, c.slot0Level != 0 ? 1 : 0);
        EXPECT_EQ(info.cat[1].level, c.slot1Level);
        EXPECT_EQ(info.cat[1].present, c.slot1Level != 0 ? 1 : 0);
        EXPECT_EQ(info.l3CosBits, c.l3CosBits);
        for (u32 s = 0; s < kCatSlotCount; ++s) {
            const CatResource& r = info.cat[s];
            if (r.present == 0) continue;
            EXPECT_EQ(r.cpuidReported, 1);
            EXPECT_EQ(r.cosTable, nullptr);
            if (r.level == 3) {
                EXPECT_EQ(r.cosCount, 16);
                EXPECT_EQ(r.maskLength, 11);
                EXPECT_EQ(r.sharedMask, 0xC0000u);
            } else {
                EXPECT_EQ(r.cosCount, 8);
                EXPECT_EQ(r.maskLength, 16);
                // With an L3 resource the L2 shares nothing.
                EXPECT_EQ(r.sharedMask, c.l3 ? 0u : 0x3u);
            }
        }
    }
}

TEST_F(CacheTopologyTest, ProbeMaskWidth) {
    const struct {
        bool exists;
        u64 initial;
        bool writable;
        u32 width;
        u64 after;
        // Has a default so that only the last row needs to state it. Such an MSR accepts the write
        // without a fault but reads back the old value, so the width must come from what is read
        // back.
        bool dropsWrites = false;
    } cases[] = {
        {false, 0, false, 0, 0},
        {true, 0, false, 0, 0},
        {true, 0x7FF, false, 11, 0x7FF},
        {true, 0xFF, true, 32, 0xFFFFFFFFull},
        {true, 1, true, 32, 0xFFFFFFFFull},
        {true, 0x80000000ull, true, 32, 0x80000000ull},
        {true, 0x1F00000000ull | 0xF, false, 4, 0x1F0000000Full},  // only the low half is a mask
        {true, 0x3, true, 2, 0x3, true},                           // takes writes without keeping them: no wider mask
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.initial);
        // Refused and dropped writes stay in force on the simulated machine, so every row begins
        // with a clean one.
        sim().reset();
        if (c.exists) sim().setMsr(0xC90, c.initial);
        if (!c.writable) sim().refuseMsrWrite(0xC90);
        if (c.dropsWrites) sim().dropMsrWrites(0xC90);
        EXPECT_EQ(catProbeMaskWidth(0xC90), c.width);
        if (c.exists) EXPECT_EQ(sim().msr(0xC90), c.after);
    }
}

TEST_F(CacheTopologyTest, NonArchitecturalL3ProbedOnceByTheBootCpu) {
    processor("GenuineIntel", kSigModel55);
    for (u32 i = 0; i < 16; ++i) sim().setMsr(kMsrL3MaskBase + i, 0x7FF);
    sim().refuseMsrWrite(kMsrL3MaskBase);  // width stays that of the reset value
    // Makes CPU 2 the one that probes, so the call for CPU 5 further down has to wait for its
    // result.
    catSetValue(2);

    // An application processor waits until the boot CPU has published.
    CpuCacheInfo boot, ap;
    u32 pauses = 0;
    // Runs the boot CPU's detection from inside the waiting CPU's third pause, which puts two CPUs
    // on one thread. The final count of exactly 3 shows that the waiter went on as soon as the
    // result was published.
    sim().onPause = [&] {
        if (++pauses == 3) cpuDetectCaches(2, &boot);
    };
    cpuDetectCaches(5, &ap);
    sim().onPause = nullptr;
    EXPECT_EQ(pauses, 3u);
    for (const CpuCacheInfo* info : {&boot, &ap}) {
        const CatResource& r = info->cat[0];
        EXPECT_EQ(r.present, 1);
        EXPECT_EQ(r.level, 3);
        EXPECT_EQ(r.cosCount, 16);
        EXPECT_EQ(r.maskLength, 11);
        EXPECT_EQ(r.sharedMask, 0u);
        EXPECT_EQ(r.cpuidReported, 0);
        EXPECT_EQ(info->cat[1].present, 0);
    }

    // Published once: the boot CPU does not probe again.
    for (u32 i = 0; i < 16; ++i) sim().removeMsr(kMsrL3MaskBase + i);
    cpuDetectCaches(2, &boot);
    EXPECT_EQ(boot.cat[0].cosCount, 16);

    // The count stops at 128 mask MSRs (0xC90 still refuses writes).
    catResetForTest();
    // There are more MSRs than the limit, so the count of 128 is the cap and not the end of the
    // bank. The value 0xF gives the width 4.
    for (u32 i = 0; i < 200; ++i) sim().setMsr(kMsrL3MaskBase + i, 0xF);
    cpuDetectCaches(0, &boot);
    EXPECT_EQ(boot.cat[0].cosCount, 128);
    EXPECT_EQ(boot.cat[0].maskLength, 4);
}

TEST_F(CacheTopologyTest, NoNonArchitecturalProbe) {
    // A model outside the list, and a listed model without mask MSRs.
    for (u32 signature : {kSigModel9F, kSigModel55}) {
        SCOPED_TRACE(signature);
        catResetForTest();
        processor("GenuineIntel", signature);
        // The two signatures fail for opposite reasons: model 0x9F has a mask MSR but is not on
        // the list, while model 0x55 is on the list but lacks the first mask MSR.
        if (signature == kSigModel9F) sim().setMsr(kMsrL3MaskBase, 0xFF);
        if (signature == kSigModel55) sim().removeMsr(kMsrL3MaskBase);
        CpuCacheInfo info;
        cpuDetectCaches(0, &info);
        EXPECT_EQ(info.cat[0].present, 0);
    }
    // An application processor whose boot CPU never publishes gives up.
    catResetForTest();
    processor("GenuineIntel", kSigModel55);
    catSetValue(0);
    u32 pauses = 0;
    sim().onPause = [&] { ++pauses; };
    CpuCacheInfo info;
    // No one publishes here, so the call must come back by itself. The pause counter shows that it
    // did wait before giving up.
    cpuDetectCaches(1, &info);
    sim().onPause = nullptr;
    EXPECT_GT(pauses, 0u);
    EXPECT_EQ(info.cat[0].present, 0);
}

TEST_F(CacheTopologyTest, IntelTopologyWithTwoThreadsPerCore) {
    processor("GenuineIntel", kSigSkylakeClient, 0x17, 16);
    intelCaches(2, 16);
    std::vector<TestCpu> table = cpus({0, 1, 2, 3, 4, 5, 6, 7});
    // The result is the number of cores, here eight CPUs with two threads each.
    EXPECT_EQ(cpuDetectTopology(table.data(), 8), 4u);
    // On Intel an instance is named by the APIC id with the bits inside the sharing group cleared.
    // Sharing 2 clears one bit, so CPU 5 belongs to 4, and the L3's sharing of 16 clears four bits
    // and puts every CPU in 0.
    const std::vector<u32> cores = {0, 0, 2, 2, 4, 4, 6, 6};
    EXPECT_EQ(ids(table, 0), cores);  // L1d
    EXPECT_EQ(ids(table, 1), cores);  // L1i
    EXPECT_EQ(ids(table, 2), cores);  // L2
    EXPECT_EQ(ids(table, 3), std::vector<u32>(8, 0));
    std::string log = serialText();
    EXPECT_NE(log.find("Detected 1 physical CPU\n"), std::string::npos) << log;
}

TEST_F(CacheTopologyTest, IntelTopologyWithoutSmtOverTwoPackages) {
    processor("GenuineIntel", kSigSkylakeClient, 0x17, 4);
    intelCaches(1, 4);
    std::vector<TestCpu> table = cpus({0, 1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(cpuDetectTopology(table.data(), 8), 8u);
    EXPECT_EQ(ids(table, 0), (std::vector<u32>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(ids(table, 3), (std::vector<u32>{0, 0, 0, 0, 4, 4, 4, 4}));
    // Four CPUs per package use two id bits, which leaves 0xFC. APIC ids 4-7 therefore keep bit 2
    // and count as a second package.
    EXPECT_EQ(catGetPackageMask(), 0xFC);
    EXPECT_NE(serialText().find("Detected 2 physical CPUs\n"), std::string::npos);

    // One CPU is one core.
    std::vector<TestCpu> one = cpus({3});
    EXPECT_EQ(cpuDetectTopology(one.data(), 1), 1u);
}

TEST_F(CacheTopologyTest, TopologyPrintout) {
    processor("GenuineIntel", kSigSkylakeClient, 0x17, 4);
    intelCaches(2, 4);
    std::vector<TestCpu> table = cpus({0, 1, 2, 3});
    // Resets the log after the table is built, so the comparison covers the output of
    // cpuDetectTopology alone.
    resetKernelLog("serial=0x3F8", kLogSinkSerial);
    cpuDetectTopology(table.data(), 4);
    // Four characters for the label and four per CPU, so four CPUs give 20 dashes. A cache shared
    // by two CPUs spans two columns, eight characters with its closing bar.
    const std::string sep = "--------------------|\n";
    EXPECT_EQ(serialText(),
              "Detected 1 physical CPU\n"
              "Cache topology:\n" +
                  sep + "CPU |  1|  2|  3|  4|\n" + sep + "L1d |       |       |\n" + sep + "L1i |       |       |\n" +
                  sep + "L2  |       |       |\n" + sep + "L3  |               |  inclusive\n" + sep);

    // Wider than one 32-character run of dashes.
    std::vector<TestCpu> wide = cpus({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    resetKernelLog("serial=0x3F8", kLogSinkSerial);
    cpuDetectTopology(wide.data(), 10);
    EXPECT_NE(serialText().find("Cache topology:\n" + std::string(44, '-') + "|\n"), std::string::npos);
}

TEST_F(CacheTopologyTest, AmdNumbersInstancesInTableOrder) {
    processor("AuthenticAMD", kSigZen, 0x10, 16, kExt + 0x1E, kCpuidExt1EcxTopologyExtensions);
    setCacheLeaf(kExt + 0x1D, 0, {kCacheTypeData, 1, 2, 0, 8, 64, 64});
    setCacheLeaf(kExt + 0x1D, 1, {kCacheTypeUnified, 2, 2, 0, 8, 64, 1024});
    setCacheLeaf(kExt + 0x1D, 2, {kCacheTypeUnified, 3, 4, 0, 16, 64, 8192});
    // APIC ids with gaps: AMD's numbering follows the table, not the ids.
    std::vector<TestCpu> table = cpus({0, 1, 4, 5, 8, 9, 12, 13});
    EXPECT_EQ(cpuDetectTopology(table.data(), 8), 4u);
    EXPECT_EQ(ids(table, 0), (std::vector<u32>{1, 1, 2, 2, 3, 3, 4, 4}));
    EXPECT_EQ(ids(table, 2), (std::vector<u32>{1, 1, 1, 1, 2, 2, 2, 2}));
}

TEST_F(CacheTopologyTest, UnsupportedProcessorsGetNoTopology) {
    const struct {
        // Each row breaks one condition: no topology feature bit, an extended limit just below
        // leaf 0x8000001D, a highest leaf below 4, a Centaur signature off by one, and an unknown
        // vendor, which has a message of its own.
        const char* vendor;
        u32 signature, maxLeaf, maxExt, ext1Ecx;
        const char* message;
    } cases[] = {
        {"AuthenticAMD", kSigZen, 0x10, kExt + 0x1E, 0, "Cache topology information not supported by processor\n"},
        {"AuthenticAMD", kSigZen, 0x10, kExt + 0x1C, kCpuidExt1EcxTopologyExtensions,
         "Cache topology information not supported by processor\n"},
        {"GenuineIntel", kSigSkylakeClient, 3, kExt + 8, 0, "Cache topology information not supported by processor\n"},
        {"CentaurHauls", 0x6FE, 0x17, kExt + 8, 0, "Cache topology information not supported by processor\n"},
        {"HygonGenuine", kSigZen, 0x17, kExt + 0x1E, kCpuidExt1EcxTopologyExtensions,
         "Cache information for this processor not supported\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vendor);
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        processor(c.vendor, c.signature, c.maxLeaf, 8, c.maxExt, c.ext1Ecx);
        // Valid cache data is present in every row, so the refusal must come from the vendor and
        // feature checks. The message is compared with the whole log, so nothing else may be
        // printed.
        intelCaches(2, 8);
        std::vector<TestCpu> table = cpus({0, 1});
        EXPECT_EQ(cpuDetectTopology(table.data(), 2), 0u);
        EXPECT_EQ(serialText(), c.message);
    }
    // Centaur's one supported signature.
    processor("CentaurHauls", 0x6FD);
    intelCaches(2, 8);
    std::vector<TestCpu> table = cpus({0, 1, 2, 3});
    EXPECT_EQ(cpuDetectTopology(table.data(), 4), 2u);
}

TEST_F(CacheTopologyTest, GpuRestrictionProbe) {
    // All four restriction MSRs: probed settings.
    processor("GenuineIntel", kSigModel8C);
    intelCaches(2, 8);
    // The four MSRs hold one restriction each, and all of them must exist and accept writes to
    // count as probed. Setting 0 is reported with the full probed width, while settings 1 to 3
    // report the value the MSR held.
    sim().setMsr(kMsrGpuRestrictionBase, 0xFF);
    sim().setMsr(kMsrGpuRestrictionBase + 1, 0xF0);
    sim().setMsr(kMsrGpuRestrictionBase + 2, 0xC0);
    sim().setMsr(kMsrGpuRestrictionBase + 3, 0x80);
    std::vector<TestCpu> table = cpus({0, 1});
    cpuDetectTopology(table.data(), 2);
    EXPECT_TRUE(catGpuRestrictionProbed());
    EXPECT_TRUE(catGpuSharesLlc());
    ASSERT_EQ(catGetGpuSettingCount(), 4u);
    const CatGpuSetting* s = catGetGpuSettings();
    EXPECT_EQ(s[0].maskWidth, 32u);
    EXPECT_EQ(s[0].mask, 0xFFFFFFFFu);
    for (u32 i = 1; i < 4; ++i) {
        EXPECT_EQ(s[i].setting, i);
        EXPECT_EQ(s[i].maskWidth, 32u);
    }
    EXPECT_EQ(s[1].mask, 0xF0u);
    EXPECT_EQ(s[3].mask, 0x80u);

    // A missing or read-only MSR: nothing probed.
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        catResetForTest();
        // Puts back the MSR that the first variant removes, so that each later variant fails for
        // its own reason.
        sim().setMsr(kMsrGpuRestrictionBase + 3, 0x80);
        if (variant == 0) sim().removeMsr(kMsrGpuRestrictionBase + 3);
        if (variant == 1) sim().refuseMsrWrite(kMsrGpuRestrictionBase + 2);
        if (variant == 2) processor("GenuineIntel", kSigSkylakeClient);  // not a listed model
        cpuDetectTopology(table.data(), 2);
        EXPECT_FALSE(catGpuRestrictionProbed());
        EXPECT_FALSE(catGpuSharesLlc());
    }
    // The second way to the same answer: the flag set by a caller is enough even though nothing
    // was probed.
    catSetIntegratedGpuSharesLlc(true);
    EXPECT_TRUE(catGpuSharesLlc());
}

TEST_F(CacheTopologyTest, BuiltInGpuSettings) {
    // Setting 0 is the full mask and setting 1 the upper half: for 12 bits 0xFFF and 0xFC0.
    // Setting 3 leaves the top bit alone, 0x800. A width without a row, such as 11, gives null, so
    // callers must check.
    const CatGpuSetting* row = catGpuSettingsTable(12);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row[0].mask, 0xFFFu);
    EXPECT_EQ(row[1].mask, 0xFC0u);
    EXPECT_EQ(row[3].mask, 0x800u);
    EXPECT_EQ(row[2].setting, 2u);
    EXPECT_EQ(catGpuSettingsTable(4)[1].mask, 0xCu);
    EXPECT_EQ(catGpuSettingsTable(16)[3].mask, 0x8000u);
    EXPECT_EQ(catGpuSettingsTable(11), nullptr);

    // Without probed MSRs the settings follow the first CPU's L3 width.
    processor("GenuineIntel", kSigSkylakeClient);
    intelCaches(2, 8);
    // An L3 mask of 8 bits selects the row for width 8, where the upper half is 0xF0.
    catLeaves(true, false, 16, 8);
    std::vector<TestCpu> table = cpus({0, 1});
    cpuDetectTopology(table.data(), 2);
    ASSERT_EQ(catGetGpuSettingCount(), 4u);
    EXPECT_EQ(catGetGpuSettings()[1].mask, 0xF0u);
}

TEST_F(CacheTopologyTest, FindResourceByInstance) {
    processor("GenuineIntel", kSigSkylakeClient, 0x17, 16);
    intelCaches(2, 16);
    catLeaves(true, true);
    // The CAT leaves are present already, but support is judged from the CPU table, which the
    // module gets to know through cpuDetectTopology.
    EXPECT_FALSE(catIsSupported());  // no table yet
    std::vector<TestCpu> table = cpus({0, 1, 2, 3, 4, 5, 6, 7});
    cpuDetectTopology(table.data(), 8);
    EXPECT_TRUE(catIsSupported());

    u32 levelIndex = 99;
    // Instances count from 0 and the first CPU of the instance is returned. L2 instance 2 belongs
    // to CPUs 4 and 5, so the result points into entry 4, at slot 1 because L3 holds slot 0. The
    // index output is the position in levels and may be null.
    EXPECT_EQ(catFindResource(2, 2, &levelIndex), &table[4].cache.cat[1]);
    EXPECT_EQ(levelIndex, 2u);
    EXPECT_EQ(catFindResource(2, 3, nullptr), &table[6].cache.cat[1]);
    EXPECT_EQ(catFindResource(2, 4, nullptr), nullptr);
    EXPECT_EQ(catFindResource(3, 0, &levelIndex), &table[0].cache.cat[0]);
    EXPECT_EQ(levelIndex, 3u);
    EXPECT_EQ(catFindResource(3, 1, nullptr), nullptr);
    EXPECT_EQ(catFindResource(4, 0, nullptr), nullptr);

    // Without an L2 resource, L2 lookups return slot 0 for the caller to refuse.
    processor("GenuineIntel", kSigSkylakeClient, 0x17, 16);
    catLeaves(true, false);
    // The assignment replaces the array that earlier results point into. The lookup works on the
    // table last handed to cpuDetectTopology, so that call has to follow before any new lookup.
    table = cpus({0, 1, 2, 3});
    cpuDetectTopology(table.data(), 4);
    const CatResource* r = catFindResource(2, 1, nullptr);
    ASSERT_EQ(r, &table[2].cache.cat[0]);
    // The level is how a caller can tell that the slot it got is not the L2 resource it asked for.
    EXPECT_EQ(r->level, 3);
}

bool printerCalled = false;
bool printerWithGpu = false;
// Stands in for the code that prints the allocation. It records that it ran and whether it was
// asked to include the GPU, and a test must reset the globals itself since the fixture does not.
void recordPrinter(bool withGpu) {
    printerCalled = true;
    printerWithGpu = withGpu;
}

TEST_F(CacheTopologyTest, ReportListsResourcesPerInstance) {
    processor("GenuineIntel", kSigSkylakeClient, 0x17, 16);
    intelCaches(2, 16);
    catLeaves(true, true);
    std::vector<TestCpu> table = cpus({0, 1, 2, 3});
    cpuDetectTopology(table.data(), 4);
    printerCalled = false;
    catSetAllocationPrinter(recordPrinter);
    resetKernelLog("serial=0x3F8", kLogSinkSerial);
    catReport();
    std::string want;
    // CPUs and caches are numbered from 1 in the report, so the first L2 reads CPUs 1 - 2 and the
    // second 3 - 4. Shared segments also count from 1: bits 18 and 19 of 0xC0000 print as 19 and
    // 20. The L2 shares nothing beside an L3 resource, so its line is left out.
    for (u32 n = 0; n < 2; ++n) {
        want += "CAT supported on L2 Cache " + std::to_string(n + 1) + " (CPUs " + std::to_string(2 * n + 1) + " - " +
                std::to_string(2 * n + 2) +
                "):\n    Max. Class of Service (COS): 8\n    Cache segments             : 16\n";
    }
    want +=
        "CAT supported on L3 Cache 1 (CPUs 1 - 4):\n    Max. Class of Service (COS): 16\n"
        "    Cache segments             : 11\n    Shared cache segments      : 19 20\n";
    EXPECT_EQ(serialText(), want);
    EXPECT_TRUE(printerCalled);
    EXPECT_FALSE(printerWithGpu);
}

TEST_F(CacheTopologyTest, ReportShowsProbedResourcesAndGpuOnlyInDevelopmentMode) {
    processor("GenuineIntel", kSigModel8C, 0x17, 4);
    intelCaches(2, 4);
    // Four mask MSRs give four classes. The refused writes on the next line keep the width at the
    // 8 bits of 0xFF.
    for (u32 i = 0; i < 4; ++i) sim().setMsr(kMsrL3MaskBase + i, 0xFF);
    sim().refuseMsrWrite(kMsrL3MaskBase);
    // These values differ from the built-in row for settings 1 to 3: 0x78 against 0xF0 for setting
    // 1, for example. The segments printed below therefore show that the built-in settings were
    // used.
    for (u32 i = 0; i < 4; ++i) sim().setMsr(kMsrGpuRestrictionBase + i, 0xF0u >> i);
    sim().refuseMsrWrite(kMsrGpuRestrictionBase + 3);  // not probed: built-in settings of width 8
    catSetIntegratedGpuSharesLlc(true);
    std::vector<TestCpu> table = cpus({0, 1, 2, 3});
    cpuDetectTopology(table.data(), 4);
    catSetAllocationPrinter(recordPrinter);

    resetKernelLog("serial=0x3F8", kLogSinkSerial);
    catReport();
    // Without a registry neither switch is set, so a resource found by probing stays out of the
    // report, and the printer is told to leave out the GPU.
    EXPECT_EQ(serialText(), "");
    EXPECT_FALSE(printerWithGpu);

    ASSERT_TRUE(regCreate());
    // Both values are needed for the output below. They are read when the report is made, so the
    // second catReport picks them up without a new detection.
    ASSERT_GE(regWriteDword("/SYSTEM", "development_mode", 1), 0);
    ASSERT_GE(regWriteDword("/SYSTEM", "nonarch_CAT", 1), 0);
    resetKernelLog("serial=0x3F8", kLogSinkSerial);
    catReport();
    EXPECT_EQ(serialText(),
              "CAT supported on L3 Cache 1 (CPUs 1 - 4):\n    Max. Class of Service (COS): 4\n"
              "    Cache segments             : 8\n"
              "Supported GPU cache restriction settings:\n"
              "  0: Cache segments: 1 2 3 4 5 6 7 8 \n  1: Cache segments: 5 6 7 8 \n"
              "  2: Cache segments: 7 8 \n  3: Cache segments: 8 \n");
    EXPECT_TRUE(printerWithGpu);
}

TEST_F(CacheTopologyTest, ModeQueries) {
    EXPECT_FALSE(catIsConfigured());
    EXPECT_FALSE(cpuTopoFlagBit0());
    // The percent mode counts as configured but leaves bit 0 clear. The combination of
    // partitioning and GPU restriction sets it, so the two queries answer different questions.
    catSetMode(kCatModePercent);
    EXPECT_TRUE(catIsConfigured());
    EXPECT_FALSE(cpuTopoFlagBit0());
    catSetMode(kCatModeCpuPartitioning | kCatModeGpuRestriction);
    EXPECT_TRUE(cpuTopoFlagBit0());
}

}  // namespace
