/*
 * A small type-15 test guest that behaves like a real-time partition: it
 * prints on its own serial port (command-line word "com=0x2F8") what it was
 * given (command line, Multiboot memory map, the control-module block named
 * by "qvrCtrl=" and "qvrCtrlSize="), runs a periodic local-APIC timer and
 * reports the spread of its periods in TSC ticks, and on "request=reboot" or
 * "request=shutdown" writes its own /_CORE/XX `_OS_cmd` in the registry copy
 * the control module names and gives its CPU back through `_reboot`. With
 * "report=booted" it reports itself running (`_OS_status` 1) there first, as
 * the control module's boot report does, so that OSes waiting for it boot.
 *
 * Freestanding and position-independent: no absolute address is stored
 * anywhere, every symbol is reached relative to the code.
 */
#pragma GCC visibility push(hidden)

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;

#define MB_MAGIC 0x2BADB002u
#define MB_FLAG_CMDLINE (1u << 2)
#define MB_FLAG_MMAP (1u << 6)
#define MB_FLAG_LOADER (1u << 9)

#define MSR_APIC_BASE 0x1Bu
#define APIC_BASE_X2 (1u << 10)
#define APIC_ID 0x20u
#define APIC_TPR 0x80u
#define APIC_EOI 0xB0u
#define APIC_SVR 0xF0u
#define APIC_LVT_TIMER 0x320u
#define APIC_LVT_LINT0 0x350u
#define APIC_TIMER_INIT 0x380u
#define APIC_TIMER_DIVIDE 0x3E0u
#define APIC_MASKED (1u << 16)
#define APIC_PERIODIC (1u << 17)
#define APIC_SW_ENABLE 0x100u

#define TIMER_VECTOR 0x40u
#define TIMER_PERIODS 20u
#define TIMER_COUNT 625000u /* divided by 16: 10 ms at a 1 GHz timer clock */
#define TIMER_WAIT_TSC 0x400000000ull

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
void guestStubOther(void);

static u16 com;
static u32 apicBase;
static u32 apicX2;
static volatile u32 ticks;
static volatile u64 stamps[TIMER_PERIODS + 1];
static u64 gdt[3];
static struct Gate idt[256];

/* ---- Ports, MSRs, TSC ----------------------------------------------------- */

