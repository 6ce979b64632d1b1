// OS records and CPU assignment. Runs once at start-up on the boot
// processor, after CPU identification has built the CPU table; every
// configuration conflict is fatal, so nothing here has to undo anything.
#include "os/os_records.h"

#include "config/boot_modules.h"
#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/stop.h"
#include "memory/memmap.h"

namespace {

// One location code per kind of failure, passed to errSet beside the error number. Checks that
// share kErrCpuAssignment can be told apart only by this value, so a new check needs a code of its
// own.
constexpr u32 kLocTooManyCpus = 0x0401A001;
constexpr u32 kLocRecordAlloc = 0x0401A002;
constexpr u32 kLocNameAlloc = 0x0401A003;
constexpr u32 kLocCpuNotPresent = 0x0401A004;
constexpr u32 kLocCpuConflict = 0x0401A005;
constexpr u32 kLocNoFreeCpu = 0x0401A006;
constexpr u32 kLocSecondRemainder = 0x0401A007;
constexpr u32 kLocCoresTogether = 0x0401A008;
constexpr u32 kLocCoresInvalid = 0x0401A009;
constexpr u32 kLocPercentTogether = 0x0401A00A;
constexpr u32 kLocPercentRange = 0x0401A00B;
constexpr u32 kLocPercentSum = 0x0401A00C;
constexpr u32 kLocNoFreeCore = 0x0401A00D;
constexpr u32 kLocRemainderHasCpus = 0x0401A00E;
constexpr u32 kLocRemainderNoCore = 0x0401A00F;
constexpr u32 kLocCoreKeyWrite = 0x0401A010;
constexpr u32 kLocCoreListAlloc = 0x0401A011;
constexpr u32 kLocHaltedActionWrite = 0x0401A012;

// The mere presence of one of these keys in one OS section moves the whole assignment to cores;
// see usesCoresKeys. The `CPU` lists are then no longer used to hand out CPUs.
constexpr char kKeyCores[] = "cores";
constexpr char kKeyPercent[] = "cores_percent";
constexpr char kKeyRemainder[] = "cores_remainder";

// "/_CORE/FF" and its zero.
constexpr u32 kCorePathSize = 10;
// The characters of /OS/n `name` anyone reads: the set-up and the loaders
// read it into 256-byte buffers.
constexpr u32 kNameKept = 255;

// osCount and highestId are set by countSections, which also clears virtualizedCount; the list and
// the virtualized count are then built by createRecords. osResetRecords returns all four to the
// empty state.
OsRecord* osList;
u32 osCount;
u32 highestId;
u32 virtualizedCount;

// A request counts physical cores, not logical CPUs: with two threads per core, 3 cores can mean
// up to 6 table entries.
struct CoreRequest {
    OsRecord* os;
    u32 cores;
};

void sectionPath(char (&path)[kOsPathSize], u32 n) { snprintf(path, sizeof(path), "/OS/%u", n); }

// The fallback is loaded before the read, so it is what the caller gets when the read stores
// nothing.
u32 readDword(const char* path, const char* key, u32 fallback) {
    u32 value = fallback;
    regReadDword(path, key, &value);
    return value;
}

// /OS/n `CPU` in place in the registry: a byte list, or a single number
// stored as a DWORD. Nothing writes the registry while the list is used.
struct CpuList {
    // Tells the two forms apart: non-null means a byte list, null means the number in `single`. It
    // points into registry storage, so it must not be freed.
    const u8* bytes;
    u32 single;
    u32 count;
    u32 at(u32 i) const { return bytes != nullptr ? bytes[i] : single; }
};

// A missing key, another type or a failed read all give count 0, which the callers take as "no
// list". A byte list can name CPUs up to 255; the DWORD form has no such limit.
CpuList readCpuList(const char* path) {
    CpuList list{nullptr, 0, 0};
    u32 type = 0, length = 0;
    if (!regGetValueInfo(path, "CPU", &type, &length)) return list;
    if (type == kRegTypeBinary) {
        list.bytes = static_cast<const u8*>(regGetValueData(path, "CPU"));
        list.count = list.bytes != nullptr ? length : 0;
    } else if (type == kRegTypeDword && regReadDword(path, "CPU", &list.single) == 4) {
        list.count = 1;
    }
    return list;
}

// Does not return, and the callers depend on that: the range check in assignListedCpus, for one,
// is all that stands between a bad number and the table index after it.
[[noreturn]] void stopAssignment(u32 location, u32 d1 = 0, u32 d2 = 0, u32 d3 = 0) {
    errSet(kErrCpuAssignment, location, d1, d2, d3);
    sysStopCpu();
}

// The one place where a table entry changes hands, so the link, the used mark and the OS's own
// count stay in step. osLinkCpu stops the CPU on failure, so an entry marked used here has its
// link. The caller must have checked that the entry is free, and must pass `boot` for exactly one
// CPU of each OS.
void take(OsRecord* os, CpuTableEntry* entry, bool boot) {
    if (boot) os->bootCpu = entry->apicId;
    ++os->cpuCount;
    osLinkCpu(os, entry);
    entry->used = 1;
    os->cpusGiven = 1;
}

// ---- Assignment by lists ---------------------------------------------------

void assignListedCpus(OsRecord* os, const char* path, CpuList list) {
    CpuTableEntry* table = partitionCpuTable();
    u32 n = partitionCpuCount();
    u32 count = list.count;
    if (os->virtualized != 0) {
        // The limit cuts the tail of the list: with 8 CPUs listed and a limit of 4, the first four
        // are taken. The rest are not even checked and stay free for an OS without a list.
        u32 limit = cpuGetVirtualCpuLimit();
        if (count > limit) {
            logPrint(3, "%s Number of assigned CPUs limited to %u\n", path, limit);
            count = limit;
        }
    }
    for (u32 i = 0; i < count; ++i) {
        u32 cpu = list.at(i);
        // Lists count CPUs from 1, so CPU 1 is table[0]. Zero has to be refused here because cpu -
        // 1 would wrap around.
        if (cpu == 0 || cpu > n) {
            logPrint(0, "Specified CPU \"%u\" is not present.\n", cpu);
            stopAssignment(kLocCpuNotPresent, cpu, n, list.count);
        }
        CpuTableEntry* entry = &table[cpu - 1];
        // Also catches a number given twice in one list: for 3,3 the second 3 finds the entry in
        // use and the message names the same OS on both sides.
        if (entry->used != 0) {
            u32 other = entry->links != nullptr && entry->links->os != nullptr ? entry->links->os->osNumber : kOsNoId;
            logPrint(0,
                     "CPU assignment conflict. Trying to assign CPU %u to OS %u but CPU %u is already\n"
                     "assigned to OS %u.\n",
                     cpu, os->osNumber, cpu, other);
            stopAssignment(kLocCpuConflict, cpu, os->osNumber, other);
        }
        // The first CPU listed becomes the boot CPU, so the order of the list matters: 5,2 boots
        // on CPU 5.
        take(os, entry, i == 0);
    }
}

// The first and the last position of every block of s entries, for s from
// the whole table halving down to 1: spreads single-CPU OSes over the
// table's ends and middles before filling the gaps.
bool findSpreadFreeCpu(u32* position) {
    // On an empty table of 8, successive calls, each followed by a take, give positions 0, 7, 3,
    // 4, 1, 2, 5, 6. Block size 8 yields 0 and 7, size 4 adds 3 and 4, size 2 adds the rest. The
    // last pass with size 1 visits every entry, so false means that the table is full or empty of
    // entries.
    const CpuTableEntry* table = partitionCpuTable();
    u32 n = partitionCpuCount();
    for (u32 s = n; s >= 1; s /= 2) {
        for (u32 start = 0; start < n; start += s) {
            if (table[start].used == 0) {
                *position = start;
                return true;
            }
            // When the table is not a multiple of s, the last block is short and its end lies
            // outside. With 5 entries and s = 2, the block at 4 would end at 5, which the bound
            // rejects.
            u32 last = start + s - 1;
            if (last < n && table[last].used == 0) {
                *position = last;
                return true;
            }
        }
    }
    return false;
}

// Two passes over the OSes: explicit lists first, defaults second. In a single pass an OS without
// a list could take a CPU that a later OS names, and that would end in a conflict stop.
void assignByLists() {
    for (OsRecord* os = osList; os != nullptr; os = os->next) {
        char path[kOsPathSize];
        sectionPath(path, os->osNumber);
        CpuList list = readCpuList(path);
        if (list.count != 0) assignListedCpus(os, path, list);
    }
    CpuTableEntry* table = partitionCpuTable();
    for (OsRecord* os = osList; os != nullptr; os = os->next) {
        // Set by take, so it is nonzero here just for the OSes served in the first pass.
        if (os->cpusGiven != 0) continue;
        u32 position = 0;
        if (!findSpreadFreeCpu(&position)) {
            logPrint(0, "Could not allocate logical CPU for OS %d\n", static_cast<int>(os->osNumber));
            stopAssignment(kLocNoFreeCpu, os->osNumber);
        }
        take(os, &table[position], true);
    }
}

// ---- Assignment by cores ---------------------------------------------------

bool coreIsFree(const CpuTableEntry* table, u32 n, u32 position, u32 step) {
    // A core counts as free only when both of its threads are. At the odd last entry, such as
    // position 4 of 5, there is no second thread to ask about.
    if (table[position].used != 0) return false;
    return step == 1 || position + 1 >= n || table[position + 1].used == 0;
}

// One physical core: virtualized OSes fill the table from the bottom,
// privileged ones from the top. A core starts at a multiple of the step; an
// odd last entry with two threads per core is a core of one thread.
void assignCore(OsRecord* os, bool fromTop, bool boot, bool smtOffWhenMissing) {
    CpuTableEntry* table = partitionCpuTable();
    u32 n = partitionCpuCount();
    u32 step = partitionTwoThreadsPerCore() ? 2 : 1;
    // The table size is no valid position, so it stands for "nothing found". With an empty table
    // both searches are skipped and the stop below is reached as well.
    u32 found = n;
    if (n != 0 && !fromTop) {
        for (u32 p = 0; p < n; p += step) {
            if (coreIsFree(table, n, p, step)) {
                found = p;
                break;
            }
        }
    } else if (n != 0) {
        // Rounds down to the start of the last core: 8 entries with step 2 give 6, 5 entries give
        // 4. The loop has no condition because p is unsigned; the break at p < step ends it before
        // the subtraction would wrap.
        for (u32 p = (n - 1) / step * step;; p -= step) {
            if (coreIsFree(table, n, p, step)) {
                found = p;
                break;
            }
            if (p < step) break;
        }
    }
    if (found == n) {
        logPrint(0, "Could not allocate physical CPU core for OS %d\n", static_cast<int>(os->osNumber));
        stopAssignment(kLocNoFreeCore, os->osNumber);
    }
    // The first thread is taken before the second, so a boot CPU is the even position of its core
    // when cores have two threads.
    take(os, &table[found], boot);
    if (step == 2 && found + 1 < n) {
        char path[kOsPathSize];
        sectionPath(path, os->osNumber);
        // A missing `SMT` key means on for requested cores and off for the single default core. A
        // second thread left out stays unused, and no later OS gets it by cores, since coreIsFree
        // refuses a core whose first thread is taken.
        if (readDword(path, "SMT", smtOffWhenMissing ? 0 : 1) != 0) take(os, &table[found + 1], false);
    }
}

// count cores in the manner of the OS's kind: a virtualized OS boots on its
// first (lowest) core, a privileged one on its last, which is its lowest too.
void assignCores(OsRecord* os, u32 count) {
    // With 8 entries, two threads per core and a count of 2, a virtualized OS takes the cores at 0
    // and 2 and boots on 0. A privileged one takes 6, then 4, and boots on 4, because the boot
    // flag goes to the last round.
    bool virtualized = os->virtualized != 0;
    for (u32 i = 0; i < count; ++i) assignCore(os, !virtualized, virtualized ? i == 0 : i + 1 == count, false);
}

// Reads the cores keys of every OS into requests (in list order); returns
// their number and the remainder OS.
u32 planCores(CoreRequest* requests, OsRecord** remainder) {
    // Checks every OS's keys before a single core is handed out. An OS adds at most one request,
    // since `cores` and `cores_percent` exclude each other, so an array of kOsMaxSections is large
    // enough.
    u32 count = 0;
    u32 percentSum = 0;
    u32 logical = partitionCpuCount();
    // The base for percentages. The division drops an odd last entry: 7 logical CPUs with two
    // threads per core count as 3 cores.
    u32 physical = partitionTwoThreadsPerCore() ? logical / 2 : logical;
    *remainder = nullptr;
    for (OsRecord* os = osList; os != nullptr; os = os->next) {
        char path[kOsPathSize];
        sectionPath(path, os->osNumber);
        const int id = static_cast<int>(os->osNumber);
        bool hasCores = regExists(path, kKeyCores);
        bool hasPercent = regExists(path, kKeyPercent);
        bool hasRemainder = regExists(path, kKeyRemainder);

        // The value decides who gets the remainder, but the presence of the key decides what it
        // may be combined with. `cores_remainder` = 0 therefore names no remainder OS, yet still
        // rules out the other two keys.
        if (readDword(path, kKeyRemainder, 0) != 0) {
            if (*remainder != nullptr) {
                logPrint(0, "There can be only one OS with %s directive\n", kKeyRemainder);
                stopAssignment(kLocSecondRemainder, (*remainder)->osNumber, os->osNumber);
            }
            *remainder = os;
        }
        if (hasCores) {
            if (hasPercent || hasRemainder) {
                logPrint(0, "%s must not be together with other cores_* directives for the same OS\n", kKeyCores);
                stopAssignment(kLocCoresTogether, os->osNumber);
            }
            u32 cores = readDword(path, kKeyCores, 0);
            // This assignment has taken no core yet, so each request is compared with the same
            // number and not with what earlier requests would leave. Requests that fit singly but
            // not together are stopped later, in assignCore.
            u32 freeCores = partitionCountFreeCores();
            if (cores == 0 || cores > freeCores) {
                logPrint(0, "Invalid number of cores (%d) requested for OS %d\n", static_cast<int>(cores), id);
                stopAssignment(kLocCoresInvalid, cores, freeCores, os->osNumber);
            }
            requests[count++] = CoreRequest{os, cores};
        }
        if (hasPercent) {
            if (hasRemainder || hasCores) {
                logPrint(0, "%s must not be together with other cores_* directives for the same OS\n", kKeyPercent);
                stopAssignment(kLocPercentTogether, os->osNumber);
            }
            // A key that cannot be read as a DWORD gives 0 and so fails the range check.
            u32 percent = readDword(path, kKeyPercent, 0);
            if (percent < 1 || percent > 100) {
                logPrint(0, "Number in %s is %d, but it must be between 1 and 100\n", kKeyPercent,
                         static_cast<int>(percent));
                stopAssignment(kLocPercentRange, percent, os->osNumber);
            }
            // Each term is at most 100 and the sum is checked after every addition, so it cannot
            // overflow.
            percentSum += percent;
            if (percentSum > 100) {
                logPrint(0, "Sum of percentages in %s directives is %d, which is greater than 100\n", kKeyPercent,
                         static_cast<int>(percentSum));
                stopAssignment(kLocPercentSum, percentSum, os->osNumber);
            }
            // Rounds down, but to no less than one core: of 8 cores, 30 percent gives 2, and 10
            // percent gives 0, which becomes 1.
            u32 cores = physical * percent / 100;
            requests[count++] = CoreRequest{os, cores != 0 ? cores : 1};
        }
    }
    return count;
}

// The order carries the result: requested cores first, then one core for each OS without a
// request, and the remainder OS last, because it takes what the others left.
void assignByCores() {
    CoreRequest requests[kOsMaxSections];
    OsRecord* remainder = nullptr;
    u32 count = planCores(requests, &remainder);

    // Largest request first; equal requests keep the list order.
    for (u32 i = 1; i < count; ++i) {
        // Insertion sort. The strict comparison is what keeps equal requests in place: core counts
        // 2, 4, 2 become 4, 2, 2 with the two 2s in their former order.
        CoreRequest moving = requests[i];
        u32 j = i;
        for (; j > 0 && requests[j - 1].cores < moving.cores; --j) requests[j] = requests[j - 1];
        requests[j] = moving;
    }
    for (u32 i = 0; i < count; ++i) assignCores(requests[i].os, requests[i].cores);

    // The single default core takes its second thread only when SMT says so.
    for (OsRecord* os = osList; os != nullptr; os = os->next) {
        // A zero count picks out the OSes without a request, as each request covers at least one
        // core. The remainder OS has to be passed over here or it would fail the check below.
        if (os->cpuCount == 0 && os != remainder) assignCore(os, os->virtualized == 0, true, true);
    }

    if (remainder == nullptr) return;
    const int id = static_cast<int>(remainder->osNumber);
    // planCores stops on an OS that combines the remainder key with another cores key, and the
    // loop above skips it, so a count here means that one of these rules was broken.
    if (remainder->cpuCount != 0) {
        logPrint(0, "Internal error: OS %d has already some CPUs assigned\n", id);
        stopAssignment(kLocRemainderHasCpus, remainder->osNumber, remainder->cpuCount);
    }
    u32 freeCores = partitionCountFreeCores();
    if (freeCores == 0) {
        logPrint(0, "No more physical cores available for OS %d \n", id);
        stopAssignment(kLocRemainderNoCore, remainder->osNumber);
    }
    // The count is taken once, before the first core goes; asking again inside the loop would see
    // it shrink.
    assignCores(remainder, freeCores);
}

// Tests for presence, not value. `cores` = 0 thus also selects assignment by cores, where
// planCores then stops on it.
bool usesCoresKeys() {
    for (OsRecord* os = osList; os != nullptr; os = os->next) {
        char path[kOsPathSize];
        sectionPath(path, os->osNumber);
        if (regExists(path, kKeyCores) || regExists(path, kKeyPercent) || regExists(path, kKeyRemainder)) return true;
    }
    return false;
}

// ---- Records ---------------------------------------------------------------

// Counts the configured OSes and the CPUs their lists ask for (one without
// a list).
u32 countSections() {
    // The counters are cleared first, so a repeated call starts afresh.
    osCount = 0;
    highestId = 0;
    virtualizedCount = 0;
    u32 requested = 0;
    // Every possible section number is tried because gaps are allowed: with /OS/0 and /OS/7 the
    // count is 2 and the highest number 7.
    for (u32 n = 0; n < kOsMaxSections; ++n) {
        char path[kOsPathSize];
        sectionPath(path, n);
        if (!regExists(path, "name")) continue;
        ++osCount;
        highestId = n;
        u32 listed = readCpuList(path).count;
        // A list counts in full here, before any virtual CPU limit cuts it. An OS without a list
        // counts as one CPU even when it asks for more through the cores keys.
        requested += listed != 0 ? listed : 1;
    }
    return requested;
}

// A heap copy of the name cut to what is read of it: a far longer value
// (the configuration allows any length) would hold a second copy of itself
// on the boot heap.
char* copyName(const char* path, u32 n) {
    // A name that is missing or not a string gives length 0, and the OS gets an empty name rather
    // than none.
    u32 length = regGetValueType(path, "name") == kRegTypeString ? regGetValueSize(path, "name") : 0;
    if (length > kNameKept) length = kNameKept;
    auto* name = static_cast<char*>(malloc(length + 1));
    if (name == nullptr) {
        errSet(kErrNotEnoughMemory, kLocNameAlloc, length + 1, n);
        sysStopCpu();
    }
    // malloc does not clear the memory, so without this the buffer would hold no valid string when
    // the read is skipped.
    name[0] = 0;
    if (length != 0) regReadString(path, "name", name, length + 1);
    return name;
}

// Needs countSections first, for highestId, and an empty list, because the first record overwrites
// the head. Appending through the tail pointer while n rises is what gives the list its ascending
// order.
void createRecords() {
    OsRecord** tail = &osList;
    for (u32 n = 0; n <= highestId; ++n) {
        char path[kOsPathSize];
        sectionPath(path, n);
        if (!regExists(path, "name")) continue;
        // The zeroing matters: the assignment reads cpuCount and cpusGiven before anything sets
        // them, and next must be null at the end of the list.
        auto* os = static_cast<OsRecord*>(calloc(1, sizeof(OsRecord)));
        if (os == nullptr) {
            errSet(kErrNotEnoughMemory, kLocRecordAlloc, static_cast<u32>(sizeof(OsRecord)), n);
            sysStopCpu();
        }
        os->osNumber = n;
        os->virtualized = readDword(path, "virtualized", 0) != 0 ? 1 : 0;
        if (os->virtualized != 0) ++virtualizedCount;
        os->bootPriority = readDword(path, "boot_priority", 0);
        os->memoryBelow4G = readDword(path, "memory_allocation_below_4G", 0);
        // A size of another type is ignored and memorySize stays 0. The reload in os_run.cpp reads
        // 0 as a request for the remaining memory.
        if (regGetValueType(path, "memory_size") == kRegTypeQword) regReadQword(path, "memory_size", &os->memorySize);
        // The partition keeps the heap copy of the name, taken while the
        // registry is still private.
        partitionSetOsName(n, copyName(path, n));
        partitionAddOs(os);
        *tail = os;
        tail = &os->next;
    }
}

void printAssignment() {
    const CpuTableEntry* table = partitionCpuTable();
    u32 n = partitionCpuCount();
    for (OsRecord* os = osList; os != nullptr; os = os->next) {
        const char* name = partitionOsName(os->osNumber);
        logPrintNoScreen("OS ID %2u name: \"%s\"\n         CPU:", os->osNumber, name != nullptr ? name : "");
        for (u32 i = 0; i < n; ++i) {
            // Prints position plus one, the same numbering the `CPU` lists use, so the log can be
            // compared with the configuration directly.
            if (table[i].used != 0 && table[i].links != nullptr && table[i].links->os == os)
                logPrintNoScreen(" %u", i + 1);
        }
        logPrintNoScreen("\n");
    }
}

// ---- What the memory map asks of the OSes ----------------------------------

bool directoryOsOfCpu(u8 cpuApicId, u8* bootApicId) {
    // On false the output is left untouched, so the caller must look at the result before using
    // it.
    OsRecord* os = osFindByCpu(cpuApicId);
    if (os == nullptr) return false;
    *bootApicId = os->bootCpu;
    return true;
}

bool directoryOsByNumber(u32 osNumber, u8* bootApicId) {
    OsRecord* os = osFindById(osNumber);
    if (os == nullptr) return false;
    *bootApicId = os->bootCpu;
    return true;
}

bool directoryHasMemoryList(u8 bootApicId) {
    OsRecord* os = osFindByBootApic(bootApicId);
    return os != nullptr && os->memoryRanges != nullptr;
}

// Returns the address of the list head inside the record, not the head itself, so the holder can
// put in or replace the first range. The pointer is valid as long as the record is.
MemRange** directoryMemoryList(u8 bootApicId) {
    OsRecord* os = osFindByBootApic(bootApicId);
    return os != nullptr ? &os->memoryRanges : nullptr;
}

// Has static storage, so the address handed to memSetOsDirectory stays valid after osAssignCpus
// returns.
const MemOsDirectory kDirectory = {directoryOsOfCpu, directoryOsByNumber, directoryHasMemoryList, directoryMemoryList};

// Only -1 counts as a failed write. The detail is the OS number, or all ones for the write to
// /SYSTEM, which belongs to no single OS.
void writeOrStop(s32 result, u32 detail) {
    if (result != -1) return;
    errSet(kErrRegistryWrite, kLocCoreKeyWrite, detail);
    sysStopCpu();
}

}  // namespace

