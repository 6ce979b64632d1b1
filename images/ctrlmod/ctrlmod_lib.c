/* The control module's service library. A privileged OS runs without VM
 * exits, so the module carries out each request on the shared registry copy
 * in place: queries read it, the OS's own reports and bootlines are written
 * into its own keys, partition locks and events are the same compare-
 * exchanges the hypervisor does on the same words (README.md lists the
 * codes). The hypervisor reads
 * back what a guest wrote only through its own checks (the statuses it
 * recorded, bootlines re-read within their room, the events' private
 * geometry), so nothing here widens what an OS can reach: the module acts
 * for its own OS only. Starting and stopping another OS, and the system
 * actions that stop every OS, are posted in the module's mailbox for the
 * hypervisor, which checks them against the OS's permission lists; other
 * requests on the hypervisor's state are refused.
 *
 * Everything read from the copy is bounded by the size the hypervisor gave
 * at attach; no header field of the copy is trusted for that. */
#include "images/ctrlmod/ctrlmod_lib.h"

#include "images/ctrlmod/ctrlmod_abi.h"

typedef uint8_t u8;
typedef uint32_t u32;
typedef uint64_t u64;

/* Registry copy layout (shared with the hypervisor's registry). */
#define REG_TABLE 24u
#define REG_ENTRY 12u
#define REG_RECORD_HEAD 8u
#define REG_KIND_PATH 1u
#define REG_KIND_KEY 2u
#define REG_KIND_VALUE 3u
#define REG_TYPE_DWORD 1u
#define REG_TYPE_QWORD 2u
#define REG_TYPE_BINARY 3u
#define REG_TYPE_STRING 4u

#define OS_SECTIONS 100u
#define STATUS_RUNNING 1u
#define STATUS_BOOTING 2u
#define STATUS_SHUTTING_DOWN 4u
#define CMD_SHUTDOWN 1u
#define CMD_REBOOT 4u

#define SHM_ENTRY 19u
#define SHM_NUMBER_AT 16u
#define SHM_ACCESS_AT 17u
#define SHM_ACCESS_READ 1u
#define LOCK_FREE 0xFFFFFFFFu

#define EVT_RECORD 272u
#define EVT_ENTRY 28u
#define EVT_STATUS_READY 4u
#define EVT_MODE_CREATE 1u
#define EVT_MODE_OPEN 2u
#define EVT_CREATED 1u
#define EVT_OPENED 2u
#define EVT_NO_SUCH 3u
#define EVT_BAD_NAME 4u
#define EVT_BAD_MODE 6u
#define EVT_UNAVAILABLE 7u
#define EVT_LOCK_TRIES 100000u
#define EVT_LOCK_BUDGET 1000u
#define EVT_MAX_RECORDS 100u
#define EVT_COUNT_ATTEMPTS 10u
#define EVT_ENTRY_CLEAR 16u

#define EVT_CLOSED_DELETED SVC_EVT_CLOSED_DELETED
#define EVT_CLOSED SVC_EVT_CLOSED
#define EVT_CLOSE_RACED SVC_EVT_CLOSE_RACED
#define EVT_VECTOR_LOW 32u
#define EVT_VECTOR_HIGH 255u
#define DOORBELL_NONE 0xFFu

#define APIC_BASE_MSR 0x1Bu
#define APIC_X2_MODE (1u << 10)
#define APIC_X2_ICR_MSR 0x830u
#define APIC_ICR_LOW 0x300u
#define APIC_ICR_HIGH 0x310u
#define APIC_ICR_BUSY (1u << 12)
#define APIC_SEND_TRIES 100000u

#define PATH_ROOM 48u

/* What the attach command left: the boot CPU, the registry copy's base and
 * size; identify answers them in this order. */
static u32 attached[3];
#define boot_cpu attached[0]
#define reg_base attached[1]
#define reg_size attached[2]

/* ---- small helpers --------------------------------------------------------- */

static volatile u8* at(u32 address) { return (volatile u8*)(uintptr_t)address; }
static u32 get32(u32 address) { return *(volatile u32*)(uintptr_t)address; }
static void put32(u32 address, u32 value) { *(volatile u32*)(uintptr_t)address = value; }

static u32 cmpxchg(u32 address, u32 expected, u32 desired) {
    return __sync_val_compare_and_swap((volatile u32*)(uintptr_t)address, expected, desired);
}

static u32 text_length(const char* text, u32 room) {
    u32 n = 0;
    while (n < room && text[n] != 0) ++n;
    return n;
}

static void fill(u32 address, u8 value, u32 count) {
    for (u32 i = 0; i < count; ++i) at(address)[i] = value;
}

static void copy(u32 to, u32 from, u32 count) {
    for (u32 i = 0; i < count; ++i) at(to)[i] = at(from)[i];
}

/* A fixed interrupt to one CPU through the own local APIC, in the mode the
 * OS runs it (x2APIC, or xAPIC with its page identity-mapped); interrupts
 * stay off between the two halves of the xAPIC command. */
