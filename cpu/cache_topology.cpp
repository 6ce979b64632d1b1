// Cache topology and CAT detection.
#include "cpu/cache_topology.h"

#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"

namespace {

// Stands for a boot APIC id that has not been set. While bootApicId holds it, probeNonArchCat
// treats every caller as the boot CPU.
constexpr u32 kNoApicId = 0xFFFFFFFFu;
constexpr u32 kCentaurSignature = 0x6FD;
// Keeps stepping, low model nibble and family of CPUID leaf 1 EAX, so 0x6FD means family 6, model
// nibble 0xF, stepping 0xD. The extended model and family bits are ignored.
constexpr u32 kSignatureMask = 0xFFF;
// An application processor waits this many pauses for the boot CPU's
// non-architectural COS count before it gives up on that resource.
constexpr u32 kPublishSpinLimit = 50000000;

// Family 6 models on which the L3 mask MSRs are tried directly when CPUID reports no L3 CAT.
constexpr u8 kNonArchCatModels[] = {0x4E, 0x55, 0x5E, 0x8C, 0x8D, 0x8E, 0x96, 0x9E};
constexpr u8 kGpuRestrictionModels[] = {0x8C, 0x8D, 0x96};

const char kMsgTopologyUnsupported[] = "Cache topology information not supported by processor\n";
const char kMsgCacheInfoUnsupported[] = "Cache information for this processor not supported\n";

// One row per L3 mask width, found through maskWidth of its first entry. Setting 0 keeps the full
// mask and later settings keep fewer segments, taken from the top: width 8 goes 0xFF, 0xF0, 0xC0,
// 0x80. At width 4, settings 2 and 3 are both 0x8, since one segment is the least a row uses.
constexpr CatGpuSetting kGpuSettingsTable[4][kCatGpuSettingCount] = {
    {{4, 0, 0xF}, {4, 1, 0xC}, {4, 2, 0x8}, {4, 3, 0x8}},
    {{8, 0, 0xFF}, {8, 1, 0xF0}, {8, 2, 0xC0}, {8, 3, 0x80}},
    {{12, 0, 0xFFF}, {12, 1, 0xFC0}, {12, 2, 0xC00}, {12, 3, 0x800}},
    {{16, 0, 0xFFFF}, {16, 1, 0xFF00}, {16, 2, 0xC000}, {16, 3, 0x8000}},
};

// These objects hold no data, so all CPUs can share them and cacheTopologyFor can hand out plain
// references.
const CacheTopologyIntel intelTopology;
const CacheTopologyCentaur centaurTopology;
const CacheTopologyAmd amdTopology;
const CacheTopologyUnknown unknownTopology;

u32 bootApicId = kNoApicId;
// Negative means not probed yet, while 0 means probed and nothing found. Waiting CPUs depend on
// that difference.
s32 nonArchCosCount = -1;  // published once by the boot CPU
u32 nonArchMaskLength = 0;
// Selects the bits of an 8-bit initial APIC id that tell packages apart; computed by
// countPackages.
u8 packageMask = 0;
CatGpuSetting gpuSettings[kCatGpuSettingCount];
// Set only after all GPU restriction MSRs passed the probe, so gpuSettings is either complete or
// not used.
bool gpuProbed = false;
s32 gpuSelected = -1;
u32 gpuRestrictionMask = 0;
bool integratedGpuSharesLlc = false;
u8 configMode = 0;
// A count of 0 tells the queries below that detection has not stored a table yet. The view is
// copied here but the entries are not, so the table's memory must outlive it.
CatCpuTable cpuTable = {nullptr, 0, 0, 0, 0};
void (*allocationPrinter)(bool withGpu) = nullptr;

template <typename T, u32 N>
constexpr u32 countOf(const T (&)[N]) {
    return N;
}

bool inList(const u8* list, u32 count, u32 value) {
    for (u32 i = 0; i < count; ++i) {
        if (list[i] == value) return true;
    }
    return false;
}

// Model numbers have meaning only within one vendor and family, so both are compared before the
// list is searched.
bool isIntelModel(const u8* list, u32 count) {
    return cpuGetVendor() == kCpuVendorIntel && cpuGetFamily() == 6 && inList(list, count, cpuGetModel());
}

u32 maxStandardLeaf() { return cpuGetInfoRecord()[0].eax; }
u32 maxExtendedLeaf() { return cpuGetFeatureRecord()[0].eax; }

// Shifting a 32-bit value by 32 is undefined, hence the separate case. A width of 12 gives 0xFFF.
u32 fullMask(u32 width) { return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1; }

void cpuid(u32 leaf, u32 subleaf, CpuidRegs* regs) { hwCpuid(leaf, subleaf, regs); }

// A CatResource from CPUID leaf 0x10.
void readCpuidResource(u32 subleaf, u8 level, CatResource* resource) {
    CpuidRegs r;
    cpuid(kCpuidLeafCat, subleaf, &r);
    // EDX holds the highest class number, not the count: 15 means 16 classes.
    u32 cos = (r.edx & 0xFFFF) + 1;
    resource->present = 1;
    resource->level = level;
    // The field is a u8, so a count of 256 would be stored as 0 without this limit.
    resource->cosCount = static_cast<u8>(cos > 255 ? 255 : cos);
    resource->maskLength = static_cast<u8>((r.eax & 0x1F) + 1);
    resource->sharedMask = r.ebx;
    resource->cosTable = nullptr;
    resource->cpuidReported = 1;
}

// Walks the subleaves until one reports type 0, or until the record array is full. Each CPU fills
// its own info; sharing is still a CPU count at this point and becomes an instance id later in
// numberInstances.
void readCacheLevels(u32 leaf, CpuCacheInfo* info) {
    u32 count = 0;
    for (u32 sub = 0; sub < kCpuCacheLevelMax; ++sub) {
        CpuidRegs r;
        cpuid(leaf, sub, &r);
        u8 type = static_cast<u8>(r.eax & 0x1F);
        if (type == 0) break;
        CpuCacheLevel& c = info->levels[count++];
        c.type = type;
        c.level = static_cast<u8>((r.eax >> 5) & 7);
        // The field stores the count minus one, so sharing is at least 1. The AMD numbering relies
        // on that when it counts down.
        c.sharing = ((r.eax >> 14) & 0xFFF) + 1;
        c.inclusive = static_cast<u8>((r.edx >> 1) & 1);
        // Ways x partitions x line size is at most 2^32, times the sets at
        // most 2^64: saturate before that product can wrap.
        u64 line = static_cast<u64>((r.ebx >> 22) + 1) * (((r.ebx >> 12) & 0x3FF) + 1) * ((r.ebx & 0xFFF) + 1);
        u64 sets = static_cast<u64>(r.ecx) + 1;
        // Dividing first avoids the multiplication that could wrap. With 8 ways, 1 partition,
        // 64-byte lines and 64 sets, line is 512 and the size is 32768 bytes. A cache of 4 GiB or
        // more is stored as 0xFFFFFFFF.
        c.size = line > 0xFFFFFFFFull / sets ? 0xFFFFFFFFu : static_cast<u32>(line * sets);
    }
    // Insertion sort by level, then type: at most eight records.
    for (u32 i = 1; i < count; ++i) {
        // The record is copied out because the shifting below overwrites its place. The resulting
        // order puts L1 data before L1 instruction before L2, and the later passes use one index
        // for the same cache on different CPUs.
        CpuCacheLevel key = info->levels[i];
        u32 j = i;
        while (j > 0 && (info->levels[j - 1].level > key.level ||
                         (info->levels[j - 1].level == key.level && info->levels[j - 1].type > key.type))) {
            info->levels[j] = info->levels[j - 1];
            --j;
        }
        info->levels[j] = key;
    }
    info->levelCount = count;
}

// The boot CPU probes the non-architectural L3 mask MSRs once; the others
// wait for its result.
void probeNonArchCat(u32 localApicId) {
    // With no boot APIC id registered, whoever arrives first does the probing. catSetValue
    // therefore has to run before application processors detect their caches.
    bool boot = bootApicId == kNoApicId || localApicId == bootApicId;
    if (boot && __atomic_load_n(&nonArchCosCount, __ATOMIC_ACQUIRE) < 0) {
        // Counting ends at the first MSR that cannot be read, so the classes found are contiguous
        // from the base. The limit of 128 also keeps the count within the u8 cosCount.
        u32 count = 0;
        u64 value = 0;
        while (count < kCatNonArchCosMax && cpuReadMsrSafe(kMsrL3MaskBase + count, &value)) ++count;
        // Must be written before the count: the release store below publishes both, and a CPU that
        // sees a non-negative count then also sees this length.
        nonArchMaskLength = count > 0 ? catProbeMaskWidth(kMsrL3MaskBase) : 0;
        __atomic_store_n(&nonArchCosCount, static_cast<s32>(count), __ATOMIC_RELEASE);
        return;
    }
    // If the limit is reached the count is still negative, and detectCat records no L3 resource
    // for this CPU. A boot CPU that has already probed passes straight through.
    for (u32 spins = 0; spins < kPublishSpinLimit && __atomic_load_n(&nonArchCosCount, __ATOMIC_ACQUIRE) < 0; ++spins) {
        hwPause();
    }
}

// Index of the first cache level record of the given level and type in the
// first CPU's description (type 0: any); -1 when none.
s32 findLevelIndex(const CpuCacheInfo* info, u32 level, u32 type) {
    for (u32 j = 0; j < info->levelCount && j < kCpuCacheLevelMax; ++j) {
        if (info->levels[j].level == level && (type == 0 || info->levels[j].type == type)) return static_cast<s32>(j);
    }
    return -1;
}

// The result is an instance id only after numberInstances has replaced the sharing count. A CPU
// with fewer cache levels yields 0.
u32 instanceId(const CatCpuTable& table, u32 cpu, u32 levelIndex) {
    const CpuCacheInfo* info = table.cache(cpu);
    return levelIndex < info->levelCount ? info->levels[levelIndex].sharing : 0;
}

void countPackages(const CatCpuTable& table) {
    // Leaf 1 EBX bits 23:16 give the logical CPU ids per package. A value of 0 is treated as 1,
    // which makes each APIC id its own package.
    u32 perPackage = (cpuGetInfoRecord()[1].ebx >> 16) & 0xFF;
    u32 c = perPackage == 0 ? 1 : 1u << log2Ceil(perPackage);
    // Rounding up to a power of two gives the number of low id bits used inside a package. For 12
    // CPUs, c is 16, the shift is 4 and the mask is 0xF0, so ids 0x03 and 0x13 lie in different
    // packages.
    packageMask = static_cast<u8>(0xFFu << log2Ceil(c));
    u32 packages = 0;
    for (u32 i = 0; i < table.count; ++i) {
        u32 id = table.initialApicId(i) & packageMask;
        bool seen = false;
        // Compares with every earlier entry, so a package is counted once even if its CPUs are not
        // adjacent in the table.
        for (u32 k = 0; k < i && !seen; ++k) seen = (table.initialApicId(k) & packageMask) == id;
        if (!seen) ++packages;
    }
    logPrintNoScreen("Detected %u physical CPU%s\n", packages, packages > 1 ? "s" : "");
}

// Collects a long line in pieces so that it reaches the log in few calls.
class LineWriter {
public:
    void add(const char* text) {
        size_t n = strlen(text);
        // The comparison is >= so that one byte stays free for the terminating zero.
        if (used_ + n >= sizeof(buffer_)) flush();
        // Text too long for the buffer goes out directly. The flush above has already emitted what
        // came before, so the order is kept.
        if (n >= sizeof(buffer_)) {
            logPrintNoScreen("%s", text);
            return;
        }
        memcpy(buffer_ + used_, text, n);
        used_ += n;
        buffer_[used_] = 0;
    }
    void flush() {
        if (used_ == 0) return;
        logPrintNoScreen("%s", buffer_);
        used_ = 0;
        buffer_[0] = 0;
    }

private:
    char buffer_[128] = {};
    size_t used_ = 0;
};

const char kDashes[] = "--------------------------------";  // 32

void printSeparator(u32 cpus) {
    LineWriter line;
    // Four characters per CPU column plus four for the label column; the closing bar then matches
    // the five-character row label. Eight CPUs need 36 dashes, printed as 32 and 4.
    u32 dashes = 4 * (cpus + 1);
    char piece[40];
    while (dashes > 0) {
        u32 n = dashes > 32 ? 32 : dashes;
        if (dashes == n) {
            snprintf(piece, sizeof(piece), "%.*s|\n", static_cast<int>(n), kDashes);
        } else {
            snprintf(piece, sizeof(piece), "%.*s", static_cast<int>(n), kDashes);
        }
        line.add(piece);
        dashes -= n;
    }
    line.flush();
}

// Draws one column per CPU and one row per cache level of the first CPU. It needs numbered
// instances and a table in which CPUs sharing a cache are neighbours, because only adjacent
// entries are compared.
void catPrintTopology(const CatCpuTable& table) {
    const CpuCacheInfo* first = table.cache(0);
    logPrintNoScreen("Cache topology:\n");
    printSeparator(table.count);
    LineWriter line;
    char cell[24];
    line.add("CPU |");
    for (u32 i = 0; i < table.count; ++i) {
        snprintf(cell, sizeof(cell), "%3u|", i + 1);
        line.add(cell);
    }
    line.add("\n");
    line.flush();
    printSeparator(table.count);
    for (u32 j = 0; j < first->levelCount; ++j) {
        const CpuCacheLevel& level = first->levels[j];
        char type = level.type == kCacheTypeData ? 'd' : level.type == kCacheTypeInstruction ? 'i' : ' ';
        snprintf(cell, sizeof(cell), "L%d%c |", level.level, type);
        line.add(cell);
        for (u32 i = 0; i < table.count; ++i) {
            // The bar is left out between CPUs of the same instance, so they appear as one wide
            // cell. Ids 0, 0, 2, 2 give two cells of two CPUs each.
            bool boundary = i + 1 == table.count || instanceId(table, i, j) != instanceId(table, i + 1, j);
            line.add(boundary ? "   |" : "    ");
        }
        line.add(level.inclusive != 0 ? "  inclusive\n" : "\n");
        line.flush();
        printSeparator(table.count);
    }
}

// Counts L1 data cache instances, taking each as one core. An empty table or a first CPU without
// an L1 data record gives 0, meaning unknown.
u32 countCores(const CatCpuTable& table) {
    if (table.count == 0) return 0;
    s32 l1 = findLevelIndex(table.cache(0), 1, kCacheTypeData);
    if (l1 < 0) return 0;
    if (table.count == 1) return 1;
    u32 j = static_cast<u32>(l1);
    u32 cores = 1;
    for (u32 i = 1; i < table.count; ++i) {
        // A new core starts wherever the id differs from the previous entry: 0, 0, 2, 2 gives 2.
        // This depends on the table order keeping sharers together.
        if (instanceId(table, i, j) != instanceId(table, i - 1, j)) ++cores;
    }
    return cores;
}

u32 readSystemDword(const char* key) {
    // Starts at 0 so that a setting regReadDword does not fill in counts as off.
    u32 value = 0;
    regReadDword("/SYSTEM", key, &value);
    return value;
}

// Prints one block per cache instance for the given CAT slot. Resources found by probing MSRs
// rather than through CPUID appear only in development mode.
void printResource(u32 slot, bool development) {
    const CatCpuTable& table = cpuTable;
    const CatResource& head = table.cache(0)->cat[slot];
    if (head.cpuidReported == 0 && !development) return;
    s32 found = findLevelIndex(table.cache(0), head.level, 0);
    u32 instance = 0;
    u32 start = 0;
    for (u32 i = 0; i < table.count; ++i) {
        bool last = i + 1 == table.count;
        // Continues until the last CPU of an instance is reached, so the block can state its whole
        // CPU range.
        if (!last && found >= 0 &&
            instanceId(table, i, static_cast<u32>(found)) == instanceId(table, i + 1, static_cast<u32>(found))) {
            continue;
        }
        // Without a cache level record there are no instances to tell apart, so the whole table is
        // reported as one.
        if (!last && found < 0) continue;
        // The values come from the first CPU of the instance, while the heading takes the level
        // from the first CPU of the table.
        const CatResource& r = table.cache(start)->cat[slot];
        logPrintNoScreen("CAT supported on L%u Cache %u (CPUs %u - %u):\n", head.level, ++instance, start + 1, i + 1);
        logPrintNoScreen("    Max. Class of Service (COS): %u\n", r.cosCount);
        logPrintNoScreen("    Cache segments             : %u\n", r.maskLength);
        if (r.sharedMask != 0) {
            LineWriter line;
            char cell[16];
            line.add("    Shared cache segments      :");
            for (u32 b = 0; b < 32; ++b) {
                if ((r.sharedMask & (1u << b)) == 0) continue;
                snprintf(cell, sizeof(cell), " %u", b + 1);
                line.add(cell);
            }
            line.add("\n");
            line.flush();
        }
        start = i + 1;
    }
}

void catPrintGpuSettings() {
    // The count is 0 whenever the settings pointer is null, so the loop never dereferences a null
    // pointer.
    u32 count = catGetGpuSettingCount();
    const CatGpuSetting* settings = catGetGpuSettings();
    logPrintNoScreen("Supported GPU cache restriction settings:\n");
    for (u32 s = 0; s < count; ++s) {
        LineWriter line;
        char cell[32];
        snprintf(cell, sizeof(cell), "  %u: Cache segments: ", settings[s].setting);
        line.add(cell);
        for (u32 b = 0; b < 32; ++b) {
            // Segments are printed counting from 1: mask 0xC0 gives "7 8".
            if ((settings[s].mask & (1u << b)) == 0) continue;
            snprintf(cell, sizeof(cell), "%u ", b + 1);
            line.add(cell);
        }
        line.add("\n");
        line.flush();
    }
}

}  // namespace

