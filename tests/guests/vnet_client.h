/*
 * A small client of the virtual network function (0xFFFC:0x564F) for test
 * guests of either width: PCI configuration mechanism 1, the port's
 * transmit and receive areas in the guest's own memory, a broadcast or
 * unicast frame that carries a text, and a receive that polls the port's
 * receive status (the hypervisor sets it when the port's notification IPI
 * arrives), so the guest may keep its interrupts off. Include guest_io.h
 * first; one guest source includes it, so everything is static.
 */
#pragma once

#define VNET_PCI_ADDRESS 0xCF8
#define VNET_PCI_DATA 0xCFC
#define EMU_PCI_VENDOR 0xFFFCu
#define VNET_DEVICE 0x564Fu

/* Configuration dwords of the function. */
#define VNET_REG_VERSION 0x40
#define VNET_REG_TRANSMIT 0x48
#define VNET_REG_STATUS 0x4C
#define VNET_REG_RECEIVE 0x54
#define VNET_REG_MAC_LOW 0x58
#define VNET_REG_MAC_HIGH 0x5C
#define VNET_REG_MASK 0x6C
#define VNET_REG_TX_AREA 0x70
#define VNET_REG_RX_AREA 0x78

#define VNET_TX_AREA_SIZE 1544 /* u32 length, then the frame */
#define VNET_RX_AREA_SIZE 1540 /* u32 status, u16 length, then the frame */
#define VNET_TX_FRAME_AT 4
#define VNET_RX_FRAME_AT 8
#define VNET_TEXT_AT 14 /* behind the two MACs and the frame type */
#define VNET_FRAME_TYPE_HIGH 0x88
#define VNET_FRAME_TYPE_LOW 0xB5
/* Transmit results: another port took the unicast (0), broadcast (2) or
   multicast (4) frame; odd ones tell that no port took it, negative ones
   that a ring was full or the frame too long. */
#define VNET_BROADCAST_DELIVERED 2

/* The hypervisor reads and writes guest memory during these accesses. */
static inline void vnetOutl(u16 port, u32 value) {
    __asm__ volatile("outl %0, %1" : : "a"(value), "Nd"(port) : "memory");
}
static inline u32 vnetInl(u16 port) {
    u32 v;
    __asm__ volatile("inl %1, %0" : "=a"(v) : "Nd"(port) : "memory");
    return v;
}

static u32 pciRead(u32 bdf, u32 offset) {
    vnetOutl(VNET_PCI_ADDRESS, 0x80000000u | bdf << 8 | (offset & 0xFC));
    return vnetInl(VNET_PCI_DATA);
}
static void pciWrite(u32 bdf, u32 offset, u32 value) {
    vnetOutl(VNET_PCI_ADDRESS, 0x80000000u | bdf << 8 | (offset & 0xFC));
    vnetOutl(VNET_PCI_DATA, value);
}

/* bus << 8 | device << 3 | function of the first function with that ID on
   bus 0, or -1. */
static int pciFind(u32 vendor, u32 device) {
    for (u32 slot = 0; slot < 32; ++slot) {
        for (u32 fn = 0; fn < 8; ++fn) {
            const u32 bdf = slot << 3 | fn;
            const u32 id = pciRead(bdf, 0);
            if ((id & 0xFFFF) == 0xFFFF) {
                if (fn == 0) break;
                continue;
            }
            if (id == (device << 16 | vendor)) return (int)bdf;
            if (fn == 0 && (pciRead(bdf, 0x0C) & 0x00800000u) == 0) break;
        }
    }
    return -1;
}

/* About `cycles` TSC ticks; the guests know no clock rate. */
static void vnetPause(u64 cycles) {
    const u64 start = rdtsc();
    while (rdtsc() - start < cycles) __asm__ volatile("pause");
}

struct vnet_port {
    u32 bdf;
    u8 mac[6];
    u8 tx[VNET_TX_AREA_SIZE] __attribute__((aligned(8)));
    u8 rx[VNET_RX_AREA_SIZE] __attribute__((aligned(8)));
};

static u32 vnetAddress(const void* p) { return (u32)(__UINTPTR_TYPE__)p; }

static void vnetPutMac(const u8* m) {
    for (u32 i = 0; i < 6; ++i) {
        if (i != 0) putText(":");
        putHex(m[i], 2);
    }
}

/* Finds the function, reads the port's MAC, names the areas and masks the
   function's interrupt. Prints "<tag> vnet function at B:D.F mac M";
   0 when the port is ready. The areas must lie below 4 GB. */
