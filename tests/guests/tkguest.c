/*
 * T-Kernel-type test guest, linked at virtual 0x80004000. It runs with the
 * paging, GDT and IDT its loader built and prints on COM2 what it finds:
 * the control registers and descriptor tables, the start B of its block,
 * the boot information at
 * virtual 0x80000000, the two text files as the loader copied them (hex),
 * and, through a 4 MB page of its own, the control module and the fourth
 * file the block names.
 */
#include "guest_io.h"

#define COM2 0x2F8u
#define VIRT 0x80000000u
#define CTRL_JUMP 0xE9u

__asm__(
    "    .section .text.entry, \"ax\"\n"
    "    .global tkEntry\n"
    "tkEntry:\n"
    "    cli\n"
    "    movl $tkStackTop, %esp\n"
    "    call tkMain\n"
    "1:  hlt\n"
    "    jmp 1b\n"
    "    .text\n");

static u8 tkStack[16384] __attribute__((used, aligned(16)));
__asm__(".set tkStackTop, tkStack + 16384");

static u32 info(u32 offset) { return *(volatile const u32*)(VIRT + offset); }
static u16 info16(u32 offset) { return *(volatile const u16*)(VIRT + offset); }

static void putField(const char* name, u32 value) {
    putText(" ");
    putText(name);
    putText("=");
    putHex(value, 8);
}

static void putHexBytes(u32 from, u32 to) {
    const char* digits = "0123456789ABCDEF";
    for (u32 at = from; at < to && at - from < 256; ++at) {
        u8 b = *(volatile const u8*)at;
        char pair[3] = {digits[b >> 4], digits[b & 0xF], 0};
        putText(pair);
    }
}

/* A 4 MB identity page for the physical range around address. */
static void mapLarge(u32 address) {
    u32 cr3;
    __asm__ volatile("movl %%cr3, %0" : "=r"(cr3));
    u32 v = info(0x62C);
    volatile u32* directory = (volatile u32*)(cr3 + v);
    directory[address >> 22] = (address & 0xFFC00000u) | 0x83u;
    __asm__ volatile("movl %%cr3, %%eax; movl %%eax, %%cr3" ::: "eax", "memory");
}

void tkMain(void) {
    com = COM2;
    serialInit();
    u32 cr0, cr3, cr4;
    __asm__ volatile("movl %%cr0, %0; movl %%cr3, %1; movl %%cr4, %2" : "=r"(cr0), "=r"(cr3), "=r"(cr4));
    struct __attribute__((packed)) {
        u16 limit;
        u32 base;
    } gdtr, idtr;
    __asm__ volatile("sgdt %0; sidt %1" : "=m"(gdtr), "=m"(idtr));
    u16 cs, ds;
    __asm__ volatile("movw %%cs, %0; movw %%ds, %1" : "=r"(cs), "=r"(ds));
    putText("TKGUEST paging=");
    putDec(cr0 >> 31);
    putText(" pse=");
    putDec((cr4 >> 4) & 1);
    putText(" gdtr=");
    putHex(gdtr.base, 8);
    putText("/");
    putHex(gdtr.limit, 4);
    putText(" idtr=");
    putHex(idtr.base, 8);
    putText("/");
    putHex(idtr.limit, 4);
    putText(" cs=");
    putHex(cs, 2);
    putText(" ds=");
    putHex(ds, 2);
    putText(" cr3_is_b1000=");
    putDec(cr3 == VIRT - info(0x62C) + 0x1000 ? 1u : 0u);
    putText("\n");

    putText("TKGUEST base");
    putField("b", VIRT - info(0x62C));
    putText("\n");

    putText("TKGUEST info");
    putField("604", info(0x604));
    putField("608", info(0x608));
    putField("60C", info(0x60C));
    putField("620", info(0x620));
    putField("644", info(0x644));
    putField("700", info(0x700));
    putField("7DC", info(0x7DC));
    putText(" 6AC=");
    putHex(info16(0x6AC), 4);
    putText(" 6AE=");
    putHex(info16(0x6AE), 4);
    putText(" 6DC=");
    putHex(info16(0x6DC), 4);
    putText("\n");
    putText("TKGUEST text1_follows_text2=");
    putDec(info(0x614) == info(0x618) && info(0x61C) == info(0x600) ? 1u : 0u);
    putText(" text1=");
    putHexBytes(info(0x610), info(0x614));
    putText(" text2=");
    putHexBytes(info(0x618), info(0x61C));
    putText("\n");

    u32 ctrl = info(0x624);
    u32 ctrlSize = info(0x628);
    u32 ramEnd = info(0x60C);
    putText("TKGUEST ctrl_at_b_plus_r=");
    putDec(ctrl == ramEnd - info(0x62C) ? 1u : 0u);
    putField("ctrlsize", ctrlSize);
    mapLarge(ctrl);
    const u8* head = (const u8*)ctrl;
    putText(" jump=");
    putHex(head[0], 2);
    if (head[0] == CTRL_JUMP) {
        u32 identity[6] = {0, 0, 0, 0, 0, 0};
        typedef u32 (*Entry)(u32, u32, u32, u32);
        u32 result = ((Entry)ctrl)(0, (u32)identity, 0, 0);
        putText(" identify=");
        putDec(result);
        putText(" build=");
        putDec(identity[1]);
    }
    putText("\n");

    u32 start = info(0x7CC), end = info(0x7D0);
    putText("TKGUEST image3_after_ctrl=");
    putDec(start >= ctrl + ctrlSize && start - (ctrl + ctrlSize) < 0x1000 ? 1u : 0u);
    putText(" image3=");
    if (start != 0 && end > start && (start >> 22) == (ctrl >> 22) && (end >> 22) == (ctrl >> 22))
        putHexBytes(start, end);
    putText("\n");
    putText("TKGUEST done\n");
}
