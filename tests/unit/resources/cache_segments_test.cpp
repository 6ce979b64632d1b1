// Cache segment assignment on the simulated machine: the configuration in
// the registry, the CPUs and OSes from the real topology and CPU assignment.
#include "resources/cache_segments.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "config/bootinfo.h"
#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "memory/memmap.h"
#include "os/os_records.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

constexpr u32 kExt = kCpuExtendedBase;
constexpr u32 kSigSkylakeClient = 0x000906EA;
// Family 6, model 0x55. Tests pair it with a machine whose CPUID reports no L3 allocation, so
// support has to be found by probing the mask MSRs.
constexpr u32 kSigModel55 = 0x00050654;
// Written to the MSRs before the code under test runs; reading it back later means that nothing
// wrote the register.
constexpr u64 kUntouched = 0xDEAD0000DEADull;

// One entry of the CPU table handed to topology detection. build() fills the present flag, both
// APIC ids and the cache data, and leaves the other bytes at zero.
struct TestCpu {
    u8 present;
    u8 wake;
    u8 microcode;
    u8 microcodeDone;
    u8 detectionDone;
    u8 initialApicId;
    u8 localApicId;
    CpuCacheInfo cache;
};

// The default is one package of four single-threaded CPUs sharing an L3 of 20 segments with 16
// classes of service. Raising cpus to 8 while perPackage stays 4 gives two packages.
struct Machine {
    u32 cpus = 4;
    u32 perPackage = 4;  // CPUID leaf 1 EBX bits 16-23
    u32 threads = 1;     // CPUs per L1/L2
    u32 l3Sharing = 4;
    bool l3Cat = true;
    bool l2Cat = false;
    // shared is a bit mask of L3 segments that other hardware also uses, while the two values
    // before it are counts.
    u32 l3Cos = 16, l3Length = 20, shared = 0;
    u32 l2Cos = 8, l2Length = 16;
    u32 signature = kSigSkylakeClient;
};

// CPU numbers count from 1, as in the registry, so CPU 1 is table[0]. A percent of 0 still writes
// the key, which is what lets a test check that 0 is rejected.
struct OsSpec {
    u32 n;
    std::vector<u8> cpus;
    s32 percent = -1;  // -1: no key
    bool virtualized = false;
    std::vector<std::pair<std::string, std::vector<u8>>> lists = {};
};

using Dwords = std::vector<std::pair<const char*, u32>>;

// Reads exactly four characters as one little-endian register value.
u32 word(const char* text) {
    u32 w = 0;
    std::memcpy(&w, text, 4);
    return w;
}

void setLeaf(u32 leaf, u32 sub, u32 eax, u32 ebx, u32 ecx, u32 edx) {
    sim().setCpuid(leaf, sub, CpuidRegs{eax, ebx, ecx, edx});
}

// A leaf 4 subleaf: type, level, sharing, ways, sets (64-byte lines).
void cacheLeaf(u32 sub, u32 type, u32 level, u32 sharing, u32 ways, u32 sets) {
    // CPUID stores these counts less one, and 63 stands for 64-byte lines in one partition. The L3
    // below has 20 ways of 16384 sets, and 20 * 16384 * 64 bytes is 20 MB.
    setLeaf(4, sub, type | (level << 5) | ((sharing - 1) << 14), ((ways - 1) << 22) | 63, sets - 1, 0);
}

class CacheSegmentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        osResetRecords();
        memReset();
        memSetOsDirectory(nullptr);
        regRelease();
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        bootInfoRecord(0, 0);
        ASSERT_TRUE(regCreate());
        catResetForTest();
        catSegmentsResetForTest();
    }
    void TearDown() override {
        catSegmentsResetForTest();
        catResetForTest();
        osResetRecords();
        memReset();
        regRelease();
    }
    // Gives a case in a table a fresh start. The CPU table is not touched here, because build()
    // assigns it anew.
    void restart() {
        TearDown();
        SetUp();
    }

    // The processor, its logical CPUs (APIC ids 0 ..), their topology, the
    // OSes with their keys and the CPU assignment.
    void build(const Machine& m, const std::vector<OsSpec>& oses, const Dwords& system = {}) {
        const char* vendor = "GenuineIntel";
        // The vendor string is spread over EBX, EDX and ECX in that order, so the third argument,
        // ECX, takes the characters from offset 8 and EDX those from offset 4.
        setLeaf(0, 0, 0x17, word(vendor), word(vendor + 8), word(vendor + 4));
        setLeaf(1, 0, m.signature, m.perPackage << 16, 0, kCpuid1EdxTsc);
        setLeaf(kExt, 0, kExt + 8, 0, 0, 0);
        cacheLeaf(0, kCacheTypeData, 1, m.threads, 12, 64);
        cacheLeaf(1, kCacheTypeInstruction, 1, m.threads, 8, 64);
        cacheLeaf(2, kCacheTypeUnified, 2, m.threads, 16, 1024);
        cacheLeaf(3, kCacheTypeUnified, 3, m.l3Sharing, 20, 16384);  // 20 MB
        if (m.l3Cat || m.l2Cat) {
            setLeaf(7, 0, 0, kCpuid7EbxCacheAllocation, 0, 0);
            // The bits in EBX announce which of the two subleaves below count; both are filled in
            // either way.
            setLeaf(0x10, 0, 0, (m.l3Cat ? kCpuid10EbxL3Allocation : 0) | (m.l2Cat ? kCpuid10EbxL2Allocation : 0), 0,
                    0);
            // Lengths and class counts are stored less one: 20 segments as 19, 16 classes as 15.
            setLeaf(0x10, 1, m.l3Length - 1, m.shared, 0, m.l3Cos - 1);
            setLeaf(0x10, 2, m.l2Length - 1, 0, 0, m.l2Cos - 1);
        }
        // Detection reads the leaves set above, so it must come after them and before the per-CPU
        // cache and topology steps.
        ASSERT_EQ(cpuDetect(), 0u);
        catSetValue(0);
        table.assign(m.cpus, TestCpu{});
        std::vector<u8> ids;
        for (u32 i = 0; i < m.cpus; ++i) {
            table[i].present = 1;
            table[i].initialApicId = static_cast<u8>(i);
            table[i].localApicId = static_cast<u8>(i);
            ids.push_back(static_cast<u8>(i));
            cpuDetectCaches(i, &table[i].cache);
        }
        cpuDetectTopology(table.data(), m.cpus);
        ASSERT_EQ(partitionBuildCpuTable(ids.data(), m.cpus, false), 0u);
        for (const OsSpec& s : oses) {
            std::string path = "/OS/" + std::to_string(s.n);
            std::string name = "os" + std::to_string(s.n);
            // The stored size includes the terminating NUL.
            ASSERT_NE(regWriteString(path.c_str(), "name", name.c_str(), static_cast<u32>(name.size() + 1)), -1);
            ASSERT_NE(regWriteBinary(path.c_str(), "CPU", s.cpus.data(), static_cast<u32>(s.cpus.size())), -1);
            if (s.virtualized) ASSERT_NE(regWriteDword(path.c_str(), "virtualized", 1), -1);
            if (s.percent >= 0) {
                ASSERT_NE(regWriteDword(path.c_str(), kCatKeyPercent, static_cast<u32>(s.percent)), -1);
            }
            for (const auto& l : s.lists) {
                ASSERT_NE(regWriteBinary(path.c_str(), l.first.c_str(), l.second.data(),
                                         static_cast<u32>(l.second.size())),
                          -1);
            }
        }
        for (const auto& d : system) ASSERT_NE(regWriteDword("/SYSTEM", d.first, d.second), -1);
        // Assignment reads the CPU lists from the registry, so the keys of each OS have to be
        // written first.
        ASSERT_EQ(osAssignCpus(), 0u) << serialText();
        // The marks go in after detection and CPU assignment, so a register found changed later
        // was changed by the configuration or by programming a CPU.
        for (u32 c = 0; c < 16; ++c) {
            sim().setMsr(kMsrL3MaskBase + c, kUntouched);
            sim().setMsr(kMsrL2MaskBase + c, kUntouched);
        }
        sim().setMsr(kMsrPqrAssoc, kUntouched);
        resetLogOnly();
    }

    // Restarts logging and empties the captured output without touching the registry or the cache
    // plan, so a test can look at later messages alone.
    static void resetLogOnly() {
        u8 sinks = kLogSinkSerial;
        logInit(&sinks);
        sim().clearPortLog();
    }

    // The package's COS table of a slot as seen from a CPU.
    const CatSlot* cosTableOf(u32 cpu, u32 slot) const {
        // The table hangs on one CPU of a package, so the walk goes down to the nearest CPU that
        // has one. With packages starting at CPUs 0 and 4, CPU 6 ends at 4. Slot 0 decides where
        // to stop even when the L2 slot is wanted.
        u32 k = cpu;
        while (k > 0 && table[k].cache.cat[0].cosTable == nullptr) --k;
        return catCosTable(&table[k].cache.cat[slot]);
    }
    u32 l3MaskOf(u32 cpu) const {
        const CatSlot* slots = cosTableOf(cpu, 0);
        // A class of service combines two indexes: the low l3CosBits bits select the L3 mask and
        // the rest the L2 mask. With 4 bits, class 33 is L3 index 1 and L2 index 2. With 0 bits
        // the whole value is used as the index.
        u32 bits = table[cpu].cache.l3CosBits;
        u32 cos = bits != 0 ? table[cpu].cache.cos & ((1u << bits) - 1) : table[cpu].cache.cos;
        return slots != nullptr ? slots[cos].mask : 0;
    }
    u32 l2MaskOf(u32 cpu) const {
        const CatSlot* slots = cosTableOf(cpu, 1);
        return slots != nullptr ? slots[table[cpu].cache.cos >> table[cpu].cache.l3CosBits].mask : 0;
    }
    std::vector<u32> l3Masks() const {
        std::vector<u32> out;
        for (u32 i = 0; i < table.size(); ++i) out.push_back(l3MaskOf(i));
        return out;
    }

    static bool logged(const std::string& text) { return serialText().find(text) != std::string::npos; }

    std::vector<TestCpu> table;
};

