// The OS life cycle: whether an operating system still runs, marking one
// stopped, the first boot in boot-priority order, the commands and default
// actions when a guest stops, the runtime reload and the machine-wide
// actions, driven on a fake clock.
#include "os/os_run.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/bios_presence.h"
#include "config/bootinfo.h"
#include "config/registry.h"
#include "cpu/reset.h"
#include "kernel/partition.h"
#include "memory/memmap.h"
#include "os/boot_image.h"
#include "os/os_records.h"
#include "os/runtimes.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

// Ways out of the cycle's endless loops.
struct GuestRunning {};  // START entered the guest
// The expected ending for an OS that stays halted or waiting: fakeSleep throws it once `now`
// reaches `limit`, and the test can then look at the status and command keys left behind.
struct TimedOut {};      // the fake clock ran out
struct CpuRestarted {};
struct PoweredOff {};
struct PcReset {};

// The number follows a literal zero, so the path fits one-digit keys: 1 gives "/_CORE/01", but 10
// would give "/_CORE/010". The fixture uses keys 0 to 2.
std::string core(u8 key) { return "/_CORE/0" + std::to_string(key); }
std::string section(u32 n) { return "/OS/" + std::to_string(n); }

// The result of the read is not checked. The start value 0xDEADBEEF matches no expected value, so
// a read that leaves `value` alone still fails the comparison.
u32 dword(const std::string& path, const char* key) {
    u32 value = 0xDEADBEEF;
    regReadDword(path.c_str(), key, &value);
    return value;
}
// ASSERT_NE returns from this helper and not from its caller: a failed write is recorded as a
// failure, but the test body runs on.
void put(const std::string& path, const char* key, u32 value) {
    ASSERT_NE(regWriteDword(path.c_str(), key, value), -1);
}

// The fake clock and what the guests do meanwhile.
u32 now;
// In fake milliseconds. SetUp makes it 1000, well past the latest scripted event at 100.
u32 limit;
// Called with the new time on each fake sleep, so a test can change registry keys or memory while
// osEnterOnCpu is still waiting inside its loop.
std::function<void(u32)> script;
// Time moves nowhere else, so a waiting loop has to sleep to come to an end. The script runs
// before the limit check and therefore still sees the last tick. Scripts compare with `t == 50`
// and the like, so an event happens only if the sleeps add up to exactly that time.
void fakeSleep(u32 milliseconds, bool) {
    now += milliseconds;
    if (script) script(now);
    if (now >= limit) throw TimedOut{};
}
void noEnter(u32, OsRecord*) {}
// Leaving by exception keeps the caller from running on past the restart. A test plays the
// restarted CPU by calling osEnterOnCpu again.
void restart() { throw CpuRestarted{}; }

u32 starts;
u32 startedAt;
bool probeAnswer;
u32 loadAnswer;
// The time and the count are stored before the throw, because the exception unwinds straight out
// of osEnterOnCpu and nothing after the start call runs.
void fakeStart(OsRecord*) {
    ++starts;
    startedAt = now;
    throw GuestRunning{};
}
// One answer serves all OSes and runtimes; a test changes it after SetUp, which puts it back to
// true.
bool fakeProbe(OsRecord*, RuntimeNode*) { return probeAnswer; }
// 0 means the image was loaded. FailedReloadLeavesTheOsStopped uses 22 as an example of a failing
// load.
u32 fakeLoad(OsRecord*, RuntimeNode*, u8) { return loadAnswer; }

// It throws instead of returning a status, so a power-off ends the attempt at once and cannot be
// mistaken for a reset, which ends in PcReset.
u32 acpiOff() { throw PoweredOff{}; }
// The simulated machine does not reset on the reset ports; the last resort
// ends the attempt.
void tripleFault() { throw PcReset{}; }

// vnetClosePorts is not set here; the test of the virtual network ports copies this table and adds
// it.
const OsRunHooks kRunServices = [] {
    OsRunHooks s{};
    s.enterCpu = noEnter;
    s.sleep = fakeSleep;
    s.restartCpu = restart;
    return s;
}();
SysResetHooks resetServices() {
    SysResetHooks s{};
    s.acpiShutdown = acpiOff;
    s.tripleFault = tripleFault;
    return s;
}
// SetUp hands over the address of this table, so it has static lifetime and outlasts each test.
const SysResetHooks kResetServices = resetServices();

