// API permissions. The registry gets the lists for the guests to read; the
// records keep private copies, because every guest can write the registry
// copy and must not widen its own permissions that way.
#include "services/perm.h"

#include "config/registry.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "os/os_records.h"
#include "os/runtimes.h"
#include "services/shm.h"

namespace {

// Places handed to errSet. They tell apart failures that share one error code, as kLocBadId and
// kLocWriteWithoutRead both go with kErrPermConfig.
constexpr u32 kLocBadId = 0x0603A001;
constexpr u32 kLocAlloc = 0x0603A002;
constexpr u32 kLocWrite = 0x0603A003;
constexpr u32 kLocWriteWithoutRead = 0x0603A004;
constexpr u32 kLocPartitionAlloc = 0x0603A005;
constexpr u32 kLocListWrite = 0x0603A006;

// Request codes with a rule of their own.
constexpr u32 kSvcSystemAction = 302;
constexpr u32 kSvcAllHalted = 303;
constexpr u32 kSvcPartitionInfo = 1201;
constexpr u32 kSvcPartitionNever = 1202;
constexpr u32 kSvcPartitionAny = 1205;
constexpr u32 kSvcPartitionLast = 1207;
constexpr u32 kSvcHighestOs = 1400;
constexpr u32 kSvcShutdown = 1403;
constexpr u32 kSvcHalt = 1404;
constexpr u32 kSvcBoot = 1405;
constexpr u32 kSvcReboot = 1406;
constexpr u32 kSvcReset = 1407;
constexpr u32 kSvcSetBootline = 1408;
constexpr u32 kSvcLoad2 = 1409;
constexpr u32 kSvcLoad3 = 1412;
constexpr u32 kSvcWatchdogSet = 1419;
constexpr u32 kSvcTimeMaster = 1700;
constexpr u32 kSvcTimeSetMaster = 1701;
constexpr u32 kSvcTimeSetInterval = 1703;

// Holds any u32 after "/SHM/": 5 characters, at most 10 digits and the closing zero make 16.
// snprintf gets the size as well.
constexpr u32 kPathSize = 16;
// The comparison stops after ten characters, so whatever follows the two digits in a partition's
// name is ignored.
constexpr u32 kHiddenCompare = 10;  // the prefix and two digits

// Indexed by PermList, as is kListValues below: the order of both tables must follow the enum, or
// one permission's list would be published and checked as another's.
const char* const kListKeys[kPermListCount] = {"OS_query_permission", "OS_shutdown_permission", "OS_halt_permission",
                                               "OS_boot_permission", "OS_load_permission"};
const char* const kListValues[kPermListCount] = {"_query_perm", "_shutdown_perm", "_halt_perm", "_boot_perm",
                                                 "_load_perm"};
const char* const kShmKeys[] = {"SHM_read_permission", "SHM_write_permission"};

// Read by every rule below. permInit and shmPermInit both set it from the configuration; 0 lifts
// the restrictions, and only level 2 restricts time synchronisation.
u32 level;
// Every configured OS in increasing OS number: the `_IDs` pairs, from the
// records rather than from the guest-writable registry.
u32 idCount;
// idNumbers and idKeys run in parallel: entry i of each belongs to the same OS. Their common
// length idCount is also the length of every permission list.
u8 idNumbers[kOsMaxSections];
u8 idKeys[kOsMaxSections];

PermRecord* records;
u32 recordCount;
// One block for the lists of all records: list w of record r starts at (r * kPermListCount + w) *
// idCount. With 3 OSes, the halt list (2) of record 1 starts at (1 * 5 + 2) * 3 = 21.
u8* listStorage;
u32 partitionCount;
// One row of partitionCount bytes per record, in record order; each record's partitionAccess
// points at its row.
u8* accessStorage;

void osPath(char* path, u32 n) { snprintf(path, kPathSize, "/OS/%u", n); }
void corePath(char* path, u8 key) { snprintf(path, kPathSize, "/_CORE/%02X", key); }

// If the read stores nothing, value stays 0, the level without restrictions. Larger settings are
// cut to the maximum, so 7 acts as 2.
u32 readLevel() {
    u32 value = 0;
    regReadDword("/SYSTEM", "security_level", &value);
    return value > kPermMaxLevel ? kPermMaxLevel : value;
}

// A configured byte list in place, valid until the next registry write.
const u8* configList(const char* path, const char* key, u32* length) {
    *length = 0;
    // A value of any other type counts as an empty list: the length stays 0 and the callers' loops
    // do not run.
    if (regGetValueType(path, key) != kRegTypeBinary) return nullptr;
    *length = regGetValueSize(path, key);
    return static_cast<const u8*>(regGetValueData(path, key));
}

// With length 0 nothing is read, so the null pointer of an absent list may be passed along with
// it.
bool containsByte(const u8* bytes, u32 length, u8 value) {
    for (u32 i = 0; i < length; ++i) {
        if (bytes[i] == value) return true;
    }
    return false;
}

bool isKnownKey(u8 key) { return key != kPermNoOs && containsByte(idKeys, idCount, key); }

// kind is the section prefix without its number: "/OS" and 7 print as [/OS/7]. The error returned
// here ends permInit.
u32 reportBadId(u32 number, const char* key, u32 osNumber, const char* kind) {
    char section[kPathSize];
    osPath(section, osNumber);
    logPrint(0, "ID '%u' in Key \"%s\" in section [%s] is not valid\nbecause no [%s/%u] has been configured.\n", number,
             key, section, kind, number);
    return errSet(kErrPermConfig, kLocBadId, osNumber, number);
}

// Every number of every permission key must name a configured OS or
// partition.
u32 validate(u32 osNumber) {
    char path[kPathSize];
    osPath(path, osNumber);
    for (const char* key : kListKeys) {
        u32 length = 0;
        const u8* list = configList(path, key, &length);
        for (u32 i = 0; i < length; ++i) {
            if (osFindById(list[i]) == nullptr) return reportBadId(list[i], key, osNumber, "/OS");
        }
    }
    for (const char* key : kShmKeys) {
        u32 length = 0;
        const u8* list = configList(path, key, &length);
        for (u32 i = 0; i < length; ++i) {
            char shm[kPathSize];
            snprintf(shm, sizeof(shm), "/SHM/%u", list[i]);
            // A partition counts as configured when its section has a name, the same test by which
            // shmInit picks the partitions it sets up.
            if (!regExists(shm, "name")) return reportBadId(list[i], key, osNumber, "/SHM");
        }
    }
    return 0;
}

// n bytes: the keys of the listed OSes in list order, then kPermNoOs.
void buildList(u32 osNumber, PermList which, u8* out) {
    memset(out, kPermNoOs, idCount);
    // Level 0 ignores the configured keys: every list of every OS holds all keys, the OS's own
    // included.
    if (level == 0) {
        memcpy(out, idKeys, idCount);
        return;
    }
    char path[kPathSize];
    osPath(path, osNumber);
    u32 length = 0;
    const u8* list = configList(path, kListKeys[which], &length);
    u32 at = 0;
    // The bound on at matters when a configured list repeats numbers and so is longer than the
    // number of OSes; the surplus is dropped instead of running past out.
    for (u32 i = 0; i < length && at < idCount; ++i) out[at++] = partitionBootApicOfId(list[i]);
}

u32 writeFailed(u32 osNumber) { return errSet(kErrRegistryWrite, kLocWrite, osNumber); }

u32 writeLists(const OsRecord* os, PermRecord* record, u8* storage) {
    char path[kPathSize];
    corePath(path, os->bootCpu);
    if (regWriteDword(path, "_sec_lvl", level) == -1) return writeFailed(os->osNumber);
    u8 list[kOsMaxSections];
    for (u32 which = 0; which < kPermListCount; ++which) {
        buildList(os->osNumber, static_cast<PermList>(which), list);
        if (regWriteBinary(path, kListValues[which], list, idCount) == -1) return writeFailed(os->osNumber);
        if (record != nullptr) {
            // The private copy comes from the local buffer and is not read back from the registry,
            // so it holds what the configuration gave whatever happens to the published value.
            memcpy(storage + which * idCount, list, idCount);
            record->lists[which] = storage + which * idCount;
        }
    }
    // Time synchronisation is allowed unless level 2 asks for the permission. There a missing key,
    // one of the wrong size and a zero all mean no.
    u32 timeSync = 1;
    if (level == kPermMaxLevel) {
        u32 configured = 0;
        char osSection[kPathSize];
        osPath(osSection, os->osNumber);
        bool present = regReadDword(osSection, "timesync_system_permission", &configured) == sizeof(u32);
        timeSync = present && configured != 0 ? 1 : 0;
    }
    // Level 1 does not restrict time synchronisation and publishes no key.
    if (level != 1 && regWriteDword(path, "_timesync_system_perm", timeSync) == -1) return writeFailed(os->osNumber);
    if (record != nullptr) {
        // The decision is kept as a finished answer, so timeRule can return it without reading the
        // registry again.
        record->timeSyncAnswer = level == kPermMaxLevel && timeSync == 0 ? kPermRefused : kPermAllowed;
    }
    return 0;
}

PermRecord* findAnyRecord(u8 key) {
    for (u32 i = 0; i < recordCount; ++i) {
        if (records[i].osKey == key) return &records[i];
    }
    return nullptr;
}

// Service requests of their own reach the hypervisor from virtualized OSes only.
PermRecord* findRecord(u8 key) {
    PermRecord* r = findAnyRecord(key);
    return r != nullptr && r->virtualized != 0 ? r : nullptr;
}

// The filler bytes are searched too, so kPermNoOs would be found in any list that is not full.
// Callers must pass the key of a configured OS, which osRule checks first.
bool inList(const PermRecord* r, PermList which, u8 key) {
    return r->lists[which] != nullptr && containsByte(r->lists[which], idCount, key);
}

// Every other OS stands in the list.
bool coversAll(const PermRecord* r, PermList which) {
    // The caller's own key need not be listed. With keys 0, 1 and 2 and caller 1, the list {0, 2,
    // FF} covers all, while {0, FF, FF} fails at key 2. A sole OS always passes.
    for (u32 i = 0; i < idCount; ++i) {
        if (idKeys[i] != r->osKey && !inList(r, which, idKeys[i])) return false;
    }
    return true;
}

u32 answer(bool allowed) { return allowed ? kPermAllowed : kPermRefused; }

u32 osRule(const PermRecord* r, u32 code, u32 target) {
    // An OS may act on itself whatever its lists say, so its own key need not appear in them.
    if (target == r->osKey) return kPermAllowed;
    // This code concerns all OSes and not one target, so it is decided before the target is
    // checked: kPermNoTarget would otherwise end as not visible.
    if (code == kSvcHighestOs) return coversAll(r, kPermListQuery) ? kPermAllowed : kPermRefusedAlways;
    // A key no OS has (the list filler above all) is never visible.
    if (target > 0xFF || !isKnownKey(static_cast<u8>(target))) return kPermNotVisible;
    // The range test above keeps this cast from losing bits; without it a target of 0x101 would be
    // taken for key 1.
    const u8 key = static_cast<u8>(target);
    // Visibility comes before the action lists: an OS listed for shutdown but not for query is
    // answered as not visible, not as refused.
    if (!inList(r, kPermListQuery, key)) return kPermNotVisible;
    switch (code) {
    case kSvcShutdown: return answer(inList(r, kPermListShutdown, key));
    case kSvcHalt: return answer(inList(r, kPermListHalt, key));
    case kSvcBoot: return answer(inList(r, kPermListBoot, key));
    // A reboot is a shutdown and a boot, so it needs both permissions; the reset below pairs halt
    // with boot in the same way.
    case kSvcReboot: return answer(inList(r, kPermListShutdown, key) && inList(r, kPermListBoot, key));
    case kSvcReset:
    case kSvcWatchdogSet: return answer(inList(r, kPermListHalt, key) && inList(r, kPermListBoot, key));
    case kSvcSetBootline:
    case kSvcLoad2:
    case kSvcLoad3: return answer(inList(r, kPermListLoad, key));
    default:
        // Query-type codes (1401, 1402, 1416-1418, 1700, 1701) need only
        // visibility, and so do the codes without a list.
        return kPermAllowed;
    }
}

u32 partitionRule(const PermRecord* r, u32 code, u32 index) {
    // The range test precedes the code tests. Until shmPermInit has run partitionCount is 0, so
    // every 12xx request is refused.
    if (index >= partitionCount) return kPermRefused;
    if (code == kSvcPartitionNever) return kPermRefusedAlways;
    if (code == kSvcPartitionAny || code < kSvcPartitionInfo || code > kSvcPartitionLast) return kPermAllowed;
    // Reached by 1201, 1203, 1204, 1206 and 1207. Any access bit is enough: read and write are not
    // told apart here.
    return answer(r->partitionAccess != nullptr && r->partitionAccess[index] != 0);
}

u32 timeRule(const PermRecord* r, u32 code, u32 target) {
    if (level < kPermMaxLevel) return kPermAllowed;
    if (code == kSvcTimeMaster) return osRule(r, code, target);
    if (code == kSvcTimeSetMaster) {
        // The target must be visible before the time permission counts, so a hidden OS stays "not
        // visible" even to a caller without that permission.
        u32 visible = osRule(r, code, target);
        return visible == kPermAllowed ? r->timeSyncAnswer : visible;
    }
    if (code == kSvcTimeSetInterval) return r->timeSyncAnswer;
    return kPermAllowed;
}

// ---- Partition access bits ---------------------------------------------------

// The entry of the partition list that describes the partition with this
// configured base: only partitions wholly below 4 GB carry their base.
s32 entryOfBase(const ShmListEntry* entries, u32 count, u64 base) {
    // A base of 0 means the partition has no place yet, and a base above 4 GB is never in the
    // list. Without this test the cast below could cut a high base to the address of another
    // partition.
    if (base == 0 || base > 0xFFFFFFFFull) return -1;
    for (u32 i = 0; i < count; ++i) {
        if (entries[i].size != 0 && entries[i].base == static_cast<u32>(base)) return static_cast<s32>(i);
    }
    return -1;
}

// Turns a partition number into a list index by way of the configured base, because the two
// differ: with partitions 3 and 7 configured, 7 is entry 1. The bases must already be in the
// registry.
s32 entryOfPartition(const ShmListEntry* entries, u32 count, u32 m) {
    char path[kPathSize];
    snprintf(path, sizeof(path), "/SHM/%u", m);
    u64 base = 0;
    if (regReadQword(path, "base", &base) != sizeof(u64)) return -1;
    return entryOfBase(entries, count, base);
}

// Whether entry i describes a partition named "Ohng2sho" + number (%02u).
bool isHiddenOf(const u32* numbers, u32 i, u32 number) {
    ShmPartitionInfo info{};
    if (!shmGetPartition(numbers[i], &info) || info.name == nullptr) return false;
    char wanted[kPathSize];
    snprintf(wanted, sizeof(wanted), "%s%02u", kShmHiddenPrefix, number);
    return strncmp(info.name, wanted, kHiddenCompare) == 0;
}

// Works out one OS's access bits in entries: the configured reads, then the writes, then the
// hidden runtime images. numbers[i] is the partition number behind entry i.
u32 markAccess(u32 osNumber, ShmListEntry* entries, u32 count, const u32* numbers) {
    // The entries were read from the registry; clearing the bits first makes the result depend on
    // the configuration alone.
    for (u32 i = 0; i < count; ++i) entries[i].access = 0;
    if (level == 0) {
        for (u32 i = 0; i < count; ++i) entries[i].access = kShmAccessRead | kShmAccessWrite;
        return 0;
    }
    char path[kPathSize];
    osPath(path, osNumber);
    u32 length = 0;
    const u8* reads = configList(path, "SHM_read_permission", &length);
    for (u32 k = 0; k < length; ++k) {
        s32 e = entryOfPartition(entries, count, reads[k]);
        if (e >= 0) entries[e].access |= kShmAccessRead;
    }
    const u8* writes = configList(path, "SHM_write_permission", &length);
    for (u32 k = 0; k < length; ++k) {
        s32 e = entryOfPartition(entries, count, writes[k]);
        if (e < 0) continue;
        // Relies on the read loop having finished. With read {1} and write {2}, entry 2 has no
        // read bit and start-up fails with an error that names partition 2.
        if ((entries[e].access & kShmAccessRead) == 0) {
            char shm[kPathSize];
            snprintf(shm, sizeof(shm), "/SHM/%u", writes[k]);
            logPrint(0, "[%s] has write-permission without read-permission configured for [%s].\n", path, shm);
            logPrint(0, "Please check \"%s\" and \"%s\" Keys\nin Configuration File.\n", "SHM_read_permission",
                     "SHM_write_permission");
            return errSet(kErrPermConfig, kLocWriteWithoutRead, osNumber, writes[k]);
        }
        entries[e].access |= kShmAccessWrite;
    }

    // Runtime images of the OSes this one may query and load.
    u32 queryLength = 0, loadLength = 0;
    const u8* query = configList(path, "OS_query_permission", &queryLength);
    const u8* load = configList(path, "OS_load_permission", &loadLength);
    if (query != nullptr && load != nullptr) {
        for (u32 k = 0; k < queryLength; ++k) {
            // A runtime image is opened only if its OS stands in both lists; being visible or
            // loadable alone is not enough.
            if (!containsByte(load, loadLength, query[k])) continue;
            for (u32 i = 0; i < count; ++i) {
                if (isHiddenOf(numbers, i, query[k])) {
                    entries[i].access = kShmAccessRead | kShmAccessWrite;
                    break;
                }
            }
        }
    }
    // An OS always gets its own runtime image, whatever its permission keys say.
    for (u32 i = 0; i < count; ++i) {
        if (isHiddenOf(numbers, i, osNumber)) entries[i].access = kShmAccessRead | kShmAccessWrite;
    }
    return 0;
}

// The system-wide codes act on every OS: the lists must cover them all.
u32 systemRule(const PermRecord* r, u32 code) {
    if (code == kSvcSystemAction) return answer(coversAll(r, kPermListShutdown));
    if (code == kSvcAllHalted) return answer(coversAll(r, kPermListShutdown) && coversAll(r, kPermListBoot));
    return kPermAllowed;
}

}  // namespace

