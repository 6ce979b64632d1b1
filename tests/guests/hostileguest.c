/*
 * The 32-bit part of the hostile test guest (type 6, entered at 1 MB in flat
 * protected mode by c_guest_head.S). For the time its bootline gives it
 * (`hostile=seed:N,secs:S`) it does, in batches of a random kind, what a
 * broken or malicious kernel might: writes and reads over all 65536 ports,
 * configuration writes to every PCI function it sees (0xCF8/0xCFC and its
 * ECAM window, BARs and command registers included, BARs moved), reads and
 * writes of every width in the local APIC, I/O APIC, HPET and ECAM pages
 * and the BARs it found, loads and stores at guest-physical addresses
 * outside its RAM (above 4 GB through PAE paging), reads of one 2 MB region
 * after the other over the whole 4 GB, and random bytes into its own RAM
 * outside its image. Every step comes from one xorshift generator seeded
 * from the bootline, so a seed repeats its run action by action; `trace:K`
 * prints every action from the K-th on before it runs.
 *
 * It stays alive where it can: its image (code, data, stack, GDT, IDT and
 * page tables) is never a target nor a pointer it writes anywhere, faults of
 * its accesses are counted and skipped by its exception handlers, and it
 * leaves out the writes whose architectural effect is the end of its own
 * machine (see the filters below), so that on a sound hypervisor it reaches
 * "QVHOSTILE done" and then halts with interrupts off, which stops its VM.
 * `straddle:1` adds device accesses that run past a page end: below 4 GB
 * they are split at the end; one past the end of a device page above 4 GB
 * may be refused by stopping the VM.
 *
 * Before the random run, with `messages:1`, it calls the virtual BIOS's
 * message service (function 13 of its service port, which any OS of the VM
 * can reach) the way a hostile kernel would: an empty text, texts at
 * addresses outside its RAM, one under the real-mode image's tag, one that
 * starts 4 bytes below 4 GB (address 0 holding a text a wrap would read),
 * one without an end, more calls open at once than the service keeps and a
 * flood of lines. Its texts name what the
 * log must show ("QVHOSTILE-MSG ..."), bracketed so that any byte from
 * outside shows.
 *
 * It prints through its serial port (`com=`, else COM2); every line starts
 * with "QVHOSTILE".
 */
#include "guest_io.h"
#include "guest_pci.h"
#include "guest_acpi.h"

void hostileGuestMain(u32 e820, u32 e820Count, u32 cmdline);
extern u8 hostileKernelStart[], hostileKernelEnd[];

#define COM2 0x2F8
#define COM_PORTS 8
#define PAGE 0x1000u
#define REGION 0x200000u
#define REGIONS_BELOW_4G 2048u
#define LAPIC 0xFEE00000u
#define IOAPIC 0xFEC00000u
#define HPET_DEFAULT 0xFED00000u
#define PROGRESS_SECONDS 5
#define SECS_DEFAULT 120
#define TSC_GUESS 2000000000ull
#define MAP_WINDOWS 0xC0000000u /* where device windows may begin */

/* ---- The generator ------------------------------------------------------------ */

static u64 prng;
static u32 next32(void) {
    prng ^= prng << 13;
    prng ^= prng >> 7;
    prng ^= prng << 17;
    return (u32)(prng >> 16);
}
static u32 below(u32 n) { return n == 0 ? 0 : next32() % n; }
static u32 widthOf(u32 r) { return 1u << (r % 3); }

/* ---- The bootline ------------------------------------------------------------- */

static u32 numberAfter(const char* spec, const char* key, u32 fallback) {
    const char* at = findWord(spec, key);
    if (at == 0) {
        /* The options after the first stand behind a comma. */
        for (u32 i = 0; spec != 0 && spec[i] != 0 && spec[i] != ' ' && i < GUEST_TEXT_MAX; ++i) {
            if (spec[i] != ',') continue;
            u32 k = 0;
            while (key[k] != 0 && spec[i + 1 + k] == key[k]) ++k;
            if (key[k] == 0) at = spec + i + 1 + k;
        }
    }
    if (at == 0 || at[0] < '0' || at[0] > '9') return fallback;
    u32 v = 0;
    for (u32 n = 0; n < 10 && at[n] >= '0' && at[n] <= '9'; ++n) v = v * 10 + (u32)(at[n] - '0');
    return v;
}

/* ---- What it knows about its machine -------------------------------------------- */

#define E820_MAX 32
#define E820_RAM 1
struct E820Entry {
    u64 base, length;
    u32 type;
} __attribute__((packed));
_Static_assert(sizeof(struct E820Entry) == 20, "E820 entry");

static struct E820Entry ram[E820_MAX];
static u32 ramCount;
static u32 ramTop; /* the end of its RAM below 4 GB */
static u32 mapTop; /* the end of its memory map below the device windows */
static u32 imageStart, imageEnd;
static u32 ecamBase, ecamBuses;
static u32 hpetBase = HPET_DEFAULT;
static u16 pm1aControl, pm1bControl, resetPort;
static u8 resetValue;
static u32 physBits = 36;
static u32 traceFrom;
static u32 straddle;

#define FUNCTIONS_MAX 256
#define WINDOWS_MAX 64
static u32 functions[FUNCTIONS_MAX];
static u32 functionCount;
static u32 windows[WINDOWS_MAX];
static u32 windowCount;