// Three OSes; OS 0 runs on the boot processor (APIC id 0), OS n on APIC id n.
class OsRunTest : public ::testing::Test {
protected:
    // Tests also call this themselves, once per table row, to start from a fresh state. No
    // TearDown runs in between, which is why it begins with clean(). Hooks, script, clock and
    // records changed by a test are put back here, so a test must make its own settings after the
    // call.
    void SetUp() override {
        clean();
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        bootInfoRecord(0, 0);
        ASSERT_TRUE(regCreate());
        const u8 ids[] = {0, 1, 2};
        ASSERT_EQ(partitionBuildCpuTable(ids, 3, false), 0u);
        for (u32 n = 0; n < 3; ++n) {
            const std::string name = "os" + std::to_string(n);
            ASSERT_NE(regWriteString(section(n).c_str(), "name", name.c_str(), static_cast<u32>(name.size() + 1)), -1);
            // The CPU key counts from 1 while APIC ids here count from 0: OS 0 stores 1 and runs
            // on APIC id 0, OS 2 stores 3 and runs on APIC id 2.
            const u8 cpu = static_cast<u8>(n + 1);
            ASSERT_NE(regWriteBinary(section(n).c_str(), "CPU", &cpu, 1), -1);
        }
        ASSERT_EQ(osAssignCpus(), 0u) << serialText();
        // The records are looked up after osAssignCpus has processed the sections written above.
        // From here on one number serves as OS number, APIC id and /_CORE key, which the tests
        // rely on throughout.
        for (u32 n = 0; n < 3; ++n) {
            OsRecord* os = osFindById(n);
            ASSERT_NE(os, nullptr);
            os->probe = fakeProbe;
            os->load = fakeLoad;
            os->start = fakeStart;
            os->memorySize = 0x1000000;
            os->bootPriority = 1;
            runtimes[n][0] = RuntimeNode{};
            runtimes[n][1] = RuntimeNode{};
            // The list holds runtimes 0 and 1 and nothing else, so an _OS_runtime of 7 finds no
            // node.
            runtimes[n][1].number = 1;
            runtimes[n][0].next = &runtimes[n][1];
            os->bootFiles = &runtimes[n][0];
            // With each OS stopped and no command pending, a test sets up only the OSes that
            // matter to it. One that wants the machine to stay alive must mark another OS as
            // running.
            state(static_cast<u8>(n), kOsStatusStopped, 0);
            put(core(static_cast<u8>(n)), "_OS_obs", 0);
            put(core(static_cast<u8>(n)), "_OS_runtime", 0);
        }
        now = 0;
        limit = 1000;
        script = nullptr;
        starts = 0;
        startedAt = 0;
        probeAnswer = true;
        loadAnswer = 0;
        osSetRunHooks(&kRunServices);
        sysSetResetHooks(&kResetServices);
        biosSetPresent(true);  // the reboot tries the PC's reset mechanisms
        sim().clearPortLog();
    }
    void TearDown() override { clean(); }
    // The records drop their bootFiles pointers first, because the nodes belong to the fixture and
    // are wiped in the next step. The hooks go as well, so nothing of one test is left for the
    // next.
    void clean() {
        for (OsRecord* os = osGetList(); os != nullptr; os = os->next) os->bootFiles = nullptr;
        for (auto& pair : runtimes)
            for (RuntimeNode& r : pair) {
                // A reload leaves a heap bootline in the node, as ReloadTakesTheStoredBootline
                // shows. It must be freed before the node is overwritten, or the pointer is lost;
                // for a node without one, free(nullptr) does nothing.
                free(r.bootline);
                r = RuntimeNode{};
            }
        osRunReset();
        sysSetResetHooks(nullptr);
        biosSetPresent(false);
        osResetRecords();
        memReset();
        regRelease();
    }
    // Sets both keys together, so a command left by an earlier step cannot slip into the next one.
    static void state(u8 key, u32 status, u32 command) {
        osSetStatus(key, status);
        put(core(key), "_OS_cmd", command);
    }
    // OS n's guest has stopped after its first boot: its CPU enters again.
    static void stoppedGuest(u32 n, u32 command) {
        // A bootCount of 1 with status running makes osEnterOnCpu treat the call as the return of
        // a guest instead of a first boot. A test that needs another count must set it after this
        // call.
        osFindById(n)->bootCount = 1;
        state(static_cast<u8>(n), kOsStatusRunning, command);
    }
    // Searches the whole log since the last SetUp and also matches within a line, so expected
    // texts include the line break where the end of the line matters.
    static bool logged(const std::string& text) { return serialText().find(text) != std::string::npos; }

