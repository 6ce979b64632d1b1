/*
 * A small type-15 test guest that behaves like a real-time partition: it
 * prints on its own serial port (command-line word "com=0x2F8") what it was
 * given (command line, Multiboot memory map, the control-module block named
 * by "qvrCtrl=" and "qvrCtrlSize="), runs a periodic local-APIC timer and
 * reports the spread of its periods in TSC ticks. Further words:
 *   report=booted      reports itself running (`_OS_status` 1) in the
 *                      registry copy the control module names, as the control
 *                      module's boot report does, so that OSes waiting boot
 *   bootcount=NAME     counts its boots in the first dword of the shared
 *                      partition NAME and prints the count
 *   shmtext=NAME       prints the first lines of text in the shared
 *                      partition NAME
 *   vandal=1           scribbles over the registry copy and the lock words
 *   heartbeat=N        N lines a tenth of a second apart (0: for ever)
 *   vnet=recv          opens a port of the virtual network in its shared
 *                      area, prints the first frame that reaches it and
 *                      answers its sender
 *   dma=nvme           lets its NVMe controller write into its own memory and
 *                      into a page it does not own (dmaforeign=0x..., by
 *                      default the hypervisor's image) and reports both
 *   foreignport=0xP    writes 0x5A to port P, one it does not own, reads it
 *                      back and prints both
 *   foreignwrite=0xA   writes a dword pattern at physical address A, memory
 *                      it does not own, and prints what it reads back there
 *   comlog=0xP         prints a line through port P, the COM-to-log port the
 *                      hypervisor emulates for it
 *   selfnmi=1          sends itself an NMI through the interrupt command
 *                      register, by the self shorthand and by its own APIC
 *                      id, and prints how many its NMI handler took
 *   ide=0xL            reads and writes sectors of its disk at primary
 *                      master from LBA L (inside its partition) through the
 *                      legacy IDE ports, by PIO and by bus-master DMA with
 *                      the bus-master base its /_CORE/XX `_vide_dma` names,
 *                      and tries a PRD table outside its memory, the
 *                      sector given by ideoutside=0xL and a huge count,
 *                      printing each status
 *   reset=cf9          writes 6 to port 0xCF9 at its end (a full reset)
 *   apicoff=1          clears IA32_APIC_BASE.EN before its request: its
 *                      CPU's local APIC is off for good under an emulator
 *   whereami=1         prints where its entry runs and where it was linked
 *   request=reboot, request=shutdown, request=reboot-once (reboot on the
 *                      first boot, shut down on later ones): writes its own
 *                      /_CORE/XX `_OS_cmd` and gives its CPU back through
 *                      `_reboot`
 * Without the control module (booted directly by a Multiboot loader) it
 * says so and runs the rest on its own.
 *
 * Freestanding and position-independent: no absolute address is stored
 * anywhere, every symbol is reached relative to the code.
 */
#pragma GCC visibility push(hidden)

#include "guest_io.h"

#define MB_MAGIC 0x2BADB002u
#define MB_FLAG_CMDLINE (1u << 2)
#define MB_FLAG_MMAP (1u << 6)
#define MB_FLAG_LOADER (1u << 9)

#define MSR_APIC_BASE 0x1Bu
#define APIC_BASE_X2 (1u << 10)
#define APIC_BASE_EN (1u << 11)
#define APIC_ID 0x20u
#define APIC_TPR 0x80u
#define APIC_EOI 0xB0u
#define APIC_SVR 0xF0u
#define APIC_ISR 0x100u
#define APIC_ICR_LOW 0x300u
#define APIC_ICR_HIGH 0x310u
#define MSR_X2APIC_ICR 0x830u
#define APIC_ICR_NMI (4u << 8)
#define APIC_ICR_SELF (1u << 18)
#define APIC_ICR_PENDING (1u << 12)
#define NMI_WAIT_TSC 0x40000000ull
#define APIC_LVT_TIMER 0x320u
#define APIC_LVT_LINT0 0x350u
#define APIC_TIMER_INIT 0x380u
#define APIC_TIMER_DIVIDE 0x3E0u
#define APIC_MASKED (1u << 16)
#define APIC_PERIODIC (1u << 17)
#define APIC_SW_ENABLE 0x100u

#define TIMER_VECTOR 0x40u
#define NMI_VECTOR 2u
#define TIMER_PERIODS 20u
#define TIMER_COUNT 625000u /* divided by 16: 10 ms at a 1 GHz timer clock */
#define TIMER_WAIT_TSC 0x400000000ull
#define HEARTBEAT_TSC 0x10000000ull /* about a tenth of a second */

#define CTRL_IDENTIFY 0u
#define OS_STATUS_RUNNING 1u
#define OS_CMD_SHUTDOWN 1u
#define OS_CMD_REBOOT 4u

struct __attribute__((packed)) MbInfo {
    u32 flags, memLower, memUpper, bootDevice, cmdline, modsCount, modsAddr, syms[4], mmapLength, mmapAddr;
    u32 drivesLength, drivesAddr, configTable, bootLoaderName;
};
struct __attribute__((packed)) MbMmap {
    u32 size;
    u64 base, length;
    u32 type;
};
struct __attribute__((packed)) Descriptor {
    u16 limit;
    u32 base;
};
struct __attribute__((packed)) Gate {
    u16 low;
    u16 selector;
    u8 zero;
    u8 type;
    u16 high;
};

void guestLoadGdt(const struct Descriptor* d);
void guestLoadIdt(const struct Descriptor* d);
void guestStubFault(void);
void guestStubTimer(void);
void guestStubNmi(void);
void guestStubOther(void);
void guestEntry(void);
extern u32 guestEntryRun;

static u32 apicBase;
static u32 apicX2;
static volatile u32 ticks;
static volatile u64 stamps[TIMER_PERIODS + 1];
static u64 gdt[3];
static struct Gate idt[256];

static u32 decValue(const char* at, u32* value) {
    if (at == 0 || at[0] < '0' || at[0] > '9') return 0;
    u32 v = 0;
    for (u32 n = 0; n < 9 && at[n] >= '0' && at[n] <= '9'; ++n) v = v * 10 + (u32)(at[n] - '0');
    *value = v;
    return 1;
}

static u32 startsWith(const char* at, const char* text) {
    if (at == 0) return 0;
    u32 k = 0;
    while (text[k] != 0 && at[k] == text[k]) ++k;
    return text[k] == 0 && (at[k] == 0 || at[k] == ' ');
}

/* ---- Descriptor tables and the local APIC ------------------------------------ */

static void setGate(u32 vector, u32 address) {
    idt[vector].low = (u16)address;
    idt[vector].selector = 0x08;
    idt[vector].zero = 0;
    idt[vector].type = 0x8E; /* present, ring 0, 32-bit interrupt gate */
    idt[vector].high = (u16)(address >> 16);
}