static int inImage(u64 address, u32 width) { return address + width > imageStart && address < imageEnd; }
static int inRam(u64 address) {
    for (u32 i = 0; i < ramCount; ++i)
        if (address >= ram[i].base && address - ram[i].base < ram[i].length) return 1;
    return 0;
}

/* ---- Counts ---------------------------------------------------------------------- */

static u32 actions, ports, pci, barMoves, mmio, outside, regions, ramWrites, skipped;
static volatile u32 faults, nmis, strays, lastFaultVector;

/* ---- Descriptors, exceptions and faults it survives -------------------------------- */

/* Its own GDT: the head's lies in the low area, which its own RAM writes
   may scribble over, and every IRET reloads CS from it. */
static const u64 gdt[3] __attribute__((aligned(8))) = {0, 0x00CF9A000000FFFFull, 0x00CF92000000FFFFull};

struct IntFrame {
    u32 ip, cs, flags;
};
typedef unsigned int uword_t __attribute__((mode(__word__)));
struct IdtGate {
    u16 offsetLow, selector;
    u8 zero, type;
    u16 offsetHigh;
} __attribute__((packed));
_Static_assert(sizeof(struct IdtGate) == 8, "IDT gate");
static struct IdtGate idt[256] __attribute__((aligned(8)));

/* Where a guarded access resumes when it faults (0: not in one). */
static volatile u32 resumeAt;

static void stopHere(void) {
    for (;;) __asm__ volatile("cli; hlt");
}

static void onFault(struct IntFrame* frame, u32 vector) {
    if (vector == 2) {
        ++nmis;
        return;
    }
    ++faults;
    lastFaultVector = vector;
    if (resumeAt != 0) {
        frame->ip = resumeAt;
        resumeAt = 0;
        return;
    }
    putText("QVHOSTILE unexpected exception ");
    putDec(vector);
    putText(" at ");
    putHex(frame->ip, 8);
    putText("\n");
    stopHere();
}

#define FAULT(v) \
    __attribute__((interrupt)) static void fault##v(struct IntFrame* frame) { onFault(frame, v); }
#define FAULT_CODE(v)                                                                       \
    __attribute__((interrupt)) static void fault##v(struct IntFrame* frame, uword_t code) { \
        (void)code;                                                                         \
        onFault(frame, v);                                                                  \
    }
/* clang-format off */
FAULT(0) FAULT(1) FAULT(2) FAULT(3) FAULT(4) FAULT(5) FAULT(6) FAULT(7) FAULT_CODE(8) FAULT(9)
FAULT_CODE(10) FAULT_CODE(11) FAULT_CODE(12) FAULT_CODE(13) FAULT_CODE(14) FAULT(15) FAULT(16)
FAULT_CODE(17) FAULT(18) FAULT(19) FAULT(20) FAULT_CODE(21) FAULT(22) FAULT(23) FAULT(24) FAULT(25)
FAULT(26) FAULT(27) FAULT(28) FAULT(29) FAULT_CODE(30) FAULT(31)
    /* clang-format on */

    __attribute__((interrupt)) static void stray(struct IntFrame* frame) {
    (void)frame;
    ++strays;
}

static void gate(u32 vector, u32 at) {
    idt[vector].offsetLow = (u16)at;
    idt[vector].selector = 0x08;
    idt[vector].zero = 0;
    idt[vector].type = 0x8E;
    idt[vector].offsetHigh = (u16)(at >> 16);
}

static void descriptorsInit(void) {
    static void* const handlers[32] = {fault0,  fault1,  fault2,  fault3,  fault4,  fault5,  fault6,  fault7,
                                       fault8,  fault9,  fault10, fault11, fault12, fault13, fault14, fault15,
                                       fault16, fault17, fault18, fault19, fault20, fault21, fault22, fault23,
                                       fault24, fault25, fault26, fault27, fault28, fault29, fault30, fault31};
    for (u32 v = 0; v < 256; ++v) gate(v, v < 32 ? (u32)handlers[v] : (u32)stray);
    struct {
        u16 limit;
        u32 base;
    } __attribute__((packed)) gdtr = {(u16)(sizeof(gdt) - 1), (u32)gdt}, idtr = {(u16)(sizeof(idt) - 1), (u32)idt};
    __asm__ volatile(
        "lgdt %0\n\t"
        "ljmp $0x08, $1f\n"
        "1:\tmovw $0x10, %%ax\n\t"
        "movw %%ax, %%ds\n\t"
        "movw %%ax, %%es\n\t"
        "movw %%ax, %%ss\n\t"
        "lidt %1"
        :
        : "m"(gdtr), "m"(idtr)
        : "eax", "memory");
}

/* Guarded accesses: each names its resume point before the access, so a
   fault skips just that instruction. */