#ifdef CTRLMOD_IMAGE
static void send_ipi(u32 apic, u32 vector) {
    u32 low, high;
    __asm__ __volatile__("rdmsr" : "=a"(low), "=d"(high) : "c"(APIC_BASE_MSR));
    if ((low & APIC_X2_MODE) != 0) {
        __asm__ __volatile__("wrmsr" : : "c"(APIC_X2_ICR_MSR), "a"(vector), "d"(apic) : "memory");
        return;
    }
    if (high != 0) return;
    const u32 page = low & 0xFFFFF000u;
    uintptr_t flags;
    __asm__ __volatile__("pushf; pop %0; cli" : "=r"(flags) : : "memory");
    for (u32 tries = 0; tries < APIC_SEND_TRIES && (get32(page + APIC_ICR_LOW) & APIC_ICR_BUSY) != 0; ++tries)
        __asm__ __volatile__("pause");
    put32(page + APIC_ICR_HIGH, apic << 24);
    put32(page + APIC_ICR_LOW, vector);
    __asm__ __volatile__("push %0; popf" : : "r"(flags) : "memory", "cc");
}
#else
static void (*ipi_sink)(uint32_t apic, uint32_t vector);
static void send_ipi(u32 apic, u32 vector) {
    if (ipi_sink != 0) ipi_sink(apic, vector);
}
void ctrlmod_set_ipi_sink(void (*sink)(uint32_t apic, uint32_t vector)) { ipi_sink = sink; }
#endif

/* "<prefix><n>[<infix><m>]": decimal numbers (three digits at most; a
 * larger one names no section), or n as two upper-case hex digits. */
static void make_path(char* out, const char* prefix, u32 n, int hex, const char* infix, u32 m) {
    u32 k = 0;
    while (*prefix != 0) out[k++] = *prefix++;
    for (;;) {
        if (hex) {
            out[k++] = "0123456789ABCDEF"[(n >> 4) & 15];
            out[k++] = "0123456789ABCDEF"[n & 15];
        } else {
            if (n >= 100) out[k++] = (char)('0' + n / 100);
            if (n >= 10) out[k++] = (char)('0' + n / 10 % 10);
            out[k++] = (char)('0' + n % 10);
        }
        if (infix == 0) break;
        while (*infix != 0) out[k++] = *infix++;
        infix = 0;
        hex = 0;
        n = m;
    }
    out[k] = 0;
}
static void core_path(u32 cpu, char* out) { make_path(out, "/_CORE/", cpu, 1, 0, 0); }
static void os_path(u32 os, char* out) { make_path(out, "/OS/", os, 0, 0, 0); }
static void runtime_path(u32 os, u32 runtime, char* out) { make_path(out, "/OS/", os, 0, "/RUNTIME/", runtime); }

/* ---- the registry copy ----------------------------------------------------- */

/* The first used entry of the kind under parent (any parent for a path)
 * whose record lies wholly inside the copy and, unless name is null, holds
 * that name: its index, the address of its record's data and the data's
 * length. The slot count is bounded by the copy's size, not its header. */
static int lookup(u32 kind, u32 parent, const char* name, u32* index, u32* data, u32* length) {
    if (reg_size < REG_TABLE + REG_ENTRY) return 0;
    const u32 slots = (reg_size - REG_TABLE) / REG_ENTRY;
    u32 count = get32(reg_base + 20);
    if (count > slots) count = slots;
    const u32 wanted = name != 0 ? text_length(name, PATH_ROOM) + 1 : 0;
    for (u32 i = 0; i < count; ++i) {
        const u32 e = reg_base + REG_TABLE + i * REG_ENTRY;
        const u32 o = get32(e + 8);
        if (get32(e) != kind || (kind != REG_KIND_PATH && get32(e + 4) != parent)) continue;
        if (o == 0 || o > reg_size - REG_RECORD_HEAD) continue;
        const u32 l = get32(reg_base + o);
        if (l > reg_size - o - REG_RECORD_HEAD) continue;
        const u32 d = reg_base + o + REG_RECORD_HEAD;
        u32 k = 0;
        while (k < wanted && l == wanted && at(d)[k] == (u8)name[k]) ++k;
        if (k != wanted || (name != 0 && l != wanted)) continue;
        *index = i;
        *data = d;
        *length = l;
        return 1;
    }
    return 0;
}

/* A value: the address of its data inside the copy, its length and type;
 * with a null key only whether the path exists. */
static int find_value(const char* path, const char* key, u32* data, u32* length, u32* type) {
    u32 p, k, v;
    if (!lookup(REG_KIND_PATH, 0, path, &p, data, length)) return 0;
    if (key == 0) return 1;
    if (!lookup(REG_KIND_KEY, p, key, &k, data, length) || !lookup(REG_KIND_VALUE, k, 0, &v, data, length)) return 0;
    *type = get32(*data - 4);
    return 1;
}

static int path_exists(const char* path) {
    u32 d, l, t;
    return find_value(path, 0, &d, &l, &t);
}

static int read_dword(const char* path, const char* key, u32* out) {
    u32 d, l, t;
    if (!find_value(path, key, &d, &l, &t) || t != REG_TYPE_DWORD || l != 4) return 0;
    *out = get32(d);
    return 1;
}

/* The address of a dword or qword value's data, to write it in place. */
static u32 value_word(const char* path, const char* key, u32 type, u32 length) {
    u32 d, l, t;
    if (!find_value(path, key, &d, &l, &t) || t != type || l != length) return 0;
    return d;
}

static int write_dword(const char* path, const char* key, u32 value) {
    const u32 d = value_word(path, key, REG_TYPE_DWORD, 4);
    if (d == 0) return 0;
    put32(d, value);
    return 1;
}

static u32 own_os(void) {
    char core[PATH_ROOM];
    core_path(boot_cpu, core);
    u32 os = OS_SECTIONS;
    read_dword(core, "_OS_ID", &os);
    return os;
}

