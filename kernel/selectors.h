// The selectors of the hypervisor's own GDTs (the flat start GDT and each
// CPU's start record, laid out in cpu/descriptors.cpp), named once for the
// C++ code and the assembly stubs alike: the values are plain #defines the
// .S files use, the C++ names are made from them.
#pragma once

#define SEL_NULL 0x00
#define SEL_CODE32 0x08       /* flat 32-bit code (both GDTs) */
#define SEL_DATA 0x10         /* flat data (both GDTs) */
#define SEL_START_CODE64 0x18 /* 64-bit code of the start GDT */
#define SEL_TSS 0x18          /* TSS of a start record */
#define SEL_CODE16 0x20
#define SEL_DATA16 0x28
#define SEL_CODE64 0x30 /* 64-bit code of a start record */
/* Task gate selector a hardware task switch of one OS loader calls. */
#define SEL_TASK_CALL 0x278
/* CS of a guest entered with paging on, in the GDT the guest's own tables
   give (kernel/hw.h, HwPagedEntry). */
#define SEL_PAGED_ENTRY_CODE 0x08

#ifndef __ASSEMBLER__
#include "kernel/types.h"

constexpr u16 kSelNull = SEL_NULL;
constexpr u16 kSelCode32 = SEL_CODE32;
constexpr u16 kSelData = SEL_DATA;
constexpr u16 kSelStartCode64 = SEL_START_CODE64;
constexpr u16 kSelTss = SEL_TSS;
constexpr u16 kSelCode16 = SEL_CODE16;
constexpr u16 kSelData16 = SEL_DATA16;
constexpr u16 kSelCode64 = SEL_CODE64;
constexpr u16 kSelTaskCall = SEL_TASK_CALL;
#endif