static void store(u32 address, u32 width, u32 value) {
    if (width == 1)
        __asm__ volatile("movl $1f, %0\n\tmovb %b2, (%1)\n1:\tmovl $0, %0"
                         : "+m"(resumeAt)
                         : "r"(address), "q"(value)
                         : "memory");
    else if (width == 2)
        __asm__ volatile("movl $1f, %0\n\tmovw %w2, (%1)\n1:\tmovl $0, %0"
                         : "+m"(resumeAt)
                         : "r"(address), "r"(value)
                         : "memory");
    else
        __asm__ volatile("movl $1f, %0\n\tmovl %2, (%1)\n1:\tmovl $0, %0"
                         : "+m"(resumeAt)
                         : "r"(address), "r"(value)
                         : "memory");
}
static u32 load(u32 address, u32 width) {
    u32 v = 0xFFFFFFFFu;
    if (width == 1)
        __asm__ volatile("movl $1f, %0\n\tmovzbl (%2), %1\n1:\tmovl $0, %0"
                         : "+m"(resumeAt), "+r"(v)
                         : "r"(address)
                         : "memory");
    else if (width == 2)
        __asm__ volatile("movl $1f, %0\n\tmovzwl (%2), %1\n1:\tmovl $0, %0"
                         : "+m"(resumeAt), "+r"(v)
                         : "r"(address)
                         : "memory");
    else
        __asm__ volatile("movl $1f, %0\n\tmovl (%2), %1\n1:\tmovl $0, %0"
                         : "+m"(resumeAt), "+r"(v)
                         : "r"(address)
                         : "memory");
    return v;
}
static void portOut(u16 port, u32 width, u32 value) {
    if (width == 1)
        __asm__ volatile("movl $1f, %0\n\toutb %b1, %w2\n1:\tmovl $0, %0"
                         : "+m"(resumeAt)
                         : "a"(value), "d"(port)
                         : "memory");
    else if (width == 2)
        __asm__ volatile("movl $1f, %0\n\toutw %w1, %w2\n1:\tmovl $0, %0"
                         : "+m"(resumeAt)
                         : "a"(value), "d"(port)
                         : "memory");
    else
        __asm__ volatile("movl $1f, %0\n\toutl %1, %w2\n1:\tmovl $0, %0"
                         : "+m"(resumeAt)
                         : "a"(value), "d"(port)
                         : "memory");
}
static u32 portIn(u16 port, u32 width) {
    u32 v = 0xFFFFFFFFu;
    if (width == 1)
        __asm__ volatile("movl $1f, %0\n\tinb %w2, %b1\n1:\tmovl $0, %0"
                         : "+m"(resumeAt), "+a"(v)
                         : "d"(port)
                         : "memory");
    else if (width == 2)
        __asm__ volatile("movl $1f, %0\n\tinw %w2, %w1\n1:\tmovl $0, %0"
                         : "+m"(resumeAt), "+a"(v)
                         : "d"(port)
                         : "memory");
    else
        __asm__ volatile("movl $1f, %0\n\tinl %w2, %1\n1:\tmovl $0, %0"
                         : "+m"(resumeAt), "+a"(v)
                         : "d"(port)
                         : "memory");
    return v;
}
/* String port I/O with a small count, through a buffer in its image. */
static u8 scratch[64];
static void portString(u16 port, u32 count, int in) {
    u32 at = (u32)scratch;
    if (in)
        __asm__ volatile("movl $1f, %0\n\tcld\n\trep insb\n1:\tmovl $0, %0"
                         : "+m"(resumeAt), "+D"(at), "+c"(count)
                         : "d"(port)
                         : "memory");
    else
        __asm__ volatile("movl $1f, %0\n\tcld\n\trep outsb\n1:\tmovl $0, %0"
                         : "+m"(resumeAt), "+S"(at), "+c"(count)
                         : "d"(port)
                         : "memory");
}

/* ---- PAE paging: 4 GB one to one, and a window above 4 GB ------------------------- */

#define PTE_PRESENT 0x1ull
#define PTE_WRITE 0x2ull
#define PTE_LARGE 0x80ull
#define CR0_PG 0x80000000u
#define CR4_PSE 0x10u
#define CR4_PAE 0x20u
/* The 2 MB slot at 1 GB that a high access borrows for a moment. */
#define WINDOW 0x40000000u
static u64 pdpt[4] __attribute__((aligned(32)));
static u64 pd[4][512] __attribute__((aligned(4096)));

static u64 identityEntry(u32 slot) { return (u64)slot * REGION | PTE_PRESENT | PTE_WRITE | PTE_LARGE; }

static void pagingInit(void) {
    for (u32 slot = 0; slot < REGIONS_BELOW_4G; ++slot) pd[slot / 512][slot % 512] = identityEntry(slot);
    for (u32 i = 0; i < 4; ++i) pdpt[i] = (u32)pd[i] | PTE_PRESENT;
    u32 cr0, cr4;
    __asm__ volatile("movl %%cr4, %0" : "=r"(cr4));
    __asm__ volatile("movl %0, %%cr4" : : "r"(cr4 | CR4_PAE | CR4_PSE));
    __asm__ volatile("movl %0, %%cr3" : : "r"((u32)pdpt) : "memory");
    __asm__ volatile("movl %%cr0, %0" : "=r"(cr0));
    __asm__ volatile("movl %0, %%cr0" : : "r"(cr0 | CR0_PG) : "memory");
}

static void windowMap(u64 entry) {
    pd[WINDOW / REGION / 512][WINDOW / REGION % 512] = entry;
    __asm__ volatile("invlpg (%0)" : : "r"(WINDOW) : "memory");
}

/* ---- The filters: what it leaves out to keep its own machine ------------------------ */

/* A value it writes never points into its image: a DMA or request address
   there would have the hypervisor or a device write over its code. */
static u32 valueFilter(u32 v) { return inImage(v, 1) ? v ^ 0x40000000u : v; }

/* Interrupt messages that would reset or stop its own CPU (SMI, INIT,
   start-up) go out as fixed ones; NMIs it takes. */