static void loadTables(void) {
    gdt[0] = 0;
    gdt[1] = 0x00CF9A000000FFFFull; /* flat code, selector 0x08 */
    gdt[2] = 0x00CF92000000FFFFull; /* flat data, selector 0x10 */
    struct Descriptor g = {sizeof(gdt) - 1, (u32)gdt};
    guestLoadGdt(&g);
    for (u32 v = 0; v < 256; ++v) setGate(v, v < 32 ? (u32)guestStubFault + 16 * v : (u32)guestStubOther);
    setGate(TIMER_VECTOR, (u32)guestStubTimer);
    setGate(NMI_VECTOR, (u32)guestStubNmi);
    struct Descriptor i = {sizeof(idt) - 1, (u32)idt};
    guestLoadIdt(&i);
}

static u32 apicRead(u32 reg) {
    if (apicX2) return (u32)rdmsr(0x800 + (reg >> 4));
    return *(volatile u32*)(apicBase + reg);
}

static void apicWrite(u32 reg, u32 value) {
    if (apicX2) {
        wrmsr(0x800 + (reg >> 4), value);
    } else {
        *(volatile u32*)(apicBase + reg) = value;
    }
}

static u32 apicId(void) { return apicX2 ? apicRead(APIC_ID) : apicRead(APIC_ID) >> 24; }

void guestOnTimer(void) {
    if (ticks <= TIMER_PERIODS) stamps[ticks] = rdtsc();
    ++ticks;
    apicWrite(APIC_EOI, 0);
}

static volatile u32 otherCount;
static volatile u32 otherFirst;

/* The vector is the highest in-service bit (0 for one the APIC did not
 * deliver, such as an 8259 request). */
static u32 inServiceVector(void) {
    for (u32 word = 8; word-- > 1;) {
        u32 bits = apicRead(APIC_ISR + word * 0x10);
        if (bits != 0) return word * 32 + 31 - (u32)__builtin_clz(bits);
    }
    return 0;
}

void guestOnOther(void) {
    if (otherCount == 0) otherFirst = inServiceVector();
    ++otherCount;
    apicWrite(APIC_EOI, 0);
}

void guestOnFault(u32 vector, u32 word1, u32 word2) {
    putText("QVGUEST fault vector=");
    putDec(vector);
    putText(" stack ");
    putHex(word1, 8);
    putText(" ");
    putHex(word2, 8);
    putText("\n");
}

static void apicFind(void) {
    u64 msr = rdmsr(MSR_APIC_BASE);
    apicBase = (u32)msr & 0xFFFFF000u;
    apicX2 = (u32)msr & APIC_BASE_X2;
}

/* sti=1: with only the guest's own vectors installed and both 8259s masked,
 * interrupts on for a while must bring nothing the guest did not ask for. */
#define STI_WAIT_TSC 0x8000000ull
static void stiCheck(const char* line) {
    if (!startsWith(findWord(line, "sti="), "1")) return;
    outb(0x21, 0xFF);
    outb(0xA1, 0xFF);
    otherCount = 0;
    otherFirst = 0;
    const u64 start = rdtsc();
    __asm__ volatile("sti");
    while (rdtsc() - start < STI_WAIT_TSC) __asm__ volatile("pause");
    __asm__ volatile("cli");
    putText("QVGUEST sti unexpected=");
    putDec(otherCount);
    putText(" first=");
    putDec(otherFirst);
    putText("\n");
}

static void timerJitter(void) {
    apicWrite(APIC_SVR, APIC_SW_ENABLE | 0xFF);
    apicWrite(APIC_TPR, 0);
    apicWrite(APIC_LVT_LINT0, APIC_MASKED); /* our own CPU's line only */
    apicWrite(APIC_TIMER_DIVIDE, 0x3);      /* divide by 16 */
    apicWrite(APIC_LVT_TIMER, TIMER_VECTOR | APIC_PERIODIC);
    apicWrite(APIC_TIMER_INIT, TIMER_COUNT);
    const u64 start = rdtsc();
    __asm__ volatile("sti");
    while (ticks <= TIMER_PERIODS && rdtsc() - start < TIMER_WAIT_TSC) __asm__ volatile("hlt");
    __asm__ volatile("cli");
    apicWrite(APIC_TIMER_INIT, 0);
    apicWrite(APIC_LVT_TIMER, APIC_MASKED);
    if (ticks <= TIMER_PERIODS) {
        putText("QVGUEST timer: only ");
        putDec(ticks);
        putText(" ticks\n");
        return;
    }
    u64 least = ~0ull, most = 0;
    for (u32 i = 1; i <= TIMER_PERIODS; ++i) {
        u64 period = stamps[i] - stamps[i - 1];
        if (period < least) least = period;
        if (period > most) most = period;
    }
    putText("QVGUEST timer periods=");
    putDec(TIMER_PERIODS);
    putText(" min=");
    putDec((u32)least);
    putText(" max=");
    putDec((u32)most);
    putText(" jitter=");
    putDec((u32)(most - least));
    putText(" tsc\n");
}

/* ---- The control module and the registry copy ------------------------------------ */

/* The registry copy the control module names: read in place, bounded by the
 * size the identify answer gave, never by the header's own words. */
struct Registry {
    u8* block;
    u32 size;
    u32 count;
};

static struct Registry reg;
static char corePath[10]; /* "/_CORE/XX" of this CPU */
static volatile u32* statusKey;
static volatile u32* cmdKey;
static u32 rebootEntry;

static u32 load32(u32 offset) {
    if (reg.block == 0 || offset > reg.size || reg.size - offset < 4) return 0;
    return *(const volatile u32*)(reg.block + offset);
}

static u32 entryWord(u32 i, u32 field) { return load32(24 + 12 * i + field); }

/* The record of entry i when it lies inside the block. */
static u32 recordOf(u32 i, u32* length) {
    u32 offset = entryWord(i, 8);
    if (offset == 0 || offset > reg.size || reg.size - offset < 9) return 0;
    *length = load32(offset);
    if (*length > reg.size - offset - 9) return 0;
    return offset;
}

static u32 sameBytes(const u8* a, const char* b, u32 length) {
    u32 k = 0;
    while (k < length && a[k] == (u8)b[k]) ++k;
    return k == length;
}

static int findNamed(u32 kind, int parent, const char* name) {
    u32 length = 0;
    while (name[length] != 0) ++length;
    ++length;
    for (u32 i = 0; i < reg.count; ++i) {
        u32 stored = 0;
        if (entryWord(i, 0) != kind || (parent >= 0 && entryWord(i, 4) != (u32)parent)) continue;
        u32 offset = recordOf(i, &stored);
        if (offset != 0 && stored == length && sameBytes(reg.block + offset + 8, name, length)) return (int)i;
    }
    return -1;
}

/* The data of path/key's value in place when it has that type, or none. */
static u8* valueOf(const char* path, const char* key, u32 type, u32* length) {
    int p = findNamed(1, -1, path);
    int k = p < 0 ? -1 : findNamed(2, p, key);
    for (u32 i = 0; k >= 0 && i < reg.count; ++i) {
        if (entryWord(i, 0) != 3 || entryWord(i, 4) != (u32)k) continue;
        u32 offset = recordOf(i, length);
        if (offset == 0 || load32(offset + 4) != type) return 0;
        return reg.block + offset + 8;
    }
    return 0;
}

