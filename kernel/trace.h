// The trace sink: the boot log kept in memory, and later in the operating
// systems' trace partitions.
#pragma once

#include "kernel/types.h"

constexpr u32 kTraceBufferSize = 32768;
// One trace partition per configured OS at most ([/OS/0] to [/OS/99]).
constexpr u32 kTraceMaxPartitions = 100;

// An OS's trace partition as the shared-memory placement found it.
struct TracePartition {
    u64 start;      // where the hypervisor writes it (identity-mapped)
    u32 partition;  // shared-memory partition number
    u32 osId;       // n of [/OS/n]
    u64 size;
    u64 base;
};

u32 traceBufferInit();
void traceWrite(const char* line);
u32 traceBufferAppend(const char* line);
// The per-OS partitions, in OS number order, once the shared-memory
// partitions are placed: each receives the boot log, and from then on the
// lines of its OS's CPUs. Without any the trace sink is switched off. An
// entry that is empty or not wholly below 4 GB is left out.
void traceInit(const TracePartition* list, u32 count);
void traceGetBuffer(const char** start, const char** end, u32* size);
u32 traceGetCpuOsId();
