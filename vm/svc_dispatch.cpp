/*
 * Carries out the service requests that OSes send as a block: a head with size, code and result,
 * then fields that depend on the code. svcDispatch copies a guest's block in, svcExecute picks the
 * handler by code, and the handler edits only that copy, which is written back from the result on.
 * Privileged OSes post blocks in mailboxes instead; svcMailboxScan visits them and svcMailboxServe
 * runs a limited set of codes through the same svcExecute with a temporary context. Handlers that
 * act on another OS find it and ask for permission first, and most of their effects are registry
 * values that the target reads later.
 */
#include "vm/svc_dispatch.h"

#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/cpu_start_region.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/lock.h"
#include "kernel/log.h"
#include "memory/guest_memory.h"
#include "os/boot_image.h"
#include "os/ctrlmod.h"
#include "os/os_list.h"
#include "os/os_memory.h"
#include "os/os_records.h"
#include "os/os_run.h"
#include "services/events.h"
#include "services/perm.h"
#include "services/shm.h"
#include "services/time_desc.h"
#include "vm/svc_context.h"
#include "vm/vm_os.h"

namespace {

// The longest path built here is the runtime path with two ten-digit numbers: 3 + 1 + 10 + 9 + 10
// = 33 characters and the NUL, so 48 leaves room.
constexpr u32 kPathSize = 48;
constexpr u32 kHeadSize = sizeof(SvcRequestHead);
constexpr u32 kNameAt = 16;
constexpr u32 kAfterNameAt = kNameAt + kSvcNameSize;  // 272
constexpr u32 kOsSections = 100;
constexpr u32 kRuntimeLimit = 10;  // 1418 reports runtimes below this
constexpr u32 kNone = 0xFFFFFFFFu;

// ---- The block -------------------------------------------------------------

u32 get32(const SvcBlock* b, u32 at) {
    // The subtraction comes after at <= held, so it cannot wrap. With held 20, offset 16 leaves 4
    // bytes and is read, while offset 18 leaves 2 and gives 0. Reads past the held bytes give 0
    // and the put helpers drop such writes, which matters because size may be larger than held.
    u32 v = 0;
    if (at <= b->held && b->held - at >= 4) memcpy(&v, b->bytes + at, 4);
    return v;
}
void put32(SvcBlock* b, u32 at, u32 v) {
    if (at <= b->held && b->held - at >= 4) memcpy(b->bytes + at, &v, 4);
}
void put64(SvcBlock* b, u32 at, u64 v) {
    if (at <= b->held && b->held - at >= 8) memcpy(b->bytes + at, &v, 8);
}
void putBytes(SvcBlock* b, u32 at, const void* data, u32 n) {
    if (at <= b->held && b->held - at >= n) memcpy(b->bytes + at, data, n);
}
// A 256-byte name field as strncpy fills it: the text, then zeros.
void putName(SvcBlock* b, u32 at, const char* name) {
    // The field is zeroed first, so no stack bytes reach the guest after a short name. A name of
    // 256 characters or more fills the field and leaves no NUL in it.
    char field[kSvcNameSize] = {};
    if (name != nullptr) memcpy(field, name, strnlen(name, kSvcNameSize));
    putBytes(b, at, field, kSvcNameSize);
}
// The result is written as 64 bits, so both halves of the field are replaced even though the codes
// are small. Handlers use "return setResult(...)" to answer and leave in one step; many also set a
// failure first, so that a plain return later answers with it.
void setResult(SvcBlock* b, u32 result) { put64(b, offsetof(SvcRequestHead, result), result); }

// svcCheckSize: a wrong size answers 1.
bool checkSize(SvcBlock* b, u32 expected) {
    if (b->size == expected) return true;
    setResult(b, kSvcFailed);
    return false;
}

// The 256-byte name field at `at`, ended at its first NUL inside the field.
void nameAt(const SvcBlock* b, u32 at, char (&name)[kSvcNameSize + 1]) {
    // The buffer is one byte longer than the field, so a name that uses all 256 bytes still ends
    // in a NUL. A field that is not wholly held reads as an empty name, which targetOf takes for
    // the caller's own OS; the handlers check the block size before they ask for a name.
    memset(name, 0, sizeof name);
    if (at <= b->held && b->held - at >= kSvcNameSize) memcpy(name, b->bytes + at, kSvcNameSize);
}

// ---- Targets and registry paths --------------------------------------------

OsRecord* callerOs(const SvcContext* c) {
    // A guest's context has an owner with its OS record. The temporary context of a mailbox
    // request has none, so its OS is looked up by boot CPU. The result can be null and callers
    // must test it.
    if (c->owner != nullptr && c->owner->os != nullptr) return c->owner->os;
    return osFindByBootApic(c->callerKey);
}

// An empty name is the caller's own OS.
OsRecord* targetOf(const SvcContext* c, const SvcBlock* b) {
    char name[kSvcNameSize + 1];
    nameAt(b, kNameAt, name);
    if (name[0] == 0) return callerOs(c);
    return osFindByName(name);
}

void corePath(u8 key, char (&path)[kPathSize]) { snprintf(path, sizeof path, "/_CORE/%02X", key); }
void osPath(u32 n, char (&path)[kPathSize]) { snprintf(path, sizeof path, "/OS/%u", n); }
void runtimePath(u32 n, u32 m, char (&path)[kPathSize]) {
    // For OS 3 and runtime 1 this gives /OS/3/RUNTIME/1.
    snprintf(path, sizeof path, "%s/%u%s%u", "/OS", n, "/RUNTIME/", m);
}

// A value counts only when the registry reports exactly four bytes read, so a missing value or one
// of another length is false.
bool readDword(const char* path, const char* key, u32* out) { return regReadDword(path, key, out) == sizeof(u32); }

// The target check of the OS-control codes: 0 to go on, else the result.
u32 targetCheck(const SvcContext* c, u32 code, const OsRecord* target) {
    // A target the caller may not see gets the same answer as one that does not exist, so the
    // reply does not reveal it. Only a visible target that is refused answers kSvcNotPermitted.
    // Callers use target without a null test once this has returned 0.
    if (target == nullptr) return kSvcFailed;
    const u32 answer = c->fromModule != 0 ? permCheckFromModule(code, c->callerKey, target->bootCpu)
                                          : permCheck(code, c->callerKey, target->bootCpu);
    if (answer == kPermAllowed) return 0;
    return answer == kPermNotVisible ? kSvcFailed : kSvcNotPermitted;
}

// Halt and reset reach a target that is running: a virtualized one rereads
// its command on the command interrupt, a privileged one is restarted.
u32 kick(const OsRecord* target) {
    // The command must be in the registry before this runs, because the interrupt only makes the
    // target's CPU look at `_OS_cmd` again: coreCmdIpiHandler reads it there and stops the VM on a
    // halt or reset.
    if (target->virtualized != 0) {
        apicSendIpi(target->bootCpu, kSvcCommandVector);
        return kSvcDone;
    }
    // The machine's boot CPU is not restarted this way. The caller gets 4, and the command already
    // written stays in the registry.
    if (target->bootCpu == apicGetBootCpuId()) return 4;
    cpuStartAp(target->bootCpu, 1);
    return kSvcDone;
}

// ---- Partitions ------------------------------------------------------------

// The partition-list entries are the partitions in number order; the number
// of entry i is taken from the module's own records, never from the list
// the guest can write.
bool partitionOfIndex(const SvcContext* c, u32 index, u32* number, ShmPartitionInfo* info) {
    // The index counts existing partitions, not numbers. With partitions 0, 2 and 5, index 1 skips
    // the missing number 1 and yields number 2. fillPartitionList walks the numbers in the same
    // order, so both agree on what an entry means. On false, info may hold another partition's
    // data and must not be used.
    if (index >= c->partitionCount) return false;
    u32 seen = 0;
    for (u32 n = 0; n < kShmMaxPartitions; ++n) {
        if (!shmGetPartition(n, info)) continue;
        if (seen++ == index) {
            *number = n;
            return true;
        }
    }
    return false;
}

// Null when the partition has no lock word in the registry.
volatile u32* partitionLock(u32 number) {
    char path[kPathSize];
    snprintf(path, sizeof path, "/SHM/%u", number);
    RegLockWordCache cache;
    return regLockWord(path, "_lock", &cache);
}

// What the partition list publishes: base and size only for a partition
// wholly below 4 GB.
void publishedRange(const ShmPartitionInfo& info, u32* base, u32* size) {
    *base = 0;
    *size = 0;
    // The sum is 64-bit, so it cannot wrap for sizes and bases in this range. Base 0xC0000000 with
    // size 0x3FFFFFFF ends at 0xFFFFFFFF and is published; one byte more gives 0x100000000, and
    // base and size both stay 0. A base of 0 is not published either, as 0 is the answer for "no
    // range".
    if (info.size >= 1 && info.size <= 0xFFFFFFFFull && info.base != 0 && info.base + info.size <= 0xFFFFFFFFull) {
        *base = static_cast<u32>(info.base);
        *size = static_cast<u32>(info.size);
    }
}

void partitionCount(const SvcContext* c, SvcBlock* b) { setResult(b, b->size == kHeadSize ? c->partitionCount : 0); }

// The result is the partition's base, not a status code, so each failure answers 0. The 284 bytes
// are the 16-byte head, the index at 16, the 64-bit size at 20 and the 256-byte name at 28.
void partitionInfo(const SvcContext* c, SvcBlock* b) {
    if (b->size != 284) {
        setResult(b, 0);
        return;
    }
    // The answer fields are cleared before any check, so a refused request does not return what
    // the guest left in its block.
    setResult(b, 0);
    put64(b, 20, 0);
    u8 zero[kSvcNameSize] = {};
    putBytes(b, 28, zero, kSvcNameSize);
    const u32 index = get32(b, 16);
    u32 number = 0;
    ShmPartitionInfo info{};
    if (!partitionOfIndex(c, index, &number, &info)) return;
    // Permission is asked for the list index, while the name and range come from the partition
    // number found for it. The two differ as soon as a number is missing.
    if (permCheck(1201, c->callerKey, index) != kPermAllowed) return;
    putName(b, 28, info.name);
    u32 base = 0;
    u32 size = 0;
    publishedRange(info, &base, &size);
    put64(b, 20, size);
    setResult(b, base);
}

// The lock word holds the caller's key, so ownership belongs to an OS and not to one of its CPUs
// or tasks. The word is shared with other OSes, so both directions change it by
// compare-and-exchange.
void partitionLockOp(const SvcContext* c, SvcBlock* b, bool lock) {
    if (!checkSize(b, 20)) return;
    const u32 code = lock ? 1203 : 1204;
    const u32 index = get32(b, 16);
    u32 number = 0;
    ShmPartitionInfo info{};
    if (!partitionOfIndex(c, index, &number, &info)) return setResult(b, kSvcFailed);
    if (permCheck(code, c->callerKey, index) != kPermAllowed) return setResult(b, kSvcNotPermitted);
    volatile u32* word = partitionLock(number);
    if (word == nullptr) return setResult(b, kSvcFailed);
    if (lock) {
        // Answers 3 whenever the word is not free, also when the caller itself holds the lock: it
        // does not nest, and nothing waits here, so the guest has to retry.
        setResult(b, hwCmpxchg32(word, kShmLockFree, c->callerKey) == kShmLockFree ? kSvcDone : 3);
        return;
    }
    // The word is read once and judged by that copy: 3 when it is free, 2 when another OS holds
    // it. The exchange then frees it only if it still holds the value seen, and answers 4 if it
    // changed in between.
    const u32 seen = *word;
    if (seen == kShmLockFree) return setResult(b, 3);
    if (seen != c->callerKey) return setResult(b, 2);
    setResult(b, hwCmpxchg32(word, seen, kShmLockFree) == seen ? kSvcDone : 4);
}

void tracePartition(const SvcContext* c, SvcBlock* b) {
    // 528 is the head, the OS name at 16 and the answered partition name at 272, 256 bytes each.
    if (b->size != 528) return setResult(b, 2);
    const OsRecord* target = targetOf(c, b);
    if (target == nullptr) return setResult(b, 3);
    const u32 answer = permCheck(1401, c->callerKey, target->bootCpu);
    if (answer == kPermNotVisible) return setResult(b, 3);
    if (answer != kPermAllowed) return setResult(b, kSvcNotPermitted);
    char path[kPathSize];
    osPath(target->osNumber, path);
    u32 wanted = 0;
    // The registry value is a partition number, while the caller's rights go by list index. The
    // loop therefore walks the caller's list until an entry has that number, then asks for
    // permission with the entry's index. A number that is not in the list answers 5.
    if (!readDword(path, "trace_partition_number", &wanted)) return setResult(b, 4);
    for (u32 i = 0; i < c->partitionCount; ++i) {
        u32 number = 0;
        ShmPartitionInfo info{};
        if (!partitionOfIndex(c, i, &number, &info) || number != wanted) continue;
        if (permCheck(1206, c->callerKey, i) != kPermAllowed) return setResult(b, kSvcNotPermitted);
        putName(b, kAfterNameAt, info.name);
        return setResult(b, kSvcDone);
    }
    setResult(b, 5);
}

// ---- System and own state --------------------------------------------------

void version(SvcBlock* b) {
    if (!checkSize(b, 40)) return;
    setResult(b, kSvcFailed);
    // The caller states at 16 how many bytes it has from there to the end of the block: 40 - 16 =
    // 24. The five words then fill offsets 20 to 39.
    if (get32(b, 16) != 24) return;
    const u32 words[] = {5, 3, 1, 26202, 1};
    for (u32 i = 0; i < 5; ++i) put32(b, 20 + 4 * i, words[i]);
    setResult(b, kSvcDone);
}

// The caller's own report that it booted (202, 1414 state 1) or shuts down.
u32 reportState(const SvcContext* c, u32 state) {
    const OsRecord* own = callerOs(c);
    if (own == nullptr) return kSvcFailed;
    char core[kPathSize];
    corePath(own->bootCpu, core);
    u32 status = 0;
    // The current status decides which reports are accepted: "booted" only from booting, "shutting
    // down" from booting or running. A repeated "booted" report therefore fails, because the first
    // one moved the status to running.
    if (!readDword(core, "_OS_status", &status)) return kSvcFailed;
    if (state == 1) {
        if (status != kOsStatusBooting) return kSvcFailed;
        u32 command = 0;
        // Commands numbered above kOsCmdShutdown are withdrawn once the OS is up, so its next poll
        // does not act on them again. A shutdown posted while it was booting stays and is still
        // found.
        if (readDword(core, "_OS_cmd", &command) && command > kOsCmdShutdown)
            regWriteDword(core, "_OS_cmd", kOsCmdNone);
        if (regWriteDword(core, "_OS_status", kOsStatusRunning) == -1) return kSvcFailed;
        osSetStatus(own->bootCpu, kOsStatusRunning);
        return kSvcDone;
    }
    if (status != kOsStatusRunning && status != kOsStatusBooting) return kSvcFailed;
    osSetStatus(own->bootCpu, kOsStatusShuttingDown);
    return kSvcDone;
}

void booted(const SvcContext* c, SvcBlock* b) {
    if (!checkSize(b, 20)) return;
    setResult(b, kSvcFailed);
    if (get32(b, 16) != 1) return;
    if (reportState(c, 1) != kSvcDone) return;
    // callerOs cannot be null here, because reportState answers a failure when there is no OS
    // record.
    logPrintNoScreen("%s/%u booted\n", "/OS", callerOs(c)->osNumber);
    setResult(b, kSvcDone);
}

void ownState(const SvcContext* c, SvcBlock* b) {
    if (!checkSize(b, 20)) return;
    setResult(b, kSvcFailed);
    const u32 state = get32(b, 16);
    // State 1 reports booted; 2 and 3 are both handled as shutting down. Other values keep the
    // failure set above.
    if (state < 1 || state > 3) return;
    if (reportState(c, state == 1 ? 1 : 2) != kSvcDone) return;
    logPrintNoScreen(state == 1 ? "%s/%u Booted\n" : "%s/%u Shutting down\n", "/OS", callerOs(c)->osNumber);
    setResult(b, kSvcDone);
}

bool systemAllowed(const SvcContext* c, u32 code) {
    // System-wide codes have no target OS, so kPermNoTarget takes the target's place. Requests
    // from a control module are judged by their own permission check, as in targetCheck.
    const u32 answer = c->fromModule != 0 ? permCheckFromModule(code, c->callerKey, kPermNoTarget)
                                          : permCheck(code, c->callerKey, kPermNoTarget);
    return answer == kPermAllowed;
}

// The action asks the poster of a mailbox request to shut down as well, so
// its answer goes back first: the mailbox's server starts the action then.
void startSystemAction(SvcContext* c) {
    // svcMailboxServe reads this flag after svcExecute and passes it on as
    // kSvcMailboxSystemAction. svcMailboxScan starts the action once all mailboxes are answered.
    if (c->fromModule != 0) {
        c->systemActionDue = 1;
        return;
    }
    osSystemAction();
}

void systemAction(SvcContext* c, SvcBlock* b) {
    if (b->size != kHeadSize) return setResult(b, 3);
    if (!systemAllowed(c, 302)) return setResult(b, 2);
    startSystemAction(c);
    setResult(b, kSvcDone);
}

void allHalted(SvcContext* c, SvcBlock* b) {
    if (b->size != kHeadSize) return setResult(b, 3);
    if (!systemAllowed(c, 303)) return setResult(b, 2);
    // This setting is a permission of its own. A caller that may set it but may not start the
    // system action still gets kSvcDone, and the registry value stays for when all OSes have
    // halted.
    if (regWriteDword("/SYSTEM", "all_os_halted_action", kOsAllHaltedReboot) == -1) return setResult(b, kSvcFailed);
    if (systemAllowed(c, 302)) startSystemAction(c);
    setResult(b, kSvcDone);
}

void ownId(const SvcContext* c, SvcBlock* b) {
    if (!checkSize(b, 20)) return;
    char core[kPathSize];
    corePath(c->callerKey, core);
    u32 id = 0;
    if (!readDword(core, "_OS_ID", &id)) return setResult(b, kSvcFailed);
    put32(b, 16, id);
    setResult(b, kSvcDone);
}

void pollCommand(const SvcContext* c, SvcBlock* b) {
    char core[kPathSize];
    corePath(c->callerKey, core);
    u32 command = kOsCmdNone;
    // A missing value leaves kOsCmdNone and answers 0. Only shutdown and reboot are reported, as 1
    // and 2. The command is not cleared by the poll, so the guest sees it again each time until
    // something else changes it.
    readDword(core, "_OS_cmd", &command);
    setResult(b, command == kOsCmdShutdown ? 1 : command == kOsCmdReboot ? 2 : 0);
}

void watchdogTick(SvcContext* c, SvcBlock* b) {
    // The fast path skips the registry lookup. The address is kept only once the registry is
    // fixed; until then each tick looks the counter up again, because its data may not stay where
    // it is.
    if (c->watchdog != nullptr && regIsFixed()) {
        ++*c->watchdog;
        return setResult(b, kSvcDone);
    }
    char core[kPathSize];
    corePath(c->callerKey, core);
    u32 status = 0;
    if (!readDword(core, "_OS_status", &status)) return setResult(b, 2);
    // The counter is raised through a raw pointer, so type and size are checked first. A value
    // shorter than eight bytes would let the increment run into the data behind it.
    if (regGetValueType(core, "_watchdog") != kRegTypeQword || regGetValueSize(core, "_watchdog") != sizeof(u64))
        return setResult(b, 3);
    auto* counter = static_cast<volatile u64*>(regGetValueData(core, "_watchdog"));
    if (counter == nullptr) return setResult(b, 3);
    ++*counter;
    c->watchdog = regIsFixed() ? counter : nullptr;
    setResult(b, kSvcDone);
}

// ---- Other OSes ------------------------------------------------------------

void highestOs(const SvcContext* c, SvcBlock* b) {
    setResult(b, b->size == kHeadSize ? permHighestVisibleOs(c->callerKey) : 0);
}

void osName(const SvcContext* c, SvcBlock* b) {
    if (!checkSize(b, 276)) return;
    const u32 n = get32(b, 16);
    if (n >= kOsSections) return setResult(b, kSvcFailed);
    const OsRecord* os = osFindById(n);
    // A missing OS and one the caller may not see give the same answer, so a guest can try the
    // numbers from 0 to 99 without learning of hidden ones.
    if (os == nullptr || permCheck(1401, c->callerKey, os->bootCpu) != kPermAllowed) return setResult(b, kSvcFailed);
    char path[kPathSize];
    osPath(n, path);
    char name[kSvcNameSize] = {};
    if (regReadString(path, "name", name, kSvcNameSize) == 0) return setResult(b, kSvcFailed);
    name[kSvcNameSize - 1] = 0;
    putBytes(b, 20, name, kSvcNameSize);
    setResult(b, kSvcDone);
}

void osStatus(const SvcContext* c, SvcBlock* b) {
    if (!checkSize(b, 276)) return;
    // Cleared before the lookups, so a failed request does not hand the guest's own bytes back as
    // a status.
    put32(b, kAfterNameAt, 0);
    const OsRecord* target = targetOf(c, b);
    if (target == nullptr || permCheck(1402, c->callerKey, target->bootCpu) != kPermAllowed)
        return setResult(b, kSvcFailed);
    char core[kPathSize];
    corePath(target->bootCpu, core);
    u32 status = 0;
    if (!readDword(core, "_OS_status", &status)) return setResult(b, kSvcFailed);
    put32(b, kAfterNameAt, status);
    setResult(b, kSvcDone);
}

void shutdownOs(const SvcContext* c, SvcBlock* b) {
    if (!checkSize(b, 272)) return;
    const OsRecord* target = targetOf(c, b);
    if (const u32 refused = targetCheck(c, 1403, target)) return setResult(b, refused);
    char core[kPathSize];
    corePath(target->bootCpu, core);
    u32 status = 0;
    const bool known = readDword(core, "_OS_status", &status);
    // The shutdown is only posted, with no interrupt sent: the target finds it at its next
    // pollCommand. An OS in a state other than these three is not expected to poll, so the request
    // answers 2.
    if (!known || (status != kOsStatusRunning && status != kOsStatusBooting && status != kOsStatusShuttingDown))
        return setResult(b, 2);
    regWriteDword(core, "_OS_cmd", kOsCmdShutdown);
    setResult(b, kSvcDone);
}

void haltOs(const SvcContext* c, SvcBlock* b) {
    if (!checkSize(b, 272)) return;
    const OsRecord* target = targetOf(c, b);
    if (const u32 refused = targetCheck(c, 1404, target)) return setResult(b, refused);
    char core[kPathSize];
    corePath(target->bootCpu, core);
    // Unlike a shutdown, a halt does not ask for the target's status and does not rely on its
    // help: the command is written first, then kick makes the target's CPU act on it.
    regWriteDword(core, "_OS_cmd", kOsCmdHalt);
    setResult(b, kick(target));
}

// The target's CPU reads the command first and then the runtime: the runtime
// is in place, and seen by the other CPU, before the command that uses it.
bool postStart(const char* core, u32 command, u32 runtime) {
    // When the runtime cannot be written the command is not posted, so the target does not start
    // with the runtime of an earlier request.
    if (regWriteDword(core, "_OS_runtime", runtime) < 0) return false;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    return regWriteDword(core, "_OS_cmd", command) >= 0;
}

// 1405 boot, 1406 reboot, 1407 reset.
void startOs(const SvcContext* c, SvcBlock* b, u32 code) {
    if (!checkSize(b, 276)) return;
    setResult(b, kSvcFailed);
    const OsRecord* target = targetOf(c, b);
    if (const u32 refused = targetCheck(c, code, target)) return setResult(b, refused);
    const u32 runtime = get32(b, kAfterNameAt);
    char core[kPathSize];
    corePath(target->bootCpu, core);
    // The runtime is checked before anything is written: the target starts from it later, when
    // this caller can no longer be told that it does not exist.
    if (target->bootFiles == nullptr || osFindRuntime(target, runtime) == nullptr) return setResult(b, 2);
    // A reset is accepted in any status and kicks the target at once. Boot and reboot only post
    // the command, after the status check below: boot needs a stopped or halted OS, reboot a
    // running one.
    if (code == 1407) {
        if (!postStart(core, kOsCmdReset, runtime)) return;
        return setResult(b, kick(target));
    }
    u32 status = 0;
    if (!readDword(core, "_OS_status", &status)) return;
    const bool ready = code == 1405 ? (status == kOsStatusStopped || status == kOsStatusHalted)
                                    : status == kOsStatusRunning;
    if (!ready) return setResult(b, 3);
    if (!postStart(core, code == 1405 ? kOsCmdBoot : kOsCmdReboot, runtime)) return;
    setResult(b, kSvcDone);
}

// The bootline value is rewritten in place and never grows: a shorter text
// is followed by blanks up to the value's last byte, which stays the NUL.
void setBootline(const SvcContext* c, SvcBlock* b) {
    u32 room = 0;
    // Two block sizes are accepted, one for each bootline length; the size tells how many text
    // bytes follow offset 276.
    if (b->size == 276 + kSvcBootlineRoom) room = kSvcBootlineRoom;
    if (b->size == 276 + kSvcBootlineRoomShort) room = kSvcBootlineRoomShort;
    if (room == 0) return setResult(b, kSvcFailed);
    const OsRecord* target = targetOf(c, b);
    if (const u32 refused = targetCheck(c, 1408, target)) return setResult(b, refused);
    const u32 runtime = get32(b, kAfterNameAt);
    char path[kPathSize];
    runtimePath(target->osNumber, runtime, path);
    if (!regExists(path, nullptr)) return setResult(b, 2);
    if (target->bootFiles == nullptr) return setResult(b, kSvcFailed);
    if (osFindRuntime(target, runtime) == nullptr) return setResult(b, 2);
    const u32 s = regGetValueSize(path, "bootline");
    if (s <= 1) return setResult(b, 3);
    const char* text = reinterpret_cast<const char*>(b->bytes + 276);
    // l counts the text and its NUL. A text without a NUL takes the whole room, and its last byte
    // is then replaced by the padding or by the closing NUL.
    const u32 l = static_cast<u32>(strnlen(text, room)) + 1;
    const u32 n = l < room ? l : room;
    if (n > s) return setResult(b, 3);
    char* value = static_cast<char*>(regGetValueData(path, "bootline"));
    if (value == nullptr) return setResult(b, 5);
    memcpy(value, text, n);
    // With "quiet" in a 20-byte value, l and n are 6. The padding starts at index 5, over the
    // copied NUL, and runs to index 18; index 19 becomes the NUL. The size s is unchanged, so a
    // longer text still fits later.
    for (u32 i = n - 1; i + 1 < s; ++i) value[i] = ' ';
    value[s - 1] = 0;
    setResult(b, kSvcDone);
}

// Undoes the padding of setBootline: blanks before the closing NUL are dropped from the length,
// then the kept part is copied and ended anew. The registry value itself is not changed.
void getBootline(const SvcContext* c, SvcBlock* b) {
    if (!checkSize(b, 276 + kSvcBootlineRoom)) return;
    const OsRecord* target = targetOf(c, b);
    if (const u32 refused = targetCheck(c, 1417, target)) return setResult(b, refused);
    char path[kPathSize];
    runtimePath(target->osNumber, get32(b, kAfterNameAt), path);
    if (!regExists(path, nullptr)) return setResult(b, 2);
    const char* value = static_cast<const char*>(regGetValueData(path, "bootline"));
    u32 n = regGetValueSize(path, "bootline");
    // An empty value has no NUL to keep: it counts as missing.
    if (value == nullptr || n == 0) return setResult(b, 3);
    while (n > 1 && value[n - 2] == ' ') --n;
    if (n > kSvcBootlineRoom) return setResult(b, 6);
    putBytes(b, 276, value, n);
    // The last kept byte may be a padding blank, so it is overwritten with the NUL. "quiet" padded
    // to 20 bytes shrinks to n = 6, since value[4] is no blank; the text lands at 276 to 280 and
    // the NUL at 281. n is at least 1 here, so the index does not go below 276.
    b->bytes[276 + n - 1] = 0;
    setResult(b, kSvcDone);
}

void watchdogOf(const SvcContext* c, SvcBlock* b) {
    if (!checkSize(b, 280)) return;
    const OsRecord* target = targetOf(c, b);
    if (target == nullptr || permCheck(1416, c->callerKey, target->bootCpu) != kPermAllowed)
        return setResult(b, kSvcFailed);
    char core[kPathSize];
    corePath(target->bootCpu, core);
    u64 count = 0;
    if (regReadQword(core, "_watchdog", &count) != sizeof(u64)) return setResult(b, 3);
    // The caller gets the bare count. One reading does not tell whether the target is alive; two
    // readings that differ do.
    put64(b, kAfterNameAt, count);
    setResult(b, kSvcDone);
}

void runtimeInfo(const SvcContext* c, SvcBlock* b) {
    if (!checkSize(b, 280)) return;
    const OsRecord* target = targetOf(c, b);
    if (const u32 refused = targetCheck(c, 1418, target)) return setResult(b, refused);
    char core[kPathSize];
    corePath(target->bootCpu, core);
    u32 current = kNone;
    // The runtime recorded for the boot watchdog goes before the one last asked for with a start
    // command. With neither in the registry the answer is 0xFFFFFFFF.
    if (!readDword(core, "_boot_WD_runtime_ID", &current) && !readDword(core, "_OS_runtime", &current)) current = kNone;
    u32 highest = kNone;
    // The last hit wins: with runtimes 0, 1 and 4 the answer is 4. Gaps do not end the search, and
    // with no runtime below the limit it stays 0xFFFFFFFF.
    for (u32 m = 0; m < kRuntimeLimit; ++m) {
        if (osFindRuntime(target, m) != nullptr) highest = m;
    }
    put32(b, kAfterNameAt, current);
    put32(b, kAfterNameAt + 4, highest);
    setResult(b, kSvcDone);
}

void setWatchdog(const SvcContext* c, SvcBlock* b) {
    if (!checkSize(b, 284)) return;
    const OsRecord* target = targetOf(c, b);
    if (const u32 refused = targetCheck(c, 1419, target)) return setResult(b, refused);
    char path[kPathSize];
    char next[kPathSize];
    runtimePath(target->osNumber, get32(b, kAfterNameAt), path);
    runtimePath(target->osNumber, get32(b, 280), next);
    // Both the runtime to guard and the one to fall back on must exist before anything is written.
    // The fields are the runtime at 272, its timeout at 276 and the next runtime at 280.
    if (!regExists(path, nullptr)) return setResult(b, 2);
    if (!regExists(next, nullptr)) return setResult(b, 3);
    u32 timeout = 0;
    // The old timeout is read only to learn that the value exists. A runtime without one answers 4
    // and gets neither value.
    if (!readDword(path, "_boot_WD_timeout", &timeout)) return setResult(b, 4);
    regWriteDword(path, "_boot_WD_timeout", get32(b, 276));
    regWriteDword(path, "_boot_WD_next_runtime_ID", get32(b, 280));
    setResult(b, kSvcDone);
}

// ---- Time synchronisation --------------------------------------------------

class TimeLock {
public:
    // Holds the lock word of the time descriptor for one scope, under the local APIC id of the
    // running CPU, not the OS key that partition locks use. The word must not be null:
    // findTimeSync sets timeSync only when it also found the lock, so handlers test timeSync
    // before they make a TimeLock.
    explicit TimeLock(const SvcContext* c) : word_(c->timeSyncLock), cpu_(cpuGetApicId()) {
        lockAcquireTakeover(word_, cpu_, kSvcTimeLockBudget, delay10Us);
    }
    // Also runs on early returns, such as timeRead's answer 4, so no path leaves the lock held.
    ~TimeLock() { lockReleaseOwner(word_, cpu_); }
    TimeLock(const TimeLock&) = delete;
    TimeLock& operator=(const TimeLock&) = delete;

private:
    volatile u32* word_;
    u32 cpu_;
};

u8 keyOfOs(u32 n) {
    // A number outside the section range, or one without an OS, becomes kPermNoOs, and the
    // permission check decides what that means for the request.
    const OsRecord* os = n < kOsSections ? osFindById(n) : nullptr;
    return os != nullptr ? os->bootCpu : kPermNoOs;
}

void timeMaster(const SvcContext* c, SvcBlock* b) {
    if (!checkSize(b, 20)) return;
    if (c->timeSync == nullptr) return setResult(b, kSvcFailed);
    const u32 master = c->timeSync->master;
    if (permCheck(1700, c->callerKey, keyOfOs(master)) != kPermAllowed) return setResult(b, kSvcFailed);
    put32(b, 16, master);
    setResult(b, kSvcDone);
}

void timeSetMaster(const SvcContext* c, SvcBlock* b) {
    if (!checkSize(b, 20)) return;
    setResult(b, kSvcFailed);
    if (c->timeSync == nullptr) return;
    const u32 master = get32(b, 16);
    const u32 answer = permCheck(1701, c->callerKey, keyOfOs(master));
    if (answer == kPermNotVisible) return;
    if (answer != kPermAllowed) return setResult(b, kSvcNotPermitted);
    // Taken only after the permission answer, so refused requests do not hold up other users of
    // the descriptor.
    TimeLock lock(c);
    c->timeSync->master = master;
    setResult(b, kSvcDone);
}

void timeWord(const SvcContext* c, SvcBlock* b, bool interval) {
    if (!checkSize(b, 20)) return;
    if (c->timeSync == nullptr) return setResult(b, kSvcFailed);
    put32(b, 16, interval ? c->timeSync->interval : c->timeSync->autoStart);
    setResult(b, kSvcDone);
}

void timeSetInterval(const SvcContext* c, SvcBlock* b) {
    if (!checkSize(b, 20)) return;
    setResult(b, kSvcFailed);
    if (c->timeSync == nullptr) return;
    if (permCheck(1703, c->callerKey, c->callerKey) != kPermAllowed) return setResult(b, kSvcNotPermitted);
    TimeLock lock(c);
    c->timeSync->interval = get32(b, 16);
    setResult(b, kSvcDone);
}

void timeRead(SvcContext* c, SvcBlock* b) {
    if (!checkSize(b, 16 + kTimeRecordSize)) return;
    setResult(b, kSvcFailed);
    if (c->timeSync == nullptr) return;
    TimeLock lock(c);
    const u32 sequence = c->timeSync->sequence;
    // Nothing new since this context last read or wrote: the guest's buffer is left as it was.
    // lastSequence starts at 0, so a descriptor whose sequence is still 0 answers 4 too.
    if (sequence == c->lastSequence) return setResult(b, 4);
    putBytes(b, 16, c->timeSync->record, kTimeRecordSize);
    c->lastSequence = sequence;
    setResult(b, kSvcDone);
}

void timeWrite(SvcContext* c, SvcBlock* b) {
    if (!checkSize(b, 16 + kTimeRecordSize)) return;
    setResult(b, kSvcFailed);
    const OsRecord* own = callerOs(c);
    // Only the OS that the descriptor names as master may publish a record.
    if (c->timeSync == nullptr || own == nullptr || c->timeSync->master != own->osNumber) return;
    TimeLock lock(c);
    memcpy(c->timeSync->record, b->bytes + 16, kTimeRecordSize);
    // The writer also marks its own record as seen. If the sequence was 7, both become 8: the
    // master's next read answers 4, while a context that last saw 7 gets the record. Record and
    // sequence change under one lock, so timeRead does not pair an old sequence with new data.
    c->lastSequence = ++c->timeSync->sequence;
    setResult(b, kSvcDone);
}

// ---- Events ----------------------------------------------------------------

u32 ownNumber(const SvcContext* c) {
    // Without an OS record the events module gets kNone as the caller's number, which no OS
    // section uses.
    const OsRecord* own = callerOs(c);
    return own != nullptr ? own->osNumber : kNone;
}

void eventOpen(const SvcContext* c, SvcBlock* b) {
    if (b->size != 280) return setResult(b, kEvtUnavailable);
    char name[kSvcNameSize + 1];
    nameAt(b, kNameAt, name);
    u32 id = 0;
    // The event name is at 16, the caller's argument at 272 and the returned id at 276. The id is
    // written back on failure too, as 0 unless evtOpen set it.
    const u32 result = evtOpen(ownNumber(c), name, &id, get32(b, kAfterNameAt));
    put32(b, 276, id);
    setResult(b, result);
}

static_assert(kEvtClosedDeleted == SVC_EVT_CLOSED_DELETED && kEvtClosed == SVC_EVT_CLOSED &&
                  kEvtCloseNotFound == SVC_EVT_CLOSE_NOT_FOUND && kEvtCloseRaced == SVC_EVT_CLOSE_RACED,
              "the modules answer a close as the events module does");

void eventClose(const SvcContext* c, SvcBlock* b) {
    if (!checkSize(b, 20)) return;
    setResult(b, evtClose(ownNumber(c), get32(b, 16)));
}

void eventSignal(const SvcContext* c, SvcBlock* b) {
    if (!checkSize(b, 24)) return;
    setResult(b, evtSignal(ownNumber(c), get32(b, 16), b->bytes[20]));
}

void eventRead(const SvcContext* c, SvcBlock* b) {
    if (!checkSize(b, 24)) return;
    u8 pending = 0;
    const u32 result = evtRead(ownNumber(c), get32(b, 16), &pending);
    put32(b, 20, pending);
    setResult(b, result);
}

void eventPoll(const SvcContext* c, SvcBlock* b) {
    u32 id = 0;
    // The result is the id of an event, not a status; it is 0 when evtPoll leaves id alone.
    evtPoll(ownNumber(c), &id);
    setResult(b, id);
}

}  // namespace

