// Cache segment assignment, the plan: the keys of the configuration checked
// against the cache topology, one segment mask per OS and cache instance and
// a class of service for every logical CPU.
#include "resources/cache_segments.h"

#include "config/registry.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "kernel/stop.h"

namespace {

// These location values go to errSet beside the error code. The three error codes cover many
// different stops, so the location is what tells two stops with the same code apart; a new stop
// needs a value of its own.
constexpr u32 kLocWorkArea = 0x0419A001;
constexpr u32 kLocNoResource = 0x0419A002;
constexpr u32 kLocNotReported = 0x0419A003;
constexpr u32 kLocListZero = 0x0419A004;
constexpr u32 kLocListGap = 0x0419A005;
constexpr u32 kLocListRange = 0x0419A006;
constexpr u32 kLocNoDefaultBlock = 0x0419A007;
constexpr u32 kLocGpuSetting = 0x0419A008;
constexpr u32 kLocNoCat = 0x0419A009;
constexpr u32 kLocCosExhausted = 0x0419A00A;
constexpr u32 kLocHolderMissing = 0x0419A00B;
constexpr u32 kLocCosAlloc = 0x0419A00C;
constexpr u32 kLocPlanAlloc = 0x0419A00D;
constexpr u32 kLocEmptySlot = 0x0419A00E;

constexpr s32 kNone = -1;
// Room for the longest key: nine characters of prefix, up to ten digits, nine of suffix and the
// terminator make 29.
constexpr u32 kKeySize = 32;
// "/OS/" and the terminator leave seven digits for the OS number, which buildWorkArea keeps below
// kPartitionSections.
constexpr u32 kPathSize = 12;
constexpr u32 kByteValues = 256;

const char kMsgCheckConfig[] = "Please check the configuration file.\n";
const char kMsgCheckConfigNoStop[] = "Please check the configuration file\n";
const char kMsgFailedConfigure[] = "Failed to configure caches.\n";

// One per logical CPU in table order.
struct CpuRecord {
    s32 os;  // index of its OS entry, kNone
    s32 l2;  // L2 instance number, kNone
    s32 l3;  // L3 instance number, kNone
};

// One per OS in list order.
struct OsEntry {
    u32 osNumber;
    // 0 means no share was given, which percentRemainder relies on; readPercent therefore refuses
    // an explicit 0.
    u32 percent;
    CatSlot* l2;  // one per L2 instance
    CatSlot* l3;  // one per L3 instance
    // Set for an OS that is not virtualized; splitSegments passes over such OSes when it picks a
    // holder for the shared segments.
    u8 privileged;
    // Set by percentRemainder on the OSes that share one block; collectMembers then counts them as
    // a single member.
    u8 defaultShare;
};

// The zeroed work area of one configuration.
struct WorkArea {
    // The one pointer that owns storage. The CPU records, OS entries and slots all point into this
    // block, so none of them may be freed separately or used after releaseWorkArea.
    void* memory;
    CpuRecord* cpus;
    u32 cpuCount;
    OsEntry* oses;
    u32 osCount;
    u32 l2Count;
    u32 l3Count;
    s32 l2Index;  // cache level record index of L2 and L3, kNone
    s32 l3Index;
};

// Header placed in front of a COS table so that the tables can be chained and freed later. The
// resource's cosTable points just behind it and must not be passed to free itself.
struct CosTableBlock {
    CosTableBlock* next;
};

WorkArea work = {};
// Collects a kCatMode bit for each kind of key met so far. The key readers test it to refuse
// combinations, so it has to be cleared before a new configuration starts.
u8 configMode = 0;
// Becomes true only after assignClasses has run to its end; until then catApplyForCpu and
// catApplyOnCpu return without writing an MSR.
bool catActive = false;
CatPlanRecord* plan = nullptr;
u32 planCount = 0;
u32 planCapacity = 0;
CosTableBlock* cosTables = nullptr;
u8 (*gpuOwnerSource)() = nullptr;

// Shifting the lowest set bit down to bit 0 turns a single run into 2^n - 1, which shares no bit
// with its successor. 0x0C becomes 3, and 3 & 4 is 0, so it is contiguous; 0x0A becomes 5, and 5 &
// 6 is 4, so it is not. Zero is turned away first because catLowestBit would return 32, an
// undefined shift width.
bool isContiguous(u32 v) {
    if (v == 0) return false;
    u32 shifted = v >> catLowestBit(v);
    return (shifted & (shifted + 1)) == 0;
}

// Code 0 stops without recording an error, for the cases where the printed message already says
// everything.
[[noreturn]] void stopWith(u32 code, u32 location, u32 d1 = 0, u32 d2 = 0) {
    if (code != 0) errSet(code, location, d1, d2, 0, 0, ERR_RETURN_ADDRESS());
    sysStopCpu();
}

[[noreturn]] void failAllocation(u32 location, u32 size) {
    logPrint(0, "Failed to allocate cache.\n");
    stopWith(kErrCatResources, location, size);
}

const CatCpuTable& table() { return catGetCpuTable(); }

// Returns 0 for a level that does not exist, so all CPUs then compare as sharing one instance and
// assignClasses sees a single run per package.
u32 instanceId(u32 cpu, s32 levelIndex) {
    if (levelIndex < 0) return 0;
    const CpuCacheInfo* info = table().cache(cpu);
    u32 j = static_cast<u32>(levelIndex);
    return j < info->levelCount && j < kCpuCacheLevelMax ? info->levels[j].sharing : 0;
}

u32 levelSize(u32 cpu, s32 levelIndex) {
    if (levelIndex < 0) return 0;
    const CpuCacheInfo* info = table().cache(cpu);
    u32 j = static_cast<u32>(levelIndex);
    return j < info->levelCount && j < kCpuCacheLevelMax ? info->levels[j].size : 0;
}

u32 packageOf(u32 cpu) { return table().initialApicId(cpu) & catGetPackageMask(); }

// The last cache level is L3 (then L2 is the one before it) or L2.
void findLevels(s32* l2Index, s32* l3Index) {
    *l2Index = kNone;
    *l3Index = kNone;
    // Only the first CPU is examined, and the record indexes found there are used for every other
    // CPU. instanceId and levelSize still check them against the level count of the CPU at hand.
    if (table().count == 0) return;
    const CpuCacheInfo* first = table().cache(0);
    u32 count = first->levelCount < kCpuCacheLevelMax ? first->levelCount : kCpuCacheLevelMax;
    if (count == 0) return;
    u32 last = count - 1;
    if (first->levels[last].level == 3) {
        *l3Index = static_cast<s32>(last);
        if (last > 0 && first->levels[last - 1].level == 2) *l2Index = static_cast<s32>(last - 1);
    } else if (first->levels[last].level == 2) {
        *l2Index = static_cast<s32>(last);
    }
}

// Instance numbers count, from 0, the changes of the instance id.
s32 instanceNumber(u32 cpu, s32 levelIndex, s32 previous) {
    // Needs CPUs that share a cache to be neighbours in the table, and the caller to hand back the
    // previous result while walking from CPU 0. Ids 0, 0, 2, 2 give instances 0, 0, 1, 1; an id
    // that came back later would count as a new instance.
    if (levelIndex < 0) return kNone;
    if (cpu == 0) return 0;
    return instanceId(cpu, levelIndex) != instanceId(cpu - 1, levelIndex) ? previous + 1 : previous;
}

s32 entryOfOs(u32 osNumber) {
    for (u32 e = 0; e < work.osCount; ++e) {
        if (work.oses[e].osNumber == osNumber) return static_cast<s32>(e);
    }
    return kNone;
}

// The configured OS of a CPU table position.
const PartitionOs* osOfPosition(u32 cpu) {
    if (cpu >= partitionCpuCount()) return nullptr;
    const CpuTableEntry& entry = partitionCpuTable()[cpu];
    if (entry.used == 0) return nullptr;
    // The first link with an OS number in range wins, so a CPU linked to several OSes is counted
    // for one of them.
    for (const OsCpuLink* l = entry.links; l != nullptr; l = l->next) {
        if (l->os != nullptr && l->os->osNumber < kPartitionSections) return l->os;
    }
    return nullptr;
}

void releaseWorkArea() {
    free(work.memory);
    work = WorkArea{};
}

// Works in two passes over the same lists: the first counts CPUs, OSes and cache instances to size
// one allocation, the second carves it up and fills it. Both passes must apply the same filters,
// or the entries would run past the block.
void buildWorkArea() {
    releaseWorkArea();
    // The topology table and the partition table are indexed by the same position, so the shorter
    // one sets the limit.
    u32 cpus = table().count < partitionCpuCount() ? table().count : partitionCpuCount();
    u32 oses = 0;
    for (const PartitionOs* os = partitionOsList(); os != nullptr; os = os->nextOs) {
        if (os->osNumber < kPartitionSections) ++oses;
    }
    s32 l2Index, l3Index;
    findLevels(&l2Index, &l3Index);
    u32 l2Count = 0, l3Count = 0;
    s32 l2 = kNone, l3 = kNone;
    for (u32 i = 0; i < cpus; ++i) {
        l2 = instanceNumber(i, l2Index, l2);
        l3 = instanceNumber(i, l3Index, l3);
    }
    if (cpus > 0) {
        l2Count = l2Index >= 0 ? static_cast<u32>(l2) + 1 : 0;
        l3Count = l3Index >= 0 ? static_cast<u32>(l3) + 1 : 0;
    }
    // The block holds the CPU records, then the OS entries, then the slots. Two OSes with four L2
    // instances and one L3 instance need 2 * (4 + 1) = 10 slots.
    u32 size = cpus * static_cast<u32>(sizeof(CpuRecord)) + oses * static_cast<u32>(sizeof(OsEntry)) +
               oses * (l2Count + l3Count) * static_cast<u32>(sizeof(CatSlot));
    // The zero fill carries meaning: percent 0 is "not given" and mask 0 is "nothing assigned".
    // Asking for at least one byte keeps a null result unambiguous as a failure.
    void* memory = calloc(1, size != 0 ? size : 1);
    if (memory == nullptr) {
        logPrint(0, "%s", kMsgFailedConfigure);
        stopWith(kErrCatResources, kLocWorkArea, size);
    }
    work.memory = memory;
    u8* at = static_cast<u8*>(memory);
    work.cpus = reinterpret_cast<CpuRecord*>(at);
    at += cpus * sizeof(CpuRecord);
    work.oses = reinterpret_cast<OsEntry*>(at);
    at += oses * sizeof(OsEntry);
    work.cpuCount = cpus;
    work.osCount = oses;
    work.l2Count = l2Count;
    work.l3Count = l3Count;
    work.l2Index = l2Index;
    work.l3Index = l3Index;

    u32 e = 0;
    for (const PartitionOs* os = partitionOsList(); os != nullptr; os = os->nextOs) {
        // Must match the filter of the counting loop above, because the number of entries reserved
        // came from there.
        if (os->osNumber >= kPartitionSections) continue;
        OsEntry& entry = work.oses[e++];
        entry.osNumber = os->osNumber;
        entry.privileged = os->virtualized == 0 ? 1 : 0;
        // Each OS's slots are consecutive: its L2 instances, then its L3 ones.
        entry.l2 = reinterpret_cast<CatSlot*>(at);
        at += l2Count * sizeof(CatSlot);
        entry.l3 = reinterpret_cast<CatSlot*>(at);
        at += l3Count * sizeof(CatSlot);
    }
    l2 = kNone;
    l3 = kNone;
    for (u32 i = 0; i < cpus; ++i) {
        l2 = instanceNumber(i, l2Index, l2);
        l3 = instanceNumber(i, l3Index, l3);
        const PartitionOs* os = osOfPosition(i);
        // This runs after the OS entries are filled, since entryOfOs searches them. A CPU without
        // an OS keeps kNone and is skipped when classes are handed out.
        work.cpus[i] = CpuRecord{os != nullptr ? entryOfOs(os->osNumber) : kNone, l2, l3};
    }
}

// ---- plan records ----

void addPlan(u32 kind, u32 a, u32 b, u32 c, u32 d) {
    // The array grows by doubling (16, 32, 64 and so on), starting from a null pointer that
    // realloc treats as a fresh allocation. Growing may move the records, so a pointer from
    // catGetPlan does not survive another addPlan.
    if (planCount == planCapacity) {
        u32 capacity = planCapacity == 0 ? 16 : planCapacity * 2;
        void* grown = realloc(plan, capacity * sizeof(CatPlanRecord));
        if (grown == nullptr) failAllocation(kLocPlanAlloc, capacity);
        plan = static_cast<CatPlanRecord*>(grown);
        planCapacity = capacity;
    }
    plan[planCount++] = CatPlanRecord{kind, {a, b, c, d}};
}

void releasePlan() {
    free(plan);
    plan = nullptr;
    planCount = 0;
    planCapacity = 0;
}

// ---- reading the keys ----

void sectionPath(u32 osNumber, char* path) { snprintf(path, kPathSize, "/OS/%u", osNumber); }

const char* levelPrefix(u32 level) { return level == 2 ? kCatKeyL2Prefix : kCatKeyL3Prefix; }

// Any level other than 2 is taken as L3. The result is null past the number of instances found;
// loops that stay below that number use it without a check.
CatSlot* slotOf(OsEntry& entry, u32 level, u32 instance) {
    if (level == 2) return instance < work.l2Count ? &entry.l2[instance] : nullptr;
    return instance < work.l3Count ? &entry.l3[instance] : nullptr;
}

void readPercent(OsEntry& entry, const char* path, u32* remaining) {
    u32 value = 0;
    // Without the key the entry keeps what it has: 0, or its share from the even split.
    if (regReadDword(path, kCatKeyPercent, &value) == 0) return;
    // Percent keys exclude both CPU partitioning and segment lists. The mode bits outlast a single
    // OS, so a list in one OS section and a percent in a later one meet here; the opposite order
    // is caught in readSegmentList.
    if ((configMode & (kCatModeCpuPartitioning | kCatModeExplicit)) != 0) {
        logPrint(0, "Cache segments percent assignment is not compatible with '%s' key.\n",
                 (configMode & kCatModeCpuPartitioning) != 0 ? kCatKeyCpuPartitioning : "L2_cache_x_segments");
        logPrint(0, "%s", kMsgCheckConfigNoStop);
        stopWith(0, 0);
    }
    configMode |= kCatModePercent;
    if (value < 1 || value > kCatPercentTotal) {
        logPrint(0, "%s/%s=%u value exceeding acceptable range [1..100]\n", path, kCatKeyPercent, value);
        stopWith(0, 0);
    }
    // The remaining share is carried from OS to OS. After 60 there are 40 left, so a following 50
    // stops here, while a following 40 brings the remainder to 0.
    if (value > *remaining) {
        logPrint(0, "%s/%s=%u configration error: the total sum may not exceed 100\n", path, kCatKeyPercent, value);
        stopWith(0, 0);
    }
    *remaining -= value;
    entry.percent = value;
}

// Instances are numbered from 1 in the keys but from 0 in the code. A key with number 0 therefore
// matches nothing, and the user gets a hint instead of a stop.
void ignoreInstanceZero(const char* path, u32 level) {
    char key[kKeySize];
    snprintf(key, sizeof(key), "%s0%s", levelPrefix(level), kCatKeySuffix);
    if (!regExists(path, key)) return;
    logPrint(3, "Key \"%s\" in section [%s] is ignored.\n", key, path);
    logPrint(3, "Please use \"%s%u%s\"\n", levelPrefix(level), 1u, kCatKeySuffix);
}

[[noreturn]] void listError(u32 location, u32 value) { stopWith(kErrCatConfig, location, value); }

// `L2_cache_k_segments` / `L3_cache_k_segments` of one OS and instance.
void readSegmentList(OsEntry& entry, const char* path, u32 level, u32 instance) {
    char key[kKeySize];
    snprintf(key, sizeof(key), "%s%u%s", levelPrefix(level), instance + 1, kCatKeySuffix);
    u32 type = 0, length = 0;
    // Returns before the mode is touched, so an absent key does not switch the configuration to
    // explicit mode.
    if (!regGetValueInfo(path, key, &type, &length)) return;
    if ((configMode & (kCatModeCpuPartitioning | kCatModePercent)) != 0) {
        logPrint(0, "Cache assignment is not compatible with '%s' key.\n",
                 (configMode & kCatModeCpuPartitioning) != 0 ? kCatKeyCpuPartitioning : kCatKeyPercent);
        logPrint(0, "%s", kMsgCheckConfigNoStop);
        stopWith(0, 0);
    }
    configMode |= kCatModeExplicit;
    CatResource* resource = catFindResource(level, instance, nullptr);
    if (resource == nullptr) {
        logPrint(0, "%s", kMsgFailedConfigure);
        stopWith(kErrCatResources, kLocNoResource, level, instance);
    }
    if (resource->present == 0 || resource->level != level) {
        logPrint(0, "Cache allocation configured, but not reported by CPUID: %s\n", key);
        logPrint(0, "%s", kMsgCheckConfig);
        stopWith(kErrCatConfig, kLocNotReported, level, instance);
    }
    const u8* values = static_cast<const u8*>(regGetValueData(path, key));
    // A value of another type or without data leaves the slot empty, for completeExplicitSlots to
    // fill. The length check also guarantees that the code below meets at least one value, so that
    // first and previous are set before they are used.
    if (type != kRegTypeBinary || values == nullptr || length == 0) return;

    // Byte values: a count per value sorts the list without a copy.
    u32 seen[kByteValues] = {};
    // The order of the bytes in the key does not matter: 3, 1, 2 and 1, 2, 3 leave the same
    // counts.
    for (u32 i = 0; i < length; ++i) ++seen[values[i]];
    u32 osNumber = entry.osNumber;
    if (seen[0] != 0) {
        logPrint(0,
                 level == 2 ? "'0' in '%s' for OS%u is not a valid cache segment number.\n"
                            : "'0' in '%s' for OS%u is no valid cache segment number.\n",
                 key, osNumber);
        listError(kLocListZero, osNumber);
    }
    s32 previous = kNone;
    u32 first = 0;
    for (u32 v = 1; v < kByteValues; ++v) {
        // Running once per occurrence makes duplicates fail as well: for 2, 2 the second pass
        // compares 2 with 2 + 1 and stops. This is what allows the list length to serve as the
        // segment count further down.
        for (u32 n = 0; n < seen[v]; ++n) {
            if (previous == kNone) {
                first = v;
            } else if (v != static_cast<u32>(previous) + 1) {
                logPrint(0, "Values %u and %u of '%s' for OS%u are not continuous.\n", static_cast<u32>(previous), v,
                         key, osNumber);
                listError(kLocListGap, osNumber);
            }
            previous = static_cast<s32>(v);
        }
    }
    u32 segments = resource->maskLength;
    // Contiguous: the values run from first to previous.
    if (static_cast<u32>(previous) > segments) {
        // Picks the lowest value that is out of range for the message. With 11 segments, the list
        // 10, 11, 12 reports 12, and the list 13, 14 reports 13.
        u32 over = first > segments ? first : segments + 1;
        logPrint(0,
                 level == 2 ? "Value %u of '%s' for OS%u is greater than total number of cache segments (max. %u).\n"
                            : "Value %u of '%s' for OS%u is greater than supported cache segments (max. %u).\n",
                 over, key, osNumber, segments);
        listError(kLocListRange, osNumber);
    }
    CatSlot* slot = slotOf(entry, level, instance);
    if (slot == nullptr) return;
    // With gaps, zeros and duplicates refused, the length is the width of the run. The values 3,
    // 4, 5 give first 3 and count 3, so the slot starts at bit 2 with mask 0x1C.
    u32 count = length;
    *slot = CatSlot{catFullMask(count) << (first - 1), first - 1, count};
}

// ---- percent modes ----

void percentRemainder(u32 remaining) {
    // Has to run after the keys of all OSes are read, since only then are the remainder and the
    // number of OSes without a share final.
    u32 without = 0;
    for (u32 e = 0; e < work.osCount; ++e) {
        if (work.oses[e].percent == 0) ++without;
    }
    // With the full 100 percent given away, an OS without a share would be left with no segments,
    // which is a configuration error.
    if (remaining == 0) {
        if (without == 0) return;
        logPrint(0, "Configuration error: %d OS%s 0 percent assigned.\n", static_cast<int>(without),
                 without == 1 ? " has" : "es have");
        stopWith(0, 0);
    }
    if (without == 0) {
        logPrint(3, "%d%% of cache segments were not used.\n", static_cast<int>(remaining));
        return;
    }
    // The OSes without a percent share one block of what is left.
    char line[kLogLineSize];
    int used = snprintf(line, sizeof(line), "Assigning %d%% of cache segments to: ", static_cast<int>(remaining));
    for (u32 e = 0; e < work.osCount; ++e) {
        OsEntry& entry = work.oses[e];
        if (entry.percent != 0) continue;
        // Each of these OSes gets the whole remainder rather than a part of it, because they use
        // one block together. With 40 left and two such OSes, both entries say 40 and the group
        // enters the split once, with 40.
        entry.percent = remaining;
        entry.defaultShare = 1;
        char piece[16];
        int n = snprintf(piece, sizeof(piece), "OS %d ", static_cast<int>(entry.osNumber));
        // Keeps room for the piece, the final newline and the terminator. A full line is logged
        // without a newline, so that the text continues in the next call.
        if (used + n + 2 >= static_cast<int>(sizeof(line))) {
            logPrintNoScreen("%s", line);
            used = 0;
            line[0] = 0;
        }
        memcpy(line + used, piece, static_cast<size_t>(n) + 1);
        used += n;
    }
    logPrintNoScreen("%s\n", line);
}

// What a split works on: the OS entries of one cache instance.
struct Split {
    u32 members[kPartitionSections];  // OS entry indexes; a default-share group counts once, last
    u32 count;
    CatSlot blocks[kPartitionSections];
    u32 segments;
    u32 shared;
    s32 holder;      // member index, kNone
    u32 holderMask;  // segments the holder shares with other hardware
};

u32 memberPercent(const Split& s, u32 m) { return work.oses[s.members[m]].percent; }

// The holder's mask: the GPU part of the given holder joined with the
// segments other hardware uses.
u32 holderMask(const Split& s, u32 d, bool holderGiven) {
    // The GPU part is worked out just for a holder that came from gpuHolder, and while no setting
    // is selected. A nonzero setting from the configuration thus takes precedence, and the choice
    // made for one cache instance is not replaced at the next.
    u32 r = 0;
    if (holderGiven && catGetGpuSelectedSetting() < 0) {
        if (catGpuRestrictionProbed()) {
            // Takes the holder's d segments from the bottom, or from the top if other hardware
            // shares segments that leave out bit 0. With 12 segments, d = 3 and shared 0xC00, 7 <<
            // 9 gives 0xE00, which covers the shared ones.
            r = catFullMask(d);
            if (s.shared != 0 && (s.shared & 1) == 0 && s.segments >= d) r <<= (s.segments - d);
            catSetGpuSelectedSetting(0);
            catSetGpuRestrictionMask(r);
        } else if (const CatGpuSetting* settings = catGpuSettingsTable(s.segments)) {
            // Takes the first setting in table order whose mask has no more than d bits. If none
            // is that narrow, the last entry stays chosen.
            u32 pick = kCatGpuSettingCount - 1;
            for (u32 i = 0; i < kCatGpuSettingCount; ++i) {
                if (catBitCount(settings[i].mask) <= d) {
                    pick = i;
                    break;
                }
            }
            catSetGpuSelectedSetting(static_cast<s32>(pick));
            r = settings[pick].mask;
            catSetGpuRestrictionMask(r);
        }
    }
    // A cache mask has to be one run. If the union has a gap, the GPU part alone is returned and
    // the other shared segments are dropped: 0x003 with shared 0xC00 yields 0x003. Without a GPU
    // part that result is 0, and the caller then names no holder.
    u32 u = r | s.shared;
    if (u == 0) return 0;
    if (isContiguous(u)) return u;
    logPrint(3, "CAT: not all shared segments could be groupped in one contious mask (%08X, %08X)\n", r, s.shared);
    return r;
}

[[noreturn]] void constraintViolation(u32 osNumber) {
    logPrint(0, "CAT: Constraint violation - 0 remaining cache segments (current OS %d)\n", static_cast<int>(osNumber));
    stopWith(0, 0);
}

// Divides the instance's segments by the members' percents into contiguous
// blocks; the holder of the shared segments sits at bit 0 or at the top.
void splitSegments(Split& s, s32 givenHolder) {
    // Here n and t are the segments and percents still to be handed out. Each step takes a
    // member's part from both, so later shares are measured against what is left. The order is
    // one-segment members, then the holder, then the rest, and positions are set last.
    u32 n = s.segments;
    u32 t = 0;
    u32 count[kPartitionSections] = {};
    // The total is the sum over the members present in this instance, not 100. Two members with 30
    // each therefore split 12 segments as 6 and 6.
    for (u32 m = 0; m < s.count; ++m) t += memberPercent(s, m);

    // Shares that round to one segment are served first, from the start values.
    const u32 n0 = n, t0 = t;
    // Reserving these first keeps larger neighbours from rounding up into the last segments. With
    // 12 segments and shares 5, 5 and 90, the small ones take 1 each, leaving n = 10 and t = 90
    // for the third.
    for (u32 m = 0; m < s.count; ++m) {
        if (catRoundShare(memberPercent(s, m), n0, t0) != 1) continue;
        if (n == 0) constraintViolation(work.oses[s.members[m]].osNumber);
        count[m] = 1;
        --n;
        t -= memberPercent(s, m);
    }

    s32 candidate = givenHolder;
    if (candidate == kNone) {
        // Without a GPU owner, the virtualized member with the largest percent is the candidate;
        // the strict comparison keeps the earlier one on a tie.
        u32 best = 0;
        for (u32 m = 0; m < s.count; ++m) {
            if (work.oses[s.members[m]].privileged != 0) continue;
            if (candidate == kNone || memberPercent(s, m) > best) {
                candidate = static_cast<s32>(m);
                best = memberPercent(s, m);
            }
        }
    }
    s.holder = kNone;
    s.holderMask = 0;
    u32 d = 0;
    u32 m = 0;
    if (candidate != kNone) {
        u32 c = static_cast<u32>(candidate);
        // A candidate served in the first pass keeps its one segment; otherwise its share comes
        // from the reduced n and t. The size must be known before holderMask, which fits the GPU
        // part to it.
        d = count[c] != 0 ? 1 : catRoundShare(memberPercent(s, c), n, t);
        m = holderMask(s, d, givenHolder != kNone);
        // With an empty mask there is nothing to share, and the candidate is handled below like
        // any other member.
        if (m != 0) s.holder = candidate;
    } else if (s.count > 0) {
        // Reached when every member is privileged. The GPU part is skipped because no holder was
        // given, so the mask can come only from the segments other hardware shares, and the first
        // member takes it.
        m = holderMask(s, 1, false);
        if (m != 0) {
            s.holder = 0;
            d = count[0] != 0 ? 1 : catRoundShare(memberPercent(s, 0), n, t);
            logPrint(3, "CAT: the priviledged OS %d shares the following cache segments with other hardware: %08X\n",
                     static_cast<int>(work.oses[s.members[0]].osNumber), m);
        }
    }
    bool holderLow = false;
    if (s.holder != kNone) {
        u32 h = static_cast<u32>(s.holder);
        // A one-segment holder was already taken out of n and t in the first pass; subtracting it
        // again would lose a segment.
        if (count[h] == 0) {
            if (n == 0) constraintViolation(work.oses[s.members[h]].osNumber);
            if (d > n) d = n;
            n -= d;
            t -= memberPercent(s, h);
        }
        count[h] = d;
        s.holderMask = m;
        // The block grows from the end its mask touches. With 12 segments, d = 4 and mask 0xC00,
        // it starts at bit 8 and covers 0xF00.
        holderLow = (m & 1) != 0;
        s.blocks[h].firstBit = holderLow ? 0 : s.segments - d;
    }

    // The others in list order; the last one takes what remains.
    u32 lastOpen = s.count;
    // Finds the last member still without a size. It takes all that is left, so rounding loses no
    // segment: 12 segments at 30, 30 and 40 percent without a holder become 4, 3 and 5.
    for (u32 k = 0; k < s.count; ++k) {
        if (count[k] == 0 && static_cast<s32>(k) != s.holder) lastOpen = k;
    }
    for (u32 k = 0; k < s.count; ++k) {
        if (count[k] != 0 || static_cast<s32>(k) == s.holder) continue;
        if (n == 0) constraintViolation(work.oses[s.members[k]].osNumber);
        u32 share = k == lastOpen ? n : catRoundShare(memberPercent(s, k), n, t);
        if (share > n) share = n;
        count[k] = share;
        n -= share;
        t -= memberPercent(s, k);
    }

    // The other blocks are packed upwards from bit 0, or from just above a holder at the bottom,
    // which keeps them apart from each other and from the holder. Sizes 4, 3 and 5 without a
    // holder give 0x00F, 0x070 and 0xF80.
    u32 at = holderLow ? d : 0;
    for (u32 k = 0; k < s.count; ++k) {
        if (static_cast<s32>(k) == s.holder) {
            s.blocks[k].count = count[k];
        } else {
            s.blocks[k].firstBit = at;
            s.blocks[k].count = count[k];
            at += count[k];
        }
        s.blocks[k].mask = catFullMask(s.blocks[k].count) << s.blocks[k].firstBit;
    }
}

// ---- classes of service ----

CatSlot* createCosTable(CatResource& resource) {
    if (resource.present == 0) return nullptr;
    // A table from an earlier plan is cleared and used again. Stale masks would otherwise occupy
    // classes and could exhaust them.
    if (resource.cosTable != nullptr) {
        memset(resource.cosTable, 0, resource.cosCount * sizeof(CatSlot));
        return static_cast<CatSlot*>(resource.cosTable);
    }
    u32 size = static_cast<u32>(sizeof(CosTableBlock)) + resource.cosCount * static_cast<u32>(sizeof(CatSlot));
    void* memory = calloc(1, size);
    if (memory == nullptr) failAllocation(kLocCosAlloc, size);
    CosTableBlock* block = static_cast<CosTableBlock*>(memory);
    block->next = cosTables;
    cosTables = block;
    resource.cosTable = block + 1;
    return static_cast<CatSlot*>(resource.cosTable);
}

// The class of service holding that mask, taking the first empty one.
u32 cosFor(const CatResource& packageResource, const CatSlot& block, u32 level) {
    // Looks through the whole table for an equal mask before taking an empty class, so OSes or
    // instances with the same mask use one class. The mask must not be 0, since that would match
    // an empty class. A resource without a table has n = 0 and ends in the stop below.
    CatSlot* slots = static_cast<CatSlot*>(packageResource.cosTable);
    u32 n = slots != nullptr ? packageResource.cosCount : 0;
    for (u32 c = 0; c < n; ++c) {
        if (slots[c].mask == block.mask) return c;
    }
    for (u32 c = 0; c < n; ++c) {
        if (slots[c].mask == 0) {
            slots[c] = block;
            return c;
        }
    }
    logPrint(0, "CAT: The CPU only supports %u cache masks. Reduce the number of L%u assignments.\n", n, level);
    stopWith(kErrCatConfig, kLocCosExhausted, n, level);
}

// Slot 0 overwrites the number and slot 1 adds to it above the L3 bits, so slot 0 has to be
// assigned first. With l3CosBits 4, L3 class 2 and L2 class 3, the result is 2 + (3 << 4) = 50,
// which catApplyOnCpu takes apart the same way.
void giveCos(u32 cpu, u32 slot, u32 index) {
    CpuCacheInfo* info = table().cache(cpu);
    if (slot == 0) {
        info->cos = index;
    } else {
        info->cos += index << info->l3CosBits;
    }
}

s32 levelIndexOf(u32 level) { return level == 3 ? work.l3Index : level == 2 ? work.l2Index : kNone; }

s32 instanceOf(u32 cpu, u32 level) { return level == 3 ? work.cpus[cpu].l3 : work.cpus[cpu].l2; }

// The OS entry a CPU's block is looked up under: default-share OSes use
// the group's one member.
s32 memberOfCpu(const Split& s, u32 cpu) {
    s32 e = work.cpus[cpu].os;
    if (e < 0) return kNone;
    for (u32 m = 0; m < s.count; ++m) {
        const OsEntry& member = work.oses[s.members[m]];
        if (s.members[m] == static_cast<u32>(e) || (member.defaultShare != 0 && work.oses[e].defaultShare != 0)) {
            return static_cast<s32>(m);
        }
    }
    return kNone;
}

// Runs of CPUs are half open throughout: a belongs to the run, b does not.
bool cpuInRun(u32 a, u32 b, s32 entry) {
    for (u32 c = a; c < b; ++c) {
        if (work.cpus[c].os == entry) return true;
    }
    return false;
}

void collectMembers(Split& s, u32 a, u32 b) {
    s.count = 0;
    // The first default-share OS found stands for the whole group, and it is appended after the
    // loop, so the group comes last in the split.
    s32 group = kNone;
    for (u32 e = 0; e < work.osCount; ++e) {
        if (!cpuInRun(a, b, static_cast<s32>(e))) continue;
        if (work.oses[e].defaultShare == 0) {
            s.members[s.count++] = e;
        } else if (group == kNone) {
            group = static_cast<s32>(e);
        }
    }
    if (group != kNone) s.members[s.count++] = static_cast<u32>(group);
}

// The member of the OS that owns the integrated GPU, when its boot CPU is
// in the run.
s32 gpuHolder(const Split& s, u32 a, u32 b) {
    // The owner is compared by APIC id, and kNone is returned if that CPU lies outside the run, so
    // only the cache instance containing it gets a GPU holder.
    if (gpuOwnerSource == nullptr) return kNone;
    u8 owner = gpuOwnerSource();
    for (u32 c = a; c < b; ++c) {
        if (c >= partitionCpuCount() || partitionCpuTable()[c].apicId != owner) continue;
        const PartitionOs* os = partitionFindByBootApic(owner);
        if (os == nullptr) return kNone;
        s32 e = entryOfOs(os->osNumber);
        for (u32 m = 0; m < s.count && e >= 0; ++m) {
            const OsEntry& member = work.oses[s.members[m]];
            if (s.members[m] == static_cast<u32>(e) || (member.defaultShare != 0 && work.oses[e].defaultShare != 0)) {
                return static_cast<s32>(m);
            }
        }
        // The owner's CPU is in this run but its OS is not among the members, so the tables
        // contradict each other and no split could be right.
        logPrint(0, "%s", kMsgFailedConfigure);
        stopWith(kErrCatResources, kLocHolderMissing, owner);
    }
    return kNone;
}

void recordResource(u32 cpu, const CatResource& r) {
    s32 index = levelIndexOf(r.level);
    addPlan(kCatPlanResource, r.level, instanceId(cpu, index), r.maskLength, levelSize(cpu, index));
}

// Percent modes: one run of CPUs sharing one instance of the slot's cache.
void assignPercentRun(u32 a, u32 b, u32 slot, const CatResource& packageResource) {
    // Segment count and shared mask come from the run's own first CPU, while the classes come from
    // packageResource. The COS tables belong to the package's first CPU and serve all runs in the
    // package.
    const CatResource& r = table().cache(a)->cat[slot];
    if (r.present == 0) return;
    recordResource(a, r);
    Split s;
    collectMembers(s, a, b);
    s.segments = r.maskLength;
    s.shared = r.sharedMask & catFullMask(r.maskLength);
    s32 given = r.level == 3 && catGpuSharesLlc() ? gpuHolder(s, a, b) : kNone;
    splitSegments(s, given);
    for (u32 m = 0; m < s.count; ++m) {
        addPlan(kCatPlanOsBlock, s.blocks[m].firstBit, s.blocks[m].count, work.oses[s.members[m]].osNumber,
                static_cast<s32>(m) == s.holder ? s.holderMask : 0);
    }
    for (u32 c = a; c < b; ++c) {
        // CPUs without an OS are passed over and keep class 0, which assignClasses gave them at
        // the start.
        s32 m = memberOfCpu(s, c);
        if (m < 0) continue;
        giveCos(c, slot, cosFor(packageResource, s.blocks[m], r.level));
    }
}

// Explicit mode: every CPU takes its OS's slot of its instance.
void assignManualRun(u32 a, u32 b, u32 slot, const CatResource& packageResource) {
    const CatResource& r = table().cache(a)->cat[slot];
    if (r.present == 0) return;
    recordResource(a, r);
    s32 instance = instanceOf(a, r.level);
    if (instance < 0) return;
    for (u32 e = 0; e < work.osCount; ++e) {
        if (!cpuInRun(a, b, static_cast<s32>(e))) continue;
        const CatSlot* held = slotOf(work.oses[e], r.level, static_cast<u32>(instance));
        if (held != nullptr && held->mask != 0) {
            addPlan(kCatPlanOsBlock, held->firstBit, held->count, work.oses[e].osNumber, 0);
        }
    }
    for (u32 c = a; c < b; ++c) {
        s32 e = work.cpus[c].os;
        if (e < 0) continue;
        const CatSlot* held = slotOf(work.oses[e], r.level, static_cast<u32>(instance));
        // Besides reporting the mistake, this protects cosFor, where an empty mask would be
        // mistaken for a free class.
        if (held == nullptr || held->mask == 0) {
            logPrint(0, "At least one L%u cache segment has to be assigned for every CPU.\n", r.level);
            logPrint(0, "%s", kMsgCheckConfig);
            stopWith(kErrCatConfig, kLocEmptySlot, r.level, c);
        }
        giveCos(c, slot, cosFor(packageResource, *held, r.level));
    }
}

using RunAssigner = void (*)(u32 a, u32 b, u32 slot, const CatResource& packageResource);

// Walks packages, the runs of slot 0's cache instances in them and, with an
// L2 resource in slot 1, the L2 runs inside those.
void assignClasses(RunAssigner assign) {
    const u32 n = work.cpuCount;
    // All numbers are cleared up front because giveCos adds to them for slot 1, and because CPUs
    // without an OS are not written again.
    for (u32 i = 0; i < n; ++i) table().cache(i)->cos = 0;
    u32 i = 0;
    while (i < n) {
        const u32 package = packageOf(i);
        CpuCacheInfo* head = table().cache(i);
        // Both tables must exist before the first run is assigned, as cosFor draws classes from
        // the tables of this head CPU for the whole package.
        createCosTable(head->cat[0]);
        createCosTable(head->cat[1]);
        addPlan(kCatPlanPackage, package, 0, 0, 0);
        u32 end = i;
        while (end < n && packageOf(end) == package) ++end;
        const s32 index0 = levelIndexOf(head->cat[0].level);
        for (u32 a = i; a < end;) {
            u32 b = a + 1;
            while (b < end && instanceId(b, index0) == instanceId(b - 1, index0)) ++b;
            assign(a, b, 0, head->cat[0]);
            // The L2 runs follow inside the run just assigned in slot 0, since their class numbers
            // are added on top of those.
            if (table().cache(a)->cat[1].present != 0 && head->cat[1].present != 0) {
                for (u32 c = a; c < b;) {
                    u32 d = c + 1;
                    while (d < b && instanceId(d, work.l2Index) == instanceId(d - 1, work.l2Index)) ++d;
                    assign(c, d, 1, head->cat[1]);
                    c = d;
                }
            }
            a = b;
        }
        i = end;
    }
}

// Explicit mode, per instance: OSes with CPUs there but no slot share the
// widest free run; a lone user gets the whole cache.
void completeExplicitSlots(u32 level, u32 instances) {
    for (u32 k = 0; k < instances; ++k) {
        CatResource* r = catFindResource(level, k, nullptr);
        if (r == nullptr || r->present == 0 || r->level != level) continue;
        const u32 full = catFullMask(r->maskLength);
        u32 held = 0;
        // Segments listed by any OS count as held, even if that OS has no CPU on this instance.
        // With 12 segments and 0x0F0 held, 0xF0F is free; its two runs are equally wide, and the
        // lower one, 0x00F, becomes the fallback.
        for (u32 e = 0; e < work.osCount; ++e) held |= slotOf(work.oses[e], level, k)->mask;
        const CatSlot fallback = catWidestRun(full & ~held);
        u32 users = 0;
        s32 user = kNone;
        for (u32 e = 0; e < work.osCount; ++e) {
            bool uses = false;
            for (u32 c = 0; c < work.cpuCount && !uses; ++c) {
                uses = work.cpus[c].os == static_cast<s32>(e) && instanceOf(c, level) == static_cast<s32>(k);
            }
            if (!uses) continue;
            ++users;
            user = static_cast<s32>(e);
            CatSlot* slot = slotOf(work.oses[e], level, k);
            // An OS with its own list keeps it. All the others on this instance receive the same
            // fallback block and so share it.
            if (slot->mask != 0) continue;
            if (fallback.mask == 0) {
                logPrint(0, "At least one L%u cache segment has to be assigned for every CPU.\n", level);
                logPrint(0, "%s", kMsgCheckConfig);
                stopWith(kErrCatConfig, kLocNoDefaultBlock, level, k);
            }
            *slot = fallback;
        }
        // Replaces even a list given in the configuration, because no other OS has a CPU on this
        // instance to compete with.
        if (users == 1) *slotOf(work.oses[user], level, k) = CatSlot{full, 0, r->maskLength};
        // Collected afresh from the CPUs, after fallback and lone-user slots are filled in, so
        // lists of OSes without a CPU here count as unused. The result is just logged.
        u32 used = 0;
        for (u32 c = 0; c < work.cpuCount; ++c) {
            if (work.cpus[c].os >= 0 && instanceOf(c, level) == static_cast<s32>(k)) {
                used |= slotOf(work.oses[work.cpus[c].os], level, k)->mask;
            }
        }
        u32 unused = full & ~used;
        if (unused != 0) {
            logPrint(3,
                     level == 2 ? "Unused L2 #%u cache segments: 0x%08X\n" : "Unused L3 #%u cache segments: 0x%08X\n",
                     k + 1, unused);
        }
    }
}

void applyGpuSetting(u32 setting) {
    const CatGpuSetting* settings = catGetGpuSettings();
    // A setting number beyond the table leaves the current mask as it is.
    if (settings != nullptr && setting < catGetGpuSettingCount()) catSetGpuRestrictionMask(settings[setting].mask);
    // Setting 0 supplies a mask without marking a selection, which leaves holderMask free to
    // choose one to fit the holder.
    if (setting != 0) catSetGpuSelectedSetting(static_cast<s32>(setting));
}

bool firstHasL3Resource() {
    if (table().count == 0) return false;
    const CatResource& r = table().cache(0)->cat[0];
    return r.present != 0 && r.level == 3;
}

// The plan is printed once.
void printAllocation(bool withGpu) {
    // Releasing the plan after printing is what makes a second call do nothing; from then on
    // catGetPlan returns null and catGetPlanCount returns 0.
    if (planCount == 0) return;
    catPrintPlan(plan, planCount, withGpu);
    releasePlan();
}

}  // namespace