static volatile u32* dwordOf(const char* path, const char* key) {
    u32 length = 0;
    u8* data = valueOf(path, key, 1, &length);
    return data != 0 && length == 4 ? (volatile u32*)data : 0;
}

/* The copy, this CPU's /_CORE/XX and its life-cycle keys. They are looked up
 * once, before any other guest runs, so that a guest that later spoils the
 * copy cannot keep this one from asking the hypervisor for its stop. */
static void registryOpen(const u32* identity) {
    reg.block = (u8*)identity[4];
    reg.size = identity[5];
    if (reg.block == 0 || reg.size < 36) {
        reg.block = 0;
        reg.size = 0;
        putText("QVGUEST registry: no copy\n");
        return;
    }
    reg.count = load32(20);
    if (reg.count > (reg.size - 24) / 12) reg.count = (reg.size - 24) / 12;
    u32 id = apicId();
    const char* digits = "0123456789ABCDEF";
    const char prefix[] = "/_CORE/";
    for (u32 i = 0; i < 7; ++i) corePath[i] = prefix[i];
    corePath[7] = digits[(id >> 4) & 0xF];
    corePath[8] = digits[id & 0xF];
    corePath[9] = 0;
    statusKey = dwordOf(corePath, "_OS_status");
    cmdKey = dwordOf(corePath, "_OS_cmd");
    volatile u32* reboot = dwordOf(corePath, "_reboot");
    rebootEntry = reboot != 0 ? *reboot : 0;
}

/* The virtual MP table the hypervisor made for this OS: floating pointer,
 * checksum and the processor and I/O APIC entries it lists. */
static void mpTable(void) {
    volatile u32* key = reg.block != 0 ? dwordOf(corePath, "_virtual_MP_table_base") : 0;
    if (key == 0 || *key == 0) {
        putText("QVGUEST mp table: none\n");
        return;
    }
    const u8* fp = (const u8*)*key;
    const u8* table = (const u8*)*(const u32*)(fp + 4);
    if (!sameBytes(fp, "_MP_", 4) || !sameBytes(table, "PCMP", 4)) {
        putText("QVGUEST mp table: bad signature\n");
        return;
    }
    const u32 length = *(const u16*)(table + 4);
    const u32 count = *(const u16*)(table + 34);
    u8 sum = 0;
    for (u32 i = 0; i < length && i < 0x4000; ++i) sum = (u8)(sum + table[i]);
    u32 cpus = 0, ioApics = 0, at = 44;
    for (u32 n = 0; n < count && at < length; ++n) {
        const u8 type = table[at];
        cpus += type == 0;
        ioApics += type == 2;
        at += type == 0 ? 20 : 8;
    }
    putText("QVGUEST mp table at=");
    putHex(*key, 8);
    putText(" checksum=");
    putText(sum == 0 ? "ok" : "bad");
    putText(" cpus=");
    putDec(cpus);
    putText(" ioapics=");
    putDec(ioApics);
    putText(" entries=");
    putDec(count);
    putText("\n");
}

static void reportBooted(void) {
    if (statusKey == 0) return;
    *statusKey = OS_STATUS_RUNNING;
    putText("QVGUEST report: ");
    putText(corePath);
    putText(" _OS_status=1\n");
}

static void lifeCycleRequest(u32 command) {
    if (cmdKey == 0 || rebootEntry == 0) {
        putText("QVGUEST request: keys not found under ");
        putText(reg.block != 0 ? corePath : "(no registry)");
        putText("\n");
        return;
    }
    *cmdKey = command;
    putText("QVGUEST request: ");
    putText(corePath);
    putText(" _OS_cmd=");
    putDec(command);
    putText(", leaving through _reboot ");
    putHex(rebootEntry, 8);
    putText("\n");
    void (*restart)(void) = (void (*)(void))rebootEntry;
    restart();
}

/* The shared-memory partition named by the word at `at` (up to a blank) as
 * this OS's `_SHM_list` places it: its base, or 0 without one. The name is
 * left in `name` for the report. */
static u32 partitionNamed(const char* at, char* name, u32 nameSize, u32* size) {
    u32 length = 0;
    while (at[length] != 0 && at[length] != ' ' && length < nameSize - 1) {
        name[length] = at[length];
        ++length;
    }
    name[length] = 0;
    u32 listLength = 0;
    const u8* list = valueOf(corePath, "_SHM_list", 3, &listLength);
    for (u32 n = 0; n < 100 && list != 0; ++n) {
        char path[8] = {
            '/', 'S', 'H', 'M', '/', (char)('0' + (n >= 10 ? n / 10 : n)), (char)(n >= 10 ? '0' + n % 10 : 0), 0};
        u32 stored = 0;
        const u8* text = valueOf(path, "name", 4, &stored);
        if (text == 0 || stored != length + 1 || !sameBytes(text, name, length + 1)) continue;
        for (u32 e = 0; e + 19 <= listLength; e += 19) {
            u32 base = *(const u32*)(list + e + 4);
            if (list[e + 16] != n || base == 0) continue;
            *size = *(const u32*)(list + e + 8);
            return base;
        }
    }
    return 0;
}

/* "bootcount=NAME": the first dword of the shared-memory partition NAME
 * counts this OS's boots. A reboot reloads the guest's own memory but leaves
 * the partitions as they are. Returns the count, or 0 without the partition. */
static u32 bootCount(const char* at) {
    char name[64];
    u32 size = 0;
    const u32 base = partitionNamed(at, name, sizeof(name), &size);
    if (base == 0 || size < 4) {
        putText("QVGUEST boot count: no partition ");
        putText(name);
        putText("\n");
        return 0;
    }
    volatile u32* counter = (volatile u32*)base;
    u32 count = *counter + 1;
    *counter = count;
    putText("QVGUEST boot count=");
    putDec(count);
    putText(" partition ");
    putText(name);
    putText(" at ");
    putHex(base, 8);
    putText("\n");
    return count;
}

#define SHM_TEXT_LINES 16u
#define SHM_TEXT_COLUMNS 120u

/* "shmtext=NAME": the start of the shared-memory partition NAME as text, the
 * first lines one by one (cut at SHM_TEXT_COLUMNS, other bytes than printable
 * ASCII shown as '.'), up to the first zero. */
