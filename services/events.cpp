// Events. The area is reached through the registry on every operation until
// the registry is fixed (its records move while it grows), then by offsets
// from the block's start. Counts and flags shared with the guests are
// changed by compare-exchange; opening, creation and deletion are serialised
// by the area lock.
#include "services/events.h"

#include "config/registry.h"
#include "cpu/apic.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/lock.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "kernel/shared_area.h"
#include "os/os_records.h"

namespace {

constexpr u32 kLocNoOs = 0x0607A001;
constexpr u32 kLocMaxUnreadable = 0x0607A002;
constexpr u32 kLocWrite = 0x0607A003;
constexpr u32 kLocAlloc = 0x0607A004;
constexpr u32 kLocStatus = 0x0607A005;
constexpr u32 kLocSizes = 0x0607A006;
constexpr u32 kLocSizeMismatch = 0x0607A007;
constexpr u32 kLocOs = 0x0607A008;
constexpr u32 kLocArea = 0x0607A009;

constexpr char kPath[] = "/EVENTS";
constexpr u32 kRecordSize = sizeof(EventRecord);
constexpr u32 kEntrySize = sizeof(EventOsEntry);
constexpr u8 kNoEntry = 0xFF;
static_assert(kEvtVectorLow == kSaVectorLow && kEvtVectorHigh == kSaVectorHigh, "events take the guest vectors");
// A waiter that keeps seeing new holders gives up after this many tries in
// all, so a guest flipping the lock word cannot hold a CPU.
constexpr u32 kLockTotalTries = 4u * kEvtLockBudget;

// The area lies in the registry, which guests can write: its records are
// reached only through checked offsets (the indices are private, so a check
// that failed would be a fault of this module, caught by resolve's size check).
struct Area {
    SharedArea shared;
    volatile u32* lock;
};

// The notification target the hypervisor registered for a virtualized OS.
struct Target {
    u8 vector;  // 0: none
    u8 apicId;
};

volatile bool active;
bool everAttached;
u32 maxEvents;
u32 numOs;
u32 areaSize;
// What evtInit created, to check the registry's copy against.
u32 createdMax;
u32 createdNumOs;
bool created;

u8 entryOfOs[kOsMaxSections];   // kNoEntry: not a configured OS
u32 osOfEntry[kOsMaxSections];  // the OS number of entry i
bool entryVirtualized[kOsMaxSections];
Target targets[kOsMaxSections];  // by entry
volatile u32 recordsClaimed;     // 0 until one CPU initialises the records
volatile u32 pollCursor;
volatile u32 lockLossReported;

// Offsets from the registry block once it is fixed.
volatile u32 areaOffset;
volatile u32 lockOffset;
volatile bool offsetsFixed;

u32 fail(u32 location, u32 d1 = 0, u32 d2 = 0) { return errSet(kErrEvents, location, d1, d2); }

u32 areaBytes(u32 max, u32 oses) { return max * (kRecordSize + kEntrySize * oses); }

bool resolve(Area* area) {
    u8* blob = static_cast<u8*>(regGetBlob());
    if (blob == nullptr) return false;
    if (offsetsFixed && regIsFixed()) {
        area->shared = saMake(blob + areaOffset, areaSize);
        area->lock = reinterpret_cast<volatile u32*>(blob + lockOffset);
        return true;
    }
    u32 type = 0, length = 0;
    if (!regGetValueInfo(kPath, "_events_memory_area", &type, &length) || type != kRegTypeBinary || length != areaSize)
        return false;
    u8* data = static_cast<u8*>(regGetValueData(kPath, "_events_memory_area"));
    if (!regGetValueInfo(kPath, "_lock", &type, &length) || type != kRegTypeDword || length != sizeof(u32))
        return false;
    u8* lock = static_cast<u8*>(regGetValueData(kPath, "_lock"));
    if (data == nullptr || lock == nullptr) return false;
    area->shared = saMake(data, areaSize);
    area->lock = reinterpret_cast<volatile u32*>(lock);
    if (regIsFixed()) {
        RegistryStats stats{};
        stats.size = sizeof(stats);
        const uintptr_t start = reinterpret_cast<uintptr_t>(blob);
        const uintptr_t a = reinterpret_cast<uintptr_t>(data) - start;
        const uintptr_t l = reinterpret_cast<uintptr_t>(lock) - start;
        if (regGetStats(&stats) && a + areaSize <= stats.totalSize && l + sizeof(u32) <= stats.totalSize) {
            areaOffset = static_cast<u32>(a);
            lockOffset = static_cast<u32>(l);
            offsetsFixed = true;
        }
    }
    return true;
}

u8* recordAt(const Area& a, u32 k) { return saBytes(&a.shared, static_cast<u64>(k) * kRecordSize, kRecordSize); }
u8* entryAt(const Area& a, u32 k, u32 i) {
    const u64 offset = static_cast<u64>(maxEvents) * kRecordSize + (static_cast<u64>(k) * numOs + i) * kEntrySize;
    return saBytes(&a.shared, offset, kEntrySize);
}
volatile u32* word(u8* p, u32 offset) { return reinterpret_cast<volatile u32*>(p + offset); }
u32 load(u8* p, u32 offset) { return *word(p, offset); }
void store(u8* p, u32 offset, u32 value) { *word(p, offset) = value; }
u32 cmpxchg(u8* p, u32 offset, u32 expected, u32 desired) { return hwCmpxchg32(word(p, offset), expected, desired); }

bool recordInUse(u8* record) { return *reinterpret_cast<volatile char*>(record) != 0; }

bool nameMatches(u8* record, const char* name, u32 length) {
    char stored[kEvtNameSize];
    memcpy(stored, record, kEvtNameSize);
    stored[kEvtNameSize - 1] = 0;
    return memcmp(stored, name, length + 1) == 0;
}

// Clears a record whose last user is gone; the name goes last, so the record
// turns free only once it is clean.
void deleteRecord(const Area& a, u32 k) {
    u8* record = recordAt(a, k);
    store(record, offsetof(EventRecord, userCount), 0);
    for (u32 i = 0; i < numOs; ++i) memset(entryAt(a, k, i), 0, kEvtEntryClearBytes);
    *reinterpret_cast<volatile char*>(record) = 0;
}

// Under the area lock a named record without users is one whose last close
// could not delete it yet: it is cleared here and counts as free.
bool recordLive(const Area& a, u32 k) {
    u8* record = recordAt(a, k);
    if (!recordInUse(record)) return false;
    if (load(record, offsetof(EventRecord, userCount)) != 0) return true;
    deleteRecord(a, k);
    return false;
}

// Under the area lock: the live record of a name, or -1.
s32 lookup(const Area& a, const char* name, u32 length) {
    for (u32 k = 0; k < maxEvents; ++k) {
        u8* record = recordAt(a, k);
        if (recordInUse(record) && nameMatches(record, name, length) && recordLive(a, k)) return static_cast<s32>(k);
    }
    return -1;
}

// Clears a shared word by compare-exchange; false when it kept changing.
bool clearWord(u8* p, u32 offset) {
    for (u32 attempt = 0; attempt < kEvtCountAttempts; ++attempt) {
        u32 seen = load(p, offset);
        if (seen == 0 || cmpxchg(p, offset, seen, 0) == seen) return true;
    }
    return false;
}

// Lowers the user count by n (not below 0): false when every attempt raced,
// else *remaining holds the new count.
bool lowerUsers(u8* record, u32 n, u32* remaining) {
    for (u32 attempt = 0; attempt < kEvtCountAttempts; ++attempt) {
        u32 seen = load(record, offsetof(EventRecord, userCount));
        u32 next = seen > n ? seen - n : 0;
        if (seen == next || cmpxchg(record, offsetof(EventRecord, userCount), seen, next) == seen) {
            *remaining = next;
            return true;
        }
    }
    return false;
}

u16 callingCpu() { return static_cast<u16>(cpuGetApicId()); }

// The granted budget of a holder: its advertised one, capped by ours, and 1
// when it advertises none.
u32 budgetOf(u32 seen) {
    u32 advertised = seen >> 16;
    if (advertised == 0) return 1;
    return advertised > kEvtLockBudget ? kEvtLockBudget : advertised;
}

bool lockArea(volatile u32* lock, u16 holder) {
    const u32 own = static_cast<u32>(holder) | (static_cast<u32>(kEvtLockBudget) << 16);
    u32 last = kLockFree;
    u32 countdown = 0;
    for (u32 tries = 0; tries < kLockTotalTries; ++tries) {
        u32 seen = hwCmpxchg32(lock, kLockFree, own);
        if (seen == kLockFree) return true;
        if (countdown == 0 || seen != last) {
            last = seen;
            countdown = budgetOf(seen);
        }
        delay10Us();
        if (--countdown == 0 && hwCmpxchg32(lock, seen, own) == seen) return true;
    }
    return false;
}

// Deletes record k once its user count is 0, under the area lock so that no
// open finds the name while it goes. Without the lock the record stays; the
// next open or create that holds the lock clears it.
void deleteUnlessUsed(const Area& a, u32 k) {
    const u16 holder = callingCpu();
    if (!lockArea(a.lock, holder)) return;
    if (load(recordAt(a, k), offsetof(EventRecord, userCount)) == 0) deleteRecord(a, k);
    lockRelease(a.lock, holder);
}

// Takes back one open of record k by the OS of entry e, made while the lock
// was taken over; a deletion meanwhile may have cleared its counts already.
// The record goes once nobody uses it.
void undoOpen(const Area& a, u32 k, u8* e) {
    const u32 opens = load(e, offsetof(EventOsEntry, openCount));
    if (opens > 0) store(e, offsetof(EventOsEntry, openCount), opens - 1);
    u32 remaining = 0;
    if (lowerUsers(recordAt(a, k), 1, &remaining) && remaining == 0) deleteUnlessUsed(a, k);
}

// The record of an event the OS has open: -1 when there is none.
s32 findEvent(const Area& a, u32 entry, u32 id) {
    u32 k = id - maxEvents;
    if (k >= maxEvents) return -1;
    if (!recordInUse(recordAt(a, k))) return -1;
    if (load(entryAt(a, k, entry), offsetof(EventOsEntry, openCount)) == 0) return -1;
    return static_cast<s32>(k);
}

// The entry index of an OS that events know, or kNoEntry.
u32 entryOf(u32 osNumber) { return osNumber < kOsMaxSections ? entryOfOs[osNumber] : kNoEntry; }

bool ready(u32 osNumber, Area* area, u32* entry) {
    if (!active) return false;
    *entry = entryOf(osNumber);
    return *entry != kNoEntry && resolve(area);
}

// Sends entry i's notification. A virtualized OS is notified only where the
// hypervisor registered it; another OS's own setting is used when the vector
// is a valid one and the CPU is one of that OS's.
void notify(u8* entry, u32 i) {
    u32 vector = load(entry, offsetof(EventOsEntry, vector));
    if (vector == 0) return;
    if (entryVirtualized[i]) {
        if (targets[i].vector != 0) apicSendIpi(targets[i].apicId, targets[i].vector);
        return;
    }
    if (!saValidVector(vector)) return;
    u8 apicId = *reinterpret_cast<volatile u8*>(entry + offsetof(EventOsEntry, apicId));
    OsRecord* owner = osFindByCpu(apicId);
    if (owner == nullptr || owner->osNumber != osOfEntry[i]) return;
    apicSendIpi(apicId, static_cast<u8>(vector));
}

void initRecords(const Area& a) {
    const u32 tables = maxEvents * kRecordSize;
    for (u32 k = 0; k < maxEvents; ++k) {
        u8* record = recordAt(a, k);
        memset(record, 0, kRecordSize);
        store(record, offsetof(EventRecord, index), k);
        store(record, offsetof(EventRecord, tableOffset), tables + k * numOs * kEntrySize - k * kRecordSize);
        store(record, offsetof(EventRecord, tag), kEvtRecordTag);
        for (u32 i = 0; i < numOs; ++i) {
            u8* entry = entryAt(a, k, i);
            memset(entry, 0, kEntrySize);
            store(entry, offsetof(EventOsEntry, tag), kEvtEntryTag);
        }
    }
}

// Entry i belongs to the i-th configured OS in increasing OS number.
void mapEntries() {
    u32 next = 0;
    for (u32 m = 0; m < kOsMaxSections; ++m) {
        entryOfOs[m] = kNoEntry;
        if (partitionOsName(m) == nullptr || next >= numOs) continue;
        entryOfOs[m] = static_cast<u8>(next);
        osOfEntry[next] = m;
        const OsRecord* os = osFindById(m);
        entryVirtualized[next] = os != nullptr && os->virtualized != 0;
        ++next;
    }
}

// The doorbell for the control modules of privileged OSes: this vector on
// a virtualized OS's CPU makes its service function look at that OS's events
// through this module, so the published CPUs are read by the modules only.
u32 publishDoorbell(u32 oses) {
    u8 none[kOsMaxSections];
    memset(none, kEvtDoorbellNone, sizeof none);
    if (regWriteDword(kPath, "_doorbell_vector", kEvtServiceVector) == -1) return 1;
    return regWriteBinary(kPath, "_doorbell_cpus", none, oses) == -1 ? 1 : 0;
}

// Entry i's byte of the published doorbell CPUs, written in place.
void setDoorbellCpu(u32 i, u8 cpu) {
    u32 type = 0, length = 0;
    if (!regGetValueInfo(kPath, "_doorbell_cpus", &type, &length) || type != kRegTypeBinary || length != numOs ||
        i >= numOs)
        return;
    u8* cpus = static_cast<u8*>(regGetValueData(kPath, "_doorbell_cpus"));
    if (cpus != nullptr) *reinterpret_cast<volatile u8*>(cpus + i) = cpu;
}

}  // namespace

