// The table pool of a virtualized OS across its reboots: each start builds
// one second-level tree per CPU of the OS in the pool (the virtual MMU's
// activation), and the VM's end gives every one of those pages back.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "memory/paging.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "services/page_pool.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/kit/kit_cpu.h"
#include "vm/vm_os.h"
#include "vmm/slat.h"

namespace {

// Runs fifty create-and-free cycles of one VM against a table pool in simulated memory, once for
// each of two CPU vendors, and compares the pool's free-page count around every cycle. The fixture
// points the OS record at two CPU slots; the test builds a nested tree for each slot and leaves
// its root there. Those roots are the link to the release: the table objects go out of scope on
// each pass with their pages still taken, and vmOsFree has to find the trees through the slots.
constexpr u8 kBootCpu = 2;
constexpr u32 kTablePool = 0x02000000;
constexpr u32 kTablePoolSize = 64 * 0x1000;

volatile u32* simWord(u32 address) { return reinterpret_cast<volatile u32*>(sim().page(address) + (address & 0xFFF)); }

// Copies exactly four bytes, so the text needs no terminator at that point. "Genu" becomes
// 0x756E6547 on a little-endian host, the form in which CPUID hands out the vendor string.
u32 cpuidWord(const char* text) {
    u32 word = 0;
    memcpy(&word, text, 4);
    return word;
}

u32 freePages() { return hwPhysRead32(kTablePool + offsetof(MemPagePoolHeader, free)); }

class VmOsTablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        errReset();
        regRelease();
        ASSERT_TRUE(regCreate());
        kittest::currentApicId = kBootCpu;
        pagePoolSetWordResolver(simWord);
        os.osNumber = 1;
        os.bootCpu = kBootCpu;
        os.virtualized = 1;
        os.cpuCount = 2;
        os.modeRecord = &mode;
        mode.cpus = slots;
        mode.tablePoolBase = kTablePool;
        mode.tablePoolSize = kTablePoolSize;
        static const VmOsHooks kNoParts{};  // the VM object alone, without its devices
        vmOsSetHooks(&kNoParts);
    }
    void TearDown() override {
        vmOsSetHooks(nullptr);
        pagePoolSetWordResolver(nullptr);
        regRelease();
    }

    kittest::ThreadCpus cpus;
    OsModeCpu slots[2] = {};
    OsModeRecord mode{};
    OsRecord os{};
};

TEST_F(VmOsTablesTest, EveryTablePageAStartTookIsBackWhenItsVmGoesBootAfterBoot) {
    for (const char* vendor : {"GenuineIntel", "AuthenticAMD"}) {
        SCOPED_TRACE(vendor);
        // CPUID leaf 0 spreads the vendor text over EBX, EDX, ECX in that order, while CpuidRegs
        // lists EAX, EBX, ECX, EDX. Hence the offsets 0, 8, 4.
        sim().setCpuid(0, 0, CpuidRegs{0x17, cpuidWord(vendor), cpuidWord(vendor + 8), cpuidWord(vendor + 4)});
        ASSERT_EQ(cpuDetect(), 0u);
        ASSERT_TRUE(pagePoolInitBlock(kTablePool, kTablePoolSize));
        // The baseline is read after the pool is formatted and before the first VM, so the later
        // check can demand equality: one page lost in boot 1 fails at once, not when the pool has
        // run dry.
        const u32 fresh = freePages();
        const bool amd = cpuGetVendor() == kCpuVendorAmd;
        for (u32 boot = 1; boot <= 50; ++boot) {
            VmOs* vm = vmOsCreate(&os);
            ASSERT_NE(vm, nullptr);
            for (OsModeCpu& slot : slots) {
                // The OS's memory and a piece of a 2 MB block: a few tables.
                EptTable ept(kTablePool, kTablePoolSize, 1);
                NptTable npt(kTablePool, kTablePoolSize, 1);
                SlatTable& tree = amd ? static_cast<SlatTable&>(npt) : static_cast<SlatTable&>(ept);
                tree.map(0, 0, 0x800000, 1, 1, 1, kSlatMemWriteBack);
                tree.map(0xFFFF0000, 0xFFFF0000, 0x10000, 1, 1, 1, kSlatMemWriteBack);
                slot.slatRoot = tree.root();
                ASSERT_NE(slot.slatRoot & kSlatAddressMask, 0u) << boot;
            }
            ASSERT_LT(freePages(), fresh) << boot;
            vmOsFree(vm);
            ASSERT_EQ(freePages(), fresh) << "boot " << boot;
            // A root left in its slot after the release would name pages that are free again by
            // the next boot.
            EXPECT_EQ(slots[0].slatRoot, 0u);
            EXPECT_EQ(slots[1].slatRoot, 0u);
        }
    }
}

}  // namespace
