#include <gtest/gtest.h>

#include "kernel/cpu.h"

namespace {

// Every test starts without a TSC frequency, as the machine does: a test that
// set one and left it would stretch the next one's waits (a pause of seconds
// counted in the simulated TSC's reads) by the order the tests run in.
class PowerOnTsc : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { cpuSetTscFrequency(0); }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new PowerOnTsc);
    return RUN_ALL_TESTS();
}