u32 evtStartup() {
    u32 count = osGetCount();
    u32 deactivated = 0;
    regReadDword(kPath, "events_deactivated", &deactivated);
    if (count == 0 || deactivated != 0) {
        if (regWriteDword(kPath, "_events_status", kEvtStatusOff) == -1) return fail(kLocWrite, 0);
        return 0;
    }
    return evtInit(count);
}

u32 evtInit(u32 oses) {
    if (oses == 0 || oses > kOsMaxSections) return fail(kLocNoOs, oses);
    u32 max = kEvtDefaultMax;
    if (regExists(kPath, "max_number_of_events") && regReadDword(kPath, "max_number_of_events", &max) != sizeof(u32))
        return fail(kLocMaxUnreadable);
    if (max == 0 || max > kEvtLimitMax) max = kEvtLimitMax;
    if (regWriteDword(kPath, "max_number_of_events", max) == -1) return fail(kLocWrite, 1);
    if (regWriteDword(kPath, "_events_status", kEvtStatusSettingUp) == -1) return fail(kLocWrite, 2);

    const u32 size = areaBytes(max, oses);
    void* zeros = calloc(size, 1);
    if (zeros == nullptr) return fail(kLocAlloc, size);
    s32 written = regWriteBinary(kPath, "_events_memory_area", zeros, size);
    free(zeros);
    if (written == -1) return fail(kLocWrite, 3);
    if (regWriteDword(kPath, "_events_memory_size", size) == -1) return fail(kLocWrite, 4);
    if (regWriteDword(kPath, "_events_num_os", oses) == -1) return fail(kLocWrite, 5);
    if (regWriteDword(kPath, "_lock", kLockFree) == -1) return fail(kLocWrite, 6);
    if (publishDoorbell(oses) != 0) return fail(kLocWrite, 9);
    if (regWriteDword(kPath, "_events_status", kEvtStatusSetUp) == -1) return fail(kLocWrite, 7);
    createdMax = max;
    createdNumOs = oses;
    created = true;
    return 0;
}

