/*
 * The 32-bit part of the event-waiting test guest, for virtualized OSes.
 * It finds the service-call function (0xFFFC:0x5156) on the guest PCI bus,
 * opens the event named by `event=` on its command line (creating it when
 * no other OS has), then waits for the function's interrupt (its INTx on
 * the 8259 pair), whose handler takes the pending id from the function's
 * event register and prints "EVENT interrupt"; without an interrupt it
 * falls back to polling through the function's requests. It prints
 * "EVENT received" with the id once another OS signalled it, through its
 * serial port (`com=`, else COM2).
 */
#include "guest_io.h"
#include "guest_pci.h"

#include "../../images/ctrlmod/ctrlmod_abi.h"

#define DEVICE_SVC 0x5156u
#define SVC_STATUS 0x08
#define SVC_MASK 0x0C
#define SVC_REQUEST 0x10
#define SVC_EVENT 0x18
#define SVC_STATUS_EVENT 1u
#define PIC_BASE 0x20
#define INTERRUPT_WAITS 1500
#define BLOCK_MAX 1812
#define POLLS 3000

#include "flat_entry.h"

/* The service function's interrupt: every register kept, the C handler. */
__asm__(
    ".text\n"
    "serviceStub:\n"
    "    pusha\n"
    "    cld\n"
    "    call onServiceInterrupt\n"
    "    popa\n"
    "    iret\n");
extern void serviceStub(void);
void onServiceInterrupt(void);

struct IdtGate {
    u16 offsetLow, selector;
    u8 zero, type;
    u16 offsetHigh;
} __attribute__((packed));

static struct IdtGate idt[PIC_BASE + 16] __attribute__((aligned(8)));
static volatile u32 interruptId;
static u32 serviceLine;
static u8 block[BLOCK_MAX] __attribute__((aligned(8)));
static u16 svcBar;

static u32 get32(const u8* at) { return *(const volatile u32*)at; }
static void put32(u8* at, u32 v) { *(volatile u32*)at = v; }

static void head(u32 size, u32 code) {
    for (u32 i = 0; i < BLOCK_MAX; ++i) block[i] = 0;
    put32(block, size);
    put32(block + 4, code);
}
/* The request runs before the port write completes. */
static u32 request(void) {
    outl(svcBar + SVC_REQUEST, (u32)(unsigned long)block);
    return get32(block + 8);
}

/* The handler takes the pending id (the read acknowledges it), clears the
 * function's status and ends the interrupt at the 8259 pair. */
void onServiceInterrupt(void) {
    const u32 id = inl(svcBar + SVC_EVENT);
    outl(svcBar + SVC_STATUS, SVC_STATUS_EVENT);
    if (id != 0 && interruptId == 0) {
        interruptId = id;
        putText("EVENT interrupt for event ");
        putDec(id);
        putText("\n");
    }
    if (serviceLine >= 8) outb(0xA0, 0x20);
    outb(0x20, 0x20);
}

/* The 8259 pair at vectors 0x20-0x2F with only the function's line open,
 * and the function's event interrupt unmasked. */
static void enableServiceInterrupt(u32 bdf) {
    serviceLine = cfgRead(bdf, 0x3C) & 0xFF;
    if (serviceLine >= 16) return;
    const u32 vector = PIC_BASE + serviceLine;
    const u32 at = (u32)(unsigned long)serviceStub;
    idt[vector].offsetLow = (u16)at;
    idt[vector].selector = 0x08;
    idt[vector].zero = 0;
    idt[vector].type = 0x8E;
    idt[vector].offsetHigh = (u16)(at >> 16);
    struct {
        u16 limit;
        u32 base;
    } __attribute__((packed)) idtr = {(u16)(sizeof(idt) - 1), (u32)(unsigned long)idt};
    __asm__ volatile("lidt %0" : : "m"(idtr));
    const u8 icw[2][4] = {{0x11, PIC_BASE, 0x04, 0x01}, {0x11, PIC_BASE + 8, 0x02, 0x01}};
    for (u32 i = 0; i < 4; ++i) {
        outb(i == 0 ? 0x20 : 0x21, icw[0][i]);
        outb(i == 0 ? 0xA0 : 0xA1, icw[1][i]);
    }
    const u16 open = (u16)(1u << serviceLine | (serviceLine >= 8 ? 1u << 2 : 0));
    outb(0x21, (u8)~open);
    outb(0xA1, (u8) ~(open >> 8));
    outl(svcBar + SVC_MASK, SVC_STATUS_EVENT);
    __asm__ volatile("sti");
}

static void pause(u64 cycles) {
    const u64 start = rdtsc();
    while (rdtsc() - start < cycles) __asm__ volatile("pause");
}

void guestMain(const char* cmdline) {
    com = 0x2F8;
    u32 port = 0;
    if (hexValue(findWord(cmdline, "com="), &port)) com = (u16)port;
    serialInit();
    putText("EVENT start\n");
    const int bdf = findFunction(DEVICE_SVC);
    const char* name = findWord(cmdline, "event=");
    if (bdf < 0 || name == 0) {
        putText("EVENT no service-call function or no event name\n");
        return;
    }
    svcBar = (u16)(cfgRead((u32)bdf, 0x10) & 0xFFFC);
    cfgWrite((u32)bdf, 0x04, cfgRead((u32)bdf, 0x04) | 1);
    putText("EVENT service-call ports at ");
    putHex(svcBar, 4);
    putText("\n");

    enableServiceInterrupt((u32)bdf);

    head(280, SVC_REQ_EVENT_OPEN);
    u32 n = 0;
    while (name[n] != 0 && name[n] != ' ' && n < SVC_NAME_SIZE - 1) {
        block[16 + n] = (u8)name[n];
        ++n;
    }
    put32(block + 272, 1); /* create, or open the one another OS created */
    const u32 opened = request();
    const u32 id = get32(block + 276);
    putText("EVENT open result ");
    putDec(opened);
    putText(" id ");
    putDec(id);
    putText("\n");
    if (opened != 1 && opened != 2) return;

    u32 pending = 0;
    for (u32 waits = 0; waits < INTERRUPT_WAITS && interruptId == 0; ++waits) pause(20000000);
    if (interruptId != 0) pending = interruptId;
    __asm__ volatile("cli");
    for (u32 polls = 0; polls < POLLS && pending != id; ++polls) {
        if (polls != 0) pause(20000000);
        head(16, SVC_REQ_EVENT_POLL);
        pending = request();
    }
    if (pending != id) {
        putText("EVENT never signalled\n");
        return;
    }
    head(24, SVC_REQ_EVENT_SIGNAL);
    put32(block + 16, id);
    const u32 acknowledged = request();
    putText("EVENT received ");
    putDec(id);
    putText(", acknowledged with result ");
    putDec(acknowledged);
    putText("\n");
}