static void shmText(const char* at) {
    char name[64];
    u32 size = 0;
    const u32 base = partitionNamed(at, name, sizeof(name), &size);
    if (base == 0) {
        putText("QVGUEST shm text: no partition ");
        putText(name);
        putText("\n");
        return;
    }
    putText("QVGUEST shm text of ");
    putText(name);
    putText(" at ");
    putHex(base, 8);
    putText(" size=");
    putHex(size, 8);
    putText("\n");
    const volatile char* text = (const volatile char*)base;
    u32 i = 0;
    for (u32 line = 0; line < SHM_TEXT_LINES && i < size && text[i] != 0; ++line) {
        putText("QVGUEST shm line: ");
        for (u32 column = 0; i < size && text[i] != 0 && text[i] != '\n'; ++i, ++column) {
            const char ch = text[i];
            if (column < SHM_TEXT_COLUMNS) putChar(ch >= 0x20 && ch < 0x7F ? ch : '.');
        }
        if (i < size && text[i] == '\n') ++i;
        putText("\n");
    }
}

#define XML_TAG 0x4D7DE294u
#define XML_HEADER 12u
#define XML_LINES 400u

/* "xmltext=NAME": the system description in the shared-memory partition
 * NAME: its header (tag, text length, text offset), whether the length is the
 * text's own up to its NUL, a byte sum of the text and its lines one by one. */
static void xmlText(const char* at) {
    char name[64];
    u32 size = 0;
    const u32 base = partitionNamed(at, name, sizeof(name), &size);
    if (base == 0 || size < XML_HEADER) {
        putText("QVGUEST xml: no partition ");
        putText(name);
        putText("\n");
        return;
    }
    const volatile u32* header = (const volatile u32*)base;
    const u32 tag = header[0], length = header[1], offset = header[2];
    putText("QVGUEST xml tag=");
    putHex(tag, 8);
    putText(" length=");
    putDec(length);
    putText(" offset=");
    putDec(offset);
    putText("\n");
    if (tag != XML_TAG || offset < XML_HEADER || offset > size || length >= size - offset) return;
    const volatile char* text = (const volatile char*)(base + offset);
    u32 end = 0, sum = 0;
    while (end < size - offset && text[end] != 0) sum += (u8)text[end++];
    putText("QVGUEST xml text ends at ");
    putDec(end);
    putText(end == length ? " = length" : " != length");
    putText(" sum=");
    putHex(sum, 8);
    putText("\n");
    u32 i = 0;
    for (u32 line = 0; line < XML_LINES && i < end; ++line) {
        putText("QVGUEST xml line: ");
        for (; i < end && text[i] != '\n'; ++i) {
            const char ch = text[i];
            putChar(ch >= 0x20 && ch < 0x7F ? ch : '.');
        }
        if (i < end) ++i;
        putText("\n");
    }
}

/* ---- The virtual network, driven in the shared area ------------------------------- */

/* Area header and port record offsets. */
#define VNET_SIGNATURE "Velmarisundokraft GmbH"
#define VNET_PORTS 80u
#define VNET_RING 82u
#define VNET_SLOT 84u
#define VNET_BASE_MAC 86u
#define VNET_OPEN 100u
#define VNET_RECORDS 108u
#define VNET_BLOCK 116u
#define VNET_MACS 124u
#define VNET_RECORD_SIZE 84u
#define PORT_STATE 0u
#define PORT_SLOTS 17u
#define PORT_LENGTHS 25u
#define PORT_READ 33u
#define PORT_WRITE 37u
#define PORT_FILLED 41u
#define PORT_FLAGS 45u
#define PORT_IDLE 53u
#define PORT_VECTOR 65u
#define PORT_NOTIFY 66u
#define PORT_SENDER_LOCK 57u
#define PORT_WRITE_LOCK 68u
#define PORT_READ_LOCK 76u
#define APIC_ICR_LOW 0x300u
#define APIC_ICR_HIGH 0x310u
#define VNET_POLL_TSC 0x1000000ull
#define VNET_POLLS 4000u

static u32 casWord(volatile u32* at, u32 expected, u32 value) {
    u32 seen;
    __asm__ volatile("lock cmpxchgl %2, %1" : "=a"(seen), "+m"(*at) : "r"(value), "0"(expected) : "memory");
    return seen == expected;
}

static void waitTsc(u64 ticks) {
    const u64 start = rdtsc();
    while (rdtsc() - start < ticks) __asm__ volatile("pause");
}

/* Opens a free port for this CPU under the area's block flag; its number,
 * or -1. The port's MAC is the base MAC plus the OS id, as the hypervisor
 * gives its own ports. */
static int vnetOpen(u8* area, u32 osId) {
    volatile u32* block = (volatile u32*)(area + VNET_BLOCK);
    u32 polls = 0;
    while (!casWord(block, 0, 1)) {
        if (++polls > VNET_POLLS) return -1;
        waitTsc(VNET_POLL_TSC);
    }
    const u32 n = *(volatile u16*)(area + VNET_PORTS), ring = *(volatile u16*)(area + VNET_RING);
    const u32 records = *(volatile u32*)(area + VNET_RECORDS);
    int found = -1;
    for (u32 i = 0; i < n && found < 0; ++i) {
        u8* port = area + records + VNET_RECORD_SIZE * i;
        if (*(volatile u16*)(port + PORT_STATE) != 0) continue;
        *(volatile u32*)(port + PORT_READ) = ~0u;
        *(volatile u32*)(port + PORT_WRITE) = ~0u;
        *(volatile u32*)(port + PORT_FILLED) = 0;
        volatile u8* flags = area + *(volatile u32*)(port + PORT_FLAGS);
        for (u32 j = 0; j < ring; ++j) flags[j] = 0;
        port[PORT_VECTOR] = 0;
        *(volatile u16*)(port + PORT_NOTIFY) = 0;
        *(volatile u16*)(port + PORT_STATE) = (u16)(128 + apicId());
        *(volatile u16*)(area + VNET_OPEN) = (u16)(*(volatile u16*)(area + VNET_OPEN) + 1);
        found = (int)i;
    }
    if (found >= 0) {
        u8 mac[6];
        for (u32 k = 0; k < 6; ++k) mac[k] = area[VNET_BASE_MAC + k];
        u32 low = (u32)mac[3] << 16 | (u32)mac[4] << 8 | mac[5];
        low += osId;
        mac[3] = (u8)(low >> 16);
        mac[4] = (u8)(low >> 8);
        mac[5] = (u8)low;
        for (u32 k = 0; k < 6; ++k) area[VNET_MACS + 6 * (u32)found + k] = mac[k];
    }
    *block = 0;
    return found;
}

