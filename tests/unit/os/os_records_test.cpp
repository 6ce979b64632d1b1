// OS records and the assignment of the logical CPUs, from a configuration
// written straight into the registry.
#include "os/os_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "config/bootinfo.h"
#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "kernel/cpu.h"
#include "memory/memmap.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

// APIC ids differ from the table positions, so that a mix-up shows.
constexpr u8 kFirstApic = 0x20;
// Positions count from 1, as in the CPU lists: position 1 is APIC id 0x20 and position 4 is 0x23.
// The table index is the position minus 1.
u8 apicOf(u32 position) { return static_cast<u8>(kFirstApic + position - 1); }

// One section /OS/n as configure() writes it. A false flag or an empty list writes no key at all,
// so the code under test sees an absent key rather than a zero.
struct OsSpec {
    u32 n;
    bool virtualized;
    std::vector<u8> cpus;                             // the CPU list; empty: no key
    std::vector<std::pair<const char*, u32>> dwords;  // further keys of the section
};

// Where an OS ended up: its table positions (from 1) and its boot CPU's.
struct Placement {
    u32 n;
    std::vector<u32> positions;
    // Stays 0, which is no valid position, when no CPU of the OS carries the APIC id of its boot
    // CPU.
    u32 boot;
};

std::string osPath(u32 n) { return "/OS/" + std::to_string(n); }

// Takes four characters as the register holds them. memcpy avoids an unaligned read, since the
// text may start at any offset of the vendor string.
u32 word(const char* text) {
    u32 w = 0;
    std::memcpy(&w, text, 4);
    return w;
}

// An accepted processor of that vendor; the extended leaves give SVM and
// nested paging when asked.
void detectCpu(const char* vendor, bool nestedPaging) {
    constexpr u32 kExt = kCpuExtendedBase;
    // CPUID leaf 0 spreads the vendor over EBX, EDX and ECX in that order, while the initializer
    // runs EAX, EBX, ECX, EDX. Hence the offsets 0, 8, 4: "Genu", "ntel", "ineI".
    sim().setCpuid(0, 0, CpuidRegs{0x17, word(vendor), word(vendor + 8), word(vendor + 4)});
    sim().setCpuid(1, 0, CpuidRegs{0x00800F12, 0, 0, kCpuid1EdxTsc});
    // EAX names the highest extended leaf. It has to reach kExt + 0xA, or the nested paging bit
    // set below would lie in a leaf that counts as absent.
    sim().setCpuid(kExt, 0, CpuidRegs{kExt + 0xA, 0, 0, 0});
    if (nestedPaging) {
        sim().setCpuid(kExt + 1, 0, CpuidRegs{0, 0, kCpuidExt1EcxSvm, 0});
        sim().setCpuid(kExt + 0xA, 0, CpuidRegs{0, 0, 0, kCpuidExtAEdxNestedPaging});
    }
    ASSERT_EQ(cpuDetect(), 0u);
    // Starts the test with an empty error state, so that later checks of the last error or the
    // history see just what the OS code raised.
    errReset();
}

// Each test runs in the same order: machine() builds the CPU table, configure() fills the
// registry, osAssignCpus() reads both, and expectPlacements() compares the table and the OS
// records with the expected result. The records, memory map, registry and log are global, so
// SetUp() and TearDown() both clear them.
class OsRecordsTest : public ::testing::Test {
protected:
    void SetUp() override {
        osResetRecords();
        memReset();
        memSetOsDirectory(nullptr);
        regRelease();
        // Sends the log to the simulated serial port, because the tests read messages back through
        // serialText().
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        bootInfoRecord(0, 0);
        // ASSERT rather than EXPECT: without a registry no configuration could be written, and the
        // later failures would only hide the cause.
        ASSERT_TRUE(regCreate());
        detectCpu("GenuineIntel", false);
    }
    void TearDown() override {
        osResetRecords();
        memReset();
        memSetOsDirectory(nullptr);
        regRelease();
    }

    // With twoThreads, neighbouring positions share a core: 1 and 2, 3 and 4, and so on. Without
    // it each position is a core of its own. A test calls this before osAssignCpus(), which takes
    // the number of available CPUs from this table.
    void machine(u32 count, bool twoThreads) {
        std::vector<u8> ids;
        for (u32 p = 1; p <= count; ++p) ids.push_back(apicOf(p));
        ASSERT_EQ(partitionBuildCpuTable(ids.data(), count, twoThreads), 0u);
    }

