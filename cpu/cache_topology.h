// Cache topology and Cache Allocation Technology (CAT) detection: every
// logical CPU describes its cache levels and CAT resources, the boot CPU then
// derives packages, cores and cache instances from the sorted logical CPU
// table and probes the optional GPU cache restriction. Cache segment
// assignment reads this description and programs the masks.
//
// The CPU enumeration embeds CpuCacheInfo as the tail of its LogicalCpuEntry
// and must name the two fields topology detection reads `initialApicId` (u8)
// and `cache` (CpuCacheInfo); cpuDetectTopology(table, count) then accepts the
// table directly.
#pragma once

#include "kernel/types.h"

// Mask MSRs and the GPU restriction MSRs.
constexpr u32 kMsrL3MaskBase = 0xC90;
constexpr u32 kMsrL2MaskBase = 0xD10;
constexpr u32 kMsrPqrAssoc = 0xC8F;
constexpr u32 kMsrGpuRestrictionBase = 0x18B0;

// CPUID leaves and fields used here.
constexpr u32 kCpuidLeafCacheParams = 4;
constexpr u32 kCpuidLeafCat = 0x10;
constexpr u32 kCpuidCatSubleafL3 = 1;
constexpr u32 kCpuidCatSubleafL2 = 2;
constexpr u32 kCpuidLeafAmdCacheParams = 0x8000001D;
constexpr u32 kCpuidExt1EcxTopologyExtensions = 1u << 22;

constexpr u32 kCatSlotCount = 2;
constexpr u32 kCpuCacheLevelMax = 8;
constexpr u32 kCatNonArchCosMax = 128;  // mask MSRs probed at most
constexpr u32 kCatGpuSettingCount = 4;

// Cache level record types.
constexpr u8 kCacheTypeData = 1;
constexpr u8 kCacheTypeInstruction = 2;
constexpr u8 kCacheTypeUnified = 3;

// Mode byte of cache segment assignment.
constexpr u8 kCatModeCpuPartitioning = 1u << 0;
constexpr u8 kCatModePercent = 1u << 1;
constexpr u8 kCatModeExplicit = 1u << 2;
constexpr u8 kCatModeGpuRestriction = 1u << 3;

struct CatResource {
    u8 present;
    u8 level;          // 3 or 2
    u8 cosCount;       // classes of service
    u8 maskLength;     // cache segments
    u32 sharedMask;    // segments also used by other agents; 0 when probed
    void* cosTable;    // owned by cache segment assignment, first CPU of each package
    u8 cpuidReported;  // 1 from CPUID leaf 0x10, 0 when the mask MSRs were probed
};

struct CpuCacheLevel {
    u32 sharing;  // CPUs sharing this cache; the cache instance id after topology detection
    u8 level;
    u8 type;  // kCacheType*
    u8 inclusive;
    u32 size;  // bytes
};

struct CpuCacheInfo {
    // Slot 0: L3 when present, else L2; slot 1: L2 when both exist.
    CatResource cat[kCatSlotCount];
    // With L3 and L2 CAT: bits of the L3 part of a combined class of service.
    u8 l3CosBits;
    u32 cos;  // combined class of service
    u32 levelCount;
    CpuCacheLevel levels[kCpuCacheLevelMax];  // sorted by level, then type
};

struct CatGpuSetting {
    u32 maskWidth;
    u32 setting;
    u32 mask;
};

// A strided view of the logical CPU table; the enumeration's entries are kept
// opaque here so that both modules can include each other's header.
struct CatCpuTable {
    u8* base;
    u32 count;
    u32 stride;
    u32 apicIdOffset;
    u32 cacheOffset;

    u8 initialApicId(u32 index) const { return base[index * stride + apicIdOffset]; }
    CpuCacheInfo* cache(u32 index) const {
        return reinterpret_cast<CpuCacheInfo*>(base + index * stride + cacheOffset);
    }
};

template <typename Entry>
CatCpuTable catMakeCpuTable(Entry* table, u32 count) {
    u8* base = reinterpret_cast<u8*>(table);
    CatCpuTable view;
    view.base = base;
    view.count = count;
    view.stride = sizeof(Entry);
    view.apicIdOffset = static_cast<u32>(reinterpret_cast<u8*>(&table->initialApicId) - base);
    view.cacheOffset = static_cast<u32>(reinterpret_cast<u8*>(&table->cache) - base);
    return view;
}