/* The next frame of the port into `frame`; its length, 0 when none. */
static u32 vnetTake(u8* area, u32 index, u8* frame, u32 room) {
    const u32 ring = *(volatile u16*)(area + VNET_RING), slot = *(volatile u16*)(area + VNET_SLOT);
    u8* port = area + *(volatile u32*)(area + VNET_RECORDS) + VNET_RECORD_SIZE * index;
    volatile u32* lock = (volatile u32*)(port + PORT_READ_LOCK);
    *(volatile u32*)(port + PORT_IDLE) = 0;
    while (!casWord(lock, 1, 0)) __asm__ volatile("pause");
    const u32 read = *(volatile u32*)(port + PORT_READ);
    const u32 next = (read & 0xFFFF) >= ring - 1 ? 0 : read + 1;
    volatile u8* flags = area + *(volatile u32*)(port + PORT_FLAGS) + next;
    u32 length = 0;
    if ((*flags & 2) != 0) {
        *(volatile u32*)(port + PORT_READ) = next;
        length = *(volatile u16*)(area + *(volatile u32*)(port + PORT_LENGTHS) + 2 * next);
        if (length > room) length = room;
        const volatile u8* from = area + *(volatile u32*)(port + PORT_SLOTS) + slot * next;
        for (u32 k = 0; k < length; ++k) frame[k] = from[k];
        __asm__ volatile("lock decl %0" : "+m"(*(volatile u32*)(port + PORT_FILLED)) : : "memory");
        __asm__ volatile("lock andb $0xFD, %0" : "+m"(*flags) : : "memory");
    }
    *lock = 1;
    *(volatile u32*)(port + PORT_IDLE) = 1;
    return length;
}

static void sendIpi(u32 apic, u32 vector) {
    /* A software-disabled local APIC may not send. */
    apicWrite(APIC_SVR, APIC_SW_ENABLE | 0xFF);
    if (apicX2) {
        wrmsr(0x830, (u64)apic << 32 | vector);
        return;
    }
    apicWrite(APIC_ICR_HIGH, apic << 24);
    apicWrite(APIC_ICR_LOW, vector);
}

/* One frame into port `to`'s ring, with the port's notification when it
 * asks for one and none is pending: 0, or 1 when the ring is full. */
static u32 vnetPut(u8* area, u32 to, const u8* frame, u32 length) {
    const u32 ring = *(volatile u16*)(area + VNET_RING), slot = *(volatile u16*)(area + VNET_SLOT);
    u8* port = area + *(volatile u32*)(area + VNET_RECORDS) + VNET_RECORD_SIZE * to;
    volatile u32* sender = (volatile u32*)(port + PORT_SENDER_LOCK);
    volatile u32* lock = (volatile u32*)(port + PORT_WRITE_LOCK);
    const u32 mine = 10000u << 16 | apicId();
    while (!casWord(sender, ~0u, mine)) __asm__ volatile("pause");
    while (!casWord(lock, 1, 0)) __asm__ volatile("pause");
    u32 result = 1;
    if (*(volatile u32*)(port + PORT_FILLED) < ring) {
        const u32 write = *(volatile u32*)(port + PORT_WRITE);
        const u32 next = (write & 0xFFFF) >= ring - 1 ? 0 : write + 1;
        *(volatile u32*)(port + PORT_WRITE) = next;
        volatile u8* into = area + *(volatile u32*)(port + PORT_SLOTS) + slot * next;
        for (u32 k = 0; k < length; ++k) into[k] = frame[k];
        *(volatile u16*)(area + *(volatile u32*)(port + PORT_LENGTHS) + 2 * next) = (u16)length;
        __asm__ volatile("lock incl %0" : "+m"(*(volatile u32*)(port + PORT_FILLED)) : : "memory");
        volatile u8* flags = area + *(volatile u32*)(port + PORT_FLAGS) + next;
        __asm__ volatile("lock orb $2, %0" : "+m"(*flags) : : "memory");
        result = 0;
    }
    *lock = 1;
    volatile u16* notify = (volatile u16*)(port + PORT_NOTIFY);
    if (result == 0 && (*notify & 1) != 0) {
        u8 was;
        __asm__ volatile("lock btsw $1, %0; setc %1" : "+m"(*notify), "=q"(was) : : "memory");
        if (!was) sendIpi(*(volatile u16*)(port + PORT_STATE) - 128u, port[PORT_VECTOR]);
    }
    casWord(sender, mine, ~0u);
    return result;
}

/* The open port other than `self` whose MAC is `mac`, or -1. */
static int vnetPortOf(u8* area, u32 self, const u8* mac) {
    const u32 n = *(volatile u16*)(area + VNET_PORTS);
    const u32 records = *(volatile u32*)(area + VNET_RECORDS);
    for (u32 i = 0; i < n; ++i) {
        const u16 state = *(volatile u16*)(area + records + VNET_RECORD_SIZE * i + PORT_STATE);
        if (i == self || state == 0 || state == 255) continue;
        if (sameBytes(area + VNET_MACS + 6 * i, (const char*)mac, 6)) return (int)i;
    }
    return -1;
}

/* Opens a port, prints the first frame another OS sends to it and answers
 * its sender with a frame of its own. */
static void vnetReceive(void) {
    volatile u32* baseKey = dwordOf("/VNET", "_base_address");
    volatile u32* idKey = dwordOf(corePath, "_OS_ID");
    u8* area = baseKey != 0 ? (u8*)*baseKey : 0;
    if (area == 0 || !sameBytes(area, VNET_SIGNATURE, sizeof VNET_SIGNATURE - 1)) {
        putText("QVGUEST vnet: no area\n");
        return;
    }
    const int index = vnetOpen(area, idKey != 0 ? *idKey : 0);
    putText("QVGUEST vnet port ");
    putDec((u32)index);
    putText(" of ");
    putDec(*(volatile u16*)(area + VNET_PORTS));
    putText(" open ");
    putDec(*(volatile u16*)(area + VNET_OPEN));
    putText("\n");
    if (index < 0) return;
    static u8 frame[1536];
    u32 length = 0;
    for (u32 polls = 0; polls < VNET_POLLS && length == 0; ++polls) {
        length = vnetTake(area, (u32)index, frame, sizeof frame - 1);
        if (length == 0) waitTsc(VNET_POLL_TSC);
    }
    if (length < 14) {
        putText("QVGUEST vnet received nothing\n");
        return;
    }
    frame[length] = 0;
    putText("QVGUEST vnet received ");
    putDec(length);
    putText(" bytes to ");
    for (u32 k = 0; k < 12; ++k) {
        if (k == 6) putText(" from ");
        else if (k != 0) putText(":");
        putHex(frame[k], 2);
    }
    putText(": '");
    putText((const char*)frame + 14);
    putText("'\n");
    const int to = vnetPortOf(area, (u32)index, frame + 6);
    u8 answer[60] = {0};
    for (u32 k = 0; k < 6; ++k) {
        answer[k] = frame[6 + k];
        answer[6 + k] = area[VNET_MACS + 6 * (u32)index + k];
    }
    answer[12] = 0x88;
    answer[13] = 0xB5;
    const char text[] = "hello from RTOS B";
    for (u32 k = 0; k < sizeof text; ++k) answer[14 + k] = (u8)text[k];
    putText("QVGUEST vnet answer to port ");
    putDec((u32)to);
    putText(": ");
    putDec(to >= 0 ? vnetPut(area, (u32)to, answer, sizeof answer) : 2);
    putText("\n");
}

/* ---- Misbehaviour and a sign of life ------------------------------------------- */

static u32 garbageState;

static u8 garbage(void) {
    u32 x = garbageState;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    garbageState = x;
    return (u8)(x >> 11);
}

static void scribble(u8* at, u32 length) {
    for (u32 i = 0; i < length; ++i) at[i] = garbage();
}

