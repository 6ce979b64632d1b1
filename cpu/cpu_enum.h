// The logical CPUs: every CPU is woken once through the trampoline so that
// it describes itself into a probe table indexed by local APIC id; the
// answers become the logical CPU table, sorted by initial APIC id, that CPU
// assignment and cache partitioning use.
#pragma once

#include "cpu/cache_topology.h"
#include "kernel/types.h"
#include "kernel/units.h"

struct LogicalCpuEntry {
    u8 present;        // described itself, or taken from the MADT
    u8 wake;           // wake flag of a parked CPU
    u8 microcodeOk;    // microcode at the archive's revision
    u8 microcodeDone;  // microcode step finished
    u8 detectionDone;
    u8 initialApicId;  // CPUID leaf 1 EBX bits 24-31, or the MADT id
    u8 localApicId;
    CpuCacheInfo cache;  // filled by the CPU itself, numbered by topology detection
};
static_assert(__builtin_offsetof(LogicalCpuEntry, microcodeDone) == 3 &&
                  __builtin_offsetof(LogicalCpuEntry, detectionDone) == 4 &&
                  __builtin_offsetof(LogicalCpuEntry, initialApicId) == 5 &&
                  __builtin_offsetof(LogicalCpuEntry, localApicId) == 6 &&
                  __builtin_offsetof(LogicalCpuEntry, cache) % 4 == 0,
              "logical CPU entry layout");

constexpr u32 kCpuProbeEntries = 256;
// Local APIC id 255 is the broadcast address: never a CPU of its own.
constexpr u32 kCpuBroadcastApicId = 255;
// Probe stacks: 1 MB between 16 MB and 4 GB, 4 KB per local APIC id.
constexpr u64 kCpuProbeStackRegionSize = 0x100000;
constexpr u64 kCpuProbeStackLow = 0x1000000;
constexpr u64 kCpuProbeStackHigh = k4GiB;
constexpr u32 kCpuProbeStackSize = 0x1000;
// Waits of the wake-up.
constexpr u32 kCpuBroadcastInitWaitMs = 10;
constexpr u32 kCpuBroadcastSipiWaitUs = 200;
constexpr u32 kCpuWakeSettleMs = 100;
// CPUs the MADT lists are awaited instead, polled this often up to the
// deadline: an emulated machine on a loaded host may bring one up late.
constexpr u32 kCpuWakePollUs = 100;
constexpr u32 kCpuWakeDeadlineMs = 2000;
// Polls, 1 us apart, of a CPU that answered but has not finished detecting.
constexpr u32 kCpuDetectPolls = 999999;

// "Init interrupts", after the MADT is known: on failure it logs and stops
// the CPU.
u32 cpuEnumerate();
// Per-CPU description into the probe entry of that local APIC id.
void cpuProbeSelf(u32 apicId);
// Entry routine of an application processor during enumeration.
void cpuProbeEntry(u32 apicId);

// ---- measured launch ----

// Whether the machine was started through a measured launch lies with the
// platform above this floor; start-up supplies it. Null: no measured launch.
struct CpuLaunchHooks {
    bool (*measuredLaunch)();
};
// Installs a table (copied); null empties it.
void cpuSetLaunchHooks(const CpuLaunchHooks* hooks);
// Under a measured launch on Intel a stopped CPU is not sent INIT and
// start-up IPIs: it waits on the wake flag of its probe entry instead.
bool cpuParksOnWakeFlag();
// Sets the wake flag of a parked CPU.
void cpuWakeParked(u32 apicId);
// Where CPUs park: start state 4, MONITOR/MWAIT on the CPU's wake flag;
// once it is set the CPU clears it and enters the start code again (its
// stack and entry routine from the tables). Returns at once when CPUs do
// not park.
void cpuParkOnWakeFlag(u32 apicId);

// The logical CPU table.
u32 cpuGetCount();
const LogicalCpuEntry* cpuGetLogicalCpuTable();
// Index of the entry with that (local) APIC id, or -1.
s32 cpuIndexFromApicId(u32 apicId);
// Local APIC id of an entry; 255 for an index out of range.
u32 cpuApicIdFromIndex(u32 index);

// ---- steps of cpuEnumerate, open for tests ----

// Present entries of the probe table.
u32 cpuCountPresent(const LogicalCpuEntry* probe);
// Copies the present entries (APIC-id order) into out, at most capacity;
// an entry whose detection is not done is polled up to `polls` times, 1 us
// apart, and left out when it never finishes. Returns the number copied.
u32 cpuCollectProbed(const LogicalCpuEntry* probe, LogicalCpuEntry* out, u32 capacity, u32 polls);
// Ascending initial APIC id, whole entries swapped.
void cpuSortLogicalCpus(LogicalCpuEntry* table, u32 count);
// "Detected %u logical CPU%s\n".
void cpuPrintDetected(u32 count);
// Builds the logical CPU table from the probe table, falling back to the
// MADT list when only one CPU answered and the MADT lists more; sorts it
// and sets the count. *fromMadt tells which. 0 or error 2.
u32 cpuBuildLogicalTable(const LogicalCpuEntry* probe, const u8* madtIds, u32 madtCount, u32 polls, bool* fromMadt);

// Host tests: drop both tables.
void cpuEnumResetState();
