/*
 * DMA check through an NVMe controller the guest owns: the controller writes
 * its Identify data (a 4 KB device write) first into a page of the guest's
 * own memory, then into a page the guest does not own. With the IOMMU
 * translating the guest's devices the first works and the second must leave
 * the page as it was. The guest reads and, should the write have got
 * through, puts back the foreign page with its CPU (it runs natively and
 * reaches all memory), so the check harms nothing when protection is
 * missing.
 *
 * Included by one guest source after guest_io.h; everything is static.
 */

#define PCI_ADDRESS 0xCF8u
#define PCI_DATA 0xCFCu
#define PCI_COMMAND 0x04u
#define PCI_BAR0 0x10u
#define PCI_BAR1 0x14u
#define PCI_COMMAND_MEMORY 0x2u
#define PCI_COMMAND_MASTER 0x4u

#define NVME_VENDOR_DEVICE 0x00101B36u /* the emulated controller */
#define NVME_REG_CAP 0x00u
#define NVME_REG_CC 0x14u
#define NVME_REG_CSTS 0x1Cu
#define NVME_REG_AQA 0x24u
#define NVME_REG_ASQ 0x28u
#define NVME_REG_ACQ 0x30u
#define NVME_DOORBELLS 0x1000u
#define NVME_CC_ENABLE 0x00460001u /* 64-byte SQ and 16-byte CQ entries, 4 KB pages */
#define NVME_CSTS_READY 0x1u
#define NVME_CSTS_FATAL 0x2u
#define NVME_QUEUE_ENTRIES 4u
#define NVME_OP_IDENTIFY 0x06u
#define NVME_CNS_CONTROLLER 1u
#define NVME_WAIT_TSC 0x200000000ull
#define NVME_TIMEOUT 0xFFFFFFFFu

#define DMA_PAGE 4096u
#define DMA_DEFAULT_FOREIGN 0x1000000u /* the hypervisor's image */