/* "vandal=1": garbage over every value under /_CORE/XX and every `_lock`,
 * then over the header and the entry table. Only the hypervisor's own
 * bounds stand between this and the other partitions. */
static void vandal(void) {
    if (reg.block == 0) return;
    garbageState = (u32)rdtsc() | 1;
    u32 values = 0;
    for (u32 i = 0; i < reg.count; ++i) {
        if (entryWord(i, 0) != 3) continue;
        u32 key = entryWord(i, 4);
        if (key >= reg.count || entryWord(key, 0) != 2) continue;
        u32 path = entryWord(key, 4);
        if (path >= reg.count || entryWord(path, 0) != 1) continue;
        u32 keyLength = 0, pathLength = 0, valueLength = 0;
        u32 k = recordOf(key, &keyLength), p = recordOf(path, &pathLength), v = recordOf(i, &valueLength);
        if (k == 0 || p == 0 || v == 0) continue;
        const u32 isLock = keyLength == 6 && sameBytes(reg.block + k + 8, "_lock", 6);
        const u32 isCore = pathLength > 7 && sameBytes(reg.block + p + 8, "/_CORE/", 7);
        if (!isLock && !isCore) continue;
        scribble(reg.block + v + 8, valueLength);
        ++values;
    }
    u32 table = 24 + 12 * reg.count;
    scribble(reg.block, table < reg.size ? table : reg.size);
    putText("QVGUEST vandal: garbage over ");
    putDec(values);
    putText(" values, the header and ");
    putDec(reg.count);
    putText(" entries\n");
}

/* "heartbeat=N": N lines about a tenth of a second apart (0: for ever); the
 * first line after the copy's header changed says so. */
static void heartbeat(u32 lines) {
    u32 spoiled = 0;
    for (u32 k = 1; lines == 0 || k <= lines; ++k) {
        const u64 start = rdtsc();
        while (rdtsc() - start < HEARTBEAT_TSC) __asm__ volatile("pause");
        if (reg.block != 0 && !spoiled && !sameBytes(reg.block + 4, "RVQ1", 4)) {
            spoiled = 1;
            putText("QVGUEST registry header overwritten\n");
        }
        putText("QVGUEST heartbeat ");
        putDec(k);
        putText("\n");
    }
}

static void controlModule(const char* line, u32* identity) {
    u32 base = 0, size = 0;
    if (!hexValue(findWord(line, "qvrCtrl="), &base) || !hexValue(findWord(line, "qvrCtrlSize="), &size)) {
        putText("QVGUEST ctrl: none\n");
        return;
    }
    const u8* head = (const u8*)base;
    putText("QVGUEST ctrl base=");
    putHex(base, 8);
    putText(" size=");
    putHex(size, 8);
    putText(" jump=");
    putHex(head[0], 2);
    putText(" is64=");
    putDec(*(const u32*)(head + 8));
    putText("\n");
    if (head[0] != 0xE9 || *(const u32*)(head + 8) != 0) return;
    typedef u32 (*Entry)(u32, u32, u32, u32);
    Entry entry = (Entry)base;
    u32 result = entry(CTRL_IDENTIFY, (u32)identity, 0, 0);
    putText("QVGUEST ctrl identify=");
    putDec(result);
    putText(" build=");
    putDec(identity[1]);
    putText(" registry=");
    putHex(identity[4], 8);
    putText(" size=");
    putHex(identity[5], 8);
    putText("\n");
}

#include "guest_nvme.h"

/* ---- Reaching beyond its own share ------------------------------------------------ */

#define FOREIGN_PATTERN 0xC0DE5A5Au

/* Ports and memory of others under a monitor that watches this OS: the
 * writes must leave no trace, and the guest goes on behind them. */
static void foreignAccess(const char* line) {
    u32 port = 0, address = 0;
    if (hexValue(findWord(line, "foreignport="), &port) && port < 0x10000) {
        outb((u16)port, 0x5A);
        const u8 back = inb((u16)port);
        putText("QVGUEST foreign port ");
        putHex(port, 4);
        putText(" wrote=0x5A read=");
        putHex(back, 2);
        putText("\n");
    }
    if (hexValue(findWord(line, "foreignwrite="), &address)) {
        volatile u32* at = (volatile u32*)address;
        *at = FOREIGN_PATTERN;
        const u32 back = *at;
        putText("QVGUEST foreign write at ");
        putHex(address, 8);
        putText(back == FOREIGN_PATTERN ? " kept" : " dropped");
        putText(" read=");
        putHex(back, 8);
        putText("\n");
    }
}

/* "comlog=0xP": one line through the emulated UART whose lines the
 * hypervisor logs; its line status must say the transmitter is empty. */
static void comLog(const char* line) {
    u32 port = 0;
    if (!hexValue(findWord(line, "comlog="), &port) || port >= 0x10000) return;
    const u16 base = (u16)port;
    const u8 status = inb((u16)(base + 5));
    const char* text = "hello from the watched guest\n";
    for (u32 i = 0; text[i] != 0; ++i) outb(base, (u8)text[i]);
    putText("QVGUEST comlog ");
    putHex(port, 4);
    putText(" line status=");
    putHex(status, 2);
    putText("\n");
}

static volatile u32 nmiCount;

void guestOnNmi(void) { ++nmiCount; }

static void icrSend(u32 low, u32 destination) {
    if (apicX2) {
        wrmsr(MSR_X2APIC_ICR, ((u64)destination << 32) | low);
        return;
    }
    apicWrite(APIC_ICR_HIGH, destination << 24);
    apicWrite(APIC_ICR_LOW, low);
    for (u32 n = 0; n < 100000 && (apicRead(APIC_ICR_LOW) & APIC_ICR_PENDING) != 0; ++n) __asm__ volatile("pause");
}

/* "selfnmi=1": two NMIs to itself, each awaited for a bounded time. */
static void selfNmi(const char* line) {
    u32 on = 0;
    if (!decValue(findWord(line, "selfnmi="), &on) || on == 0) return;
    for (u32 i = 0; i < 2; ++i) {
        const u32 before = nmiCount;
        if (i == 0) icrSend(APIC_ICR_NMI | APIC_ICR_SELF, 0);
        else icrSend(APIC_ICR_NMI, apicId());
        const u64 start = rdtsc();
        while (nmiCount == before && rdtsc() - start < NMI_WAIT_TSC) __asm__ volatile("pause");
    }
    putText("QVGUEST self NMI taken=");
    putDec(nmiCount);
    putText("\n");
}

/* ---- Main ------------------------------------------------------------------------ */

/* ---- Legacy IDE, primary channel ------------------------------------------ */

