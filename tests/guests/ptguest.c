/*
 * The pass-through test guest's 32-bit part (type 6, entered at 1 MB in flat
 * protected mode). It walks its guest PCI bus through 0xCF8/0xCFC and prints
 * every function, finds the QEMU education device the configuration passes
 * through, reads its BAR and its identification register, turns on its MSI
 * towards this CPU and makes the device raise an interrupt, which must
 * arrive as the programmed vector. Everything goes to COM2.
 */
#include "guest_io.h"

#define COM2 0x2F8
#define EDU_VENDOR 0x1234
#define EDU_DEVICE 0x11E8
#define EDU_ID 0x00
#define EDU_LIVENESS 0x04
#define EDU_IRQ_STATUS 0x24
#define EDU_IRQ_RAISE 0x60
#define EDU_IRQ_ACK 0x64
#define MSI_VECTOR 0x51
#define LAPIC 0xFEE00000u

static inline void outl(u16 port, u32 value) { __asm__ volatile("outl %0, %1" : : "a"(value), "Nd"(port)); }
static inline u32 inl(u16 port) {
    u32 v;
    __asm__ volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline u32 mmio32(u32 address) { return *(volatile u32*)address; }
static inline void mmioWrite32(u32 address, u32 value) { *(volatile u32*)address = value; }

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
static volatile u32 strayCount;

__attribute__((interrupt)) static void msiHandler(struct InterruptFrame* frame) {
    (void)frame;
    ++msiCount;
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

static void showFunction(u32 dev, u32 fn, u32 id) {
    putText("QVPT fn 00:");
    putHex(dev, 2);
    putText(".");
    putDec(fn);
    putText(" vendor=");
    putHex(id & 0xFFFF, 4);
    putText(" device=");
    putHex(id >> 16, 4);
    putText("\n");
}

/* The function of the education device on bus 0, or 0xFFFFFFFF. */
static u32 walkBus(void) {
    u32 found = 0xFFFFFFFFu;
    for (u32 dev = 0; dev < 32; ++dev) {
        for (u32 fn = 0; fn < 8; ++fn) {
            const u32 id = cfgRead(0, dev, fn, 0);
            if ((id & 0xFFFF) == 0xFFFF) {
                if (fn == 0) break;
                continue;
            }
            showFunction(dev, fn, id);
            if (id == (EDU_VENDOR | (u32)EDU_DEVICE << 16)) found = dev << 3 | fn;
            if (fn == 0 && (cfgRead(0, dev, 0, 0x0C) & 0x00800000u) == 0) break;
        }
    }
    return found;
}

static u32 findCapability(u32 dev, u32 fn, u32 id) {
    if ((cfgRead(0, dev, fn, 0x04) & 0x00100000u) == 0) return 0;
    u32 at = cfgRead(0, dev, fn, 0x34) & 0xFC;
    for (u32 n = 0; n < 48 && at >= 0x40; ++n) {
        const u32 header = cfgRead(0, dev, fn, at);
        if ((header & 0xFF) == id) return at;
        at = (header >> 8) & 0xFC;
    }
    return 0;
}

static void waitForMessage(u32 expected) {
    for (u32 spin = 0; spin < 50000000u && msiCount < expected; ++spin) __asm__ volatile("pause");
}

void ptGuestMain(u32 e820, u32 e820Count, u32 cmdline);
void ptGuestMain(u32 e820, u32 e820Count, u32 cmdline) {
    (void)e820;
    (void)e820Count;
    (void)cmdline;
    com = COM2;
    serialInit();
    putText("QVPT start\n");
    const u32 where = walkBus();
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