static inline void outb(u16 port, u8 value) { __asm__ volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
static inline u8 inb(u16 port) {
    u8 v;
    __asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline u64 rdmsr(u32 msr) {
    u32 lo, hi;
    __asm__ volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return (u64)hi << 32 | lo;
}
static inline void wrmsr(u32 msr, u64 v) { __asm__ volatile("wrmsr" : : "c"(msr), "a"((u32)v), "d"((u32)(v >> 32))); }
static inline u64 rdtsc(void) {
    u32 lo, hi;
    __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (u64)hi << 32 | lo;
}

/* ---- Serial output --------------------------------------------------------- */

static void serialInit(void) {
    if (com == 0) return;
    outb(com + 1, 0x00);
    outb(com + 3, 0x80);
    outb(com + 0, 0x01); /* 115200 baud */
    outb(com + 1, 0x00);
    outb(com + 3, 0x03);
    outb(com + 2, 0xC7);
    outb(com + 4, 0x03);
}

static void putChar(char ch) {
    if (com == 0) return;
    for (u32 spin = 0; spin < 100000 && (inb(com + 5) & 0x20) == 0; ++spin) {
    }
    outb(com, (u8)ch);
}

static void putText(const char* s) {
    for (u32 i = 0; s[i] != 0 && i < 4096; ++i) {
        if (s[i] == '\n') putChar('\r');
        putChar(s[i]);
    }
}

static void putHex(u64 v, u32 digits) {
    char buffer[17];
    for (u32 i = 0; i < digits && i < 16; ++i) {
        u32 nibble = (u32)(v >> (4 * (digits - 1 - i))) & 0xF;
        buffer[i] = (char)(nibble < 10 ? '0' + nibble : 'A' + nibble - 10);
    }
    buffer[digits < 16 ? digits : 16] = 0;
    putText("0x");
    putText(buffer);
}

static void putDec(u32 v) {
    char buffer[11];
    u32 at = 10;
    buffer[at] = 0;
    do {
        buffer[--at] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0 && at > 0);
    putText(buffer + at);
}

/* ---- The command line -------------------------------------------------------- */

static const char* findWord(const char* line, const char* word) {
    if (line == 0) return 0;
    for (u32 i = 0; line[i] != 0 && i < 2048; ++i) {
        if (i != 0 && line[i - 1] != ' ') continue;
        u32 k = 0;
        while (word[k] != 0 && line[i + k] == word[k]) ++k;
        if (word[k] == 0) return line + i + k;
    }
    return 0;
}

static u32 hexValue(const char* at, u32* value) {
    if (at == 0 || at[0] != '0' || (at[1] != 'x' && at[1] != 'X')) return 0;
    u32 v = 0, n = 0;
    for (at += 2; n < 8; ++at, ++n) {
        char ch = *at;
        u32 d = ch >= '0' && ch <= '9' ? (u32)(ch - '0') : ch >= 'a' && ch <= 'f' ? (u32)(ch - 'a' + 10)
              : ch >= 'A' && ch <= 'F' ? (u32)(ch - 'A' + 10) : 16;
        if (d == 16) break;
        v = v << 4 | d;
    }
    *value = v;
    return n != 0;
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

void guestOnOther(void) { apicWrite(APIC_EOI, 0); }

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

struct Registry {
    const u8* block;
    u32 size;
    u32 count;
};

static u32 load32(const struct Registry* r, u32 offset) {
    if (offset > r->size || r->size - offset < 4) return 0;
    return *(const u32*)(r->block + offset);
}

/* The record of entry i when it lies inside the block. */
static u32 recordOf(const struct Registry* r, u32 i, u32* length) {
    u32 offset = load32(r, 24 + 12 * i + 8);
    if (offset == 0 || offset > r->size || r->size - offset < 9) return 0;
    *length = load32(r, offset);
    if (*length > r->size - offset - 9) return 0;
    return offset;
}

static int findNamed(const struct Registry* r, u32 kind, int parent, const char* name) {
    u32 length = 0;
    while (name[length] != 0) ++length;
    ++length;
    for (u32 i = 0; i < r->count && i < 65536; ++i) {
        u32 stored = 0;
        if (load32(r, 24 + 12 * i) != kind || (parent >= 0 && load32(r, 24 + 12 * i + 4) != (u32)parent)) continue;
        u32 offset = recordOf(r, i, &stored);
        if (offset == 0 || stored != length) continue;
        u32 k = 0;
        while (k < length && r->block[offset + 8 + k] == (u8)name[k]) ++k;
        if (k == length) return (int)i;
    }
    return -1;
}

/* The DWORD value of path/key in place, or none. */
static volatile u32* dwordOf(const struct Registry* r, const char* path, const char* key) {
    int p = findNamed(r, 1, -1, path);
    int k = p < 0 ? -1 : findNamed(r, 2, p, key);
    for (u32 i = 0; k >= 0 && i < r->count && i < 65536; ++i) {
        u32 length = 0;
        if (load32(r, 24 + 12 * i) != 3 || load32(r, 24 + 12 * i + 4) != (u32)k) continue;
        u32 offset = recordOf(r, i, &length);
        if (offset == 0 || length != 4 || load32(r, offset + 4) != 1) return 0;
        return (volatile u32*)(r->block + offset + 8);
    }
    return 0;
}

/* The registry copy the control module names, and this CPU's /_CORE/XX. */
static u32 coreRegistry(const u32* identity, struct Registry* r, char* path) {
    r->block = (const u8*)identity[4];
    r->size = identity[5];
    r->count = 0;
    if (r->block == 0 || r->size < 36) {
        putText("QVGUEST registry: no copy\n");
        return 0;
    }
    r->count = load32(r, 20);
    u32 id = apicId();
    const char* digits = "0123456789ABCDEF";
    const char prefix[] = "/_CORE/";
    for (u32 i = 0; i < 7; ++i) path[i] = prefix[i];
    path[7] = digits[(id >> 4) & 0xF];
    path[8] = digits[id & 0xF];
    path[9] = 0;
    return 1;
}

static void reportBooted(const u32* identity) {
    struct Registry r;
    char path[10];
    if (!coreRegistry(identity, &r, path)) return;
    volatile u32* status = dwordOf(&r, path, "_OS_status");
    if (status == 0) return;
    *status = OS_STATUS_RUNNING;
    putText("QVGUEST report: ");
    putText(path);
    putText(" _OS_status=1\n");
}

static void lifeCycleRequest(const u32* identity, u32 command) {
    struct Registry r;
    char path[10];
    if (!coreRegistry(identity, &r, path)) return;
    volatile u32* cmd = dwordOf(&r, path, "_OS_cmd");
    volatile u32* reboot = dwordOf(&r, path, "_reboot");
    if (cmd == 0 || reboot == 0) {
        putText("QVGUEST request: keys not found under ");
        putText(path);
        putText("\n");
        return;
    }
    *cmd = command;
    putText("QVGUEST request: ");
    putText(path);
    putText(" _OS_cmd=");
    putDec(command);
    putText(", leaving through _reboot ");
    putHex(*reboot, 8);
    putText("\n");
    void (*restart)(void) = (void (*)(void))*reboot;
    restart();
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

/* ---- Main ------------------------------------------------------------------------ */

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
    if (startsWith(findWord(line, "report="), "booted")) reportBooted(identity);
    timerJitter();
    const char* request = findWord(line, "request=");
    if (startsWith(request, "reboot")) lifeCycleRequest(identity, OS_CMD_REBOOT);
    if (startsWith(request, "shutdown")) lifeCycleRequest(identity, OS_CMD_SHUTDOWN);
    putText("QVGUEST done\n");
}