#define IDE_BASE 0x1F0u
#define IDE_DATA 0u
#define IDE_COUNT 2u
#define IDE_LBA0 3u
#define IDE_LBA1 4u
#define IDE_LBA2 5u
#define IDE_DEVICE 6u
#define IDE_COMMAND 7u
#define IDE_STATUS 7u
#define IDE_DEVICE_LBA 0xE0u
#define IDE_STATUS_BSY 0x80u
#define IDE_STATUS_DRQ 0x08u
#define IDE_STATUS_ERR 0x01u
#define ATA_READ_SECTORS 0x20u
#define ATA_READ_SECTORS_EXT 0x24u
#define ATA_WRITE_SECTORS 0x30u
#define ATA_READ_DMA 0xC8u
#define ATA_WRITE_DMA 0xCAu
#define BM_COMMAND 0u
#define BM_STATUS 2u
#define BM_PRD 4u
#define BM_START 0x01u
#define BM_TO_MEMORY 0x08u
#define BM_ERROR 0x02u
#define BM_INTERRUPT 0x04u
#define BM_ACTIVE 0x01u
#define PRD_EOT 0x80000000u
#define IDE_WAIT_POLLS 20000000u
#define IDE_WAIT_TSC 0x200000000ull
#define IDE_SECTOR 512u
#define IDE_DMA_SECTORS 8u