    // Writes just the keys a spec asks for. ASSERT in a helper leaves only the helper, so after a
    // failed write the test itself runs on with an incomplete configuration.
    void configure(const std::vector<OsSpec>& specs) {
        for (const OsSpec& s : specs) {
            std::string path = osPath(s.n);
            std::string name = "os" + std::to_string(s.n);
            // The size includes the terminating zero, so "os1" is written with 4 bytes.
            ASSERT_NE(regWriteString(path.c_str(), "name", name.c_str(), static_cast<u32>(name.size() + 1)), -1);
            if (s.virtualized) ASSERT_NE(regWriteDword(path.c_str(), "virtualized", 1), -1);
            if (!s.cpus.empty()) {
                ASSERT_NE(regWriteBinary(path.c_str(), "CPU", s.cpus.data(), static_cast<u32>(s.cpus.size())), -1);
            }
            for (const auto& k : s.dwords) ASSERT_NE(regWriteDword(path.c_str(), k.first, k.second), -1);
        }
    }

    // Works from the CPU table, not from the OS record, so that expectPlacements() can hold the
    // two against each other.
    static Placement placementOf(u32 n) {
        Placement p{n, {}, 0};
        const CpuTableEntry* table = partitionCpuTable();
        OsRecord* os = osFindById(n);
        for (u32 i = 0; i < partitionCpuCount(); ++i) {
            // Only the first link of an entry decides. An OS linked behind it, such as a helper
            // machine borrowing the CPU, does not count here.
            if (table[i].used == 0 || table[i].links == nullptr || table[i].links->os->osNumber != n) continue;
            p.positions.push_back(i + 1);
            // The record keeps the boot CPU as an APIC id; this turns it back into a position.
            // With position 3 as boot CPU, the ids compared are 0x22 and the result is 3.
            if (os != nullptr && table[i].apicId == os->bootCpu) p.boot = i + 1;
        }
        return p;
    }

    // The positions come out ascending because placementOf() scans the table from the start.
    // Expected lists are therefore sorted whatever the order in the configuration: the list {3, 1}
    // is expected as {1, 3}, and its order shows only in the boot position 3.
    static void expectPlacements(const std::vector<Placement>& expected) {
        for (const Placement& e : expected) {
            SCOPED_TRACE(::testing::Message() << "OS " << e.n);
            Placement got = placementOf(e.n);
            EXPECT_EQ(got.positions, e.positions);
            EXPECT_EQ(got.boot, e.boot);
            OsRecord* os = osFindById(e.n);
            // Stops here when the record is missing, since the next lines dereference it.
            ASSERT_NE(os, nullptr);
            EXPECT_EQ(os->cpuCount, e.positions.size());
            EXPECT_EQ(os->cpusGiven, 1);
        }
    }

    // A fresh machine and registry for the next case of a table.
    void restart() {
        // TearDown() first, then SetUp(), the same sequence the framework runs between tests.
        // Without it the sections of one case would still be in the registry for the next.
        TearDown();
        SetUp();
    }
};

// cpus and twoThreads go to machine(), specs to configure(), expected to expectPlacements(). The
// text in what names the case in a failure message.
struct AssignCase {
    const char* what;
    u32 cpus;
    bool twoThreads;
    std::vector<OsSpec> specs;
    std::vector<Placement> expected;
};

