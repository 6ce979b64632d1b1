/*
 * RTOS-type test guests. Each prints on COM2 what its loader left for it
 * and then halts:
 *
 * QNX (GUEST_QNX): the loader magic, the 28-byte control-module block in
 *   the page below the image and the Multiboot memory map;
 * RTOS-32 (GUEST_RTOS32): its own address and the control module in the
 *   64 KB below it;
 * OS-9 (GUEST_OS9): the 256-byte parameter block at image start + 0x7FFF00.
 *
 * Each then asks the control module it was told of to identify itself,
 * which only answers when the reported place is right.
 */
#include "guest_io.h"

#define COM2 0x2F8u
#define CTRL_IDENTIFY 0u
#define CTRL_JUMP 0xE9u

extern const u8 headStart[] __attribute__((visibility("hidden")));

/* The image's first byte as a number: what lies around it is not part of
 * any object the compiler knows. */
static u32 imageBase(void) {
    u32 base;
    __asm__("" : "=r"(base) : "0"(headStart));
    return base;
}

__attribute__((unused)) static void putBytes(const u8* p, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        const char* digits = "0123456789ABCDEF";
        char pair[3] = {digits[p[i] >> 4], digits[p[i] & 0xF], 0};
        putText(pair);
    }
}

static void controlModule(const char* who, u32 base) {
    const u8* head = (const u8*)base;
    putText(who);
    putText(" ctrl jump=");
    putHex(head[0], 2);
    if (head[0] != CTRL_JUMP || *(const u32*)(head + 8) != 0) {
        putText(" unusable\n");
        return;
    }
    u32 identity[6] = {0, 0, 0, 0, 0, 0};
    typedef u32 (*Entry)(u32, u32, u32, u32);
    u32 result = ((Entry)base)(CTRL_IDENTIFY, (u32)identity, 0, 0);
    putText(" identify=");
    putDec(result);
    putText(" build=");
    putDec(identity[1]);
    putText("\n");
}

#if defined(GUEST_QNX)
struct __attribute__((packed)) MbMmap {
    u32 size;
    u64 base, length;
    u32 type;
};

/* The memory map of the Multiboot information: the guest-physical ranges
 * the loader gave the OS. */
static void memoryMap(u32 info) {
    const u32* mbi = (const u32*)info;
    if ((mbi[0] & 0x40u) == 0) return;
    const u32 length = mbi[11];
    const u32 address = mbi[12];
    for (u32 at = 0; at + 24 <= length && at < 24 * 64; at += 24) {
        const struct MbMmap* e = (const struct MbMmap*)(address + at);
        putText("QNXGUEST mmap base=");
        putHex(e->base, 12);
        putText(" length=");
        putHex(e->length, 12);
        putText(" type=");
        putDec(e->type);
        putText("\n");
    }
}

void guestMain(u32 magic, u32 info) {
    com = COM2;
    serialInit();
    const u8* block = (const u8*)(imageBase() - 0x1000);
    putText("QNXGUEST magic=");
    putHex(magic, 8);
    putText(" image=");
    putHex(imageBase(), 8);
    putText("\nQNXGUEST block=");
    putBytes(block, 28);
    putText("\nQNXGUEST text=");
    char text[17];
    for (u32 i = 0; i < 16; ++i) text[i] = (char)block[i];
    text[16] = 0;
    putText(text);
    putText(" zero=");
    putHex(*(const u32*)(block + 16), 8);
    putText(" base=");
    putHex(*(const u32*)(block + 20), 8);
    putText(" size=");
    putHex(*(const u32*)(block + 24), 8);
    putText("\n");
    putText("QNXGUEST mbi=");
    putHex(info, 8);
    putText("\n");
    memoryMap(info);
#if defined(QNX_64BIT_MODULE)
    /* The 64-bit module runs only from long mode: its head is all this
     * 32-bit guest looks at. */
    putText("QNXGUEST ctrl jump=");
    putHex(*(const u8*)*(const u32*)(block + 20), 2);
    putText(" 64-bit\n");
#else
    controlModule("QNXGUEST", *(const u32*)(block + 20));
#endif
    putText("QNXGUEST done\n");
}
#elif defined(GUEST_RTOS32)
void guestMain(u32 magic, u32 info) {
    (void)magic;
    (void)info;
    com = COM2;
    serialInit();
    putText("RTOS32GUEST image=");
    putHex(imageBase(), 8);
    putText(" ctrl=");
    putHex(imageBase() - 0x10000, 8);
    putText("\n");
    controlModule("RTOS32GUEST", imageBase() - 0x10000);
    putText("RTOS32GUEST done\n");
}
#elif defined(GUEST_OS9)
void guestMain(u32 magic, u32 info) {
    (void)magic;
    (void)info;
    com = COM2;
    serialInit();
    const u8* pb = (const u8*)(imageBase() + 0x7FFF00);
    const u32* w = (const u32*)pb;
    putText("OS9GUEST image=");
    putHex(imageBase(), 8);
    putText(" pb.image=");
    putHex(w[2], 8);
    putText(" pb.memory=");
    putHex(w[3], 8);
    putText(" pb.ip=");
    putDec(pb[20]);
    putText(".");
    putDec(pb[21]);
    putText(".");
    putDec(pb[22]);
    putText(".");
    putDec(pb[23]);
    putText(" pb.ctrl=");
    putHex(w[6], 8);
    putText(" pb.ctrlsize=");
    putHex(w[7], 8);
    putText(" ctrl_end_is_image=");
    putDec(w[6] + w[7] == imageBase() ? 1u : 0u);
    putText("\n");
    u32 other = 0;
    for (u32 i = 0; i < 256; ++i)
        if (i < 8 || (i >= 16 && i < 20) || i >= 32) other |= pb[i];
    putText("OS9GUEST pb.other=");
    putDec(other);
    putText("\n");
    controlModule("OS9GUEST", w[6]);
    putText("OS9GUEST done\n");
}
#endif
