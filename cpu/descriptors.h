// Descriptor tables and mode switches: the flat start GDT, the per-CPU GDT
// record with its TSS, the 32-bit and 64-bit IDTs with one entry stub per
// vector, the dispatch tables the common entries call, the application
// processors' 16-bit start code, and the switches between 32-bit and 64-bit
// code and back to the flat start state.
#pragma once

#include "emu/desc_helpers.h"
#include "kernel/hw.h"
#include "kernel/lock.h"
#include "kernel/selectors.h"
#include "kernel/types.h"

// ---- descriptor encodings ----
constexpr u8 kDescCode = 0x9A;               // present, ring 0, code, execute/read
constexpr u8 kDescData = 0x92;               // present, ring 0, data, read/write
constexpr u8 kDescTssAvail = 0x89;           // present, 32-bit TSS, available
constexpr u64 kDescTssBusyBit = 1ull << 41;  // type 0xB: busy
constexpr u8 kDescFlagsGran32 = 0xC;         // 4 KB granularity, 32-bit default size
constexpr u8 kDescFlagsLong = 0xA;           // 4 KB granularity, long-mode code
constexpr u8 kDescFlags16 = 0x0;             // byte granularity, 16-bit
constexpr u8 kGateInterrupt = 0x8E;          // present, ring 0, interrupt gate

constexpr u32 kStartGdtLimit = 0x17;      // three entries
constexpr u32 kStartGdtLimitLong = 0x1F;  // with the 64-bit code entry
constexpr u32 kRecordGdtEntries = 7;
constexpr u32 kRecordGdtLimit = 0x37;

constexpr u32 kIdtVectors = 256;
constexpr u32 kIdt32Limit = 2047;
constexpr u32 kIdt64Limit = 4095;

// Entry stubs: 9 bytes for vectors 0-127, 12 for 128-255, back to back.
constexpr u32 kStubShortSize = 9;
constexpr u32 kStubLongSize = 12;
constexpr u32 kStubShortCount = 128;
constexpr u32 stubOffset(u32 vector) {
    return vector < kStubShortCount ? vector * kStubShortSize
                                    : kStubShortCount * kStubShortSize + (vector - kStubShortCount) * kStubLongSize;
}
// Exceptions for which the processor pushes an error code itself.
constexpr bool vectorHasErrorCode(u32 vector) { return vector == 8 || (vector >= 10 && vector <= 14) || vector == 17; }

constexpr u32 kEflagsVm = 1u << 17;

// xAPIC id register: id in bits 24-31. x2APIC id MSR.
constexpr u32 kXapicIdShift = 24;
constexpr u32 kMsrX2ApicId = 0x802;

// Byte-exact GDT descriptor: base, 20-bit limit, access byte, flags nibble.
constexpr u64 gdtDescriptor(u32 base, u32 limit, u8 access, u8 flags) {
    return (static_cast<u64>(limit) & 0xFFFFu) | ((static_cast<u64>(base) & 0xFFFFFFu) << 16) |
           (static_cast<u64>(access) << 40) | ((static_cast<u64>(limit >> 16) & 0xFu) << 48) |
           (static_cast<u64>(flags & 0xFu) << 52) | (static_cast<u64>(base >> 24) << 56);
}
// The base a GDT descriptor holds, as gdtDescriptor packed it.
constexpr u32 gdtDescriptorBase(u64 descriptor) {
    return static_cast<u32>(((descriptor >> 16) & 0xFFFFFFu) | (((descriptor >> 56) & 0xFFu) << 24));
}

// ---- interrupt frame ----

