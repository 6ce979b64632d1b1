/*
 * The page-edge test application (type 19): an x86-64 PE32+ EFI application
 * that the EFI boot stage starts. It reads and writes back every width (1,
 * 2, 4, 8 and 16 bytes) at the first and the last offset of four emulated
 * pages and across each page's end: page 0 (emulated in an EFI-booted VM),
 * the first ECAM page, the HPET page and the local-APIC page. Writing back
 * what it read leaves each device's registers as they were. It prints a
 * line on COM2 after each page and then keeps running, counting on.
 * Every line starts with "QVEDGE".
 */
#include "guest_io.h"

typedef unsigned long long efi_status;
#define EFIAPI __attribute__((ms_abi))

#define PAGE 0x1000u
#define ECAM_BASE 0xB0000000ull
#define HPET_BASE 0xFED00000ull
#define LAPIC_BASE 0xFEE00000ull
#define ALIVE_LINES 3u
#define ALIVE_SPIN 20000000ull

__attribute__((noinline)) static void touch(u64 at, u32 width) {
    switch (width) {
    case 1: {
        const u8 v = *(volatile u8*)at;
        *(volatile u8*)at = v;
        break;
    }
    case 2: {
        const u16 v = *(volatile u16*)at;
        *(volatile u16*)at = v;
        break;
    }
    case 4: {
        const u32 v = *(volatile u32*)at;
        *(volatile u32*)at = v;
        break;
    }
    case 8: {
        const u64 v = *(volatile u64*)at;
        *(volatile u64*)at = v;
        break;
    }
    default:
        /* The widest move the hypervisor's decoder performs. */
        __asm__ volatile("movdqu (%0), %%xmm0\n\tmovdqu %%xmm0, (%0)" : : "r"(at) : "memory");
        break;
    }
}

/* Each width at offset 0, at the last offset it fits, and one byte later:
 * across the page's end. */
static void edges(const char* name, u64 page) {
    static const u32 kWidths[] = {1, 2, 4, 8, 16};
    for (u32 i = 0; i < sizeof(kWidths) / sizeof(kWidths[0]); ++i) {
        const u32 w = kWidths[i];
        touch(page, w);
        touch(page + PAGE - w, w);
        if (w > 1) touch(page + PAGE - w + 1, w);
    }
    /* The byte at the last offset of the page in every width, as a word the
     * real-mode start-up code of an OS might store there. */
    for (u32 i = 0; i < sizeof(kWidths) / sizeof(kWidths[0]); ++i) touch(page + PAGE - 1, kWidths[i]);
    putText("QVEDGE ");
    putText(name);
    putText(" edges done\n");
}

EFIAPI efi_status efi_main(void* handle, void* st) {
    (void)handle;
    (void)st;
    com = 0x2F8;
    serialInit();
    putText("QVEDGE start\n");
    edges("page0", 0);
    edges("ecam", ECAM_BASE);
    edges("hpet", HPET_BASE);
    edges("lapic", LAPIC_BASE);
    for (u32 n = 1;; ++n) {
        for (volatile u64 spin = 0; spin < ALIVE_SPIN; ++spin) {
        }
        if (n <= ALIVE_LINES) {
            putText("QVEDGE alive ");
            putDec(n);
            putText("\n");
        }
    }
}