u32 evtAttach(u32 osNumber) {
    u32 status = 0;
    if (regReadDword(kPath, "_events_status", &status) != sizeof(u32)) return fail(kLocStatus, 0);
    if (status == kEvtStatusOff) return 0;
    if (status == kEvtStatusSettingUp) return fail(kLocStatus, status);

    u32 oses = 0, max = 0, size = 0;
    if (regReadDword(kPath, "_events_num_os", &oses) != sizeof(u32) ||
        regReadDword(kPath, "max_number_of_events", &max) != sizeof(u32) ||
        regReadDword(kPath, "_events_memory_size", &size) != sizeof(u32))
        return fail(kLocSizes);
    // The registry can be written by guests: the values must be the ones
    // this module created and describe an area of bounded size.
    if (max == 0 || max > kEvtLimitMax || oses == 0 || oses > kOsMaxSections ||
        (created && (max != createdMax || oses != createdNumOs)) || size != areaBytes(max, oses)) {
        fail(kLocSizeMismatch, size, max);
        return fail(kLocSizeMismatch, size, oses);
    }
    if (!everAttached) {
        maxEvents = max;
        numOs = oses;
        areaSize = size;
        mapEntries();
    } else if (max != maxEvents || oses != numOs) {
        return fail(kLocSizeMismatch, max, oses);
    }
    if (entryOf(osNumber) == kNoEntry) return fail(kLocOs, osNumber);

    Area area{};
    if (!resolve(&area)) return fail(kLocArea);
    if (status == kEvtStatusSetUp && hwCmpxchg32(&recordsClaimed, 0, 1) == 0) {
        initRecords(area);
        if (regWriteDword(kPath, "_events_status", kEvtStatusReady) == -1) return fail(kLocWrite, 8);
    }
    everAttached = true;
    active = true;
    return 0;
}

