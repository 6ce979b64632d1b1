// The trace sink: the boot log in the hypervisor's 32 KB buffer, and the
// per-OS trace partitions once they exist.
#include "kernel/trace.h"

#include "kernel/cpu.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/partition.h"

namespace {

struct TracePartitionEntry {
    u64 start;       // physical address of the partition (identity-mapped)
    u32 partition;   // shared-memory partition number
    u32 osId;
    u64 size;
    u64 position;
    u64 base;
};

// One byte behind the buffer stays 0 so that the text is always terminated.
char buffer[kTraceBufferSize + 1];
u64 position;

TracePartitionEntry* partitions;
u32 partitionCount;
bool partitionsActive;

void appendToPartition(TracePartitionEntry& p, const char* line, u32 length) {
    if (p.size == 0) return;
    u64 n = static_cast<u64>(length) + 1;
    if (n > p.size) {
        // Only the end of an oversized line fits.
        hwPhysWrite(p.start, line + (n - p.size), static_cast<u32>(p.size));
        p.position = 0;
        return;
    }
    if (p.size - p.position < n) p.position = 0;
    hwPhysWrite(p.start + p.position, line, static_cast<u32>(n));
    p.position += length;
    if (p.position >= p.size) p.position = 0;
}

}  // namespace

u32 traceBufferInit() {
    memset(buffer, 0, sizeof(buffer));
    position = 0;
    partitionsActive = false;
    partitions = nullptr;
    partitionCount = 0;
    u32 flags = 0;
    logGetFlags(&flags);
    u8 next = static_cast<u8>(flags | kLogSinkTrace);
    logSetFlags(&next);
    return 0;
}

u32 traceBufferAppend(const char* line) {
    u32 length = static_cast<u32>(strlen(line));
    if (length >= kTraceBufferSize) {
        length = kTraceBufferSize - 1;
        memcpy(buffer, line, length);
        buffer[length] = 0;
        position = length;
        return length;
    }
    if (position + length + 1 > kTraceBufferSize) position = 0;
    memcpy(buffer + position, line, length + 1);
    position += length;
    return length;
}

void traceWrite(const char* line) {
    if (line[0] == 0) return;
    if (partitionsActive) {
        u32 osId = traceGetCpuOsId();
        bool stored = false;
        for (u32 i = 0; i < partitionCount && osId != 0xFFFF; ++i) {
            if (partitions[i].osId != osId) continue;
            appendToPartition(partitions[i], line, static_cast<u32>(strlen(line)));
            stored = true;
        }
        if (stored) return;
    }
    traceBufferAppend(line);
}

void traceGetBuffer(const char** start, const char** end, u32* size) {
    *start = buffer;
    *end = buffer + position;
    *size = kTraceBufferSize;
}

u32 traceGetCpuOsId() {
    u32 id = partitionIdOfCpu(cpuGetApicId());
    return id == 0xFFFFFFFFu ? 0xFFFFu : id;
}