TEST_F(CacheSegmentsTest, Pieces) {
    // The share is percent * segments / total, rounded to the nearest and never below 1: 33 % of
    // 20 is 6.6 and gives 7, 49 % of 3 is 1.47 and gives 1. Zero segments or a zero total also
    // give 1.
    const struct {
        u32 percent, segments, total, share;
    } shares[] = {{25, 20, 100, 5}, {75, 20, 100, 15}, {1, 20, 100, 1},    {50, 3, 100, 2}, {49, 3, 100, 1},
                  {33, 20, 100, 7}, {34, 13, 67, 7},   {100, 32, 100, 32}, {10, 0, 100, 1}, {10, 20, 0, 1}};
    for (const auto& s : shares) {
        EXPECT_EQ(catRoundShare(s.percent, s.segments, s.total), s.share)
            << s.percent << "% of " << s.segments << " / " << s.total;
    }

    // The parts add up to 100 and the odd points are spread out rather than put at the end: six
    // parts are four times 17 and twice 16.
    const struct {
        u32 count;
        std::vector<u32> percents;
    } splits[] = {{1, {100}}, {2, {50, 50}}, {3, {33, 34, 33}}, {6, {17, 17, 17, 16, 17, 16}}};
    for (const auto& s : splits) {
        std::vector<u32> got(s.count);
        catSplitEvenly(s.count, got.data());
        EXPECT_EQ(got, s.percents) << s.count;
    }
    std::vector<u32> hundred(100);
    catSplitEvenly(100, hundred.data());
    EXPECT_EQ(hundred, std::vector<u32>(100, 1));

    // In 0xF1F0 bits 4 to 8 form a run of five and beat the four bits 12 to 15. In 0xF0F both runs
    // have four bits and the lower one wins. The full 32-bit run matters because a 32-bit value
    // cannot be shifted by 32 to build its mask.
    const struct {
        u32 free, mask;
    } runs[] = {
        {0x17, 0x07}, {0, 0}, {0xF0F, 0x00F}, {0xF1F0, 0x1F0}, {0xFFFFFFFFu, 0xFFFFFFFFu}, {0x80000000u, 0x80000000u}};
    for (const auto& r : runs) {
        EXPECT_EQ(catWidestRun(r.free).mask, r.mask) << std::hex << r.free;
    }
    CatSlot run = catWidestRun(0xF1F0);
    EXPECT_EQ(run.firstBit, 4u);
    EXPECT_EQ(run.count, 5u);

    // Two decimals are cut off, not rounded: 1075 bytes are 1.0498 KB and print as 1.04. Whole
    // multiples print without decimals.
    const struct {
        u32 bytes;
        const char* text;
    } sizes[] = {{1075, "1.04 KB"}, {2u << 20, "2 MB"},   {1023, "1023 Bytes"},           {1024, "1 KB"},
                 {1536, "1.50 KB"}, {20u << 20, "20 MB"}, {0x100000 + 0x28F6, "1.01 MB"}, {0xFFFFFFFFu, "4095.99 MB"}};
    for (const auto& s : sizes) {
        char text[32];
        catFormatCacheSize(s.bytes, text, sizeof(text));
        EXPECT_STREQ(text, s.text) << s.bytes;
    }
}

struct SplitCase {
    const char* what;
    Machine machine;
    std::vector<OsSpec> oses;
    Dwords system;
    std::vector<u32> masks;  // L3 mask of each CPU
    const char* log;         // a line that must appear, or null
};

Machine withShared(u32 shared) {
    Machine m;
    m.shared = shared;
    return m;
}