// ---- the vendor implementations ----

bool CacheTopology::isSupported() const { return hasCacheLeaves(); }
const char* CacheTopology::unsupportedMessage() const { return kMsgTopologyUnsupported; }
void CacheTopology::probeGpuRestriction() const {}

bool CacheTopologyIntel::hasCacheLeaves() const { return maxStandardLeaf() > 3; }
u32 CacheTopologyIntel::cacheLeaf() const { return kCpuidLeafCacheParams; }

// Fills the slots in order, L3 first, so L2 lands in slot 0 when no L3 resource was found and in
// slot 1 otherwise. Centaur inherits this, but the MSR probing branch never applies there because
// isIntelModel demands the Intel vendor.
void CacheTopologyIntel::detectCat(u32 localApicId, CpuCacheInfo* info) const {
    u32 slot = 0;
    if (cpuHasL3Cat()) {
        readCpuidResource(kCpuidCatSubleafL3, 3, &info->cat[slot++]);
    } else if (isIntelModel(kNonArchCatModels, countOf(kNonArchCatModels))) {
        probeNonArchCat(localApicId);
        s32 count = __atomic_load_n(&nonArchCosCount, __ATOMIC_ACQUIRE);
        // Rejects a timed-out wait (-1), a probe that found no MSR (0) and a mask without width.
        // The slot then stays free for L2.
        if (count > 0 && nonArchMaskLength > 0) {
            CatResource& r = info->cat[slot++];
            r.present = 1;
            r.level = 3;
            r.cosCount = static_cast<u8>(count);
            r.maskLength = static_cast<u8>(nonArchMaskLength);
            r.sharedMask = 0;
            r.cosTable = nullptr;
            r.cpuidReported = 0;
        }
    }
    if (cpuHasL2Cat()) {
        readCpuidResource(kCpuidCatSubleafL2, 2, &info->cat[slot]);
        if (slot == 1) {
            // Bits needed to number the L3 classes: 16 classes take 4 bits, 12 also take 4. It
            // stays 0 unless both resources exist.
            info->l3CosBits = static_cast<u8>(log2Ceil(info->cat[0].cosCount));
            info->cat[1].sharedMask = 0;
        }
    }
}