/* The `name` of OS n: its text and length (without the NUL). */
static int name_of(u32 n, u32* text, u32* length) {
    char path[PATH_ROOM];
    u32 l, t;
    os_path(n, path);
    if (n >= OS_SECTIONS || !find_value(path, "name", text, &l, &t) || t != REG_TYPE_STRING) return 0;
    *length = text_length((const char*)at(*text), l);
    return 1;
}

/* The number of the OS named by the 256-byte field at name (empty: the own
 * OS), or OS_SECTIONS when none has that name. */
static u32 target_of(u32 name) {
    if (at(name)[0] == 0) return own_os();
    const u32 length = text_length((const char*)at(name), SVC_NAME_SIZE);
    for (u32 n = 0; n < OS_SECTIONS; ++n) {
        u32 d, stored;
        if (!name_of(n, &d, &stored) || stored != length) continue;
        u32 k = 0;
        while (k < length && at(d)[k] == at(name)[k]) ++k;
        if (k == length) return n;
    }
    return OS_SECTIONS;
}

/* ---- requests --------------------------------------------------------------- */

static u32 block_size(u32 b) { return get32(b); }
static u32 done(u32 b, u32 result) {
    put32(b + 8, result);
    put32(b + 12, 0);
    return result;
}
/* A block of another size than the code's is answered with result 1. */
static int sized(u32 b, u32 size) { return block_size(b) == size; }

static u32 version(u32 b) {
    if (!sized(b, 40) || get32(b + 16) != 24) return done(b, SVC_RES_FAILED);
    put32(b + 20, 5);
    put32(b + 24, 3);
    put32(b + 28, 1);
    put32(b + 32, CTRLMOD_BUILD);
    put32(b + 36, 1);
    return done(b, SVC_RES_DONE);
}

/* The own OS's report that it booted. */
static u32 report_booted(void) {
    char core[PATH_ROOM];
    core_path(boot_cpu, core);
    u32 status = 0;
    if (!read_dword(core, "_OS_status", &status) || status != STATUS_BOOTING) return SVC_RES_FAILED;
    u32 command = 0;
    if (read_dword(core, "_OS_cmd", &command) && command > CMD_SHUTDOWN) write_dword(core, "_OS_cmd", 0);
    return write_dword(core, "_OS_status", STATUS_RUNNING) ? SVC_RES_DONE : SVC_RES_FAILED;
}

static u32 booted(u32 b) {
    if (!sized(b, 20) || get32(b + 16) != 1) return done(b, SVC_RES_FAILED);
    return done(b, report_booted());
}

static u32 own_id(u32 b) {
    if (!sized(b, 20)) return done(b, SVC_RES_FAILED);
    const u32 os = own_os();
    if (os >= OS_SECTIONS) return done(b, SVC_RES_FAILED);
    put32(b + 16, os);
    return done(b, SVC_RES_DONE);
}

static u32 os_name(u32 b) {
    u32 d, n;
    if (!sized(b, 276) || !name_of(get32(b + 16), &d, &n)) return done(b, SVC_RES_FAILED);
    if (n > SVC_NAME_SIZE - 1) n = SVC_NAME_SIZE - 1;
    fill(b + 20, 0, SVC_NAME_SIZE);
    copy(b + 20, d, n);
    return done(b, SVC_RES_DONE);
}

/* The key (boot-CPU APIC id) of OS n from /SYSTEM `_IDs`, the pairs
 * {OS number, key}; 0 when n is not listed. */
static int key_of(u32 n, u32* key) {
    u32 d, l, t;
    if (!find_value("/SYSTEM", "_IDs", &d, &l, &t) || t != REG_TYPE_BINARY) return 0;
    for (u32 i = 0; i + 1 < l; i += 2) {
        if (at(d + i)[0] != n) continue;
        *key = at(d + i + 1)[0];
        return 1;
    }
    return 0;
}

/* Whether the own `_query_perm` list holds key: the other OSes whose state
 * this OS may read. */
static int may_query(u32 key) {
    char core[PATH_ROOM];
    u32 d, l, t;
    core_path(boot_cpu, core);
    if (!find_value(core, "_query_perm", &d, &l, &t) || t != REG_TYPE_BINARY) return 0;
    for (u32 i = 0; i < l; ++i)
        if (at(d + i)[0] == key) return 1;
    return 0;
}

/* The own status, or that of an OS the own query list names. */
static u32 os_status(u32 b) {
    char core[PATH_ROOM];
    u32 status = 0;
    if (!sized(b, 276)) return done(b, SVC_RES_FAILED);
    put32(b + 272, 0);
    const u32 os = target_of(b + 16);
    if (os >= OS_SECTIONS) return done(b, SVC_RES_FAILED);
    u32 key = boot_cpu;
    if (os != own_os() && (!key_of(os, &key) || !may_query(key))) return done(b, SVC_RES_FAILED);
    core_path(key, core);
    u32 id = OS_SECTIONS;
    if (!read_dword(core, "_OS_ID", &id) || id != os || !read_dword(core, "_OS_status", &status))
        return done(b, SVC_RES_FAILED);
    put32(b + 272, status);
    return done(b, SVC_RES_DONE);
}