// Shares are taken in turn from what is left. In the even split the first OS gets 33 % of 20,
// rounded to 7 segments, the second 34 of the remaining 67 % of 13, again 7, and the third the
// last 6. Masks are filled from bit 0 upwards unless shared segments require another order.
TEST_F(CacheSegmentsTest, PercentSplits) {
    const u32 all = 0xFFFFF;
    const SplitCase cases[] = {
        {"25 and 75 percent",
         Machine{},
         {{1, {1}, 25}, {2, {2, 3, 4}, 75}},
         {},
         {0x0001F, 0xFFFE0, 0xFFFE0, 0xFFFE0},
         nullptr},
        {"an even split over three OSes gives 33, 34, 33",
         Machine{},
         {{1, {1}}, {2, {2}}, {3, {3, 4}}},
         {{kCatKeyCpuPartitioning, 1}},
         {0x0007F, 0x03F80, 0xFC000, 0xFC000},
         nullptr},
        {"OSes without a percent share the remainder",
         Machine{},
         {{1, {1}, 50}, {2, {2}}, {3, {3, 4}}},
         {},
         {0x003FF, 0xFFC00, 0xFFC00, 0xFFC00},
         "Assigning 50% of cache segments to: OS 2 OS 3 \n"},
        {"a lone OS gets the whole cache",
         Machine{},
         {{1, {1, 2, 3, 4}, 30}},
         {},
         {all, all, all, all},
         "70% of cache segments were not used.\n"},
        {"a share below one segment still gets one",
         Machine{},
         {{1, {1}, 1}, {2, {2, 3, 4}, 99}},
         {},
         {0x00001, 0xFFFFE, 0xFFFFE, 0xFFFFE},
         nullptr},
        {"the virtualized OS holds low shared segments",
         withShared(0x3),
         {{1, {1, 2}, 50}, {2, {3, 4}, 50, true}},
         {},
         {0xFFC00, 0xFFC00, 0x003FF, 0x003FF},
         nullptr},
        {"without a virtualized OS the first holds them",
         withShared(0xC0000),
         {{1, {1, 2}, 50}, {2, {3, 4}, 50}},
         {},
         {0xFFC00, 0xFFC00, 0x003FF, 0x003FF},
         "CAT: the priviledged OS 1 shares the following cache segments with other hardware: 000C0000\n"},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Registry keys and CPU assignments of the previous case would otherwise still apply.
        restart();
        build(c.machine, c.oses, c.system);
        cacheConfigure();
        EXPECT_TRUE(catIsActive());
        EXPECT_EQ(l3Masks(), c.masks);
        if (c.log != nullptr) EXPECT_TRUE(logged(c.log)) << serialText();
        EXPECT_EQ(errGetLast(), 0u);
    }
}

// Segment numbers count from 1, so number n is bit n - 1 and 11 to 15 make 0x7C00. With segment 4
// and segments 6 to 20 taken, 1 to 3 and 5 are free, and the OS without a list gets the wider run,
// 0x7. Unused segments are the complement within 20 bits: 0x1F and 0x7C00 leave 0xF83E0.
TEST_F(CacheSegmentsTest, ExplicitSplits) {
    auto l3 = [](std::vector<u8> v) { return std::make_pair(std::string("L3_cache_1_segments"), v); };
    const u32 all = 0xFFFFF;
    const SplitCase cases[] = {
        {"the OS without a list gets the free segments",
         Machine{},
         {{1, {1}, -1, false, {l3({1, 2, 3, 4, 5})}}, {2, {2, 3, 4}}},
         {},
         {0x0001F, 0xFFFE0, 0xFFFE0, 0xFFFE0},
         nullptr},
        {"a lone user gets the whole cache",
         Machine{},
         {{1, {1, 2, 3, 4}, -1, false, {l3({3, 4})}}},
         {},
         {all, all, all, all},
         nullptr},
        {"lists are sorted; unused segments are reported",
         Machine{},
         {{1, {1, 2}, -1, false, {l3({5, 1, 3, 2, 4})}}, {2, {3, 4}, -1, false, {l3({11, 12, 13, 14, 15})}}},
         {},
         {0x0001F, 0x0001F, 0x07C00, 0x07C00},
         "Unused L3 #1 cache segments: 0x000F83E0\n"},
        {"the widest free run, the lowest of equals",
         Machine{},
         {{1, {1}, -1, false, {l3({4})}},
          {2, {2}, -1, false, {l3({6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20})}},
          {3, {3, 4}}},
         {},
         {0x00008, 0xFFFE0, 0x00007, 0x00007},
         nullptr},
        {"instance 0 is ignored with a hint",
         Machine{},
         {{1, {1}, -1, false, {l3({1}), {"L3_cache_0_segments", {1}}}}, {2, {2, 3, 4}}},
         {},
         {0x00001, 0xFFFFE, 0xFFFFE, 0xFFFFE},
         "Key \"L3_cache_0_segments\" in section [/OS/1] is ignored.\n"
         "Please use \"L3_cache_1_segments\"\n"},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        build(c.machine, c.oses, c.system);
        cacheConfigure();
        EXPECT_TRUE(catIsActive());
        EXPECT_EQ(l3Masks(), c.masks);
        if (c.log != nullptr) EXPECT_TRUE(logged(c.log)) << serialText();
        // Lists alone put the configuration in explicit mode; no percent flag is set along with
        // it.
        EXPECT_EQ(catGetMode(), kCatModeExplicit);
    }
}

