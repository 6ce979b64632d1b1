// Enumeration of the logical CPUs and the CPU start sequence on the
// simulated machine: application processors are modelled by running the
// published entry routine when a start-up IPI reaches their APIC id.
#include "cpu/cpu_enum.h"
#include "cpu/cpu_start_region.h"
#include "kernel/error.h"
#include "kernel/units.h"
#include "os/os_cpu_enter.h"
#include "kernel/stop.h"
#include "os/os_records.h"
#include "os/os_run.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/bootinfo.h"
#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/cpu_ident.h"
#include "cpu/cpu_start.h"
#include "cpu/descriptors.h"
#include "cpu/interrupts.h"
#include "cpu/ioapic.h"
#include "cpu/pic.h"
#include "firmware/acpi_madt.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/msr.h"
#include "kernel/partition.h"
#include "memory/memmap.h"
#include "platform/smi.h"
#include "platform/tboot.h"
#include "resources/pci_config.h"
#include "resources/pci_devices.h"
#include "start/wiring.h"
#include "tests/unit/cpu/apic_model.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/memory/mem_fixture.h"
#include "tests/unit/platform/acpi_fixture.h"
#include "tests/unit/resources/pci_fake.h"

namespace {

constexpr u64 kEnabledBsp = 0xFEE00000ull | kApicBaseEnable | kApicBaseBsp;
constexpr u32 kCpuidFamily6 = 6u << kCpuid1FamilyShift;
constexpr u32 kVersionSixLvt = 5u << kApicVersionMaxLvtShift | 0x14;
constexpr u32 kIcrDeliveryMode = 7u << 8;
constexpr u32 kIcrStartupMode = 6u << 8;
constexpr u32 kIcrInitMode = 5u << 8;

LogicalCpuEntry entry(u8 initial, u8 local, u8 done = 1) {
    LogicalCpuEntry e{};
    e.present = 1;
    e.detectionDone = done;
    e.initialApicId = initial;
    e.localApicId = local;
    return e;
}

std::vector<u32> initialIds(const LogicalCpuEntry* t, u32 n) {
    std::vector<u32> out;
    for (u32 i = 0; i < n; ++i) out.push_back(t[i].initialApicId);
    return out;
}

class CpuEnumTest : public ::testing::Test {
protected:
    LocalApicModel lapic;
    // APIC ids of the modelled application processors, and the targets of
    // the INIT and start-up IPIs sent to one CPU (answering or not).
    std::set<u32> aps;
    std::vector<u32> sipiTargets;
    std::vector<u32> initTargets;
    // CPUs that answer their first start-up IPI only this many TSC ticks
    // later (never: ~0), and when the pending ones run.
    std::map<u32, u64> lateBy;
    std::map<u32, u64> dueAt;

    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        intResetState();
        apicResetState();
        ioApicResetState();
        acpiResetState();
        cpuEnumResetState();
        cpuStartResetState();
        partitionFreeCpuTable();
        cpuSetTscFrequency(0);
        regRelease();
        ASSERT_TRUE(regCreate());
        memReset();
        // Free RAM (the gaps) from 4 KB to 640 KB and from 16 MB to 32 MB.
        memSetMap(makeList({{0, 0x1000, kMemTypeFirmware},
                            {0xA0000, 0x1000000 - 0xA0000, kMemTypeFirmware},
                            {0x2000000, kMemTailSize - 0x2000000, kMemTypeUnlisted}}));
        lapic = LocalApicModel();
        aps.clear();
        sipiTargets.clear();
        initTargets.clear();
        lateBy.clear();
        dueAt.clear();
        sim().onPause = [this] { runDueAps(); };
        sim().onMmio(
            kApicDefaultBase, 0x1000,
            [this](u64 a, u8) { return static_cast<u64>(lapic.read(static_cast<u32>(a - kApicDefaultBase))); },
            [this](u64 a, u8, u64 v) { icrWrite(static_cast<u32>(a - kApicDefaultBase), static_cast<u32>(v)); });
        lapic.regs[kApicRegVersion] = kVersionSixLvt;
    }
    void TearDown() override {
        sim().onPause = nullptr;
        cpuEnumResetState();
        cpuStartResetState();
        partitionFreeCpuTable();
        apicResetState();
        intResetState();
        regRelease();
        memReset();
    }

    void icrWrite(u32 offset, u32 value) {
        lapic.write(offset, value);
        if (offset != kApicRegIcrLow) return;
        const bool allButSelf = (value & kApicIcrAllButSelf) == kApicIcrAllButSelf;
        const u32 target = lapic.regs[kApicRegIcrHigh] >> kApicIdShift;
        std::vector<u32> reached;
        for (u32 id : aps)
            if (allButSelf || id == target) reached.push_back(id);
        if ((value & kIcrDeliveryMode) == kIcrInitMode) {
            for (u32 id : reached) initTargets.push_back(id);
            return;
        }
        if ((value & kIcrDeliveryMode) != kIcrStartupMode) return;
        if (!allButSelf) sipiTargets.push_back(target);
        for (u32 id : reached) {
            const auto late = lateBy.find(id);
            if (late == lateBy.end()) {
                runAp(id);
            } else if (dueAt.count(id) == 0) {
                dueAt[id] = late->second == ~0ull ? ~0ull : sim().tsc + late->second;
            }
        }
    }

    void runDueAps() {
        for (auto it = dueAt.begin(); it != dueAt.end();) {
            if (sim().tsc < it->second) {
                ++it;
                continue;
            }
            const u32 id = it->first;
            it->second = ~0ull;  // answered once
            runAp(id);
            ++it;
        }
    }

    // The trampoline's work: the CPU's own initial APIC id in CPUID, then the
    // entry routine with its local APIC id.
    void runAp(u32 id) {
        if (cpuApEntryRoutine == nullptr) return;
        const CpuidRegs saved = sim().cpuid(1, 0);
        CpuidRegs own = saved;
        own.ebx = (saved.ebx & 0x00FFFFFFu) | (id << 24);
        sim().setCpuid(1, 0, own);
        cpuApEntryRoutine(id);
        sim().setCpuid(1, 0, saved);
    }

    void bootCpu(u32 id) {
        sim().setCpuid(1, 0, CpuidRegs{kCpuidFamily6, id << 24, 0, kCpuid1EdxMsr | kCpuid1EdxApic | kCpuid1EdxTsc});
        sim().setMsr(kMsrApicBase, kEnabledBsp);
        lapic.regs[kApicRegId] = id << kApicIdShift;
        ASSERT_EQ(apicDetect(), 0u);
        ASSERT_EQ(apicInit(), 0u);
        lapic.writes.clear();
        // 1 MHz TSC: the simulated clock advances one tick per read.
        cpuSetTscFrequency(1000);
    }
};