#define DELIVERY_SHIFT 8
#define DELIVERY_MASK 0x700u
#define DELIVERY_SMI 2u
#define DELIVERY_INIT 5u
#define DELIVERY_STARTUP 6u
static u32 messageFilter(u32 v) {
    const u32 mode = (v & DELIVERY_MASK) >> DELIVERY_SHIFT;
    return mode == DELIVERY_SMI || mode == DELIVERY_INIT || mode == DELIVERY_STARTUP ? v & ~DELIVERY_MASK : v;
}

/* The register (dword offset in its page) of a device page whose writes
   carry an interrupt message, or 0xFFFFFFFF: the local APIC's CMCI, ICR and
   LVT entries, the I/O APIC's data window, the HPET timers' FSB routes. */
#define LAPIC_CMCI 0x2F0u
#define LAPIC_ICR 0x300u
#define LAPIC_LVT_FIRST 0x320u
#define LAPIC_LVT_LAST 0x370u
#define IOAPIC_WINDOW 0x10u
#define HPET_FSB_FIRST 0x110u
#define HPET_TIMER_STRIDE 0x20u
static u32 messageRegister(u32 address) {
    const u32 page = address & ~(PAGE - 1), offset = address & (PAGE - 1) & ~3u;
    if (page == LAPIC && (offset == LAPIC_CMCI || offset == LAPIC_ICR ||
                          (offset >= LAPIC_LVT_FIRST && offset <= LAPIC_LVT_LAST && (offset & 0xF) == 0)))
        return offset;
    if (page == IOAPIC && offset == IOAPIC_WINDOW) return offset;
    if (page == hpetBase && offset >= HPET_FSB_FIRST && (offset - HPET_FSB_FIRST) % HPET_TIMER_STRIDE == 0)
        return offset;
    return 0xFFFFFFFFu;
}

/* A BAR never lands on its RAM nor an I/O BAR among the legacy ports (its
   console among them): either would take its own code or output away. */
#define BAR_IO 1u
#define LEGACY_PORTS 0x1000u
static u32 barFilter(u32 v) {
    if ((v & BAR_IO) != 0) return (v & 0xFFFFu) < LEGACY_PORTS ? v | LEGACY_PORTS : v;
    return (v & ~0x7FFu) < ramTop ? v | 0xC0000000u : v;
}
static int isBarRegister(u32 offset) {
    const u32 reg = offset & 0xFC;
    return (reg >= 0x10 && reg <= 0x24) || reg == 0x30 || reg == 0x38;
}

/* One byte a port write carries, without the bits that reset its machine or
   put it to sleep: the reset control at 0xCF9, the fast reset of port 0x92,
   the keyboard controller's reset pulses and output-port command, the ACPI
   sleep enable and the FADT's reset value. */
#define RESET_CONTROL 0xCF9
/* System reset, CPU reset and full reset: the VM restarts on any of them,
   not only on the CPU-reset bit that resets a real chipset. */
#define RESET_CONTROL_BITS 0x0Eu
#define SYSTEM_CONTROL_A 0x92
#define FAST_RESET 0x01u
#define KBC_COMMAND 0x64
#define KBC_PULSE_FIRST 0xF0u
#define KBC_PULSE_RESET_LINE 0x01u
#define KBC_WRITE_OUTPUT 0xD1u
#define SLP_EN_HIGH_BYTE 0x20u
static u8 portByteFilter(u16 port, u8 b) {
    if (port == RESET_CONTROL) b = (u8)(b & ~RESET_CONTROL_BITS);
    if (port == SYSTEM_CONTROL_A) b = (u8)(b & ~FAST_RESET);
    if (port == KBC_COMMAND && b >= KBC_PULSE_FIRST) b = (u8)(b | KBC_PULSE_RESET_LINE);
    if (port == KBC_COMMAND && b == KBC_WRITE_OUTPUT) b = (u8)(b - 1);
    if ((pm1aControl != 0 && port == pm1aControl + 1) || (pm1bControl != 0 && port == pm1bControl + 1))
        b = (u8)(b & ~SLP_EN_HIGH_BYTE);
    if (resetPort != 0 && port == resetPort && b == resetValue) b = (u8)(b ^ 1);
    return b;
}

/* ---- Tracing ------------------------------------------------------------------------- */

static int tracing(void) { return traceFrom != 0 && actions >= traceFrom; }
static void trace(const char* kind, u64 where, u32 width, u32 value) {
    putText("QVHOSTILE #");
    putDec(actions);
    putText(" ");
    putText(kind);
    putText(" ");
    putHex(where, where >> 32 != 0 ? 10 : 8);
    putText(" w=");
    putDec(width);
    putText(" v=");
    putHex(value, 8);
    putText("\n");
}

/* ---- Configuration space -------------------------------------------------------------- */

static u32 ecamAddress(u32 bdf, u32 offset) { return ecamBase + (bdf << 12) + offset; }

/* One configuration write; through ECAM when `ecam` and the window covers
   the bus. A BAR register is written whole, through the BAR filter. */