// ---- pieces ----

u32 catRoundShare(u32 percent, u32 segments, u32 total) {
    // A total of 0 would divide by zero, and a product below the total would make the subtraction
    // wrap, so both return the minimum of 1 early. 25 percent of 10 segments gives v = 250 and
    // (250 - 50) / 100 + 1 = 3, the half of 2.5 rounded up. The product is taken in 64 bits to
    // avoid overflow.
    if (total == 0) return 1;
    u64 v = static_cast<u64>(segments) * percent;
    if (v < total) return 1;
    u64 share = (v - (total - total / 2)) / total + 1;
    return share == 0 ? 1 : static_cast<u32>(share);
}

void catSplitEvenly(u32 count, u32* percents) {
    // Each share is rounded against what is left, and the last OS takes the rest, so the sum is
    // exactly 100. Three OSes get 33, then 34 of the remaining 67, then 33.
    u32 r = kCatPercentTotal;
    for (u32 i = 0; i < count; ++i) {
        u32 m = count - i;
        // r / m rounded to nearest, halves up.
        u32 share = m == 1 ? r : (2 * r + m) / (2 * m);
        if (share > r) share = r;
        percents[i] = share;
        r -= share;
    }
}

CatSlot catWidestRun(u32 free) {
    CatSlot best = {0, 0, 0};
    u32 b = 0;
    while (b < 32) {
        // The index jumps past each run once it is measured. The strict width comparison keeps the
        // lowest of equal runs, and an input of 0 returns an empty slot.
        if ((free & (1u << b)) == 0) {
            ++b;
            continue;
        }
        u32 start = b;
        while (b < 32 && (free & (1u << b)) != 0) ++b;
        u32 width = b - start;
        if (width > best.count) best = CatSlot{catFullMask(width) << start, start, width};
    }
    return best;
}