    // Indexed by OS number, then runtime number. The records only point into this array.
    RuntimeNode runtimes[3][2] = {};
};

// A halted OS (3) counts as running with command 3, 4 or 5, since it is about to boot again, but
// not with 0, 1 or 2. Status 5 with command 4 is not running: a stopped OS does not act on a
// reboot command.
TEST_F(OsRunTest, RunningMeansActiveStatusOrHaltedWithBootCommand) {
    struct Case {
        u32 status, command;
        bool running;
    } cases[] = {{0, 0, false}, {1, 0, true}, {2, 0, true}, {3, 0, false}, {3, 1, false}, {3, 2, false},
                 {3, 3, true},  {3, 4, true}, {3, 5, true}, {4, 0, true},  {5, 0, false}, {5, 4, false}};
    for (const Case& c : cases) {
        // The two neighbours are stopped, so the answer of osNoneRunning depends on OS 1 alone.
        state(0, 5, 0);
        state(2, 5, 0);
        state(1, c.status, c.command);
        EXPECT_EQ(osNoneRunning(), !c.running) << c.status << "/" << c.command;
    }
}

TEST_F(OsRunTest, MarkStoppedOnlyOnceAndOnlyWhenStatusIsSet) {
    // SetUp has already written a status for OS 1, so the key must be deleted to reach the case of
    // an OS without one.
    ASSERT_TRUE(regDeleteKey("/_CORE/01", "_OS_status"));
    osMarkStopped(1);  // no status key
    EXPECT_FALSE(logged("Stopped"));
    state(1, 1, 0);
    osMarkStopped(1);
    osMarkStopped(1);
    osMarkStopped(7);  // no such OS
    EXPECT_EQ(dword("/_CORE/01", "_OS_status"), 5u);
    // Equal first and last positions mean a single occurrence, but they would also be equal if the
    // text were absent. The check for the full line before it rules that out.
    const std::string log = serialText();
    EXPECT_NE(log.find("/OS/1 Stopped\n"), std::string::npos);
    EXPECT_EQ(log.find("Stopped"), log.rfind("Stopped"));
}

TEST_F(OsRunTest, AllHaltedActionResetsOnOneElsePowersOff) {
    // Value 1 reboots, 0 and 2 power off. The fresh log from SetUp matters for 2, which would
    // otherwise still find the reboot message of the row before.
    for (u32 action : {0u, 1u, 2u}) {
        SetUp();
        put("/SYSTEM", "all_os_halted_action", action);
        bool reset = false, off = false;
        try {
            // Both ways out end in an exception. Should the call return, both flags stay false and
            // one of the checks below fails in each row.
            osAllHaltedAction(0);
        } catch (const PcReset&) {
            reset = true;
        } catch (const PoweredOff&) {
            off = true;
        }
        EXPECT_TRUE(logged("All operating systems halted.\n"));
        EXPECT_EQ(logged("Rebooting PC.\n"), action == 1) << action;
        EXPECT_EQ(reset, action == 1) << action;
        EXPECT_EQ(off, action != 1) << action;
    }
}