TEST_F(CacheSegmentsTest, ExplicitL2Lists) {
    // Two cores of two threads: L2 instance 2 is shared by both OSes.
    Machine m;
    m.threads = 2;
    m.l2Cat = true;
    // Instance 1 serves CPUs 1 and 2, instance 2 serves CPUs 3 and 4. OS 1 therefore appears in
    // both, and in instance 2 it gets what the list of OS 2 leaves free.
    build(m, {{1, {1, 2, 3}}, {2, {4}, -1, false, {{"L2_cache_2_segments", {9, 10, 11, 12, 13, 14, 15, 16}}}}});
    cacheConfigure();
    EXPECT_EQ(l2MaskOf(0), 0xFFFFu);  // alone in instance 1
    EXPECT_EQ(l2MaskOf(2), 0x00FFu);  // the free run of instance 2
    EXPECT_EQ(l2MaskOf(3), 0xFF00u);
    // Without any L3 list both OSes keep the whole L3, so they share L3 index 0 and the classes
    // checked below differ in the L2 part alone.
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(l3MaskOf(i), 0xFFFFFu) << i;
    // Combined classes of service: L3 index + L2 index << 4.
    EXPECT_EQ(table[0].cache.cos, 0u);
    EXPECT_EQ(table[2].cache.cos, 1u << 4);
    EXPECT_EQ(table[3].cache.cos, 2u << 4);
}

struct ErrorCase {
    const char* what;
    Machine machine;
    std::vector<OsSpec> oses;
    Dwords system;
    // Each of these has to appear somewhere in the log; their order and other output are not
    // checked.
    std::vector<const char*> lines;
    u32 error;  // recorded besides the stop, 0 none
    bool gpuSharesLlc;
};

Machine withL2Cat() {
    Machine m;
    m.l2Cat = true;
    return m;
}
Machine withoutCat() {
    Machine m;
    m.l3Cat = false;
    return m;
}
// With 2 segments for three OSes, 34 % of 2 rounds to 1 and 33 of the remaining 66 % of 1 rounds
// to 1 again, so nothing is left for the third.
Machine withCos(u32 cos, u32 length = 20) {
    Machine m;
    m.l3Cos = cos;
    m.l3Length = length;
    return m;
}