// ---- configuration ----

CatPlanOutcome catPlanConfigure() {
    CatPlanOutcome outcome = {false, 0};
    configMode = 0;
    catActive = false;
    releasePlan();
    catSetAllocationPrinter(printAllocation);
    // Has to come before any key is read: the loops below run over its OS and instance counts, and
    // the readers store into its entries.
    buildWorkArea();

    u32 partitioning = 0;
    regReadDword("/SYSTEM", kCatKeyCpuPartitioning, &partitioning);
    if (partitioning != 0) {
        configMode |= kCatModeCpuPartitioning;
        u32 percents[kPartitionSections];
        catSplitEvenly(work.osCount, percents);
        for (u32 e = 0; e < work.osCount; ++e) work.oses[e].percent = percents[e];
    }

    u32 remaining = kCatPercentTotal;
    // The keys of every OS are read even with CPU partitioning on, because that is how a
    // conflicting percent or list key is noticed.
    for (u32 e = 0; e < work.osCount; ++e) {
        OsEntry& entry = work.oses[e];
        char path[kPathSize];
        sectionPath(entry.osNumber, path);
        readPercent(entry, path, &remaining);
        ignoreInstanceZero(path, 2);
        for (u32 k = 0; k < work.l2Count; ++k) readSegmentList(entry, path, 2, k);
        ignoreInstanceZero(path, 3);
        for (u32 k = 0; k < work.l3Count; ++k) readSegmentList(entry, path, 3, k);
    }

    if ((configMode & kCatModePercent) != 0) percentRemainder(remaining);
    if ((configMode & kCatModeExplicit) != 0) {
        completeExplicitSlots(2, work.l2Count);
        completeExplicitSlots(3, work.l3Count);
    }

    // Settled before classes are assigned, since holderMask looks at whether a setting is already
    // selected. The mask of setting 0 goes in first as a base that the key may replace.
    if (catGpuSharesLlc() && firstHasL3Resource()) {
        applyGpuSetting(0);
        u32 setting = 0;
        if (regReadDword("/SYSTEM", kCatKeyGpuRestriction, &setting) != 0) {
            configMode |= kCatModeGpuRestriction;
            if (setting > kCatGpuSettingMax) {
                logPrint(0, "Not supported configuration. Max value for '%s' is %u\n", kCatKeyGpuRestriction,
                         kCatGpuSettingMax);
                logPrint(0, "%s", kMsgCheckConfig);
                stopWith(kErrCatGpuSetting, kLocGpuSetting, setting);
            }
            applyGpuSetting(setting);
        }
    }

    catSetMode(configMode);
    if (configMode != 0) {
        // Without hardware support the outcome depends on the key: percents and lists are explicit
        // demands and stop the CPU, while partitioning or a GPU restriction alone is just logged
        // and startup goes on.
        if (catIsSupported()) {
            if ((configMode & (kCatModeCpuPartitioning | kCatModePercent)) != 0) {
                assignClasses(assignPercentRun);
                catActive = true;
                outcome.assigned = true;
                // Counts a write for a selected setting, whether holderMask chose it or the key
                // did. The check for the restriction key below counts separately, so the total can
                // reach 2.
                if (catGpuRestrictionProbed() && catGetGpuSelectedSetting() >= 0) ++outcome.gpuRestrictionWrites;
            } else if ((configMode & kCatModeExplicit) != 0) {
                assignClasses(assignManualRun);
                catActive = true;
                outcome.assigned = true;
            }
            if ((configMode & kCatModeGpuRestriction) != 0 && catGpuRestrictionProbed()) ++outcome.gpuRestrictionWrites;
        } else if ((configMode & (kCatModePercent | kCatModeExplicit)) != 0) {
            logPrint(0, "Cache allocation configured, but not reported by CPUID: %s\n",
                     (configMode & kCatModePercent) != 0 ? kCatKeyPercent : "manual segments assignment");
            logPrint(0, "%s", kMsgCheckConfig);
            stopWith(kErrCatConfig, kLocNoCat, configMode);
        } else if ((configMode & kCatModeCpuPartitioning) != 0) {
            logPrintNoScreen("The key '%s' has no effect on this platform.\n", kCatKeyCpuPartitioning);
        } else {
            logPrint(3, "The key '%s' is not supported on this platform.\n", kCatKeyGpuRestriction);
            logPrint(3, "%s", kMsgCheckConfig);
        }
    }
    // Nothing needed later lives in the work area: the class numbers are in the CPU cache records,
    // the masks in the COS tables and the printout in the plan.
    releaseWorkArea();
    return outcome;
}

bool catGetGpuSetting(s32* out) {
    s32 selected = catGetGpuSelectedSetting();
    if (selected < 0) return false;
    // Reports -1 when the restriction MSRs were probed, even though a setting number is stored
    // internally. The result pointer may be null if just the yes or no matters.
    if (out != nullptr) *out = catGpuRestrictionProbed() ? -1 : selected;
    return true;
}

void catSetGpuOwnerSource(u8 (*gpuGetOwner)()) { gpuOwnerSource = gpuGetOwner; }

bool catIsActive() { return catActive; }
const CatSlot* catCosTable(const CatResource* resource) {
    return resource != nullptr ? static_cast<const CatSlot*>(resource->cosTable) : nullptr;
}
u32 catGetPlanCount() { return planCount; }
const CatPlanRecord* catGetPlan() { return plan; }

void catSegmentsResetForTest() {
    releaseWorkArea();
    releasePlan();
    while (cosTables != nullptr) {
        // The link is read before the block is freed, because it is stored inside that block.
        CosTableBlock* next = cosTables->next;
        free(cosTables);
        cosTables = next;
    }
    configMode = 0;
    catActive = false;
    gpuOwnerSource = nullptr;
}
