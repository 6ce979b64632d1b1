// The trace sink: the boot log in the hypervisor's 32 KB buffer, and the
// per-OS trace partitions once they exist.
#include "kernel/trace.h"

#include "kernel/cpu.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "kernel/units.h"

namespace {

struct TracePartitionEntry {
    TracePartition where;
    u64 position;
};

// One byte behind the buffer stays 0 so that the text is always terminated.
char buffer[kTraceBufferSize + 1];
u64 position;

TracePartitionEntry partitions[kTraceMaxPartitions];
u32 partitionCount;
bool partitionsActive;

void appendToPartition(TracePartitionEntry& p, const char* line, u32 length) {
    const u64 start = p.where.start, size = p.where.size;
    if (size == 0) return;
    u64 n = static_cast<u64>(length) + 1;
    if (n > size) {
        // Only the end of an oversized line fits.
        hwPhysWrite(start, line + (n - size), static_cast<u32>(size));
        p.position = 0;
        return;
    }
    if (size - p.position < n) p.position = 0;
    hwPhysWrite(start + p.position, line, static_cast<u32>(n));
    p.position += length;
    if (p.position >= size) p.position = 0;
}

// The entries the sink may write: placed (base 0 means not placed), not
// empty and wholly below 4 GB, where the seam reaches them as they stand.
u32 takePartitions(const TracePartition* list, u32 count) {
    u32 taken = 0;
    for (u32 i = 0; list != nullptr && i < count && taken < kTraceMaxPartitions; ++i) {
        const TracePartition& t = list[i];
        if (t.start == 0 || t.size == 0 || t.start >= k4GiB || t.size > k4GiB - t.start) continue;
        partitions[taken++] = TracePartitionEntry{t, 0};
    }
    return taken;
}

// The boot log in a partition: all of it when it fits with its terminating
// zero, else the newest text that fits, the last byte kept 0. Once the buffer
// has wrapped, the older text lies behind the write position (up to the
// zero that ended the previous round) and the newer text in front of it.
void copyBootLog(TracePartitionEntry& p) {
    const u64 start = p.where.start;
    const u32 size = static_cast<u32>(p.where.size);
    const char* older = buffer + position + 1;
    const u32 olderLength = static_cast<u32>(strlen(older));
    const u32 newerLength = static_cast<u32>(position);
    hwPhysFill(start, 0, size);
    if (static_cast<u64>(olderLength) + newerLength < size) {
        hwPhysWrite(start, older, olderLength);
        hwPhysWrite(start + olderLength, buffer, newerLength);
        p.position = olderLength + newerLength;
    } else {
        const u32 room = size - 1;
        if (newerLength >= room) {
            hwPhysWrite(start, buffer + (newerLength - room), room);
        } else {
            const u32 fromOlder = room - newerLength;
            hwPhysWrite(start, older + (olderLength - fromOlder), fromOlder);
            hwPhysWrite(start + fromOlder, buffer, newerLength);
        }
        p.position = 0;
    }
    hwPhysWrite8(start + size - 1, 0);
}

const TracePartitionEntry* partitionOfCpu() {
    const u32 osId = traceGetCpuOsId();
    for (u32 i = 0; i < partitionCount && osId != 0xFFFF; ++i)
        if (partitions[i].where.osId == osId) return &partitions[i];
    return nullptr;
}

}  // namespace

u32 traceBufferInit() {
    memset(buffer, 0, sizeof(buffer));
    position = 0;
    partitionsActive = false;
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
            if (partitions[i].where.osId != osId) continue;
            appendToPartition(partitions[i], line, static_cast<u32>(strlen(line)));
            stored = true;
        }
        if (stored) return;
    }
    traceBufferAppend(line);
}

void traceInit(const TracePartition* list, u32 count) {
    partitionsActive = false;
    partitionCount = takePartitions(list, count);
    if (partitionCount == 0) {
        // The boot log is complete here; with no OS to read later lines they
        // would only push it out of the buffer.
        u32 flags = 0;
        logGetFlags(&flags);
        u8 next = static_cast<u8>(flags & ~kLogSinkTrace);
        logSetFlags(&next);
        return;
    }
    for (u32 i = 0; i < partitionCount; ++i) copyBootLog(partitions[i]);
    // The entries are complete before a line may go to them.
    __atomic_store_n(&partitionsActive, true, __ATOMIC_RELEASE);
}

void traceGetBuffer(const char** start, const char** end, u32* size) {
    const TracePartitionEntry* own = partitionsActive ? partitionOfCpu() : nullptr;
    if (own != nullptr) {
        // Partitions lie below 4 GB and are identity-mapped.
        *start = reinterpret_cast<const char*>(static_cast<uintptr_t>(own->where.start));
        *end = *start + own->position;
        *size = static_cast<u32>(own->where.size);
        return;
    }
    *start = buffer;
    *end = buffer + position;
    *size = kTraceBufferSize;
}

u32 traceGetCpuOsId() {
    u32 id = partitionIdOfCpu(cpuGetApicId());
    return id == 0xFFFFFFFFu ? 0xFFFFu : id;
}