void CacheTopologyIntel::probeGpuRestriction() const {
    if (!isIntelModel(kGpuRestrictionModels, countOf(kGpuRestrictionModels))) return;
    // Results are gathered locally and copied only after the last MSR succeeds. An early return
    // leaves gpuProbed false, and catGetGpuSettings falls back to the built-in table.
    CatGpuSetting probed[kCatGpuSettingCount];
    u32 width = 0;
    for (u32 i = 0; i < kCatGpuSettingCount; ++i) {
        u32 msr = kMsrGpuRestrictionBase + i;
        u64 value = 0;
        if (!cpuReadMsrSafe(msr, &value)) return;
        // Writing back the value just read tests that the MSR accepts writes without asking for a
        // different setting.
        if (!cpuWriteMsrSafe(msr, static_cast<u32>(value), static_cast<u32>(value >> 32))) return;
        if (i == 0) {
            // The width is measured on the first MSR and reused for the others. The measurement
            // leaves that register widened, which is why setting 0 is recorded with the full mask
            // instead of the value read.
            width = catProbeMaskWidth(msr);
            probed[i] = CatGpuSetting{width, 0, fullMask(width)};
        } else {
            probed[i] = CatGpuSetting{width, i, static_cast<u32>(value)};
        }
    }
    memcpy(gpuSettings, probed, sizeof(gpuSettings));
    gpuProbed = true;
}

