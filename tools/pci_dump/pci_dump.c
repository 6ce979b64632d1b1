/* Walks PCI through the ports 0xCF8/0xCFC and prints every function's
 * configuration space (the 4 KB of the ECAM window for an Express function)
 * and the size mask each BAR answers to a write of all ones, on COM1; then
 * ends QEMU through isa-debug-exit. Paging is off, so the ECAM window is
 * reached at its physical address. */
typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;

#define ECAM_BASE 0xB0000000u

static inline void out8(u16 port, u8 v) { __asm__ volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
static inline u8 in8(u16 port) {
    u8 v;
    __asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline void out32(u16 port, u32 v) { __asm__ volatile("outl %0, %1" : : "a"(v), "Nd"(port)); }
static inline u32 in32(u16 port) {
    u32 v;
    __asm__ volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

static void putc_(char c) {
    while ((in8(0x3FD) & 0x20) == 0) {
    }
    out8(0x3F8, (u8)c);
}
static void puts_(const char* s) {
    while (*s) putc_(*s++);
}
static void hex(u32 v, int digits) {
    for (int i = digits - 1; i >= 0; --i) putc_("0123456789abcdef"[(v >> (4 * i)) & 0xF]);
}

static u32 address(u32 bus, u32 dev, u32 fn, u32 reg) {
    return 0x80000000u | bus << 16 | dev << 11 | fn << 8 | (reg & 0xFC);
}
static u32 cfgRead(u32 bus, u32 dev, u32 fn, u32 reg) {
    out32(0xCF8, address(bus, dev, fn, reg));
    return in32(0xCFC);
}
static void cfgWrite(u32 bus, u32 dev, u32 fn, u32 reg, u32 v) {
    out32(0xCF8, address(bus, dev, fn, reg));
    out32(0xCFC, v);
}
static u8 ecamRead8(u32 bus, u32 dev, u32 fn, u32 reg) {
    return *(volatile u8*)(ECAM_BASE + (bus << 20 | dev << 15 | fn << 12 | reg));
}

// An Express function: the PCI Express capability (id 0x10) in the list.
static int isExpress(u32 bus, u32 dev, u32 fn) {
    if ((cfgRead(bus, dev, fn, 0x04) & 0x00100000u) == 0) return 0;
    u32 at = cfgRead(bus, dev, fn, 0x34) & 0xFC;
    for (int n = 0; at != 0 && n < 48; ++n) {
        u32 head = cfgRead(bus, dev, fn, at);
        if ((head & 0xFF) == 0x10) return 1;
        at = (head >> 8) & 0xFC;
    }
    return 0;
}

static void dumpFunction(u32 bus, u32 dev, u32 fn) {
    u32 header = (cfgRead(bus, dev, fn, 0x0C) >> 16) & 0x7F;
    u32 bars = header == 0 ? 6 : header == 1 ? 2 : 0;
    u32 length = isExpress(bus, dev, fn) ? 4096 : 256;
    puts_("function ");
    hex(bus, 2);
    putc_(':');
    hex(dev, 2);
    putc_('.');
    hex(fn, 1);
    puts_(" length ");
    hex(length, 4);
    puts_("\r\n");
    // The space before probing, so the dump holds the firmware's addresses.
    for (u32 row = 0; row < length; row += 16) {
        puts_("cfg ");
        hex(row, 3);
        putc_(':');
        for (u32 i = 0; i < 16; ++i) {
            putc_(' ');
            u8 b = row + i < 256 ? (u8)(cfgRead(bus, dev, fn, row + i) >> (8 * ((row + i) & 3)))
                                 : ecamRead8(bus, dev, fn, row + i);
            hex(b, 2);
        }
        puts_("\r\n");
    }
    // Decoding off while a BAR holds all ones, so nothing answers there.
    u32 command = cfgRead(bus, dev, fn, 0x04) & 0xFFFF;
    cfgWrite(bus, dev, fn, 0x04, command & ~3u);
    for (u32 i = 0; i < bars; ++i) {
        u32 reg = 0x10 + 4 * i;
        u32 old = cfgRead(bus, dev, fn, reg);
        cfgWrite(bus, dev, fn, reg, 0xFFFFFFFFu);
        u32 mask = cfgRead(bus, dev, fn, reg);
        cfgWrite(bus, dev, fn, reg, old);
        puts_("bar ");
        hex(i, 1);
        putc_(' ');
        hex(mask, 8);
        puts_("\r\n");
    }
    cfgWrite(bus, dev, fn, 0x04, command);
    puts_("end\r\n");
}

void dumpMain(void) {
    out8(0x3F9, 0);
    out8(0x3FB, 0x80);
    out8(0x3F8, 1);
    out8(0x3F9, 0);
    out8(0x3FB, 0x03);
    puts_("pci-dump start\r\n");
    for (u32 bus = 0; bus < 256; ++bus)
        for (u32 dev = 0; dev < 32; ++dev)
            for (u32 fn = 0; fn < 8; ++fn) {
                u32 id = cfgRead(bus, dev, fn, 0);
                if ((id & 0xFFFF) == 0xFFFF) {
                    if (fn == 0) break;
                    continue;
                }
                dumpFunction(bus, dev, fn);
                if (fn == 0 && (cfgRead(bus, dev, fn, 0x0C) & 0x00800000u) == 0) break;
            }
    puts_("pci-dump done\r\n");
    out8(0xF4, 0);
}