// True means that a handler ran, not that the request succeeded: that is in the block's result. On
// false, for a block shorter than the head or an unknown code, nothing was written, and the caller
// decides what its poster sees.
bool svcExecute(SvcContext* c, SvcBlock* b) {
    if (b->held < kHeadSize) return false;
    switch (get32(b, offsetof(SvcRequestHead, code))) {
    case SVC_REQ_VERSION: version(b); break;
    case SVC_REQ_BOOTED: booted(c, b); break;
    case SVC_REQ_SYSTEM_ACTION: systemAction(c, b); break;
    case SVC_REQ_ALL_HALTED: allHalted(c, b); break;
    case SVC_REQ_PARTITION_COUNT: partitionCount(c, b); break;
    case SVC_REQ_PARTITION_INFO: partitionInfo(c, b); break;
    case SVC_REQ_PARTITION_LOCK: partitionLockOp(c, b, true); break;
    case SVC_REQ_PARTITION_UNLOCK: partitionLockOp(c, b, false); break;
    case SVC_REQ_TRACE_PARTITION: tracePartition(c, b); break;
    case SVC_REQ_HIGHEST_OS: highestOs(c, b); break;
    case SVC_REQ_OS_NAME: osName(c, b); break;
    case SVC_REQ_OS_STATUS: osStatus(c, b); break;
    case SVC_REQ_OS_SHUTDOWN: shutdownOs(c, b); break;
    case SVC_REQ_OS_HALT: haltOs(c, b); break;
    case SVC_REQ_OS_BOOT: startOs(c, b, 1405); break;
    case SVC_REQ_OS_REBOOT: startOs(c, b, 1406); break;
    case SVC_REQ_OS_RESET: startOs(c, b, 1407); break;
    case SVC_REQ_SET_BOOTLINE: setBootline(c, b); break;
    case SVC_REQ_OWN_ID: ownId(c, b); break;
    case SVC_REQ_POLL_COMMAND: pollCommand(c, b); break;
    case SVC_REQ_OWN_STATE: ownState(c, b); break;
    case SVC_REQ_WATCHDOG_TICK: watchdogTick(c, b); break;
    case SVC_REQ_WATCHDOG_OF: watchdogOf(c, b); break;
    case SVC_REQ_GET_BOOTLINE: getBootline(c, b); break;
    case SVC_REQ_RUNTIME_INFO: runtimeInfo(c, b); break;
    case SVC_REQ_SET_WATCHDOG: setWatchdog(c, b); break;
    case SVC_REQ_TIME_MASTER: timeMaster(c, b); break;
    case SVC_REQ_TIME_SET_MASTER: timeSetMaster(c, b); break;
    case SVC_REQ_TIME_WORD_A: timeWord(c, b, true); break;
    case SVC_REQ_TIME_SET_INTERVAL: timeSetInterval(c, b); break;
    case SVC_REQ_TIME_WORD_B: timeWord(c, b, false); break;
    case SVC_REQ_TIME_READ: timeRead(c, b); break;
    case SVC_REQ_TIME_WRITE: timeWrite(c, b); break;
    case SVC_REQ_EVENT_OPEN: eventOpen(c, b); break;
    case SVC_REQ_EVENT_CLOSE: eventClose(c, b); break;
    case SVC_REQ_EVENT_SIGNAL: eventSignal(c, b); break;
    case SVC_REQ_EVENT_READ: eventRead(c, b); break;
    case SVC_REQ_EVENT_POLL: eventPoll(c, b); break;
    default: return false;
    }
    return true;
}