// ---- Assignment ------------------------------------------------------------

u32 osAssignCpus() {
    bootModuleChecksums();

    // The total is checked before any record exists. A shortage found this way is reported with
    // both numbers instead of as a failure of whichever OS happens to come last.
    u32 requested = countSections();
    u32 available = partitionCpuCount();
    if (requested > available) {
        logPrint(0, "%u logical CPU cores assigned to operating systems but only %u available.\n", requested,
                 available);
        logPrint(0, "Please check Configuration File.\n");
        stopAssignment(kLocTooManyCpus, requested, available, 100);
    }

    // Having no OS is not an error: the caller gets 0, but no core keys are written and the memory
    // map gets no directory.
    if (osCount == 0) {
        logPrint(3, "No OS specified in configuration file.\n");
        logPauseIfShown(3);
        return 0;
    }

    // The records must exist before the mode is chosen, since usesCoresKeys and both assignments
    // walk the list.
    createRecords();
    if (usesCoresKeys()) {
        assignByCores();
    } else {
        assignByLists();
    }

    // Has to follow the assignment because each key path is built from the OS's boot CPU.
    osWriteCoreKeys();
    // The key must exist before the registry is fixed, so that the OSes'
    // commands can overwrite it in place later; a configured value stays.
    if (regGetValueType("/SYSTEM", "all_os_halted_action") != kRegTypeDword &&
        regWriteDword("/SYSTEM", "all_os_halted_action", 0) == -1) {
        errSet(kErrRegistryWrite, kLocHaltedActionWrite);
        sysStopCpu();
    }

    memSetOsDirectory(&kDirectory);
    u8 bootCpus[kOsMaxSections];
    u32 count = 0;
    for (OsRecord* os = osList; os != nullptr && count < kOsMaxSections; os = os->next) bootCpus[count++] = os->bootCpu;
    // The directory is installed before this call. On an error the core keys are already written,
    // and only the printed summary is left out.
    u32 error = memInitAccessTables(count, bootCpus);
    if (error != 0) return error;

    printAssignment();
    return 0;
}