// What every handler receives, at ascending addresses. The common entry
// pushes the part up to the error code; the processor pushed the rest. ESP
// and SS are the processor's only when it changed privilege (virtual-8086 or
// outer-ring code), the last four only for virtual-8086 code: otherwise
// those words are the interrupted code's stack and must not be written.
struct __attribute__((packed, aligned(4))) InterruptFrame {
    u32 apicId;  // local APIC id of the CPU that took the interrupt
    u32 edi, esi, ebp;
    u32 pushedEsp;  // the push-all slot, not restored
    u32 ebx, edx, ecx, eax;
    u32 ds, es, fs, gs;
    u32 vector;
    u32 errorCode;  // 0 for vectors whose exception pushes none
    u32 eip, cs, eflags;
    u32 esp, ss;
    u32 v86Es, v86Ds, v86Fs, v86Gs;
};
static_assert(sizeof(InterruptFrame) == 96, "the interrupt frame is 24 words");
static_assert(__builtin_offsetof(InterruptFrame, apicId) == 0x00, "frame layout");
static_assert(__builtin_offsetof(InterruptFrame, edi) == 0x04, "frame layout");
static_assert(__builtin_offsetof(InterruptFrame, esi) == 0x08, "frame layout");
static_assert(__builtin_offsetof(InterruptFrame, ebp) == 0x0C, "frame layout");
static_assert(__builtin_offsetof(InterruptFrame, pushedEsp) == 0x10, "frame layout");
static_assert(__builtin_offsetof(InterruptFrame, ebx) == 0x14, "frame layout");
static_assert(__builtin_offsetof(InterruptFrame, edx) == 0x18, "frame layout");
static_assert(__builtin_offsetof(InterruptFrame, ecx) == 0x1C, "frame layout");
static_assert(__builtin_offsetof(InterruptFrame, eax) == 0x20, "frame layout");
static_assert(__builtin_offsetof(InterruptFrame, ds) == 0x24, "frame layout");
static_assert(__builtin_offsetof(InterruptFrame, es) == 0x28, "frame layout");
static_assert(__builtin_offsetof(InterruptFrame, fs) == 0x2C, "frame layout");
static_assert(__builtin_offsetof(InterruptFrame, gs) == 0x30, "frame layout");
static_assert(__builtin_offsetof(InterruptFrame, vector) == 0x34, "frame layout");
static_assert(__builtin_offsetof(InterruptFrame, errorCode) == 0x38, "frame layout");
static_assert(__builtin_offsetof(InterruptFrame, eip) == 0x3C, "frame layout");
static_assert(__builtin_offsetof(InterruptFrame, cs) == 0x40, "frame layout");
static_assert(__builtin_offsetof(InterruptFrame, eflags) == 0x44, "frame layout");
static_assert(__builtin_offsetof(InterruptFrame, esp) == 0x48, "frame layout");
static_assert(__builtin_offsetof(InterruptFrame, ss) == 0x4C, "frame layout");
static_assert(__builtin_offsetof(InterruptFrame, v86Es) == 0x50, "frame layout");
static_assert(__builtin_offsetof(InterruptFrame, v86Ds) == 0x54, "frame layout");
static_assert(__builtin_offsetof(InterruptFrame, v86Fs) == 0x58, "frame layout");
static_assert(__builtin_offsetof(InterruptFrame, v86Gs) == 0x5C, "frame layout");

// What intEntry64 saves, at ascending addresses, above the processor's
// 64-bit interrupt frame.
struct __attribute__((packed, aligned(8))) InterruptFrame64 {
    u64 r15, r14, r13, r12, r11, r10, r9, r8;
    u64 rdi, rsi, rbp, rbx, rdx, rcx, rax;
    u64 vector, errorCode;
    u64 rip, cs, rflags, rsp, ss;
};
static_assert(sizeof(InterruptFrame64) == 176, "the 64-bit frame is 22 quadwords");
static_assert(__builtin_offsetof(InterruptFrame64, rax) == 0x70, "64-bit frame layout");
static_assert(__builtin_offsetof(InterruptFrame64, vector) == 0x78, "64-bit frame layout");
static_assert(__builtin_offsetof(InterruptFrame64, rip) == 0x88, "64-bit frame layout");

// Entry routine of a vector (the 32-bit and 64-bit dispatch tables).
using IntHandler32 = void (*)(InterruptFrame* frame);

// ---- TSS and start record ----

constexpr u32 kTssSize = 104;
static_assert(kTssIoBitmapOffset == kTssSize, "the I/O bitmap lies right behind the TSS");
constexpr u32 kTssLimit = 0x2068;  // TSS + bitmap; the byte at the limit ends the bitmap