// What differs between processor makers, chosen once from the boot CPU's
// vendor: where the cache levels are described, how CAT is found and how
// cache instances are numbered.
class CacheTopology {
public:
    // The CPUID leaves describing the cache levels exist.
    virtual bool hasCacheLeaves() const = 0;
    // Cache topology can be derived on this processor.
    virtual bool isSupported() const;
    virtual const char* unsupportedMessage() const;
    // The leaf whose subleaves describe the cache levels.
    virtual u32 cacheLeaf() const = 0;
    virtual void detectCat(u32 localApicId, CpuCacheInfo* info) const = 0;
    virtual void probeGpuRestriction() const;
    // Replaces the sharing count of cache level index j by the instance id.
    virtual void numberInstances(const CatCpuTable& table, u32 levelIndex) const = 0;

protected:
    constexpr CacheTopology() {}
    ~CacheTopology() = default;
};

class CacheTopologyIntel : public CacheTopology {
public:
    constexpr CacheTopologyIntel() {}
    bool hasCacheLeaves() const override;
    u32 cacheLeaf() const override;
    void detectCat(u32 localApicId, CpuCacheInfo* info) const override;
    void probeGpuRestriction() const override;
    void numberInstances(const CatCpuTable& table, u32 levelIndex) const override;
};

class CacheTopologyCentaur : public CacheTopologyIntel {
public:
    constexpr CacheTopologyCentaur() {}
    bool isSupported() const override;
    void probeGpuRestriction() const override;
};

class CacheTopologyAmd : public CacheTopology {
public:
    constexpr CacheTopologyAmd() {}
    bool hasCacheLeaves() const override;
    u32 cacheLeaf() const override;
    void detectCat(u32 localApicId, CpuCacheInfo* info) const override;
    void numberInstances(const CatCpuTable& table, u32 levelIndex) const override;
};

class CacheTopologyUnknown : public CacheTopology {
public:
    constexpr CacheTopologyUnknown() {}
    bool hasCacheLeaves() const override;
    const char* unsupportedMessage() const override;
    u32 cacheLeaf() const override;
    void detectCat(u32 localApicId, CpuCacheInfo* info) const override;
    void numberInstances(const CatCpuTable& table, u32 levelIndex) const override;
};

// The implementation for a kCpuVendor* code.
const CacheTopology& cacheTopologyFor(u32 vendor);

// Run by each CPU on itself during enumeration.
void cpuDetectCaches(u32 localApicId, CpuCacheInfo* info);

// Run once by the boot CPU over the sorted table: numbers cache instances,
// counts packages, prints the topology. Returns the number of cores, 0 when
// unknown. The table is remembered for the queries below.
u32 cpuDetectTopologyTable(const CatCpuTable& table);
template <typename Entry>
u32 cpuDetectTopology(Entry* table, u32 count) {
    return cpuDetectTopologyTable(catMakeCpuTable(table, count));
}

// Prints the CAT resources, GPU settings and the planned allocation.
void catReport();

bool catIsSupported();
// The CatResource of the first CPU of the n-th (from 0) instance of cache
// level 2 or 3, and that instance's cache level index; null when there is no
// such instance. A CPU without a resource of that level yields its slot 0,
// which the caller refuses by its level or present byte.
CatResource* catFindResource(u32 level, u32 instance, u32* levelIndex);
bool catGpuSharesLlc();
void catSetValue(u32 apicId);
bool cpuTopoFlagBit0();
bool catIsConfigured();

// Helpers.
u32 catProbeMaskWidth(u32 msr);
u32 log2Ceil(u32 value);

// ---- state shared with cache segment assignment ----

// The remembered logical CPU table (count 0 before topology detection).
const CatCpuTable& catGetCpuTable();
u32 catGetBootApicId();
u8 catGetPackageMask();
// The mode byte of cache segment assignment (kCatMode*).
void catSetMode(u8 mode);
u8 catGetMode();
// Answered by the graphics part: the integrated GPU shares the last-level cache.
void catSetIntegratedGpuSharesLlc(bool shares);
// GPU restriction settings (probed or from catGpuSettingsTable).
u32 catGetGpuSettingCount();
const CatGpuSetting* catGetGpuSettings();
bool catGpuRestrictionProbed();
s32 catGetGpuSelectedSetting();
void catSetGpuSelectedSetting(s32 setting);
u32 catGetGpuRestrictionMask();
void catSetGpuRestrictionMask(u32 mask);
// The built-in settings for an L3 mask width; null for other widths.
const CatGpuSetting* catGpuSettingsTable(u32 maskWidth);
// Prints the planned allocation (set by cache segment assignment).
void catSetAllocationPrinter(void (*printer)(bool withGpu));

// Forget everything (host tests).
void catResetForTest();