u32 permInit() {
    // Frees what an earlier call built. This drops the partition access rows too, so shmPermInit
    // has to run after permInit.
    permReset();
    level = readLevel();
    for (OsRecord* os = osGetList(); os != nullptr; os = os->next) {
        // Both tests keep the fixed arrays within bounds; an OS skipped here gets no record, no
        // lists, and no request of its own is answered.
        if (os->osNumber >= kOsMaxSections || idCount >= kOsMaxSections) continue;
        idNumbers[idCount] = static_cast<u8>(os->osNumber);
        idKeys[idCount] = os->bootCpu;
        ++idCount;
        ++recordCount;
    }

    if (level == 0) {
        logPrintNoScreen("Key \"%s\" is set to zero.\nAll guest operating systems have unrestricted API permissions.\n",
                         "security_level");
        if (idCount > 1) logPrint(3, "WARNING: security_level 0: every OS may control every other OS.\n");
    } else {
        // All OSes are checked before the first list is written, so a bad number leaves no lists
        // half published. Level 0 skips this because it never uses the lists.
        for (u32 i = 0; i < idCount; ++i) {
            u32 error = validate(idNumbers[i]);
            if (error != 0) return error;
        }
    }

    if (recordCount != 0) {
        records = static_cast<PermRecord*>(calloc(recordCount, sizeof(PermRecord)));
        listStorage = static_cast<u8*>(calloc(recordCount * kPermListCount, idCount));
        if (records == nullptr || listStorage == nullptr) {
            // permReset sets recordCount to 0, so the count for the error is saved first.
            u32 wanted = recordCount;
            permReset();
            return errSet(kErrNotEnoughMemory, kLocAlloc, wanted);
        }
    }
    u32 next = 0;
    for (u32 i = 0; i < idCount; ++i) {
        const OsRecord* os = osFindById(idNumbers[i]);
        PermRecord* record = nullptr;
        u8* storage = nullptr;
        if (os != nullptr) {
            record = &records[next];
            storage = listStorage + next * kPermListCount * idCount;
            record->osKey = idKeys[i];
            record->osNumber = idNumbers[i];
            record->virtualized = os->virtualized != 0 ? 1 : 0;
            ++next;
        }
        u32 error = writeLists(os, record, storage);
        if (error != 0) return error;
    }
    return 0;
}

