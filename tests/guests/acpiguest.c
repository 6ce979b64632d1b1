/*
 * The 32-bit part of the ACPI test guest (c_guest_head.S enters it at
 * 1 MB in flat protected mode). It prints through COM2 what a guest OS finds
 * in its firmware: the BIOS's E820 map, the SMBIOS entry point, and the ACPI
 * tables from the RSDP in the BIOS area on, each with its length and
 * checksum state, the MADT's entries and the FADT's fixed-hardware ports.
 * It then enables ACPI through SMI_CMD, reads the PM timer twice and turns
 * itself off through PM1a_CNT (SLP_TYP 5 with SLP_EN). With the word
 * "qvacpi=button" on its command line it first enables the power button and
 * waits for a press as PWRBTN_STS and an SCI through its 8259 pair. Every
 * line starts with "QVACPI ".
 */
#include "guest_io.h"

/* Walks the firmware tables of a PC from inside a guest and drives the fixed ACPI hardware they
   describe, with all findings going out as serial text. acpiGuestMain runs the steps in order: the
   root pointer leads to the RSDT, whose entries yield the FADT and MADT, and the FADT leads to the
   FACS and DSDT. showTable checks and counts each table on the way, and keepForDump remembers the
   ones dumpTables prints later. showFadt fills a Fixed, which powerOff and powerButton then use
   for port I/O. Memory is read through rd8 and the helpers built on it. */
#define COM2 0x2F8

/* A physical address as a pointer; the barrier keeps the compiler from
 * reasoning about objects at constant addresses. */
static const u8* phys(u32 address) {
    const u8* p;
    __asm__("" : "=r"(p) : "0"(address));
    return p;
}
static u8 rd8(u32 a) { return *(const volatile u8*)phys(a); }
/* Built from single bytes, low byte first, so fields at odd addresses work and the result is
   little-endian: bytes 34 12 read as 0x1234. */
static u16 rd16(u32 a) { return (u16)(rd8(a) | rd8(a + 1) << 8); }
static u32 rd32(u32 a) { return (u32)rd16(a) | (u32)rd16(a + 2) << 16; }