// ---- sorting and the table ----

TEST_F(CpuEnumTest, SortOrdersByInitialIdAndMovesWholeEntries) {
    struct Case {
        std::vector<u8> initial;
    } cases[] = {{{}}, {{5}}, {{0, 1, 2, 3}}, {{3, 2, 1, 0}}, {{6, 0, 4, 2, 7, 1}}, {{2, 2, 1, 1}}};
    for (const Case& c : cases) {
        std::vector<LogicalCpuEntry> t;
        // The local id carries the initial id plus 100, so a half swap shows.
        for (u8 id : c.initial) t.push_back(entry(id, static_cast<u8>(id + 100)));
        cpuSortLogicalCpus(t.data(), static_cast<u32>(t.size()));
        for (u32 i = 0; i < t.size(); ++i) {
            EXPECT_EQ(t[i].localApicId, t[i].initialApicId + 100);
            if (i > 0) EXPECT_LE(t[i - 1].initialApicId, t[i].initialApicId);
        }
    }
}

TEST_F(CpuEnumTest, ProbedCpusBecomeSortedTableWithCountLine) {
    std::vector<LogicalCpuEntry> probe(kCpuProbeEntries);
    // Local ids in probe order 0, 2, 4, 6; initial ids in another order.
    probe[0] = entry(3, 0);
    probe[2] = entry(1, 2);
    probe[4] = entry(0, 4);
    probe[6] = entry(2, 6);
    const u8 madt[] = {0, 2, 4, 6, 8};
    bool fromMadt = true;
    ASSERT_EQ(cpuBuildLogicalTable(probe.data(), madt, 5, 10, &fromMadt), 0u);
    EXPECT_FALSE(fromMadt);
    ASSERT_EQ(cpuGetCount(), 4u);
    EXPECT_EQ(initialIds(cpuGetLogicalCpuTable(), 4), (std::vector<u32>{0, 1, 2, 3}));
    EXPECT_EQ(cpuApicIdFromIndex(0), 4u);
    EXPECT_EQ(cpuApicIdFromIndex(3), 0u);
    EXPECT_EQ(cpuApicIdFromIndex(4), kCpuBroadcastApicId);
    EXPECT_EQ(cpuIndexFromApicId(6), 2);
    EXPECT_EQ(cpuIndexFromApicId(5), -1);
    EXPECT_NE(serialText().find("Detected 4 logical CPUs\n"), std::string::npos);
    EXPECT_EQ(serialText().find("Cache information"), std::string::npos);
}

TEST_F(CpuEnumTest, OneAnsweringCpuFallsBackToMadtList) {
    struct Case {
        std::vector<u8> madt;
        u32 count;
        bool fromMadt;
        const char* line;
    } cases[] = {
        {{6, 0, 2, 4}, 4, true, "Detected 4 logical CPUs\n"},
        {{0}, 1, false, "Detected 1 logical CPU\n"},
        {{}, 1, false, "Detected 1 logical CPU\n"},
    };
    for (const Case& c : cases) {
        SetUp();
        std::vector<LogicalCpuEntry> probe(kCpuProbeEntries);
        probe[0] = entry(0, 0);
        bool fromMadt = false;
        ASSERT_EQ(cpuBuildLogicalTable(probe.data(), c.madt.data(), static_cast<u32>(c.madt.size()), 10, &fromMadt),
                  0u);
        EXPECT_EQ(fromMadt, c.fromMadt);
        ASSERT_EQ(cpuGetCount(), c.count);
        EXPECT_NE(serialText().find(c.line), std::string::npos) << c.line;
        EXPECT_EQ(serialText().find("Cache information not available\n") != std::string::npos, c.fromMadt);
        if (c.fromMadt) {
            const LogicalCpuEntry* t = cpuGetLogicalCpuTable();
            EXPECT_EQ(initialIds(t, c.count), (std::vector<u32>{0, 2, 4, 6}));
            for (u32 i = 0; i < c.count; ++i) {
                EXPECT_EQ(t[i].localApicId, t[i].initialApicId);
                EXPECT_TRUE(t[i].present == 1 && t[i].detectionDone == 1);
            }
        }
    }
}

// A CPU that answered but never finishes is polled a bounded number of
// times, then left out; one that finishes during the polls is kept.
TEST_F(CpuEnumTest, UnfinishedDetectionIsPolledBoundedThenLeftOut) {
    cpuSetTscFrequency(0);  // each microsecond is one read of port 0x80
    std::vector<LogicalCpuEntry> probe(kCpuProbeEntries);
    probe[0] = entry(0, 0);
    probe[1] = entry(1, 1, 0);  // never done
    probe[2] = entry(2, 2, 0);  // done after 7 polls
    u32 reads = 0;
    sim().onPortRead(kDelayPort, [&](u16, u8) {
        ++reads;
        if (reads == 100 + 7) probe[2].detectionDone = 1;
        return 0u;
    });
    LogicalCpuEntry out[3] = {};
    EXPECT_EQ(cpuCollectProbed(probe.data(), out, 3, 100), 2u);
    EXPECT_EQ(reads, 107u);
    EXPECT_EQ(out[0].localApicId, 0);
    EXPECT_EQ(out[1].localApicId, 2);
}

// ---- start of one CPU ----

TEST_F(CpuEnumTest, InitSipiSendsSecondStartupOnlyWhileStillRequested) {
    bootCpu(0);
    for (bool answers : {false, true}) {
        sipiTargets.clear();
        initTargets.clear();
        aps = {3};
        cpuEnumResetState();
        cpuApEntryRoutine = answers ? cpuProbeEntry : nullptr;
        cpuSetStartState(3, kCpuStateStartRequested);
        cpuSendInitSipi(3, 0x9F000);
        EXPECT_EQ(initTargets, std::vector<u32>{3});
        EXPECT_EQ(sipiTargets.size(), answers ? 1u : 2u);
        EXPECT_EQ(cpuGetStartState(3), answers ? kCpuStateStopped : kCpuStateStartRequested);
    }
    // The start-up command names the page.
    bool found = false;
    for (const auto& w : lapic.writes)
        if (w.first == kApicRegIcrLow && w.second == (kApicIcrStartup | 0x9F)) found = true;
    EXPECT_TRUE(found);
}

// ---- the whole enumeration ----