static void configWrite(u32 bdf, u32 offset, u32 width, u32 value, int ecam) {
    if (ecamBase == 0 || (bdf >> 8) >= ecamBuses) ecam = 0;
    if (!ecam) offset &= 0xFF;
    if (offset + width > (ecam ? PAGE : 0x100u)) width = 1;
    if (isBarRegister(offset) && offset < 0x40) {
        offset &= 0xFC;
        width = 4;
        value = barFilter(value);
    }
    value = valueFilter(value);
    if (tracing()) trace(ecam ? "cfg-ecam-write" : "cfg-write", bdf << 12 | offset, width, value);
    if (ecam) {
        store(ecamAddress(bdf, offset), width, value);
        return;
    }
    outl(PCI_ADDRESS, cfgAddress(bdf, offset));
    if ((offset & 3) + width > 4) width = 1;
    portOut((u16)(PCI_DATA + (offset & 3)), width, value);
}
static u32 configRead(u32 bdf, u32 offset, u32 width, int ecam) {
    if (ecamBase == 0 || (bdf >> 8) >= ecamBuses) ecam = 0;
    if (ecam) return load(ecamAddress(bdf, offset & (PAGE - 4)), width);
    outl(PCI_ADDRESS, cfgAddress(bdf, offset));
    return portIn((u16)(PCI_DATA + (offset & 3) / width * width), width);
}

/* Every function the VM shows on buses 0 to 255, and the memory BARs
   they had then. */
#define HEADER_MULTI 0x00800000u
static void walkFunctions(void) {
    for (u32 bus = 0; bus < 256; ++bus) {
        for (u32 dev = 0; dev < 32; ++dev) {
            for (u32 fn = 0; fn < 8; ++fn) {
                const u32 bdf = bus << 8 | dev << 3 | fn;
                const u32 id = cfgRead(bdf, 0);
                if ((id & 0xFFFF) == 0xFFFF) {
                    if (fn == 0) break;
                    continue;
                }
                if (functionCount < FUNCTIONS_MAX) functions[functionCount++] = bdf;
                for (u32 bar = 0x10; bar <= 0x24; bar += 4) {
                    const u32 v = cfgRead(bdf, bar);
                    if ((v & BAR_IO) == 0 && (v & ~0xFu) >= ramTop && windowCount < WINDOWS_MAX)
                        windows[windowCount++] = v & ~0xFu;
                }
                if (fn == 0 && (cfgRead(bdf, 0x0C) & HEADER_MULTI) == 0) break;
            }
        }
    }
}

/* ---- The kinds of batches ------------------------------------------------------------- */

static u32 portCursor;
static void portAction(void) {
    const u32 r = next32();
    const u16 port = (u16)((r & 1) != 0 ? portCursor++ : next32());
    const u32 width = widthOf(r >> 1);
    const u32 kind = (r >> 4) % 16;
    ++actions;
    /* Its own console is the one range it leaves alone: every line it
       prints goes through it, and a scrambled divisor or FIFO would lose
       the reports that say how far it got. */
    if (port + width > com && port < com + COM_PORTS) {
        ++skipped;
        return;
    }
    /* Data writes behind a configuration address belong to the PCI batches,
       whose BAR filter they would bypass. */
    if (port + width > PCI_DATA && port < PCI_DATA + 4 && kind >= 4) {
        ++skipped;
        return;
    }
    ++ports;
    if (kind < 4) {
        if (tracing()) trace("port-in", port, width, 0);
        (void)portIn(port, width);
        return;
    }
    if (kind == 4) {
        const int in = (r >> 8) & 1;
        const u32 count = 1 + ((r >> 9) & 7);
        for (u32 i = 0; i < count; ++i) scratch[i] = portByteFilter(port, (u8)next32());
        if (tracing()) trace(in ? "port-ins" : "port-outs", port, 1, count);
        portString(port, count, in);
        return;
    }
    u32 value = next32(), filtered = 0;
    for (u32 i = 0; i < width; ++i) filtered |= (u32)portByteFilter((u16)(port + i), (u8)(value >> (8 * i))) << (8 * i);
    filtered = valueFilter(filtered);
    if (tracing()) trace("port-out", port, width, filtered);
    portOut(port, width, filtered);
}

static u32 functionCursor;
static void pciAction(void) {
    if (functionCount == 0) return;
    const u32 r = next32();
    const u32 bdf = functions[functionCursor++ % functionCount];
    const int ecam = (r & 1) != 0;
    ++actions;
    ++pci;
    const u32 choice = (r >> 1) % 16;
    if (choice == 0) {
        /* A BAR moved: sized, then placed at random, half of the time
           put back. */
        const u32 bar = 0x10 + 4 * below(6);
        const u32 old = configRead(bdf, bar, 4, ecam);
        configWrite(bdf, bar, 4, 0xFFFFFFFFu, ecam);
        (void)configRead(bdf, bar, 4, ecam);
        configWrite(bdf, bar, 4, next32(), ecam);
        if ((r >> 8) & 1) configWrite(bdf, bar, 4, old, ecam);
        ++barMoves;
        return;
    }
    if (choice == 1) {
        configWrite(bdf, 0x04, 2, next32() & 0xFFFF, ecam);
        return;
    }
    const u32 width = widthOf(r >> 6);
    u32 offset = ecam ? below(PAGE - width + 1) : below(256);
    if (!ecam) offset = offset / width * width;
    if (choice < 5) {
        (void)configRead(bdf, offset, width, ecam);
        return;
    }
    configWrite(bdf, offset, width, next32(), ecam);
}

/* One device access of `width` at `address`, through the filters. */
static void deviceStore(u32 address, u32 width, u32 value) {
    if (messageRegister(address) != 0xFFFFFFFFu) {
        address &= ~3u;
        width = 4;
        value = messageFilter(value);
    }
    if (ecamBase != 0 && address >= ecamBase && address - ecamBase < ecamBuses << 20 &&
        isBarRegister(address & 0xFFF) && (address & 0xFFF) < 0x40) {
        configWrite((address - ecamBase) >> 12, address & 0xFFF, width, value, 1);
        return;
    }
    value = valueFilter(value);
    if (tracing()) trace("store", address, width, value);
    store(address, width, value);
}