// Entry for a virtualized guest: address is the guest-physical address of its request. The guest
// can change its memory at any time, so the work is done on a private copy. A request that cannot
// be read, does not lie wholly in the OS's memory or has an unknown code is dropped, with the
// guest's block unchanged.
void svcDispatch(SvcContext* context, u64 address) {
    if (context == nullptr || context->owner == nullptr || context->owner->os == nullptr) return;
    GuestMemory view;
    osGuestMemory(context->owner->os, &view);
    SvcRequestHead head{};
    if (gmRead(&view, address, &head, kHeadSize) != 0 || head.size < kHeadSize) return;
    // The whole block [address, address + size) must be the OS's; the check
    // is 64-bit and refuses a range that wraps.
    if (!gmContains(&view, address, head.size)) return;
    // A block may be larger than the buffer. Handlers then still see the full size in block.size,
    // while the block helpers reach only the held bytes.
    const u32 held = head.size < kSvcMaxBlock ? head.size : kSvcMaxBlock;
    u8 buffer[kSvcMaxBlock];
    if (gmRead(&view, address, buffer, held) != 0) return;
    // The size the request is judged by is the one first read.
    memcpy(buffer, &head.size, sizeof head.size);
    SvcBlock block{buffer, head.size, held};
    if (!svcExecute(context, &block)) return;
    // The write starts at the result field, so the size and code in guest memory are not touched,
    // and it covers only the bytes that were held.
    gmWrite(&view, address + offsetof(SvcRequestHead, result), buffer + offsetof(SvcRequestHead, result),
            held - static_cast<u32>(offsetof(SvcRequestHead, result)));
}