/* The own OS's command: 1 for a shutdown, 2 for a reboot, else 0. */
static u32 poll_command(u32 b) {
    char core[PATH_ROOM];
    u32 command = 0;
    core_path(boot_cpu, core);
    read_dword(core, "_OS_cmd", &command);
    return done(b, command == CMD_SHUTDOWN ? 1 : command == CMD_REBOOT ? 2 : 0);
}

/* The own state: 1 booted (as the boot report), 2 or 3 shutting down. */
static u32 own_state(u32 b) {
    if (!sized(b, 20)) return done(b, SVC_RES_FAILED);
    const u32 state = get32(b + 16);
    if (state == 1) return done(b, report_booted());
    char core[PATH_ROOM];
    u32 status = 0;
    core_path(boot_cpu, core);
    if ((state != 2 && state != 3) || !read_dword(core, "_OS_status", &status) ||
        (status != STATUS_RUNNING && status != STATUS_BOOTING))
        return done(b, SVC_RES_FAILED);
    return done(b, write_dword(core, "_OS_status", STATUS_SHUTTING_DOWN) ? SVC_RES_DONE : SVC_RES_FAILED);
}

/* The own 64-bit `_watchdog`, counted up; only the own CPU writes it. */
static u32 watchdog_tick(u32 b) {
    char core[PATH_ROOM];
    u32 status = 0;
    core_path(boot_cpu, core);
    if (!read_dword(core, "_OS_status", &status)) return done(b, 2);
    const u32 counter = value_word(core, "_watchdog", REG_TYPE_QWORD, 8);
    if (counter == 0) return done(b, 3);
    const u32 low = get32(counter) + 1;
    put32(counter, low);
    if (low == 0) put32(counter + 4, get32(counter + 4) + 1);
    return done(b, SVC_RES_DONE);
}

/* Writes act for the own OS only: another OS's keys are the hypervisor's to
 * change, on a request it checks against the permission lists. */
/* The runtime's `bootline` named by the block (target at +16, runtime at
 * +272): 0 with its data and size, or the request's result. */
static u32 bootline_of(u32 b, u32 os, u32* value, u32* size) {
    char path[PATH_ROOM];
    u32 type;
    runtime_path(os, get32(b + 272), path);
    if (!path_exists(path)) return SVC_RES_REFUSED;
    if (!find_value(path, "bootline", value, size, &type) || *size == 0) return SVC_RES_BUSY;
    return SVC_RES_DONE;
}

static u32 set_bootline(u32 b) {
    const u32 size = block_size(b);
    const u32 room = size == 276 + SVC_BOOTLINE_ROOM ? SVC_BOOTLINE_ROOM : SVC_BOOTLINE_ROOM_SHORT;
    if (size != 276 + room) return done(b, SVC_RES_FAILED);
    const u32 os = target_of(b + 16);
    if (os >= OS_SECTIONS) return done(b, SVC_RES_FAILED);
    if (os != own_os()) return done(b, SVC_RES_NOT_PERMITTED);
    u32 value, s;
    const u32 missing = bootline_of(b, os, &value, &s);
    if (missing != SVC_RES_DONE) return done(b, missing);
    const u32 l = text_length((const char*)at(b + 276), room) + 1;
    const u32 n = l < room ? l : room;
    if (s <= 1 || n > s) return done(b, SVC_RES_BUSY);
    copy(value, b + 276, n);
    fill(value + n - 1, ' ', s - n);
    at(value)[s - 1] = 0;
    return done(b, SVC_RES_DONE);
}

static u32 get_bootline(u32 b) {
    const u32 os = target_of(b + 16);
    if (!sized(b, 276 + SVC_BOOTLINE_ROOM) || os >= OS_SECTIONS) return done(b, SVC_RES_FAILED);
    u32 value, n;
    const u32 missing = bootline_of(b, os, &value, &n);
    if (missing != SVC_RES_DONE) return done(b, missing);
    while (n > 1 && at(value)[n - 2] == ' ') --n;
    if (n > SVC_BOOTLINE_ROOM) return done(b, SVC_RES_TOO_LONG);
    copy(b + 276, value, n);
    at(b + 276)[n - 1] = 0;
    return done(b, SVC_RES_DONE);
}

/* ---- shared-memory partitions ------------------------------------------------- */

/* The own `_SHM_list`: every partition, each with this OS's access bits
 * from its permission lists; one it may not read is not answered. */
static u32 partition_list(u32* count) {
    char core[PATH_ROOM];
    u32 d, l, t;
    core_path(boot_cpu, core);
    *count = 0;
    if (!find_value(core, "_SHM_list", &d, &l, &t) || t != REG_TYPE_BINARY) return 0;
    *count = l / SHM_ENTRY;
    return d;
}

/* The list entry at the block's index that the permission lists let the
 * OS read, and its /SHM/n path (the list's addresses are not used: they
 * are filled only for virtualized OSes, and the copy is guest-writable).
 * An entry without a place (partitions beyond 4 GB) names no partition. */
static u32 partition_of(u32 b, char* path, u32* entry) {
    u32 count = 0;
    const u32 list = partition_list(&count);
    const u32 index = get32(b + 16);
    if (index >= count) return SVC_RES_FAILED;
    *entry = list + index * SHM_ENTRY;
    if ((at(*entry + SHM_ACCESS_AT)[0] & SHM_ACCESS_READ) == 0) return SVC_RES_NOT_PERMITTED;
    if (get32(*entry + 4) == 0) return SVC_RES_FAILED;
    make_path(path, "/SHM/", at(*entry + SHM_NUMBER_AT)[0], 0, 0, 0);
    return SVC_RES_DONE;
}