// The first entry: priority 1 boots at once, a later priority after its
// predecessor reports running, priority 0 only on a command once some OS runs.
TEST_F(OsRunTest, FirstBootFollowsBootPriority) {
    // Priority 2 waits for OS 2, which reports running at 20 ms, and so starts at exactly 20.
    // Priority 0 starts at 50 ms on command 3 or 4. Command 5 does not boot an OS that has not run
    // yet, so that row ends at the time limit, as does the row without a command.
    struct Case {
        u32 priority;
        u32 command;  // written to OS 1 at 50 ms
        bool boots;
        u32 earliest;  // ms
    } cases[] = {{1, 0, true, 0},  {2, 0, true, 20}, {0, 3, true, 50},
                 {0, 4, true, 50}, {0, 5, false, 0}, {0, 0, false, 0}};
    for (const Case& c : cases) {
        SetUp();
        OsRecord* os = osFindById(1);
        os->bootPriority = c.priority;
        // OS 2 is the one that priority 2 has to wait for. It begins as booting and not as
        // running, so the wait is really entered.
        os->bootPredecessor = 2;
        state(1, kOsStatusNotStarted, 0);
        state(2, kOsStatusBooting, 0);
        state(0, kOsStatusStopped, 0);
        script = [](u32 t) {
            if (t == 20) put(core(2), "_OS_status", kOsStatusRunning);
            if (t == 50) put(core(1), "_OS_cmd", dword(core(2), "pending"));
        };
        // The script captures nothing; it picks the command up from this helper key of OS 2's core
        // at 50 ms.
        put(core(2), "pending", c.command);
        if (c.boots) {
            EXPECT_THROW(osEnterOnCpu(1), GuestRunning) << c.priority << "/" << c.command;
            EXPECT_EQ(startedAt, c.earliest) << c.priority;
            // The start hook threw before the boot was marked as done, so the status is still
            // booting, while the command that caused the boot has already been cleared.
            EXPECT_EQ(dword(core(1), "_OS_status"), kOsStatusBooting);
            EXPECT_EQ(dword(core(1), "_OS_cmd"), 0u);
            EXPECT_EQ(os->bootCount, 1u);
            EXPECT_TRUE(logged("/OS/1 Booting runtime 0\n"));
        } else {
            EXPECT_THROW(osEnterOnCpu(1), TimedOut) << c.priority << "/" << c.command;
            EXPECT_EQ(starts, 0u);
            // An OS that has not booted yet waits as halted; one whose guest has run and ended
            // waits as stopped.
            EXPECT_EQ(dword(core(1), "_OS_status"), kOsStatusHalted);
        }
    }
}

// A guest stopped with a command pending.
TEST_F(OsRunTest, ReentryCarriesOutTheCommand) {
    // Commands 1 and 2 both end in status 5, and 3, 4 and 5 all boot again. The unknown command 9
    // is logged as invalid and handled like a shutdown.
    struct Case {
        u32 command;
        const char* name;
        bool boots;
        u32 statusAfter;  // when it does not boot
    } cases[] = {{1, "shutdown", false, 5}, {2, "halt", false, 5}, {3, "boot", true, 0},
                 {4, "reboot", true, 0},    {5, "reset", true, 0}, {9, "(invalid)", false, 5}};
    for (const Case& c : cases) {
        SetUp();
        stoppedGuest(1, c.command);
        put(core(1), "_OS_runtime", 1);
        osSetStatus(0, kOsStatusRunning);  // keeps the machine alive
        // On its own, a reason of 5 would lead to a reboot. The shutdown and halt rows stay down
        // all the same, so a pending command outranks the observed reason.
        put(core(1), "_OS_obs", 5);
        if (c.boots) {
            EXPECT_THROW(osEnterOnCpu(1), GuestRunning) << c.name;
            // stoppedGuest set the count to 1, so the second boot makes it 2.
            EXPECT_EQ(osFindById(1)->bootCount, 2u);
            EXPECT_TRUE(logged("/OS/1 Booting runtime 1\n")) << c.name;
        } else {
            EXPECT_THROW(osEnterOnCpu(1), TimedOut) << c.name;
            EXPECT_EQ(starts, 0u);
            EXPECT_EQ(dword(core(1), "_OS_status"), c.statusAfter) << c.name;
            EXPECT_EQ(dword(core(1), "_OS_cmd"), 0u) << c.name;
        }
        EXPECT_TRUE(logged("/OS/1 Halted\n")) << c.name;
        EXPECT_TRUE(logged(std::string("/OS/1 Command: ") + c.name + "\n")) << c.name;
        // The reason is used up by the entry, whichever way it goes. The chosen runtime 1 is kept
        // for commands 1 to 5, but the invalid command 9 puts it back to 0.
        EXPECT_EQ(dword(core(1), "_OS_obs"), 0u);
        EXPECT_EQ(dword(core(1), "_OS_runtime"), c.command > 5 ? 0u : 1u) << c.name;
    }
}