// Turns the sharing count into an id by clearing the APIC id bits that vary inside the instance.
// It must run once per level, since a second run would take the id for a count.
void CacheTopologyIntel::numberInstances(const CatCpuTable& table, u32 levelIndex) const {
    for (u32 i = 0; i < table.count; ++i) {
        CpuCacheInfo* info = table.cache(i);
        if (levelIndex >= info->levelCount) continue;
        u32 k = log2Ceil(info->levels[levelIndex].sharing);
        u32 low = k >= 32 ? 0xFFFFFFFFu : (1u << k) - 1;
        // With 2 sharers k is 1, so APIC ids 4 and 5 both get id 4. A count of 6 is rounded up to
        // 8 ids.
        info->levels[levelIndex].sharing = table.initialApicId(i) & ~low;
    }
}

// Requires the exact signature as well as leaf 4; another Centaur processor gets the unsupported
// message instead of a topology.
bool CacheTopologyCentaur::isSupported() const {
    return (cpuGetInfoRecord()[1].eax & kSignatureMask) == kCentaurSignature && hasCacheLeaves();
}
// Overrides the Intel probe so that no GPU restriction MSR is touched.
void CacheTopologyCentaur::probeGpuRestriction() const {}

// Leaf 0x8000001D is defined only with the topology extensions.
bool CacheTopologyAmd::hasCacheLeaves() const {
    return maxExtendedLeaf() >= kCpuidLeafAmdCacheParams &&
           (cpuGetFeatureRecord()[1].ecx & kCpuidExt1EcxTopologyExtensions) != 0;
}
u32 CacheTopologyAmd::cacheLeaf() const { return kCpuidLeafAmdCacheParams; }

