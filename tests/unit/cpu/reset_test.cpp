/*
 * Runs the reset, shutdown, service-CPU and beep code against the simulated machine and compares
 * what it did, in which order and how long after each other. The hook functions and the port-write
 * callbacks append to one global event list, stamped with the simulated TSC. A reset or power-off
 * does not return, so a run ends in an exception: TripleFaulted from the triple-fault hook once
 * its countdown reaches zero, SimHalted when the code halts, or a test's own type thrown from a
 * port callback. The fixture sets the globals and the firmware tables back before a test.
 */
#include "cpu/reset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/bios_presence.h"
#include "config/bootinfo.h"
#include "config/registry.h"
#include "cpu/pic.h"
#include "firmware/acpi_madt.h"
#include "kernel/cpu.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/platform/acpi_fixture.h"

namespace {

// The FADT's reset register, moved off port 0xCF9 so that it can be told
// apart from the chipset reset.
constexpr u16 kFadtResetPort = 0x604;
constexpr u8 kFadtResetValue = 0x5A;

struct Event {
    std::string what;
    u64 tsc;
};
// Global because the hooks below are plain functions without a context argument; a test that makes
// several runs has to clear it between them.
std::vector<Event> events;

// A type of its own, so that EXPECT_THROW can tell a run that ended in the triple fault from one
// that ended in SimHalted.
struct TripleFaulted {};

void note(const std::string& what) { events.push_back({what, sim().tsc}); }

std::vector<std::string> names() {
    std::vector<std::string> v;
    for (const Event& e : events) v.push_back(e.what);
    return v;
}

// Pads to two digits, so the port callback can join two halves: port 0x604 with value 0x5A is
// noted as "0604=5a".
std::string hexByte(u32 value) {
    char text[8];
    snprintf(text, sizeof(text), "%02x", value);
    return text;
}

// Counted down before the comparison: 1 throws on the first triple fault, 2 lets the first one
// return and throws on the second. It must be set again after a throw, since a further decrement
// from 0 wraps around.
u32 tripleFaultsBeforeThrow;
// Number of "no" answers before the one "yes": with 2, noneRunning() returns false, false, true.
// The decrement after the "yes" wraps, so later calls would answer false again.
u32 noneRunningAfter;
// Sampled inside the ACPI hook, because the test gets control back only after the halt and could
// not tell what held at the moment of the power-off.
bool ifAtShutdown;
bool flagAtShutdown;

void standby() { note("standby"); }
void iommusOff() { note("iommus"); }
void tboot(u32 type) { note("tboot " + std::to_string(type)); }
u32 acpiOff() {
    ifAtShutdown = (sim().flags & kFlagsIf) != 0;
    flagAtShutdown = sysIsShuttingDown();
    note("s5");
    // Coming back from here stands for a power-off that did not happen; the shutdown test relies
    // on it to see the tboot call that follows.
    return 1;
}
void triple() {
    // Noted before the throw, so that the triple fault which ends the run is in the event list
    // too.
    note("triple");
    if (--tripleFaultsBeforeThrow == 0) throw TripleFaulted{};
}
bool servesKey3(u8 osKey) { return osKey == 3; }
void markStopped(u8 osKey) { note("stopped " + std::to_string(osKey)); }
bool noneRunning() {
    note("running?");
    return noneRunningAfter-- == 0;
}

SysResetHooks allServices() {
    SysResetHooks s{};
    s.drivesStandby = standby;
    s.iommusOff = iommusOff;
    s.tbootShutdown = tboot;
    s.acpiShutdown = acpiOff;
    s.tripleFault = triple;
    s.hasVirtualStorage = servesKey3;
    s.markStopped = markStopped;
    s.noneRunning = noneRunning;
    return s;
}
const SysResetHooks kAllServices = allServices();

class ResetTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetKernelLog("", kLogSinkSerial);
        acpiResetState();
        bootInfoRecord(0, 0);
        regRelease();
        ASSERT_TRUE(regCreate());
        placeFirmware();
        // The reset register is a structure inside the FADT, so the address field's offset is the
        // sum of both offsets. The patches go in before acpiInit() so that it finds the moved
        // register.
        patchTable<u64>(kFadtAt, offsetof(AcpiFadt, resetReg) + offsetof(AcpiGenericAddress, address), kFadtResetPort);
        patchTable<u8>(kFadtAt, offsetof(AcpiFadt, resetValue), kFadtResetValue);
        ASSERT_EQ(acpiInit(), 0u);