static inline void outw(u16 port, u16 value) { __asm__ volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }
static inline u16 inw(u16 port) {
    u16 v;
    __asm__ volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline u32 inl(u16 port) {
    u32 v;
    __asm__ volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

static u32 sameBytes(u32 a, const char* text, u32 n) {
    for (u32 i = 0; i < n; ++i)
        if (rd8(a + i) != (u8)text[i]) return 0;
    return 1;
}
/* The sum wraps modulo 256. A firmware structure is intact when all its bytes, the checksum byte
   included, add up to 0. */
static u8 sum(u32 a, u32 n) {
    u8 s = 0;
    for (u32 i = 0; i < n; ++i) s = (u8)(s + rd8(a + i));
    return s;
}
static void putBytes(u32 a, u32 n) {
    /* Bytes outside printable ASCII become dots, so a damaged signature or OEM field can't break
       the line-based output. */
    for (u32 i = 0; i < n; ++i) {
        u8 ch = rd8(a + i);
        putChar(ch >= 0x20 && ch < 0x7F ? (char)ch : '.');
    }
}
static const char* state(u32 good) { return good ? "ok" : "BAD"; }

/* ---- E820 and SMBIOS ------------------------------------------------------ */

static void showE820(u32 buffer, u32 count) {
    putText("QVACPI e820 entries=");
    putDec(count);
    putText("\n");
    for (u32 i = 0; i < count; ++i) {
        /* Each entry takes 20 bytes: a 64-bit base at 0, a 64-bit length at 8 and a 32-bit type at
           16. Entry 2 therefore starts at buffer + 40. */
        u32 e = buffer + 20 * i;
        putText("QVACPI e820 ");
        putHex((u64)rd32(e + 4) << 32 | rd32(e), 16);
        putText(" ");
        putHex((u64)rd32(e + 12) << 32 | rd32(e + 8), 16);
        putText(" type=");
        putDec(rd32(e + 16));
        putText("\n");
    }
}

static void showSmbios(void) {
    /* Entry points sit on 16-byte boundaries of the BIOS area. The first anchor found ends the
       search, so when both kinds exist only the one at the lower address is printed. */
    for (u32 a = 0xF0000; a < 0x100000; a += 16) {
        if (sameBytes(a, "_SM_", 4)) {
            u32 length = rd8(a + 5);
            /* Two checksums must hold: one over the whole entry point and one over the 15-byte
               "_DMI_" part at 0x10. The length test comes first, so a too short length fails
               without being summed. */
            u32 good = length >= 0x1F && sum(a, length) == 0 && sameBytes(a + 0x10, "_DMI_", 5) &&
                       sum(a + 0x10, 15) == 0;
            putText("QVACPI smbios at ");
            putHex(a, 8);
            putText(" version=");
            putDec(rd8(a + 6));
            putText(".");
            putDec(rd8(a + 7));
            putText(" table=");
            putHex(rd32(a + 0x18), 8);
            putText(" length=");
            putHex(rd16(a + 0x16), 4);
            putText(" checksum=");
            putText(state(good));
            putText("\n");
            return;
        }
        if (sameBytes(a, "_SM3_", 5)) {
            u32 length = rd8(a + 6);
            putText("QVACPI smbios3 at ");
            putHex(a, 8);
            putText(" version=");
            putDec(rd8(a + 7));
            putText(".");
            putDec(rd8(a + 8));
            putText(" table=");
            putHex((u64)rd32(a + 0x14) << 32 | rd32(a + 0x10), 16);
            putText(" checksum=");
            putText(state(length >= 0x18 && sum(a, length) == 0));
            putText("\n");
            return;
        }
    }
    putText("QVACPI smbios none\n");
}

/* ---- ACPI ------------------------------------------------------------------- */

static u32 tablesSeen, tablesBad;

/* Prints one table's header line; 1 when its signature is sig and its
 * checksum holds over its length. */
static u32 showTable(u32 a, const char* sig) {
    u32 length = rd32(a + 4);
    /* The length is bounded before it is used: 36 bytes is the common header, and the upper limit
       keeps a garbage length from sending sum across memory. */
    u32 good = length >= 36 && length < 0x100000 && sum(a, length) == 0;
    putText("QVACPI table ");
    putBytes(a, 4);
    putText(" at ");
    putHex(a, 8);
    putText(" length=");
    putHex(length, 8);
    putText(" checksum=");
    putText(state(good));
    putText(" oem=");
    putBytes(a + 10, 6);
    putText("\n");
    ++tablesSeen;
    if (!good) ++tablesBad;
    /* A null sig accepts any signature. A sound table with the wrong signature returns 0 but isn't
       counted as bad. */
    return good && (sig == 0 || sameBytes(a, sig, 4));
}

static void showMadt(u32 madt) {
    u32 length = rd32(madt + 4);
    putText("QVACPI madt lapic=");
    putHex(rd32(madt + 36), 8);
    putText(" flags=");
    putHex(rd32(madt + 40), 8);
    putText("\n");
    /* Entries follow the 44 bytes of header, local APIC address and flags. The loop needs two
       bytes left, for the type and size read next. */
    for (u32 at = madt + 44; at + 2 <= madt + length;) {
        u32 type = rd8(at), size = rd8(at + 1);
        /* A size below 2 could leave the walk stuck on one entry, and one past the table's end
           would read foreign memory. Either ends the walk, since the next entry can't be located. */
        if (size < 2 || at + size > madt + length) {
            putText("QVACPI madt entry BAD at ");
            putHex(at - madt, 4);
            putText("\n");
            ++tablesBad;
            return;
        }
        if (type == 0) {
            putText("QVACPI madt cpu uid=");
            putDec(rd8(at + 2));
            putText(" apic=");
            putDec(rd8(at + 3));
            putText(" flags=");
            putHex(rd32(at + 4), 8);
        } else if (type == 1) {
            putText("QVACPI madt ioapic id=");
            putDec(rd8(at + 2));
            putText(" address=");
            putHex(rd32(at + 4), 8);
            putText(" gsi=");
            putDec(rd32(at + 8));
        } else if (type == 2) {
            putText("QVACPI madt override irq=");
            putDec(rd8(at + 3));
            putText(" gsi=");
            putDec(rd32(at + 4));
            putText(" flags=");
            putHex(rd16(at + 8), 4);
        } else if (type == 9) {
            putText("QVACPI madt x2apic uid=");
            putDec(rd32(at + 12));
            putText(" apic=");
            putDec(rd32(at + 4));
            putText(" flags=");
            putHex(rd32(at + 8), 8);
        } else {
            putText("QVACPI madt type=");
            putDec(type);
            putText(" length=");
            putDec(size);
        }
        putText("\n");
        at += size;
    }
}

/* The first value of the DSDT's \_S5 package (NameOp "_S5_" PackageOp),
 * or 0xFF when there is none. */
static u32 sleepTypeS5(u32 dsdt) {
    /* Scans the AML bytes for a pattern instead of parsing them. In 08 "_S5_" 12 06 04 0A 05 the
       lead byte 06 has no extra length bytes, 04 is the element count, and 0A prefixes the byte
       value 5, which is returned. */
    u32 length = rd32(dsdt + 4);
    for (u32 at = dsdt + 36; at + 10 <= dsdt + length; ++at) {
        if (rd8(at) != 0x08 || !sameBytes(at + 1, "_S5_", 4) || rd8(at + 5) != 0x12) continue;
        u32 p = at + 6;
        u32 lead = rd8(p);
        /* The top two bits of the lead byte tell how many more length bytes follow, 0 to 3. */
        p += 1 + (lead >> 6); /* PkgLength */
        p += 1;               /* NumElements */
        u32 op = rd8(p);
        /* AML encodes the constants 0 and 1 as single opcodes equal to their value, without a byte
           prefix. */
        if (op == 0x00 || op == 0x01) return op;
        if (op == 0x0A) return rd8(p + 1);
        return 0xFF;
    }
    return 0xFF;
}

/* Every table checked, in hex, 32 bytes a line, so a host tool can rebuild
 * and disassemble them: "QVACPI hex <index> <signature> <offset> <bytes>". */
#define MAX_DUMPS 16
static u32 dumps[MAX_DUMPS], dumpCount;

static void keepForDump(u32 a) {
    /* Once the array is full, further tables are dropped silently. Callers pass only tables whose
       length they have checked, because dumpTables reads that length again and relies on it. */
    if (dumpCount < MAX_DUMPS) dumps[dumpCount++] = a;
}

static void dumpTables(void) {
    static const char digits[] = "0123456789abcdef";
    for (u32 t = 0; t < dumpCount; ++t) {
        u32 a = dumps[t], length = rd32(a + 4);
        for (u32 off = 0; off < length; off += 32) {
            putText("QVACPI hex ");
            putDec(t);
            putText(" ");
            putBytes(a, 4);
            putText(" ");
            putHex(off, 6);
            putText(" ");
            /* The last line of a table is shorter when the length isn't a multiple of 32: 0x74
               bytes give three full lines and one of 20 bytes. */
            for (u32 i = off; i < off + 32 && i < length; ++i) {
                u8 b = rd8(a + i);
                putChar(digits[b >> 4]);
                putChar(digits[b & 15]);
            }
            putText("\n");
        }
    }
    putText("QVACPI hex end tables=");
    putDec(dumpCount);
    putText("\n");
}

/* Port addresses keep the 32-bit width they have in the FADT, so users can reject values above
   0xFFFF before narrowing them to u16. */
struct Fixed {
    u32 smiCmd, pm1aEvt, pm1aCnt, pmTmr;
    u8 enable, evtLen, cntLen, tmrLen;
};

static void showFadt(u32 fadt, struct Fixed* f) {
    f->smiCmd = rd32(fadt + 48);
    f->enable = rd8(fadt + 52);
    f->pm1aEvt = rd32(fadt + 56);
    f->pm1aCnt = rd32(fadt + 64);
    f->pmTmr = rd32(fadt + 76);
    f->evtLen = rd8(fadt + 88);
    f->cntLen = rd8(fadt + 89);
    f->tmrLen = rd8(fadt + 91);
    putText("QVACPI fadt sci=");
    putDec(rd16(fadt + 46));
    putText(" smi_cmd=");
    putHex(f->smiCmd, 4);
    putText(" acpi_enable=");
    putHex(f->enable, 2);
    putText(" acpi_disable=");
    putHex(rd8(fadt + 53), 2);
    putText("\n");
    putText("QVACPI fadt pm1a_evt=");
    putHex(f->pm1aEvt, 4);
    putText("/");
    putDec(f->evtLen);
    putText(" pm1a_cnt=");
    putHex(f->pm1aCnt, 4);
    putText("/");
    putDec(f->cntLen);
    putText(" pm_tmr=");
    putHex(f->pmTmr, 4);
    putText("/");
    putDec(f->tmrLen);
    putText(" flags=");
    /* The flags occupy bytes 112 to 115, so they are read only if the table reaches 116 bytes; a
       shorter one prints 0. */
    putHex(fadt + 116 <= fadt + rd32(fadt + 4) ? rd32(fadt + 112) : 0, 8);
    putText("\n");
}

static u32 findRsdp(void) {
    /* Checks the first 20 bytes, the part common to all revisions; acpiGuestMain checks the
       extended part. 0 means not found. */
    for (u32 a = 0xE0000; a < 0x100000; a += 16)
        if (sameBytes(a, "RSD PTR ", 8) && sum(a, 20) == 0) return a;
    return 0;
}

static void delay(void) {
    /* The volatile counter keeps the compiler from removing the empty loop. The time it takes
       depends on the CPU. */
    for (volatile u32 i = 0; i < 200000; ++i) {
    }
}

/* ---- The power button: the SCI through the 8259 pair ----------------------- */

#define PIC_MASTER_BASE 0x20
#define PIC_SLAVE_BASE 0x28
#define PWRBTN 0x0100u

struct InterruptFrame;
struct IdtGate {
    u16 offsetLow, selector;
    u8 zero, type;
    u16 offsetHigh;
} __attribute__((packed));
static struct IdtGate idt[PIC_SLAVE_BASE + 8];
/* Written by sciHandler and read by powerButton, hence volatile; otherwise the wait loop could
   keep testing a stale count. */
static volatile u32 sciCount;
static volatile u16 sciStatus, statusAfterClear;
static u16 pm1Status;

static void eoi(u32 slave) {
    /* An interrupt from the slave is in service on both chips, as it arrives through the master's
       cascade line, so both need an end-of-interrupt command. */
    if (slave) outb(0xA0, 0x20);
    outb(0x20, 0x20);
}

/* The SCI: reads PM1 status, clears PWRBTN_STS (write one) and reads again. */
__attribute__((interrupt)) static void sciHandler(struct InterruptFrame* frame) {
    (void)frame;
    sciStatus = inw(pm1Status);
    /* Clearing the status before the EOI drops the level-triggered SCI line; with the line still
       asserted, the interrupt would be raised again at once. */
    outw(pm1Status, PWRBTN);
    statusAfterClear = inw(pm1Status);
    ++sciCount;
    eoi(1);
}
__attribute__((interrupt)) static void otherIrq(struct InterruptFrame* frame) {
    (void)frame;
    eoi(1);
}

static void gate(u32 vector, void (*handler)(struct InterruptFrame*)) {
    u32 at = (u32)handler;
    idt[vector].offsetLow = (u16)at;
    /* Selector 0x08 must be a code segment in the GDT already loaded when this code runs. */
    idt[vector].selector = 0x08;
    idt[vector].zero = 0;
    /* A present, ring 0, 32-bit interrupt gate: the CPU clears the interrupt flag on entry, so
       handlers don't nest. */
    idt[vector].type = 0x8E;
    idt[vector].offsetHigh = (u16)(at >> 16);
}

static void interruptsInit(u32 sci) {
    /* All 16 PIC vectors get a handler first, so a spurious interrupt finds a valid gate; the
       SCI's own vector is then replaced. SCI 9 lands on 0x28 + 1 = 0x29. */
    for (u32 v = PIC_MASTER_BASE; v < PIC_SLAVE_BASE + 8; ++v) gate(v, otherIrq);
    gate(sci < 8 ? PIC_MASTER_BASE + sci : PIC_SLAVE_BASE + sci - 8, sciHandler);
    /* Packed because lidt expects the base directly after the 16-bit limit; normal alignment would
       put two bytes of padding between them. */
    struct {
        u16 limit;
        u32 base;
    } __attribute__((packed)) idtr = {(u16)(sizeof(idt) - 1), (u32)idt};
    __asm__ volatile("lidt %0" : : "m"(idtr));
    outb(0x20, 0x11);
    outb(0xA0, 0x11);
    outb(0x21, PIC_MASTER_BASE);
    outb(0xA1, PIC_SLAVE_BASE);
    outb(0x21, 4);
    outb(0xA1, 2);
    outb(0x21, 1);
    outb(0xA1, 1);
    /* Only the SCI (and the cascade for it) stays unmasked. */
    outb(0x21, (u8) ~(sci < 8 ? 1u << sci : 1u << 2));
    outb(0xA1, (u8) ~(sci < 8 ? 0u : 1u << (sci - 8)));
}

static void powerButton(const struct Fixed* f, u32 sci) {
    if (sci >= 16 || f->pm1aEvt == 0 || f->pm1aEvt > 0xFFFF || f->evtLen < 4) {
        putText("QVACPI no power button\n");
        return;
    }
    /* Must be set before interrupts are enabled, since sciHandler reads its port from here. */
    pm1Status = (u16)f->pm1aEvt;
    interruptsInit(sci);
    /* The enable register is the second half of the event block: with a length of 4 it is at
       pm1aEvt + 2. */
    outw((u16)(f->pm1aEvt + f->evtLen / 2u), PWRBTN);
    putText("QVACPI pm1 enable=");
    putHex(inw((u16)(f->pm1aEvt + f->evtLen / 2u)), 4);
    putText("\n");
    putText("QVACPI waiting for the power button\n");
    __asm__ volatile("sti");
    /* The wait is bounded, so a press that never comes ends in a printed status and powerOff still
       goes on to the soft-off. */
    for (u32 i = 0; i < 20000 && sciCount == 0; ++i) delay();
    __asm__ volatile("cli");
    if (sciCount == 0) {
        putText("QVACPI no SCI, pm1 status=");
        putHex(inw(pm1Status), 4);
        putText("\n");
        return;
    }
    putText("QVACPI sci irq=");
    putDec(sci);
    putText(" pm1 status=");
    putHex(sciStatus, 4);
    putText(" after clear=");
    putHex(statusAfterClear, 4);
    putText("\n");
}

static void powerOff(const struct Fixed* f, u32 button, u32 sci) {
    if (f->smiCmd == 0 || f->pm1aCnt == 0 || f->pm1aCnt > 0xFFFF) {
        putText("QVACPI no fixed hardware\n");
        return;
    }
    u16 cnt = (u16)f->pm1aCnt;
    u32 polls = 0;
    /* Bit 0 of PM1 control is SCI_EN. If it is already set, the system is in ACPI mode and the SMI
       command is skipped; otherwise the switch may take time, so the bit is polled up to 1000
       times. */
    if ((inw(cnt) & 1) == 0) {
        outb((u16)f->smiCmd, f->enable);
        while ((inw(cnt) & 1) == 0 && polls < 1000) {
            delay();
            ++polls;
        }
    }
    putText("QVACPI sci_en=");
    putDec(inw(cnt) & 1);
    putText("\n");

    if (f->pmTmr != 0 && f->pmTmr <= 0xFFFF) {
        /* Only the low 24 bits are compared, as the timer may be just 24 bits wide with the upper
           byte undefined. */
        u32 first = inl((u16)f->pmTmr) & 0xFFFFFF;
        delay();
        u32 second = inl((u16)f->pmTmr) & 0xFFFFFF;
        putText("QVACPI pm timer ");
        putText(first != second ? "advances" : "STANDS");
        putText("\n");
    }

    /* Comes after the ACPI switch because power management events raise an SCI only while SCI_EN
       is set. */
    if (button) powerButton(f, sci);

    putText("QVACPI soft-off\n");
    /* Keeps SCI_EN and adds the sleep type in bits 10 to 12 and SLP_EN in bit 13: 0x0001 | 0x1400
       | 0x2000 = 0x3401. */
    outw(cnt, (u16)((inw(cnt) & 1) | 5u << 10 | 1u << 13));
    for (u32 i = 0; i < 50; ++i) delay();
    putText("QVACPI still running after soft-off\n");
    /* Spin rather than halt, so only the soft-off can end this OS. */
    for (;;) __asm__ volatile("pause");
}

void acpiGuestMain(u32 e820, u32 e820Count, u32 cmdline);
void acpiGuestMain(u32 e820, u32 e820Count, u32 cmdline) {
    com = COM2;
    serialInit();
    putText("QVACPI start\n");
    showE820(e820, e820Count);
    showSmbios();

    u32 rsdp = findRsdp();
    if (rsdp == 0) {
        putText("QVACPI no RSDP\n");
        return;
    }
    u32 revision = rd8(rsdp + 15);
    /* Before revision 2 there is no extended part, so nothing more is checked. From 2 on, the
       length at offset 20 covers the whole structure. A failure is counted, but the walk continues
       through the RSDT. */
    u32 extGood = revision < 2 || sum(rsdp, rd32(rsdp + 20)) == 0;
    putText("QVACPI rsdp at ");
    putHex(rsdp, 8);
    putText(" revision=");
    putDec(revision);
    putText(" oem=");
    putBytes(rsdp + 9, 6);
    putText(" checksum=");
    putText(state(extGood));
    putText("\n");
    if (!extGood) ++tablesBad;

    u32 rsdt = rd32(rsdp + 16);
    if (!showTable(rsdt, "RSDT")) {
        putText("QVACPI no RSDT\n");
        return;
    }
    keepForDump(rsdt);
    u32 fadt = 0, madt = 0;
    /* showTable has ensured a length of at least 36, so this can't wrap. A length of 52 gives (52
       - 36) / 4 = 4 entries. */
    u32 entries = (rd32(rsdt + 4) - 36) / 4;
    for (u32 i = 0; i < entries; ++i) {
        u32 t = rd32(rsdt + 36 + 4 * i);
        /* A table that fails its check is printed and counted but never becomes the FADT or MADT,
           so later steps don't follow its pointers. */
        if (!showTable(t, 0)) continue;
        keepForDump(t);
        if (sameBytes(t, "FACP", 4)) fadt = t;
        if (sameBytes(t, "APIC", 4)) madt = t;
    }
    if (madt != 0) showMadt(madt);
    else putText("QVACPI no MADT\n");
    if (fadt == 0) {
        putText("QVACPI no FADT\n");
        return;
    }
    struct Fixed fixed;
    showFadt(fadt, &fixed);
    u32 facs = rd32(fadt + 36);
    if (facs != 0) {
        putText("QVACPI facs at ");
        putHex(facs, 8);
        putText(" signature=");
        putBytes(facs, 4);
        putText(" length=");
        putHex(rd32(facs + 4), 8);
        putText("\n");
        /* The FACS has no checksum and doesn't go through showTable, so its signature and a length
           range decide whether it is dumped. */
        if (sameBytes(facs, "FACS", 4) && rd32(facs + 4) >= 64 && rd32(facs + 4) <= 0x1000) keepForDump(facs);
    }
    u32 dsdt = rd32(fadt + 40);
    if (showTable(dsdt, "DSDT")) {
        putText("QVACPI dsdt _S5=");
        putDec(sleepTypeS5(dsdt));
        putText("\n");
        keepForDump(dsdt);
    } else {
        putText("QVACPI no DSDT\n");
    }
    putText("QVACPI tables=");
    putDec(tablesSeen);
    putText(" bad=");
    putDec(tablesBad);
    putText("\n");
    /* The dump has to precede powerOff, which doesn't return once it reaches the soft-off. */
    dumpTables();
    u32 button = cmdline != 0 && findWord((const char*)phys(cmdline), "qvacpi=button") != 0;
    powerOff(&fixed, button, rd16(fadt + 46));
}