void osWriteCoreKeys() {
    u8 pairs[2 * kOsMaxSections];
    u32 count = 0;
    for (OsRecord* os = osList; os != nullptr; os = os->next) {
        char path[kCorePathSize];
        // Two hex digits always hold a one-byte APIC id: boot CPU 10 gives "/_CORE/0A", nine
        // characters and the zero.
        snprintf(path, sizeof(path), "/_CORE/%02X", os->bootCpu);

        u32 cpus = partitionCountCpus(os->osNumber);
        // malloc(0) may return null, which would look like a lack of memory, so at least one byte
        // is asked for.
        auto* ids = static_cast<u8*>(malloc(cpus != 0 ? cpus : 1));
        if (ids == nullptr) {
            errSet(kErrNotEnoughMemory, kLocCoreListAlloc, cpus, os->osNumber);
            sysStopCpu();
        }
        partitionListCpus(os->osNumber, cpus, ids);
        s32 written = regWriteBinary(path, "_core_list", ids, cpus);
        // Freed before the result is examined, so the list is released on the failing path too.
        free(ids);
        writeOrStop(written, os->osNumber);
        writeOrStop(regWriteQword(path, "_watchdog", 0), os->osNumber);
        // Creates the value at its full size, filled with zeros. refillE820 in os_run.cpp keeps
        // that size and puts the real ranges in before each boot; a virtualized OS gets no such
        // value here.
        if (os->virtualized == 0) {
            static const u8 kEmptyE820[kOsE820Size] = {};
            writeOrStop(regWriteBinary(path, "_E820", kEmptyE820, kOsE820Size), os->osNumber);
        }
        // Keeps the number within one byte and the index within the array. A helper machine,
        // numbered from kOsMaxSections up, does not appear in `_IDs`.
        if (os->osNumber < kOsMaxSections && count < kOsMaxSections) {
            pairs[2 * count] = static_cast<u8>(os->osNumber);
            pairs[2 * count + 1] = os->bootCpu;
            ++count;
        }
    }
    // Exchange sort by OS number: the list is already in order, the guests
    // rely on it being so.
    for (u32 i = 0; i + 1 < count; ++i) {
        for (u32 j = i + 1; j < count; ++j) {
            // Number and APIC id move together. OS 2 booting on APIC 0 and OS 5 on APIC 4 end up
            // as the bytes 2, 0, 5, 4.
            if (pairs[2 * j] < pairs[2 * i]) {
                u8 number = pairs[2 * i], apic = pairs[2 * i + 1];
                pairs[2 * i] = pairs[2 * j];
                pairs[2 * i + 1] = pairs[2 * j + 1];
                pairs[2 * j] = number;
                pairs[2 * j + 1] = apic;
            }
        }
    }
    writeOrStop(regWriteBinary("/SYSTEM", "_IDs", pairs, 2 * count), 0xFFFFFFFFu);
}