struct __attribute__((packed)) Tss {
    u16 link, reserved0;
    u32 esp0;
    u16 ss0, reserved1;
    u32 esp1;
    u16 ss1, reserved2;
    u32 esp2;
    u16 ss2, reserved3;
    u32 cr3, eip, eflags, eax, ecx, edx, ebx, esp, ebp, esi, edi;
    u16 es, reserved4, cs, reserved5, ss, reserved6, ds, reserved7, fs, reserved8, gs, reserved9;
    u16 ldt, reserved10;
    u16 trap;
    u16 ioMapBase;
    u8 ioBitmap[kTssIoBitmapSize];  // bit set: the port faults in virtual-8086 mode
    u8 ioBitmapEnd;                 // all ones, as the processor requires
};
static_assert(sizeof(Tss) == kTssLimit + 1, "the TSS with its I/O bitmap spans the limit");
static_assert(__builtin_offsetof(Tss, esp0) == 0x04, "TSS layout");
static_assert(__builtin_offsetof(Tss, ss0) == 0x08, "TSS layout");
static_assert(__builtin_offsetof(Tss, cr3) == 0x1C, "TSS layout");
static_assert(__builtin_offsetof(Tss, es) == 0x48, "TSS layout");
static_assert(__builtin_offsetof(Tss, ldt) == 0x60, "TSS layout");
static_assert(__builtin_offsetof(Tss, ioMapBase) == 0x66, "TSS layout");
static_assert(__builtin_offsetof(Tss, ioBitmap) == kTssSize, "TSS layout");
static_assert(__builtin_offsetof(Tss, ioMapBase) == kTssIoMapBaseField, "TSS layout");
// The I/O map base field, as the bitmap helpers of emu/desc_helpers.h take it
// (the packed struct gives no aligned member address of its own).
inline u16* tssIoMapBaseOf(Tss* tss) { return reinterpret_cast<u16*>(reinterpret_cast<u8*>(tss) + kTssIoMapBaseField); }

// One per started CPU, copied from the template; the template itself serves
// a CPU without a record of its own.
struct __attribute__((packed, aligned(8))) cpuStartRecord {
    u64 gdt[kRecordGdtEntries];    // null, code32, data, TSS, code16, data16, code64
    u16 reserved0;                 // keeps the pseudo-descriptor's base aligned
    DescriptorPointer gdtPointer;  // limit 0x37, base = gdt
    u16 taskRegister;              // 0x18
    u16 reserved1;
    u32 lock;  // lock word, -1 when free
};
static_assert(sizeof(cpuStartRecord) == 72, "a start record is 72 bytes");
static_assert(__builtin_offsetof(cpuStartRecord, gdt) == 0x00, "record layout");
static_assert(__builtin_offsetof(cpuStartRecord, gdtPointer) == 0x3A, "record layout");
static_assert(__builtin_offsetof(cpuStartRecord, taskRegister) == 0x40, "record layout");
static_assert(__builtin_offsetof(cpuStartRecord, lock) == 0x44, "record layout");

// Budget 256, 1 ms waits, takeover.
extern const LockParams kCpuRecordLock;

// ---- tables shared with the assembly code ----
extern "C" {
// Start GDT: null, flat code, flat data, 64-bit code.
extern const u64 cpuStartGdt[4];
// Stack tops by local APIC id, read by apProtectedEntry.
extern u32 cpuStackTable[kIdtVectors];
// Routine a started CPU calls with its APIC id.
extern void (*cpuApEntryRoutine)(u32 apicId);
// Address of the xAPIC id register (APIC page + 0x20); 0 in x2APIC mode or
// before the local APIC is set up.
extern u32 cpuXapicIdRegister;
// Non-zero once the local APIC runs in x2APIC mode (id from MSR 0x802).
extern u8 cpuX2ApicMode;

// Per-CPU bytes and pointers, by local APIC id.
extern u8 intSwitchPending[kIdtVectors];
extern u8 intContextSaved[kIdtVectors];
extern Tss* intResumeRecord[kIdtVectors];
extern u32 intSavedContextStack[kIdtVectors];

// Dispatch tables: 256 entry routines each.
extern IntHandler32 intHandlerTable32[kIdtVectors];
extern IntHandler32 intHandlerTable64[kIdtVectors];

// The common 32-bit entry's call: the #GP fixup of the safe MSR forms, then
// the vector's entry routine.
void intDispatch32(InterruptFrame* frame);
// 32-bit side of intEntry64: builds the 32-bit frame and dispatches it.
void intDispatch64(InterruptFrame64* frame);
// The calling CPU's local APIC id as the entry code reads it: the xAPIC id
// register, else the x2APIC id MSR, else CPUID's initial APIC id.
u32 cpuReadApicId();
}

// ---- descriptor tables ----