// Each case stops in cacheConfigure(). Percent errors found while reading the keys record no error
// code, whereas bad lists, missing hardware support and too few classes of service record 13.
TEST_F(CacheSegmentsTest, ConfigurationErrorsStop) {
    auto list = [](const char* key, std::vector<u8> v) { return std::make_pair(std::string(key), v); };
    const char* l3 = "L3_cache_1_segments";
    const char* l2 = "L2_cache_1_segments";
    // clang-format off
    const ErrorCase cases[] = {
        {"percent 0", Machine{}, {{1, {1}, 0}}, {},
         {"/OS/1/cache_segments_percent=0 value exceeding acceptable range [1..100]\n"}, 0, false},
        {"percent 101", Machine{}, {{1, {1}, 101}}, {},
         {"/OS/1/cache_segments_percent=101 value exceeding acceptable range [1..100]\n"}, 0, false},
        {"more than 100 in all", Machine{}, {{1, {1}, 60}, {2, {2}, 50}}, {},
         {"/OS/2/cache_segments_percent=50 configration error: the total sum may not exceed 100\n"}, 0, false},
        {"percent under the even split", Machine{}, {{1, {1}, 50}}, {{kCatKeyCpuPartitioning, 1}},
         {"Cache segments percent assignment is not compatible with 'CPU_resource_partitioning' key.\n",
          "Please check the configuration file\n"},
         0, false},
        {"percent after a list", Machine{}, {{1, {1}, -1, false, {list(l3, {1})}}, {2, {2}, 50}}, {},
         {"Cache segments percent assignment is not compatible with 'L2_cache_x_segments' key.\n"}, 0, false},
        {"a list after a percent", Machine{}, {{1, {1}, 50}, {2, {2}, -1, false, {list(l3, {1})}}}, {},
         {"Cache assignment is not compatible with 'cache_segments_percent' key.\n"}, 0, false},
        {"100 percent given, one OS without", Machine{}, {{1, {1}, 100}, {2, {2}}}, {},
         {"Configuration error: 1 OS has 0 percent assigned.\n"}, 0, false},
        {"100 percent given, two OSes without", Machine{}, {{1, {1}, 100}, {2, {2}}, {3, {3}}}, {},
         {"Configuration error: 2 OSes have 0 percent assigned.\n"}, 0, false},
        {"a gap in an L3 list", Machine{}, {{1, {1}, -1, false, {list(l3, {3, 4, 6})}}}, {},
         {"Values 4 and 6 of 'L3_cache_1_segments' for OS1 are not continuous.\n"}, 13, false},
        {"a repeated value", Machine{}, {{1, {1}, -1, false, {list(l3, {2, 2})}}}, {},
         {"Values 2 and 2 of 'L3_cache_1_segments' for OS1 are not continuous.\n"}, 13, false},
        {"0 in an L3 list", Machine{}, {{1, {1}, -1, false, {list(l3, {0, 1})}}}, {},
         {"'0' in 'L3_cache_1_segments' for OS1 is no valid cache segment number.\n"}, 13, false},
        {"beyond the L3 segments", Machine{}, {{1, {1}, -1, false, {list(l3, {19, 20, 21})}}}, {},
         {"Value 21 of 'L3_cache_1_segments' for OS1 is greater than supported cache segments (max. 20).\n"}, 13,
         false},
        {"0 in an L2 list", withL2Cat(), {{1, {1}, -1, false, {list(l2, {0})}}}, {},
         {"'0' in 'L2_cache_1_segments' for OS1 is not a valid cache segment number.\n"}, 13, false},
        {"beyond the L2 segments", withL2Cat(), {{1, {1}, -1, false, {list(l2, {17, 18})}}}, {},
         {"Value 17 of 'L2_cache_1_segments' for OS1 is greater than total number of cache segments (max. 16).\n"},
         13, false},
        {"an L2 list without L2 CAT", Machine{}, {{1, {1}, -1, false, {list(l2, {1})}}}, {},
         {"Cache allocation configured, but not reported by CPUID: L2_cache_1_segments\n",
          "Please check the configuration file.\n"},
         13, false},
        {"no free segment for an OS without a list", Machine{},
         {{1, {1}, -1, false,
           {list(l3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20})}},
          {2, {2}}},
         {},
         {"At least one L3 cache segment has to be assigned for every CPU.\n",
          "Please check the configuration file.\n"},
         13, false},
        {"more explicit masks than classes of service", withCos(2),
         {{1, {1}, -1, false, {list(l3, {1})}}, {2, {2}, -1, false, {list(l3, {2})}},
          {3, {3}, -1, false, {list(l3, {3})}}},
         {}, {"CAT: The CPU only supports 2 cache masks. Reduce the number of L3 assignments.\n"}, 13, false},
        {"more percent masks than classes of service", withCos(2), {{1, {1}, 30}, {2, {2}, 30}, {3, {3}, 40}}, {},
         {"CAT: The CPU only supports 2 cache masks. Reduce the number of L3 assignments.\n"}, 13, false},
        {"fewer segments than OSes", withCos(16, 2), {{1, {1}, 34}, {2, {2}, 33}, {3, {3}, 33}}, {},
         {"CAT: Constraint violation - 0 remaining cache segments (current OS 3)\n"}, 0, false},
        {"percent without CAT", withoutCat(), {{1, {1}, 50}}, {},
         {"Cache allocation configured, but not reported by CPUID: cache_segments_percent\n",
          "Please check the configuration file.\n"},
         13, false},
        {"an L3 list without CAT", withoutCat(), {{1, {1}, -1, false, {list(l3, {1})}}}, {},
         {"Cache allocation configured, but not reported by CPUID: L3_cache_1_segments\n"}, 13, false},
        {"GPU restriction setting 4", Machine{}, {{1, {1}}}, {{kCatKeyGpuRestriction, 4}},
         {"Not supported configuration. Max value for 'GPU_cache_restriction' is 3\n"}, 45, true},
    };
    // clang-format on
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        build(c.machine, c.oses, c.system);
        // Set after build() and before the configuration, which checks the GPU restriction key
        // against it.
        catSetIntegratedGpuSharesLlc(c.gpuSharesLlc);
        // A stop of the machine reaches the test as an exception, so the log and the error history
        // can still be examined.
        EXPECT_THROW(cacheConfigure(), SimHalted);
        for (const char* line : c.lines) EXPECT_TRUE(logged(line)) << line << serialText();
        if (c.error != 0) EXPECT_NE(errInHistory(c.error), 0u);
        // A case with error 0 checks that none of the three codes was recorded; the others check
        // that just their own was.
        for (u32 other : {13u, 45u, 81u}) {
            if (other != c.error) EXPECT_EQ(errInHistory(other), 0u) << other;
        }
        EXPECT_FALSE(catIsActive());
    }
}

TEST_F(CacheSegmentsTest, KeysWithoutEffect) {
    // The even split on a processor without CAT is only noted.
    build(withoutCat(), {{1, {1}}, {2, {2}}}, {{kCatKeyCpuPartitioning, 1}});
    cacheConfigure();
    EXPECT_TRUE(logged("The key 'CPU_resource_partitioning' has no effect on this platform.\n")) << serialText();
    EXPECT_FALSE(catIsActive());
    EXPECT_TRUE(cpuTopoFlagBit0());

    // No keys: nothing is configured and no CPU is programmed.
    restart();
    build(Machine{}, {{1, {1}}, {2, {2}}});
    cacheConfigure();
    EXPECT_FALSE(catIsConfigured());
    EXPECT_FALSE(catIsActive());
    // Programming a CPU without a configuration must leave its class of service register alone,
    // and the whole run must log nothing.
    catApplyForCpu(0);
    EXPECT_EQ(sim().msr(kMsrPqrAssoc), kUntouched);
    EXPECT_EQ(serialText(), "");
}

