// Cache segment assignment: reads the cache partitioning keys of the
// configuration, checks them against the CAT resources cache topology found,
// turns them into one contiguous segment mask per OS and cache instance,
// gives every logical CPU a class of service (COS) and prints the plan
// (cache_segments_plan.cpp, no hardware access). Each CPU programs its own
// mask MSRs and IA32_PQR_ASSOC when it enters its OS (cache_segments.cpp).
//
// Runs on the boot processor during "Init devices"; afterwards the COS
// tables are only read, by each CPU for itself.
#pragma once

#include "cpu/cache_topology.h"
#include "kernel/types.h"

// Configuration keys.
constexpr const char* kCatKeyCpuPartitioning = "CPU_resource_partitioning";
constexpr const char* kCatKeyPercent = "cache_segments_percent";
constexpr const char* kCatKeyGpuRestriction = "GPU_cache_restriction";
constexpr const char* kCatKeyL2Prefix = "L2_cache_";
constexpr const char* kCatKeyL3Prefix = "L3_cache_";
constexpr const char* kCatKeySuffix = "_segments";

constexpr u32 kCatPercentTotal = 100;
constexpr u32 kCatGpuSettingMax = kCatGpuSettingCount - 1;

// Error codes.
constexpr u32 kErrCatConfig = 13;      // keys the hardware or each other refuse
constexpr u32 kErrCatGpuSetting = 45;  // GPU restriction setting out of range
constexpr u32 kErrCatResources = 81;   // work area, COS tables, inconsistent tables

// IA32_PQR_ASSOC: the COS sits in the high half, for the non-architectural
// L3 resource in the low half.
constexpr u32 kCatPqrCosShift = 32;

// A block of segments; mask 0 = nothing assigned.
struct CatSlot {
    u32 mask;
    u32 firstBit;
    u32 count;
};

// Plan records, kept for the printout.
constexpr u32 kCatPlanPackage = 0;   // package id
constexpr u32 kCatPlanResource = 1;  // level, instance id, segments, cache size
constexpr u32 kCatPlanOsBlock = 2;   // first bit, count, OS number, shared segments
struct CatPlanRecord {
    u32 kind;
    u32 value[4];
};

// ---- Interfaces ----------------------------------------------------------------

// "Init devices": makes the plan and programs the boot CPU; returns, or stops
// the CPU on a configuration error.
void cacheConfigure();

// What the boot CPU programs once the plan is made.
struct CatPlanOutcome {
    bool assigned;             // classes of service were given: program the boot CPU
    u32 gpuRestrictionWrites;  // times the GPU restriction MSRs are written
};
// The plan alone: reads and checks the keys, fills the COS tables and gives
// every CPU its class of service, touching no MSR; stops the CPU on a
// configuration error.
CatPlanOutcome catPlanConfigure();
// Run by every CPU as it enters its OS: programs its masks and COS once the
// configuration has finished; nothing before.
void catApplyForCpu(u32 localApicId);
// The same for the logical CPU at that table position.
void catApplyOnCpu(u32 index);
// True when a GPU restriction setting is selected; out = its number, or -1
// when the probed restriction MSRs are written by the hypervisor itself.
bool catGetGpuSetting(s32* out);
// Writes the restriction mask into the four probed restriction MSRs.
void catWriteGpuRestriction();
// Where the owner of the integrated GPU (its OS key, the boot CPU's APIC id)
// comes from; without it no OS holds the segments the GPU shares.
void catSetGpuOwnerSource(u8 (*gpuGetOwner)());

// ---- Pieces, open for tests ----------------------------------------------------

// s x percent / total rounded to nearest (halves up), at least 1.
u32 catRoundShare(u32 percent, u32 segments, u32 total);
// The even split of 100 % over count OSes in list order.
void catSplitEvenly(u32 count, u32* percents);
// The widest run of set bits in free (the lowest of equally wide ones).
CatSlot catWidestRun(u32 free);
// "%u Bytes", "%u KB", "1.04 KB", "2 MB" ...
void catFormatCacheSize(u32 bytes, char* out, u32 size);
// Prints the plan records as "Cache allocation:" with one bar per block.
void catPrintPlan(const CatPlanRecord* plan, u32 count, bool withGpu);

// Masks of width segments, counted and searched bit by bit (no library call).
constexpr u32 catFullMask(u32 width) { return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1; }
constexpr u32 catBitCount(u32 v) {
    u32 n = 0;
    for (; v != 0; v &= v - 1) ++n;
    return n;
}
constexpr u32 catLowestBit(u32 v) {
    u32 b = 0;
    while (b < 32 && (v & (1u << b)) == 0) ++b;
    return b;
}

bool catIsActive();
// Class-of-service slots of the resource in that slot of a CPU's first
// package entry; null before they exist.
const CatSlot* catCosTable(const CatResource* resource);
u32 catGetPlanCount();
const CatPlanRecord* catGetPlan();

// Forget everything, freeing the COS tables (host tests).
void catSegmentsResetForTest();
