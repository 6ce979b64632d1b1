/*
 * The firmware tables a test guest in flat protected mode finds through the
 * RSDP in the BIOS area and the RSDT: any table by its signature and the
 * ECAM window of the MCFG table. Included by one guest source each, after
 * guest_io.h, so everything is static.
 */
#pragma once

#include "guest_io.h"

static inline u32 mmio32(u32 address) { return *(volatile u32*)address; }
static inline void mmioWrite32(u32 address, u32 value) { *(volatile u32*)address = value; }

static u32 checksumOk(u32 at, u32 length) {
    u8 sum = 0;
    for (u32 i = 0; i < length; ++i) sum = (u8)(sum + *(volatile u8*)(at + i));
    return sum == 0;
}
static u32 signatureIs(u32 at, const char* text, u32 length) {
    for (u32 i = 0; i < length; ++i)
        if (*(volatile u8*)(at + i) != (u8)text[i]) return 0;
    return 1;
}

/* The first table the RSDT lists with that signature and a sound checksum;
 * 0 when it or the RSDP or the RSDT is missing or broken. */
static u32 acpiTable(const char* signature) {
    u32 rsdp = 0;
    for (u32 at = 0xE0000; at < 0x100000 && rsdp == 0; at += 16)
        if (signatureIs(at, "RSD PTR ", 8) && checksumOk(at, 20)) rsdp = at;
    if (rsdp == 0) return 0;
    const u32 rsdt = mmio32(rsdp + 16);
    if (!signatureIs(rsdt, "RSDT", 4) || !checksumOk(rsdt, mmio32(rsdt + 4))) return 0;
    const u32 entries = (mmio32(rsdt + 4) - 36) / 4;
    for (u32 i = 0; i < entries && i < 64; ++i) {
        const u32 table = mmio32(rsdt + 36 + 4 * i);
        if (!signatureIs(table, signature, 4)) continue;
        if (!checksumOk(table, mmio32(table + 4))) return 0;
        return table;
    }
    return 0;
}

/* The MCFG table's first window (0: none). */
#define MCFG_FIRST_BASE 44
#define MCFG_FIRST_END_BUS 55
#define MCFG_LENGTH_MIN 60
static u32 findEcam(void) {
    const u32 mcfg = acpiTable("MCFG");
    if (mcfg == 0 || mmio32(mcfg + 4) < MCFG_LENGTH_MIN) return 0;
    return mmio32(mcfg + MCFG_FIRST_BASE);
}
