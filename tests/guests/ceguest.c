/*
 * Windows CE-type test guest, linked at 0x4010000 and wrapped into a
 * "B000FF" image by ce_image.py. Its entry starts with the 16-byte header
 * the loader patches. It prints on COM2 the patched header, BOOT_ARGS (found
 * through the pointer word at X + 0xFFC, X the entry rounded down to 1 MB),
 * the graphics mode the standard VGA's DISPI registers report, and the
 * control module's answer.
 */
#include "guest_io.h"

#define COM2 0x2F8u
#define DISPI_INDEX 0x1CEu
#define DISPI_DATA 0x1CFu

__asm__(
    "    .section .text.entry, \"ax\"\n"
    "    .global ceEntry\n"
    "ceEntry:\n"
    "    .byte 0xFA, 0x90, 0xEB, 0x10\n" /* cli; nop; jmp over the header */
    "    .long 0\n"
    "    .long 0x564C4D2C\n" /* "VLM," */
    "    .long 0x600\n"      /* the version */
    "    .long 0\n"          /* RAM size */
    "    movl $ceStackTop, %esp\n"
    "    call ceMain\n"
    "1:  hlt\n"
    "    jmp 1b\n"
    "    .text\n");

extern const u32 ceEntry[];
static u8 ceStack[16384] __attribute__((used, aligned(16)));
__asm__(".set ceStackTop, ceStack + 16384");

static u16 dispi(u16 index) {
    __asm__ volatile("outw %0, %1" : : "a"(index), "Nd"((u16)DISPI_INDEX));
    u16 v;
    __asm__ volatile("inw %1, %0" : "=a"(v) : "Nd"((u16)DISPI_DATA));
    return v;
}

static void field(const char* name, u32 value) {
    putText(" ");
    putText(name);
    putText("=");
    putDec(value);
}

void ceMain(void) {
    com = COM2;
    serialInit();
    const volatile u32* h = (const volatile u32*)ceEntry;
    putText("CEGUEST header flag=");
    putDec(h[1]);
    putText(" ctrl=");
    putHex(h[2], 8);
    putText(" size=");
    putHex(h[3], 8);
    putText(" ram=");
    putHex(h[4], 8);
    putText("\n");

    u32 x = (u32)ceEntry & 0xFFF00000u;
    const volatile u8* a = (const volatile u8*)*(const volatile u32*)(x + 0xFFC);
    putText("CEGUEST args at=");
    putHex((u32)a, 8);
    char sig[5] = {(char)a[4], (char)a[5], (char)a[6], (char)a[7], 0};
    char cepc[5] = {(char)a[136], (char)a[137], (char)a[138], (char)a[139], 0};
    putText(" sig=");
    putText(sig);
    field("size", *(const volatile u32*)(a + 8));
    field("com", a[1]);
    field("divisor", a[2]);
    field("one", a[3]);
    field("adapter", a[14]);
    field("irq", a[15]);
    field("transport", *(const volatile u16*)(a + 90));
    field("ipflag", *(const volatile u16*)(a + 88));
    putText(" ip=");
    putDec(a[24]);
    putText(".");
    putDec(a[25]);
    putText(".");
    putDec(a[26]);
    putText(".");
    putDec(a[27]);
    putText(" magic=");
    putHex(*(const volatile u32*)(a + 128), 8);
    putText(" cepc=");
    putText(cepc);
    putText("\n");

    putText("CEGUEST video enable=");
    putDec(a[0]);
    putText(" mode=");
    putHex(*(const volatile u16*)(a + 108), 4);
    putText(" fb=");
    putHex(*(const volatile u32*)(a + 104), 8);
    field("x", *(const volatile u16*)(a + 110));
    field("y", *(const volatile u16*)(a + 112));
    field("px", *(const volatile u16*)(a + 114));
    field("py", *(const volatile u16*)(a + 116));
    field("scan", *(const volatile u16*)(a + 118));
    field("depth", *(const volatile u16*)(a + 120));
    putText(" masks=");
    for (u32 i = 0; i < 6; ++i) {
        if (i != 0) putText(",");
        putDec(a[122 + i]);
    }
    putText("\n");
    putText("CEGUEST dispi");
    field("enable", dispi(4));
    field("x", dispi(1));
    field("y", dispi(2));
    field("bpp", dispi(3));
    putText("\n");

    u32 ctrl = h[2];
    const u8* head = (const u8*)ctrl;
    putText("CEGUEST ctrl jump=");
    putHex(head[0], 2);
    if (head[0] == 0xE9u) {
        u32 identity[6] = {0, 0, 0, 0, 0, 0};
        typedef u32 (*Entry)(u32, u32, u32, u32);
        u32 result = ((Entry)ctrl)(0, (u32)identity, 0, 0);
        putText(" identify=");
        putDec(result);
        putText(" build=");
        putDec(identity[1]);
    }
    putText("\nCEGUEST done\n");
}
