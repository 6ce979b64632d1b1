/*
 * The 32-bit part of the event-waiting test guest, for virtualized OSes.
 * It finds the service-call function (0xFFFC:0x5156) on the guest PCI bus,
 * opens the event named by `event=` on its command line (creating it when
 * no other OS has), then polls for it through the function's requests and
 * prints "EVENT received" with the id once another OS signalled it. It
 * prints through its serial port (`com=`, else COM2).
 */
#include "guest_io.h"

#include "../../images/ctrlmod/ctrlmod_abi.h"

#define PCI_ADDRESS 0xCF8
#define PCI_DATA 0xCFC
#define VENDOR_EMU 0xFFFCu
#define DEVICE_SVC 0x5156u
#define SVC_REQUEST 0x10
#define BLOCK_MAX 1812
#define POLLS 3000

extern void entry(void);
void guestMain(const char* cmdline);

__asm__(".section .text.entry, \"ax\"\n"
        ".globl entry\n"
        "entry:\n"
        "    movw $0x10, %ax\n"
        "    movw %ax, %ds\n"
        "    movw %ax, %es\n"
        "    movw %ax, %ss\n"
        "    movl $(stack + 8192), %esp\n"
        "    pushl %esi\n"
        "    call guestMain\n"
        "1:  cli\n"
        "    hlt\n"
        "    jmp 1b\n"
        ".previous\n");

static u8 stack[8192] __attribute__((aligned(16), used));
static u8 block[BLOCK_MAX] __attribute__((aligned(8)));
static u16 svcBar;

static inline void outl(u16 port, u32 value) { __asm__ volatile("outl %0, %1" : : "a"(value), "Nd"(port) : "memory"); }
static inline u32 inl(u16 port) {
    u32 v;
    __asm__ volatile("inl %1, %0" : "=a"(v) : "Nd"(port) : "memory");
    return v;
}

static u32 get32(const u8* at) { return *(const volatile u32*)at; }
static void put32(u8* at, u32 v) { *(volatile u32*)at = v; }

static u32 cfgRead(u32 bdf, u32 offset) {
    outl(PCI_ADDRESS, 0x80000000u | bdf << 8 | (offset & 0xFC));
    return inl(PCI_DATA);
}
static void cfgWrite(u32 bdf, u32 offset, u32 value) {
    outl(PCI_ADDRESS, 0x80000000u | bdf << 8 | (offset & 0xFC));
    outl(PCI_DATA, value);
}

static int findService(void) {
    for (u32 slot = 0; slot < 32; ++slot) {
        for (u32 fn = 0; fn < 8; ++fn) {
            const u32 bdf = slot << 3 | fn;
            const u32 id = cfgRead(bdf, 0);
            if ((id & 0xFFFF) == 0xFFFF) {
                if (fn == 0) break;
                continue;
            }
            if (id == (DEVICE_SVC << 16 | VENDOR_EMU)) return (int)bdf;
            if (fn == 0 && (cfgRead(bdf, 0x0C) & 0x00800000u) == 0) break;
        }
    }
    return -1;
}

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
    const int bdf = findService();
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

    head(280, SVC_REQ_EVENT_OPEN);
    u32 n = 0;
    while (name[n] != 0 && name[n] != ' ' && n < SVC_NAME_SIZE - 1) {
        block[16 + n] = (u8)name[n];
        ++n;
    }
    put32(block + 272, 1);  /* create, or open the one another OS created */
    const u32 opened = request();
    const u32 id = get32(block + 276);
    putText("EVENT open result ");
    putDec(opened);
    putText(" id ");
    putDec(id);
    putText("\n");
    if (opened != 1 && opened != 2) return;

    u32 pending = 0;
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