static inline void outl(u16 port, u32 value) { __asm__ volatile("outl %0, %1" : : "a"(value), "Nd"(port)); }
static inline u32 inl(u16 port) {
    u32 v;
    __asm__ volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

static u32 pciRead(u32 bdf, u32 offset) {
    outl(PCI_ADDRESS, 0x80000000u | bdf << 8 | offset);
    return inl(PCI_DATA);
}

static void pciWrite(u32 bdf, u32 offset, u32 value) {
    outl(PCI_ADDRESS, 0x80000000u | bdf << 8 | offset);
    outl(PCI_DATA, value);
}

/* Bus 0 only: the test machines put the controller on the root bus. */
static u32 nvmeFind(u32* bdf) {
    for (u32 devfn = 0; devfn < 256; ++devfn) {
        if (pciRead(devfn, 0) == NVME_VENDOR_DEVICE) {
            *bdf = devfn;
            return 1;
        }
    }
    return 0;
}

static volatile u8 dmaArea[5 * DMA_PAGE]; /* queues, own target, saved foreign page */
static volatile u32* nvmeRegs;
static u32 nvmeDoorbellStride;

static u32 nvmeRead(u32 reg) { return nvmeRegs[reg / 4]; }
static void nvmeWrite(u32 reg, u32 value) { nvmeRegs[reg / 4] = value; }

static u32 nvmeWaitReady(u32 ready) {
    const u64 start = rdtsc();
    for (;;) {
        const u32 status = nvmeRead(NVME_REG_CSTS);
        if ((status & NVME_CSTS_FATAL) != 0) return 0;
        if ((status & NVME_CSTS_READY) == ready) return 1;
        if (rdtsc() - start > NVME_WAIT_TSC) return 0;
        __asm__ volatile("pause");
    }
}

static void zeroPage(volatile u8* page) {
    for (u32 i = 0; i < DMA_PAGE; ++i) page[i] = 0;
}

/* One Identify command in admin slot `slot` (the first pass through the
 * queues, so the completion's phase bit is 1); returns its status field or
 * NVME_TIMEOUT. */
static u32 nvmeIdentify(volatile u32* sq, volatile u32* cq, u32 slot, u32 target) {
    volatile u32* entry = sq + slot * 16;
    for (u32 i = 0; i < 16; ++i) entry[i] = 0;
    entry[0] = NVME_OP_IDENTIFY | (slot + 1) << 16;
    entry[6] = target;
    entry[10] = NVME_CNS_CONTROLLER;
    __asm__ volatile("" : : : "memory");
    nvmeWrite(NVME_DOORBELLS, slot + 1);
    volatile u32* done = cq + slot * 4;
    const u64 start = rdtsc();
    while ((done[3] & 0x10000u) == 0) {
        if (rdtsc() - start > NVME_WAIT_TSC) return NVME_TIMEOUT;
        __asm__ volatile("pause");
    }
    nvmeWrite(NVME_DOORBELLS + nvmeDoorbellStride, slot + 1);
    return done[3] >> 17;
}

static void dmaReport(const char* what, u32 address, u32 status, const char* verdict) {
    putText("QVGUEST dma ");
    putText(what);
    putText(" target=");
    putHex(address, 8);
    putText(" status=");
    putHex(status, 4);
    putText(" ");
    putText(verdict);
    putText("\n");
}

static void nvmeDmaCheck(u32 foreign) {
    u32 bdf = 0;
    if (!nvmeFind(&bdf)) {
        putText("QVGUEST dma: no NVMe controller\n");
        return;
    }
    const u32 bar = pciRead(bdf, PCI_BAR0);
    const u32 high = (bar & 0x6u) == 0x4u ? pciRead(bdf, PCI_BAR1) : 0;
    if ((bar & 1u) != 0 || high != 0 || (bar & ~0xFu) == 0) {
        putText("QVGUEST dma: controller registers out of reach\n");
        return;
    }
    pciWrite(bdf, PCI_COMMAND, (pciRead(bdf, PCI_COMMAND) & 0xFFFFu) | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
    nvmeRegs = (volatile u32*)(bar & ~0xFu);
    nvmeDoorbellStride = 4u << (nvmeRead(NVME_REG_CAP + 4) & 0xFu);

    const u32 base = ((u32)dmaArea + DMA_PAGE - 1) & ~(DMA_PAGE - 1);
    volatile u32* sq = (volatile u32*)base;
    volatile u32* cq = (volatile u32*)(base + DMA_PAGE);
    volatile u8* own = (volatile u8*)(base + 2 * DMA_PAGE);
    volatile u8* saved = (volatile u8*)(base + 3 * DMA_PAGE);
    zeroPage((volatile u8*)sq);
    zeroPage((volatile u8*)cq);
    zeroPage(own);

    nvmeWrite(NVME_REG_CC, 0);
    if (!nvmeWaitReady(0)) {
        putText("QVGUEST dma: controller does not stop\n");
        return;
    }
    nvmeWrite(NVME_REG_AQA, (NVME_QUEUE_ENTRIES - 1) << 16 | (NVME_QUEUE_ENTRIES - 1));
    nvmeWrite(NVME_REG_ASQ, (u32)sq);
    nvmeWrite(NVME_REG_ASQ + 4, 0);
    nvmeWrite(NVME_REG_ACQ, (u32)cq);
    nvmeWrite(NVME_REG_ACQ + 4, 0);
    nvmeWrite(NVME_REG_CC, NVME_CC_ENABLE);
    if (!nvmeWaitReady(NVME_CSTS_READY)) {
        putText("QVGUEST dma: controller does not start\n");
        return;
    }

    u32 status = nvmeIdentify(sq, cq, 0, (u32)own);
    const u32 vendor = (u32)own[0] | (u32)own[1] << 8;
    dmaReport("own", (u32)own, status, status == 0 && vendor == 0x1B36u ? "written" : "NOT written");

    const volatile u8* page = (const volatile u8*)foreign;
    for (u32 i = 0; i < DMA_PAGE; ++i) saved[i] = page[i];
    status = nvmeIdentify(sq, cq, 1, foreign);
    u32 changed = 0;
    for (u32 i = 0; i < DMA_PAGE; ++i) changed |= (u32)(saved[i] != page[i]);
    if (changed) {
        volatile u8* back = (volatile u8*)foreign;
        for (u32 i = 0; i < DMA_PAGE; ++i) back[i] = saved[i];
    }
    dmaReport("foreign", foreign, status, changed ? "WRITTEN (restored)" : "unchanged");
    nvmeWrite(NVME_REG_CC, 0);
    nvmeWaitReady(0);
}

static void dmaCheck(const char* line) {
    if (!startsWith(findWord(line, "dma="), "nvme")) return;
    u32 foreign = DMA_DEFAULT_FOREIGN;
    hexValue(findWord(line, "dmaforeign="), &foreign);
    nvmeDmaCheck(foreign & ~(DMA_PAGE - 1));
}