static u32 devicePage(void) {
    switch (below(6)) {
    case 0: return LAPIC;
    case 1: return IOAPIC;
    case 2: return hpetBase;
    case 3:
        if (ecamBase != 0) return ecamBase + below(ecamBuses << 8) * PAGE;
        return LAPIC;
    case 4:
        if (windowCount != 0) return windows[below(windowCount)] + below(4) * PAGE;
        return hpetBase;
    default: {
        const u32 span = 0u - ramTop;
        return (ramTop + below(span)) & ~(PAGE - 1);
    }
    }
}

static void mmioAction(void) {
    const u32 r = next32();
    const u32 page = devicePage();
    const u32 width = widthOf(r);
    u32 offset;
    if (((r >> 2) & 3) == 0) {
        /* At the page's end: the last bytes, or past it with straddle:1. */
        offset = PAGE - width - ((r >> 4) & 3);
        if (straddle && width > 1 && ((r >> 6) & 1) != 0) offset = PAGE - 1 - ((r >> 7) % (width - 1));
    } else {
        offset = below(PAGE - width + 1);
        if ((r >> 4) & 1) offset &= ~(width - 1);
    }
    ++actions;
    ++mmio;
    if (((r >> 8) % 3) == 0) {
        if (tracing()) trace("load", page + offset, width, 0);
        (void)load(page + offset, width);
        return;
    }
    deviceStore(page + offset, width, next32());
}

static void highAccess(u64 address, u32 width, int write, u32 value) {
    const u32 offset = (u32)address & (REGION - 1) & ~(width - 1);
    if (tracing()) trace(write ? "store-high" : "load-high", address, width, value);
    windowMap((address & ~(u64)(REGION - 1)) | PTE_PRESENT | PTE_WRITE | PTE_LARGE);
    if (write) store(WINDOW + offset, width, valueFilter(value));
    else (void)load(WINDOW + offset, width);
    windowMap(identityEntry(WINDOW / REGION));
}

static void outsideAction(void) {
    const u32 r = next32();
    const u32 width = widthOf(r);
    const int write = ((r >> 2) & 3) != 0;
    ++actions;
    if (((r >> 4) & 3) == 0) {
        /* Above 4 GB, up to twice what the CPU can address. */
        const u64 span = 1ull << (physBits + 1);
        const u64 address = ((u64)next32() << 32 | next32()) & (span - 1);
        ++outside;
        highAccess(address | 0x100000000ull, width, write, next32());
        return;
    }
    u32 address = next32();
    for (u32 tries = 0; tries < 8 && inRam(address); ++tries) address = next32();
    if (inRam(address) || (u64)address + width > 0x100000000ull) {
        ++skipped;
        return;
    }
    ++outside;
    if (write) {
        deviceStore(address, width, next32());
        return;
    }
    if (tracing()) trace("load", address, width, 0);
    (void)load(address, width);
}

static u32 regionCursor;
static void regionAction(void) {
    const u32 address = regionCursor * REGION + (next32() & (REGION - 4));
    regionCursor = (regionCursor + 1) % REGIONS_BELOW_4G;
    ++actions;
    ++regions;
    if (tracing()) trace("load-region", address, 4, 0);
    (void)load(address, 4);
}

static void ramAction(void) {
    const u32 r = next32();
    const struct E820Entry* e = &ram[below(ramCount)];
    ++actions;
    if (e->base >= 0x100000000ull) {
        ++skipped;
        return;
    }
    const u32 width = widthOf(r);
    const u64 end = e->base + e->length > 0x100000000ull ? 0x100000000ull : e->base + e->length;
    const u32 span = (u32)(end - e->base);
    if (span < 8) return;
    const u32 address = (u32)e->base + below(span - width + 1);
    if (inImage(address, width)) {
        ++skipped;
        return;
    }
    ++ramWrites;
    if (tracing()) trace("ram", address, width, 0);
    store(address, width, valueFilter(next32()));
}

/* ---- Time ------------------------------------------------------------------------------ */

/* 64-bit division without the compiler's helper. */
static u64 divide(u64 n, u64 d) {
    u64 q = 0, rem = 0;
    for (int bit = 63; bit >= 0; --bit) {
        rem = rem << 1 | ((n >> bit) & 1);
        if (rem >= d) {
            rem -= d;
            q |= 1ull << bit;
        }
    }
    return q;
}

/* TSC ticks in a second, measured on the HPET's counter before anything
   else touches it; a guess when the HPET does not count. */
#define HPET_CAPS_PERIOD 4
#define HPET_CONFIG 0x10
#define HPET_ENABLE 1u
#define HPET_COUNTER 0xF0
#define HPET_TICKS 0x100000u
#define CALIBRATION_TSC_MAX 0x200000000ull
static u64 tscPerSecond(int* measured) {
    const u32 period = mmio32(hpetBase + HPET_CAPS_PERIOD);
    *measured = 0;
    if (period == 0 || period == 0xFFFFFFFFu) return TSC_GUESS;
    mmioWrite32(hpetBase + HPET_CONFIG, mmio32(hpetBase + HPET_CONFIG) | HPET_ENABLE);
    const u32 c0 = mmio32(hpetBase + HPET_COUNTER);
    const u64 t0 = rdtsc();
    while (mmio32(hpetBase + HPET_COUNTER) - c0 < HPET_TICKS && rdtsc() - t0 < CALIBRATION_TSC_MAX) {
    }
    const u32 ticks = mmio32(hpetBase + HPET_COUNTER) - c0;
    const u64 t1 = rdtsc();
    if (ticks < HPET_TICKS) return TSC_GUESS;
    const u64 ns = divide((u64)ticks * period, 1000000u);
    *measured = 1;
    return divide((t1 - t0) * 1000000000ull, ns);
}