void CacheTopologyAmd::detectCat(u32, CpuCacheInfo* info) const {
    if (cpuHasL3Cat()) readCpuidResource(kCpuidCatSubleafL3, 3, &info->cat[0]);
}

// Numbers instances from 1 by cutting the table into runs as long as the sharing count. APIC ids
// are not consulted, so CPUs sharing a cache must be adjacent: four CPUs with a count of 2 become
// 1, 1, 2, 2.
void CacheTopologyAmd::numberInstances(const CatCpuTable& table, u32 levelIndex) const {
    u32 next = 0;
    u32 remaining = 0;
    for (u32 i = 0; i < table.count; ++i) {
        CpuCacheInfo* info = table.cache(i);
        if (levelIndex >= info->levelCount) continue;
        if (remaining == 0) {
            ++next;
            // Read from the first CPU of the run before the next assignment replaces the count by
            // the id.
            remaining = info->levels[levelIndex].sharing;
        }
        info->levels[levelIndex].sharing = next;
        --remaining;
    }
}

// Being false, this stops cpuDetectCaches from querying the placeholder leaf 0, and it makes the
// inherited isSupported false as well.
bool CacheTopologyUnknown::hasCacheLeaves() const { return false; }
const char* CacheTopologyUnknown::unsupportedMessage() const { return kMsgCacheInfoUnsupported; }
u32 CacheTopologyUnknown::cacheLeaf() const { return 0; }
void CacheTopologyUnknown::detectCat(u32, CpuCacheInfo*) const {}
void CacheTopologyUnknown::numberInstances(const CatCpuTable&, u32) const {}