u32 evtSetVector(u32 osNumber, u32 vector) {
    if (vector < kEvtVectorLow || vector > kEvtVectorHigh) return 1;
    Area area{};
    u32 entry = 0;
    if (!ready(osNumber, &area, &entry)) return 0;
    const u8 cpu = static_cast<u8>(cpuGetApicId());
    targets[entry] = Target{static_cast<u8>(vector), cpu};
    if (entryVirtualized[entry] && vector == kEvtServiceVector) setDoorbellCpu(entry, cpu);
    for (u32 k = 0; k < maxEvents; ++k) {
        u8* e = entryAt(area, k, entry);
        store(e, offsetof(EventOsEntry, vector), vector);
        *reinterpret_cast<volatile u8*>(e + offsetof(EventOsEntry, apicId)) = cpu;
    }
    return 0;
}

u32 evtOpen(u32 osNumber, const char* name, u32* id, u32 mode) {
    if (id != nullptr) *id = 0;
    if (!active) return kEvtUnavailable;
    if (name == nullptr || name[0] == 0) return kEvtBadName;
    const u32 length = static_cast<u32>(strnlen(name, kEvtNameSize));
    if (length >= kEvtNameSize) return kEvtBadName;
    Area area{};
    u32 entry = 0;
    if (!ready(osNumber, &area, &entry)) return kEvtUnavailable;

    if (mode != kEvtModeOpen && mode != kEvtModeCreate) return kEvtBadMode;

    // Lookup, name write and count under the lock, so that two CPUs creating
    // one name end up with one record and no open meets a deletion.
    const u16 holder = callingCpu();
    if (!lockArea(area.lock, holder)) return kEvtUnavailable;
    u32 result = kEvtOpened;
    s32 k = lookup(area, name, length);
    if (k < 0 && mode == kEvtModeOpen) {
        lockRelease(area.lock, holder);
        return kEvtNoSuchEvent;
    }
    if (k < 0) {
        for (u32 r = 0; r < maxEvents && k < 0; ++r) {
            if (!recordLive(area, r)) k = static_cast<s32>(r);
        }
        if (k < 0) {
            lockRelease(area.lock, holder);
            return kEvtUnavailable;
        }
        u8* record = recordAt(area, static_cast<u32>(k));
        memset(record, 0, kEvtNameSize);
        memcpy(record, name, length);
        result = kEvtCreated;
    }

    u8* record = recordAt(area, static_cast<u32>(k));
    bool counted = false;
    for (u32 attempt = 0; attempt < kEvtCountAttempts && !counted; ++attempt) {
        u32 seen = load(record, offsetof(EventRecord, userCount));
        counted = cmpxchg(record, offsetof(EventRecord, userCount), seen, seen + 1) == seen;
    }
    if (!counted) {
        if (result == kEvtCreated) deleteRecord(area, static_cast<u32>(k));
        lockRelease(area.lock, holder);
        return kEvtUnavailable;
    }
    u8* e = entryAt(area, static_cast<u32>(k), entry);
    store(e, offsetof(EventOsEntry, openCount), load(e, offsetof(EventOsEntry, openCount)) + 1);
    if (!lockRelease(area.lock, holder)) {
        // Another CPU took the lock over meanwhile: the record found may
        // have been deleted under it, or another OS opened the one created.
        // Only this open is undone.
        undoOpen(area, static_cast<u32>(k), e);
        if (result == kEvtCreated && hwCmpxchg32(&lockLossReported, 0, 1) == 0)
            logPrint(3, "Events area lock was taken over during an event creation.\n");
        return kEvtUnavailable;
    }
    if (id != nullptr) *id = static_cast<u32>(k) + maxEvents;
    return result;
}

