/*
 * The control-module test guest: a privileged Multiboot OS that makes its
 * service requests through the control module the loader placed for it
 * (qvrCtrl= and qvrCtrlSize= on its command line) and prints each result on
 * its serial port (`com=`). It reports itself booted, reads its bootline,
 * rewrites it and reads it back, lists, locks and unlocks the shared-memory
 * partition its list gives it, asks for one past the list, and signals the
 * event named by `event=` once the events are ready, for a virtualized OS
 * that waits for it, then reads and polls its own pending flag and closes
 * the event. Then it asks for that OS ("EVT B") to be shut down, which its
 * permission lists do not allow, and halted, which they do.
 */
#include "guest_io.h"

#include "../../images/ctrlmod/ctrlmod_abi.h"

#define MB_MAGIC 0x2BADB002u
#define MB_FLAG_CMDLINE (1u << 2)
#define BLOCK_MAX 1812
#define EVENT_TRIES 6000

struct MbInfo {
    u32 flags, memLower, memUpper, bootDevice, cmdline;
};

void guestMain(u32 magic, const struct MbInfo* mbi);
void guestOnTimer(void) {}
void guestOnOther(void) {}
void guestOnNmi(void) {}
void guestOnFault(u32 vector, u32 word1, u32 word2) {
    (void)vector;
    (void)word1;
    (void)word2;
}

typedef u32 (*Entry)(u32, u32, u32, u32);
static Entry entry;
static u8 block[BLOCK_MAX] __attribute__((aligned(8)));

static void fill(u8* to, u8 value, u32 n) {
    for (u32 i = 0; i < n; ++i) to[i] = value;
}
static u32 get32(const u8* at) { return *(const volatile u32*)at; }
static void put32(u8* at, u32 v) { *(volatile u32*)at = v; }
static void putText32(u8* at, const char* s) {
    while (*s != 0) *at++ = (u8)*s++;
    *at = 0;
}

static void head(u32 size, u32 code) {
    fill(block, 0, BLOCK_MAX);
    put32(block, size);
    put32(block + 4, code);
    put32(block + 8, 0xA5A5A5A5u);
}
static u32 request(void) { return entry(get32(block + 4), (u32)block, 0, 0); }

static void line2(const char* what, u32 result) {
    putText("QVCTRL ");
    putText(what);
    putText(" result ");
    putDec(result);
}

static void bootline(const char* what) {
    head(276 + SVC_BOOTLINE_ROOM, SVC_REQ_GET_BOOTLINE);
    line2(what, request());
    putText(": '");
    putText((const char*)block + 276);
    putText("'\n");
}

static void partitions(void) {
    head(16, SVC_REQ_PARTITION_COUNT);
    putText("QVCTRL partitions: ");
    putDec(request());
    putText("\n");
    for (u32 index = 0; index < 2; ++index) {
        head(284, SVC_REQ_PARTITION_INFO);
        put32(block + 16, index);
        const u32 base = request();
        putText("QVCTRL partition ");
        putDec(index);
        putText(" '");
        putText((const char*)block + 28);
        putText("' base=");
        putHex(base, 8);
        putText(" size=");
        putHex(get32(block + 20), 8);
        putText("\n");
    }
    head(20, SVC_REQ_PARTITION_LOCK);
    line2("lock partition 0", request());
    putText("\n");
    head(20, SVC_REQ_PARTITION_LOCK);
    put32(block + 16, 1);
    line2("lock partition 1", request());
    putText("\n");
    for (u32 i = 0; i < 3; ++i) {
        head(20, SVC_REQ_PARTITION_UNLOCK);
        put32(block + 16, i < 2 ? 0 : 1);
        line2(i < 2 ? "unlock partition 0" : "unlock partition 1", request());
        putText("\n");
    }
}

static void readEvent(u32 id) {
    head(24, SVC_REQ_EVENT_READ);
    put32(block + 16, id);
    line2("event read", request());
    putText(" pending ");
    putDec(get32(block + 20));
    putText("\n");
}

/* The events become ready once the virtualized OS has started (until then
 * the open answers 7), and the event exists once that OS created it (3). */