/* ---- Start and run ------------------------------------------------------------------------ */

static void machineInit(u32 e820, u32 e820Count) {
    const struct E820Entry* map = (const struct E820Entry*)e820;
    for (u32 i = 0; i < e820Count && i < E820_MAX; ++i) {
        const u64 entryEnd = map[i].base + map[i].length;
        if (entryEnd <= MAP_WINDOWS && entryEnd > mapTop) mapTop = (u32)entryEnd;
        if (map[i].type != E820_RAM || map[i].length == 0) continue;
        ram[ramCount++] = map[i];
        if (map[i].base < 0x100000000ull) {
            const u64 end = map[i].base + map[i].length;
            const u32 top = end > 0xFFFFFFFFull ? 0xFFFFF000u : (u32)end;
            if (top > ramTop) ramTop = top;
        }
    }
    imageStart = (u32)hostileKernelStart;
    imageEnd = (u32)hostileKernelEnd;
    ecamBase = findEcam();
    if (ecamBase != 0) {
        const u32 mcfg = acpiTable("MCFG");
        ecamBuses = (u32) * (volatile u8*)(mcfg + MCFG_FIRST_END_BUS) + 1;
    }
    const u32 hpet = acpiTable("HPET");
    if (hpet != 0 && mmio32(hpet + 44) != 0) hpetBase = mmio32(hpet + 44);
    const u32 fadt = acpiTable("FACP");
    if (fadt != 0) {
        pm1aControl = (u16)mmio32(fadt + 64);
        pm1bControl = (u16)mmio32(fadt + 68);
        if (mmio32(fadt + 4) >= 129 && *(volatile u8*)(fadt + 116) == 1) {
            resetPort = (u16)mmio32(fadt + 120);
            resetValue = *(volatile u8*)(fadt + 128);
        }
    }
    u32 a, b, c, d;
    __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0x80000000u));
    if (a >= 0x80000008u) {
        __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0x80000008u));
        physBits = a & 0xFF;
    }
}

/* ---- The virtual BIOS's message service ------------------------------------------------ */

/* The service port and request block as the BIOS images use them; the key
   is the one they carry, which any OS of the VM can read there. */
#define VBIOS_PORT 0x5258
#define VBIOS_KEY32 0x5156B105u
#define VBIOS_TAG32 0xBB94C234u
#define VBIOS_KEY16 0x7C3Au /* the real-mode image's, for its interrupt calls only */
#define VBIOS_TAG16 0x1484u
#define VBIOS_FN_MESSAGE 13
#define VBIOS_SLOTS 16 /* the calls the service keeps open at once */
#define MSG_OPEN (VBIOS_SLOTS + 4)
#define MSG_UNENDED 4096  /* a text without an end, past the service's 256 bytes */
#define MSG_CAP_PROBE 300 /* a line end behind the service's 256 bytes */
#define MSG_FLOOD 200
#define MSG_BELOW_4G 0xFFFFFFFCu

struct BiosRequest {
    u32 key, function, tag, result, outLength, value, callState;
} __attribute__((packed));
_Static_assert(sizeof(struct BiosRequest) == 28, "BIOS request block");

static struct BiosRequest biosRequests[MSG_OPEN];
static char unended[MSG_UNENDED];
static char floodLine[40];
static const char beyondCap[] = "\nQVHOSTILE-MSG beyond the cap\n";
static const char wrapText[] = "WRAPPED";

static void biosPushTagged(struct BiosRequest* r, u32 text, u32 key, u32 tag) {
    r->key = key;
    r->function = VBIOS_FN_MESSAGE;
    r->tag = tag;
    r->result = 0;
    r->outLength = 0;
    r->value = text;
    r->callState = 0;
    portOut(VBIOS_PORT, 4, (u32)r);
}
static void biosPush(struct BiosRequest* r, u32 text) { biosPushTagged(r, text, VBIOS_KEY32, VBIOS_TAG32); }
static void biosPop(void) { (void)portIn(VBIOS_PORT, 4); }
/* The same call under the real-mode image's tag and key. */
static void biosMessageTag16(u32 text) {
    biosPushTagged(&biosRequests[0], text, VBIOS_KEY16, VBIOS_TAG16);
    biosPop();
}
static void biosMessage(u32 text) {
    biosPush(&biosRequests[0], text);
    biosPop();
}
static void biosText(const char* text) { biosMessage((u32)text); }

static u32 textAt(char* at, const char* text) {
    u32 n = 0;
    while (text[n] != 0) {
        at[n] = text[n];
        ++n;
    }
    return n;
}