TEST_F(CacheSegmentsTest, ClassesOfServicePerPackage) {
    // One class of service per package: two OSes fit only on separate packages.
    Machine m = withCos(1);
    m.cpus = 8;
    build(m, {{1, {1, 2, 3, 4}, 50}, {2, {5, 6, 7, 8}, 50}});
    cacheConfigure();
    // Each OS asks for 50 % but is alone on its package, so it gets that package's whole L3. Both
    // can use class 0 because the tables are separate.
    EXPECT_EQ(l3Masks(), std::vector<u32>(8, 0xFFFFFu));
    EXPECT_NE(cosTableOf(0, 0), cosTableOf(4, 0));
    ASSERT_EQ(catGetPlanCount(), 6u);
    // The plan is a flat list in which a package entry is followed by its cache and then by the OS
    // blocks within that cache.
    const u32 kinds[] = {kCatPlanPackage, kCatPlanResource, kCatPlanOsBlock,
                         kCatPlanPackage, kCatPlanResource, kCatPlanOsBlock};
    for (u32 i = 0; i < 6; ++i) EXPECT_EQ(catGetPlan()[i].kind, kinds[i]) << i;
    // The second package has the id 4, not 1; its APIC ids run from 4 to 7.
    EXPECT_EQ(catGetPlan()[3].value[0], 4u);  // package id
    EXPECT_EQ(catGetPlan()[5].value[2], 2u);  // OS number

    restart();
    // CPU 4 now belongs to OS 2 but sits in the first package, which would need two masks with a
    // single class of service.
    build(m, {{1, {1, 2, 3}, 50}, {2, {4, 5, 6, 7, 8}, 50}});
    EXPECT_THROW(cacheConfigure(), SimHalted);
    EXPECT_TRUE(logged("CAT: The CPU only supports 1 cache masks. Reduce the number of L3 assignments.\n"));
}