u32 evtClose(u32 osNumber, u32 id) {
    Area area{};
    u32 entry = 0;
    if (id == 0 || !ready(osNumber, &area, &entry)) return kEvtCloseNotFound;
    s32 found = findEvent(area, entry, id);
    if (found < 0) return kEvtCloseNotFound;
    const u32 k = static_cast<u32>(found);
    u8* record = recordAt(area, k);
    if (load(record, offsetof(EventRecord, userCount)) == 0) return kEvtCloseNotFound;

    u8* e = entryAt(area, k, entry);
    const u32 opens = load(e, offsetof(EventOsEntry, openCount));
    store(e, offsetof(EventOsEntry, openCount), opens - 1);
    if (opens == 1) {
        u32 pending = load(e, offsetof(EventOsEntry, pending));
        u32 inUse = load(e, offsetof(EventOsEntry, inUse));
        if (cmpxchg(e, offsetof(EventOsEntry, pending), pending, 0) != pending ||
            cmpxchg(e, offsetof(EventOsEntry, inUse), inUse, 0) != inUse) {
            store(e, offsetof(EventOsEntry, openCount), opens);
            return kEvtCloseRaced;
        }
    }
    u32 remaining = 0;
    if (!lowerUsers(record, 1, &remaining)) {
        store(e, offsetof(EventOsEntry, openCount), opens);
        return kEvtCloseRaced;
    }
    if (remaining > 0) return kEvtClosed;
    deleteUnlessUsed(area, k);
    return kEvtClosedDeleted;
}

