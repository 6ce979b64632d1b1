/*
 * The 32-bit part of the service-call test guest, for virtualized OSes.
 * It scans the guest PCI bus through configuration mechanism 1, finds the
 * service-call function (0xFFFC:0x5156), sizes its I/O BAR, makes a few
 * service requests through it and prints their results on its serial port
 * (`com=` on the command line, else COM2). When the bootline it reads back
 * holds `qvnet=1` it also finds the network function (0xFFFC:0x564F),
 * names its transmit and receive areas and prints what the function answers
 * to lookups, an oversized frame and frames no other port takes; with
 * `qvnet=send` it broadcasts a greeting until another port takes it and
 * then waits for the notification of the answer and prints it.
 */
#include "guest_io.h"
#include "guest_pci.h"

#define DEVICE_SVC 0x5156u
#define DEVICE_VNET 0x564Fu

/* Service-call BAR registers. */
#define SVC_STATUS 0x08
#define SVC_REQUEST 0x10
#define SVC_HOLD 0x14
#define SVC_EVENT 0x18

/* Network function configuration dwords. */
#define VNET_VERSION 0x40
#define VNET_TRANSMIT 0x48
#define VNET_STATUS 0x4C
#define VNET_RECEIVE 0x54
#define VNET_MAC_LOW 0x58
#define VNET_MAC_HIGH 0x5C
#define VNET_MASK 0x6C
#define VNET_TX_AREA 0x70
#define VNET_RX_AREA 0x78
#define VNET_LOOKUP 0x80
#define VNET_RING 0x88
#define VNET_SLOT 0x64

#define BLOCK_MAX 1812
#define TX_AREA 1544
#define RX_AREA 1540

#include "flat_entry.h"

static u8 block[BLOCK_MAX] __attribute__((aligned(8)));
static u8 txArea[TX_AREA] __attribute__((aligned(8)));
static u8 rxArea[RX_AREA] __attribute__((aligned(8)));
static u16 svcBar;

static void fill(void* to, u8 value, u32 n) {
    volatile u8* p = to;
    for (u32 i = 0; i < n; ++i) p[i] = value;
}
static void copy(void* to, const void* from, u32 n) {
    volatile u8* d = to;
    const volatile u8* s = from;
    for (u32 i = 0; i < n; ++i) d[i] = s[i];
}
static u32 textLength(const char* s) {
    u32 n = 0;
    while (n < GUEST_TEXT_MAX && s[n] != 0) ++n;
    return n;
}
static u32 get32(const u8* at) { return (u32)at[0] | (u32)at[1] << 8 | (u32)at[2] << 16 | (u32)at[3] << 24; }
static void put32(u8* at, u32 v) {
    for (u32 i = 0; i < 4; ++i) at[i] = (u8)(v >> (8 * i));
}

/* ---- PCI configuration mechanism 1 ---------------------------------------- */

static void putBdf(u32 bdf) {
    putDec(bdf >> 8);
    putText(":");
    putDec((bdf >> 3) & 31);
    putText(".");
    putDec(bdf & 7);
}

/* ---- Service requests ----------------------------------------------------- */

static void blockHead(u32 size, u32 code) {
    fill(block, 0, BLOCK_MAX);
    put32(block, size);
    put32(block + 4, code);
    put32(block + 8, 0xA5A5A5A5u);
}

/* The request runs before the port write completes. */
static u32 request(void) {
    outl(svcBar + SVC_REQUEST, (u32)(unsigned long)block);
    return get32(block + 8);
}

static void putQuoted(const char* s) {
    putText("'");
    putText(s);
    putText("'");
}

static void showVersion(void) {
    blockHead(40, 10);
    put32(block + 16, 24);
    const u32 result = request();
    putText("QVSVC version result ");
    putDec(result);
    putText(": ");
    putDec(get32(block + 20));
    putText(".");
    putDec(get32(block + 24));
    putText(".");
    putDec(get32(block + 28));
    putText(" revision ");
    putDec(get32(block + 32));
    putText(" released ");
    putDec(get32(block + 36));
    putText("\n");
    blockHead(36, 10);
    putText("QVSVC version of a 36-byte block: result ");
    putDec(request());
    putText("\n");
}

static u32 showOwnId(void) {
    blockHead(20, 1411);
    const u32 result = request();
    const u32 id = get32(block + 16);
    putText("QVSVC own id result ");
    putDec(result);
    putText(": ");
    putDec(id);
    putText("\n");
    blockHead(16, 1400);
    putText("QVSVC highest visible OS: ");
    putDec(request());
    putText("\n");
    return id;
}

static void showName(u32 id, char* name) {
    blockHead(276, 1401);
    put32(block + 16, id);
    const u32 result = request();
    copy(name, block + 20, 64);
    name[63] = 0;
    putText("QVSVC name of OS ");
    putDec(id);
    putText(" result ");
    putDec(result);
    putText(": ");
    putQuoted(name);
    putText("\n");
}

