/*
 * PCI configuration mechanism 1 for the service test guests: locations as
 * bus << 8 | device << 3 | function, and the search for the emulated
 * functions of vendor 0xFFFC on bus 0. The hypervisor reads and writes guest
 * memory during these accesses, so the port accesses clobber memory.
 */
#pragma once

#include "guest_io.h"

#define PCI_ADDRESS 0xCF8
#define PCI_DATA 0xCFC
#define VENDOR_EMU 0xFFFCu

static inline void outl(u16 port, u32 value) { __asm__ volatile("outl %0, %1" : : "a"(value), "Nd"(port) : "memory"); }
static inline void outw(u16 port, u16 value) { __asm__ volatile("outw %0, %1" : : "a"(value), "Nd"(port) : "memory"); }
static inline u16 inw(u16 port) {
    u16 v;
    __asm__ volatile("inw %1, %0" : "=a"(v) : "Nd"(port) : "memory");
    return v;
}
static inline u32 inl(u16 port) {
    u32 v;
    __asm__ volatile("inl %1, %0" : "=a"(v) : "Nd"(port) : "memory");
    return v;
}

static u32 cfgAddress(u32 bdf, u32 offset) { return 0x80000000u | bdf << 8 | (offset & 0xFC); }
static u32 cfgRead(u32 bdf, u32 offset) {
    outl(PCI_ADDRESS, cfgAddress(bdf, offset));
    return inl(PCI_DATA);
}
static void cfgWrite(u32 bdf, u32 offset, u32 value) {
    outl(PCI_ADDRESS, cfgAddress(bdf, offset));
    outl(PCI_DATA, value);
}

/* The location of the first function with that device ID of vendor 0xFFFC
   on bus 0, or -1. */
static int findFunction(u32 device) {
    for (u32 slot = 0; slot < 32; ++slot) {
        for (u32 fn = 0; fn < 8; ++fn) {
            const u32 bdf = slot << 3 | fn;
            const u32 id = cfgRead(bdf, 0);
            if ((id & 0xFFFF) == 0xFFFF) {
                if (fn == 0) break;
                continue;
            }
            if (id == (device << 16 | VENDOR_EMU)) return (int)bdf;
            if (fn == 0 && (cfgRead(bdf, 0x0C) & 0x00800000u) == 0) break;
        }
    }
    return -1;
}
