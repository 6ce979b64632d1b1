// The AMD-V permission maps and the intercept and injection fields of a
// VMCB that every SVM guest CPU shares: the MSR permission map (three 2 KB
// ranges, two bits per MSR, read intercept then write intercept), the I/O
// permission map, the virtual-interrupt request (V_IRQ with its priority and
// vector) and event injection.
#pragma once

#include "kernel/types.h"

struct Vmcb;

// Sets the read and write intercept of one MSR in an 8 KB permission map;
// an MSR outside the three ranges of the map is left alone.
void svmMsrpmSet(u8* map, u32 msr, bool read, bool write);

// ---- Fields beyond vmcb.h -------------------------------------------------------------------

constexpr u32 kVmcbIntercept3Nmi = 1u << 1;
constexpr u32 kVmcbIntercept3Vintr = 1u << 4;
constexpr u32 kVmcbIntercept3Iret = 1u << 20;
constexpr u32 kVmcbIntercept3Invd = 1u << 22;
constexpr u32 kVmcbIntercept4Wbinvd = 1u << 9;
constexpr u32 kVmcbIntercept4Monitor = 1u << 10;
constexpr u32 kVmcbIntercept4Mwait = 1u << 11;
constexpr u32 kVmcbIntercept4Xsetbv = 1u << 13;
constexpr u32 kVmcbExceptionDb = 1u << 1;
constexpr u32 kVmcbExceptionUd = 1u << 6;

// The virtual-interrupt word at 0x60: V_TPR, V_IRQ, V_INTR_PRIO, V_IGN_TPR,
// V_INTR_MASKING and V_INTR_VECTOR.
constexpr u64 kVmcbVIrq = 1ull << 8;
constexpr u32 kVmcbVIntrPrioShift = 16;
constexpr u64 kVmcbVIntrPrioMask = 0xFull << kVmcbVIntrPrioShift;
constexpr u64 kVmcbVIgnTpr = 1ull << 20;
constexpr u64 kVmcbVIntrMasking = 1ull << 24;
constexpr u32 kVmcbVIntrVectorShift = 32;
constexpr u64 kVmcbVIntrVectorMask = 0xFFull << kVmcbVIntrVectorShift;

// EVENTINJ types beyond the exception.
constexpr u64 kSvmEventTypeMask = 7ull << 8;
constexpr u64 kSvmEventNmi = 2ull << 8;
constexpr u64 kSvmEventTypeSoftInt = 4ull << 8;  // INT n

constexpr u16 kVmcbInterceptCr4 = 1u << 4;  // in interceptCrWrite
constexpr u64 kSvmExitCr4Write = 0x14;
constexpr u64 kSvmExitIntr = 0x60;
constexpr u64 kSvmExitNmi = 0x61;
constexpr u64 kSvmExitVintr = 0x64;
constexpr u64 kSvmExitIret = 0x74;
constexpr u64 kSvmExitInvd = 0x76;
constexpr u64 kSvmExitWbinvd = 0x89;
constexpr u64 kSvmExitMonitor = 0x8A;
constexpr u64 kSvmExitMwait = 0x8B;
constexpr u64 kSvmExitXsetbv = 0x8D;

// ---- MSR permission map --------------------------------------------------------------------

// 32-bit words per range: 0x2000 MSRs of two bits.
constexpr u32 kSvmMsrpmRangeWords = 512;
constexpr u32 kErrSvmMsrOutsideMap = 22;

// The 32-bit word (counted from the start of the map) and the bit in it of
// the MSR's read intercept; its write intercept is the bit above. False for
// an MSR outside the three ranges: the processor intercepts those always.
bool svmMsrpmLocate(u32 msr, u32* word, u32* bit);
// Every access to every MSR leaves the guest.
void svmMsrpmInterceptAll(u8* map);
// Lets the guest read (passRead) and/or write (passWrite) the MSR without an
// exit; nothing is ever set here. 0, or error 22 for an MSR outside the
// three ranges, which stays intercepted.
u32 svmMsrpmSetEmu(u8* map, bool passRead, bool passWrite, u32 msr);
// Whether the map intercepts that access; always for an MSR outside it.
bool svmMsrpmIntercepts(const u8* map, u32 msr, bool write);

// ---- I/O permission map --------------------------------------------------------------------

// 12 KB: a bit per port, and the bits past port 0xFFFF that a wide access at
// the top of the space also consults.
void svmIopmInterceptAll(u8* map);
bool svmIopmIntercepts(const u8* map, u16 port);

// ---- Intercept set-up ----------------------------------------------------------------------

// What a virtualized OS's guest CPU leaves to the hypervisor beyond the fixed
// set (interrupts, NMI, INIT, CPUID, INVD, task switch, SHUTDOWN, ports,
// MSRs, XSETBV, WBINVD, the SVM instructions, #DB and #SX).
struct SvmGuestIntercepts {
    u8 undefinedOpcode;  // #UD: the helper machine's BIOS-call return trap
    u8 halt;
    u8 mwait;  // MONITOR and MWAIT
};
// Writes the intercept words of the control area (CR and DR accesses are not
// intercepted; VINTR stays off until a window is requested).
void svmSetUpIntercepts(Vmcb* vmcb, const SvmGuestIntercepts& extra);

// ---- Virtual interrupts and event injection -------------------------------------------------

// Asks the processor to exit (VINTR) as soon as the guest can take an
// interrupt: V_IRQ, V_INTR_PRIO 15 for a pending ExtINT or else the priority
// class of the highest pending vector, the VINTR intercept and *waiting 1.
// Nothing happens while V_IRQ is set with the VINTR intercept clear: a vector
// is already on its way into the guest.
void svmRequestIntWindow(Vmcb* vmcb, bool extIntPending, u8 highestVector, u8* waiting);
// The VINTR exit: the intercept goes off and vector (0: none) becomes the
// virtual interrupt the guest takes next, its priority raised to the
// vector's class when lower; without a vector V_IRQ, the priority and the
// vector are cleared.
void svmSetVirtualVector(Vmcb* vmcb, u8 vector);
// An NMI at the next VMRUN: type 2, the vector field kept, valid.
void svmInjectNmi(Vmcb* vmcb);
// An exception at the next VMRUN, with its error code when it has one.
void svmInjectException(Vmcb* vmcb, u8 vector, bool hasErrorCode, u32 errorCode);

// ---- VMRUN consistency --------------------------------------------------------------------------

// The processor's VMRUN checks on the guest state, which an emulator may
// skip: the first rule the VMCB breaks, kSvmVmcbConsistent when none.
enum SvmVmcbRule : u32 {
    kSvmVmcbConsistent = 0,
    kSvmVmcbNoSvme = 1,
    kSvmVmcbCr0CacheBits = 2,  // NW without CD
    kSvmVmcbUpperBits = 3,     // CR0, CR4, DR6 or DR7 above bit 31
    kSvmVmcbEferReserved = 4,
    kSvmVmcbLongWithoutPae = 5,
    kSvmVmcbLongWithoutPe = 6,
    kSvmVmcbLongCodeAnd32 = 7,  // CS.L and CS.D in long mode
    kSvmVmcbNoVmrunIntercept = 8,
    kSvmVmcbAsidZero = 9,
};
u32 svmVmcbCheck(const Vmcb* vmcb);