u32 evtSignal(u32 osNumber, u32 id, u32 value) {
    Area area{};
    u32 entry = 0;
    if (!ready(osNumber, &area, &entry)) return 1;
    s32 found = findEvent(area, entry, id);
    if (found < 0) return 1;
    if (value > 1) return 2;
    const u32 k = static_cast<u32>(found);
    if (value == 0) {
        u8* own = entryAt(area, k, entry);
        cmpxchg(own, offsetof(EventOsEntry, pending), 1, 0);
        store(own, offsetof(EventOsEntry, pending), 0);
        return 0;
    }
    // The caller's own entry comes last.
    for (u32 step = 1; step <= numOs; ++step) {
        const u32 i = (entry + step) % numOs;
        u8* e = entryAt(area, k, i);
        const bool newlyPending = cmpxchg(e, offsetof(EventOsEntry, pending), 0, 1) == 0;
        if (load(e, offsetof(EventOsEntry, openCount)) == 0) continue;
        const bool newlyNotified = cmpxchg(e, offsetof(EventOsEntry, notified), 0, 1) == 0;
        if (newlyPending || newlyNotified) notify(e, i);
    }
    return 0;
}

u32 evtRead(u32 osNumber, u32 id, u8* pending) {
    Area area{};
    u32 entry = 0;
    if (!ready(osNumber, &area, &entry)) return 1;
    s32 found = findEvent(area, entry, id);
    if (found < 0) return 1;
    if (pending == nullptr) return 2;
    *pending = load(entryAt(area, static_cast<u32>(found), entry), offsetof(EventOsEntry, pending)) == 1 ? 1 : 0;
    return 0;
}

u32 evtPoll(u32 osNumber, u32* id) {
    if (id == nullptr) return 1;
    *id = 0;
    Area area{};
    u32 entry = 0;
    if (!ready(osNumber, &area, &entry)) return 0;
    u32 start = pollCursor;
    if (start >= maxEvents) start = 0;
    for (u32 step = 0; step < maxEvents; ++step) {
        const u32 k = (start + step) % maxEvents;
        u8* e = entryAt(area, k, entry);
        if (recordInUse(recordAt(area, k)) && load(e, offsetof(EventOsEntry, pending)) == 1 &&
            load(e, offsetof(EventOsEntry, openCount)) != 0) {
            *id = k + maxEvents;
            pollCursor = k + 1;
            return 0;
        }
    }
    return 0;
}

void evtReleaseOfOs(u32 osNumber) {
    if (!everAttached) return;
    const u32 entry = entryOf(osNumber);
    Area area{};
    if (entry == kNoEntry || !resolve(&area)) return;
    for (u32 k = 0; k < maxEvents; ++k) {
        u8* e = entryAt(area, k, entry);
        const u32 opens = load(e, offsetof(EventOsEntry, openCount));
        if (opens == 0) continue;
        store(e, offsetof(EventOsEntry, openCount), 0);
        clearWord(e, offsetof(EventOsEntry, pending));
        clearWord(e, offsetof(EventOsEntry, inUse));
        u32 remaining = 1;
        if (lowerUsers(recordAt(area, k), opens, &remaining) && remaining == 0) deleteUnlessUsed(area, k);
        store(e, offsetof(EventOsEntry, vector), 0);
    }
}

bool evtIsActive() { return active; }

void evtReset() {
    active = false;
    everAttached = false;
    maxEvents = numOs = areaSize = 0;
    createdMax = createdNumOs = 0;
    created = false;
    for (u32 i = 0; i < kOsMaxSections; ++i) {
        entryOfOs[i] = kNoEntry;
        osOfEntry[i] = 0;
        entryVirtualized[i] = false;
        targets[i] = Target{};
    }
    recordsClaimed = 0;
    pollCursor = 0;
    lockLossReported = 0;
    areaOffset = lockOffset = 0;
    offsetsFixed = false;
}