static u32 partition_count(u32 b) {
    u32 count = 0;
    partition_list(&count);
    return done(b, sized(b, 16) ? count : 0);
}

static u32 partition_info(u32 b) {
    if (!sized(b, 284)) return done(b, 0);
    fill(b + 20, 0, 8 + SVC_NAME_SIZE);
    char path[PATH_ROOM];
    u32 e, name, length, type;
    if (partition_of(b, path, &e) != SVC_RES_DONE) return done(b, 0);
    if (find_value(path, "name", &name, &length, &type) && type == REG_TYPE_STRING)
        copy(b + 28, name, text_length((const char*)at(name), length < SVC_NAME_SIZE ? length : SVC_NAME_SIZE));
    put32(b + 20, get32(e + 8));
    return done(b, get32(e + 4));
}

static u32 lock_word(u32 b, u32* word) {
    char path[PATH_ROOM];
    u32 e;
    if (!sized(b, 20)) return SVC_RES_FAILED;
    const u32 refused = partition_of(b, path, &e);
    if (refused != SVC_RES_DONE) return refused;
    *word = value_word(path, "_lock", REG_TYPE_DWORD, 4);
    return *word != 0 ? SVC_RES_DONE : SVC_RES_FAILED;
}

static u32 partition_lock(u32 b) {
    u32 word = 0;
    const u32 refused = lock_word(b, &word);
    if (refused != SVC_RES_DONE) return done(b, refused);
    return done(b, cmpxchg(word, LOCK_FREE, boot_cpu) == LOCK_FREE ? SVC_RES_DONE : SVC_RES_BUSY);
}

/* Releases only a lock the own OS holds: 3 when free, 2 when another OS
 * holds it, 4 when the word changed under the release. */
static u32 partition_unlock(u32 b) {
    u32 word = 0;
    const u32 refused = lock_word(b, &word);
    if (refused != SVC_RES_DONE) return done(b, refused);
    const u32 seen = get32(word);
    if (seen == LOCK_FREE) return done(b, SVC_RES_BUSY);
    if (seen != boot_cpu) return done(b, SVC_RES_REFUSED);
    return done(b, cmpxchg(word, seen, LOCK_FREE) == seen ? SVC_RES_DONE : SVC_RES_NOTHING_NEW);
}

/* ---- events ------------------------------------------------------------------- */

/* The events area as the hypervisor made it: records for every event, then
 * one entry per configured OS and event, in increasing OS number. The
 * geometry follows from the configuration, never from the area's contents. */
struct events {
    u32 area;
    u32 lock;
    u32 max;
    u32 oses;
    u32 entry; /* the own OS's */
};

static int events_of(struct events* ev) {
    u32 status = 0, type = 0, length = 0;
    if (!read_dword("/EVENTS", "_events_status", &status) || status != EVT_STATUS_READY) return 0;
    if (!find_value("/EVENTS", "_events_memory_area", &ev->area, &length, &type) || type != REG_TYPE_BINARY) return 0;
    ev->lock = value_word("/EVENTS", "_lock", REG_TYPE_DWORD, 4);
    if (ev->lock == 0) return 0;
    const u32 own = own_os();
    ev->oses = 0;
    ev->entry = OS_SECTIONS;
    for (u32 n = 0; n < OS_SECTIONS; ++n) {
        char path[PATH_ROOM];
        u32 d, l, t;
        os_path(n, path);
        if (!find_value(path, "name", &d, &l, &t)) continue;
        if (n == own) ev->entry = ev->oses;
        ++ev->oses;
    }
    if (ev->entry >= ev->oses) return 0;
    const u32 per_event = EVT_RECORD + EVT_ENTRY * ev->oses;
    ev->max = length / per_event;
    return ev->max != 0 && ev->max <= EVT_MAX_RECORDS && ev->max * per_event == length;
}

static u32 record_at(const struct events* ev, u32 k) { return ev->area + k * EVT_RECORD; }
static u32 entry_at(const struct events* ev, u32 k, u32 i) {
    return ev->area + ev->max * EVT_RECORD + (k * ev->oses + i) * EVT_ENTRY;
}

/* The event of an id the own OS holds open. */
static int event_of(const struct events* ev, u32 id, u32* k) {
    if (id < ev->max || id >= 2 * ev->max) return 0;
    *k = id - ev->max;
    return at(record_at(ev, *k))[0] != 0 && get32(entry_at(ev, *k, ev->entry) + 4) != 0;
}

/* The area lock, taken the way the hypervisor takes it; without a takeover:
 * a holder that keeps it makes the request fail rather than wait for ever. */
static int lock_area(const struct events* ev) {
    const u32 mine = (EVT_LOCK_BUDGET << 16) | boot_cpu;
    for (u32 tries = 0; tries < EVT_LOCK_TRIES; ++tries) {
        if (cmpxchg(ev->lock, LOCK_FREE, mine) == LOCK_FREE) return 1;
        __asm__ __volatile__("pause");
    }
    return 0;
}
/* False when another CPU took the lock over meanwhile. */
static int unlock_area(const struct events* ev) {
    const u32 mine = (EVT_LOCK_BUDGET << 16) | boot_cpu;
    return cmpxchg(ev->lock, mine, LOCK_FREE) == mine;
}

/* A named record without users is one whose last close could not delete it
 * yet: under the lock it is cleared and counts as free. */