u32 shmPermInit() {
    u32 count = shmGetPartitionCount();
    if (count == 0) return 0;
    level = readLevel();

    // Entry i of every list describes the i-th partition in number order.
    u32 numbers[kShmMaxPartitions];
    // Collects the partition numbers in rising order: partitions 2, 5 and 9 give numbers {2, 5,
    // 9}, the order in which the partition module fills the lists.
    u32 found = 0;
    for (u32 n = 0; n < kShmMaxPartitions && found < count; ++n) {
        ShmPartitionInfo info{};
        if (shmGetPartition(n, &info)) numbers[found++] = n;
    }
    count = found;
    const u32 bytes = count * static_cast<u32>(sizeof(ShmListEntry));
    auto* entries = static_cast<ShmListEntry*>(calloc(count, sizeof(ShmListEntry)));
    // Without records no table is wanted, and a null access is then no error; calloc for zero
    // bytes may itself return null.
    u8* access = recordCount != 0 ? static_cast<u8*>(calloc(recordCount, count)) : nullptr;
    if (entries == nullptr || (recordCount != 0 && access == nullptr)) {
        free(entries);
        free(access);
        return errSet(kErrNotEnoughMemory, kLocPartitionAlloc, bytes);
    }

    u32 error = 0;
    for (u32 i = 0; i < idCount && error == 0; ++i) {
        char path[kPathSize];
        corePath(path, idKeys[i]);
        // A list that is missing or of another size is left alone. The OS's row in access then
        // stays zero, which partitionRule answers with a refusal wherever it looks at the bits.
        if (regGetValueSize(path, "_SHM_list") != bytes || regReadBinary(path, "_SHM_list", entries, bytes) != bytes)
            continue;
        error = markAccess(idNumbers[i], entries, count, numbers);
        if (error != 0) break;
        if (regWriteBinary(path, "_SHM_list", entries, bytes) == -1) {
            error = errSet(kErrRegistryWrite, kLocListWrite, idNumbers[i]);
            break;
        }
        for (u32 r = 0; r < recordCount; ++r) {
            // Rows are found by key, so they follow the order of the records. With 4 partitions,
            // entry 2 of record 1 lands at 1 * 4 + 2 = 6.
            if (records[r].osKey != idKeys[i]) continue;
            for (u32 e = 0; e < count; ++e) access[r * count + e] = entries[e].access;
        }
    }
    free(entries);
    if (error != 0) {
        free(access);
        return error;
    }
    // The old table is replaced only after every OS has succeeded; on an error above, the records
    // keep pointing at the old rows, which are still allocated.
    free(accessStorage);
    accessStorage = access;
    partitionCount = count;
    for (u32 r = 0; r < recordCount; ++r) records[r].partitionAccess = accessStorage + r * count;
    return 0;
}