static void signalEvent(const char* name) {
    u32 result = SVC_RES_NO_EVENTS;
    for (u32 tries = 0; tries < EVENT_TRIES && result != 2; ++tries) {
        head(280, SVC_REQ_EVENT_OPEN);
        u32 n = 0;
        while (name[n] != 0 && name[n] != ' ' && n < SVC_NAME_SIZE - 1) {
            block[16 + n] = (u8)name[n];
            ++n;
        }
        put32(block + 272, 2);
        result = request();
        if (result != 2) {
            for (u64 until = rdtsc() + 10000000ull; rdtsc() < until;) __asm__ volatile("pause");
        }
    }
    const u32 id = get32(block + 276);
    line2("event open", result);
    putText(" id ");
    putDec(id);
    putText("\n");
    if (result != 2) return;
    head(24, SVC_REQ_EVENT_SIGNAL);
    put32(block + 16, id);
    block[20] = 1;
    line2("event signal", request());
    putText("\n");
    readEvent(id);
    head(16, SVC_REQ_EVENT_POLL);
    const u32 polled = request();
    putText(polled == id ? "QVCTRL event poll answers the id\n" : "QVCTRL event poll answers another id\n");
    head(24, SVC_REQ_EVENT_SIGNAL);
    put32(block + 16, id);
    line2("event acknowledge", request());
    putText("\n");
    readEvent(id);
    /* The virtualized OS still holds it open: closed, not deleted; then it
     * is no longer this OS's to close. */
    for (u32 i = 0; i < 2; ++i) {
        head(20, SVC_REQ_EVENT_CLOSE);
        put32(block + 16, id);
        line2(i == 0 ? "event close" : "event close again", request());
        putText("\n");
    }
}

/* Requests that act on other OSes are carried out by the hypervisor, through
 * the module's mailbox. The peer is given time to take the event first. The
 * system action, where the lists permit it, asks this OS to shut down too:
 * its own command shows it. */
static void controlPeer(void) {
    for (u64 until = rdtsc() + 1000000000ull; rdtsc() < until;) __asm__ volatile("pause");
    head(272, SVC_REQ_OS_SHUTDOWN);
    putText32(block + 16, "EVT B");
    line2("shutdown peer", request());
    putText("\n");
    head(16, SVC_REQ_SYSTEM_ACTION);
    const u32 action = request();
    line2("system action", action);
    putText("\n");
    /* The hypervisor starts the action once it has answered: the command
     * may come a moment after the answer. */
    u32 command = 0;
    for (u64 until = rdtsc() + 1000000000ull;;) {
        head(16, SVC_REQ_POLL_COMMAND);
        command = request();
        if (action != 0 || command != 0 || rdtsc() >= until) break;
        __asm__ volatile("pause");
    }
    line2("poll command again", command);
    putText("\n");
    head(272, SVC_REQ_OS_HALT);
    putText32(block + 16, "EVT B");
    line2("halt peer", request());
    putText("\n");
}

void guestMain(u32 magic, const struct MbInfo* mbi) {
    const char* line = (magic == MB_MAGIC && (mbi->flags & MB_FLAG_CMDLINE) != 0) ? (const char*)mbi->cmdline : 0;
    u32 port = 0;
    if (hexValue(findWord(line, "com="), &port) && port < 0x10000) com = (u16)port;
    serialInit();
    u32 base = 0;
    if (!hexValue(findWord(line, "qvrCtrl="), &base) || ((const u8*)base)[0] != 0xE9) {
        putText("QVCTRL no control module\n");
        return;
    }
    entry = (Entry)base;
    putText("QVCTRL build ");
    putDec(entry(CTRLMOD_CMD_BUILD, 0, 0, 0));
    putText("\n");

    head(20, SVC_REQ_OWN_ID);
    line2("own id", request());
    putText(": ");
    putDec(get32(block + 16));
    putText("\n");
    head(20, SVC_REQ_BOOTED);
    put32(block + 16, 1);
    line2("booted", request());
    putText("\n");
    head(276, SVC_REQ_OS_STATUS);
    line2("own status", request());
    putText(": ");
    putDec(get32(block + 272));
    putText("\n");
    head(20, SVC_REQ_OWN_STATE);
    put32(block + 16, 1);
    line2("own state booted again", request());
    putText("\n");
    head(16, SVC_REQ_POLL_COMMAND);
    line2("poll command", request());
    putText("\n");
    head(16, SVC_REQ_WATCHDOG_TICK);
    line2("watchdog tick", request());
    putText("\n");

    bootline("bootline");
    head(276 + SVC_BOOTLINE_ROOM, SVC_REQ_SET_BOOTLINE);
    putText32(block + 276, "com=0x3E8 rewritten=1");
    line2("set bootline", request());
    putText("\n");
    bootline("bootline now");

    partitions();
    const char* event = findWord(line, "event=");
    if (event != 0) {
        signalEvent(event);
        controlPeer();
    }
    putText("QVCTRL done\n");
}