// An OS without a list gets exactly one CPU, chosen among those the lists leave free. With four
// CPUs and OS 0 listing CPU 1, the next three get 4, 2 and 3, so that the first ones lie far
// apart. A list may cut across cores: {2, 3} with two threads per core takes one thread of each
// core and leaves CPU 1 to the other OS.
TEST_F(OsRecordsTest, CpuLists) {
    const AssignCase cases[] = {
        {"the first CPU of a list boots",
         4,
         false,
         {{0, false, {3, 1}, {}}, {1, false, {2, 4}, {}}},
         {{0, {1, 3}, 3}, {1, {2, 4}, 2}}},
        {"OSes without a list take CPU 4, then 2, then 3",
         4,
         false,
         {{0, false, {1}, {}}, {1, false, {}, {}}, {2, false, {}, {}}, {3, false, {}, {}}},
         {{0, {1}, 1}, {1, {4}, 4}, {2, {2}, 2}, {3, {3}, 3}}},
        {"no lists: both ends, then the ends of the halves",
         8,
         false,
         {{0, false, {}, {}}, {1, false, {}, {}}, {2, false, {}, {}}, {3, false, {}, {}}},
         {{0, {1}, 1}, {1, {8}, 8}, {2, {4}, 4}, {3, {5}, 5}}},
        {"an odd table skips positions beyond its end",
         5,
         false,
         {{0, false, {}, {}}, {1, false, {}, {}}, {2, false, {}, {}}, {3, false, {}, {}}},
         {{0, {1}, 1}, {1, {5}, 5}, {2, {2}, 2}, {3, {3}, 3}}},
        {"sections with gaps keep their numbers",
         3,
         false,
         {{4, false, {2}, {}}, {17, true, {}, {}}, {99, false, {}, {}}},
         {{4, {2}, 2}, {17, {1}, 1}, {99, {3}, 3}}},
        {"two threads per core do not matter to lists",
         4,
         true,
         {{0, false, {2, 3}, {}}, {1, false, {}, {}}},
         {{0, {2, 3}, 2}, {1, {1}, 1}}},
    };
    for (const AssignCase& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        machine(c.cpus, c.twoThreads);
        configure(c.specs);
        ASSERT_EQ(osAssignCpus(), 0u) << serialText();
        EXPECT_EQ(osGetCount(), c.specs.size());
        expectPlacements(c.expected);
        // A successful assignment must also be a quiet one: an error line in the log fails the
        // case even though the return value was 0.
        EXPECT_EQ(serialText().find("ERR:"), std::string::npos) << serialText();
    }
}

