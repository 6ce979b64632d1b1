// The AMD-V virtual machine control block: a 4 KB page, the control area at
// offset 0 and the state save area at 0x400. Only the fields the world
// switch and its users name are spelled out; the rest is reserved space.
#pragma once

#include "kernel/types.h"

// Intercept vectors: word 3 (offset 0x0C) and word 4 (offset 0x10).
constexpr u32 kVmcbIntercept3Cpuid = 1u << 18;
constexpr u32 kVmcbIntercept3Hlt = 1u << 24;
constexpr u32 kVmcbIntercept3IoioProt = 1u << 27;
constexpr u32 kVmcbIntercept4Vmrun = 1u << 0;  // VMRUN refuses a VMCB without it

// EXITCODE values.
constexpr u64 kSvmExitCpuid = 0x72;
constexpr u64 kSvmExitHlt = 0x78;
constexpr u64 kSvmExitIoio = 0x7B;
constexpr u64 kSvmExitVmrun = 0x80;
constexpr u32 kSvmExitInvalid = 0xFFFFFFFFu;  // compare the low 32 bits only

// EXITINFO1 of an IOIO exit: direction, operand size, port.
constexpr u64 kSvmIoioIn = 1u << 0;
constexpr u64 kSvmIoioSize8 = 1u << 4;
constexpr u64 kSvmIoioSize16 = 1u << 5;
constexpr u64 kSvmIoioSize32 = 1u << 6;
constexpr u32 kSvmIoioPortShift = 16;

// Further intercepts and exit codes.
constexpr u32 kVmcbIntercept3Intr = 1u << 0;
constexpr u32 kVmcbIntercept3Init = 1u << 3;
constexpr u32 kVmcbIntercept3TaskSwitch = 1u << 29;
constexpr u32 kVmcbIntercept3MsrProt = 1u << 28;
constexpr u32 kVmcbIntercept3Shutdown = 1u << 31;
constexpr u32 kVmcbIntercept4Vmmcall = 1u << 1;
constexpr u32 kVmcbIntercept4Vmload = 1u << 2;
constexpr u32 kVmcbIntercept4Vmsave = 1u << 3;
constexpr u32 kVmcbIntercept4Stgi = 1u << 4;
constexpr u32 kVmcbIntercept4Clgi = 1u << 5;
constexpr u32 kVmcbIntercept4Skinit = 1u << 6;
constexpr u32 kVmcbExceptionSx = 1u << 30;

constexpr u64 kSvmExitExceptionDb = 0x41;
constexpr u64 kSvmExitExceptionUd = 0x46;
constexpr u64 kSvmExitExceptionSx = 0x5E;
constexpr u64 kSvmExitInit = 0x63;
constexpr u64 kSvmExitMsr = 0x7C;
constexpr u64 kSvmExitTaskSwitch = 0x7D;
constexpr u64 kSvmExitShutdown = 0x7F;
constexpr u64 kSvmExitVmmcall = 0x81;
constexpr u64 kSvmExitVmload = 0x82;
constexpr u64 kSvmExitVmsave = 0x83;
constexpr u64 kSvmExitStgi = 0x84;
constexpr u64 kSvmExitClgi = 0x85;
constexpr u64 kSvmExitSkinit = 0x86;
constexpr u64 kSvmExitNestedPageFault = 0x400;

// EXITINFO1 of an IOIO exit: string, REP, address size.
constexpr u64 kSvmIoioString = 1u << 2;
constexpr u64 kSvmIoioRep = 1u << 3;
constexpr u64 kSvmIoioAddress16 = 1u << 7;
constexpr u64 kSvmIoioAddress32 = 1u << 8;
constexpr u64 kSvmIoioAddress64 = 1u << 9;

// EVENTINJ: vector, type exception (3), error code valid, valid.
constexpr u64 kSvmEventException = 3ull << 8;
constexpr u64 kSvmEventErrorValid = 1ull << 11;
constexpr u64 kSvmEventValid = 1ull << 31;
constexpr u8 kVectorUd = 6;
constexpr u8 kVectorGp = 13;

constexpr u32 kSvmIoPermissionMapSize = 12 * 1024;  // 3 pages, a bit per port
constexpr u32 kSvmMsrPermissionMapSize = 8 * 1024;

// Segment register in the save area: the attribute word packs the
// descriptor's access byte (bits 0-7) and its flags nibble (bits 8-11).
struct __attribute__((packed)) VmcbSegment {
    u16 selector;
    u16 attributes;
    u32 limit;
    u64 base;
};
static_assert(sizeof(VmcbSegment) == 16, "a VMCB segment is 16 bytes");

// VMX-form access rights of a segment cache to the VMCB's 12-bit form and back.
inline u16 toVmcbAttributes(u16 accessRights) {
    return static_cast<u16>((accessRights & 0xFF) | ((accessRights >> 4) & 0xF00));
}
inline u16 toCacheAttributes(u16 attributes) {
    return static_cast<u16>((attributes & 0xFF) | ((attributes & 0xF00) << 4));
}