u32 permCheck(u32 code, u8 callerKey, u32 target) {
    const PermRecord* r = findRecord(callerKey);
    if (r == nullptr) return kPermNoRecord;
    // The hundreds of the code choose the rule: 1403 / 100 is 14, an OS-control request. Other
    // groups are open to any caller with a record.
    switch (code / 100) {
    case 3: return systemRule(r, code);
    case 12: return partitionRule(r, code, target);
    case 14: return osRule(r, code, target);
    case 17: return timeRule(r, code, target);
    default: return kPermAllowed;
    }
}

u32 permCheckFromModule(u32 code, u8 callerKey, u32 target) {
    const PermRecord* r = findAnyRecord(callerKey);
    if (r == nullptr) return kPermNoRecord;
    if (code / 100 == 3) return systemRule(r, code);
    if (code / 100 == 14) return osRule(r, code, target);
    return kPermNoRecord;
}

u32 permHighestVisibleOs(u8 callerKey) {
    const PermRecord* r = findRecord(callerKey);
    if (r == nullptr) return 0;
    // Starts from the caller's own number, since its query list need not name itself. Caller 1
    // that may query OSes 0 and 3 gets 3; with an empty list it gets 1.
    u32 highest = r->osNumber;
    for (u32 i = 0; i < idCount; ++i) {
        if (inList(r, kPermListQuery, idKeys[i]) && idNumbers[i] > highest) highest = idNumbers[i];
    }
    return highest;
}

u32 permGetSecurityLevel() { return level; }

const PermRecord* permFindRecord(u8 callerKey) { return findRecord(callerKey); }

void permReset() {
    // free accepts null, so this also works before the first permInit and twice in a row. Pointers
    // handed out by permFindRecord are invalid afterwards.
    free(records);
    free(listStorage);
    free(accessStorage);
    records = nullptr;
    listStorage = nullptr;
    accessStorage = nullptr;
    recordCount = 0;
    partitionCount = 0;
    idCount = 0;
    level = 0;
}
