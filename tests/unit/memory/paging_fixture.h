// The hypervisor's paging turned on in the simulated machine, for tests of
// code that runs paged, and the processor's view of the first 2 MB through
// the hypervisor's tables: what would page-fault there.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "cpu/cpu_ident.h"
#include "memory/paging.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/memory/mem_fixture.h"
#include "tests/unit/memory/paging_hooks.h"

// A PAE processor, low RAM with the firmware's pages, the image at 16 MB
// (gaps are free RAM) and the hypervisor's tables loaded.
inline void simTurnOnHypervisorPaging() {
    u32 vendor[3];
    std::memcpy(vendor, "GenuineIntel", sizeof(vendor));
    sim().setCpuid(0, 0, CpuidRegs{1, vendor[0], vendor[2], vendor[1]});
    sim().setCpuid(1, 0, CpuidRegs{0x000906EA, 0, 0, kCpuid1EdxTsc | kCpuid1EdxPae | kCpuid1EdxPse});
    ASSERT_EQ(cpuDetect(), 0u);
    memReset();
    memPagingReset();
    const MemCpuHooks cpu = simCpuPagingHooks();
    memSetCpuHooks(&cpu);
    memSetBootMap(makeList({{0, 0x9FC00, 1}, {0x100000, 0x7FF00000, 1}}));
    memSetMap(makeList({{0, 0x1000, kMemTypeFirmware},
                        {0x9F000, 0x61000, kMemTypeFirmware},
                        {0x1000000, 0x400000, kMemTypeHypervisor},
                        {0x80000000, 0x80000000, kMemTypeUnlisted}}));
    ASSERT_NE(memSetupPaging(), nullptr);
    ASSERT_TRUE(memLoadPdpt());
    ASSERT_TRUE(memPagingActive());
}

inline void simTurnOffHypervisorPaging() {
    memPagingReset();
    memReset();
    sim().cr[0] = 0;
}

// The physical address an access below 2 MB reaches through the hypervisor's
// tables, or kMemUnmapped where it would page-fault. Virtual-8086 code runs
// at privilege 3 and needs the user bit on both levels (and writable pages,
// since a BIOS writes its data and stack). The tables are read straight from
// simulated memory, so watchers of the seam see nothing of it.
inline u64 simLowTranslate(u64 address, bool fromV86) {
    const MemPdpt* pdpt = memGetPdpt();
    if (pdpt == nullptr || address >= 0x200000) return kMemUnmapped;
    const u64 need = kPtePresent | (fromV86 ? kPteUser | kPteWritable : 0);
    u64 pde = 0;
    u64 pte = 0;
    sim().readBytes(pdpt->entry[0] & kPteAddressSmall, &pde, sizeof(pde));
    if ((pde & need) != need) return kMemUnmapped;
    sim().readBytes((pde & kPteAddressSmall) + (address >> 12) * 8, &pte, sizeof(pte));
    if ((pte & need) != need) return kMemUnmapped;
    return (pte & kPteAddressSmall) | (address & 0xFFF);
}

// Counts the seam's accesses to the first megabyte that would page-fault
// while the hypervisor runs paged, from construction to destruction.
class LowMemoryFaults {
public:
    LowMemoryFaults() {
        sim().onPhysRead = [this](u64 a, u64 n) { check(a, n); };
        sim().onPhysWrite = [this](u64 a, u64 n) { check(a, n); };
    }
    ~LowMemoryFaults() {
        sim().onPhysRead = nullptr;
        sim().onPhysWrite = nullptr;
    }
    LowMemoryFaults(const LowMemoryFaults&) = delete;
    LowMemoryFaults& operator=(const LowMemoryFaults&) = delete;

    u32 count = 0;
    u64 first = kMemUnmapped;  // the first faulting address

private:
    void check(u64 address, u64 length) {
        if (address >= kMemRealModeEnd || !memPagingActive()) return;
        for (u64 a = address; a < address + length; a = (a | 0xFFF) + 1) {
            if (simLowTranslate(a, false) == a) continue;
            if (count++ == 0) first = a;
        }
    }
};