struct __attribute__((packed, aligned(4096))) Vmcb {
    // ---- control area ----
    u16 interceptCrRead, interceptCrWrite;  // 0x000
    u16 interceptDrRead, interceptDrWrite;  // 0x004
    u32 interceptExceptions;                // 0x008
    u32 intercept3;                         // 0x00C
    u32 intercept4;                         // 0x010
    u8 reserved0[0x03C - 0x014];
    u16 pauseFilterThreshold, pauseFilterCount;  // 0x03C
    u64 iopmBase;                                // 0x040
    u64 msrpmBase;                               // 0x048
    u64 tscOffset;                               // 0x050
    u32 guestAsid;                               // 0x058
    u8 tlbControl;                               // 0x05C
    u8 reserved1[3];
    u64 virtualInterrupt;    // 0x060
    u64 interruptShadow;     // 0x068
    u64 exitCode;            // 0x070
    u64 exitInfo1;           // 0x078
    u64 exitInfo2;           // 0x080
    u64 exitInterruptInfo;   // 0x088
    u64 nestedPagingEnable;  // 0x090
    u8 reserved2[0x0A8 - 0x098];
    u64 eventInjection;     // 0x0A8
    u64 nestedCr3;          // 0x0B0
    u64 lbrVirtualization;  // 0x0B8
    u32 cleanBits;          // 0x0C0
    u32 reserved3;
    u64 nextRip;  // 0x0C8
    u8 reserved4[0x400 - 0x0D0];
    // ---- state save area ----
    VmcbSegment es, cs, ss, ds, fs, gs;  // 0x400
    VmcbSegment gdtr, ldtr, idtr, tr;    // 0x460
    u8 reserved5[0x4CB - 0x4A0];
    u8 cpl;  // 0x4CB
    u32 reserved6;
    u64 efer;  // 0x4D0
    u8 reserved7[0x548 - 0x4D8];
    u64 cr4;     // 0x548
    u64 cr3;     // 0x550
    u64 cr0;     // 0x558
    u64 dr7;     // 0x560
    u64 dr6;     // 0x568
    u64 rflags;  // 0x570
    u64 rip;     // 0x578
    u8 reserved8[0x5D8 - 0x580];
    u64 rsp;  // 0x5D8
    u8 reserved9[0x5F8 - 0x5E0];
    u64 rax;                         // 0x5F8
    u64 star, lstar, cstar, sfmask;  // 0x600
    u64 kernelGsBase;                // 0x620
    u64 sysenterCs;                  // 0x628
    u64 sysenterEsp;                 // 0x630
    u64 sysenterEip;                 // 0x638
    u64 cr2;                         // 0x640
    u8 reserved11[0x668 - 0x648];
    u64 guestPat;  // 0x668
    u8 reserved12[0x1000 - 0x670];
};
static_assert(sizeof(Vmcb) == 4096, "a VMCB is one page");
static_assert(__builtin_offsetof(Vmcb, intercept3) == 0x00C, "VMCB layout");
static_assert(__builtin_offsetof(Vmcb, iopmBase) == 0x040, "VMCB layout");
static_assert(__builtin_offsetof(Vmcb, guestAsid) == 0x058, "VMCB layout");
static_assert(__builtin_offsetof(Vmcb, exitCode) == 0x070, "VMCB layout");
static_assert(__builtin_offsetof(Vmcb, nestedPagingEnable) == 0x090, "VMCB layout");
static_assert(__builtin_offsetof(Vmcb, nestedCr3) == 0x0B0, "VMCB layout");
static_assert(__builtin_offsetof(Vmcb, nextRip) == 0x0C8, "VMCB layout");
static_assert(__builtin_offsetof(Vmcb, es) == 0x400, "VMCB layout");
static_assert(__builtin_offsetof(Vmcb, cs) == 0x410, "VMCB layout");
static_assert(__builtin_offsetof(Vmcb, gdtr) == 0x460, "VMCB layout");
static_assert(__builtin_offsetof(Vmcb, tr) == 0x490, "VMCB layout");
static_assert(__builtin_offsetof(Vmcb, cpl) == 0x4CB, "VMCB layout");
static_assert(__builtin_offsetof(Vmcb, efer) == 0x4D0, "VMCB layout");
static_assert(__builtin_offsetof(Vmcb, cr4) == 0x548, "VMCB layout");
static_assert(__builtin_offsetof(Vmcb, rflags) == 0x570, "VMCB layout");
static_assert(__builtin_offsetof(Vmcb, rip) == 0x578, "VMCB layout");
static_assert(__builtin_offsetof(Vmcb, rsp) == 0x5D8, "VMCB layout");
static_assert(__builtin_offsetof(Vmcb, rax) == 0x5F8, "VMCB layout");
static_assert(__builtin_offsetof(Vmcb, sysenterCs) == 0x628, "VMCB layout");
static_assert(__builtin_offsetof(Vmcb, sysenterEip) == 0x638, "VMCB layout");
static_assert(__builtin_offsetof(Vmcb, cr2) == 0x640, "VMCB layout");
static_assert(__builtin_offsetof(Vmcb, guestPat) == 0x668, "VMCB layout");