/* The own runtime 0's bootline into `line` (at most `room` bytes). */
static u32 readBootline(char* line, u32 room) {
    blockHead(1812, 1417);
    const u32 result = request();
    copy(line, block + 276, room);
    line[room - 1] = 0;
    return result;
}

static void showBootlines(char* line, u32 room) {
    u32 result = readBootline(line, room);
    putText("QVSVC bootline result ");
    putDec(result);
    putText(": ");
    putQuoted(line);
    putText("\n");
    /* Rewritten in place: the shorter text is padded with blanks, which a
       read strips again. */
    blockHead(1812, 1408);
    const char* text = "qvsvc=rewritten";
    copy(block + 276, text, textLength(text) + 1);
    putText("QVSVC set bootline result ");
    putDec(request());
    putText("\n");
    char again[64];
    result = readBootline(again, sizeof again);
    putText("QVSVC bootline now result ");
    putDec(result);
    putText(": ");
    putQuoted(again);
    putText("\n");
    blockHead(1812, 1408);
    copy(block + 276, line, textLength(line) + 1);
    putText("QVSVC bootline restored result ");
    putDec(request());
    putText("\n");
}

static void showHoldAndEvents(void) {
    outl(svcBar + SVC_HOLD, 1);
    blockHead(40, 10);
    put32(block + 16, 24);
    const u32 result = request();
    putText("QVSVC held request: result ");
    putHex(result, 8);
    putText(", address stored ");
    putText(inl(svcBar + SVC_REQUEST) == (u32)(unsigned long)block ? "yes" : "no");
    putText("\n");
    outl(svcBar + SVC_HOLD, 0);
    putText("QVSVC event ");
    putDec(inl(svcBar + SVC_EVENT));
    putText(" status ");
    putDec(inl(svcBar + SVC_STATUS));
    putText(" short read ");
    putHex(inw(svcBar + SVC_EVENT), 4);
    putText("\n");
}

static int setUpService(void) {
    const int bdf = findFunction(DEVICE_SVC);
    if (bdf < 0) {
        putText("QVSVC no service-call function\n");
        return 1;
    }
    const u32 at = (u32)bdf;
    putText("QVSVC function ");
    putBdf(at);
    putText(" class ");
    putHex(cfgRead(at, 0x08) >> 8, 6);
    putText(" revision ");
    putDec(cfgRead(at, 0x08) & 0xFF);
    putText(" pin ");
    putDec((cfgRead(at, 0x3C) >> 8) & 0xFF);
    putText("\n");
    const u32 base = cfgRead(at, 0x10);
    cfgWrite(at, 0x10, 0xFFFFFFFFu);
    const u32 sized = cfgRead(at, 0x10);
    cfgWrite(at, 0x10, base);
    const u32 size = (~(sized & ~3u) + 1) & 0xFFFF;
    putText("QVSVC BAR sizing reads ");
    putHex(sized, 8);
    putText(": ");
    putDec(size);
    putText(" ports, I/O ");
    putDec(sized & 1);
    putText(", base restored ");
    putText(cfgRead(at, 0x10) == base ? "yes" : "no");
    putText("\n");
    cfgWrite(at, 0x04, cfgRead(at, 0x04) | 1);
    putText("QVSVC command ");
    putDec(cfgRead(at, 0x04) & 0xFFFF);
    putText("\n");
    svcBar = (u16)(base & 0xFFFC);
    return 0;
}

/* ---- The virtual network ------------------------------------------------------ */

static u8 mac[6];

static void putMac(const u8* m) {
    for (u32 i = 0; i < 6; ++i) {
        if (i != 0) putText(":");
        putHex(m[i], 2);
    }
}

static int setUpNetwork(u32* out) {
    const int bdf = findFunction(DEVICE_VNET);
    if (bdf < 0) {
        putText("QVNET no network function\n");
        return 1;
    }
    const u32 at = (u32)bdf;
    const u32 low = cfgRead(at, VNET_MAC_LOW), high = cfgRead(at, VNET_MAC_HIGH);
    for (u32 i = 0; i < 4; ++i) mac[i] = (u8)(low >> (8 * i));
    mac[4] = (u8)high;
    mac[5] = (u8)(high >> 8);
    putText("QVNET function ");
    putBdf(at);
    putText(" version ");
    putDec(cfgRead(at, VNET_VERSION));
    putText(" mask ");
    putDec(cfgRead(at, VNET_MASK));
    putText(" lookup ");
    putHex(cfgRead(at, VNET_LOOKUP), 8);
    putText(" ring ");
    putDec(cfgRead(at, VNET_RING));
    putText(" slots ");
    putHex(cfgRead(at, VNET_SLOT), 4);
    putText(" mac ");
    putMac(mac);
    putText("\n");
    cfgWrite(at, VNET_TX_AREA, (u32)(unsigned long)txArea);
    cfgWrite(at, VNET_RX_AREA, (u32)(unsigned long)rxArea);
    cfgWrite(at, VNET_MASK, 0);
    *out = at;
    return 0;
}