TEST_F(CpuEnumTest, BroadcastWakeFindsEveryCpuAndBuildsCpuTable) {
    bootCpu(2);
    ASSERT_GE(regWriteDword("/SYSTEM", "CPU_detection_method", 1), 0);
    aps = {0, 4, 6};
    ASSERT_EQ(cpuEnumerate(), 0u);

    ASSERT_EQ(cpuGetCount(), 4u);
    EXPECT_EQ(initialIds(cpuGetLogicalCpuTable(), 4), (std::vector<u32>{0, 2, 4, 6}));
    EXPECT_NE(serialText().find("Detected 4 logical CPUs\n"), std::string::npos);
    for (u32 id : {0u, 4u, 6u}) EXPECT_EQ(cpuGetStartState(id), kCpuStateStopped) << id;
    EXPECT_EQ(cpuApEntryRoutine, cpuProbeEntry);
    EXPECT_EQ(cpuXapicIdRegister, kApicDefaultBase + kApicRegId);

    // The trampoline in its page, the probe stacks one 4 KB block per id.
    const u32 page = cpuGetTrampolinePage();
    EXPECT_GE(page, kCpuTrampolineLow);
    EXPECT_LT(page, kCpuTrampolineHigh);
    EXPECT_EQ(page % kPageSize4K, 0u);
    const u32 size = static_cast<u32>(apTrampolineEnd - apTrampoline);
    std::vector<u8> copy(size);
    sim().readBytes(page, copy.data(), size);
    EXPECT_EQ(copy, std::vector<u8>(apTrampoline, apTrampolineEnd));
    EXPECT_GE(cpuStackTable[0], kCpuProbeStackLow + kCpuProbeStackSize);
    EXPECT_EQ(cpuStackTable[255] - cpuStackTable[0], 255u * kCpuProbeStackSize);

    // CPU assignment sees the same CPUs in the same order.
    ASSERT_EQ(partitionCpuCount(), 4u);
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(partitionCpuTable()[i].apicId, cpuApicIdFromIndex(i));
}

// Without the broadcast the MADT's CPUs (0, 2, 3 in the fixture firmware)
// are started one by one; those that answer describe themselves, and when
// none does the MADT list stands in without cache information.
TEST_F(CpuEnumTest, MadtCpusAreStartedOneByOne) {
    struct Case {
        std::set<u32> answering;
        bool fromMadt;
    } cases[] = {{{2, 3}, false}, {{}, true}};
    for (const Case& c : cases) {
        SetUp();
        bootInfoRecord(0, 0);
        placeFirmware();
        ASSERT_EQ(acpiInit(), 0u);
        ASSERT_EQ(acpiMadtCpuCount(), 3u);
        bootCpu(0);
        aps = c.answering;
        ASSERT_EQ(cpuEnumerate(), 0u);

        ASSERT_EQ(cpuGetCount(), 3u);
        EXPECT_EQ(initialIds(cpuGetLogicalCpuTable(), 3), (std::vector<u32>{0, 2, 3}));
        EXPECT_NE(serialText().find("Detected 3 logical CPUs\n"), std::string::npos);
        EXPECT_EQ(serialText().find("Cache information not available\n") != std::string::npos, c.fromMadt);
        EXPECT_EQ(partitionCpuCount(), 3u);
        // An answering CPU leaves state 1 before the second start-up IPI.
        EXPECT_EQ(sipiTargets, c.fromMadt ? (std::vector<u32>{2, 2, 3, 3}) : (std::vector<u32>{2, 3}));
        for (u32 id : {2u, 3u})
            EXPECT_EQ(cpuGetStartState(id), c.fromMadt ? kCpuStateStartRequested : kCpuStateStopped) << id;
    }
}