// Without a command the observed reason picks the default action.
TEST_F(OsRunTest, GuestStopWithoutCommandTakesItsDefaultAction) {
    // Of the reasons tried, 0 and 2 take the default shutdown action, 3 and 5 the default reboot
    // action.
    for (u32 observed : {0u, 2u, 3u, 5u}) {
        SetUp();
        // The two keys hold different actions, so the log line and the outcome tell which of them
        // was read.
        put(section(1), "default_shutdown_action", kOsActionShutdown);
        put(section(1), "default_reboot_action", kOsActionReboot);
        // OS 0 keeps running so that the stop of OS 1 is not the machine's last halt, which would
        // end in PoweredOff or PcReset instead of TimedOut.
        osSetStatus(0, kOsStatusRunning);
        stoppedGuest(1, 0);
        put(core(1), "_OS_obs", observed);
        const bool reboot = observed >= 3;
        if (reboot) {
            EXPECT_THROW(osEnterOnCpu(1), GuestRunning) << observed;
            EXPECT_TRUE(logged("/OS/1 Action: reboot\n"));
        } else {
            EXPECT_THROW(osEnterOnCpu(1), TimedOut) << observed;
            EXPECT_EQ(dword(core(1), "_OS_status"), kOsStatusStopped);
            EXPECT_TRUE(logged("/OS/1 Action: shutdown\n"));
        }
        EXPECT_EQ(dword(core(1), "_OS_obs"), 0u);
    }
}

TEST_F(OsRunTest, DefaultActionTable) {
    // Actions 0 and 7 log nothing and fall back to command 1 after a shutdown and 4 after a
    // reboot. Actions 1 and 2 give the same command in both cases. Actions 3 and 4 shut the OS
    // down and store 0 or 1 as the machine-wide action, to be carried out at the last halt.
    struct Case {
        u32 action;
        const char* text;  // after "/OS/1 Action: ", null for none
        u32 shutdownCommand, rebootCommand;
        u32 allHalted;  // /SYSTEM all_os_halted_action afterwards, 7 = untouched
    } cases[] = {{0, nullptr, 1, 4, 7},           {1, "shutdown", 1, 1, 7},      {2, "reboot", 4, 4, 7},
                 {3, "system shutdown", 1, 1, 0}, {4, "system reboot", 1, 1, 1}, {7, nullptr, 1, 4, 7}};
    for (const Case& c : cases) {
        for (bool reboot : {false, true}) {
            SetUp();
            // 7 is a marker: if it is still there afterwards, the action did not write the key.
            put("/SYSTEM", "all_os_halted_action", 7);
            // Just the key for the direction under test is written, so a mix-up of the two would
            // show as the fallback command.
            put(section(1), reboot ? "default_reboot_action" : "default_shutdown_action", c.action);
            // One running and one halted neighbour show who gets the shutdown request: OS 0
            // receives command 1 and OS 2 keeps 0.
            state(0, kOsStatusRunning, 0);
            state(2, kOsStatusHalted, 0);
            EXPECT_EQ(osDefaultAction("/OS/1", reboot), reboot ? c.rebootCommand : c.shutdownCommand) << c.action;
            EXPECT_EQ(logged("Action:"), c.text != nullptr) << c.action;
            if (c.text != nullptr) EXPECT_TRUE(logged(std::string("/OS/1 Action: ") + c.text + "\n"));
            EXPECT_EQ(dword("/SYSTEM", "all_os_halted_action"), c.allHalted) << c.action;
            // A system action asks every running OS, and only those, to shut down.
            EXPECT_EQ(dword(core(0), "_OS_cmd"), c.allHalted != 7 ? 1u : 0u) << c.action;
            EXPECT_EQ(dword(core(2), "_OS_cmd"), 0u);
        }
    }
    // Turn-off and reset do not wait for the other OSes or return a command: the call itself ends
    // the machine.
    SetUp();
    put(section(1), "default_shutdown_action", kOsActionSystemTurnOff);
    EXPECT_THROW(osDefaultAction("/OS/1", false), PoweredOff);
    EXPECT_TRUE(logged("/OS/1 Action: system turn-off\n"));
    SetUp();
    put(section(1), "default_reboot_action", kOsActionSystemReset);
    EXPECT_THROW(osDefaultAction("/OS/1", true), PcReset);
    EXPECT_TRUE(logged("/OS/1 Action: system reset\nResetting PC.\n"));
}

// With the key at 3, an OS that has booted twice may boot once more, while one that has booted
// three times gets a reset of the PC instead.
TEST_F(OsRunTest, RebootBeforeResetCountResetsThePcInsteadOfTheNextBoot) {
    for (u32 bootCount : {2u, 3u}) {
        SetUp();
        put(section(1), "reboot_before_reset_count", 3);
        stoppedGuest(1, kOsCmdReboot);
        // This has to follow stoppedGuest, which sets the count to 1.
        osFindById(1)->bootCount = bootCount;
        if (bootCount == 3) {
            EXPECT_THROW(osEnterOnCpu(1), PcReset);
            EXPECT_TRUE(logged("Key 'reboot_before_reset_count' is configured.\nResetting PC.\n"));
            EXPECT_EQ(starts, 0u);
        } else {
            EXPECT_THROW(osEnterOnCpu(1), GuestRunning);
            EXPECT_FALSE(logged("Resetting PC."));
        }
    }
}

