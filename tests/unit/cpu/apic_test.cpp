// The local APIC against a register model of its xAPIC page and the MSR
// file (x2APIC): command words, set-up and mode choice, the LVT, end of
// interrupt, the ISR drain, the timer and the error handler.
#include "cpu/apic.h"
#include "kernel/error.h"
#include "kernel/units.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/registry.h"
#include "cpu/descriptors.h"
#include "cpu/interrupts.h"
#include "cpu/ioapic.h"
#include "kernel/cpu.h"
#include "kernel/hw.h"
#include "kernel/msr.h"
#include "memory/memmap.h"
#include "tests/unit/cpu/apic_model.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/memory/mem_fixture.h"

namespace {

// The base address and the flag bits share one 64-bit MSR value, so cases derive other states by
// OR-ing a flag in or clearing it with & ~. kX2apicBsp is the same page with the x2APIC bit added.
constexpr u64 kEnabledBsp = 0xFEE00000ull | kApicBaseEnable | kApicBaseBsp;
constexpr u64 kX2apicBsp = kEnabledBsp | kApicBaseX2apic;
constexpr u32 kCpuidFamily6 = 6u << kCpuid1FamilyShift;
// The version register holds the index of the last LVT entry, not the count, so 5 stands for six
// entries. The shift binds tighter than the OR, so 0x14 lands in the low byte.
constexpr u32 kVersionSixLvt = 5u << kApicVersionMaxLvtShift | 0x14;

// Returns a copy of the newest error record. The tests read detail[0] from it to tell apart
// failures that share one error code.
ErrRecord lastError() {
    ErrRecord r{};
    errCopyLast(&r);
    return r;
}

// Every x2APIC register the code touches, as an MSR of the file.
void x2apicRegisters(u32 id, u32 version) {
    // Both ends of the range are included. The zeroing has to come before the two writes below it,
    // which would otherwise lose the id and version again.
    for (u32 offset = kApicRegId; offset <= kApicRegTimerDivide; offset += kApicRegisterStride)
        sim().setMsr(x2apicMsrOf(offset), 0);
    sim().setMsr(x2apicMsrOf(kApicRegId), id);
    sim().setMsr(x2apicMsrOf(kApicRegVersion), version);
}

// Fixture for one CPU whose xAPIC page is lapic and whose MSRs, CPUID leaves and flags live in the
// global sim(). Many table tests call SetUp and TearDown by hand for each row, inside the pair
// that gtest runs itself, so both must stand being run again on state that is already set up or
// already reset.
class ApicTest : public ::testing::Test {
protected:
    LocalApicModel lapic;

    void SetUp() override {
        resetApicTestState();
        // Detection publishes the APIC address in the registry, so the registry has to exist
        // before apicDetect runs.
        ASSERT_TRUE(regCreate());
        // A fresh model drops the register values, write log, stuck flags and afterWrite hook of
        // an earlier case. attach follows the assignment, since the assignment would replace any
        // state it keeps in the object.
        lapic = LocalApicModel();
        lapic.attach();
        lapic.regs[kApicRegVersion] = kVersionSixLvt;
    }
    void TearDown() override {
        // The code under test keeps its state in globals, so it would carry over from one row or
        // test to the next. Rows that expect exactly one handler on a vector count on the chains
        // starting empty.
        apicResetState();
        ioApicResetState();
        intResetState();
        regRelease();
        memReset();
    }

    // A family-6 CPU with MSRs and an APIC, IA32_APIC_BASE as given.
    static void cpu(u64 apicBase, u32 edx = kCpuid1EdxMsr | kCpuid1EdxApic, u32 eax = kCpuidFamily6) {
        // The CpuidRegs order is eax, ebx, ecx, edx. The defaults describe a CPU with both MSRs
        // and an APIC, and the detection cases pass their own values to take one of them away.
        sim().setCpuid(1, 0, CpuidRegs{eax, 0, 0, edx});
        sim().setMsr(kMsrApicBase, apicBase);
    }

    // Brings the APIC up in xAPIC mode with the id in the top field of its register, then empties
    // the write log so that a test sees its own writes and not those of the set-up. A failing
    // ASSERT in here leaves this helper but not the calling test.
    void initXapic(u32 id = 0) {
        cpu(kEnabledBsp);
        lapic.regs[kApicRegId] = id << kApicIdShift;
        ASSERT_EQ(apicDetect(), 0u);
        ASSERT_EQ(apicInit(), 0u);
        lapic.writes.clear();
    }

