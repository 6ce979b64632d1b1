// The trace sink: the boot log kept in memory, and later in the operating
// systems' trace partitions.
#pragma once

#include "kernel/types.h"

constexpr u32 kTraceBufferSize = 32768;

u32 traceBufferInit();
void traceWrite(const char* line);
u32 traceBufferAppend(const char* line);
void traceGetBuffer(const char** start, const char** end, u32* size);
u32 traceGetCpuOsId();
