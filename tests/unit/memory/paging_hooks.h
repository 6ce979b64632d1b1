// The hypervisor's paging hooks on the simulated machine, for the tests that
// build or turn on its tables: the processor's own paging routines, and the
// platform's answers on a machine with a PC BIOS.
#pragma once

#include "config/bios_presence.h"
#include "cpu/cpu_ident.h"
#include "memory/paging.h"

inline MemCpuHooks simCpuPagingHooks() {
    MemCpuHooks s{};
    s.hasPae = cpuHasPae;
    s.enablePaePaging = cpuEnablePaging;
    s.enablePsePaging = cpuEnablePsePaging;
    s.secondLevelLargePages = cpuHasSecondLevelLargePages;
    return s;
}

// The local APIC at apicBase's answer and an IOMMU with large pages.
inline MemPagingHooks simPlatformPagingHooks(u64 (*apicBase)()) {
    MemPagingHooks s{};
    s.localApicBase = apicBase;
    s.iommuLargePages = [] { return true; };
    return s;
}

// Installs the platform's hooks on a machine with a PC BIOS.
inline void simUsePlatformPaging(const MemPagingHooks* hooks) {
    memSetPagingHooks(hooks);
    biosSetPresent(true);
}