const CacheTopology& cacheTopologyFor(u32 vendor) {
    switch (vendor) {
    case kCpuVendorIntel: return intelTopology;
    case kCpuVendorCentaur: return centaurTopology;
    case kCpuVendorAmd: return amdTopology;
    default: return unknownTopology;
    }
}

// ---- detection ----

u32 log2Ceil(u32 value) {
    // Finds the smallest k with 2^k >= value: 12 gives 4, 16 gives 4, and both 0 and 1 give 0.
    // Values above 2^31 give 32, so callers must not shift a u32 by the result unchecked.
    u32 k = 0;
    while (k < 32 && (1u << k) < value) ++k;
    return k;
}

// Measures the mask by setting one more bit at a time until the MSR refuses it or does not keep
// it. This changes the register: accepted bits stay set. An MSR that cannot be read gives 0.
u32 catProbeMaskWidth(u32 msr) {
    u64 value = 0;
    if (!cpuReadMsrSafe(msr, &value)) return 0;
    u32 width = 0;
    // Masks are 32-bit: only the low half counts.
    for (u32 b = 0; b < 32; ++b) {
        // Starts above the highest bit already set, since those segments are known to exist. From
        // 0xFF the width begins at 8; if 0xFFF is kept and 0x1FFF is refused, the result is 12.
        if ((value >> b) & 1) width = b + 1;
    }
    while (width <= 31) {
        u64 wider = value | (1ull << width);
        if (!cpuWriteMsrSafe(msr, static_cast<u32>(wider), static_cast<u32>(wider >> 32))) break;
        // A register that takes the write without keeping it (emulators
        // answer unknown MSRs that way) has no such segment either.
        u64 kept = 0;
        if (!cpuReadMsrSafe(msr, &kept) || kept != wider) break;
        value = wider;
        ++width;
    }
    return width;
}