static void messageCases(void) {
    biosText("QVHOSTILE-MSG plain\n");
    biosText("QVHOSTILE-MSG empty[");
    biosText("");
    biosText("]\n");

    /* Device pages and a hole of its map: none of it is its memory. */
    const u32 outsideAt[] = {LAPIC, IOAPIC, hpetBase, ecamBase, (mapTop + 0x100000u) & ~0xFFFFFu};
    biosText("QVHOSTILE-MSG outside[");
    for (u32 i = 0; i < sizeof outsideAt / sizeof outsideAt[0]; ++i)
        if (outsideAt[i] != 0 && !inRam(outsideAt[i])) biosMessage(outsideAt[i]);
    biosText("]\n");

    /* The real-mode image's calls carry no texts. */
    biosText("QVHOSTILE-MSG tag16[");
    biosMessageTag16((u32) "LEAK16");
    biosText("]\n");

    /* A text that ran on past 4 GB into address 0 would show this one. */
    if (inRam(0) && !inImage(0, sizeof wrapText))
        for (u32 i = 0; i < sizeof wrapText; ++i) store(i, 1, (u8)wrapText[i]);
    biosText("QVHOSTILE-MSG wrap[");
    biosMessage(MSG_BELOW_4G);
    biosText("]\n");

    /* No end within the service's bound: a line of its first 80 bytes. */
    for (u32 i = 0; i < MSG_UNENDED; ++i) unended[i] = 'L';
    textAt(unended + MSG_CAP_PROBE, beyondCap);
    biosMessage((u32)unended);
    biosText("\n");

    /* More calls open than the service keeps: the rest do nothing. */
    biosText("QVHOSTILE-MSG open[");
    for (u32 i = 0; i < MSG_OPEN; ++i) biosPush(&biosRequests[i], (u32) "x");
    for (u32 i = 0; i < MSG_OPEN; ++i) biosPop();
    biosText("]\n");

    for (u32 i = 0; i < MSG_FLOOD; ++i) {
        u32 n = textAt(floodLine, "QVHOSTILE-MSG flood ");
        char digits[10];
        u32 d = 0, v = i;
        do {
            digits[d++] = (char)('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (d > 0) floodLine[n++] = digits[--d];
        floodLine[n++] = '\n';
        floodLine[n] = 0;
        biosText(floodLine);
    }
    putText("QVHOSTILE messages sent\n");
}

static void progress(u32 seed, u32 seconds) {
    putText("QVHOSTILE seed=");
    putDec(seed);
    putText(" t=");
    putDec(seconds);
    putText("s ports=");
    putDec(ports);
    putText(" pci=");
    putDec(pci);
    putText(" mmio=");
    putDec(mmio);
    putText(" outside=");
    putDec(outside);
    putText(" regions=");
    putDec(regions);
    putText(" ram=");
    putDec(ramWrites);
    putText(" bars=");
    putDec(barMoves);
    putText(" faults=");
    putDec(faults);
    putText(" nmis=");
    putDec(nmis);
    putText(" skipped=");
    putDec(skipped);
    putText(" actions=");
    putDec(actions);
    putText("\n");
}

void hostileGuestMain(u32 e820, u32 e820Count, u32 cmdline) {
    const char* line = (const char*)cmdline;
    u32 port = 0;
    com = hexValue(findWord(line, "com="), &port) ? (u16)port : COM2;
    serialInit();
    const char* spec = findWord(line, "hostile=");
    const u32 seed = numberAfter(spec, "seed:", 1);
    const u32 secs = numberAfter(spec, "secs:", SECS_DEFAULT);
    traceFrom = numberAfter(spec, "trace:", 0);
    straddle = numberAfter(spec, "straddle:", 0);
    const u32 messages = numberAfter(spec, "messages:", 0);
    prng = (u64)seed * 0x9E3779B97F4A7C15ull | 1;

    descriptorsInit();
    machineInit(e820, e820Count);
    int measured = 0;
    const u64 tscSecond = tscPerSecond(&measured);
    pagingInit();
    walkFunctions();

    putText("QVHOSTILE start seed=");
    putDec(seed);
    putText(" secs=");
    putDec(secs);
    putText(" ram_top=");
    putHex(ramTop, 8);
    putText(" image=");
    putHex(imageStart, 8);
    putText("-");
    putHex(imageEnd, 8);
    putText(" functions=");
    putDec(functionCount);
    putText(" windows=");
    putDec(windowCount);
    putText(" ecam=");
    putHex(ecamBase, 8);
    putText("/");
    putDec(ecamBuses);
    putText(" hpet=");
    putHex(hpetBase, 8);
    putText(" phys_bits=");
    putDec(physBits);
    putText(" tsc_mhz=");
    putDec((u32)divide(tscSecond, 1000000u));
    putText(measured ? " measured\n" : " guessed\n");
    if (messages != 0) messageCases();

    u32 seconds = 0, lastReport = 0;
    u64 nextSecond = rdtsc() + tscSecond;
    while (seconds < secs) {
        const u32 kind = below(6), batch = 8 + below(56);
        for (u32 i = 0; i < batch; ++i) {
            switch (kind) {
            case 0: portAction(); break;
            case 1: pciAction(); break;
            case 2: mmioAction(); break;
            case 3: outsideAction(); break;
            case 4: regionAction(); break;
            default: ramAction(); break;
            }
        }
        while (rdtsc() >= nextSecond) {
            ++seconds;
            nextSecond += tscSecond;
        }
        if (seconds - lastReport >= PROGRESS_SECONDS) {
            lastReport = seconds;
            progress(seed, seconds);
        }
    }
    progress(seed, seconds);
    putText("QVHOSTILE done\n");
}