// A stopped OS waits; a reboot command is not acted on, boot and reset are.
TEST_F(OsRunTest, StoppedOsBootsOnlyOnBootOrReset) {
    for (u32 command : {3u, 4u, 5u}) {
        SetUp();
        osSetStatus(0, kOsStatusRunning);
        // The halt brings OS 1 into the stopped state first; the command under test arrives at 100
        // ms, while it waits.
        stoppedGuest(1, kOsCmdHalt);
        // Static, so that the script can read it without a capture; the assignment below renews it
        // for each row.
        static u32 sent;
        sent = command;
        script = [](u32 t) {
            if (t == 100) put(core(1), "_OS_cmd", sent);
        };
        if (command == kOsCmdReboot) {
            EXPECT_THROW(osEnterOnCpu(1), TimedOut);
            EXPECT_EQ(starts, 0u);
            EXPECT_EQ(dword(core(1), "_OS_status"), kOsStatusStopped);
        } else {
            EXPECT_THROW(osEnterOnCpu(1), GuestRunning) << command;
            EXPECT_EQ(startedAt, 100u);
        }
    }
}

// A refused probe and a runtime number without a node (7) give the same message about an invalid
// image. A load that returns non-zero has its own message.
TEST_F(OsRunTest, FailedReloadLeavesTheOsStopped) {
    struct Case {
        bool probe;
        u32 load;
        u32 runtime;
        const char* message;
    } cases[] = {{false, 0, 1, "/OS/1 Failed to boot because the OS image for runtime 1 is invalid\n"},
                 {true, 0, 7, "/OS/1 Failed to boot because the OS image for runtime 7 is invalid\n"},
                 {true, 22, 0, "/OS/1 Failed to reload the OS (runtime 0)\n"}};
    for (const Case& c : cases) {
        SetUp();
        probeAnswer = c.probe;
        loadAnswer = c.load;
        osSetStatus(0, kOsStatusRunning);
        stoppedGuest(1, kOsCmdReset);
        put(core(1), "_OS_runtime", c.runtime);
        EXPECT_THROW(osEnterOnCpu(1), TimedOut);
        EXPECT_TRUE(logged(c.message)) << serialText();
        EXPECT_EQ(starts, 0u);
        EXPECT_EQ(dword(core(1), "_OS_status"), kOsStatusStopped);
        // The command must be gone as well, since a reset left pending would boot the stopped OS
        // again.
        EXPECT_EQ(dword(core(1), "_OS_cmd"), 0u);
    }
}

