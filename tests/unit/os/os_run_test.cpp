// Whether an operating system still runs, marking one stopped, and the
// action once all of them have stopped.
#include "os/os_run.h"

#include <gtest/gtest.h>

#include <string>

#include "config/bootinfo.h"
#include "config/registry.h"
#include "kernel/reset.h"
#include "os/cpu_table.h"
#include "os/os_records.h"
#include "resources/memmap.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

class OsRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        osResetRecords();
        memReset();
        regRelease();
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        bootInfoRecord(0, 0);
        ASSERT_TRUE(regCreate());
        const u8 ids[] = {0, 1};
        ASSERT_EQ(osBuildCpuTable(ids, 2, false), 0u);
        for (u32 n = 0; n < 2; ++n) {
            const std::string path = "/OS/" + std::to_string(n);
            const std::string name = "os" + std::to_string(n);
            ASSERT_NE(regWriteString(path.c_str(), "name", name.c_str(), static_cast<u32>(name.size() + 1)), -1);
            const u8 cpu = static_cast<u8>(n + 1);
            ASSERT_NE(regWriteBinary(path.c_str(), "CPU", &cpu, 1), -1);
        }
        ASSERT_EQ(osAssignCpus(), 0u) << serialText();
    }
    void TearDown() override {
        sysSetResetServices(nullptr);
        osResetRecords();
        memReset();
        regRelease();
    }
    static void state(u8 key, u32 status, u32 command) {
        const std::string path = "/_CORE/0" + std::to_string(key);
        ASSERT_NE(regWriteDword(path.c_str(), "_OS_status", status), -1);
        ASSERT_NE(regWriteDword(path.c_str(), "_OS_cmd", command), -1);
    }
};

TEST_F(OsRunTest, RunningMeansActiveStatusOrHaltedWithBootCommand) {
    struct Case {
        u32 status, command;
        bool running;
    } cases[] = {{0, 0, false}, {1, 0, true}, {2, 0, true}, {3, 0, false}, {3, 1, false}, {3, 2, false},
                 {3, 3, true},  {3, 4, true}, {3, 5, true}, {4, 0, true},  {5, 0, false}, {5, 4, false}};
    for (const Case& c : cases) {
        state(0, 5, 0);
        state(1, c.status, c.command);
        EXPECT_EQ(osNoneRunning(), !c.running) << c.status << "/" << c.command;
    }
}

TEST_F(OsRunTest, MarkStoppedOnlyOnceAndOnlyWhenStatusIsSet) {
    osMarkStopped(1);  // no status key yet
    EXPECT_EQ(serialText().find("Stopped"), std::string::npos);
    state(1, 1, 0);
    osMarkStopped(1);
    osMarkStopped(1);
    u32 status = 0;
    EXPECT_EQ(regReadDword("/_CORE/01", "_OS_status", &status), 4u);
    EXPECT_EQ(status, 5u);
    const std::string log = serialText();
    EXPECT_NE(log.find("os1/1 Stopped\n"), std::string::npos);
    EXPECT_EQ(log.find("Stopped"), log.rfind("Stopped"));
}

bool offCalled;
u32 acpiOff() {
    offCalled = true;
    return 1;
}
// The simulated machine does not reset on the reset ports; the last
// resort ends the attempt.
void tripleFault() { throw SimHalted{}; }

TEST_F(OsRunTest, AllHaltedActionResetsOnOneElsePowersOff) {
    static const SysResetServices services = {nullptr, nullptr, nullptr, nullptr, acpiOff,
                                              tripleFault, nullptr, nullptr, nullptr};
    for (u32 action : {0u, 1u, 2u}) {
        SetUp();
        sysSetResetServices(&services);
        offCalled = false;
        ASSERT_NE(regWriteDword("/SYSTEM", "all_os_halted_action", action), -1);
        EXPECT_THROW(osAllHaltedAction(0), SimHalted);
        const std::string log = serialText();
        EXPECT_NE(log.find("All operating systems halted.\n"), std::string::npos);
        EXPECT_EQ(log.find("Rebooting PC.\n") != std::string::npos, action == 1) << action;
        EXPECT_EQ(offCalled, action != 1) << action;
    }
}

}  // namespace