    // The x2APIC twin of initXapic. The id goes into its MSR unshifted, because x2APIC ids fill
    // the whole register, and the registers must exist as MSRs before detection and set-up read
    // them.
    static void initX2apic(u32 id = 0) {
        cpu(kX2apicBsp);
        x2apicRegisters(id, kVersionSixLvt);
        ASSERT_EQ(apicDetect(), 0u);
        ASSERT_EQ(apicInit(), 0u);
    }
};

// ---- interrupt command register ----

struct CommandCase {
    const char* name;
    std::function<u32()> send;
    // The plain APIC id, which each test shifts to where its mode wants it. It is 0 for the
    // commands that go to all but self, where the shorthand in the command selects the targets.
    u32 destination;
    u32 command;
};

// Expected command words, shared by the xAPIC and x2APIC tests. Bit 14 (0x4000) is the assert
// level, bits 8-10 hold the delivery mode (5 INIT, 6 start-up), 0xC0000 is the all-but-self
// shorthand and the low byte is the vector. A start-up vector is the page number: 0x9A000 >> 12 is
// 0x9A, and 0x123456 >> 12 is 0x123, of which the low byte 0x23 remains.
std::vector<CommandCase> commandCases() {
    return {
        {"fixed IPI", [] { return apicSendIpi(3, 0x38); }, 3, 0x4038},
        {"INIT", [] { return apicSendInit(5); }, 5, 0x4500},
        {"INIT to all but self", [] { return apicSendInitAll(); }, 0, 0xC4500},
        {"start-up", [] { return apicSendSipi(2, 0x9A000); }, 2, 0x469A},
        {"start-up to all but self", [] { return apicSendSipiAll(0x9A000); }, 0, 0xC469A},
        {"start page bits 12-19 only", [] { return apicSendSipi(7, 0x123456); }, 7, 0x4623},
    };
}

TEST_F(ApicTest, XapicCommandWritesDestinationThenCommand) {
    initXapic();
    for (const CommandCase& c : commandCases()) {
        SCOPED_TRACE(c.name);
        lapic.writes.clear();
        EXPECT_EQ(c.send(), 0u);
        // The order is part of the expectation. Writing the low half is what sends the command, so
        // the destination must already be in the high half by then. Comparing the whole list also
        // rules out extra writes to either register.
        std::vector<std::pair<u32, u32>> expected = {{kApicRegIcrHigh, c.destination << 24},
                                                     {kApicRegIcrLow, c.command}};
        EXPECT_EQ(lapic.writesTo({kApicRegIcrHigh, kApicRegIcrLow}), expected);
    }
}

TEST_F(ApicTest, X2apicCommandIsOneMsrWithTheDestinationHigh) {
    initX2apic();
    for (const CommandCase& c : commandCases()) {
        SCOPED_TRACE(c.name);
        // Cleared for each row so that a value left by the previous command cannot pass for this
        // one. INIT to CPU 5, for example, has to give 0x0000000500004500.
        sim().setMsr(kMsrX2apicIcr, 0);
        EXPECT_EQ(c.send(), 0u);
        EXPECT_EQ(sim().msr(kMsrX2apicIcr), static_cast<u64>(c.destination) << 32 | c.command);
    }
    // The write log was not cleared after initX2apic, so this covers the set-up as well as the
    // commands: in x2APIC mode the register page is never written.
    EXPECT_TRUE(lapic.writes.empty());
}

TEST_F(ApicTest, XapicCommandWaitsForDeliveryButNotForEver) {
    initXapic();
    // The model reports a pending delivery for 25 reads. The counter reaching 0 shows that the
    // sender polled until the register was free, and the single low write shows that it sent the
    // command once.
    lapic.icrBusyReads = 25;
    EXPECT_EQ(apicSendIpi(1, 0x40), 0u);
    EXPECT_EQ(lapic.icrBusyReads, 0u);
    EXPECT_EQ(lapic.writesTo({kApicRegIcrLow}).size(), 1u);

    lapic.writes.clear();
    // With a register that never becomes free the wait must end by itself. The caller gets an
    // error with detail 14, and neither half is written, so the earlier command stays as it was.
    lapic.icrStuck = true;
    EXPECT_EQ(apicSendInit(1), kErrApicInit);
    EXPECT_EQ(lastError().detail[0], 14u);
    EXPECT_TRUE(lapic.writesTo({kApicRegIcrHigh, kApicRegIcrLow}).empty()) << "nothing sent over a busy register";
}

// An interrupt that arrives between the two halves of a command and sends
// an IPI of its own (a timer or notification handler) must not take the
// interrupted command's destination; the wait gives interrupts back also
// when the register stays busy.
TEST_F(ApicTest, XapicCommandKeepsItsDestinationAgainstAnInterruptThatSendsAnIpi) {
    initXapic();
    // Plays the interrupt handler: right after the high half is written it sends its own IPI to
    // CPU 7, but only if the interrupt flag is set. A sender that keeps interrupts off between the
    // two halves never gives it the chance.
    lapic.afterWrite = [](u32 offset) {
        if (offset == kApicRegIcrHigh && (sim().flags & kFlagsIf) != 0) apicSendIpi(7, 0x99);
    };
    sim().flags |= kFlagsIf;
    EXPECT_EQ(apicSendIpi(3, 0x36), 0u);
    // Destination and command of every command the register took.
    std::vector<std::pair<u32, u32>> taken;
    u32 high = 0;
    // Replays the log as the hardware would see it: each low write takes the destination that was
    // last written to the high half. A nested IPI would show up as an extra pair with vector 0x99
    // or as a changed destination.
    for (const auto& w : lapic.writes) {
        if (w.first == kApicRegIcrHigh) high = w.second >> 24;
        if (w.first == kApicRegIcrLow) taken.emplace_back(high, w.second);
    }
    EXPECT_EQ(taken, (std::vector<std::pair<u32, u32>>{{3, 0x4036}}));
    EXPECT_NE(sim().flags & kFlagsIf, 0u) << "interrupts on again after the command";

    // The error path has its own exit from the section with interrupts off, so the flag is checked
    // again after a failed send.
    lapic.icrStuck = true;
    EXPECT_EQ(apicSendInit(1), kErrApicInit);
    EXPECT_NE(sim().flags & kFlagsIf, 0u) << "interrupts on again after a busy register";
}

// ---- set-up ----

TEST_F(ApicTest, InitChoosesTheModeTheFirmwareLeft) {
    struct Case {
        const char* name;
        u64 apicBase;
        bool x2apic;
    } cases[] = {
        {"xAPIC", kEnabledBsp, false},
        {"x2APIC", kX2apicBsp, true},
        {"globally off: switched on in xAPIC mode", kEnabledBsp & ~kApicBaseEnable, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        cpu(c.apicBase);
        // The page says id 5 and the MSR file says id 7, so the id that comes back shows which of
        // the two interfaces the set-up really used.
        lapic.regs[kApicRegId] = 5u << kApicIdShift;
        // A task priority other than 0 is planted in both interfaces. Without it the check for 0
        // further down would hold even if the set-up never wrote the register.
        lapic.regs[kApicRegTpr] = 0x20;
        x2apicRegisters(7, kVersionSixLvt);
        sim().setMsr(x2apicMsrOf(kApicRegTpr), 0x20);
        ASSERT_EQ(apicDetect(), 0u);
        ASSERT_EQ(apicInit(), 0u);

        const u32 id = c.x2apic ? 7 : 5;
        EXPECT_EQ(apicIsX2apicMode(), c.x2apic);
        EXPECT_EQ(cpuGetApicId(), id);
        EXPECT_EQ(apicGetBootCpuId(), id);
        // In x2APIC mode there is no register page, so the published addresses are 0. In xAPIC
        // mode cpuXapicIdRegister is the page base plus the id register's offset 0x20.
        EXPECT_EQ(apicGetMmioBase(), c.x2apic ? 0u : 0xFEE00000u);
        EXPECT_EQ(cpuXapicIdRegister, c.x2apic ? 0u : 0xFEE00020u);
        EXPECT_EQ(cpuX2ApicMode, c.x2apic ? 1 : 0);
        EXPECT_NE(sim().msr(kMsrApicBase) & kApicBaseEnable, 0u);
        EXPECT_EQ(intChainLength(kApicSpuriousVector), 1u);

        // Reads a register through the interface this row is about, so that the same expectations
        // serve both modes.
        auto reg = [&](u32 offset) {
            return c.x2apic ? static_cast<u32>(sim().msr(x2apicMsrOf(offset))) : lapic.regs[offset];
        };
        EXPECT_EQ(reg(kApicRegSpurious), kApicSpuriousEnable | kApicSpuriousVector);
        EXPECT_EQ(reg(kApicRegTpr), 0u);
        EXPECT_EQ(reg(kApicRegTimerDivide), kApicTimerDivideBy1);
        EXPECT_TRUE(apicIsEnabled());
        TearDown();
    }
}

TEST_F(ApicTest, InitFailures) {
    struct Case {
        const char* name;
        // Runs between apicDetect and apicInit, so that detection still sees a sound CPU and the
        // failure belongs to the set-up.
        std::function<void(LocalApicModel&)> arrange;
        u32 detail;
    } cases[] = {
        {"maximum LVT entry 255", [](LocalApicModel& m) { m.regs[kApicRegVersion] = 0xFF0014; }, 11},
        {"global enable does not stick",
         [](LocalApicModel&) {
             // The enable bit is cleared first and writes are refused afterwards, so the bit
             // cannot be switched on and the set-up has to notice that it stayed off.
             sim().setMsr(kMsrApicBase, kEnabledBsp & ~kApicBaseEnable);
             sim().refuseMsrWrite(kMsrApicBase);
         },
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        cpu(kEnabledBsp);
        ASSERT_EQ(apicDetect(), 0u);
        c.arrange(lapic);
        EXPECT_EQ(apicInit(), kErrApicInit);
        EXPECT_EQ(lastError().detail[0], c.detail);
        TearDown();
    }
}

TEST_F(ApicTest, DetectionTakesTheBaseOnceAndPublishesIt) {
    // An address other than the default 0xFEE00000 shows that the base is taken from the MSR.
    cpu(0xFED00000ull | kApicBaseEnable | kApicBaseBsp);
    EXPECT_EQ(apicDetect(), 0u);
    EXPECT_EQ(apicGetRegisterBase(), 0xFED00000u);
    u32 published = 0;
    // The return value is the number of bytes read, 4 for a dword.
    EXPECT_EQ(regReadDword("/_APIC", "_local_APIC_address", &published), 4u);
    EXPECT_EQ(published, 0xFED00000u);
    // Detection also claims the page in the memory map: one 4 KiB node of the hypervisor's own
    // type, starting at the APIC base.
    MemRange* page = nodeAt(0xFED00000);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->type, kMemTypeHypervisor);
    EXPECT_EQ(page->size, kPageSize4K);

    sim().setMsr(kMsrApicBase, kEnabledBsp);
    EXPECT_EQ(apicDetect(), 0u);
    EXPECT_EQ(apicGetRegisterBase(), 0xFED00000u) << "detected once";
}

TEST_F(ApicTest, APageMovedAfterDetectionIsFollowedThroughTheMsr) {
    cpu(kEnabledBsp);
    ASSERT_EQ(apicDetect(), 0u);
    // The move happens between detection and set-up. Finding the spurious register filled in at
    // the new physical address shows that apicInit wrote to the page the MSR names and not to the
    // detected one.
    sim().setMsr(kMsrApicBase, 0xFED00000ull | kApicBaseEnable | kApicBaseBsp);
    ASSERT_EQ(apicInit(), 0u);
    EXPECT_EQ(apicGetRegisterBase(), 0xFED00000u);
    EXPECT_EQ(hwPhysRead32(0xFED00000ull + kApicRegSpurious), kApicSpuriousEnable | kApicSpuriousVector);
    // After the set-up the getter follows the MSR at once. After detection alone it keeps the
    // detected base, as the test before this one checks.
    sim().setMsr(kMsrApicBase, 0xFEC80000ull | kApicBaseEnable);
    EXPECT_EQ(apicGetRegisterBase(), 0xFEC80000u);
}

TEST_F(ApicTest, DetectionCases) {
    struct Case {
        const char* name;
        u32 eax, edx;
        u64 apicBase;
        bool refuseWrite;
        // Result and detail are separate because a row can succeed and still record an error: a
        // base field of 0 returns 0, falls back to 0xFEE00000 and leaves detail 1. In the family 5
        // row the MSR names 0xFED00000, yet the default base is expected.
        u32 result, detail;  // detail of the last error (0: none)
        u32 base;
    } cases[] = {
        {"base field 0", kCpuidFamily6, kCpuid1EdxMsr | kCpuid1EdxApic, kApicBaseEnable, false, 0, 1, 0xFEE00000},
        {"family 5: default base", 5u << 8, kCpuid1EdxMsr | kCpuid1EdxApic, 0xFED00800, false, 0, 0, 0xFEE00000},
        {"no APIC, no MSR", kCpuidFamily6, 0, 0, false, kErrApicMissing, 5, 0xFEE00000},
        {"no APIC, enable refused", kCpuidFamily6, kCpuid1EdxMsr, 0xFEE00000, true, kErrApicMissing, 7, 0xFEE00000},
        {"no APIC even when enabled", kCpuidFamily6, kCpuid1EdxMsr, 0xFEE00000, false, kErrApicMissing, 4, 0xFEE00000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        cpu(c.apicBase, c.edx, c.eax);
        if (c.refuseWrite) sim().refuseMsrWrite(kMsrApicBase);
        EXPECT_EQ(apicDetect(), c.result);
        EXPECT_EQ(errGetLast(), c.detail == 0 ? 0u : kErrApicMissing);
        if (c.detail != 0) EXPECT_EQ(lastError().detail[0], c.detail);
        EXPECT_EQ(apicGetRegisterBase(), c.base);
        // A failed detection is remembered. The second call returns the same code, with detail 8
        // in place of the original reason.
        if (c.result != 0) {
            EXPECT_EQ(apicDetect(), kErrApicMissing);
            EXPECT_EQ(lastError().detail[0], 8u) << "a later call reports the first failure";
        }
        TearDown();
    }
}

TEST_F(ApicTest, LeavingX2apicBringsEachCpuIntoTheBootCpusMode) {
    // One MSR file stands for every CPU: the boot CPU's mode is set first,
    // then an application processor's state replaces it.
    struct Case {
        const char* name;
        u64 boot, cpuBefore, cpuAfter;
    } cases[] = {
        {"x2APIC machine, xAPIC CPU: switched up without an off state", kX2apicBsp, kEnabledBsp & ~kApicBaseBsp,
         kX2apicBsp & ~kApicBaseBsp},
        {"same mode: untouched", kX2apicBsp, kX2apicBsp & ~kApicBaseBsp, kX2apicBsp & ~kApicBaseBsp},
        {"xAPIC machine, x2APIC CPU: back through the off state", kEnabledBsp, kX2apicBsp & ~kApicBaseBsp,
         kEnabledBsp & ~kApicBaseBsp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        cpu(c.boot);
        x2apicRegisters(0, kVersionSixLvt);
        ASSERT_EQ(apicDetect(), 0u);
        ASSERT_EQ(apicInit(), 0u);
        // apicInit has recorded the boot CPU's mode by now, so overwriting the MSR makes the next
        // call run as another CPU. The boot flag is absent from these values and must not appear
        // in the result.
        sim().setMsr(kMsrApicBase, c.cpuBefore);
        EXPECT_EQ(apicLeaveX2apic(3), 0u);
        EXPECT_EQ(sim().msr(kMsrApicBase), c.cpuAfter);
        TearDown();
    }
}

TEST_F(ApicTest, FailedSwitchToX2apicStopsTheCpu) {
    initX2apic();
    // The machine runs in x2APIC mode while this CPU is in xAPIC mode and its MSR refuses writes,
    // so it cannot join the others. The stop shows up as the SimHalted exception, and the error
    // must be in the history by then.
    sim().setMsr(kMsrApicBase, kEnabledBsp & ~kApicBaseBsp);
    sim().refuseMsrWrite(kMsrApicBase);
    EXPECT_THROW(apicLeaveX2apic(2), SimHalted);
    EXPECT_TRUE(errInHistory(kErrApicInit));
}

// ---- LVT ----

TEST_F(ApicTest, LvtCountFollowsTheVersionRegister) {
    // The count is the last entry's index plus one, limited to the six known entries, so 8 gives 6
    // and not 9. Entries are not added in index order: with four there are the timer, LINT0, LINT1
    // and error, the fifth is performance and the sixth thermal. That is why existence cannot be
    // tested as n < count.
    struct Case {
        u32 maxEntry;
        u8 count;
        bool exists[kApicLvtMaxEntries];  // timer, thermal, performance, LINT0, LINT1, error
    } cases[] = {
        {0, 1, {true, false, false, false, false, false}},
        {3, 4, {true, false, false, true, true, true}},
        {4, 5, {true, false, true, true, true, true}},
        {8, 6, {true, true, true, true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxEntry);
        SetUp();
        // Must precede initXapic, which runs the detection and set-up but leaves the version
        // register alone.
        lapic.regs[kApicRegVersion] = c.maxEntry << kApicVersionMaxLvtShift;
        initXapic();
        EXPECT_EQ(apicGetLvtCount(), c.count);
        for (u32 n = 0; n < kApicLvtMaxEntries; ++n) {
            EXPECT_EQ(apicLvtExists(n), c.exists[n]) << "entry " << n;
            lapic.writes.clear();
            if (!c.exists[n]) {
                EXPECT_FALSE(apicLvtSetMask(n, false)) << "a missing entry was never unmasked";
                EXPECT_TRUE(lapic.writes.empty());
            }
        }
        // The first index past the table has to be answered with false.
        EXPECT_FALSE(apicLvtExists(6));
        TearDown();
    }
}

TEST_F(ApicTest, LvtInitMasksEveryEntryButTheErrorEntry) {
    initXapic();
    const u32 firmware[kApicLvtMaxEntries] = {0x20020, kApicLvtMasked | 0x11, 0x400, 0x700, 0x400, 0x33};
    for (u32 n = 0; n < kApicLvtMaxEntries; ++n) lapic.regs[kApicRegLvtTimer + 0x10 * n] = firmware[n];

    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        ASSERT_EQ(apicLvtInit(), 0u);
        for (u32 n = 0; n < kApicLvtMaxEntries; ++n) {
            // The bits above the vector are kept and the vector becomes 48 plus the entry number.
            // The timer's 0x20020 turns into 0x20030 plus the mask bit, and the error entry's 0x33
            // becomes 0x35 without it.
            u32 expected = (firmware[n] & ~0xFFu) | (48 + n) | (n == kApicLvtErrorIndex ? 0 : kApicLvtMasked);
            EXPECT_EQ(lapic.regs[kApicRegLvtTimer + 0x10 * n], expected) << "entry " << n;
        }
        // The second pass starts from the values saved by the first.
        for (u32 n = 0; n < kApicLvtMaxEntries; ++n) lapic.regs[kApicRegLvtTimer + 0x10 * n] = 0xDEAD0000;
    }
    // Two passes of apicLvtInit must leave a single error handler in the chain, not one per pass.
    EXPECT_EQ(intChainLength(kApicErrorVector), 1u);
}

TEST_F(ApicTest, EachCpuGetsItsOwnFirmwareLvtBack) {
    initXapic(0);
    // One register page stands for each CPU in turn: the id register says whose.
    const u32 firmware[2][kApicLvtMaxEntries] = {{kApicLvtMasked, kApicLvtMasked, kApicLvtMasked | 0x400, 0x700, 0x400,
                                                  kApicLvtMasked},
                                                 {kApicLvtMasked | 0x22, kApicLvtMasked, kApicLvtMasked,
                                                  kApicLvtMasked | 0x700, kApicLvtMasked | 0x400, 0x33}};
    const u32 ids[2] = {0, 3};
    for (u32 c = 0; c < 2; ++c) {
        // The saved values are filed under the APIC id. Both CPUs save before either restores, so
        // a store shared between them would hand CPU 0 the values of CPU 3.
        lapic.regs[kApicRegId] = ids[c] << kApicIdShift;
        for (u32 n = 0; n < kApicLvtMaxEntries; ++n) lapic.regs[kApicRegLvtTimer + 0x10 * n] = firmware[c][n];
        ASSERT_EQ(apicLvtInit(), 0u);
    }
    for (u32 c = 0; c < 2; ++c) {
        SCOPED_TRACE(ids[c]);
        lapic.regs[kApicRegId] = ids[c] << kApicIdShift;
        apicRestoreSavedLvt();
        for (u32 n = 0; n < kApicLvtMaxEntries; ++n) {
            EXPECT_EQ(apicSavedLvt(ids[c], n), firmware[c][n]) << "entry " << n;
            EXPECT_EQ(lapic.regs[kApicRegLvtTimer + 0x10 * n], firmware[c][n]) << "entry " << n;
        }
    }
}

// The hand-over to an OS: the model accepts the highest request into the ISR
// whenever interrupts are on at a pause, as the CPU would at an interrupt
// window; the hypervisor's entry code would end it, here the drain does.
TEST_F(ApicTest, QuiesceStopsTheTimerAndLeavesNothingPendingOrInService) {
    struct Case {
        const char* name;
        std::vector<u32> irr, isr;
        u32 windows;
    } cases[] = {
        {"nothing latched", {}, {}, 0},
        {"the tick pending", {48}, {}, 1},
        {"the tick in service and pending again", {48}, {48}, 1},
        {"several requests", {48, 53, 0x78}, {0x40}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        initXapic();
        apicSetTimerFrequency(1000);
        ASSERT_EQ(apicLvtInit(), 0u);
        ASSERT_EQ(apicStartPeriodic(1000), 0);
        // The rows share one fixture without a new SetUp, so requests and service bits of the row
        // before are wiped here.
        for (u32 w = 0; w < kApicIsrWords; ++w) {
            lapic.regs[kApicRegIrr + w * kApicIsrStride] = 0;
            lapic.regs[kApicRegIsr + w * kApicIsrStride] = 0;
        }
        for (u32 v : c.irr) lapic.setIrr(v);
        for (u32 v : c.isr) lapic.setIsr(v);
        // Takes at most one request per pause, the highest first. The loop ends at word 1 and so
        // leaves out vectors 0-31, and empty words are skipped because __builtin_clz is undefined
        // for 0. Vector 0x78 (120) sits in word 3, bit 24, and 3 * 32 + 24 gives it back.
        sim().onPause = [this] {
            if ((sim().flags & kFlagsIf) == 0) return;
            for (u32 w = kApicIsrWords; w-- > 1;) {
                u32& bits = lapic.regs[kApicRegIrr + w * kApicIsrStride];
                if (bits == 0) continue;
                u32 bit = 31 - static_cast<u32>(__builtin_clz(bits));
                bits &= ~(1u << bit);
                lapic.setIsr(w * 32 + bit);
                return;
            }
        };
        sim().flags &= ~kFlagsIf;

        // The result counts the windows in which a request was accepted, not the interrupts ended.
        // Three pending requests give 3 even with vector 0x40 already in service.
        EXPECT_EQ(apicQuiesce(), c.windows);
        sim().onPause = nullptr;

        // Three things together keep the timer quiet: a count of 0, the mask bit, and one-shot
        // mode in place of periodic.
        EXPECT_EQ(lapic.regs[kApicRegTimerInitialCount], 0u);
        const u32 timer = lapic.regs[kApicRegLvtTimer];
        EXPECT_NE(timer & kApicLvtMasked, 0u);
        EXPECT_EQ(timer & kApicLvtTimerModeMask, kApicTimerOneShot << kApicLvtTimerModeShift);
        for (u32 n = 0; n < kApicLvtMaxEntries; ++n)
            EXPECT_NE(lapic.regs[kApicRegLvtTimer + 0x10 * n] & kApicLvtMasked, 0u) << "entry " << n;
        EXPECT_EQ(apicHighestIrr(), 0);
        EXPECT_EQ(apicHighestIsr(), 0);
        EXPECT_EQ(sim().flags & kFlagsIf, 0u);
        apicResetState();
        intResetState();
    }
}

TEST_F(ApicTest, MaskAllMovesFixedEntriesOffTheExceptionVectors) {
    initXapic();
    struct Case {
        // Every listed entry gains the mask bit. The timer's vector 0x10 is replaced by 48, while
        // the thermal vector 0x40 and the error entry's 0x05 stay. The LINT rows carry a delivery
        // mode in bits 8-10 and keep their low byte.
        u32 n, before, after;
    } cases[] = {
        {kApicLvtTimerIndex, 0x10, kApicLvtMasked | 48},     {kApicLvtThermalIndex, 0x40, kApicLvtMasked | 0x40},
        {kApicLvtLint0Index, 0x702, kApicLvtMasked | 0x702},  // ExtINT: the vector means nothing
        {kApicLvtLint1Index, 0x402, kApicLvtMasked | 0x402}, {kApicLvtErrorIndex, 0x05, kApicLvtMasked | 0x05},
    };
    for (const Case& c : cases) lapic.regs[kApicRegLvtTimer + 0x10 * c.n] = c.before;
    apicMaskAll();
    for (const Case& c : cases) EXPECT_EQ(lapic.regs[kApicRegLvtTimer + 0x10 * c.n], c.after) << "entry " << c.n;
}

TEST_F(ApicTest, LintDeliveryModesAreWrittenMaskedFirst) {
    initXapic();
    struct Case {
        const char* name;
        std::function<bool()> call;
        u32 offset, before;
        // The exact sequence of values written to the entry. A change of delivery mode is written
        // with the mask set and unmasked by a second write, so the pin cannot deliver halfway
        // through the change. If the mode is already right one write is enough, and masking a
        // masked entry writes nothing.
        std::vector<u32> writes;
        bool wasUnmasked;
    } cases[] = {
        {"LINT1 fixed to NMI",
         apicLint1Nmi,
         kApicRegLvtLint1,
         0x000,
         {kApicLvtDeliveryNmi | kApicLvtMasked, kApicLvtDeliveryNmi},
         true},
        {"LINT1 already NMI",
         apicLint1Nmi,
         kApicRegLvtLint1,
         kApicLvtDeliveryNmi | kApicLvtMasked,
         {kApicLvtDeliveryNmi},
         false},
        {"LINT0 to ExtINT",
         apicLint0ExtInt,
         kApicRegLvtLint0,
         kApicLvtMasked | 0x20,
         {kApicLvtDeliveryExtInt | kApicLvtMasked | 0x20, kApicLvtDeliveryExtInt | 0x20},
         false},
        {"LINT1 mask", apicLint1Mask, kApicRegLvtLint1, 0x400, {0x400 | kApicLvtMasked}, true},
        {"LINT0 mask (already)", apicLint0Mask, kApicRegLvtLint0, 0x700 | kApicLvtMasked, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lapic.regs[c.offset] = c.before;
        lapic.writes.clear();
        // The result tells whether the entry was unmasked before the call, which lets a caller put
        // the old state back.
        EXPECT_EQ(c.call(), c.wasUnmasked);
        std::vector<u32> written;
        for (const auto& w : lapic.writesTo({c.offset})) written.push_back(w.second);
        EXPECT_EQ(written, c.writes);
    }
}

TEST_F(ApicTest, LvtOperationsOfTheVectorRecords) {
    initXapic();
    lapic.regs[kApicRegLvtLint1] = 0x400;
    // Vector 52 is 48 plus entry 4, LINT1. The result 1 says that the entry was unmasked before.
    EXPECT_EQ(apicLvtDisableOp(52, 0, nullptr, 4), 1u);
    EXPECT_EQ(lapic.regs[kApicRegLvtLint1], 0x400 | kApicLvtMasked);
    EXPECT_EQ(apicLvtEnableOp(52, 0, 0, nullptr, 4), 0u);
    EXPECT_EQ(lapic.regs[kApicRegLvtLint1], 0x400u);
    EXPECT_EQ(apicSetLint1Nmi(false), 1u) << "the NMI operations keep working";
}

// ---- acknowledge ----

TEST_F(ApicTest, EndOfInterruptOnlyOnceEnabled) {
    cpu(kEnabledBsp);
    // Before the set-up the mode is not known, so an end of interrupt must not reach the register
    // at all.
    apicEoi();
    EXPECT_EQ(lapic.eoiCount, 0u) << "before the set-up";
    initXapic();
    apicEoi();
    EXPECT_EQ(lapic.writesTo({kApicRegEoi}), (std::vector<std::pair<u32, u32>>{{kApicRegEoi, 0}}));

    TearDown();
    SetUp();
    initX2apic();
    // A marker value, because the acknowledge writes 0 and would leave no trace in a register that
    // already holds 0. MSR 0x80B is 0x800 plus the register offset 0xB0 divided by 16.
    sim().setMsr(x2apicMsrOf(kApicRegEoi), 0xDEAD);
    apicEoi();
    EXPECT_EQ(sim().msr(0x80B), 0u);
    EXPECT_EQ(lapic.eoiCount, 0u);
}

TEST_F(ApicTest, SoftwareEnableAndDisableKeepOtherBits) {
    initXapic();
    // Bit 12 stands for the bits that must survive. Disabling clears bit 8 and sets the vector to
    // 0xFF (0x10FF), enabling sets bit 8 and the vector 0x3F (0x113F), and the last call swaps the
    // vector alone.
    lapic.regs[kApicRegSpurious] = 0x1000 | kApicSpuriousEnable | 0x3F;
    apicSoftwareDisable();
    EXPECT_EQ(lapic.regs[kApicRegSpurious], 0x10FFu);
    apicSoftwareEnable();
    EXPECT_EQ(lapic.regs[kApicRegSpurious], 0x113Fu);
    apicSetSpuriousVector(0xEF);
    EXPECT_EQ(lapic.regs[kApicRegSpurious], 0x11EFu);
}

TEST_F(ApicTest, HighestVectorNeverReportsExceptions) {
    initXapic();
    struct Case {
        // The sets probe the edges: 31 is still an exception and gives 0, 32 is the first to
        // count, and 64 must win over 63 although it is the lowest bit of its word and 63 the
        // highest of the word below.
        std::vector<u32> set;
        u8 highest;
    } cases[] = {
        {{}, 0}, {{5}, 0}, {{31}, 0}, {{32}, 32}, {{40, 200}, 200}, {{3, 63, 64}, 64}, {{255, 254}, 255},
    };
    for (const Case& c : cases) {
        for (u32 w = 0; w < kApicIsrWords; ++w) {
            lapic.regs[kApicRegIsr + w * 0x10] = 0;
            lapic.regs[kApicRegIrr + w * 0x10] = 0;
        }
        for (u32 v : c.set) {
            lapic.setIsr(v);
            lapic.setIrr(v);
        }
        EXPECT_EQ(apicHighestIsr(), c.highest);
        EXPECT_EQ(apicHighestIrr(), c.highest);
    }
}

TEST_F(ApicTest, IsrDrainEndsEveryInterruptButIsBounded) {
    initXapic();
    sim().flags |= kFlagsIf;
    for (u32 v : {40u, 120u, 250u}) lapic.setIsr(v);
    lapic.setIsr(7);  // exception range: not drained
    apicDrainIsr();
    EXPECT_EQ(lapic.eoiCount, 3u);
    EXPECT_NE(sim().flags & kFlagsIf, 0u) << "interrupt flag restored";

    lapic.eoiCount = 0;
    // In this mode an end of interrupt does not clear the service bit. The drain would never see
    // an empty ISR, so it has to give up after kApicDrainLimit rounds.
    lapic.isrStuck = true;
    lapic.setIsr(99);
    apicDrainIsr();
    EXPECT_EQ(lapic.eoiCount, kApicDrainLimit);
}

// ---- timer ----

TEST_F(ApicTest, PeriodicTimerRates) {
    struct Case {
        // The count is kHz * 1000 / rate: 100000 kHz at 1000 Hz gives 100000 and at 100 MHz gives
        // 1. At 200 MHz it would be 0, which is refused like a rate of 0. 4000000000 kHz at 1 Hz
        // gives 4 * 10^12, which does not fit 32 bits.
        u32 kHz, rate;
        s32 result;
        u32 detail, count;
    } cases[] = {
        {100000, 1000, 0, 0, 100000},
        {100000, 100000000, 0, 0, 1},
        {100000, 200000000, static_cast<s32>(kErrTimer), 5, 0},
        {100000, 0, static_cast<s32>(kErrTimer), 5, 0},
        {0, 1000, static_cast<s32>(kErrTimer), 4, 0},
        {4000000000u, 1, 0, 0, 0xFFFFFFFFu},  // a count beyond 32 bits is clamped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        SetUp();
        initXapic();
        // Bit 12 has to survive the start, while the mask and the old vector 0x99 must go. The
        // entry ends up with bit 17, periodic mode, and the timer's vector.
        lapic.regs[kApicRegLvtTimer] = kApicLvtMasked | 0x1000 | 0x99;
        apicSetTimerFrequency(c.kHz);
        EXPECT_EQ(apicStartPeriodic(c.rate), c.result);
        if (c.result != 0) {
            EXPECT_EQ(lastError().detail[0], c.detail);
            EXPECT_TRUE(lapic.writesTo({kApicRegTimerInitialCount}).empty());
        } else {
            EXPECT_EQ(lapic.regs[kApicRegTimerInitialCount], c.count);
            EXPECT_EQ(lapic.regs[kApicRegTimerDivide], kApicTimerDivideBy1);
            EXPECT_EQ(lapic.regs[kApicRegLvtTimer], 0x1000u | 1u << 17 | irqGetTimerVector());
        }
        TearDown();
    }
}

// ---- error interrupt ----

TEST_F(ApicTest, ErrorHandlerReadsAndClearsTheStatus) {
    initXapic();
    lapic.esrNext = 0x40;
    InterruptFrame frame{};
    frame.vector = kApicErrorVector;
    frame.eip = 0x01012345;
    frame.eflags = 0x246;
    EXPECT_EQ(apicErrorHandler(&frame, 0), kHandlerNotHandled);
    EXPECT_EQ(lapic.writesTo({kApicRegEsr}).size(), 3u) << "a set status is written twice more";
    ErrRecord e = lastError();
    EXPECT_EQ(e.code, kErrUnexpectedInterrupt);
    // The details are the error vector, the status, and the interrupted EIP and EFLAGS. Without a
    // frame the last two are recorded as all ones.
    EXPECT_EQ(std::vector<u32>(e.detail, e.detail + 4), (std::vector<u32>{53, 0x40, 0x01012345, 0x246}));

    // The log is emptied so that the single write counted next belongs to the second call, where
    // the status is 0 and needs no clearing.
    lapic.writes.clear();
    EXPECT_EQ(apicErrorHandler(nullptr, 0), kHandlerNotHandled);
    EXPECT_EQ(lapic.writesTo({kApicRegEsr}).size(), 1u);
    e = lastError();
    EXPECT_EQ(std::vector<u32>(e.detail, e.detail + 4), (std::vector<u32>{53, 0, 0xFFFFFFFF, 0xFFFFFFFF}));
    EXPECT_EQ(apicGetErrorCount(), 2u);
}

}  // namespace