// Another guest rewrote the header of the OS's kept image: the reload is
// refused, only that OS stops, and it boots again once the header is sound.
TEST_F(OsRunTest, RewrittenKeptImageHeaderStopsOnlyThatOs) {
    // Both are static because the captureless script writes to `base` later, and runtimes[n][0]
    // keeps a pointer to `image`.
    static BootImage image;
    static u64 base;
    const auto keepImage = [this](u32 n) {
        image = BootImage{};
        base = 0x300000;
        image.keptPartitionBase = base;
        image.keptPartitionSize = 0x1008;
        runtimes[n][0].images = &image;
        // The first dword of the header is the image size, the second the size of the header
        // itself. 0x1234 is 4660, the number the refusal message reports.
        hwPhysWrite32(base, 0x100);
        hwPhysWrite32(base + 4, 0x1234);
    };
    const char* const refused = "Unexpected size (4660) of shared memory image structure detected. Aborting.\n";

    // On the boot processor the machine still sees every OS halt.
    put("/SYSTEM", "all_os_halted_action", 0);
    keepImage(0);
    stoppedGuest(0, kOsCmdReboot);
    // OS 1 and OS 2 are already stopped by SetUp, so the failed reload of OS 0 is the last halt,
    // and action 0 turns the machine off.
    EXPECT_THROW(osEnterOnCpu(0), PoweredOff);
    EXPECT_TRUE(logged(refused)) << serialText();
    EXPECT_TRUE(logged("/OS/0 Failed to reload the OS (runtime 0)\n"));
    EXPECT_TRUE(logged("All operating systems halted.\n"));
    EXPECT_EQ(dword(core(0), "_OS_status"), kOsStatusStopped);

    // Elsewhere the OS waits for commands and boots once the header is mended.
    SetUp();
    // This must come after SetUp, which wipes the runtime nodes and with them the pointer to the
    // image.
    keepImage(1);
    osSetStatus(0, kOsStatusRunning);
    stoppedGuest(1, kOsCmdReboot);
    script = [](u32 t) {
        // These checks run inside the wait of OS 1, so they see the state between the refused
        // reload and the later boot: OS 1 is down, its command is cleared and OS 0 is untouched.
        if (t == 50) {
            EXPECT_EQ(dword(core(1), "_OS_status"), kOsStatusStopped);
            EXPECT_EQ(dword(core(1), "_OS_cmd"), 0u);
            EXPECT_EQ(dword(core(0), "_OS_status"), kOsStatusRunning);
        }
        if (t == 100) {
            // The header is mended before the command is written, because the boot reads it again.
            hwPhysWrite32(base + 4, kRtImageHeaderSize);
            put(core(1), "_OS_cmd", kOsCmdBoot);
        }
    };
    EXPECT_THROW(osEnterOnCpu(1), GuestRunning);
    EXPECT_TRUE(logged(refused));
    EXPECT_EQ(startedAt, 100u);
    // Size and address now come from the mended header: 0x100 bytes, starting right behind it.
    EXPECT_EQ(image.imageSize, 0x100u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(image.imageAddress), base + kRtImageHeaderSize);
}

// The text goes in with its length of 14, which is 13 characters and the closing zero. It lies
// under runtime 1, so _OS_runtime has to select that one.
TEST_F(OsRunTest, ReloadTakesTheStoredBootline) {
    const std::string path = "/OS/1/RUNTIME/1";
    ASSERT_NE(regWriteString(path.c_str(), "bootline", "console=ttyS0", 14), -1);
    stoppedGuest(1, kOsCmdReboot);
    put(core(1), "_OS_runtime", 1);
    EXPECT_THROW(osEnterOnCpu(1), GuestRunning);
    ASSERT_NE(runtimes[1][1].bootline, nullptr);
    EXPECT_STREQ(runtimes[1][1].bootline, "console=ttyS0");
    // The size recorded is that of the whole buffer, not the 14 bytes of the text.
    EXPECT_EQ(runtimes[1][1].bootlineSize, kBootlineSize);
}

// The boot processor sees the machine halt; a turn-off OS powers it off.
TEST_F(OsRunTest, LastHaltEndsTheMachine) {
    put("/SYSTEM", "all_os_halted_action", 0);
    // OS 0 is the one OS still running, so its shutdown leaves none and action 0 powers off.
    stoppedGuest(0, kOsCmdShutdown);
    EXPECT_THROW(osEnterOnCpu(0), PoweredOff);
    EXPECT_TRUE(logged("All operating systems halted.\n"));

    SetUp();
    put("/SYSTEM", "all_os_halted_action", 0);
    osSetStatus(0, kOsStatusRunning);
    // OS 0 is still running here, so the machine has not halted. The turnOff mark of OS 2 alone
    // causes the power-off, which is why the message about all systems halting must be absent.
    osFindById(2)->turnOff = 1;
    stoppedGuest(2, kOsCmdShutdown);
    EXPECT_THROW(osEnterOnCpu(2), PoweredOff);
    EXPECT_TRUE(logged("System turn-off on shutdown active.\n"));
    EXPECT_FALSE(logged("All operating systems halted."));
}

// `default_reboot_action` 4: every running OS is asked to shut down and the
// PC reboots once the last one has halted.
TEST_F(OsRunTest, SystemRebootActionRebootsWhenTheLastOsHalts) {
    put(section(2), "default_reboot_action", kOsActionSystemReboot);
    osSetStatus(0, kOsStatusRunning);
    stoppedGuest(2, 0);
    // Reason 5 with no command pending makes OS 2 take its default reboot action.
    put(core(2), "_OS_obs", 5);
    // OS 2 just waits after its own stop: OS 0 has been asked to shut down but is still marked as
    // running.
    EXPECT_THROW(osEnterOnCpu(2), TimedOut);
    EXPECT_EQ(dword(core(2), "_OS_status"), kOsStatusStopped);
    EXPECT_EQ(dword(core(0), "_OS_cmd"), kOsCmdShutdown);
    EXPECT_EQ(dword("/SYSTEM", "all_os_halted_action"), 1u);

    osFindById(0)->bootCount = 1;  // OS 0's guest obeys and stops
    // The first entry used up the clock. Without this, the first sleep of OS 0 would throw
    // TimedOut.
    now = 0;
    // The shutdown command stored by OS 2's entry is still pending for OS 0. Carrying it out is
    // the last halt, and the stored action 1 then reboots the PC.
    EXPECT_THROW(osEnterOnCpu(0), PcReset);
    EXPECT_TRUE(logged("All operating systems halted.\nRebooting PC.\n"));
}