/* A frame from the own MAC to `to` that carries `text`, `length` bytes
   long; the transmit register's result. */
static u32 transmit(u32 at, const u8* to, u32 length, const char* text) {
    fill(txArea, 0, TX_AREA);
    copy(txArea + 4, to, 6);
    copy(txArea + 10, mac, 6);
    txArea[16] = 0x88;
    txArea[17] = 0xB5;
    copy(txArea + 18, text, textLength(text) + 1);
    put32(txArea, length);
    cfgWrite(at, VNET_TRANSMIT, 1);
    return cfgRead(at, VNET_TRANSMIT);
}

/* About `cycles` TSC ticks; the guest knows no clock rate. */
static void pause(u64 cycles) {
    const u64 start = rdtsc();
    while (rdtsc() - start < cycles) __asm__ volatile("pause");
}

static void putSigned(u32 v) {
    if ((v & 0x80000000u) != 0) {
        putText("-");
        v = ~v + 1;
    }
    putDec(v);
}

/* The own port alone on the network: what the function answers. */
static void showNetwork(u32 at) {
    static const u8 everyone[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    static const u8 nobody[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
    copy(txArea + 4, mac, 6);
    cfgWrite(at, VNET_LOOKUP, 1);
    putText("QVNET lookup of the own MAC: port ");
    putDec(cfgRead(at, VNET_LOOKUP));
    putText("\n");
    putText("QVNET transmit of 1537 bytes: ");
    putSigned(transmit(at, everyone, 1537, "QVNET hello"));
    putText(", length field ");
    putSigned(get32(txArea));
    putText("\n");
    putText("QVNET broadcast with no other port: ");
    putSigned(transmit(at, everyone, 60, "QVNET hello"));
    putText("\n");
    putText("QVNET unicast to an unknown MAC: ");
    putSigned(transmit(at, nobody, 60, "QVNET hello"));
    putText("\n");
    put32(rxArea + 4, 0xFFFF);
    cfgWrite(at, VNET_RECEIVE, 1);
    putText("QVNET receive with nothing sent: length ");
    putDec(rxArea[4] | (u32)rxArea[5] << 8);
    putText(", status ");
    putDec(cfgRead(at, VNET_STATUS));
    putText("\n");
}

/* A broadcast of "hello from NAME", sent again until another port takes
   it (result 2): that port's OS may still be starting. */
static void sendHello(u32 at, const char* name) {
    static const u8 everyone[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    char text[80];
    copy(text, "hello from ", 11);
    copy(text + 11, name, textLength(name) + 1);
    u32 result = 0;
    for (u32 tries = 0; tries < 2000 && result != 2; ++tries) {
        if (tries != 0) pause(20000000);
        result = transmit(at, everyone, 60, text);
    }
    putText("QVNET broadcast result ");
    putSigned(result);
    putText("\n");
    if (result != 2) return;
    /* The answer comes with the port's notification: the receive status
       turns 1 before anything is taken from the ring. */
    u32 status = 0;
    for (u32 polls = 0; polls < 2000 && status != 1; ++polls) {
        if (polls != 0) pause(20000000);
        status = cfgRead(at, VNET_STATUS);
    }
    putText("QVNET receive status ");
    putDec(status);
    putText("\n");
    if (status != 1) return;
    cfgWrite(at, VNET_RECEIVE, 1);
    const u32 length = rxArea[4] | (u32)rxArea[5] << 8;
    rxArea[RX_AREA - 1] = 0;
    putText("QVNET received ");
    putDec(length);
    putText(" bytes from ");
    putMac(rxArea + 8 + 6);
    putText(" to ");
    putMac(rxArea + 8);
    putText(": ");
    putQuoted((const char*)rxArea + 8 + 14);
    putText("\n");
    cfgWrite(at, VNET_STATUS, 1);
    putText("QVNET status after acknowledge ");
    putDec(cfgRead(at, VNET_STATUS));
    putText("\n");
}

void guestMain(const char* cmdline) {
    com = 0x2F8;
    u32 port = 0;
    if (hexValue(findWord(cmdline, "com="), &port)) com = (u16)port;
    serialInit();
    putText("QVSVC start\n");
    if (setUpService() != 0) return;
    showVersion();
    const u32 id = showOwnId();
    char name[64];
    showName(id, name);
    char line[256];
    showBootlines(line, sizeof line);
    showHoldAndEvents();
    u32 at = 0;
    if (findWord(line, "qvnet=1") != 0 && setUpNetwork(&at) == 0) showNetwork(at);
    if (findWord(line, "qvnet=send") != 0 && setUpNetwork(&at) == 0) sendHello(at, name);
    putText("QVSVC done\n");
}