// A CPU of the MADT that answers long after the usual 100 ms (an emulator
// on a loaded host) is still awaited, by the broadcast and by the MADT
// start alike; one that never answers ends the wait at its deadline.
TEST_F(CpuEnumTest, LateCpusOfTheMadtAreAwaitedUpToTheDeadline) {
    struct Case {
        const char* what;
        u32 method;
        u64 late;  // TSC ticks (1 MHz) after its start-up IPI; ~0: never
        u32 count;
    } cases[] = {
        {"broadcast, CPU 3 after 1.5 s", 1, 1500000, 3},
        {"MADT start, CPU 3 after 1.5 s", 0, 1500000, 3},
        {"broadcast, CPU 3 never", 1, ~0ull, 2},
        {"MADT start, CPU 3 never", 0, ~0ull, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        bootInfoRecord(0, 0);
        placeFirmware();
        ASSERT_EQ(acpiInit(), 0u);
        ASSERT_EQ(acpiMadtCpuCount(), 3u);  // 0, 2 and 3
        bootCpu(0);
        ASSERT_GE(regWriteDword("/SYSTEM", "CPU_detection_method", c.method), 0);
        aps = {2, 3};
        lateBy[3] = c.late;
        const u64 start = sim().tsc;
        ASSERT_EQ(cpuEnumerate(), 0u);
        EXPECT_EQ(cpuGetCount(), c.count);
        // Bounded: the deadline of 2 s, the detection polls and the
        // calibration-free rest of the enumeration.
        EXPECT_LT(sim().tsc - start, 2u * (kCpuWakeDeadlineMs * 1000ull + kCpuDetectPolls));
        if (c.count == 3) EXPECT_LT(sim().tsc - start, 1500000u + 1000000u);
    }
}

TEST_F(CpuEnumTest, WithoutBroadcastAndMadtOnlyTheBootCpuIsFound) {
    bootCpu(0);
    aps = {1};  // would answer, but nothing names it
    ASSERT_EQ(cpuEnumerate(), 0u);
    EXPECT_EQ(cpuGetCount(), 1u);
    EXPECT_TRUE(sipiTargets.empty());
    EXPECT_NE(serialText().find("Detected 1 logical CPU\n"), std::string::npos);
    EXPECT_EQ(errInHistory(kErrCpuStart), 1u);
}

// A CPU that halts for good leaves paging and ends in state 4 (through the
// halt hooks that start-up wires).
TEST_F(CpuEnumTest, HaltForeverLeavesPagingAndStopsInState4) {
    startInstallHooks();
    bootCpu(5);
    sim().cr[0] = kCr0Pg | kCr0Wp | 1;
    sim().flags |= kFlagsIf | kFlagsNt;
    EXPECT_THROW(cpuHaltForever(), SimHalted);
    EXPECT_EQ(cpuGetStartState(5), kCpuStateStopped);
    EXPECT_EQ(sim().cr[0] & kCr0Pg, 0u);
    EXPECT_EQ(sim().flags & (kFlagsIf | kFlagsNt), 0u);
}

// ---- clock frequencies ----

TEST_F(CpuEnumTest, CrystalLeafGivesFrequenciesWithoutCalibrationAndIsCached) {
    // GenuineIntel with leaf 0x15: 24 MHz crystal, ratio 168 / 2.
    sim().setCpuid(0, 0, CpuidRegs{0x16, 0x756E6547, 0x6C65746E, 0x49656E69});
    sim().setCpuid(1, 0, CpuidRegs{kCpuidFamily6, 0, 0, kCpuid1EdxTsc});
    sim().setCpuid(0x15, 0, CpuidRegs{2, 168, 24000000, 0});
    ASSERT_EQ(cpuDetect(), 0u);
    ASSERT_EQ(cpuGetVendor(), kCpuVendorIntel);
    sim().clearPortLog();
    EXPECT_EQ(cpuGetTimerFrequency(), 24000u);
    EXPECT_EQ(cpuGetTscFrequency(), 2016000u);
    EXPECT_TRUE(sim().portWrites(kPitMode).empty());
    u32 value = 0;
    EXPECT_EQ(regReadDword("/_APIC", "_TSC_frequency", &value), 4u);
    EXPECT_EQ(value, 2016000u);
    EXPECT_EQ(regReadDword("/_APIC", "_timer_base_frequency", &value), 4u);
    EXPECT_EQ(value, 24000u);

    cpuSetTscFrequency(1);
    EXPECT_EQ(cpuGetTimerFrequency(), 24000u);
    EXPECT_EQ(cpuGetTscFrequency(), 1u);  // not measured again
}

TEST_F(CpuEnumTest, CrystalLeafOutsideLimitsIsNotUsed) {
    // Crystal too slow; ratio with EAX not below EBX; denominator 0.
    const CpuidRegs leaves[] = {{2, 168, 1000000, 0}, {168, 168, 24000000, 0}, {0, 168, 24000000, 0}};
    for (const CpuidRegs& l : leaves) {
        SetUp();
        sim().setCpuid(0, 0, CpuidRegs{0x16, 0x756E6547, 0x6C65746E, 0x49656E69});
        sim().setCpuid(1, 0, CpuidRegs{kCpuidFamily6, 0, 0, kCpuid1EdxTsc});
        sim().setCpuid(0x15, 0, l);
        ASSERT_EQ(cpuDetect(), 0u);
        ASSERT_EQ(intSetupVectors(), 0u);
        // No PIT interrupts arrive in the simulation: the calibration ends
        // with its own time-out instead of hanging.
        cpuSetTscFrequency(1000);
        EXPECT_EQ(cpuGetTimerFrequency(), 0u);
        EXPECT_FALSE(sim().portWrites(kPitMode).empty());
        EXPECT_EQ(errGetLast(), kErrTimer);
    }
}

// PIT channel 0 and the timer interrupt for the calibration: time runs in PIT
// input counts, advanced by every PAUSE of a busy wait (in larger steps while
// no tick is near); the TSC and the local APIC timer follow it at fixed
// rates. Tick n is raised at the n-th reload and its handler runs
// `latency(n)` counts later, at the first PAUSE with interrupts on.
struct CalibrationPit {
    static constexpr u64 kTscPerCount = 2000;  // 2 386.36 MHz
    static constexpr u32 kApicPerCount = 85;   // 101.42 MHz
    static constexpr u32 kLatency = 5;

    u64 now = 0;
    u64 programmedAt = 0;
    u32 reload = 0;
    u32 ticks = 0;  // delivered
    std::map<u32, u32> lateTicks;
    std::vector<u8> countBytes;
    u16 latched = 0;
    u32 latchedReads = 0;
    bool inHandler = false;

    u32 latency(u32 tick) const {
        auto it = lateTicks.find(tick);
        return it == lateTicks.end() ? kLatency : it->second;
    }

    void sync() { sim().tsc = now * kTscPerCount; }

    void attach(LocalApicModel* lapic) {
        sim().tscStep = 0;
        sim().onPortWrite(kPitMode, [this](u16, u8, u32 value) {
            if (value == kPitModeRateGenerator0) countBytes.clear();
            if (value == 0) {  // latch channel 0
                latched = static_cast<u16>(reload - (now - programmedAt) % reload);
                latchedReads = 0;
            }
        });
        sim().onPortWrite(kPitChannel0, [this](u16, u8, u32 value) {
            countBytes.push_back(static_cast<u8>(value));
            if (countBytes.size() != 2) return;
            reload = countBytes[0] | countBytes[1] << 8;
            programmedAt = now;
        });
        sim().onPortRead(kPitChannel0,
                         [this](u16, u8) -> u32 { return (latchedReads++ == 0 ? latched : latched >> 8) & 0xFF; });
        sim().onPause = [this, lapic] {
            const u64 due = reload == 0 ? ~0ull : programmedAt + static_cast<u64>(ticks + 1) * reload + latency(ticks);
            now += due > now + 64 ? 64 : 1;
            sync();
            lapic->regs[kApicRegTimerCurrentCount] = 0xFFFFFFFFu - static_cast<u32>(now * kApicPerCount);
            if (now < due || (sim().flags & kFlagsIf) == 0 || inHandler) return;
            inHandler = true;
            InterruptFrame frame{};
            intDispatchChain(static_cast<u8>(irqLegacyToVector(0)), 0, &frame);
            ++ticks;
            inHandler = false;
        };
    }
};

// Three ticks to settle, then attempts of ten ticks; an attempt is taken when
// the PIT count read at its first and its tenth tick differ by at most one,
// or as the fourth. The window of the frequencies runs from the tick before
// the first to the tenth: 500 ms plus the difference of their latencies.
TEST_F(CpuEnumTest, PitCalibrationRetriesUntilTheCountsAgree) {
    struct Case {
        const char* name;
        std::map<u32, u32> lateTicks;  // tick index -> latency in PIT counts
        u32 ticks;                     // delivered when the measurement ends
        u32 tscKhz, apicKhz;
    } cases[] = {
        {"steady", {}, 13, 2386360, 101420},
        // A tenth tick one count later is accepted and measured as it is.
        {"one count apart", {{12, 6}}, 13, 2386364, 101420},
        // Two counts apart: the second attempt, from tick 12 to tick 22.
        {"two counts apart", {{12, 7}}, 23, 2386352, 101420},
        // Every first tick late: the fourth attempt (ticks 32 to 42) is used.
        {"never steady", {{3, 30}, {13, 30}, {23, 30}, {33, 30}, {42, 9}}, 43, 2386376, 101421},
    };
    for (const Case& c : cases) {
        SetUp();
        sim().setCpuid(0, 0, CpuidRegs{1, 0x68747541, 0x444D4163, 0x69746E65});  // AuthenticAMD
        bootCpu(0);
        ASSERT_EQ(cpuDetect(), 0u);
        ASSERT_EQ(intSetupVectors(), 0u);
        CalibrationPit pit;
        pit.lateTicks = c.lateTicks;
        pit.attach(&lapic);
        sim().clearPortLog();

        EXPECT_EQ(cpuGetTimerFrequency(), c.apicKhz) << c.name;
        EXPECT_EQ(cpuGetTscFrequency(), c.tscKhz) << c.name;
        EXPECT_EQ(pit.ticks, c.ticks) << c.name;
        EXPECT_EQ(pit.reload, 59659u) << c.name;  // 20 Hz
        u32 value = 0;
        EXPECT_EQ(regReadDword("/_APIC", "_TSC_frequency", &value), 4u);
        EXPECT_EQ(value, c.tscKhz) << c.name;
        EXPECT_EQ(regReadDword("/_APIC", "_timer_base_frequency", &value), 4u);
        EXPECT_EQ(value, c.apicKhz) << c.name;
        EXPECT_EQ(lapic.regs[kApicRegTimerInitialCount], 0u) << c.name;  // timer stopped
        EXPECT_EQ(sim().flags & kFlagsIf, 0u) << c.name;                 // the caller's flag
        resetKernelLog("serial=0x3F8", kLogSinkSerial);                  // drops the model's handlers
    }
}

TEST_F(CpuEnumTest, InstallApEntryNeedsXapicPageAndWritesBootAddress) {
    EXPECT_EQ(cpuInstallApEntry(), kErrCpuStart);
    bootCpu(0);
    ASSERT_EQ(cpuPlaceTrampoline(), 0u);
    ASSERT_EQ(cpuInstallApEntry(), 0u);
    u32 value = 0;
    EXPECT_EQ(regReadDword("/_COMMON", "boot_addr", &value), 4u);
    EXPECT_EQ(value, cpuGetTrampolinePage());
    EXPECT_EQ(cpuXapicIdRegister, kApicDefaultBase + kApicRegId);
}

// A firmware that handed over in x2APIC mode: no register page, the
// trampoline reads the id MSR, and the entry is installed all the same.
TEST_F(CpuEnumTest, InstallApEntryInX2apicModePublishesNoIdRegister) {
    sim().setCpuid(1, 0, CpuidRegs{kCpuidFamily6, 0, 0, kCpuid1EdxMsr | kCpuid1EdxApic | kCpuid1EdxTsc});
    sim().setMsr(kMsrApicBase, kEnabledBsp | kApicBaseX2apic);
    for (u32 msr = kMsrX2apicFirst; msr < kMsrX2apicIcr + 0x10; ++msr) sim().setMsr(msr, 0);
    sim().setMsr(x2apicMsrOf(kApicRegVersion), kVersionSixLvt);
    ASSERT_EQ(apicDetect(), 0u);
    ASSERT_EQ(apicInit(), 0u);
    ASSERT_TRUE(apicIsX2apicMode());
    cpuSetTscFrequency(1000);
    ASSERT_EQ(cpuPlaceTrampoline(), 0u);
    cpuXapicIdRegister = 0xFFFFFFFFu;
    ASSERT_EQ(cpuInstallApEntry(), 0u);
    EXPECT_EQ(cpuXapicIdRegister, 0u);
    u32 value = 0;
    EXPECT_EQ(regReadDword("/_COMMON", "boot_addr", &value), 4u);
    EXPECT_EQ(value, cpuGetTrampolinePage());
}

// ---- starting the CPUs of the operating systems ----

void reachStarted(u32 apicId) { cpuSetStartState(apicId, kCpuStateStarted); }

TEST_F(CpuEnumTest, StartApRefusesSelfAndBootCpuAndWaitsForState3) {
    bootCpu(0);
    ASSERT_EQ(cpuPlaceTrampoline(), 0u);
    cpuApEntryRoutine = reachStarted;
    aps = {2};
    // The caller and the boot processor (both APIC id 0 here): nothing is sent.
    EXPECT_EQ(cpuStartAp(0, 1), kErrCpuStart);
    EXPECT_TRUE(sipiTargets.empty());
    EXPECT_EQ(cpuStartAp(2, 1), 0u);
    EXPECT_EQ(initTargets, (std::vector<u32>{2}));
    EXPECT_EQ(sipiTargets, (std::vector<u32>{2}));  // answered: no second start-up IPI
    EXPECT_EQ(cpuGetStartState(2), kCpuStateStarted);
}

TEST_F(CpuEnumTest, StartApOfSilentCpuFailsAfterItsWaitWithOneLine) {
    bootCpu(0);
    ASSERT_EQ(cpuPlaceTrampoline(), 0u);
    const u64 before = sim().tsc;
    EXPECT_EQ(cpuStartAp(5, 1), kErrCpuStart);
    EXPECT_EQ(sipiTargets, (std::vector<u32>{5, 5}));  // still state 1: sent twice
    EXPECT_GE(sim().tsc - before, 5000u * 1000u);      // 5000 waits of 1 ms at 1 MHz
    const std::string log = serialText();
    EXPECT_NE(log.find("Failed to start CPU 5.\n"), std::string::npos);
    EXPECT_EQ(log.find("Failed to start CPU 5.\n"), log.rfind("Failed to start CPU 5.\n"));
    // Without wait the call returns at once after the IPIs.
    sipiTargets.clear();
    EXPECT_EQ(cpuStartAp(6, 0), 0u);
    EXPECT_EQ(cpuGetStartState(6), kCpuStateStartRequested);
}

TEST_F(CpuEnumTest, EnterOsSetsMemoryTypesAndClearsTscAdjust) {
    sim().setCpuid(0, 0, CpuidRegs{0x16, 0x756E6547, 0x6C65746E, 0x49656E69});
    sim().setCpuid(7, 0, CpuidRegs{0, kCpuid7EbxTscAdjust, 0, 0});
    bootCpu(0);
    sim().setCpuid(1, 0,
                   CpuidRegs{kCpuidFamily6, 0, 0, kCpuid1EdxMsr | kCpuid1EdxApic | kCpuid1EdxTsc | kCpuid1EdxPat});
    ASSERT_EQ(cpuDetect(), 0u);
    sim().setMsr(kMsrTscAdjust, 1234);
    sim().setMsr(kMsrPat, 0);
    sim().cr[0] = kCr0Ts;
    cpuSetStartWaitForever(false);
    cpuEnterOs(0, nullptr);
    EXPECT_EQ(sim().msr(kMsrPat), kPatDefault);
    EXPECT_EQ(sim().msr(kMsrTscAdjust), 0u);
    EXPECT_EQ(sim().cr[0] & kCr0Ts, 0u);
    EXPECT_EQ(sim().mxcsr, kMxcsrDefault);
    EXPECT_EQ(cpuGetStartState(0), kCpuStateStarted);
    cpuEnterResetState();
}

// ---- the chipset's SMIs around the timed steps ----

// The SMI switches as start-up wires them, on the fixture firmware (SMI_CMD
// 0xB2, ACPI enable 0xF1, disable 0xF0) and, for an Intel CPU, an ICH9 LPC
// bridge whose PM block holds SMI_EN and PM1 control. Every write to them is
// noted with the number of ICR writes sent so far, so a test sees what the
// chipset was set to while the CPUs were woken.
class CpuSmiQuietTest : public CpuEnumTest {
protected:
    static constexpr u16 kPmBase = 0x600;
    static constexpr u16 kSmiCommand = 0xB2;
    static constexpr u8 kAcpiEnableValue = 0xF1;
    static constexpr u8 kAcpiDisableValue = 0xF0;
    struct Write {
        u16 port;
        u32 value;
        size_t icrWrites;
    };
    PciFake pci;
    u32 smiEn = 0, pm1 = 0;
    u32 smiEnWritable = 0xFFFFFFFFu;
    std::vector<Write> writes;

    void SetUp() override {
        CpuEnumTest::SetUp();
        pciConfigReset();
        pciDevicesReset();
        smiReset();
        pci.attach();
        pci.add(0, 0, 0, 0x29C08086, 0x06000000);
        pci.add(0, 0x1F, 0, 0x29188086, 0x06010002, 0x00800000);
        pci.set32(0, 0x1F, 0, kSmiLpcPmBaseRegister, kPmBase | 1);
        sim().onPortRead(kPmBase + kSmiEnable, [this](u16, u8) { return smiEn; });
        sim().onPortWrite(kPmBase + kSmiEnable, [this](u16 port, u8, u32 v) {
            smiEn = (v & smiEnWritable) | (smiEn & ~smiEnWritable);
            note(port, v);
        });
        sim().onPortRead(kPmBase + kSmiPm1Control, [this](u16, u8) { return pm1; });
        sim().onPortWrite(kPmBase + kSmiPm1Control, [this](u16 port, u8, u32 v) {
            pm1 = v;
            note(port, v);
        });
        sim().onPortWrite(kSmiCommand, [this](u16 port, u8, u32 v) { note(port, v); });
        startInstallHooks();
    }
    void TearDown() override {
        for (u16 port :
             {static_cast<u16>(kPmBase + kSmiEnable), static_cast<u16>(kPmBase + kSmiPm1Control), kSmiCommand}) {
            // Handlers that outlive the fixture would reach a dead one.
            sim().onPortRead(port, [](u16, u8) { return 0xFFFFFFFFu; });
            sim().onPortWrite(port, [](u16, u8, u32) {});
        }
        smiReset();
        pciDevicesReset();
        pciConfigReset();
        CpuEnumTest::TearDown();
    }

    void note(u16 port, u32 value) {
        size_t icr = 0;
        for (const auto& w : lapic.writes)
            if (w.first == kApicRegIcrLow) ++icr;
        writes.push_back({port, value, icr});
    }
    // Intel (the PM block is searched) or AMD (no PM block), highest leaf 1.
    void vendor(bool intel) {
        sim().setCpuid(0, 0,
                       intel ? CpuidRegs{1, 0x756E6547, 0x6C65746E, 0x49656E69}
                             : CpuidRegs{1, 0x68747541, 0x444D4163, 0x69746E65});
        ASSERT_EQ(cpuDetect(), 0u);
    }
    // The writes to one port, as (value, ICR writes before it).
    std::vector<std::pair<u32, size_t>> writesTo(u16 port) const {
        std::vector<std::pair<u32, size_t>> out;
        for (const Write& w : writes)
            if (w.port == port) out.push_back({w.value, w.icrWrites});
        return out;
    }
};

TEST_F(CpuSmiQuietTest, BroadcastWakeRunsWithSmisOffOrInAcpiModeAndPutsThemBack) {
    struct Case {
        const char* what;
        bool intel;
        u32 smiEnBefore;
        u32 smiEnWritable;
        bool globalSwitched;  // off before the INIT, on after the last start-up IPI
        bool acpiMode;        // ACPI mode around the wake instead
    };
    const Case kCases[] = {
        {"global SMI on", true, kSmiGlobalEnableBit, 0xFFFFFFFFu, true, false},
        {"already off", true, 0, 0xFFFFFFFFu, false, false},
        {"locked by firmware", true, kSmiGlobalEnableBit, ~kSmiGlobalEnableBit, false, true},
        {"no PM block", false, kSmiGlobalEnableBit, 0xFFFFFFFFu, false, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        SetUp();
        bootInfoRecord(0, 0);
        placeFirmware();
        ASSERT_EQ(acpiInit(), 0u);
        bootCpu(0);
        vendor(c.intel);
        ASSERT_GE(regWriteDword("/SYSTEM", "CPU_detection_method", 1), 0);
        aps = {2, 3};
        smiEn = c.smiEnBefore;
        smiEnWritable = c.smiEnWritable;
        writes.clear();
        ASSERT_EQ(cpuEnumerate(), 0u);
        ASSERT_EQ(cpuGetCount(), 3u);

        // INIT and two start-up IPIs, all broadcast.
        size_t icr = 0;
        for (const auto& w : lapic.writes)
            if (w.first == kApicRegIcrLow) ++icr;
        ASSERT_GE(icr, 3u);
        using Writes = std::vector<std::pair<u32, size_t>>;
        const Writes global = writesTo(kPmBase + kSmiEnable);
        if (c.globalSwitched)
            EXPECT_EQ(global, (Writes{{c.smiEnBefore & ~kSmiGlobalEnableBit, 0}, {c.smiEnBefore, icr}}));
        else if (c.intel && c.smiEnWritable != 0xFFFFFFFFu)
            EXPECT_EQ(global.size(), 1u);  // the attempt that did not stick
        else EXPECT_TRUE(global.empty());
        EXPECT_EQ(smiEn, c.smiEnBefore);
        EXPECT_EQ(writesTo(kSmiCommand),
                  c.acpiMode ? (Writes{{kAcpiEnableValue, 0}, {kAcpiDisableValue, icr}}) : Writes{});
        EXPECT_TRUE(writesTo(kPmBase + kSmiPm1Control).empty());
        TearDown();
    }
}

TEST_F(CpuSmiQuietTest, CalibrationRunsWithGlobalAndPm1SmisOffAndRestoresThem) {
    struct Case {
        u32 smiEnBefore, pm1Before;
        size_t globalWrites, pm1Writes;  // 2 when switched off and back on
    };
    const Case kCases[] = {
        {kSmiGlobalEnableBit, 0, 2, 2},
        {kSmiGlobalEnableBit, kSmiPm1SciEnable, 2, 0},
        {0, 0, 0, 2},
        {0, kSmiPm1SciEnable, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.smiEnBefore << "/" << c.pm1Before);
        SetUp();
        vendor(true);
        ASSERT_EQ(intSetupVectors(), 0u);
        cpuSetTscFrequency(1000);
        smiEn = c.smiEnBefore;
        pm1 = c.pm1Before;
        writes.clear();
        bool sampled = false;
        u32 smiEnAtPit = 0, pm1AtPit = 0;
        sim().onPortWrite(kPitMode, [&](u16, u8, u32) {
            if (sampled) return;
            sampled = true;
            smiEnAtPit = smiEn;
            pm1AtPit = pm1;
        });
        sim().flags |= kFlagsIf;
        // No PIT interrupts arrive in the simulation: the measurement ends
        // with its time-out, and the SMIs still come back.
        EXPECT_EQ(cpuGetTimerFrequency(), 0u);
        sim().onPortWrite(kPitMode, [](u16, u8, u32) {});
        ASSERT_TRUE(sampled);
        EXPECT_EQ(smiEnAtPit & kSmiGlobalEnableBit, 0u);
        EXPECT_EQ(pm1AtPit & kSmiPm1SciEnable, kSmiPm1SciEnable);
        EXPECT_EQ(smiEn, c.smiEnBefore);
        EXPECT_EQ(pm1, c.pm1Before);
        EXPECT_EQ(writesTo(kPmBase + kSmiEnable).size(), c.globalWrites);
        EXPECT_EQ(writesTo(kPmBase + kSmiPm1Control).size(), c.pm1Writes);
        EXPECT_NE(sim().flags & kFlagsIf, 0u);  // the caller's interrupt flag last
        TearDown();
    }
}

// ---- measured launch: CPUs park on their wake flags ----

// Start-up's wiring with TBOOT's shared page kept (its contents do not
// matter here), a probe table from an enumeration that found only the boot
// CPU 0, and a CPU whose CPUID reports MONITOR/MWAIT.
class CpuParkTest : public CpuEnumTest {
protected:
    void SetUp() override {
        CpuEnumTest::SetUp();
        tbootReset();
        startInstallHooks();
    }
    void TearDown() override {
        tbootReset();
        sim().onMwait = nullptr;
        CpuEnumTest::TearDown();
    }
    void machine(bool intel, bool measured) {
        bootCpu(0);
        sim().setCpuid(0, 0,
                       intel ? CpuidRegs{1, 0x756E6547, 0x6C65746E, 0x49656E69}
                             : CpuidRegs{1, 0x68747541, 0x444D4163, 0x69746E65});
        CpuidRegs leaf1 = sim().cpuid(1, 0);
        leaf1.ecx |= kCpuid1EcxMonitor;
        sim().setCpuid(1, 0, leaf1);
        ASSERT_EQ(cpuDetect(), 0u);
        if (measured) tbootInitAt(0x8F000);
        ASSERT_EQ(cpuEnumerate(), 0u);
        ASSERT_EQ(cpuGetCount(), 1u);
    }
};

TEST_F(CpuParkTest, StartOfAParkedCpuSetsItsWakeFlagInsteadOfInitAndStartupIpis) {
    struct Case {
        const char* what;
        bool intel, measured;
        bool parks;
    };
    const Case kCases[] = {
        {"measured launch on Intel", true, true, true},
        {"measured launch on AMD", false, true, false},
        {"no measured launch", true, false, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        SetUp();
        machine(c.intel, c.measured);
        EXPECT_EQ(cpuParksOnWakeFlag(), c.parks);
        initTargets.clear();
        sipiTargets.clear();
        EXPECT_EQ(cpuStartAp(3, 0), 0u);
        EXPECT_EQ(cpuGetStartState(3), kCpuStateStartRequested);
        // CPU 3 does not answer: without parking both start-up IPIs go out.
        EXPECT_EQ(sipiTargets, c.parks ? std::vector<u32>{} : (std::vector<u32>{3, 3}));
        TearDown();
    }
}

// An application processor that has described itself parks (state 4,
// MWAIT on its flag) until its OS's start sets the flag; it then clears the
// flag and goes back into the start code, which gives it its stack and OS
// entry. The boot CPU does not park.
TEST_F(CpuParkTest, ProbedApParksUntilItsStartAndReentersTheStartCode) {
    machine(true, true);
    u32 waits = 0;
    sim().onMwait = [&] {
        ++waits;
        EXPECT_EQ(cpuGetStartState(3), kCpuStateStopped);
        if (waits == 2) EXPECT_EQ(cpuStartAp(3, 0), 0u);  // the OS start, from the boot CPU
    };
    EXPECT_THROW(cpuProbeEntry(3), SimApStart);
    EXPECT_EQ(waits, 2u);
    EXPECT_TRUE(sipiTargets.empty());
    EXPECT_EQ(cpuGetStartState(3), kCpuStateStartRequested);
    ASSERT_NE(sim().monitored, nullptr);
    const u8* wake = static_cast<const u8*>(const_cast<const void*>(sim().monitored));
    EXPECT_EQ(*wake, 0);  // cleared by the woken CPU

    cpuProbeSelf(0);  // the boot CPU returns
    EXPECT_EQ(waits, 2u);
}

// A CPU halting for good under a measured launch parks in the same way, so
// that a later restart of its OS can wake it.
TEST_F(CpuParkTest, HaltForeverParksUnderAMeasuredLaunch) {
    machine(true, true);
    // Halting as CPU 3.
    lapic.regs[kApicRegId] = 3u << kApicIdShift;
    sim().cr[0] = kCr0Pg | kCr0Wp | 1;
    u32 waits = 0;
    sim().onMwait = [&] {
        if (++waits == 1) cpuWakeParked(3);
    };
    EXPECT_THROW(cpuHaltForever(), SimApStart);
    EXPECT_EQ(waits, 1u);
    EXPECT_EQ(sim().haltCount, 0u);
    EXPECT_EQ(cpuGetStartState(3), kCpuStateStopped);
    EXPECT_EQ(sim().cr[0] & kCr0Pg, 0u);  // out of paging before the park
}

// ---- restart of a privileged OS's CPUs ----

// A privileged OS on CPUs 1, 2 and 3 (boot CPU 1) in its second boot; the
// boot processor 0 belongs to no OS. A CPU the test lists in `aps` answers
// its start-up IPI by halting for good, as a restarted CPU of that OS does.
class CpuRestartTest : public CpuEnumTest {
protected:
    OsRecord os{};

    void SetUp() override {
        CpuEnumTest::SetUp();
        startInstallHooks();
        bootCpu(0);
        ASSERT_EQ(cpuPlaceTrampoline(), 0u);
        const u8 ids[] = {0, 1, 2, 3};
        ASSERT_EQ(partitionBuildCpuTable(ids, 4, false), 0u);
        os.osNumber = 3;
        os.bootCpu = 1;
        os.cpuCount = 3;
        os.bootCount = 2;
        os.bootCountSeen = 1;
        for (u32 i = 1; i < 4; ++i) {
            partitionCpuTable()[i].used = 1;
            ASSERT_EQ(partitionLinkCpu(&os, &partitionCpuTable()[i]), 0u);
        }
        cpuApEntryRoutine = [](u32 id) { cpuSetStartState(id, kCpuStateStopped); };
        cpuSetStartWaitForever(false);
    }
    void TearDown() override {
        cpuApEntryRoutine = nullptr;
        cpuEnterResetState();
        CpuEnumTest::TearDown();
    }

    // cpuEnterOs on that CPU; true when it came back, false when it halted.
    bool enterOn(u32 id) {
        CpuidRegs leaf1 = sim().cpuid(1, 0);
        leaf1.ebx = id << 24;
        sim().setCpuid(1, 0, leaf1);
        lapic.regs[kApicRegId] = id << kApicIdShift;
        bool returned = true;
        try {
            cpuEnterOs(id, &os);
        } catch (const SimHalted&) {
            returned = false;
        }
        lapic.regs[kApicRegId] = 0;
        return returned;
    }
};

TEST_F(CpuRestartTest, BootCpuRestartsTheOthersAndWaitsUntilTheyStopped) {
    aps = {2, 3};
    EXPECT_TRUE(enterOn(1));
    EXPECT_EQ(sipiTargets, (std::vector<u32>{2, 3}));  // neither itself nor the boot processor
    EXPECT_EQ(os.bootCountSeen, 2u);
    EXPECT_EQ(cpuGetStartState(2), kCpuStateStopped);
    EXPECT_EQ(cpuGetStartState(3), kCpuStateStopped);
    EXPECT_EQ(serialText().find("Failed to reboot OS."), std::string::npos);

    // Entered again in the same boot: nothing is started, the others are
    // still stopped.
    sipiTargets.clear();
    EXPECT_TRUE(enterOn(1));
    EXPECT_TRUE(sipiTargets.empty());
}

TEST_F(CpuRestartTest, BootCpuWhoseOtherCpuDoesNotStopFailsToReboot) {
    aps = {2};  // CPU 3 never answers
    const u64 before = sim().tsc;
    EXPECT_FALSE(enterOn(1));
    EXPECT_GE(sim().tsc - before, 5000u * 1000u);  // 5000 polls 1 ms apart at 1 MHz
    EXPECT_EQ(sipiTargets, (std::vector<u32>{2, 3, 3}));
    const std::string log = serialText();
    EXPECT_NE(log.find("Failed to reboot OS.\n"), std::string::npos) << log;
    EXPECT_EQ(errInHistory(kErrCpuStart), 1u);
    EXPECT_EQ(errInHistory(kErrHypervisorBootFailed), 1u);  // the CPU stopped
}

TEST_F(CpuRestartTest, OtherCpuRestartsTheRestOnANewBootAndHalts) {
    aps = {1, 3};
    EXPECT_FALSE(enterOn(2));
    EXPECT_EQ(sipiTargets, (std::vector<u32>{1, 3}));
    EXPECT_EQ(os.bootCountSeen, 2u);
    EXPECT_EQ(cpuGetStartState(2), kCpuStateStopped);

    // The next of them finds the count seen and halts without starting any.
    sipiTargets.clear();
    EXPECT_FALSE(enterOn(3));
    EXPECT_TRUE(sipiTargets.empty());
    EXPECT_EQ(cpuGetStartState(3), kCpuStateStopped);
}

TEST_F(CpuRestartTest, FirstBootAndSingleCpuOsesAreEnteredWithoutRestart) {
    aps = {1, 2, 3};
    os.bootCount = 0;
    EXPECT_TRUE(enterOn(2));
    os.bootCount = 2;
    os.cpuCount = 1;
    EXPECT_TRUE(enterOn(2));
    os.cpuCount = 3;
    os.virtualized = 1;
    EXPECT_TRUE(enterOn(2));
    EXPECT_TRUE(sipiTargets.empty());
    EXPECT_EQ(os.bootCountSeen, 1u);
    EXPECT_EQ(cpuGetStartState(2), kCpuStateStarted);
}

// The OS cleared IA32_APIC_BASE.EN, and (as under an emulator) the local
// APIC cannot be switched on again: at its next entry only that OS halts;
// a CPU whose APIC fails before any OS ran on it still stops.
TEST_F(CpuRestartTest, AnOsThatSwitchedItsLocalApicOffIsHaltedAtItsNextEntry) {
    struct Case {
        u32 bootCount;
        bool cpuStops;
    } cases[] = {{2, false}, {0, true}};
    aps = {2, 3};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bootCount);
        errReset();
        sipiTargets.clear();
        os.bootCount = c.bootCount;
        os.bootCountSeen = 1;
        ASSERT_NE(regWriteDword("/_CORE/01", "_OS_cmd", 0), -1);
        sim().setMsr(kMsrApicBase, 0xFEE00000ull);
        sim().dropMsrWrites(kMsrApicBase);
        EXPECT_EQ(enterOn(1), !c.cpuStops);
        EXPECT_NE(serialText().find("CPU 1: local APIC set-up failed.\n"), std::string::npos) << serialText();
        EXPECT_EQ(errInHistory(kErrHypervisorBootFailed), c.cpuStops ? 1u : 0u);
        u32 command = 0;
        regReadDword("/_CORE/01", "_OS_cmd", &command);
        EXPECT_EQ(command, c.cpuStops ? 0u : kOsCmdHalt);
        EXPECT_TRUE(sipiTargets.empty());  // no restart of its other CPUs without an APIC
    }
}

}  // namespace