TEST_F(OsRunTest, StartThatReturnsStopsTheCpuAndTheOs) {
    // A start hook that returns does not lead back to waiting for commands, which would end in
    // TimedOut: the OS is marked stopped and the CPU halts for good.
    osFindById(1)->start = [](OsRecord*) {};
    EXPECT_THROW(osEnterOnCpu(1), SimHalted);
    EXPECT_EQ(dword(core(1), "_OS_status"), kOsStatusStopped);
    EXPECT_TRUE(logged("/OS/1 Stopped\n"));
}

TEST_F(OsRunTest, EntryFailureHaltsTheOsAndRestartsItsCpu) {
    // The failure leaves a halt command in the registry before it restarts the CPU. The command
    // outlives the restart, and the next entry finds it and stops the OS instead of starting it
    // again.
    osFindById(1)->start = [](OsRecord* os) { osHaltOnEntryFailure(os); };
    EXPECT_THROW(osEnterOnCpu(1), CpuRestarted);
    EXPECT_EQ(dword(core(1), "_OS_cmd"), kOsCmdHalt);
    // The fresh entry then halts the OS.
    EXPECT_THROW(osEnterOnCpu(1), TimedOut);
    EXPECT_EQ(dword(core(1), "_OS_status"), kOsStatusStopped);
    EXPECT_TRUE(logged("/OS/1 Command: halt\n"));
}

TEST_F(OsRunTest, BootIsMarkedUnlessTheOsSignalsIt) {
    // Command 3 stands for one left over from the boot; marking the OS as booted clears it along
    // with setting the status.
    state(1, kOsStatusBooting, 3);
    osMarkBootedIfNotSignalled(osFindById(1));
    EXPECT_EQ(dword(core(1), "_OS_status"), kOsStatusRunning);
    EXPECT_EQ(dword(core(1), "_OS_cmd"), 0u);
    EXPECT_TRUE(logged("/OS/1 Booted\n"));

    // With this key at 1 the OS reports its own boot, so the call leaves the status at booting.
    put(section(2), "boot_signaled_by_OS", 1);
    state(2, kOsStatusBooting, 0);
    osMarkBootedIfNotSignalled(osFindById(2));
    EXPECT_EQ(dword(core(2), "_OS_status"), kOsStatusBooting);
}

// Every entry of the boot CPU closes the OS's virtual network ports, keyed
// by its boot CPU; a system without the area (no /VNET _base_address) boots
// its OSes all the same.
u32 closedBase;
// An int instead of a u8, so that -1 can mean the hook was not called; 0 would be a valid key.
int closedKey;
void recordClose(u32 base, u8 key) {
    closedBase = base;
    closedKey = key;
}

TEST_F(OsRunTest, EntryClosesTheOsVirtualNetworkPortsWhenTheAreaExists) {
    OsRunHooks hooks = kRunServices;
    hooks.vnetClosePorts = recordClose;
    for (bool area : {true, false}) {
        SetUp();
        // SetUp installs the plain table again, so the one with the extra hook has to be set after
        // it in each round.
        osSetRunHooks(&hooks);
        closedBase = 0;
        closedKey = -1;
        if (area) put("/VNET", "_base_address", 0x7F000);
        EXPECT_THROW(osEnterOnCpu(1), GuestRunning) << area;
        EXPECT_EQ(starts, 1u) << area;
        // Without the base address the hook is not called and both markers keep their start
        // values, yet OS 1 still starts once.
        EXPECT_EQ(closedKey, area ? static_cast<int>(osFindById(1)->bootCpu) : -1);
        EXPECT_EQ(closedBase, area ? 0x7F000u : 0u);
    }
}

}  // namespace