static void delete_record(const struct events* ev, u32 k) {
    put32(record_at(ev, k) + 264, 0);
    for (u32 i = 0; i < ev->oses; ++i) fill(entry_at(ev, k, i), 0, EVT_ENTRY_CLEAR);
    at(record_at(ev, k))[0] = 0;
}
static int record_live(const struct events* ev, u32 k) {
    if (at(record_at(ev, k))[0] == 0) return 0;
    if (get32(record_at(ev, k) + 264) != 0) return 1;
    delete_record(ev, k);
    return 0;
}

/* Opens an event by name, or in create mode makes it in the first free
 * record: 1 created, 2 opened, 3 no such event (open mode), 7 no free
 * record or the lock lost. Lookup, name and counts all under the lock. */
static u32 event_open(u32 b) {
    if (!sized(b, 280)) return done(b, SVC_RES_NO_EVENTS);
    put32(b + 276, 0);
    struct events ev;
    if (!events_of(&ev)) return done(b, EVT_UNAVAILABLE);
    const u32 name = b + 16;
    const u32 length = text_length((const char*)at(name), SVC_NAME_SIZE);
    if (length == 0 || length >= SVC_NAME_SIZE) return done(b, EVT_BAD_NAME);
    const u32 mode = get32(b + 272);
    if (mode != EVT_MODE_OPEN && mode != EVT_MODE_CREATE) return done(b, EVT_BAD_MODE);
    if (!lock_area(&ev)) return done(b, EVT_UNAVAILABLE);
    u32 result = EVT_OPENED;
    u32 k = 0;
    for (; k < ev.max; ++k) {
        const u32 r = record_at(&ev, k);
        u32 i = 0;
        while (i <= length && at(r)[i] == at(name)[i]) ++i;
        if (i > length && record_live(&ev, k)) break;
    }
    if (k == ev.max && mode == EVT_MODE_OPEN) result = EVT_NO_SUCH;
    if (k == ev.max && mode == EVT_MODE_CREATE) {
        for (k = 0; k < ev.max && record_live(&ev, k); ++k) continue;
        result = k < ev.max ? EVT_CREATED : EVT_UNAVAILABLE;
        if (k < ev.max) {
            fill(record_at(&ev, k), 0, SVC_NAME_SIZE);
            copy(record_at(&ev, k), name, length);
        }
    }
    if (result == EVT_OPENED || result == EVT_CREATED) {
        const u32 r = record_at(&ev, k);
        u32 counted = 0;
        for (u32 attempt = 0; attempt < EVT_COUNT_ATTEMPTS && !counted; ++attempt) {
            const u32 seen = get32(r + 264);
            counted = cmpxchg(r + 264, seen, seen + 1) == seen;
        }
        if (counted) {
            const u32 e = entry_at(&ev, k, ev.entry);
            put32(e + 4, get32(e + 4) + 1);
        } else {
            if (result == EVT_CREATED) delete_record(&ev, k);
            result = EVT_UNAVAILABLE;
        }
    }
    if (!unlock_area(&ev) && result == EVT_CREATED) {
        delete_record(&ev, k);
        result = EVT_UNAVAILABLE;
    }
    if (result == EVT_OPENED || result == EVT_CREATED) put32(b + 276, k + ev.max);
    return done(b, result);
}

/* The own pending flag of an open event, into +20; nothing is cleared. */
static u32 event_read(u32 b) {
    if (!sized(b, 24)) return done(b, SVC_RES_FAILED);
    put32(b + 20, 0);
    struct events ev;
    u32 k = 0;
    if (!events_of(&ev) || !event_of(&ev, get32(b + 16), &k)) return done(b, 1);
    put32(b + 20, get32(entry_at(&ev, k, ev.entry) + 8) == 1);
    return done(b, 0);
}

/* The next open event pending for the own OS, round-robin from behind the
 * last one answered; 0 when none. */
static u32 poll_cursor;
static u32 event_poll(u32 b) {
    struct events ev;
    if (!events_of(&ev)) return done(b, 0);
    if (poll_cursor >= ev.max) poll_cursor = 0;
    for (u32 step = 0; step < ev.max; ++step) {
        const u32 k = (poll_cursor + step) % ev.max;
        const u32 e = entry_at(&ev, k, ev.entry);
        if (at(record_at(&ev, k))[0] == 0 || get32(e + 8) != 1 || get32(e + 4) == 0) continue;
        poll_cursor = k + 1;
        return done(b, k + ev.max);
    }
    return done(b, 0);
}

/* A close of one of the own opens, all under the area lock so that no open
 * or creation meets the deletion: 1 closed and deleted, 2 closed, 3 not an
 * event the own OS holds open, 4 a flag or count changed under the close
 * (or the lock could not be had). */
static u32 close_locked(const struct events* ev, u32 id) {
    u32 k = 0;
    if (!event_of(ev, id, &k)) return EVT_NO_SUCH;
    const u32 r = record_at(ev, k);
    if (get32(r + 264) == 0) return EVT_NO_SUCH;
    const u32 e = entry_at(ev, k, ev->entry);
    const u32 opens = get32(e + 4);
    put32(e + 4, opens - 1);
    if (opens == 1) {
        const u32 pending = get32(e + 8);
        const u32 in_use = get32(e);
        if (cmpxchg(e + 8, pending, 0) != pending || cmpxchg(e, in_use, 0) != in_use) {
            put32(e + 4, opens);
            return EVT_CLOSE_RACED;
        }
    }
    for (u32 attempt = 0; attempt < EVT_COUNT_ATTEMPTS; ++attempt) {
        const u32 seen = get32(r + 264);
        const u32 next = seen > 0 ? seen - 1 : 0;
        if (seen != next && cmpxchg(r + 264, seen, next) != seen) continue;
        if (next > 0) return EVT_CLOSED;
        delete_record(ev, k);
        return EVT_CLOSED_DELETED;
    }
    put32(e + 4, opens);
    return EVT_CLOSE_RACED;
}