static int vnetOpen(struct vnet_port* port, const char* tag) {
    const int bdf = pciFind(EMU_PCI_VENDOR, VNET_DEVICE);
    putText(tag);
    if (bdf < 0) {
        putText(" vnet no network function\n");
        return 1;
    }
    port->bdf = (u32)bdf;
    const u32 low = pciRead(port->bdf, VNET_REG_MAC_LOW), high = pciRead(port->bdf, VNET_REG_MAC_HIGH);
    for (u32 i = 0; i < 4; ++i) port->mac[i] = (u8)(low >> (8 * i));
    port->mac[4] = (u8)high;
    port->mac[5] = (u8)(high >> 8);
    putText(" vnet function 0:");
    putDec((port->bdf >> 3) & 31);
    putText(".");
    putDec(port->bdf & 7);
    putText(" version ");
    putDec(pciRead(port->bdf, VNET_REG_VERSION));
    putText(" mac ");
    vnetPutMac(port->mac);
    putText("\n");
    pciWrite(port->bdf, VNET_REG_TX_AREA, vnetAddress(port->tx));
    pciWrite(port->bdf, VNET_REG_RX_AREA, vnetAddress(port->rx));
    pciWrite(port->bdf, VNET_REG_MASK, 0);
    return 0;
}

/* A 60-byte frame from the own MAC to `to` that carries `text` (at most
   40 bytes); the transmit register's result. */
static u32 vnetSend(struct vnet_port* port, const u8* to, const char* text) {
    volatile u8* tx = port->tx;
    for (u32 i = 0; i < VNET_TX_AREA_SIZE; ++i) tx[i] = 0;
    for (u32 i = 0; i < 6; ++i) {
        tx[VNET_TX_FRAME_AT + i] = to[i];
        tx[VNET_TX_FRAME_AT + 6 + i] = port->mac[i];
    }
    tx[VNET_TX_FRAME_AT + 12] = VNET_FRAME_TYPE_HIGH;
    tx[VNET_TX_FRAME_AT + 13] = VNET_FRAME_TYPE_LOW;
    for (u32 i = 0; i < 40 && text[i] != 0; ++i) tx[VNET_TX_FRAME_AT + VNET_TEXT_AT + i] = (u8)text[i];
    tx[0] = 60;
    pciWrite(port->bdf, VNET_REG_TRANSMIT, 1);
    return pciRead(port->bdf, VNET_REG_TRANSMIT);
}

static int vnetTaken(u32 result) { return result <= 4 && (result & 1) == 0; }

/* Sends until another port takes the frame (its OS may still be starting);
   the last result. */
static u32 vnetSendUntilTaken(struct vnet_port* port, const u8* to, const char* text, u32 tries) {
    u32 result = 1;
    for (u32 i = 0; i < tries && !vnetTaken(result); ++i) {
        if (i != 0) vnetPause(20000000);
        result = vnetSend(port, to, text);
    }
    return result;
}

/* Polls the receive status until a frame is pending, then takes it into the
   receive area and acknowledges the status. A frame queued before the
   port's notification was enabled raised none, so the first poll takes
   from the ring whatever the status says. Answers the frame's length, 0
   when nothing came within `polls` polls; *notified tells whether the
   status showed the notification. */
static u32 vnetReceive(struct vnet_port* port, u32 polls, int* notified) {
    for (u32 i = 0; i < polls; ++i) {
        if (i != 0) vnetPause(20000000);
        const u32 status = pciRead(port->bdf, VNET_REG_STATUS);
        if (status != 1 && i != 0) continue;
        pciWrite(port->bdf, VNET_REG_RECEIVE, 1);
        if (status == 1) pciWrite(port->bdf, VNET_REG_STATUS, 1);
        const u32 length = port->rx[4] | (u32)port->rx[5] << 8;
        if (length == 0) continue;
        port->rx[VNET_RX_AREA_SIZE - 1] = 0;
        *notified = status == 1;
        return length;
    }
    return 0;
}

/* "<tag> vnet received N bytes to M from M: 'text'" for the frame in the
   receive area. */
static void vnetPrintReceived(const struct vnet_port* port, const char* tag, u32 length) {
    const u8* frame = port->rx + VNET_RX_FRAME_AT;
    putText(tag);
    putText(" vnet received ");
    putDec(length);
    putText(" bytes to ");
    vnetPutMac(frame);
    putText(" from ");
    vnetPutMac(frame + 6);
    putText(": '");
    putText((const char*)frame + VNET_TEXT_AT);
    putText("'\n");
}