        // One TSC tick is a millisecond.
        cpuSetTscFrequency(1);
        events.clear();
        biosSetPresent(true);
        tripleFaultsBeforeThrow = 1;
        noneRunningAfter = 0;
        sysResetState();
        sysSetResetHooks(&kAllServices);
        for (u16 port : {kResetControlPort, kKbcCommandPort, kFadtResetPort})
            sim().onPortWrite(port,
                              [](u16 p, u8, u32 v) { note(hexByte(p >> 8) + hexByte(p & 0xFF) + "=" + hexByte(v)); });
        // Drops the accesses made while setting up; tests that read the port log then see their
        // own writes alone.
        sim().clearPortLog();
    }
    void TearDown() override {
        sysResetState();
        biosSetPresent(false);
        acpiResetState();
        regRelease();
        cpuSetTscFrequency(0);
    }

    // Ticks (milliseconds) between consecutive events.
    static std::vector<u64> gaps() {
        // Entry i is the time from event i to event i + 1, so there is one entry fewer than
        // events, and none for an empty list.
        std::vector<u64> v;
        for (size_t i = 1; i < events.size(); ++i) v.push_back(events[i].tsc - events[i - 1].tsc);
        return v;
    }
};

TEST_F(ResetTest, MechanismsFollowEachOtherInTheOrderOfTheFirmware) {
    struct Case {
        const char* name;
        bool bios;
        bool powerCycle;
        std::vector<std::string> mechanisms;
    };
    // A power cycle turns the chipset value 06 into 0e. On the BIOS path it also adds a chipset
    // write in front of the firmware's register; on the UEFI path the order stays the same.
    const std::vector<Case> cases = {
        {"PC BIOS", true, false, {"0604=5a", "0064=fe", "0cf9=06", "triple"}},
        {"PC BIOS, power cycle", true, true, {"0cf9=0e", "0604=5a", "0064=fe", "0cf9=0e", "triple"}},
        {"UEFI", false, false, {"0604=5a", "0cf9=06", "0064=fe", "triple"}},
        {"UEFI, power cycle", false, true, {"0604=5a", "0cf9=0e", "0064=fe", "triple"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        // Clears the power-cycle request of the case before: the plain UEFI case follows one that
        // asked for it and expects 0cf9=06.
        sysResetState();
        sysSetResetHooks(&kAllServices);
        biosSetPresent(c.bios);
        // The first triple fault returns. The BIOS path comes round to a second one, which throws;
        // the UEFI path makes a single attempt, so the countdown stops at 1 and the run ends in
        // the halt.
        tripleFaultsBeforeThrow = 2;
        if (c.powerCycle) sysPowerCycleOnReboot();

        // These three steps run once, ahead of the mechanisms; the second BIOS round does not
        // repeat them.
        std::vector<std::string> expected = {"standby", "iommus", "tboot 0"};
        expected.insert(expected.end(), c.mechanisms.begin(), c.mechanisms.end());
        if (c.bios) {
            // The BIOS path starts over after a triple fault that did not reset.
            EXPECT_THROW(sysReset(false), TripleFaulted);
            expected.insert(expected.end(), c.mechanisms.begin(), c.mechanisms.end());
        } else {
            // The UEFI path tries once and then halts.
            EXPECT_THROW(sysReset(false), SimHalted);
        }
        EXPECT_EQ(names(), expected);

        // Every mechanism gets 250 ms before the next; nothing waits before
        // the first one without the pause.
        const std::vector<u64> g = gaps();
        // Gap i starts at event i. In the plain BIOS case there are 11 events and 10 gaps: 0 to 2
        // are the preparations, 3 to 5 and 7 to 9 are waits, and gap 6 leads from the first triple
        // fault straight into the second round.
        for (size_t i = 0; i < g.size(); ++i) {
            if (i < 3 || events[i].what == "triple") EXPECT_LT(g[i], 10u) << "gap " << i;
            else EXPECT_GE(g[i], kResetStepWaitMs) << "gap " << i;
        }
    }
}

TEST_F(ResetTest, ThePauseComesAfterTheStandbyAndBeforeTheIommus) {
    for (bool pause : {false, true}) {
        SCOPED_TRACE(pause);
        events.clear();
        EXPECT_THROW(sysReset(pause), TripleFaulted);
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[0].what, "standby");
        EXPECT_EQ(events[1].what, "iommus");
        const u64 waited = events[1].tsc - events[0].tsc;
        if (pause) {
            EXPECT_GE(waited, kResetPauseWaits * kResetPauseWaitMs);
            EXPECT_LT(waited, kResetPauseWaits * kResetPauseWaitMs + 10);
        } else {
            EXPECT_LT(waited, 10u);
        }
        // The throw left the countdown at 0; without a new value the second pass would wrap it and
        // go round the BIOS path without end.
        tripleFaultsBeforeThrow = 1;
    }
}

TEST_F(ResetTest, WithoutServicesTheResetStillReachesTheHardware) {
    // No drive, IOMMU or measured-launch module and no triple-fault routine:
    // the BIOS path writes its ports and starts over, stopped here on the
    // second chipset reset.
    sysSetResetHooks(nullptr);
    struct SecondCf9 {};
    u32 cf9Writes = 0;
    sim().onPortWrite(kResetControlPort, [&](u16, u8, u32) {
        if (++cf9Writes == 2) throw SecondCf9{};
    });
    EXPECT_THROW(sysReset(false), SecondCf9);
    std::vector<std::pair<u16, u32>> writes;
    // The chipset write whose callback throws is in the log as well, hence two full rounds of
    // three writes.
    for (const SimPortAccess& a : sim().portLog())
        if (a.write) writes.push_back({a.port, a.value});
    EXPECT_EQ(writes, (std::vector<std::pair<u16, u32>>{{kFadtResetPort, kFadtResetValue},
                                                        {kKbcCommandPort, kKbcPulseReset},
                                                        {kResetControlPort, kResetValueDefault},
                                                        {kFadtResetPort, kFadtResetValue},
                                                        {kKbcCommandPort, kKbcPulseReset},
                                                        {kResetControlPort, kResetValueDefault}}));
}

TEST_F(ResetTest, ShutdownSetsTheFlagWithInterruptsOffAndEndsHalted) {
    // Interrupts are switched on first, so that finding them off in the ACPI hook shows that the
    // shutdown cleared the flag.
    sim().flags |= kFlagsIf;
    EXPECT_FALSE(sysIsShuttingDown());
    EXPECT_THROW(sysShutdown(true), SimHalted);
    EXPECT_EQ(names(), (std::vector<std::string>{"standby", "iommus", "s5", "tboot 4"}));
    EXPECT_GE(events[1].tsc - events[0].tsc, kResetPauseWaits * kResetPauseWaitMs);
    EXPECT_TRUE(flagAtShutdown);
    EXPECT_FALSE(ifAtShutdown);
    EXPECT_TRUE(sysIsShuttingDown());
    EXPECT_NE(serialText().find("Shutting down PC.\n"), std::string::npos);
    // A power-off writes none of the reset ports.
    for (const SimPortAccess& a : sim().portLog())
        if (a.write) EXPECT_TRUE(a.port != kResetControlPort && a.port != kKbcCommandPort) << a.port;
}

TEST_F(ResetTest, ServiceCpuKeepsServingUntilNoOsRuns) {
    u32 apicId = 0;
    cpuSetApicIdReader(nullptr);
    // The reader lambda captures nothing and reaches the local through this static pointer;
    // assigning apicId below therefore changes the current CPU.
    static u32* current = &apicId;
    cpuSetApicIdReader([] { return *current; });

    // A CPU whose OS serves nothing (a privileged OS, say) returns at once.
    sim().flags &= ~kFlagsIf;
    apicId = 0;
    sysStopServiceCpu();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(sim().flags & kFlagsIf, 0u);

    // The serving OS's boot CPU: interrupts on, OS stopped, 1 ms steps until
    // the last OS has stopped, then the drives.
    apicId = 3;
    // Two "no" answers and a "yes" make the three queries in the expected list.
    noneRunningAfter = 2;
    sysStopServiceCpu();
    EXPECT_NE(sim().flags & kFlagsIf, 0u);
    EXPECT_EQ(names(), (std::vector<std::string>{"stopped 3", "running?", "running?", "running?", "standby"}));
    EXPECT_GE(events[2].tsc - events[1].tsc, 1u);

    // Without the storage query nothing serves.
    events.clear();
    // The APIC ID is still 3, so the missing hooks alone make the call return without an event.
    sysSetResetHooks(nullptr);
    sysStopServiceCpu();
    EXPECT_TRUE(events.empty());
    cpuSetApicIdReader(nullptr);
}

TEST_F(ResetTest, BeepProgramsChannelTwoAndSwitchesTheSpeakerOffAgain) {
    struct Case {
        u32 hz;
        std::vector<std::pair<u16, u32>> writes;  // empty: no tone
    };
    constexpr u8 kOtherBits = 0xC4;
    // The divisor goes out low byte first: 1193 is 0x04A9, written as A9 and 04. The 10 Hz divisor
    // does not fit in 16 bits and is written as 0, which the timer chip counts as 65536.
    const std::vector<Case> cases = {
        {1000, {{kPitMode, 0xB6}, {kPitChannel2, 0xA9}, {kPitChannel2, 0x04}}},  // 1193
        {kBeepMaxHz, {{kPitMode, 0xB6}, {kPitChannel2, 119}, {kPitChannel2, 0}}},
        {10, {{kPitMode, 0xB6}, {kPitChannel2, 0}, {kPitChannel2, 0}}},  // beyond 16 bits: 65536
        {kBeepMaxHz + 1, {}},
        {20000, {}},
        {0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hz);
        u8 control = kOtherBits;
        // The port behaves like a register: a read returns the last value written, so the test can
        // check that the bits in kOtherBits survive both changes.
        sim().onPortRead(kSysControlPort, [&](u16, u8) { return control; });
        sim().onPortWrite(kSysControlPort, [&](u16, u8, u32 v) { control = static_cast<u8>(v); });
        sim().clearPortLog();
        const u64 start = sim().tsc;
        sysBeep(c.hz, 100);
        std::vector<std::pair<u16, u32>> writes;
        for (const SimPortAccess& a : sim().portLog())
            if (a.write) writes.push_back({a.port, a.value});
        EXPECT_EQ(control, kOtherBits);  // speaker off at the end either way
        if (c.writes.empty()) {
            EXPECT_TRUE(writes.empty());
            continue;
        }
        std::vector<std::pair<u16, u32>> expected = c.writes;
        // The channel is programmed before the gate and speaker bits go on, and the last write
        // takes just those two away again.
        expected.push_back({kSysControlPort, kOtherBits | kSysControlGate2 | kSysControlSpeaker});
        expected.push_back({kSysControlPort, kOtherBits});
        EXPECT_EQ(writes, expected);
        EXPECT_GE(sim().tsc - start, 100u);
    }
    sim().clearPortLog();
    sysBeep1k(5);
    EXPECT_EQ(sim().portWrites(kPitChannel2).size(), 2u);
    EXPECT_EQ(sim().portWrites(kPitChannel2)[0].value, 0xA9u);
}

}  // namespace