static u32 event_close(u32 b) {
    if (!sized(b, 20)) return done(b, SVC_RES_FAILED);
    struct events ev;
    const u32 id = get32(b + 16);
    if (id == 0 || !events_of(&ev)) return done(b, EVT_NO_SUCH);
    if (!lock_area(&ev)) return done(b, EVT_CLOSE_RACED);
    const u32 result = close_locked(&ev, id);
    unlock_area(&ev);
    return done(b, result);
}

/* The doorbell of the CPUs that run virtualized OSes: the hypervisor's
 * vector and, per events entry, the CPU it handles it on (0xFF: none). On
 * that vector the hypervisor looks at the events of the OS running there
 * itself, so a doorbell carries nothing it would have to trust. */
struct doorbell {
    u32 vector;
    u32 cpus;
    u32 count;
};

static void doorbell_of(struct doorbell* bell) {
    u32 type = 0;
    bell->count = 0;
    if (!read_dword("/EVENTS", "_doorbell_vector", &bell->vector) || bell->vector < EVT_VECTOR_LOW ||
        bell->vector > EVT_VECTOR_HIGH)
        return;
    if (!find_value("/EVENTS", "_doorbell_cpus", &bell->cpus, &bell->count, &type) || type != REG_TYPE_BINARY)
        bell->count = 0;
}

static void ring(const struct doorbell* bell, u32 i) {
    if (i >= bell->count || at(bell->cpus + i)[0] == DOORBELL_NONE) return;
    send_ipi(at(bell->cpus + i)[0], bell->vector);
}

static u32 event_signal(u32 b) {
    if (!sized(b, 24)) return done(b, SVC_RES_FAILED);
    struct events ev;
    u32 k = 0;
    if (!events_of(&ev) || !event_of(&ev, get32(b + 16), &k)) return done(b, 1);
    const u32 value = at(b + 20)[0];
    if (value > 1) return done(b, 2);
    if (value == 0) {
        put32(entry_at(&ev, k, ev.entry) + 8, 0);
        return done(b, 0);
    }
    /* Every OS's pending flag; an OS that holds the event open and is
     * virtualized gets the doorbell on a newly set flag, as the hypervisor
     * notifies it on its own signals. Other OSes see the flag when they poll. */
    struct doorbell bell;
    doorbell_of(&bell);
    for (u32 i = 0; i < ev.oses; ++i) {
        const u32 e = entry_at(&ev, k, i);
        const int newly_pending = cmpxchg(e + 8, 0, 1) == 0;
        if (i == ev.entry || get32(e + 4) == 0) continue;
        const int newly_notified = cmpxchg(e + 12, 0, 1) == 0;
        if (newly_pending || newly_notified) ring(&bell, i);
    }
    return done(b, 0);
}

/* ---- requests the hypervisor carries out ------------------------------------- */

/* The mailbox lies in the module's own data, inside the guest copy the
 * hypervisor placed in the OS's memory, at the fixed offset the linker
 * script gives its section; nothing the guest writes tells the hypervisor
 * where to look. The block is copied in and the answer copied out, so the caller's
 * block is never read by the hypervisor. */
static struct {
    volatile u32 state;
    volatile u32 sequence;
    u32 reserved[2];
    volatile u8 block[CTRLMOD_MBOX_BLOCK];
} mailbox __attribute__((aligned(16), section(".mailbox")));
_Static_assert(sizeof(mailbox) == CTRLMOD_MBOX_SIZE, "the mailbox layout");

/* How long the module waits for an answer, in spins of a pause. */
#define MBOX_SPINS 50000000u
#ifdef CTRLMOD_IMAGE
#define mbox_spins MBOX_SPINS
#else
static u32 mbox_spins = MBOX_SPINS;
void ctrlmod_set_mailbox_spins(uint32_t spins) { mbox_spins = spins != 0 ? spins : MBOX_SPINS; }
void* ctrlmod_mailbox(void) { return (void*)&mailbox; }
#endif

static u32 mbox_exchange(u32 expected, u32 desired) {
    return __sync_val_compare_and_swap(&mailbox.state, expected, desired);
}

static int wait_answer(void) {
    for (u32 spin = 0; spin < mbox_spins; ++spin) {
        if (mailbox.state == CTRLMOD_MBOX_ANSWERED) return 1;
        __asm__ __volatile__("pause");
    }
    return mailbox.state == CTRLMOD_MBOX_ANSWERED;
}

/* A request the hypervisor carries out: posted in the mailbox, rung at the
 * first CPU that takes the doorbell, answered there at its next exit. A
 * block of another size than the code's, no such CPU or a mailbox in use:
 * -1 and the block untouched. A request not taken in time is withdrawn
 * (-1); one already taken is waited for, as it will run. Both waits are
 * bounded, so a caller whose answer never comes (the machine going down
 * under a system action) still gets -1 back. */