// The mailbox state goes from posted to taken to answered. The first exchange lets one CPU alone
// serve a request when several scan at once; a loser sees another state and reports the mailbox as
// empty.
u32 svcMailboxServe(const GuestMemory* view, u64 mailbox, u8 callerKey) {
    u32 seen = 0;
    const u64 stateAt = mailbox + CTRLMOD_MBOX_STATE_AT;
    if (!gmContains(view, mailbox, CTRLMOD_MBOX_SIZE)) return kSvcMailboxEmpty;
    if (gmCmpxchg32(view, stateAt, CTRLMOD_MBOX_POSTED, CTRLMOD_MBOX_TAKEN, &seen) != 0 || seen != CTRLMOD_MBOX_POSTED)
        return kSvcMailboxEmpty;
    // Taken: the block is read once into the buffer, and only that copy is
    // judged and carried out.
    u8 buffer[CTRLMOD_MBOX_BLOCK];
    u32 result = kSvcMailboxRefused;
    if (gmRead(view, mailbox + CTRLMOD_MBOX_BLOCK_AT, buffer, sizeof buffer) == 0) {
        SvcRequestHead head{};
        memcpy(&head, buffer, sizeof head);
        // The control codes from shutdown to reset and the two system requests are all a mailbox
        // may ask for. Anything else is refused before svcExecute sees it.
        const bool acts = (head.code >= SVC_REQ_OS_SHUTDOWN && head.code <= SVC_REQ_OS_RESET) ||
                          head.code == SVC_REQ_SYSTEM_ACTION || head.code == SVC_REQ_ALL_HALTED;
        SvcBlock block{buffer, head.size, head.size};
        // The caller is the posting OS: its permission lists decide, as for
        // a virtualized caller with that key.
        SvcContext context;
        // The context has no owner, partition list or time descriptor, so callerOs finds the
        // poster by this key. Its destructor has no bus to remove port handlers from either.
        context.callerKey = callerKey;
        context.fromModule = 1;
        if (acts && head.size >= kHeadSize && head.size <= sizeof buffer && svcExecute(&context, &block)) {
            result = context.systemActionDue != 0 ? kSvcMailboxSystemAction : kSvcMailboxDone;
        } else {
            // The posted size may be smaller than the head, and setting a result would then be
            // dropped by the bounds check. Going back to the head's size makes the refusal fit and
            // limits what is written back to the head.
            block.held = kHeadSize;
            block.size = kHeadSize;
            put64(&block, offsetof(SvcRequestHead, result), CTRLMOD_REFUSED);
        }
        const u32 written = block.held > kHeadSize ? block.held : kHeadSize;
        gmWrite(view, mailbox + CTRLMOD_MBOX_BLOCK_AT + offsetof(SvcRequestHead, result),
                buffer + offsetof(SvcRequestHead, result),
                written - static_cast<u32>(offsetof(SvcRequestHead, result)));
    }
    // Comes after the answer is written, so a poster that waits for the answered state finds its
    // result in place. It is done even when the block could not be read, so the mailbox does not
    // stay taken.
    gmCmpxchg32(view, stateAt, CTRLMOD_MBOX_TAKEN, CTRLMOD_MBOX_ANSWERED, &seen);
    return result;
}

// Serves the mailboxes of all OSes that are not virtualized; virtualized ones send their requests
// through svcDispatch. An OS without a mailbox has address 0 and is passed over.
void svcMailboxScan() {
    bool actionDue = false;
    for (OsRecord* os = osGetList(); os != nullptr; os = os->next) {
        if (os->virtualized != 0) continue;
        const u64 mailbox = ctrlModMailboxOf(os->bootCpu);
        if (mailbox == 0) continue;
        GuestMemory view;
        osGuestMemory(os, &view);
        if (svcMailboxServe(&view, mailbox, os->bootCpu) == kSvcMailboxSystemAction) actionDue = true;
    }
    // Every poster has its answer by now. The action only writes each
    // running OS's shutdown command, which the OSes (this core's among
    // them) act on at their next poll: nothing here waits for an OS.
    if (actionDue) osSystemAction();
}
