/*
 * The 32-bit part of the pair test guest (type 6), for a virtualized OS that
 * runs beside another one. It opens a port of the virtual network,
 * broadcasts a greeting until another port takes it and waits for the
 * answer; then it beats on and asks the hypervisor, through its
 * service-call function, for the status of the OS named by `peer=` on its
 * command line, and prints when that OS is reported stopped and that it
 * still runs afterwards. With `boot-peer` it then has the hypervisor boot
 * the stopped OS again and does it all once more; with `halt-peer` it boots
 * it once more and has the hypervisor halt it while it waits for a frame.
 * It prints through its serial port (`com=`, else COM2); every line starts
 * with "QVPAIR".
 */
#include "guest_io.h"
#include "vnet_client.h"

#include "../../images/ctrlmod/ctrlmod_abi.h"

#define DEVICE_SVC 0x5156u
#define SVC_REQUEST 0x10
#define STATUS_BLOCK 276
#define BOOT_BLOCK 276
#define HALT_BLOCK 272
#define STATUS_AT 272
#define OS_RUNNING 1
#define OS_STOPPED 5
#define BEATS 3000
#define BEATS_AFTER_STOP 3

void pairGuestMain(u32 e820, u32 e820Count, u32 cmdline);

static const u8 everyone[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
static u8 block[STATUS_BLOCK] __attribute__((aligned(8)));
static struct vnet_port net;
static u16 svcBar;

static u32 get32(const u8* at) { return *(const volatile u32*)at; }
static void put32(u8* at, u32 v) { *(volatile u32*)at = v; }

static int openService(void) {
    const int bdf = pciFind(EMU_PCI_VENDOR, DEVICE_SVC);
    if (bdf < 0) return 1;
    svcBar = (u16)(pciRead((u32)bdf, 0x10) & 0xFFFC);
    pciWrite((u32)bdf, 0x04, pciRead((u32)bdf, 0x04) | 1);
    return 0;
}

/* A request block of `size` bytes that names an OS (blanks in the name are
   written as '_' on the command line). */
static void nameBlock(u32 size, u32 code, const char* name) {
    for (u32 i = 0; i < STATUS_BLOCK; ++i) block[i] = 0;
    put32(block, size);
    put32(block + 4, code);
    for (u32 n = 0; name[n] != 0 && name[n] != ' ' && n < SVC_NAME_SIZE - 1; ++n)
        block[16 + n] = (u8)(name[n] == '_' ? ' ' : name[n]);
}

/* The status the hypervisor records for the OS named `name` (ended by a
   blank or the line's end), or 0xFFFFFFFF when the request fails. The
   request runs before the port write completes. */
static u32 statusOf(const char* name) {
    nameBlock(STATUS_BLOCK, SVC_REQ_OS_STATUS, name);
    vnetOutl(svcBar + SVC_REQUEST, vnetAddress(block));
    return get32(block + 8) == 0 ? get32(block + STATUS_AT) : 0xFFFFFFFFu;
}

/* A request about the OS named `name` (runtime 0 for a boot); its result. */
static u32 command(u32 size, u32 code, const char* name) {
    nameBlock(size, code, name);
    vnetOutl(svcBar + SVC_REQUEST, vnetAddress(block));
    return get32(block + 8);
}

static void bootPeer(const char* peer) {
    putText("QVPAIR boot of the peer result ");
    putDec(command(BOOT_BLOCK, SVC_REQ_OS_BOOT, peer));
    putText("\n");
}

/* Boots the peer, waits until it runs and a while more (it then waits for
   a frame that never comes), and has it halted. */
static void haltPeer(const char* peer) {
    bootPeer(peer);
    u32 status = 0;
    for (u32 beat = 0; beat < BEATS && status != OS_RUNNING; ++beat) {
        vnetPause(20000000);
        status = statusOf(peer);
    }
    putText("QVPAIR peer status before the halt ");
    putDec(status);
    putText("\n");
    vnetPause(2000000000ull);
    putText("QVPAIR halt of the peer result ");
    putDec(command(HALT_BLOCK, SVC_REQ_OS_HALT, peer));
    putText("\n");
}

static void exchange(void) {
    const u32 sent = vnetSendUntilTaken(&net, everyone, "hello from PAIR A", 2000);
    putText("QVPAIR vnet broadcast result ");
    putDec(sent);
    putText("\n");
    if (sent != VNET_BROADCAST_DELIVERED) return;
    /* The answer comes after the port's notification was enabled: it is
       seen through the receive status. */
    int notified = 0;
    const u32 length = vnetReceive(&net, 2000, &notified);
    if (length == 0) {
        putText("QVPAIR vnet no answer, status ");
        putDec(pciRead(net.bdf, VNET_REG_STATUS));
        pciWrite(net.bdf, VNET_REG_RECEIVE, 1);
        putText(", ring holds ");
        putDec(net.rx[4] | (u32)net.rx[5] << 8);
        putText(" bytes, notify ");
        putHex(pciRead(net.bdf, 0x90), 8);
        putText("\n");
        return;
    }
    putText(notified ? "QVPAIR vnet receive status 1\n" : "QVPAIR vnet answer found without a notification\n");
    vnetPrintReceived(&net, "QVPAIR", length);
}

/* Beats until the peer is reported stopped, then a few beats more. */
static void watch(const char* peer) {
    u32 last = 0xFFFFFFFEu, after = 0;
    for (u32 beat = 1; beat <= BEATS && after < BEATS_AFTER_STOP; ++beat) {
        vnetPause(20000000);
        const u32 status = statusOf(peer);
        if (status != last) {
            putText("QVPAIR beat ");
            putDec(beat);
            putText(": peer status ");
            putDec(status);
            putText("\n");
            last = status;
        }
        if (status != OS_STOPPED) continue;
        if (after == 0) {
            /* A stopped OS keeps no port: nobody takes the broadcast. */
            putText("QVPAIR peer stopped\n");
            putText("QVPAIR vnet broadcast after the stop result ");
            putDec(vnetSend(&net, everyone, "hello again from PAIR A"));
            putText("\n");
        }
        ++after;
        putText("QVPAIR still running after the peer stopped: beat ");
        putDec(after);
        putText("\n");
    }
}

void pairGuestMain(u32 e820, u32 e820Count, u32 cmdline) {
    (void)e820;
    (void)e820Count;
    const char* line = (const char*)(__UINTPTR_TYPE__)cmdline;
    com = 0x2F8;
    u32 port = 0;
    if (hexValue(findWord(line, "com="), &port)) com = (u16)port;
    serialInit();
    putText("QVPAIR start\n");
    const char* peer = findWord(line, "peer=");
    if (openService() != 0 || peer == 0) {
        putText("QVPAIR no service-call function or no peer\n");
        return;
    }
    if (vnetOpen(&net, "QVPAIR") != 0) return;
    exchange();
    watch(peer);
    if (findWord(line, "boot-peer") != 0) {
        bootPeer(peer);
        exchange();
        watch(peer);
    }
    if (findWord(line, "halt-peer") != 0) {
        haltPeer(peer);
        watch(peer);
    }
    putText("QVPAIR done\n");
}
