/*
 * The 32-bit part of the two-CPU type-6 test guest. The boot CPU finds the
 * second CPU in the ACPI MADT (or the MP table when there is no MADT),
 * starts it with INIT-SIPI-SIPI through its local APIC, and the two CPUs
 * exchange one fixed IPI each way. The PIT's channel 0 then interrupts
 * through the 8259 (IRQ 0 on LINT0 in virtual-wire mode) and through the
 * I/O APIC; against it the boot CPU calibrates its local APIC timer and
 * runs it periodically, checking that each EOI clears the in-service bit.
 * Every result goes to COM2 as a "QVSMP" line.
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
#define VEC_IPI_AP 0x50
#define VEC_IPI_BSP 0x51
#define VEC_SPURIOUS 0xFF

#define TRAMP_PAGE 0x7000u  // the start-up vector 0x07
#define PIT_HZ 100
#define PIT_DIVISOR 11932   // 1193182 Hz / 100
#define TIMER_TICKS 20
#define WAIT_TSC 0x100000000ull

extern void isr_0x20(void), isr_0x27(void), isr_0x30(void), isr_0x40(void), isr_0x50(void), isr_0x51(void),
    isr_0xFF(void);
extern const u8 ap_tramp[], ap_tramp_end[];

static volatile u32 picTicks, ioTicks, timerTicks, timerEois, apIpis, bspIpis, apUp;
static volatile u32 apId, bspId;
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

// The enabled CPUs' APIC ids from the MADT; 0 when there is none.
static u32 fromMadt(u8* ids) {
    const u32 rsdp = scan("RSD PTR ", 8, 20);
    if (rsdp == 0) return 0;
    const u32 rsdt = rd32(rsdp + 16);
    const int x = *(const u8*)(rsdp + 15) >= 2 && rsdt == 0;
    const u32 root = x ? rd32(rsdp + 24) : rsdt;
    if (root == 0) return 0;
    const u32 step = x ? 8 : 4;
    u32 count = 0;
    for (u32 at = root + 36; at < root + rd32(root + 4); at += step) {
        const u32 table = rd32(at);
        if (sig4(table, "APIC")) madtCpus(table, ids, &count);
    }
    return count;
}

// The same from the MP configuration table.
static u32 fromMp(u8* ids) {
    const u32 floating = scan("_MP_", 4, 16);
    if (floating == 0 || rd32(floating + 4) == 0) return 0;
    const u32 cfg = rd32(floating + 4);
    if (!sig4(cfg, "PCMP")) return 0;
    const u32 end = cfg + *(const u16*)(cfg + 4);
    u32 count = 0;
    for (u32 at = cfg + 44; at < end;) {
        const u8 type = *(const u8*)at;
        if (type == 0) {
            if ((*(const u8*)(at + 3) & 1) != 0 && count < 8) ids[count++] = *(const u8*)(at + 1);
            at += 20;
            continue;
        }
        if (type == 2) ioapicBase = rd32(at + 4);
        if (type == 3 && *(const u8*)(at + 5) == 0) timerPin = *(const u8*)(at + 7);
        if (type > 4) break;
        at += 8;
    }
    return count;
}

// ---- interrupts ----
static void setGate(u32 vector, void (*handler)(void)) {
    const u32 off = (u32)handler;
    idt[vector * 2] = (off & 0xFFFF) | (0x08u << 16);
    idt[vector * 2 + 1] = (off & 0xFFFF0000u) | 0x8E00;
}

void isr_dispatch(u32 vector) {
    switch (vector) {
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
    __asm__ volatile("sti");
    apUp = 1;
    if (!waitFor(&apIpis, 1)) return;
    puts2("QVSMP AP received IPI 50 from BSP");
    crlf();
    sendIpi(bspId, VEC_IPI_BSP);
    for (;;) __asm__ volatile("hlt");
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

void smp_main(void) {
    outb(COM2 + 1, 0);
    outb(COM2 + 3, 0x80);
    outb(COM2, 1);
    outb(COM2 + 1, 0);
    outb(COM2 + 3, 3);
    puts2("QVSMP protected mode");
    crlf();

    u8 ids[8];
    u32 count = fromMadt(ids);
    const char* source = "MADT";
    if (count == 0) {
        count = fromMp(ids);
        source = "MP table";
    }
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
    if (ap == 0xFF) return;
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

    // INIT, then the start-up IPI twice (the second one must do nothing).
    for (u32 i = 0; i < (u32)(ap_tramp_end - ap_tramp); ++i) ((volatile u8*)TRAMP_PAGE)[i] = ap_tramp[i];
    sendIpi(ap, 0x4500);
    sendIpi(ap, 0x4600 | (TRAMP_PAGE >> 12));
    sendIpi(ap, 0x4600 | (TRAMP_PAGE >> 12));
    if (!waitFor(&apUp, 1)) {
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
