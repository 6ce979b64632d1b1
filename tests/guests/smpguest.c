/*
 * The 32-bit part of the two-CPU type-6 test guest. The boot CPU finds the
 * second CPU in the ACPI MADT (or the MP table when there is no MADT or
 * the command line says "qvsmp=mptable"), starts it with INIT-SIPI-SIPI
 * through its local APIC, and the two CPUs exchange one fixed IPI each
 * way. The PIT's channel 0 then interrupts through the 8259 (IRQ 0 on LINT0
 * in virtual-wire mode) and through the I/O APIC; against it the boot CPU
 * calibrates its local APIC timer and runs it periodically, checking that
 * each EOI clears the in-service bit. Every result goes to COM2 as a
 * "QVSMP" line. With "qvsmp=timers" the boot CPU instead checks the HPET
 * (capabilities, the main counter against the PIT, timer 0's interrupts)
 * and the RTC (time, seconds, periodic and update-ended interrupts), times
 * PIT channel 2 through port 0x61, reads another OS's serial port and
 * checks its CPUID against the VM's model, printing "QVTMR" lines. With
 * "qvsmp=poweroff" the boot CPU powers the VM off through the FADT's
 * PM1a_CNT once the IPIs went both ways; by a coin from its time-stamp
 * counter it first has the second CPU stop itself with interrupts off, as
 * a kernel stops its other CPUs before the power-off, or leaves it idling.
 * Each CPU prints the APIC ID its CPUID gives beside its APIC's ID register,
 * and in the plain run the boot CPU sends NMIs, to the second CPU by its
 * destination, to itself and to all but itself, counted per CPU by the
 * NMI handler.
 */
typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;

#define COM2 0x2F8
#define LAPIC_BASE 0xFEE00000u
#define LAPIC_ID 0x20
#define LAPIC_EOI 0xB0
#define LAPIC_SVR 0xF0
#define LAPIC_ISR 0x100
#define LAPIC_ICR_LOW 0x300
#define LAPIC_ICR_HIGH 0x310
#define LAPIC_LVT_TIMER 0x320
#define LAPIC_LINT0 0x350
#define LAPIC_TIMER_INIT 0x380
#define LAPIC_TIMER_CUR 0x390
#define LAPIC_TIMER_DIV 0x3E0

#define VEC_PIC 0x20
#define VEC_PIC_SPURIOUS 0x27
#define VEC_IOAPIC 0x30
#define VEC_TIMER 0x40
#define VEC_NMI 0x02
#define VEC_IPI_AP 0x50
#define VEC_IPI_BSP 0x51
#define VEC_RTC 0x58
#define VEC_HPET 0x60
#define VEC_SPURIOUS 0xFF

#define TRAMP_PAGE 0x7000u  // the start-up vector 0x07
#define PIT_HZ 100
#define PIT_DIVISOR 11932  // 1193182 Hz / 100
#define TIMER_TICKS 20
#define WAIT_TSC 0x100000000ull
#define PM1_SLP_TYP_S5 (5u << 10)
#define PM1_SLP_EN (1u << 13)

extern void isr_0x02(void), isr_0x20(void), isr_0x27(void), isr_0x30(void), isr_0x40(void), isr_0x50(void),
    isr_0x51(void), isr_0x58(void), isr_0x60(void), isr_0xFF(void);
extern const u8 ap_tramp[], ap_tramp_end[];

static volatile u32 picTicks, ioTicks, timerTicks, timerEois, apIpis, bspIpis, apUp;
static volatile u32 rtcPeriodic, rtcUpdates, hpetTicks;
static volatile u32 apId, bspId, apStopped;
static volatile u32 apNmis, bspNmis;
static u32 ioapicBase = 0xFEC00000u;
static u32 timerPin = 2;  // ISA IRQ 0 without an override
static u32 idt[512];
static const struct __attribute__((packed)) {
    u16 limit;
    const void* base;
} idtPtr = {sizeof idt - 1, idt};