TEST_F(CacheSegmentsTest, EachCpuProgramsItsOwnMasks) {
    struct Expect {
        u32 cpu;
        std::vector<std::pair<u32, u32>> masks;  // MSR, value
        // The class of service is expected in the upper 32 bits, except with probed L3 allocation,
        // where it is in the low half.
        u64 pqr;
    };
    // With four L3 class bits, CPU 2 has L3 index 0 and L2 index 1, giving class 16, and CPU 3 has
    // 1 and 2, giving 33. Without L3 allocation there are no low bits to skip, so the L2 index
    // itself is the class.
    Machine both;
    both.threads = 2;
    both.l2Cat = true;
    Machine l2Only = both;
    l2Only.l3Cat = false;
    // Of 32 probed segments, 25 % is 8, hence 0xFF, and the other OS gets the 24 above them.
    Machine probed;
    probed.l3Cat = false;
    probed.signature = kSigModel55;
    const struct {
        const char* what;
        Machine machine;
        std::vector<Expect> expect;
    } cases[] = {
        // L3: 25 % = 0x1F, 75 % = 0xFFFE0; L2 of core 2: 0xF and 0xFFF0.
        {"L3 and L2",
         both,
         {{0, {{0xC90, 0x1F}, {0xD10, 0xFFFF}}, 0},
          {2, {{0xC90, 0x1F}, {0xD11, 0xF}}, 16ull << 32},
          {3, {{0xC91, 0xFFFE0}, {0xD12, 0xFFF0}}, 33ull << 32}}},
        {"L2 only",
         l2Only,
         {{0, {{0xD10, 0xFFFF}}, 0}, {2, {{0xD11, 0xF}}, 1ull << 32}, {3, {{0xD12, 0xFFF0}}, 2ull << 32}}},
        // The probed mask MSRs accept 32 segments; the COS goes into the low half.
        {"probed L3", probed, {{0, {{0xC90, 0xFF}}, 0}, {3, {{0xC91, 0xFFFFFF00u}}, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        // The mask registers have to exist in the simulator before build() runs the detection that
        // probes them.
        if (c.machine.signature == kSigModel55) {
            for (u32 i = 0; i < 16; ++i) sim().setMsr(kMsrL3MaskBase + i, 0xFFFFF);
        }
        build(c.machine, {{1, {1, 2, 3}, 25}, {2, {4}, 75}});
        catApplyForCpu(3);  // not configured yet: nothing
        EXPECT_EQ(sim().msr(kMsrPqrAssoc), kUntouched);
        cacheConfigure();
        // The boot CPU (APIC id 0) is programmed at once.
        EXPECT_EQ(sim().msr(kMsrPqrAssoc), 0u);
        for (const Expect& e : c.expect) {
            SCOPED_TRACE(e.cpu);
            // The simulator holds one set of MSRs, not one per CPU. Each call overwrites the class
            // register, so it is checked before the next CPU is programmed.
            catApplyForCpu(e.cpu);
            for (const auto& m : e.masks) EXPECT_EQ(sim().msr(m.first), m.second) << std::hex << m.first;
            EXPECT_EQ(sim().msr(kMsrPqrAssoc), e.pqr);
        }
    }
    // An APIC id that is no logical CPU changes nothing.
    sim().setMsr(kMsrPqrAssoc, kUntouched);
    catApplyForCpu(77);
    EXPECT_EQ(sim().msr(kMsrPqrAssoc), kUntouched);
}

TEST_F(CacheSegmentsTest, PlanPrintout) {
    // OS 2 is virtualized and therefore takes the low 15 segments, including the two shared ones.
    // The leftmost column is segment 1, and with 20 MB in 20 segments each stands for 1 MB.
    build(withShared(0x3), {{1, {1, 2}, 25}, {2, {3, 4}, 75, true}});
    cacheConfigure();
    // Removes the configuration messages; the plan itself survives until the report has printed
    // it.
    resetLogOnly();
    catReport();
    const std::string want =
        "Cache allocation:\n"
        "  Package 0\n"
        "    L3 #1  (20 segments)  20 MB\n"
        "      OS  1 |               *****|  5 segments = 5 MB\n"
        "      OS  2 |***************     |  15 segments = 15 MB\n"
        "      Other |**                  |  2 segments\n";
    EXPECT_NE(serialText().find(want), std::string::npos) << serialText();
    // Printed once.
    EXPECT_EQ(catGetPlanCount(), 0u);
}

TEST_F(CacheSegmentsTest, GpuRestriction) {
    // The GPU's OS holds the segments of the built-in setting that fits its
    // share; the GPU line shows the restriction mask.
    Machine m = withCos(16, 16);
    // A 20 MB cache with 16 segments has 1.25 MB in each, so the 8 segments of OS 2 are reported
    // as 10 MB.
    build(m, {{1, {1, 2}, 50}, {2, {3, 4}, 50}}, {{"development_mode", 1}, {"nonarch_CAT", 1}});
    catSetIntegratedGpuSharesLlc(true);
    // The source returns a CPU index counted from 0, so 2 is CPU 3, which belongs to OS 2. That OS
    // must hold the segments of the chosen setting, here the upper half.
    catSetGpuOwnerSource([]() -> u8 { return 2; });  // OS 2 boots on CPU 3
    cacheConfigure();
    EXPECT_EQ(l3Masks(), (std::vector<u32>{0x00FF, 0x00FF, 0xFF00, 0xFF00}));
    // -2 differs from each result expected below, including -1, so a call that stores nothing
    // would be noticed.
    s32 setting = -2;
    EXPECT_TRUE(catGetGpuSetting(&setting));
    EXPECT_EQ(setting, 1);
    resetLogOnly();
    catReport();
    EXPECT_TRUE(
        logged("      OS  2 |        ********|  8 segments = 10 MB\n"
               "      Other |        ********|  8 segments\n"
               "      GPU   |        ********|  8 segments\n"))
        << serialText();

    // A configured setting is selected as it is.
    restart();
    build(m, {{1, {1, 2}, 50}, {2, {3, 4}, 50}}, {{kCatKeyGpuRestriction, 3}});
    catSetIntegratedGpuSharesLlc(true);
    cacheConfigure();
    EXPECT_TRUE(catGetGpuSetting(&setting));
    EXPECT_EQ(setting, 3);
    // The restriction is a flag added to the percent mode, not a mode that replaces it.
    EXPECT_EQ(catGetMode(), kCatModePercent | kCatModeGpuRestriction);

    // Probed restriction MSRs: the hypervisor writes them itself.
    restart();
    // The restriction registers must be present before build(), since detection probes them there.
    for (u32 i = 0; i < 4; ++i) sim().setMsr(kMsrGpuRestrictionBase + i, 0);
    m.signature = 0x000806C1;  // a model with the restriction MSRs
    build(m, {{1, {1, 2}, 50}, {2, {3, 4}, 50}}, {{kCatKeyGpuRestriction, 0}});
    ASSERT_TRUE(catGpuRestrictionProbed());
    // CPU index 0 belongs to OS 1, so this time the low half is the GPU's.
    catSetGpuOwnerSource([]() -> u8 { return 0; });
    cacheConfigure();
    EXPECT_TRUE(catGetGpuSetting(&setting));
    // -1 means that no built-in setting was selected; the mask goes straight into the four
    // registers, as checked below.
    EXPECT_EQ(setting, -1);
    // OS 1 holds the low 8 segments, which the GPU is restricted to.
    EXPECT_EQ(l3MaskOf(0), 0x00FFu);
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(sim().msr(kMsrGpuRestrictionBase + i), 0xFFu) << i;

    // Without an integrated GPU there is no setting.
    restart();
    build(m, {{1, {1}, 50}});
    cacheConfigure();
    EXPECT_FALSE(catGetGpuSetting(&setting));
}

}  // namespace