static inline void outw(u16 port, u16 value) { __asm__ volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }
static inline u16 inw(u16 port) {
    u16 v;
    __asm__ volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

static u16 ideWords[IDE_SECTOR / 2];
static u8 dmaBuffer[IDE_DMA_SECTORS * IDE_SECTOR] __attribute__((aligned(4096)));
static u32 prdTable[2] __attribute__((aligned(8)));

/* The status once BSY is clear (bounded: a stuck controller gives 0xFF). */
static u8 ideWait(void) {
    const u64 start = rdtsc();
    for (u32 n = 0; n < IDE_WAIT_POLLS && rdtsc() - start < IDE_WAIT_TSC; ++n) {
        const u8 status = inb(IDE_BASE + IDE_STATUS);
        if ((status & IDE_STATUS_BSY) == 0) return status;
        __asm__ volatile("pause");
    }
    return 0xFF;
}

static void ideTaskFile(u32 lba, u32 count, u8 command) {
    outb(IDE_BASE + IDE_DEVICE, (u8)(IDE_DEVICE_LBA | ((lba >> 24) & 0x0F)));
    (void)ideWait();
    outb(IDE_BASE + IDE_COUNT, (u8)count);
    outb(IDE_BASE + IDE_LBA0, (u8)lba);
    outb(IDE_BASE + IDE_LBA1, (u8)(lba >> 8));
    outb(IDE_BASE + IDE_LBA2, (u8)(lba >> 16));
    outb(IDE_BASE + IDE_COMMAND, command);
}

static u16 pattern(u32 lba, u32 i) { return (u16)(0x5100u + (lba & 0xFF) * 7u + i); }

/* One sector written by PIO; the status after the data. */
static u8 pioWrite(u32 lba) {
    ideTaskFile(lba, 1, ATA_WRITE_SECTORS);
    u8 status = ideWait();
    if ((status & IDE_STATUS_DRQ) == 0) {
        putText("QVIDE pio write no data phase\n");
        return status;
    }
    for (u32 i = 0; i < IDE_SECTOR / 2; ++i) outw(IDE_BASE + IDE_DATA, pattern(lba, i));
    return ideWait();
}

/* One sector read by PIO into ideWords; the status before the data. */
static u8 pioRead(u32 lba) {
    ideTaskFile(lba, 1, ATA_READ_SECTORS);
    const u8 status = ideWait();
    if ((status & IDE_STATUS_DRQ) == 0) return status;
    for (u32 i = 0; i < IDE_SECTOR / 2; ++i) ideWords[i] = inw(IDE_BASE + IDE_DATA);
    return status;
}

static void ideReport(const char* what, u8 status, u32 good) {
    putText("QVIDE ");
    putText(what);
    putText(" status=");
    putHex(status, 2);
    putText(good ? " ok\n" : " failed\n");
}

/* A DMA transfer of `count` sectors from the table at `prd`; the device
 * status, with the bus-master status in *bm. */
static u8 dmaTransfer(u16 bm, u32 prd, u32 lba, u32 count, u8 command, u8* bmStatus) {
    const u8 toMemory = command == ATA_READ_DMA ? BM_TO_MEMORY : 0;
    outb((u16)(bm + BM_COMMAND), 0);
    outl((u16)(bm + BM_PRD), prd);
    outb((u16)(bm + BM_STATUS), BM_ERROR | BM_INTERRUPT);
    ideTaskFile(lba, count, command);
    outb((u16)(bm + BM_COMMAND), (u8)(toMemory | BM_START));
    u8 s = 0;
    const u64 start = rdtsc();
    for (u32 n = 0; n < IDE_WAIT_POLLS && rdtsc() - start < IDE_WAIT_TSC; ++n) {
        s = inb((u16)(bm + BM_STATUS));
        if ((s & BM_INTERRUPT) != 0 || (s & BM_ACTIVE) == 0) break;
        __asm__ volatile("pause");
    }
    const u8 status = ideWait();
    outb((u16)(bm + BM_COMMAND), toMemory);
    outb((u16)(bm + BM_STATUS), BM_ERROR | BM_INTERRUPT);
    *bmStatus = s;
    return status;
}

static void ideDmaReport(const char* what, u8 status, u8 bmStatus, u32 good) {
    putText("QVIDE ");
    putText(what);
    putText(" status=");
    putHex(status, 2);
    putText(" bm=");
    putHex(bmStatus, 2);
    putText(good ? " ok\n" : " failed\n");
}

static void ideCheck(const char* line) {
    u32 lba = 0;
    u32 outside = 0;
    if (!hexValue(findWord(line, "ide="), &lba)) return;
    if (!hexValue(findWord(line, "ideoutside="), &outside)) outside = 0;
    outb(IDE_BASE + IDE_DEVICE, IDE_DEVICE_LBA);
    putText("QVIDE start lba=");
    putHex(lba, 8);
    putText(" status=");
    putHex(inb(IDE_BASE + IDE_STATUS), 2);
    putText("\n");
    u8 status = pioWrite(lba);
    ideReport("pio write", status, (status & (IDE_STATUS_ERR | IDE_STATUS_BSY)) == 0);
    for (u32 i = 0; i < IDE_SECTOR / 2; ++i) ideWords[i] = 0;
    status = pioRead(lba);
    u32 same = (status & IDE_STATUS_ERR) == 0;
    for (u32 i = 0; i < IDE_SECTOR / 2 && same; ++i) same = ideWords[i] == pattern(lba, i);
    ideReport("pio read back", status, same);

    /* Hostile: a sector past the partition and a count no buffer holds. */
    status = pioWrite(outside);
    ideReport("pio write outside", status, (status & IDE_STATUS_ERR) != 0);
    ideTaskFile(lba, 0, ATA_READ_SECTORS_EXT);
    status = ideWait();
    ideReport("pio huge count", status, (status & IDE_STATUS_ERR) != 0);

    volatile u32* dmaKey = reg.block != 0 ? dwordOf(corePath, "_vide_dma") : 0;
    if (dmaKey == 0 || *dmaKey == 0 || *dmaKey > 0xFFF0u) {
        putText("QVIDE no bus-master base\n");
        return;
    }
    const u16 bm = (u16)*dmaKey;
    putText("QVIDE bus master at ");
    putHex(bm, 4);
    putText("\n");
    const u32 dmaLba = lba + 8;
    for (u32 i = 0; i < sizeof(dmaBuffer); ++i) dmaBuffer[i] = (u8)(0xA5u ^ i ^ (i >> 9));
    prdTable[0] = (u32)dmaBuffer;
    prdTable[1] = PRD_EOT | (u32)sizeof(dmaBuffer);
    u8 bmStatus = 0;
    status = dmaTransfer(bm, (u32)prdTable, dmaLba, IDE_DMA_SECTORS, ATA_WRITE_DMA, &bmStatus);
    ideDmaReport("dma write", status, bmStatus, (status & IDE_STATUS_ERR) == 0 && (bmStatus & BM_ERROR) == 0);
    for (u32 i = 0; i < sizeof(dmaBuffer); ++i) dmaBuffer[i] = 0;
    status = dmaTransfer(bm, (u32)prdTable, dmaLba, IDE_DMA_SECTORS, ATA_READ_DMA, &bmStatus);
    same = (status & IDE_STATUS_ERR) == 0 && (bmStatus & BM_ERROR) == 0;
    for (u32 i = 0; i < sizeof(dmaBuffer) && same; ++i) same = dmaBuffer[i] == (u8)(0xA5u ^ i ^ (i >> 9));
    ideDmaReport("dma read back", status, bmStatus, same);

    /* Hostile: a table in the hypervisor's image, a buffer of the table
     * pointing there, and a count past what the table holds. */
    status = dmaTransfer(bm, 0x1000000u, dmaLba, 1, ATA_READ_DMA, &bmStatus);
    ideDmaReport("dma table outside", status, bmStatus, (status & IDE_STATUS_ERR) != 0);
    prdTable[0] = 0x1000000u;
    prdTable[1] = PRD_EOT | IDE_SECTOR;
    status = dmaTransfer(bm, (u32)prdTable, dmaLba, 1, ATA_READ_DMA, &bmStatus);
    ideDmaReport("dma buffer outside", status, bmStatus, (status & IDE_STATUS_ERR) != 0 || (bmStatus & BM_ERROR) != 0);
    prdTable[0] = (u32)dmaBuffer;
    status = dmaTransfer(bm, (u32)prdTable, dmaLba, 0, ATA_READ_DMA, &bmStatus);
    ideDmaReport("dma huge count", status, bmStatus, (status & IDE_STATUS_ERR) != 0);
    status = pioRead(lba);
    same = (status & IDE_STATUS_ERR) == 0;
    for (u32 i = 0; i < IDE_SECTOR / 2 && same; ++i) same = ideWords[i] == pattern(lba, i);
    ideReport("pio read after", status, same);
    putText("QVIDE done\n");
}

void guestMain(u32 magic, const struct MbInfo* mbi) {
    const char* line = (magic == MB_MAGIC && (mbi->flags & MB_FLAG_CMDLINE) != 0) ? (const char*)mbi->cmdline : 0;
    u32 port = 0;
    if (hexValue(findWord(line, "com="), &port) && port < 0x10000) com = (u16)port;
    serialInit();
    loadTables();
    apicFind();
    putText("QVGUEST start magic=");
    putHex(magic, 8);
    putText(" mbi=");
    putHex((u32)mbi, 8);
    putText("\n");
    if (magic != MB_MAGIC) return;
    putText("QVGUEST cmdline: ");
    putText(line != 0 ? line : "(none)");
    putText("\n");
    if (startsWith(findWord(line, "whereami="), "1")) {
        /* Built at a fixed address, (u32)guestEntry is the link address. */
        putText("QVGUEST entry runs at ");
        putHex(guestEntryRun, 8);
        putText(" linked at ");
        putHex((u32)guestEntry, 8);
        putText("\n");
    }
    if ((mbi->flags & MB_FLAG_LOADER) != 0) {
        putText("QVGUEST loader: ");
        putText((const char*)mbi->bootLoaderName);
        putText("\n");
    }
    if ((mbi->flags & MB_FLAG_MMAP) != 0) {
        putText("QVGUEST mmap entries=");
        putDec(mbi->mmapLength / 24);
        putText("\n");
        for (u32 at = 0; at + 24 <= mbi->mmapLength && at < 24 * 256; at += 24) {
            const struct MbMmap* e = (const struct MbMmap*)(mbi->mmapAddr + at);
            putText("QVGUEST mmap base=");
            putHex(e->base, 12);
            putText(" length=");
            putHex(e->length, 12);
            putText(" type=");
            putDec(e->type);
            putText("\n");
        }
    }
    u32 identity[6] = {0, 0, 0, 0, 0, 0};
    controlModule(line, identity);
    registryOpen(identity);
    mpTable();
    const char* countName = findWord(line, "bootcount=");
    const u32 boots = countName != 0 && reg.block != 0 ? bootCount(countName) : 0;
    const char* textName = findWord(line, "shmtext=");
    if (textName != 0 && reg.block != 0) shmText(textName);
    const char* xmlName = findWord(line, "xmltext=");
    if (xmlName != 0 && reg.block != 0) xmlText(xmlName);
    stiCheck(line);
    dmaCheck(line);
    foreignAccess(line);
    comLog(line);
    ideCheck(line);
    selfNmi(line);
    if (startsWith(findWord(line, "report="), "booted")) reportBooted();
    if (startsWith(findWord(line, "vnet="), "recv") && reg.block != 0) vnetReceive();
    if (startsWith(findWord(line, "vandal="), "1")) vandal();
    timerJitter();
    u32 beats = 0;
    if (decValue(findWord(line, "heartbeat="), &beats)) heartbeat(beats);
    if (startsWith(findWord(line, "apicoff="), "1")) {
        wrmsr(MSR_APIC_BASE, rdmsr(MSR_APIC_BASE) & ~(u64)APIC_BASE_EN);
        putText("QVGUEST local APIC off\n");
    }
    const char* request = findWord(line, "request=");
    if (startsWith(request, "reboot")) lifeCycleRequest(OS_CMD_REBOOT);
    if (startsWith(request, "shutdown")) lifeCycleRequest(OS_CMD_SHUTDOWN);
    if (startsWith(request, "reboot-once")) {
        if (boots == 0) putText("QVGUEST request: reboot-once without a boot count\n");
        if (boots != 0) lifeCycleRequest(boots == 1 ? OS_CMD_REBOOT : OS_CMD_SHUTDOWN);
    }
    putText("QVGUEST done\n");
    if (startsWith(findWord(line, "reset="), "cf9")) {
        putText("QVGUEST reset through 0xCF9\n");
        outb(0xCF9, 6);
        putText("QVGUEST still running after the reset\n");
    }
}