// The list runs downwards from 10, so the cut shows which end is dropped. With a limit of 8 the
// entries 10 to 3 stay and the last two, 2 and 1, go. The boot CPU is the first entry, 10, and so
// survives the cut.
TEST_F(OsRecordsTest, VirtualizedListIsCutToTheVirtualCpuLimit) {
    const struct {
        const char* what;
        const char* vendor;
        bool nestedPaging;
        bool virtualized;
        u32 kept;
    } cases[] = {
        {"no EPT or nested paging: 8", "GenuineIntel", false, true, 8},
        {"nested paging: 255", "AuthenticAMD", true, true, 10},
        {"a privileged OS has no limit", "GenuineIntel", false, false, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        // Comes after restart(), whose SetUp() has detected an Intel processor without nested
        // paging, and replaces that result with the processor of the case.
        detectCpu(c.vendor, c.nestedPaging);
        // Twelve CPUs for a list of ten, so that the size of the machine is not what limits the
        // OS.
        machine(12, false);
        configure({{3, c.virtualized, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, {}}});
        ASSERT_EQ(osAssignCpus(), 0u);
        std::vector<u32> kept;
        // The lowest position kept is 11 minus the number kept: 3 for 8 kept CPUs, 1 for all 10.
        for (u32 p = 11 - c.kept; p <= 10; ++p) kept.push_back(p);
        expectPlacements({{3, kept, 10}});
        bool logged = serialText().find("/OS/3 Number of assigned CPUs limited to 8\n") != std::string::npos;
        EXPECT_EQ(logged, c.kept == 8) << serialText();
    }
}

// Requests are served by size, the largest first, and equal ones in list order. Privileged OSes
// take cores from the top of the table, virtualized ones from the bottom. An OS without any count
// gets one core, and the remainder comes last: of 6 cores, OS 0 takes 6, OS 2 takes 5, and the
// remainder gets 1 to 4. Percentages refer to cores, not threads: 50 percent of 8 threads on 4
// cores is 2 cores, and 10 percent, less than one core, still gives one.
TEST_F(OsRecordsTest, CoreCounts) {
    const AssignCase cases[] = {
        {"cores_percent 50 of 8 threads is 2 cores, 4 threads",
         8,
         true,
         {{0, false, {}, {{"cores_percent", 50}}}},
         {{0, {5, 6, 7, 8}, 5}}},
        {"cores 1 and 3: the 3 are served first",
         4,
         false,
         {{0, false, {}, {{"cores", 1}}}, {1, false, {}, {{"cores", 3}}}},
         {{0, {1}, 1}, {1, {2, 3, 4}, 2}}},
        {"virtualized from the bottom, booting on its first core",
         4,
         false,
         {{0, false, {}, {{"cores", 1}}}, {1, true, {}, {{"cores", 2}}}},
         {{0, {4}, 4}, {1, {1, 2}, 1}}},
        {"the remainder takes every free core",
         6,
         false,
         {{0, false, {}, {{"cores", 1}}}, {1, true, {}, {{"cores_remainder", 1}}}, {2, false, {}, {}}},
         {{0, {6}, 6}, {1, {1, 2, 3, 4}, 1}, {2, {5}, 5}}},
        {"a privileged remainder boots on its lowest core",
         8,
         true,
         {{0, true, {}, {{"cores", 1}}}, {1, false, {}, {{"cores_remainder", 1}}}},
         {{0, {1, 2}, 1}, {1, {3, 4, 5, 6, 7, 8}, 3}}},
        {"SMT 0 leaves the second threads free",
         8,
         true,
         {{0, false, {}, {{"cores", 2}, {"SMT", 0}}}, {1, true, {}, {{"cores", 1}}}},
         {{0, {5, 7}, 5}, {1, {1, 2}, 1}}},
        {"the default core takes one thread unless SMT is set",
         8,
         true,
         {{0, false, {}, {{"cores", 1}}}, {1, false, {}, {}}, {2, true, {}, {{"SMT", 1}}}, {3, true, {}, {}}},
         {{0, {7, 8}, 7}, {1, {5}, 5}, {2, {1, 2}, 1}, {3, {3}, 3}}},
        {"a small share is still one core, with both threads",
         8,
         true,
         {{0, false, {}, {{"cores_percent", 10}}}, {1, false, {}, {{"cores_percent", 50}}}},
         {{0, {3, 4}, 3}, {1, {5, 6, 7, 8}, 5}}},
        {"equal requests keep the list order",
         4,
         false,
         {{0, false, {}, {{"cores", 1}}}, {1, false, {}, {{"cores_percent", 25}}}},
         {{0, {4}, 4}, {1, {3}, 3}}},
        {"cores_remainder 0 is no remainder",
         4,
         false,
         {{0, false, {}, {{"cores_remainder", 0}}}, {1, false, {}, {{"cores", 2}}}},
         {{0, {2}, 2}, {1, {3, 4}, 3}}},
        {"CPU lists are ignored once any OS counts cores",
         4,
         false,
         {{0, false, {}, {{"cores", 1}}}, {1, false, {1}, {}}},
         {{0, {4}, 4}, {1, {3}, 3}}},
        {"an odd table with two threads ends in a one-thread core",
         5,
         true,
         {{0, false, {}, {{"cores", 1}}}, {1, true, {}, {{"cores", 2}}}},
         {{0, {5}, 5}, {1, {1, 2, 3, 4}, 1}}},
    };
    for (const AssignCase& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        machine(c.cpus, c.twoThreads);
        configure(c.specs);
        ASSERT_EQ(osAssignCpus(), 0u) << serialText();
        expectPlacements(c.expected);
    }
}

// Each case has to halt instead of returning. Some rules differ by a detail: cores_remainder 0
// alone means no remainder, yet next to cores its mere presence is a conflict. Limits count cores,
// so 5 is too many for 8 CPUs with two threads each, which are 4 cores. Counts may be valid singly
// and still fail together: of 4 cores, 3 go to OS 0 and the one left cannot satisfy the 2 for OS
// 1.
TEST_F(OsRecordsTest, ConflictsStopWithTheirMessage) {
    const struct {
        const char* what;
        u32 cpus;
        bool twoThreads;
        std::vector<OsSpec> specs;
        // Each text must occur somewhere in the serial output; their order is not checked. In the
        // case of too many CPUs the 5 is 3 and 1 from the lists plus one for the OS without a
        // list.
        std::vector<const char*> messages;
    } cases[] = {
        {"two OSes list the same CPU",
         4,
         false,
         {{2, false, {1, 2}, {}}, {5, false, {2}, {}}},
         {"CPU assignment conflict. Trying to assign CPU 2 to OS 5 but CPU 2 is already\nassigned to OS 2.\n"}},
        {"CPU 0 is not present", 4, false, {{0, false, {0}, {}}}, {"Specified CPU \"0\" is not present.\n"}},
        {"a CPU beyond the table is not present",
         4,
         false,
         {{0, false, {1, 5}, {}}},
         {"Specified CPU \"5\" is not present.\n"}},
        {"more CPUs asked than exist",
         4,
         false,
         {{0, false, {1, 2, 3}, {}}, {1, false, {4}, {}}, {2, false, {}, {}}},
         {"5 logical CPU cores assigned to operating systems but only 4 available.\n",
          "Please check Configuration File.\n"}},
        {"two remainder OSes",
         4,
         false,
         {{0, false, {}, {{"cores_remainder", 1}}}, {1, false, {}, {{"cores_remainder", 2}}}},
         {"There can be only one OS with cores_remainder directive\n"}},
        {"cores with cores_percent",
         4,
         false,
         {{0, false, {}, {{"cores", 1}, {"cores_percent", 10}}}},
         {"cores must not be together with other cores_* directives for the same OS\n"}},
        {"cores with cores_remainder 0",
         4,
         false,
         {{0, false, {}, {{"cores", 1}, {"cores_remainder", 0}}}},
         {"cores must not be together with other cores_* directives for the same OS\n"}},
        {"cores_percent with cores_remainder",
         4,
         false,
         {{0, false, {}, {{"cores_percent", 10}, {"cores_remainder", 1}}}},
         {"cores_percent must not be together with other cores_* directives for the same OS\n"}},
        {"cores 0",
         4,
         false,
         {{0, false, {}, {}}, {1, false, {}, {{"cores", 0}}}},
         {"Invalid number of cores (0) requested for OS 1\n"}},
        {"more cores than the machine has",
         8,
         true,
         {{3, false, {}, {{"cores", 5}}}},
         {"Invalid number of cores (5) requested for OS 3\n"}},
        {"cores_percent 0",
         4,
         false,
         {{0, false, {}, {{"cores_percent", 0}}}},
         {"Number in cores_percent is 0, but it must be between 1 and 100\n"}},
        {"cores_percent 101",
         4,
         false,
         {{0, false, {}, {{"cores_percent", 101}}}},
         {"Number in cores_percent is 101, but it must be between 1 and 100\n"}},
        {"percentages above 100 in sum",
         4,
         false,
         {{0, false, {}, {{"cores_percent", 60}}}, {1, false, {}, {{"cores_percent", 50}}}},
         {"Sum of percentages in cores_percent directives is 110, which is greater than 100\n"}},
        {"cores that do not fit together",
         4,
         false,
         {{0, false, {}, {{"cores", 3}}}, {1, true, {}, {{"cores", 2}}}},
         {"Could not allocate physical CPU core for OS 1\n"}},
        {"a default core finds no free core",
         4,
         true,
         {{0, false, {}, {{"cores", 2}}}, {1, false, {}, {}}},
         {"Could not allocate physical CPU core for OS 1\n"}},
        {"nothing left for the remainder",
         4,
         false,
         {{0, false, {}, {{"cores", 4}}}, {1, false, {}, {{"cores_remainder", 1}}}},
         {"No more physical cores available for OS 1 \n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        machine(c.cpus, c.twoThreads);
        configure(c.specs);
        EXPECT_THROW(osAssignCpus(), SimHalted);
        std::string out = serialText();
        for (const char* m : c.messages) EXPECT_NE(out.find(m), std::string::npos) << out;
        // The message alone is not enough: the halt must also have recorded its error code.
        EXPECT_TRUE(errInHistory(kErrCpuAssignment));
    }
}

// machine() is not called, so no CPU is available, while an OS without a list still counts as one
// requested CPU.
TEST_F(OsRecordsTest, WithoutCpuTableEveryOsIsTooMany) {
    configure({{0, false, {}, {}}});
    EXPECT_THROW(osAssignCpus(), SimHalted);
    EXPECT_NE(serialText().find("1 logical CPU cores assigned to operating systems but only 0 available.\n"),
              std::string::npos);
}

TEST_F(OsRecordsTest, NoOsIsNotAnErrorHere) {
    cpuSetTscFrequency(1000);  // the pause after the message passes at once
    sim().tscStep = 1ull << 32;
    machine(2, false);
    ASSERT_NE(regWriteDword("/OS/1", "virtualized", 1), -1);  // a section without a name
    // The section without a name does not count as an OS, and an empty configuration returns 0
    // instead of halting. The checks below show that nothing was published or linked for it.
    EXPECT_EQ(osAssignCpus(), 0u);
    // The fixture does not set the frequency itself, so the test puts it back to 0 for those that
    // follow.
    cpuSetTscFrequency(0);
    EXPECT_NE(serialText().find("No OS specified in configuration file.\n"), std::string::npos);
    EXPECT_EQ(osGetCount(), 0u);
    EXPECT_EQ(osGetList(), nullptr);
    EXPECT_EQ(partitionCountUsedCpus(), 0u);
    EXPECT_FALSE(regExists("/SYSTEM", "_IDs"));
}

// With 4 CPUs on 2 cores, the virtualized OS 1 takes the lower core and the remainder gives OS 6
// the upper one. The numbers 1 and 6 differ from list indexes, positions and APIC ids, so that a
// wrong value in a published key is noticed.
TEST_F(OsRecordsTest, PublishesTheAssignment) {
    machine(4, true);
    configure({{1, true, {}, {{"cores", 1}, {"memory_allocation_below_4G", 0x1000000}}},
               {6, false, {}, {{"cores_remainder", 1}, {"boot_priority", 3}}}});
    // Written separately because this key is a QWORD and the specs carry only DWORD keys.
    ASSERT_NE(regWriteQword("/OS/6", "memory_size", 0x40000000), -1);
    ASSERT_EQ(osAssignCpus(), 0u);

    // OS 1 boots on APIC 0x20 (positions 1, 2), OS 6 on 0x22 (positions 3, 4).
    u8 list[8] = {};
    // The path ends in the boot APIC id in hexadecimal, and the list holds APIC ids, not table
    // positions.
    EXPECT_EQ(regReadBinary("/_CORE/20", "_core_list", list, sizeof(list)), 2u);
    EXPECT_EQ(std::vector<u8>(list, list + 2), (std::vector<u8>{0x20, 0x21}));
    EXPECT_EQ(regReadBinary("/_CORE/22", "_core_list", list, sizeof(list)), 2u);
    EXPECT_EQ(std::vector<u8>(list, list + 2), (std::vector<u8>{0x22, 0x23}));
    for (const char* path : {"/_CORE/20", "/_CORE/22"}) {
        // Starts at 1 so that the 0 expected below must come from the registry.
        u64 watchdog = 1;
        EXPECT_EQ(regReadQword(path, "_watchdog", &watchdog), 8u);
        EXPECT_EQ(watchdog, 0u);
    }
    EXPECT_FALSE(regExists("/_CORE/20", "_E820"));  // virtualized
    // One byte larger than the expected value, so that the returned size shows a value stored too
    // long. The 0xAA filling proves that the zeros were really read.
    std::vector<u8> e820(kOsE820Size + 1, 0xAA);
    EXPECT_EQ(regReadBinary("/_CORE/22", "_E820", e820.data(), static_cast<u32>(e820.size())), kOsE820Size);
    EXPECT_EQ(std::vector<u8>(e820.begin(), e820.begin() + kOsE820Size), std::vector<u8>(kOsE820Size, 0));

    u8 ids[8] = {};
    EXPECT_EQ(regReadBinary("/SYSTEM", "_IDs", ids, sizeof(ids)), 4u);
    // Pairs of OS number and boot APIC id, in list order: OS 1 with 0x20, OS 6 with 0x22.
    EXPECT_EQ(std::vector<u8>(ids, ids + 4), (std::vector<u8>{1, 0x20, 6, 0x22}));
    // Preset to 7 so that the 0 below proves a default was written; the configuration does not set
    // this key.
    u32 action = 7;
    EXPECT_EQ(regReadDword("/SYSTEM", "all_os_halted_action", &action), 4u);
    EXPECT_EQ(action, 0u);
    EXPECT_EQ(osFindById(6)->bootPriority, 3u);
    EXPECT_EQ(osFindById(6)->memorySize, 0x40000000u);
    EXPECT_EQ(osFindById(1)->memoryBelow4G, 0x1000000u);

    // The log gives table positions counted from 1, unlike the APIC ids in the registry.
    EXPECT_NE(serialText().find("OS ID  1 name: \"os1\"\n         CPU: 1 2\n"
                                "OS ID  6 name: \"os6\"\n         CPU: 3 4\n"),
              std::string::npos)
        << serialText();

    // The memory map now knows the OSes: one access entry per OS.
    EXPECT_EQ(memAccessEntryCount(), 2u);
    u8 boot = 0;
    // 0x23 is the second CPU of OS 6; the answer is the boot APIC id of that OS, 0x22.
    EXPECT_TRUE(memOsOfCpu(0x23, &boot));
    EXPECT_EQ(boot, 0x22);
    EXPECT_TRUE(memOsByNumber(1, &boot));
    EXPECT_EQ(boot, 0x20);
    EXPECT_FALSE(memOsByNumber(2, &boot));
    EXPECT_FALSE(osHasMemoryList(0x20));
}

TEST_F(OsRecordsTest, ConfiguredAllHaltedActionStays) {
    machine(1, false);
    configure({{0, false, {}, {}}});
    // Written before the assignment, which may supply its default 0 only where the key is absent.
    ASSERT_NE(regWriteDword("/SYSTEM", "all_os_halted_action", 1), -1);
    ASSERT_EQ(osAssignCpus(), 0u);
    u32 action = 7;
    EXPECT_EQ(regReadDword("/SYSTEM", "all_os_halted_action", &action), 4u);
    EXPECT_EQ(action, 1u);
}

// Positions 3 and 4 belong to OS 2 and position 1 to OS 5; 2 and 5 stay free. OS 5 thus has a
// lower APIC id than OS 2, so an answer ordered by CPU instead of by OS number would show.
TEST_F(OsRecordsTest, OsQueries) {
    machine(5, false);
    configure({{2, false, {3, 4}, {{"virtual_COM-to-log_port", 0x3F8}}}, {5, true, {1}, {}}});
    // The same key as for OS 2 but stored as a string, to test the query against a value of the
    // wrong type.
    ASSERT_NE(regWriteString("/OS/5", "virtual_COM-to-log_port", "x", 2), -1);
    ASSERT_EQ(osAssignCpus(), 0u);
    // Makes the check of the last error further down speak for the queries alone.
    errReset();

    ASSERT_NE(osGetList(), nullptr);
    EXPECT_EQ(osGetList()->osNumber, 2u);
    ASSERT_NE(osGetList()->next, nullptr);
    EXPECT_EQ(osGetList()->next->osNumber, 5u);
    EXPECT_EQ(osGetList()->next->next, nullptr);
    EXPECT_EQ(osGetCount(), 2u);
    EXPECT_EQ(osGetHighestId(), 5u);
    EXPECT_EQ(osGetVirtualizedCount(), 1u);

    const u8 os2 = apicOf(3), os5 = apicOf(1);
    EXPECT_EQ(osFindById(5), osGetList()->next);
    EXPECT_EQ(osFindById(3), nullptr);
    // The number of the helper machine is reserved and not found among the configured OSes.
    EXPECT_EQ(osFindById(kOsHelperMachine), nullptr);
    EXPECT_EQ(osFindByBootApic(os2), osGetList());
    EXPECT_EQ(osFindByBootApic(apicOf(4)), nullptr);  // OS 2's second CPU is no OS key

    // Besides the two boot CPUs, the keys cover a CPU without an OS and ids outside the table.
    // These must give kOsNoId and count as not virtualized.
    const struct {
        u8 apic;
        u32 id;
        bool virtualized;
    } keys[] = {{os2, 2, false},
                {os5, 5, true},
                {apicOf(2), kOsNoId, false},
                {254, kOsNoId, false},
                {255, kOsNoId, false}};
    for (const auto& k : keys) {
        SCOPED_TRACE(static_cast<int>(k.apic));
        EXPECT_EQ(partitionIdOfBootApic(k.apic), k.id);
        EXPECT_EQ(partitionIsVirtualized(k.apic), k.virtualized);
    }
    EXPECT_EQ(partitionBootApicOfId(2), os2);
    EXPECT_EQ(partitionBootApicOfId(5), os5);
    EXPECT_EQ(partitionBootApicOfId(0), kOsNoApic);

    // By CPU: only assigned entries count.
    EXPECT_EQ(osFindByCpu(apicOf(4)), osGetList());
    EXPECT_EQ(partitionIdOfCpu(apicOf(4)), 2u);
    EXPECT_EQ(partitionIdOfCpu(apicOf(2)), kOsNoId);
    // Wider than a byte on purpose: cut to 8 bits it would be 0x20, the CPU of OS 5, and wrongly
    // give 5.
    EXPECT_EQ(partitionIdOfCpu(0x120), kOsNoId);
    EXPECT_STREQ(partitionNameOfCpu(apicOf(4)), "os2");
    EXPECT_STREQ(partitionNameOfCpu(os5), "os5");
    EXPECT_EQ(partitionNameOfCpu(apicOf(5)), nullptr);

    EXPECT_TRUE(osVirtualComToLogPort(0x3F8, 2));
    EXPECT_FALSE(osVirtualComToLogPort(0x2F8, 2));
    EXPECT_FALSE(osVirtualComToLogPort(0x3F8, 5));  // not a DWORD
    EXPECT_FALSE(osVirtualComToLogPort(0x3F8, 7));  // no such OS
    EXPECT_EQ(errGetLast(), 0u);                    // the wrong type is no error

    EXPECT_EQ(partitionCountCpus(2), 2u);
    EXPECT_EQ(partitionCountCpus(5), 1u);
    EXPECT_EQ(partitionCountUsedCpus(), 3u);
    // Five CPUs less the three assigned. With one thread per core, free CPUs and free cores are
    // the same number.
    EXPECT_EQ(partitionCountFreeCores(), 2u);
}

// The partition's copy of a name is cut where its readers cut it: a name of
// any length is legal, and a whole second copy of a very long one would
// take the boot heap the registry needs to grow.
TEST_F(OsRecordsTest, ThePartitionKeepsTheNameCutAt255Characters) {
    const struct {
        u32 length;
        u32 kept;
    } cases[] = {{1, 1}, {255, 255}, {256, 255}, {70000, 255}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        restart();
        machine(1, false);
        const std::string name(c.length, 'n');
        ASSERT_NE(regWriteString("/OS/0", "name", name.c_str(), c.length + 1), -1);
        ASSERT_EQ(osAssignCpus(), 0u);
        ASSERT_NE(partitionOsName(0), nullptr);
        EXPECT_EQ(std::string(partitionOsName(0)), name.substr(0, c.kept));
        // The log shows the same cut name as the partition, with the closing quote straight after
        // the last kept character.
        EXPECT_NE(serialText().find("name: \"" + name.substr(0, c.kept) + "\"\n         CPU: 1\n"), std::string::npos);
    }
}

// The helper machine is linked after the configured OS of the CPU it
// borrows: the CPU still reports its configured OS and name.
TEST_F(OsRecordsTest, BorrowedCpuKeepsItsConfiguredOs) {
    machine(2, false);
    configure({{0, false, {1, 2}, {}}});
    ASSERT_EQ(osAssignCpus(), 0u);
    OsRecord helper{};
    helper.osNumber = kOsHelperMachine;
    // Index 1 is position 2, APIC id 0x21. The new link goes behind that of OS 0, so lookups that
    // take the first link still find OS 0.
    osLinkCpu(&helper, &partitionCpuTable()[1]);
    EXPECT_EQ(partitionIdOfCpu(apicOf(2)), 0u);
    EXPECT_STREQ(partitionNameOfCpu(apicOf(2)), "os0");
    // Counting by OS number must look past the first link of an entry, or the borrowed CPU would
    // be missed.
    EXPECT_EQ(partitionCountCpus(kOsHelperMachine), 1u);
    u8 ids[2] = {};
    // Two slots are offered for one CPU: the call returns 0, and the unused slot holds kOsNoApic.
    EXPECT_EQ(partitionListCpus(kOsHelperMachine, 2, ids), 0u);
    EXPECT_EQ(ids[0], apicOf(2));
    EXPECT_EQ(ids[1], kOsNoApic);
}

}  // namespace