static u32 hypervisor_request(u32 b, u32 size) {
    if (!sized(b, size)) return CTRLMOD_REFUSED;
    struct doorbell bell;
    doorbell_of(&bell);
    u32 i = 0;
    while (i < bell.count && at(bell.cpus + i)[0] == DOORBELL_NONE) ++i;
    if (i == bell.count) return CTRLMOD_REFUSED;
    /* An answer left by a request given up on is the mailbox's to reuse. */
    if (mbox_exchange(CTRLMOD_MBOX_FREE, CTRLMOD_MBOX_FILLING) != CTRLMOD_MBOX_FREE &&
        mbox_exchange(CTRLMOD_MBOX_ANSWERED, CTRLMOD_MBOX_FILLING) != CTRLMOD_MBOX_ANSWERED)
        return CTRLMOD_REFUSED;
    for (u32 k = 0; k < size; ++k) mailbox.block[k] = at(b)[k];
    mailbox.sequence = mailbox.sequence + 1;
    __sync_synchronize();
    mailbox.state = CTRLMOD_MBOX_POSTED;
    send_ipi(at(bell.cpus + i)[0], bell.vector);
    if (!wait_answer()) {
        if (mbox_exchange(CTRLMOD_MBOX_POSTED, CTRLMOD_MBOX_FREE) == CTRLMOD_MBOX_POSTED) return CTRLMOD_REFUSED;
        if (!wait_answer()) return CTRLMOD_REFUSED;
    }
    __sync_synchronize();
    for (u32 k = 8; k < size; ++k) at(b)[k] = mailbox.block[k];
    mbox_exchange(CTRLMOD_MBOX_ANSWERED, CTRLMOD_MBOX_FREE);
    return get32(b + 8);
}

/* ---- the entry ----------------------------------------------------------------- */

static u32 identify(u32 buffer) {
    if (buffer == 0) return CTRLMOD_REFUSED;
    put32(buffer, CTRLMOD_IDENTITY);
    put32(buffer + 4, CTRLMOD_BUILD);
    put32(buffer + 8, sizeof(void*) == 8);
    for (u32 i = 0; i < 3; ++i) put32(buffer + 12 + 4 * i, attached[i]);
    return 0;
}

uint32_t ctrlmod_command(uint32_t command, uint32_t a1, uint32_t a2, uint32_t a3) {
    if ((command >> 24) > CTRLMOD_MAX_GROUP_BYTE || (command & 0x00FFFFFFu) / 100 > CTRLMOD_MAX_HUNDRED)
        return CTRLMOD_REFUSED;
    switch (command) {
    case CTRLMOD_CMD_ATTACH:
        boot_cpu = a1;
        reg_base = a2;
        reg_size = a3;
        return 0;
    case CTRLMOD_CMD_IDENTIFY: return identify(a1);
    case CTRLMOD_CMD_BUILD: return CTRLMOD_BUILD;
    default: break;
    }
    /* A request block: its head at least, and a registry copy to work on. */
    if (a1 == 0 || reg_base == 0) return CTRLMOD_REFUSED;
    switch (command) {
    case SVC_REQ_VERSION: return version(a1);
    case SVC_REQ_BOOTED: return booted(a1);
    case SVC_REQ_PARTITION_COUNT: return partition_count(a1);
    case SVC_REQ_PARTITION_INFO: return partition_info(a1);
    case SVC_REQ_PARTITION_LOCK: return partition_lock(a1);
    case SVC_REQ_PARTITION_UNLOCK: return partition_unlock(a1);
    case SVC_REQ_OS_NAME: return os_name(a1);
    case SVC_REQ_OS_STATUS: return os_status(a1);
    case SVC_REQ_SYSTEM_ACTION:
    case SVC_REQ_ALL_HALTED: return hypervisor_request(a1, 16);
    case SVC_REQ_OS_SHUTDOWN:
    case SVC_REQ_OS_HALT: return hypervisor_request(a1, 272);
    case SVC_REQ_OS_BOOT:
    case SVC_REQ_OS_REBOOT:
    case SVC_REQ_OS_RESET: return hypervisor_request(a1, 276);
    case SVC_REQ_SET_BOOTLINE: return set_bootline(a1);
    case SVC_REQ_OWN_ID: return own_id(a1);
    case SVC_REQ_POLL_COMMAND: return poll_command(a1);
    case SVC_REQ_OWN_STATE: return own_state(a1);
    case SVC_REQ_WATCHDOG_TICK: return watchdog_tick(a1);
    case SVC_REQ_GET_BOOTLINE: return get_bootline(a1);
    case SVC_REQ_EVENT_OPEN: return event_open(a1);
    case SVC_REQ_EVENT_CLOSE: return event_close(a1);
    case SVC_REQ_EVENT_SIGNAL: return event_signal(a1);
    case SVC_REQ_EVENT_READ: return event_read(a1);
    case SVC_REQ_EVENT_POLL: return event_poll(a1);
    default: return CTRLMOD_REFUSED;
    }
}

#ifndef CTRLMOD_IMAGE
void ctrlmod_forget(void) {
    for (u32 i = 0; i < 3; ++i) attached[i] = 0;
    poll_cursor = 0;
    ipi_sink = 0;
    mbox_spins = MBOX_SPINS;
    for (u32 k = 0; k < CTRLMOD_MBOX_SIZE; ++k) ((volatile u8*)&mailbox)[k] = 0;
}
#endif