void cpuDetectCaches(u32 localApicId, CpuCacheInfo* info) {
    // Zeroing marks both CAT slots as absent and leaves levelCount at 0, which is the result when
    // nothing is detected.
    memset(info, 0, sizeof(*info));
    const CacheTopology& topology = cacheTopologyFor(cpuGetVendor());
    // Without the cache leaves CPUID would answer from its highest leaf.
    if (topology.hasCacheLeaves()) readCacheLevels(topology.cacheLeaf(), info);
    topology.detectCat(localApicId, info);
}

u32 cpuDetectTopologyTable(const CatCpuTable& table) {
    // Stored before the support check, so CAT queries still work on a processor whose topology
    // cannot be derived.
    cpuTable = table;
    u32 vendor = cpuGetVendor();
    const CacheTopology& topology = cacheTopologyFor(vendor);
    if (!topology.isSupported()) {
        logPrintNoScreen("%s", topology.unsupportedMessage());
        return 0;
    }
    if (table.count == 0) return 0;
    topology.probeGpuRestriction();
    countPackages(table);
    u32 levels = table.cache(0)->levelCount;
    // Numbering has to come before printing and core counting, as both compare instance ids.
    // Running detection again on the same entries would need fresh sharing counts.
    for (u32 j = 0; j < levels && j < kCpuCacheLevelMax; ++j) topology.numberInstances(table, j);
    catPrintTopology(table);
    return countCores(table);
}

// ---- queries ----

bool catIsSupported() {
    // The first CPU stands for the whole system here. Before a table is stored the answer is no.
    if (cpuTable.count == 0) return false;
    const CpuCacheInfo* first = cpuTable.cache(0);
    return first->cat[0].present != 0 || first->cat[1].present != 0;
}

// Walks the table in order and counts the points where the instance id changes. The pointer
// returned refers to the table entry itself, so writes through it change that CPU's description.
CatResource* catFindResource(u32 level, u32 instance, u32* levelIndex) {
    if (cpuTable.count == 0) return nullptr;
    s32 found = findLevelIndex(cpuTable.cache(0), level, 0);
    if (found < 0) return nullptr;
    u32 j = static_cast<u32>(found);
    u32 n = 0;
    for (u32 i = 0; i < cpuTable.count; ++i) {
        if (i > 0 && instanceId(cpuTable, i, j) == instanceId(cpuTable, i - 1, j)) continue;
        // Counts an instance each time one begins. With ids 0, 0, 2, 2 and instance 1, CPU index 0
        // is passed over and index 2 is chosen.
        if (n++ != instance) continue;
        CpuCacheInfo* info = cpuTable.cache(i);
        if (levelIndex != nullptr) *levelIndex = j;
        // The slot of that level; else slot 0, which the caller checks.
        for (u32 s = 0; s < kCatSlotCount; ++s) {
            if (info->cat[s].present != 0 && info->cat[s].level == level) return &info->cat[s];
        }
        return &info->cat[0];
    }
    return nullptr;
}

