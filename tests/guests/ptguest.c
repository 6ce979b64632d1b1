/*
 * The pass-through test guest's 32-bit part (type 6, entered at 1 MB in flat
 * protected mode). It walks its guest PCI bus through 0xCF8/0xCFC and prints
 * every function, finds the QEMU education device the configuration passes
 * through, reads its BAR and its identification register, turns on its MSI
 * towards this CPU and makes the device raise an interrupt, which must
 * arrive as the programmed vector. With "qvpt=walk" on its command line it
 * instead walks every bus it can reach through bridges, once through
 * 0xCF8/0xCFC and once through the ECAM window its ACPI MCFG table names,
 * prints every function with its class and BARs and says whether the two
 * walks saw the same. Everything goes to COM2.
 */
#include "guest_io.h"
#include "guest_acpi.h"

#define COM2 0x2F8
#define EDU_VENDOR 0x1234
#define EDU_DEVICE 0x11E8
#define EDU_ID 0x00
#define EDU_LIVENESS 0x04
#define EDU_IRQ_STATUS 0x24
#define EDU_IRQ_RAISE 0x60
#define EDU_IRQ_ACK 0x64
#define MSI_VECTOR 0x51
#define MSIX_VECTOR 0x52
#define NIC_VENDOR 0x8086
#define NIC_DEVICE 0x10D3
#define NIC_ICR 0x00C0
#define NIC_ICS 0x00C8
#define NIC_IMS 0x00D0
#define NIC_IMC 0x00D8
#define NIC_IVAR 0x00E4
#define NIC_CAUSE_LSC (1u << 2)
#define NIC_CAUSE_OTHER (1u << 24)
#define LAPIC 0xFEE00000u

