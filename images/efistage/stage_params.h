/* The parameter block the EFI boot stage receives in RCX: a 4 KB page the
 * loader reserves and the firmware-table part fills when the virtual
 * machine is built. Included by the stage (C, x86-64) and by the
 * hypervisor and its host tests (C++, 32-bit); every field has a fixed
 * width so that both see the same 3208 bytes. */
#pragma once

#ifdef __cplusplus
#include <stddef.h>
#include <stdint.h>
#define EFISTAGE_ASSERT(c, m) static_assert(c, m)
#else
#include <stddef.h>
#include <stdint.h>
#define EFISTAGE_ASSERT(c, m) _Static_assert(c, m)
#endif

#define EFISTAGE_PARAMS_SIZE 0xC88u
#define EFISTAGE_MAP_ENTRIES 128u
#define EFISTAGE_PAGE_TABLES_SIZE 0x7000u
#define EFISTAGE_BLOCK_SIZE 0x200000u
#define EFISTAGE_STACK_OFFSET 0x1FFFF8u
#define EFISTAGE_IDT_OFFSET 24u
#define EFISTAGE_IDT_LIMIT 0x2FFu
#define EFISTAGE_GDT_LIMIT 23u

/* One range of the OS's memory. */
struct __attribute__((packed)) EfiStageMapEntry {
    uint64_t base;
    uint64_t size;
    uint32_t type;
    uint32_t flags;
};
EFISTAGE_ASSERT(sizeof(struct EfiStageMapEntry) == 24, "a memory-map entry is 24 bytes");

struct __attribute__((packed)) EfiStageParams {
    uint32_t blockSize; /* EFISTAGE_PARAMS_SIZE */
    uint32_t pageTables;
    uint32_t pageTablesSize;
    uint32_t block; /* descriptor tables and stack */
    uint32_t blockSizeBytes;
    uint32_t stageImage;
    uint32_t stageImageSize;
    uint32_t osImage; /* EFI application or Linux kernel */
    uint32_t osImageSize;
    uint32_t osEntry;
    uint32_t fwtArea;
    uint32_t fwtAreaUsed;
    uint32_t rsdp;
    uint32_t smbiosBase;
    uint32_t smbiosSize;
    uint32_t zero3C;
    uint32_t zero40;
    uint32_t bootParams; /* Linux boot parameters page, 0 for other guests */
    uint32_t bootParamsSize;
    uint32_t tscKhz;
    uint32_t fbWidth;
    uint32_t fbHeight;
    uint32_t fbPixelsPerLine;
    uint32_t mapCount;
    uint32_t useVideoBios;
    uint32_t zero64;
    uint32_t logThreshold;
    uint64_t fbBase;
    uint32_t bootFile[5]; /* drive, partition, position; word 0 = 0: none */
    struct EfiStageMapEntry map[EFISTAGE_MAP_ENTRIES];
};
EFISTAGE_ASSERT(sizeof(struct EfiStageParams) == EFISTAGE_PARAMS_SIZE, "the parameter block is 3208 bytes");
EFISTAGE_ASSERT(offsetof(struct EfiStageParams, osImage) == 0x1C && offsetof(struct EfiStageParams, fwtArea) == 0x28 &&
                    offsetof(struct EfiStageParams, zero3C) == 0x3C &&
                    offsetof(struct EfiStageParams, bootParams) == 0x44 &&
                    offsetof(struct EfiStageParams, mapCount) == 0x5C &&
                    offsetof(struct EfiStageParams, logThreshold) == 0x68 &&
                    offsetof(struct EfiStageParams, fbBase) == 0x6C &&
                    offsetof(struct EfiStageParams, bootFile) == 0x74 && offsetof(struct EfiStageParams, map) == 0x88,
                "parameter block offsets");

/* The OS's bootline for the application's load options: UCS-2 with its
 * terminating zero, in the parameter page right behind the block. */
#define EFISTAGE_OPTIONS_OFFSET EFISTAGE_PARAMS_SIZE
#define EFISTAGE_OPTIONS_CHARS 440u /* the terminating zero included */

struct __attribute__((packed)) EfiStageOptions {
    uint32_t size; /* bytes of text, its zero included; 0: no options */
    uint16_t text[EFISTAGE_OPTIONS_CHARS];
};
EFISTAGE_ASSERT(sizeof(struct EfiStageOptions) == 884 && EFISTAGE_OPTIONS_OFFSET + 884 <= 0x1000,
                "the load options fit in the parameter page");