// Record (or the template for null): points its GDT pointer and TSS
// descriptor at itself and the TSS, records the TSS as the CPU's ring-0
// stack record, then under the record's lock clears the TSS busy bit and
// loads GDT (data selector 0x10) and task register.
void cpuLoadDescriptorRecord(cpuStartRecord* record);
// Under the record's lock: clears the TSS busy bit, loads the record's GDT
// (data selector 0x10) and its task register; the TSS descriptor is left as
// it is (the virtual-8086 monitor points it at its own TSS).
void cpuRecordLock(cpuStartRecord* record);
// The template record; the CPU start copies it into each record.
cpuStartRecord* cpuGetTemplateRecord();
// The record the calling CPU loaded last (the template before any load).
cpuStartRecord* intGetVectorRecords();
// The shared TSS and its I/O permission bitmap.
Tss* cpuGetTss();

// Fills both IDTs and loads the 32-bit one.
void intBuildIdts();
void intLoadIdt32();
// Loads the 64-bit IDT from 32-bit code; for a CPU about to run with long
// mode active (compatibility mode takes the 6-byte operand).
void intLoadIdt64();
const DescriptorPointer* intGetIdt32Base();
// 64-bit pseudo-descriptor for LIDT in long mode (emu/desc_helpers.h).
const DescriptorPointer64* intGetIdt64Base();
u32 intGetIdt32Limit();
// Raw gate tables (for inspection and tests).
const u64* intGetIdt32();
const u64* intGetIdt64();  // 2 quadwords per gate

// The 32-bit dispatch entry of a vector; vectors above 255 are ignored.
void intSetHandler32(u32 vector, IntHandler32 routine);
IntHandler32 intGetHandler32(u32 vector);
// Calls the 64-bit dispatch entry of the frame's vector (the 32-bit entry
// when the 64-bit table has none): runs the vector as if it had arrived.
void intDispatchFrame(InterruptFrame* frame);
// Copies 256 routine pointers (1024 bytes).
void intCopyHandlerTable(IntHandler32* destination, const IntHandler32* source);

// ---- saved contexts (virtual-8086 code) ----
void intSetSwitchPending();
bool intIsContextSaved();
void intSetResumeFrame(Tss* record);

// ---- assembly: entry stubs, start code and mode switches ----
extern "C" {
extern const u8 intStubs32[];  // 256 stubs, spacing stubOffset()
extern const u8 intStubs64[];
void intEntry32();  // common 32-bit entry
void intEntry64();  // common 64-bit entry (64-bit code)

// 16-bit start code, copied below 1 MB and entered at offset 0.
extern const u8 apTrampoline[];
extern const u8 apTrampolineEnd[];
void apProtectedEntry();

[[noreturn]] void cpuRestartFromPaging();
[[noreturn]] void cpuRestartFromLongMode();  // 64-bit code

// Calls a 64-bit routine from 32-bit (compatibility-mode) code; long mode
// must be active and the 64-bit IDT loaded. The arguments are pushed as
// 8-byte slots, first lowest, and also passed in RDI, RSI, RDX, RCX.
u32 cpuCall64(u32 routine, u32 a1, u32 a2, u32 a3, u32 a4);
u64 cpuCall64Vmx(u32 routine, u64 a1, u64 a2, u64 a3, u64 a4);
u64 cpuCall64Wide(u64 routine, u64 a1, u64 a2, u64 a3, u64 a4);
// UEFI x64 convention: RCX, RDX, R8, R9, then the stack over a 32-byte
// shadow area.
u64 cpuCall64Efi(u32 routine, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6);
// 64-bit code: calls a 32-bit routine(a1, a2) from 64-bit code (routine in
// RDI, arguments in RSI and RDX; the result in EAX).
void cpuCall32From64();
// 64-bit routine for cpuCall64: CR3 = first argument | second << 32.
void cpuLoadCr3Long();
// 64-bit routine for cpuCall64: VMXOFF; 1 when it succeeded, else 0.
u32 vmxOff64();
void cpuDisablePaging();
void cpuLoadGdtAndSegments(const DescriptorPointer* gdt, u16 dataSelector);
// Loads GDTR and IDTR and calls task selector 0x278.
void cpuTaskCallStub(const DescriptorPointer* gdt, const DescriptorPointer* idt);
u32 cpuTaskCallStubValue();
// Runs the context of a 96-byte frame until a handler requests the switch
// back; the frame then holds the context's final registers.
void cpuEnterSavedContext(InterruptFrame* frame);
}