static inline void outl(u16 port, u32 value) { __asm__ volatile("outl %0, %1" : : "a"(value), "Nd"(port)); }
static inline u32 inl(u16 port) {
    u32 v;
    __asm__ volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

static u32 cfgAddress(u32 bus, u32 dev, u32 fn, u32 offset) {
    return 0x80000000u | bus << 16 | dev << 11 | fn << 8 | (offset & 0xFC);
}
static u32 cfgRead(u32 bus, u32 dev, u32 fn, u32 offset) {
    outl(0xCF8, cfgAddress(bus, dev, fn, offset));
    return inl(0xCFC);
}
static void cfgWrite(u32 bus, u32 dev, u32 fn, u32 offset, u32 value) {
    outl(0xCF8, cfgAddress(bus, dev, fn, offset));
    outl(0xCFC, value);
}

/* ---- The MSI vector --------------------------------------------------------- */

struct InterruptFrame;
struct IdtGate {
    u16 offsetLow, selector;
    u8 zero, type;
    u16 offsetHigh;
} __attribute__((packed));
static struct IdtGate idt[256];
static volatile u32 msiCount;
static volatile u32 msixCount;
static volatile u32 strayCount;

__attribute__((interrupt)) static void msiHandler(struct InterruptFrame* frame) {
    (void)frame;
    ++msiCount;
    mmioWrite32(LAPIC + 0xB0, 0);
}
__attribute__((interrupt)) static void msixHandler(struct InterruptFrame* frame) {
    (void)frame;
    ++msixCount;
    mmioWrite32(LAPIC + 0xB0, 0);
}
__attribute__((interrupt)) static void strayHandler(struct InterruptFrame* frame) {
    (void)frame;
    ++strayCount;
    mmioWrite32(LAPIC + 0xB0, 0);
}

static void gate(u32 vector, void (*handler)(struct InterruptFrame*)) {
    u32 at = (u32)handler;
    idt[vector].offsetLow = (u16)at;
    idt[vector].selector = 0x08;
    idt[vector].zero = 0;
    idt[vector].type = 0x8E;
    idt[vector].offsetHigh = (u16)(at >> 16);
}

static void interruptsInit(void) {
    for (u32 v = 0x20; v < 256; ++v) gate(v, strayHandler);
    gate(MSI_VECTOR, msiHandler);
    gate(MSIX_VECTOR, msixHandler);
    struct {
        u16 limit;
        u32 base;
    } __attribute__((packed)) idtr = {(u16)(sizeof(idt) - 1), (u32)idt};
    __asm__ volatile("lidt %0" : : "m"(idtr));
    /* The 8259 pair stays quiet; the local APIC takes the message. */
    outb(0x21, 0xFF);
    outb(0xA1, 0xFF);
    mmioWrite32(LAPIC + 0xF0, mmio32(LAPIC + 0xF0) | 0x1FF);
    mmioWrite32(LAPIC + 0x80, 0);
}

/* ---- The walk ----------------------------------------------------------------- */

/* The ECAM window (0: not found) and which mechanism the walk uses. */
static u32 ecamBase;
static u32 useEcam;
static u32 ecamRead(u32 bus, u32 dev, u32 fn, u32 offset) {
    return mmio32(ecamBase + (bus << 20 | dev << 15 | fn << 12 | (offset & 0xFFC)));
}
static u32 walkRead(u32 bus, u32 dev, u32 fn, u32 offset) {
    return useEcam ? ecamRead(bus, dev, fn, offset) : cfgRead(bus, dev, fn, offset);
}

static void putHexDigits(u32 v, u32 digits) {
    for (u32 i = 0; i < digits; ++i) {
        const u32 nibble = (v >> (4 * (digits - 1 - i))) & 0xF;
        putChar((char)(nibble < 10 ? '0' + nibble : 'A' + nibble - 10));
    }
}

static void showFunction(u32 bus, u32 dev, u32 fn, u32 id) {
    putText("QVPT fn ");
    putHexDigits(bus, 2);
    putText(":");
    putHex(dev, 2);
    putText(".");
    putDec(fn);
    putText(" vendor=");
    putHex(id & 0xFFFF, 4);
    putText(" device=");
    putHex(id >> 16, 4);
    putText("\n");
}

struct WalkResult {
    u32 functions;
    u32 sum;
    u32 edu; /* bus << 8 | dev << 3 | fn of the education device, or all ones */
};

static void mix(struct WalkResult* r, u32 value) { r->sum = (r->sum ^ value) * 0x01000193u; }

/* One function in detail: class, the BARs of a device, the bus numbers of a
 * bridge (whose secondary bus the walk then enters). */
static void walkBus(struct WalkResult* r, u32 bus, u32 depth, u32 verbose);
static void walkFunction(struct WalkResult* r, u32 bus, u32 dev, u32 fn, u32 id, u32 depth, u32 verbose) {
    const u32 classRev = walkRead(bus, dev, fn, 0x08);
    const u32 type = (walkRead(bus, dev, fn, 0x0C) >> 16) & 0x7F;
    ++r->functions;
    mix(r, bus << 8 | dev << 3 | fn);
    mix(r, id);
    mix(r, classRev);
    if (verbose) {
        putText("QVPT walk ");
        putHexDigits(bus, 2);
        putText(":");
        putHexDigits(dev, 2);
        putText(".");
        putDec(fn);
        putText(" id=");
        putHex(id, 8);
        putText(" class=");
        putHex(classRev >> 8, 6);
    }
    if (type == 1) {
        const u32 buses = walkRead(bus, dev, fn, 0x18);
        mix(r, buses & 0xFFFFFF);
        if (verbose) {
            putText(" bridge secondary=");
            putHex((buses >> 8) & 0xFF, 2);
            putText(" subordinate=");
            putHex((buses >> 16) & 0xFF, 2);
            putText("\n");
        }
        const u32 secondary = (buses >> 8) & 0xFF;
        if (secondary > bus && depth < 4) walkBus(r, secondary, depth + 1, verbose);
        return;
    }
    for (u32 bar = 0; bar < 6; ++bar) {
        const u32 value = walkRead(bus, dev, fn, 0x10 + 4 * bar);
        mix(r, value);
        if (verbose && value != 0) {
            putText(" bar");
            putDec(bar);
            putText("=");
            putHex(value, 8);
        }
    }
    if (verbose) putText("\n");
    if (id == (EDU_VENDOR | (u32)EDU_DEVICE << 16)) r->edu = bus << 8 | dev << 3 | fn;
}

static void walkBus(struct WalkResult* r, u32 bus, u32 depth, u32 verbose) {
    for (u32 dev = 0; dev < 32; ++dev) {
        for (u32 fn = 0; fn < 8; ++fn) {
            const u32 id = walkRead(bus, dev, fn, 0);
            if ((id & 0xFFFF) == 0xFFFF) {
                if (fn == 0) break;
                continue;
            }
            if (verbose && bus == 0) showFunction(bus, dev, fn, id);
            walkFunction(r, bus, dev, fn, id, depth, verbose);
            if (fn == 0 && (walkRead(bus, dev, 0, 0x0C) & 0x00800000u) == 0) break;
        }
    }
}

/* The function of the education device on bus 0, or 0xFFFFFFFF. */
static u32 findEducationDevice(void) {
    struct WalkResult r = {0, 0x811C9DC5u, 0xFFFFFFFFu};
    useEcam = 0;
    walkBus(&r, 0, 0, 1);
    return r.edu == 0xFFFFFFFFu || (r.edu >> 8) != 0 ? 0xFFFFFFFFu : r.edu;
}

static void walkBoth(void) {
    struct WalkResult ports = {0, 0x811C9DC5u, 0xFFFFFFFFu};
    useEcam = 0;
    walkBus(&ports, 0, 0, 1);
    putText("QVPT cf8 functions=");
    putDec(ports.functions);
    putText(" sum=");
    putHex(ports.sum, 8);
    putText("\n");
    ecamBase = findEcam();
    if (ecamBase == 0) {
        putText("QVPT no ECAM window\n");
        return;
    }
    struct WalkResult ecam = {0, 0x811C9DC5u, 0xFFFFFFFFu};
    useEcam = 1;
    walkBus(&ecam, 0, 0, 0);
    useEcam = 0;
    putText("QVPT ecam base=");
    putHex(ecamBase, 8);
    putText(" functions=");
    putDec(ecam.functions);
    putText(" sum=");
    putHex(ecam.sum, 8);
    putText("\n");
    putText(ecam.functions == ports.functions && ecam.sum == ports.sum ? "QVPT walks agree\n" : "QVPT walks differ\n");
}

static u32 findCapabilityOn(u32 bus, u32 dev, u32 fn, u32 id) {
    if ((cfgRead(bus, dev, fn, 0x04) & 0x00100000u) == 0) return 0;
    u32 at = cfgRead(bus, dev, fn, 0x34) & 0xFC;
    for (u32 n = 0; n < 48 && at >= 0x40; ++n) {
        const u32 header = cfgRead(bus, dev, fn, at);
        if ((header & 0xFF) == id) return at;
        at = (header >> 8) & 0xFC;
    }
    return 0;
}

static u32 findCapability(u32 dev, u32 fn, u32 id) { return findCapabilityOn(0, dev, fn, id); }

static void waitForMessage(u32 expected) {
    for (u32 spin = 0; spin < 50000000u && msiCount < expected; ++spin) __asm__ volatile("pause");
}

/* The e1000e's MSI-X: entry 0 towards this CPU, the "other" interrupt cause
 * routed to it, then the cause raised through the cause-set register. */
static void nicMsix(u32 bus, u32 dev, u32 fn) {
    const u32 bar0 = cfgRead(bus, dev, fn, 0x10) & ~0xFu;
    cfgWrite(bus, dev, fn, 0x04, (cfgRead(bus, dev, fn, 0x04) & 0xFFFFu) | 0x0406);
    const u32 cap = findCapabilityOn(bus, dev, fn, 0x11);
    if (cap == 0) {
        putText("QVPT nic has no MSI-X\n");
        return;
    }
    const u32 control = cfgRead(bus, dev, fn, cap);
    const u32 tableInfo = cfgRead(bus, dev, fn, cap + 4);
    const u32 tableBar = cfgRead(bus, dev, fn, 0x10 + 4 * (tableInfo & 7)) & ~0xFu;
    const u32 table = tableBar + (tableInfo & ~7u);
    const u32 entries = ((control >> 16) & 0x7FF) + 1;
    putText("QVPT nic msix entries=");
    putDec(entries);
    putText(" table=");
    putHex(table, 8);
    putText(" masked=");
    putDec(mmio32(table + 12) & 1);
    putText("\n");
    interruptsInit();
    const u32 apicId = mmio32(LAPIC + 0x20) >> 24;
    mmioWrite32(table + 0, LAPIC | apicId << 12);
    mmioWrite32(table + 4, 0);
    mmioWrite32(table + 8, MSIX_VECTOR);
    mmioWrite32(table + 12, 0);
    cfgWrite(bus, dev, fn, cap, control | 1u << 31);
    mmioWrite32(bar0 + NIC_IMC, 0xFFFFFFFFu);
    (void)mmio32(bar0 + NIC_ICR);
    mmioWrite32(bar0 + NIC_IVAR, 0x8u << 16);
    mmioWrite32(bar0 + NIC_IMS, NIC_CAUSE_LSC | NIC_CAUSE_OTHER);
    __asm__ volatile("sti");
    for (u32 round = 1; round <= 3; ++round) {
        /* The cause may mask itself once it has sent its message: clear it
         * and unmask it again before each round. */
        mmioWrite32(bar0 + NIC_ICR, 0xFFFFFFFFu);
        mmioWrite32(bar0 + NIC_IMS, NIC_CAUSE_LSC | NIC_CAUSE_OTHER);
        mmioWrite32(bar0 + NIC_ICS, NIC_CAUSE_LSC | NIC_CAUSE_OTHER);
        for (u32 spin = 0; spin < 50000000u && msixCount < round; ++spin) __asm__ volatile("pause");
        putText("QVPT nic round ");
        putDec(round);
        putText(" messages=");
        putDec(msixCount);
        putText("\n");
    }
    __asm__ volatile("cli");
    putText("QVPT nic msix vector=");
    putHex(MSIX_VECTOR, 2);
    putText(" delivered ");
    putDec(msixCount);
    putText(" of 3 stray=");
    putDec(strayCount);
    putText("\n");
}

/* An IDE controller in compatibility mode: its class as the guest sees it
 * and the status registers of both channels' legacy ports (a channel that
 * is not the guest's reads 0). */
static void ideChannels(void) {
    for (u32 dev = 0; dev < 32; ++dev) {
        for (u32 fn = 0; fn < 8; ++fn) {
            const u32 id = cfgRead(0, dev, fn, 0);
            if ((id & 0xFFFF) == 0xFFFF || (cfgRead(0, dev, fn, 0x08) >> 16) != 0x0101) continue;
            putText("QVPT ide ");
            putHex(dev, 2);
            putText(".");
            putDec(fn);
            putText(" class=");
            putHex(cfgRead(0, dev, fn, 0x08) >> 8, 6);
            putText(" primary status=");
            putHex(inb(0x1F7), 2);
            putText(" secondary status=");
            putHex(inb(0x177), 2);
            putText("\n");
        }
    }
}

static u32 findOnBus0(u32 id) {
    for (u32 dev = 0; dev < 32; ++dev)
        for (u32 fn = 0; fn < 8; ++fn)
            if (cfgRead(0, dev, fn, 0) == id) return dev << 3 | fn;
    return 0xFFFFFFFFu;
}

void ptGuestMain(u32 e820, u32 e820Count, u32 cmdline);
void ptGuestMain(u32 e820, u32 e820Count, u32 cmdline) {
    (void)e820;
    (void)e820Count;
    com = COM2;
    serialInit();
    putText("QVPT start\n");
    if (findWord((const char*)cmdline, "qvpt=walk") != 0) {
        walkBoth();
        const u32 nic = findOnBus0(NIC_VENDOR | (u32)NIC_DEVICE << 16);
        if (nic != 0xFFFFFFFFu) nicMsix(0, nic >> 3, nic & 7);
        ideChannels();
        putText("QVPT done\n");
        return;
    }
    const u32 where = findEducationDevice();
    if (where == 0xFFFFFFFFu) {
        putText("QVPT no education device\n");
        return;
    }
    const u32 dev = where >> 3, fn = where & 7;
    const u32 bar0 = cfgRead(0, dev, fn, 0x10);
    const u32 base = bar0 & ~0xFu;
    putText("QVPT edu bar0=");
    putHex(bar0, 8);
    putText("\n");
    /* Memory decoding and bus mastering (the message is a write); no INTx. */
    cfgWrite(0, dev, fn, 0x04, (cfgRead(0, dev, fn, 0x04) & 0xFFFFu) | 0x0406);
    putText("QVPT edu id=");
    putHex(mmio32(base + EDU_ID), 8);
    mmioWrite32(base + EDU_LIVENESS, 0x12345678);
    putText(" liveness=");
    putHex(mmio32(base + EDU_LIVENESS), 8);
    putText("\n");

    const u32 msi = findCapability(dev, fn, 0x05);
    if (msi == 0) {
        putText("QVPT edu has no MSI\n");
        return;
    }
    interruptsInit();
    const u32 apicId = mmio32(LAPIC + 0x20) >> 24;
    const u32 control = cfgRead(0, dev, fn, msi);
    const u32 dataAt = (control & (1u << 23)) != 0 ? msi + 12 : msi + 8;
    cfgWrite(0, dev, fn, msi + 4, LAPIC | apicId << 12);
    if (dataAt == msi + 12) cfgWrite(0, dev, fn, msi + 8, 0);
    cfgWrite(0, dev, fn, dataAt, MSI_VECTOR);
    cfgWrite(0, dev, fn, msi, control | 1u << 16);
    putText("QVPT msi enabled at ");
    putHex(msi, 2);
    putText(" address=");
    putHex(cfgRead(0, dev, fn, msi + 4), 8);
    putText(" data=");
    putHex(cfgRead(0, dev, fn, dataAt) & 0xFFFF, 4);
    putText("\n");

    __asm__ volatile("sti");
    for (u32 round = 1; round <= 3; ++round) {
        mmioWrite32(base + EDU_IRQ_RAISE, round);
        waitForMessage(round);
        putText("QVPT raise ");
        putDec(round);
        putText(" status=");
        putHex(mmio32(base + EDU_IRQ_STATUS), 2);
        mmioWrite32(base + EDU_IRQ_ACK, round);
        putText(" messages=");
        putDec(msiCount);
        putText("\n");
    }
    __asm__ volatile("cli");
    putText(msiCount == 3 && strayCount == 0 ? "QVPT msi vector=0x51 delivered 3 of 3\n" : "QVPT msi lost\n");
    putText("QVPT done\n");
}