// True if either the restriction MSRs were probed successfully or the graphics part has reported
// sharing.
bool catGpuSharesLlc() { return gpuProbed || integratedGpuSharesLlc; }
void catSetValue(u32 apicId) { bootApicId = apicId; }
bool cpuTopoFlagBit0() { return (configMode & kCatModeCpuPartitioning) != 0; }
bool catIsConfigured() { return configMode != 0; }

void catReport() {
    bool development = readSystemDword("development_mode") != 0;
    bool l3First = false;
    if (catIsSupported()) {
        const CpuCacheInfo* first = cpuTable.cache(0);
        // Slot 1 holds L2 when both resources exist, so L2 is printed before L3.
        if (first->cat[1].present != 0) printResource(1, development);
        if (first->cat[0].present != 0) printResource(0, development);
        l3First = first->cat[0].present != 0 && first->cat[0].level == 3;
    }
    bool nonArch = readSystemDword("nonarch_CAT") != 0;
    // Slot 0 must be L3, because the GPU settings describe L3 segments. Both registry switches are
    // needed too.
    bool withGpu = catGpuSharesLlc() && l3First && nonArch && development;
    if (withGpu) catPrintGpuSettings();
    // Runs even when no CAT resource was found, provided a printer has been registered.
    if (allocationPrinter != nullptr) allocationPrinter(withGpu);
}

// ---- state shared with cache segment assignment ----

const CatCpuTable& catGetCpuTable() { return cpuTable; }
u32 catGetBootApicId() { return bootApicId; }
u8 catGetPackageMask() { return packageMask; }
void catSetMode(u8 mode) { configMode = mode; }
u8 catGetMode() { return configMode; }
void catSetIntegratedGpuSharesLlc(bool shares) { integratedGpuSharesLlc = shares; }

const CatGpuSetting* catGpuSettingsTable(u32 maskWidth) {
    for (const auto& row : kGpuSettingsTable) {
        if (row[0].maskWidth == maskWidth) return row;
    }
    return nullptr;
}

// Probed settings, else the built-in ones of the first CPU's L3 mask width.
const CatGpuSetting* catGetGpuSettings() {
    if (gpuProbed) return gpuSettings;
    if (cpuTable.count == 0) return nullptr;
    const CatResource& l3 = cpuTable.cache(0)->cat[0];
    // Slot 0 may hold L2 on a processor without L3 CAT, and its width must not select a row of L3
    // settings.
    if (l3.present == 0 || l3.level != 3) return nullptr;
    return catGpuSettingsTable(l3.maskLength);
}
u32 catGetGpuSettingCount() { return catGetGpuSettings() != nullptr ? kCatGpuSettingCount : 0; }
bool catGpuRestrictionProbed() { return gpuProbed; }
s32 catGetGpuSelectedSetting() { return gpuSelected; }
void catSetGpuSelectedSetting(s32 setting) { gpuSelected = setting; }
u32 catGetGpuRestrictionMask() { return gpuRestrictionMask; }
void catSetGpuRestrictionMask(u32 mask) { gpuRestrictionMask = mask; }
void catSetAllocationPrinter(void (*printer)(bool withGpu)) { allocationPrinter = printer; }

// Restores the initial values, including the negative count that makes the next detection probe
// the MSRs again. The stores are not atomic, so no CPU may be detecting caches meanwhile.
void catResetForTest() {
    bootApicId = kNoApicId;
    nonArchCosCount = -1;
    nonArchMaskLength = 0;
    packageMask = 0;
    memset(gpuSettings, 0, sizeof(gpuSettings));
    gpuProbed = false;
    gpuSelected = -1;
    gpuRestrictionMask = 0;
    integratedGpuSharesLlc = false;
    configMode = 0;
    cpuTable = CatCpuTable{nullptr, 0, 0, 0, 0};
    allocationPrinter = nullptr;
}