void osResetRecords() {
    // Goes first, while the records that the CPU links point to still exist.
    partitionReset();
    while (osList != nullptr) {
        // Read before the free, as the record may not be touched afterwards.
        OsRecord* next = osList->next;
        free(osList);
        osList = next;
    }
    osCount = 0;
    highestId = 0;
    virtualizedCount = 0;
}

// ---- Queries ---------------------------------------------------------------

OsRecord* osGetList() { return osList; }
u32 osGetCount() { return osCount; }
u32 osGetHighestId() { return highestId; }
u32 osGetVirtualizedCount() { return virtualizedCount; }

OsRecord* osFindById(u32 osNumber) {
    for (OsRecord* os = osList; os != nullptr; os = os->next) {
        if (os->osNumber == osNumber) return os;
    }
    return nullptr;
}

// Meaningful only after the assignment: records start with boot CPU 0, so an earlier search for 0
// would return the first record whatever its CPUs are.
OsRecord* osFindByBootApic(u8 apicId) {
    for (OsRecord* os = osList; os != nullptr; os = os->next) {
        if (os->bootCpu == apicId) return os;
    }
    return nullptr;
}

// The cast back down holds because createRecords hands the partition nothing but OsRecord objects,
// which derive from PartitionOs.
OsRecord* osFindByCpu(u32 apicId) { return static_cast<OsRecord*>(partitionOsOfCpu(apicId)); }

void osLinkCpu(OsRecord* os, CpuTableEntry* entry) {
    if (partitionLinkCpu(os, entry) != 0) sysStopCpu();
}
