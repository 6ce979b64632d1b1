// The AMD-V access classes against the simulated machine: which class the
// selection creates for the CPU's mode, that it releases the old object
// through its deleting destructor, how each class hands its arguments to the
// stubs, and a failed allocation.
#include "vmm/svm_access.h"

#include <gtest/gtest.h>
#include <cstring>
#include <string>

#include "cpu/cpu_ident.h"
#include "cpu/descriptors.h"
#include "kernel/error.h"
#include "kernel/heap.h"
#include "kernel/msr.h"
#include "tests/sim/sim_machine.h"
#include "vmm/svm_switch.h"

namespace {

u64 addressOf(const void* p) { return reinterpret_cast<uintptr_t>(p); }
u64 addressOf(void (*routine)()) { return reinterpret_cast<uintptr_t>(routine); }

// Stands in for an access object of an earlier initialisation.
bool probeDestroyed;
class ProbeAccess final : public SvmAccess {
public:
    ~ProbeAccess() override { probeDestroyed = true; }
    void run(GuestRegs*, u32, u32) override {}
    void vmsave(u32, u32) override {}
    void vmload(u32, u32) override {}
    void stgi() override {}
    void clgi() override {}
};

class SvmAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        errReset();
        heapReset();
        heapAddRegion(heapArea_, sizeof(heapArea_));
        // An AMD family 0x17 CPU with long mode.
        u32 vendor[3];
        std::memcpy(vendor, "AuthenticAMD", 12);
        sim().setCpuid(0, 0, CpuidRegs{0x0D, vendor[0], vendor[2], vendor[1]});
        sim().setCpuid(1, 0, CpuidRegs{0x00800F12, 0, 0, kCpuid1EdxTsc});
        sim().setCpuid(kCpuExtendedBase, 0, CpuidRegs{kCpuExtendedBase + 8, 0, 0, 0});
        sim().setCpuid(kCpuExtendedBase + 1, 0, CpuidRegs{0, 0, 0, kCpuidExt1EdxLongMode});
        ASSERT_EQ(cpuDetect(), 0u);
    }
    void TearDown() override { heapReset(); }

    static void setLongMode(bool active) { sim().efer = active ? (kEferLme | kEferLma | kEferSvme) : kEferSvme; }

    static u32 heapBytesInUse() {
        u32 used = 0, free = 0, allocations = 0, releases = 0;
        s32 largest = 0;
        heapGetStats(&used, &free, &largest, &allocations, &releases);
        return used;
    }

    alignas(16) u8 heapArea_[4096];
};

// The selection follows EFER.LMA, and the class it picks shows in how run
// reaches VMRUN: the 32-bit stub with the low half of the VMCB address, or
// the long-mode stub (its own entry into 64-bit code) with both halves of
// the address.
TEST_F(SvmAccessTest, SelectionFollowsLongModeAndRunReachesItsStub) {
    GuestRegs regs{};
    for (const bool longMode : {false, true}) {
        SCOPED_TRACE(longMode ? "long mode" : "32-bit");
        sim().stubCalls.clear();
        setLongMode(longMode);
        SvmAccess* access = nullptr;
        ASSERT_EQ(svmSelectAccess(access), 0u);
        ASSERT_NE(access, nullptr);
        access->run(&regs, 0x00345000, 0x12);
        ASSERT_EQ(sim().stubCalls.size(), 1u);
        const SimStubCall& call = sim().stubCalls[0];
        if (longMode) {
            EXPECT_EQ(std::string(call.routine), "svmVmrunLong");
            EXPECT_EQ(call.args[0], addressOf(&regs));
            EXPECT_EQ(call.args[1], 0x00345000ull);
            EXPECT_EQ(call.args[2], 0x12ull);
        } else {
            EXPECT_EQ(std::string(call.routine), "svmVmrun32");
            EXPECT_EQ(call.args[0], addressOf(&regs));
            EXPECT_EQ(call.args[1], 0x00345000ull);  // the high half is ignored
        }
        delete access;
    }
}

// A second selection, after a switch of mode, replaces the object: the old
// one is destroyed and its memory returned, so only one object is held.
TEST_F(SvmAccessTest, SelectionReleasesTheOldObject) {
    const u32 empty = heapBytesInUse();
    SvmAccess* access = new ProbeAccess;
    ASSERT_NE(access, nullptr);
    const u32 oneObject = heapBytesInUse();
    ASSERT_GT(oneObject, empty);

    probeDestroyed = false;
    setLongMode(false);
    ASSERT_EQ(svmSelectAccess(access), 0u);
    EXPECT_TRUE(probeDestroyed);
    EXPECT_EQ(heapBytesInUse(), oneObject);

    setLongMode(true);
    ASSERT_EQ(svmSelectAccess(access), 0u);
    EXPECT_EQ(heapBytesInUse(), oneObject);
    sim().stubCalls.clear();
    access->vmsave(0, 0);
    ASSERT_EQ(sim().stubCalls.size(), 1u);
    EXPECT_EQ(std::string(sim().stubCalls[0].routine), "cpuCall64Wide");  // now the long-mode class

    delete access;
    EXPECT_EQ(heapBytesInUse(), empty);
}

TEST_F(SvmAccessTest, ExhaustedHeapLeavesNoObjectAndRecordsError2) {
    heapReset();
    SvmAccess* access = nullptr;
    setLongMode(true);
    EXPECT_EQ(svmSelectAccess(access), kErrNotEnoughMemory);
    EXPECT_EQ(access, nullptr);
    ErrRecord r{};
    errCopyLast(&r);
    EXPECT_EQ(r.code, kErrNotEnoughMemory);
    EXPECT_EQ(r.location, kLocSvmSelectAccess);
}

// VMSAVE and VMLOAD take the address as the run does; STGI and CLGI run in
// place in both classes (the simulated machine keeps GIF).
TEST_F(SvmAccessTest, SaveLoadAddressesAndGlobalInterruptFlag) {
    SvmAccessDirect direct;
    SvmAccessLongMode longMode;
    direct.vmsave(0x7000, 0x5);
    direct.vmload(0x8000, 0x5);
    longMode.vmsave(0x9000, 0x3);
    longMode.vmload(0xA000, 0x4);
    ASSERT_EQ(sim().stubCalls.size(), 4u);
    const auto& c = sim().stubCalls;
    EXPECT_EQ(std::string(c[0].routine), "svmVmsave32");
    EXPECT_EQ(c[0].args[0], 0x7000u);
    EXPECT_EQ(std::string(c[1].routine), "svmVmload32");
    EXPECT_EQ(c[1].args[0], 0x8000u);
    EXPECT_EQ(std::string(c[2].routine), "cpuCall64Wide");
    EXPECT_EQ(c[2].args[0], addressOf(svmVmsave64));
    EXPECT_EQ(c[2].args[1], 0x300009000ull);
    EXPECT_EQ(std::string(c[3].routine), "cpuCall64Wide");
    EXPECT_EQ(c[3].args[0], addressOf(svmVmload64));
    EXPECT_EQ(c[3].args[1], 0x40000A000ull);

    for (SvmAccess* a : {static_cast<SvmAccess*>(&direct), static_cast<SvmAccess*>(&longMode)}) {
        a->clgi();
        EXPECT_FALSE(sim().gif);
        a->stgi();
        EXPECT_TRUE(sim().gif);
    }
    EXPECT_EQ(sim().stubCalls.size(), 4u);  // neither went through a stub
}

}  // namespace