static inline void outb(u16 port, u8 v) { __asm__ volatile("outb %0, %1" ::"a"(v), "Nd"(port)); }
static inline u8 inb(u16 port) {
    u8 v;
    __asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline void outw(u16 port, u16 v) { __asm__ volatile("outw %0, %1" ::"a"(v), "Nd"(port)); }
static inline u32 rd32(u32 a) { return *(volatile u32*)a; }
static inline void wr32(u32 a, u32 v) { *(volatile u32*)a = v; }
static inline u32 lapicRead(u32 reg) { return rd32(LAPIC_BASE + reg); }
static inline void lapicWrite(u32 reg, u32 v) { wr32(LAPIC_BASE + reg, v); }

// ---- COM2 ----
static void putc2(char c) {
    while ((inb(COM2 + 5) & 0x20) == 0) {
    }
    outb(COM2, (u8)c);
}
static void puts2(const char* s) {
    while (*s) putc2(*s++);
}
static void hex2(u32 v, int digits) {
    for (int i = digits - 1; i >= 0; --i) putc2("0123456789ABCDEF"[(v >> (i * 4)) & 15]);
}
static void dec2(u32 v) {
    char b[12];
    int n = 0;
    do {
        b[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) putc2(b[--n]);
}
static void crlf(void) { puts2("\r\n"); }

// ---- firmware tables ----
static u8 sum(u32 at, u32 n) {
    u8 s = 0;
    for (u32 i = 0; i < n; ++i) s = (u8)(s + *(const u8*)(at + i));
    return s;
}
static int sig4(u32 at, const char* s) {
    const u8* p = (const u8*)at;
    return p[0] == s[0] && p[1] == s[1] && p[2] == s[2] && p[3] == s[3];
}
// The EBDA's segment from the BIOS data area (hidden from the compiler's
// bounds checks, which take low constant addresses for null pointers).
static u32 ebdaBase(void) {
    u32 at = 0x40E;
    __asm__("" : "+r"(at));
    return (u32)(*(const volatile u16*)at) << 4;
}

// Where a 16-byte aligned structure starting with that signature (sigLen
// bytes) and summing to 0 over sumLen bytes lies in the EBDA's first KB or
// the BIOS area; 0 when nowhere.
static u32 scan(const char* s, u32 sigLen, u32 sumLen) {
    const u32 ebda = ebdaBase();
    const u32 from[2] = {ebda, 0xE0000};
    const u32 size[2] = {ebda != 0 ? 1024u : 0u, 0x20000};
    for (int r = 0; r < 2; ++r) {
        for (u32 at = from[r]; at + sumLen <= from[r] + size[r]; at += 16) {
            if (!sig4(at, s) || (sigLen > 4 && !sig4(at + 4, s + 4))) continue;
            if (sum(at, sumLen) == 0) return at;
        }
    }
    return 0;
}

static void madtCpus(u32 madt, u8* ids, u32* count) {
    const u32 end = madt + rd32(madt + 4);
    for (u32 at = madt + 44; at + 2 <= end && *(const u8*)(at + 1) >= 2; at += *(const u8*)(at + 1)) {
        const u8 type = *(const u8*)at;
        if (type == 0 && (rd32(at + 4) & 1) != 0 && *count < 8) ids[(*count)++] = *(const u8*)(at + 3);
        if (type == 1) ioapicBase = rd32(at + 4);
        if (type == 2 && *(const u8*)(at + 3) == 0) timerPin = rd32(at + 4);
    }
}

// The first ACPI table with that signature the root table names; 0 when
// there is none.
static u32 acpiTable(const char* signature) {
    const u32 rsdp = scan("RSD PTR ", 8, 20);
    if (rsdp == 0) return 0;
    const u32 rsdt = rd32(rsdp + 16);
    const int x = *(const u8*)(rsdp + 15) >= 2 && rsdt == 0;
    const u32 root = x ? rd32(rsdp + 24) : rsdt;
    if (root == 0) return 0;
    const u32 step = x ? 8 : 4;
    for (u32 at = root + 36; at < root + rd32(root + 4); at += step) {
        const u32 table = rd32(at);
        if (sig4(table, signature)) return table;
    }
    return 0;
}

// The enabled CPUs' APIC ids from the MADT; 0 when there is none.
static u32 fromMadt(u8* ids) {
    const u32 madt = acpiTable("APIC");
    u32 count = 0;
    if (madt != 0) madtCpus(madt, ids, &count);
    return count;
}

// What the MP table names beside the CPUs, printed on the MP-table path.
static u32 mpFloating, mpConfig, mpIoapicId = 0xFF, mpTimerEntries;

// The same from the MP configuration table.
static u32 fromMp(u8* ids) {
    const u32 floating = scan("_MP_", 4, 16);
    if (floating == 0 || rd32(floating + 4) == 0) return 0;
    const u32 cfg = rd32(floating + 4);
    if (!sig4(cfg, "PCMP") || sum(cfg, *(const u16*)(cfg + 4)) != 0) return 0;
    mpFloating = floating;
    mpConfig = cfg;
    const u32 end = cfg + *(const u16*)(cfg + 4);
    u32 count = 0;
    for (u32 at = cfg + 44; at < end;) {
        const u8 type = *(const u8*)at;
        if (type == 0) {
            if ((*(const u8*)(at + 3) & 1) != 0 && count < 8) ids[count++] = *(const u8*)(at + 1);
            at += 20;
            continue;
        }
        if (type == 2 && mpIoapicId == 0xFF) {
            mpIoapicId = *(const u8*)(at + 1);
            ioapicBase = rd32(at + 4);
        }
        if (type == 3 && *(const u8*)(at + 5) == 0) {
            timerPin = *(const u8*)(at + 7);
            ++mpTimerEntries;
        }
        if (type > 4) break;
        at += 8;
    }
    return count;
}

// Whether the command line holds word (space-separated).
static int hasWord(const char* line, const char* word) {
    for (u32 i = 0; line != 0 && line[i] != 0 && i < 1024; ++i) {
        if (i != 0 && line[i - 1] != ' ') continue;
        u32 k = 0;
        while (word[k] != 0 && line[i + k] == word[k]) ++k;
        if (word[k] == 0 && (line[i + k] == 0 || line[i + k] == ' ')) return 1;
    }
    return 0;
}

// ---- interrupts ----
static void setGate(u32 vector, void (*handler)(void)) {
    const u32 off = (u32)handler;
    idt[vector * 2] = (off & 0xFFFF) | (0x08u << 16);
    idt[vector * 2 + 1] = (off & 0xFFFF0000u) | 0x8E00;
}

void isr_dispatch(u32 vector) {
    switch (vector) {
    case VEC_NMI:
        if ((lapicRead(LAPIC_ID) >> 24) == bspId) ++bspNmis;
        else ++apNmis;
        break;
    case VEC_PIC:
        ++picTicks;
        outb(0x20, 0x20);
        break;
    case VEC_IOAPIC:
        ++ioTicks;
        lapicWrite(LAPIC_EOI, 0);
        break;
    case VEC_TIMER:
        ++timerTicks;
        lapicWrite(LAPIC_EOI, 0);
        if ((lapicRead(LAPIC_ISR + (VEC_TIMER / 32) * 0x10) & (1u << (VEC_TIMER % 32))) == 0) ++timerEois;
        break;
    case VEC_IPI_AP:
        ++apIpis;
        lapicWrite(LAPIC_EOI, 0);
        break;
    case VEC_IPI_BSP:
        ++bspIpis;
        lapicWrite(LAPIC_EOI, 0);
        break;
    case VEC_RTC: {
        // Status C says why, and reading it lets the RTC raise IRQ 8 again.
        outb(0x70, 0x0C);
        const u8 c = inb(0x71);
        if ((c & 0x40) != 0) ++rtcPeriodic;
        if ((c & 0x10) != 0) ++rtcUpdates;
        lapicWrite(LAPIC_EOI, 0);
        break;
    }
    case VEC_HPET:
        ++hpetTicks;
        lapicWrite(LAPIC_EOI, 0);
        break;
    default: break;  // spurious: no EOI
    }
}

static void lapicEnable(void) {
    __asm__ volatile("lidt %0" ::"m"(idtPtr));
    lapicWrite(LAPIC_SVR, 0x100 | VEC_SPURIOUS);
}

static void sendIpi(u32 dest, u32 low) {
    lapicWrite(LAPIC_ICR_HIGH, dest << 24);
    lapicWrite(LAPIC_ICR_LOW, low);
    for (u32 i = 0; i < 100000 && (lapicRead(LAPIC_ICR_LOW) & 0x1000) != 0; ++i) {
    }
}

static inline void cpuid(u32 leaf, u32* a, u32* b, u32* c, u32* d) {
    __asm__ volatile("cpuid" : "=a"(*a), "=b"(*b), "=c"(*c), "=d"(*d) : "a"(leaf), "c"(0));
}

// The initial APIC ID of CPUID leaf 1 beside the APIC's ID register.
static void printCpuidApicId(const char* who, u32 registerId) {
    u32 a, b, c, d;
    cpuid(1, &a, &b, &c, &d);
    puts2("QVSMP ");
    puts2(who);
    puts2(" apic id=");
    hex2(registerId, 2);
    puts2(" cpuid=");
    hex2(b >> 24, 2);
    crlf();
}

static inline unsigned long long rdtsc(void) {
    unsigned long long v;
    __asm__ volatile("rdtsc" : "=A"(v));
    return v;
}

// Waits until *counter reaches target; false after WAIT_TSC time-stamp
// ticks (a few seconds on any of the machines it runs on).
static int waitFor(volatile u32* counter, u32 target) {
    const unsigned long long start = rdtsc();
    while (*counter < target)
        if (rdtsc() - start > WAIT_TSC) return 0;
    return 1;
}

static void ioapicWrite(u32 index, u32 v) {
    wr32(ioapicBase, index);
    wr32(ioapicBase + 0x10, v);
}

void ap_main(void) {
    lapicEnable();
    apId = lapicRead(LAPIC_ID) >> 24;
    puts2("QVSMP AP started apic id=");
    hex2(apId, 2);
    crlf();
    printCpuidApicId("AP", apId);
    __asm__ volatile("sti");
    apUp = 1;
    if (!waitFor(&apIpis, 1)) return;
    puts2("QVSMP AP received IPI 50 from BSP");
    crlf();
    sendIpi(bspId, VEC_IPI_BSP);
    // A second IPI asks this CPU to stop: interrupts off, halted for good.
    for (;;) {
        __asm__ volatile("hlt");
        if (apIpis < 2) continue;
        apStopped = 1;
        for (;;) __asm__ volatile("cli; hlt");
    }
}

static void calibrateAndRunTimer(void) {
    // Counts per PIT tick: a one-shot count from one tick to five later.
    lapicWrite(LAPIC_TIMER_DIV, 0x3);
    lapicWrite(LAPIC_LVT_TIMER, 0x10000 | VEC_TIMER);
    u32 t = ioTicks;
    waitFor(&ioTicks, t + 1);
    lapicWrite(LAPIC_TIMER_INIT, 0xFFFFFFFFu);
    t = ioTicks;
    waitFor(&ioTicks, t + 5);
    const u32 perTick = (0xFFFFFFFFu - lapicRead(LAPIC_TIMER_CUR)) / 5;
    lapicWrite(LAPIC_TIMER_INIT, 0);
    puts2("QVSMP APIC timer counts per PIT tick=");
    dec2(perTick);
    crlf();
    if (perTick == 0) return;
    // Periodic with one PIT tick's period: TIMER_TICKS of them against the PIT.
    lapicWrite(LAPIC_LVT_TIMER, 0x20000 | VEC_TIMER);
    const u32 pitStart = ioTicks;
    lapicWrite(LAPIC_TIMER_INIT, perTick);
    waitFor(&timerTicks, TIMER_TICKS);
    const u32 pitTicks = ioTicks - pitStart;
    lapicWrite(LAPIC_LVT_TIMER, 0x10000 | VEC_TIMER);
    lapicWrite(LAPIC_TIMER_INIT, 0);
    const u32 ticks = timerTicks;
    const u32 eois = timerEois;
    puts2("QVSMP APIC timer periodic ticks=");
    dec2(ticks);
    puts2(" eois=");
    dec2(eois);
    puts2(" pit=");
    dec2(pitTicks);
    crlf();
}

// ---- HPET and RTC (the "qvsmp=timers" run) ----
#define HPET_DEFAULT 0xFED00000u
#define HPET_TN_INT_ENABLE (1u << 2)
#define HPET_TN_PERIODIC (1u << 3)
#define HPET_TN_PERIODIC_CAP (1u << 4)
#define HPET_TN_SIZE_CAP (1u << 5)
#define HPET_TN_SETVAL (1u << 6)
#define HPET_TIMER_MS 10

static u8 cmos(u8 reg) {
    outb(0x70, reg);
    return inb(0x71);
}
static void cmosSet(u8 reg, u8 v) {
    outb(0x70, reg);
    outb(0x71, v);
}

// The HPET's block from the ACPI HPET table (its address structure at 40,
// the address at 44), 0 when there is none.
static u32 hpetFromAcpi(void) {
    const u32 rsdp = scan("RSD PTR ", 8, 20);
    if (rsdp == 0) return 0;
    const u32 rsdt = rd32(rsdp + 16);
    const int x = *(const u8*)(rsdp + 15) >= 2 && rsdt == 0;
    const u32 root = x ? rd32(rsdp + 24) : rsdt;
    if (root == 0) return 0;
    const u32 step = x ? 8 : 4;
    for (u32 at = root + 36; at < root + rd32(root + 4); at += step) {
        const u32 table = rd32(at);
        if (sig4(table, "HPET")) return rd32(table + 44);
    }
    return 0;
}

// Ticks of the PIT through the I/O APIC (ioTicks) give the time base.
static void startPit(void) {
    ioapicWrite(0x11 + timerPin * 2, bspId << 24);
    ioapicWrite(0x10 + timerPin * 2, VEC_IOAPIC);
    outb(0x43, 0x34);
    outb(0x40, PIT_DIVISOR & 0xFF);
    outb(0x40, PIT_DIVISOR >> 8);
}

static void runHpet(void) {
    u32 hpet = hpetFromAcpi();
    const char* source = "ACPI";
    if (hpet == 0) {
        hpet = HPET_DEFAULT;
        source = "default address";
    }
    const u32 cap = rd32(hpet);
    const u32 period = rd32(hpet + 4);
    if (cap == 0xFFFFFFFFu || cap == 0 || period == 0 || period > 100000000u) {
        puts2("QVTMR no HPET");
        crlf();
        return;
    }
    const u32 timers = ((cap >> 8) & 0x1F) + 1;
    puts2("QVTMR HPET at ");
    hex2(hpet, 8);
    puts2(" from ");
    puts2(source);
    puts2(" period=");
    dec2(period);
    puts2(" fs counter=");
    dec2((cap & (1u << 13)) != 0 ? 64 : 32);
    puts2("-bit timers=");
    dec2(timers);
    crlf();

    // The main counter against 10 PIT ticks (100 ms).
    wr32(hpet + 0x10, rd32(hpet + 0x10) | 1);
    const u32 nsPerTick = period / 1000000u;
    u32 t = ioTicks;
    waitFor(&ioTicks, t + 1);
    const u32 c0 = rd32(hpet + 0xF0);
    t = ioTicks;
    waitFor(&ioTicks, t + 10);
    const u32 c1 = rd32(hpet + 0xF0);
    puts2("QVTMR HPET counter over 10 PIT ticks ms=");
    dec2((c1 - c0) / 1000u * (nsPerTick != 0 ? nsPerTick : 1) / 1000u);
    crlf();

    // Timer 0 on the first I/O APIC input of its routes from 16 up, every
    // HPET_TIMER_MS when it can be periodic: counted over 10 PIT ticks.
    const u32 config = rd32(hpet + 0x100);
    const u32 routes = rd32(hpet + 0x104);
    u32 route = 16;
    while (route < 32 && (routes & (1u << route)) == 0) ++route;
    puts2("QVTMR HPET timer 0 periodic=");
    dec2((config & HPET_TN_PERIODIC_CAP) != 0);
    puts2(" 64-bit=");
    dec2((config & HPET_TN_SIZE_CAP) != 0);
    puts2(" routes=");
    hex2(routes, 8);
    crlf();
    if (route == 32 || nsPerTick == 0) return;
    const u32 ticks = HPET_TIMER_MS * 1000000u / nsPerTick;
    ioapicWrite(0x11 + route * 2, bspId << 24);
    ioapicWrite(0x10 + route * 2, VEC_HPET);
    // From a halted counter at 0: the comparator and the period are both
    // one interval.
    wr32(hpet + 0x10, rd32(hpet + 0x10) & ~1u);
    wr32(hpet + 0xF0, 0);
    wr32(hpet + 0xF4, 0);
    const u32 periodic = (config & HPET_TN_PERIODIC_CAP) != 0 ? HPET_TN_PERIODIC | HPET_TN_SETVAL : 0;
    wr32(hpet + 0x100, (config & ~(0x1Fu << 9) & ~2u) | HPET_TN_INT_ENABLE | periodic | (route << 9));
    wr32(hpet + 0x108, ticks);
    wr32(hpet + 0x10C, 0);
    if (periodic != 0) wr32(hpet + 0x108, ticks);
    t = ioTicks;
    waitFor(&ioTicks, t + 1);
    wr32(hpet + 0x10, rd32(hpet + 0x10) | 1);
    t = ioTicks;
    waitFor(&ioTicks, t + 10);
    const u32 fired = hpetTicks;
    wr32(hpet + 0x100, rd32(hpet + 0x100) & ~HPET_TN_INT_ENABLE);
    puts2("QVTMR HPET timer 0 route=");
    dec2(route);
    puts2(" interrupts=");
    dec2(fired);
    puts2(" in 10 PIT ticks");
    crlf();
}

// PIT channel 2 gated through port 0x61 (bit 0 the gate, bit 5 its output),
// one 10 ms count in mode 0 measured on the HPET's counter: the way a kernel
// calibrates its TSC without an interrupt.
#define PIT2_COUNT 11932u  // 10 ms at 1.193182 MHz
static void runPit2(void) {
    u32 hpet = hpetFromAcpi();
    if (hpet == 0) hpet = HPET_DEFAULT;
    const u32 period = rd32(hpet + 4);
    const u32 nsPerTick = period / 1000000u;
    if (period == 0 || period == 0xFFFFFFFFu || nsPerTick == 0) return;
    wr32(hpet + 0x10, rd32(hpet + 0x10) | 1);
    outb(0x61, (u8)((inb(0x61) & ~0x02u) | 0x01u));
    outb(0x43, 0xB0);  // channel 2, low then high byte, mode 0
    outb(0x42, PIT2_COUNT & 0xFF);
    outb(0x42, PIT2_COUNT >> 8);
    const u32 low = (inb(0x61) & 0x20) == 0;
    const u32 c0 = rd32(hpet + 0xF0);
    u32 spins = 0;
    while ((inb(0x61) & 0x20) == 0 && spins < 50000000u) ++spins;
    const u32 c1 = rd32(hpet + 0xF0);
    const u32 high = (inb(0x61) & 0x20) != 0;
    outb(0x61, (u8)(inb(0x61) & ~0x03u));
    puts2("QVTMR PIT channel 2 through port 0x61 low after load=");
    dec2(low);
    puts2(" high after count=");
    dec2(high);
    puts2(" ms=");
    dec2((c1 - c0) / 1000u * nsPerTick / 1000u);
    crlf();
}

// The serial port of another OS (RTOS B's COM3 at 0x3E8) is guarded: the
// guest sees an idle, empty UART (line status 0x60, every other register 0)
// and never the real one.
static void readForeignCom(void) {
    puts2("QVTMR foreign COM3 lsr=");
    hex2(inb(0x3ED), 2);
    outb(0x3EF, 0x5A);
    puts2(" scratch after writing 5A=");
    hex2(inb(0x3EF), 2);
    crlf();
}

// The bits of leaf 1 and leaf 0x80000001 a VM's model never shows, by vendor;
// the model forces TSC, MSR and APIC (and PAE on AMD) in leaf 1 EDX.
static void checkCpuidModel(void) {
    u32 a, b, c, d;
    char vendor[13];
    cpuid(0, &a, &b, &c, &d);
    ((u32*)vendor)[0] = b;
    ((u32*)vendor)[1] = d;
    ((u32*)vendor)[2] = c;
    vendor[12] = 0;
    const int amd = b == 0x68747541u;  // "Auth"
    const u32 ecxMask = amd ? 0x36D8320Bu : 0x76DA3203u;
    const u32 edxMask = amd ? 0x1789F98Fu | 0x270u : 0x3789F9CFu | 0x230u;
    const u32 ext1EcxMask = amd ? 0x0061ADE3u : 0x21u;
    cpuid(1, &a, &b, &c, &d);
    const u32 ecxOut = c & ~ecxMask, edxOut = d & ~edxMask;
    const u32 forced = amd ? 0x270u : 0x230u;
    const u32 vmx = (c >> 5) & 1, hypervisor = c >> 31;
    const u32 forcedSet = (d & forced) == forced;
    cpuid(0x80000001u, &a, &b, &c, &d);
    puts2("QVTMR CPUID ");
    puts2(vendor);
    puts2(" outside the model leaf1 ecx=");
    hex2(ecxOut, 8);
    puts2(" edx=");
    hex2(edxOut, 8);
    puts2(" ext1 ecx=");
    hex2(c & ~ext1EcxMask, 8);
    puts2(" forced=");
    dec2(forcedSet);
    puts2(" vmx=");
    dec2(vmx);
    puts2(" svm=");
    dec2((c >> 2) & 1);
    puts2(" hypervisor=");
    dec2(hypervisor);
    crlf();
}

static void runRtc(void) {
    const u8 b = cmos(0x0B);
    // A read outside an update (status A bit 7 clear).
    for (u32 i = 0; i < 1000000 && (cmos(0x0A) & 0x80) != 0; ++i) {
    }
    const u8 sec = cmos(0), min = cmos(2), hour = cmos(4), day = cmos(7), month = cmos(8), year = cmos(9),
             century = cmos(0x32);
    const int binary = (b & 4) != 0;
    puts2("QVTMR RTC ");
    if (binary) {
        dec2(century);
        dec2(year);
        puts2("-");
        dec2(month);
        puts2("-");
        dec2(day);
        puts2(" ");
        dec2(hour);
        puts2(":");
        dec2(min);
        puts2(":");
        dec2(sec);
    } else {
        hex2(century, 2);
        hex2(year, 2);
        puts2("-");
        hex2(month, 2);
        puts2("-");
        hex2(day, 2);
        puts2(" ");
        hex2(hour, 2);
        puts2(":");
        hex2(min, 2);
        puts2(":");
        hex2(sec, 2);
    }
    puts2(binary ? " binary" : " bcd");
    puts2((b & 2) != 0 ? " 24h" : " 12h");
    crlf();

    // The seconds advance within a few PIT-timed seconds.
    u32 advanced = 0;
    for (u32 n = 0; n < 300 && !advanced; ++n) {
        const u32 t = ioTicks;
        waitFor(&ioTicks, t + 1);
        if ((cmos(0x0A) & 0x80) == 0 && cmos(0) != sec) advanced = 1;
    }
    puts2(advanced ? "QVTMR RTC seconds advance" : "QVTMR RTC seconds stand still");
    crlf();

    // The periodic interrupt at 64 Hz (rate 10) over 50 PIT ticks.
    ioapicWrite(0x11 + 8 * 2, bspId << 24);
    ioapicWrite(0x10 + 8 * 2, VEC_RTC);
    const u8 a = cmos(0x0A);
    cmosSet(0x0A, (u8)((a & 0xF0) | 0x0A));
    (void)cmos(0x0C);
    u32 t = ioTicks;
    waitFor(&ioTicks, t + 1);
    cmosSet(0x0B, (u8)((b & ~0x70) | 0x40));
    t = ioTicks;
    waitFor(&ioTicks, t + 50);
    cmosSet(0x0B, (u8)(b & ~0x70));
    const u32 periodic = rtcPeriodic;
    puts2("QVTMR RTC periodic interrupts=");
    dec2(periodic);
    puts2(" in 50 PIT ticks");
    crlf();

    // The update-ended interrupt: one a second, two awaited.
    (void)cmos(0x0C);
    cmosSet(0x0B, (u8)((b & ~0x70) | 0x10));
    for (u32 n = 0; n < 300 && rtcUpdates < 2; ++n) {
        t = ioTicks;
        waitFor(&ioTicks, t + 1);
    }
    cmosSet(0x0B, (u8)(b & ~0x70));
    cmosSet(0x0A, a);
    // With the enables off, one read of status C leaves no request behind.
    (void)cmos(0x0C);
    const u8 c = cmos(0x0C);
    puts2("QVTMR RTC update-ended interrupts=");
    dec2(rtcUpdates >= 2 ? 2 : rtcUpdates);
    puts2(" irqf after status C=");
    dec2((c & 0x80) != 0);
    crlf();
}

static void runTimers(void) {
    setGate(VEC_RTC, isr_0x58);
    setGate(VEC_HPET, isr_0x60);
    startPit();
    __asm__ volatile("sti");
    if (!waitFor(&ioTicks, 5)) {
        puts2("QVTMR no PIT ticks");
        crlf();
        return;
    }
    runHpet();
    runPit2();
    runRtc();
    readForeignCom();
    checkCpuidModel();
    puts2("QVTMR done");
    crlf();
}

// SLP_TYP S5 with SLP_EN through the FADT's PM1a_CNT, after stopping the
// AP or not by the coin; nothing of this OS runs after it.
static void powerOff(u32 ap) {
    const u32 fadt = acpiTable("FACP");
    const u32 pm1aCnt = fadt != 0 ? rd32(fadt + 64) : 0;
    if (pm1aCnt == 0 || pm1aCnt > 0xFFFF) {
        puts2("QVSMP no PM1a_CNT");
        crlf();
        return;
    }
    const int stopAp = (rdtsc() >> 4 & 1) != 0;
    if (stopAp) {
        sendIpi(ap, VEC_IPI_AP);
        waitFor(&apStopped, 1);
    }
    puts2(stopAp ? "QVSMP power-off with the AP stopped" : "QVSMP power-off with the AP idle");
    crlf();
    outw((u16)pm1aCnt, (u16)(PM1_SLP_TYP_S5 | PM1_SLP_EN));
    for (u32 i = 0; i < 1000000; ++i) __asm__ volatile("pause");
    puts2("QVSMP still running after the power-off");
    crlf();
    for (;;) __asm__ volatile("pause");
}

// NMIs by the ICR's fixed destination, to this CPU itself and to all but
// itself, each waited for at the CPU it was sent to.
static void sendNmis(u32 ap) {
    sendIpi(ap, 0x400);
    const int destination = waitFor(&apNmis, 1);
    sendIpi(0, 0x40400);
    const int self = waitFor(&bspNmis, 1);
    sendIpi(0, 0xC0400);
    const int others = waitFor(&apNmis, 2);
    puts2("QVSMP NMIs at the AP by destination=");
    dec2(destination ? 1 : 0);
    puts2(" all but self=");
    dec2(others ? 1 : 0);
    puts2(" at the BSP by self=");
    dec2(self ? 1 : 0);
    puts2(" counts ap=");
    dec2(apNmis);
    puts2(" bsp=");
    dec2(bspNmis);
    crlf();
}

void smp_main(u32 lowArea);
void smp_main(u32 lowArea) {
    outb(COM2 + 1, 0);
    outb(COM2 + 3, 0x80);
    outb(COM2, 1);
    outb(COM2 + 1, 0);
    outb(COM2 + 3, 3);
    puts2("QVSMP protected mode");
    crlf();

    // "qvsmp=mptable" on the command line skips the MADT: the CPUs, the I/O
    // APIC and the timer's pin then come from the MP configuration table.
    const u32 cmdline = rd32(lowArea + 0x228);
    const int mpOnly = cmdline != 0 && hasWord((const char*)cmdline, "qvsmp=mptable");
    u8 ids[8];
    u32 count = mpOnly ? 0 : fromMadt(ids);
    const char* source = "MADT";
    if (count == 0) {
        count = fromMp(ids);
        source = "MP table";
    }
    if (mpOnly) {
        puts2("QVSMP MP floating pointer at ");
        hex2(mpFloating, 8);
        puts2(" table at ");
        hex2(mpConfig, 8);
        crlf();
        puts2("QVSMP MP I/O APIC id=");
        hex2(mpIoapicId, 2);
        puts2(" address=");
        hex2(ioapicBase, 8);
        puts2(" timer entries=");
        dec2(mpTimerEntries);
        puts2(" pin ");
        dec2(timerPin);
        crlf();
    }
    setGate(VEC_NMI, isr_0x02);
    setGate(VEC_PIC, isr_0x20);
    setGate(VEC_PIC_SPURIOUS, isr_0x27);
    setGate(VEC_IOAPIC, isr_0x30);
    setGate(VEC_TIMER, isr_0x40);
    setGate(VEC_IPI_AP, isr_0x50);
    setGate(VEC_IPI_BSP, isr_0x51);
    setGate(VEC_SPURIOUS, isr_0xFF);
    lapicEnable();
    bspId = lapicRead(LAPIC_ID) >> 24;
    u32 ap = 0xFF;
    for (u32 i = 0; i < count; ++i)
        if (ids[i] != bspId) ap = ids[i];
    puts2("QVSMP cpus=");
    dec2(count);
    puts2(" bsp=");
    hex2(bspId, 2);
    puts2(" from ");
    puts2(source);
    for (u32 i = 0; i < count; ++i) {
        puts2(" id=");
        hex2(ids[i], 2);
    }
    crlf();
    printCpuidApicId("BSP", bspId);
    const int timersOnly = cmdline != 0 && hasWord((const char*)cmdline, "qvsmp=timers");
    if (ap == 0xFF && !timersOnly) return;
    // The 8259 pair at 0x20/0x28 with every line masked before interrupts
    // are on: the firmware left the PIT's IRQ 0 open at its real-mode vector.
    outb(0x20, 0x11);
    outb(0x21, VEC_PIC);
    outb(0x21, 0x04);
    outb(0x21, 0x01);
    outb(0xA0, 0x11);
    outb(0xA1, 0x28);
    outb(0xA1, 0x02);
    outb(0xA1, 0x01);
    outb(0xA1, 0xFF);
    outb(0x21, 0xFF);
    __asm__ volatile("sti");
    if (timersOnly) {
        runTimers();
        return;
    }

    // INIT, then the start-up IPI twice (the second one must do nothing).
    for (u32 i = 0; i < (u32)(ap_tramp_end - ap_tramp); ++i) ((volatile u8*)TRAMP_PAGE)[i] = ap_tramp[i];
    sendIpi(ap, 0x4500);
    sendIpi(ap, 0x4600 | (TRAMP_PAGE >> 12));
    sendIpi(ap, 0x4600 | (TRAMP_PAGE >> 12));
    // Booted again and again beside busy CPUs, the power-off run gives its
    // second CPU longer to come up.
    const int powerOffRun = cmdline != 0 && hasWord((const char*)cmdline, "qvsmp=poweroff");
    int up = waitFor(&apUp, 1);
    for (u32 i = 0; !up && powerOffRun && i < 7; ++i) up = waitFor(&apUp, 1);
    if (!up) {
        puts2("QVSMP AP did not start");
        crlf();
        return;
    }
    sendIpi(ap, VEC_IPI_AP);
    if (!waitFor(&bspIpis, 1)) {
        puts2("QVSMP no IPI from the AP");
        crlf();
        return;
    }
    puts2("QVSMP BSP received IPI 51 from AP ");
    hex2(apId, 2);
    crlf();
    if (powerOffRun) powerOff(ap);
    sendNmis(ap);

    // Only IRQ 0 open on the 8259, delivered on LINT0 (ExtINT).
    outb(0x21, 0xFE);
    lapicWrite(LAPIC_LINT0, 0x700);
    outb(0x43, 0x34);
    outb(0x40, PIT_DIVISOR & 0xFF);
    outb(0x40, PIT_DIVISOR >> 8);
    __asm__ volatile("sti");
    waitFor(&picTicks, 5);
    outb(0x21, 0xFF);
    lapicWrite(LAPIC_LINT0, 0x10700);
    puts2("QVSMP PIT through the 8259 ticks=");
    dec2(picTicks >= 5 ? 5 : picTicks);
    crlf();

    // The same IRQ 0 on the I/O APIC pin the tables name, to this CPU.
    ioapicWrite(0x11 + timerPin * 2, bspId << 24);
    ioapicWrite(0x10 + timerPin * 2, VEC_IOAPIC);
    waitFor(&ioTicks, 5);
    puts2("QVSMP PIT through the I/O APIC pin ");
    dec2(timerPin);
    puts2(" ticks=");
    dec2(ioTicks >= 5 ? 5 : ioTicks);
    crlf();
    if (ioTicks < 5) return;

    calibrateAndRunTimer();
    puts2("QVSMP done");
    crlf();
}
