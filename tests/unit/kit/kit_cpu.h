// Test support: a local APIC id per host thread, so that threads play CPUs.
#pragma once

#include "kernel/cpu.h"
#include "kernel/types.h"

namespace kittest {

inline thread_local u32 currentApicId = 0;
inline u32 readApicId() { return currentApicId; }

// Installs the per-thread reader for the life of the object.
struct ThreadCpus {
    ThreadCpus() { cpuSetApicIdReader(readApicId); }
    ~ThreadCpus() {
        cpuSetApicIdReader(nullptr);
        currentApicId = 0;
    }
};

}  // namespace kittest
