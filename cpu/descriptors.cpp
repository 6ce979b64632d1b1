// Descriptor tables: the start GDT, the start-record template and its TSS,
// both IDTs, the dispatch tables and the per-CPU state the entry code uses.
// The assembly side (boot/descriptors.S) holds the stubs and mode switches;
// everything here also runs against the simulated machine.
#include "cpu/descriptors.h"

#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/klib/klib.h"

const LockParams kCpuRecordLock = {256, 1, delay1Ms, LockExhaustion::TakeOver};

namespace {

constexpr u64 kGdtCode32 = gdtDescriptor(0, 0xFFFFF, kDescCode, kDescFlagsGran32);
constexpr u64 kGdtData = gdtDescriptor(0, 0xFFFFF, kDescData, kDescFlagsGran32);
constexpr u64 kGdtCode64 = gdtDescriptor(0, 0xFFFFF, kDescCode, kDescFlagsLong);
constexpr u64 kGdtCode16 = gdtDescriptor(0, 0xFFFF, kDescCode, kDescFlags16);
constexpr u64 kGdtData16 = gdtDescriptor(0, 0xFFFF, kDescData, kDescFlags16);

constexpr u32 kTssSlot = kSelTss / 8;

u32 addressOf(const void* pointer) { return static_cast<u32>(reinterpret_cast<uintptr_t>(pointer)); }

// 32-bit interrupt gate, and the low quadword of a 64-bit one (the high
// quadword holds offset bits 32-63, all zero for this image).
u64 interruptGate(u32 offset, u16 selector) {
    return (static_cast<u64>(offset) & 0xFFFFu) | (static_cast<u64>(selector) << 16) |
           (static_cast<u64>(kGateInterrupt) << 40) | (static_cast<u64>(offset >> 16) << 48);
}

alignas(16) u64 idt32[kIdtVectors];
alignas(16) u64 idt64[kIdtVectors * 2];
DescriptorPointer idt32Pointer;
DescriptorPointer64 idt64Pointer;

alignas(16) Tss sharedTss;
bool tssReady;

alignas(16) cpuStartRecord templateRecord = {
    {0, kGdtCode32, kGdtData, 0, kGdtCode16, kGdtData16, kGdtCode64}, 0, {kRecordGdtLimit, 0}, kSelTss, 0, kLockFree,
};

cpuStartRecord* loadedRecord[kIdtVectors];

u32 currentSlot() { return cpuReadApicId() & 0xFFu; }

// The TSS is filled once; later loads keep what the BIOS calls and the
// virtual-8086 monitor wrote into its stack fields and bitmap.
void prepareTss() {
    if (tssReady) return;
    memset(&sharedTss, 0, sizeof(sharedTss));
    sharedTss.ss0 = kSelData;
    // Every port traps until someone opens it.
    tssResetIoBitmap(tssIoMapBaseOf(&sharedTss));
    sharedTss.ioBitmapEnd = 0xFF;
    tssReady = true;
}

// An exception nobody registered for would fault again on return: stop.
// Anything else is dropped.
void defaultEntry(InterruptFrame* frame) {
    if (frame->vector < 32) cpuHaltForever();
}

}  // namespace

extern "C" {
// In writable data although never written by code: loading a selector sets
// its descriptor's accessed bit, and the read-only part of the image must stay
// as the file holds it (its digest is compared with the file's).
__attribute__((section(".data.cpuStartGdt"))) alignas(8) const u64 cpuStartGdt[4] = {0, kGdtCode32, kGdtData,
                                                                                     kGdtCode64};
u32 cpuStackTable[kIdtVectors];
void (*cpuApEntryRoutine)(u32 apicId);
u32 cpuXapicIdRegister;
u8 cpuX2ApicMode;

u8 intSwitchPending[kIdtVectors];
u8 intContextSaved[kIdtVectors];
Tss* intResumeRecord[kIdtVectors];
u32 intSavedContextStack[kIdtVectors];

IntHandler32 intHandlerTable32[kIdtVectors];
IntHandler32 intHandlerTable64[kIdtVectors];

u32 cpuReadApicId() {
    if (cpuXapicIdRegister != 0) return hwPhysRead32(cpuXapicIdRegister) >> kXapicIdShift;
    if (cpuX2ApicMode != 0) return static_cast<u32>(hwRdmsr(kMsrX2ApicId));
    CpuidRegs regs;
    hwCpuid(1, 0, &regs);
    return regs.ebx >> kXapicIdShift;
}

void intDispatch32(InterruptFrame* frame) {
    // A #GP from one of the seam's safe MSR forms resumes at its recovery
    // point before anything treats it as fatal.
    if (frame->vector == 13 && (frame->eflags & kEflagsVm) == 0 && hwFixupFault(&frame->eip)) return;
    IntHandler32 routine = intHandlerTable32[frame->vector & 0xFFu];
    if (routine != nullptr) {
        routine(frame);
    } else {
        defaultEntry(frame);
    }
}

void intDispatch64(InterruptFrame64* frame64) {
    if (frame64->vector == 13 && frame64->cs == kSelCode32) {
        // Safe MSR forms run by 32-bit code called from 64-bit code.
        u32 eip = static_cast<u32>(frame64->rip);
        if (hwFixupFault(&eip)) {
            frame64->rip = eip;
            return;
        }
    }
    InterruptFrame frame = {};
    frame.apicId = cpuReadApicId();
    frame.edi = static_cast<u32>(frame64->rdi);
    frame.esi = static_cast<u32>(frame64->rsi);
    frame.ebp = static_cast<u32>(frame64->rbp);
    frame.pushedEsp = static_cast<u32>(frame64->rsp);
    frame.ebx = static_cast<u32>(frame64->rbx);
    frame.edx = static_cast<u32>(frame64->rdx);
    frame.ecx = static_cast<u32>(frame64->rcx);
    frame.eax = static_cast<u32>(frame64->rax);
    frame.ds = frame.es = frame.fs = frame.gs = kSelData;
    frame.vector = static_cast<u32>(frame64->vector);
    frame.errorCode = static_cast<u32>(frame64->errorCode);
    frame.eip = static_cast<u32>(frame64->rip);
    frame.cs = static_cast<u32>(frame64->cs);
    frame.eflags = static_cast<u32>(frame64->rflags);
    frame.esp = static_cast<u32>(frame64->rsp);
    frame.ss = static_cast<u32>(frame64->ss);
    intDispatchFrame(&frame);
}
}

// ---- start records ----

cpuStartRecord* cpuGetTemplateRecord() { return &templateRecord; }

Tss* cpuGetTss() {
    prepareTss();
    return &sharedTss;
}

void cpuRecordLock(cpuStartRecord* record) {
    const u16 holder = static_cast<u16>(cpuReadApicId());
    lockAcquire(&record->lock, holder, kCpuRecordLock);
    // LTR faults on a busy TSS; a record loaded before (or by another CPU)
    // left it busy.
    record->gdt[kTssSlot] &= ~kDescTssBusyBit;
    cpuLoadGdtAndSegments(&record->gdtPointer, kSelData);
    hwLtr(record->taskRegister);
    lockRelease(&record->lock, holder);
}

void cpuLoadDescriptorRecord(cpuStartRecord* record) {
    cpuStartRecord* r = record != nullptr ? record : &templateRecord;
    prepareTss();
    const u32 slot = currentSlot();
    intResumeRecord[slot] = &sharedTss;
    r->gdtPointer.limit = kRecordGdtLimit;
    r->gdtPointer.base = addressOf(r->gdt);
    r->gdt[kTssSlot] = gdtDescriptor(addressOf(&sharedTss), kTssLimit, kDescTssAvail, 0);
    cpuRecordLock(r);
    loadedRecord[slot] = r;
}

cpuStartRecord* intGetVectorRecords() {
    cpuStartRecord* r = loadedRecord[currentSlot()];
    return r != nullptr ? r : &templateRecord;
}

// ---- IDTs ----

void intBuildIdts() {
    const u32 stubs32 = addressOf(intStubs32);
    const u32 stubs64 = addressOf(intStubs64);
    for (u32 v = 0; v < kIdtVectors; ++v) {
        idt32[v] = interruptGate(stubs32 + stubOffset(v), kSelCode32);
        idt64[2 * v] = interruptGate(stubs64 + stubOffset(v), kSelCode64);
        idt64[2 * v + 1] = 0;
    }
    idt32Pointer.limit = kIdt32Limit;
    idt32Pointer.base = addressOf(idt32);
    idt64Pointer.limit = kIdt64Limit;
    idt64Pointer.base = addressOf(idt64);
    intLoadIdt32();
}

void intLoadIdt32() { hwLidt(&idt32Pointer); }
void intLoadIdt64() {
    const DescriptorPointer pointer = {kIdt64Limit, addressOf(idt64)};
    hwLidt(&pointer);
}
const DescriptorPointer* intGetIdt32Base() { return &idt32Pointer; }
const DescriptorPointer64* intGetIdt64Base() { return &idt64Pointer; }
u32 intGetIdt32Limit() { return kIdt32Limit; }
const u64* intGetIdt32() { return idt32; }
const u64* intGetIdt64() { return idt64; }

// ---- dispatch tables ----

void intSetHandler32(u32 vector, IntHandler32 routine) {
    if (vector < kIdtVectors) intHandlerTable32[vector] = routine;
}

IntHandler32 intGetHandler32(u32 vector) { return vector < kIdtVectors ? intHandlerTable32[vector] : nullptr; }

void intDispatchFrame(InterruptFrame* frame) {
    const u32 v = frame->vector & 0xFFu;
    IntHandler32 routine = intHandlerTable64[v] != nullptr ? intHandlerTable64[v] : intHandlerTable32[v];
    if (routine != nullptr) {
        routine(frame);
    } else {
        defaultEntry(frame);
    }
}

void intCopyHandlerTable(IntHandler32* destination, const IntHandler32* source) {
    memcpy(destination, source, kIdtVectors * sizeof(IntHandler32));
}

// ---- saved contexts ----

void intSetSwitchPending() { intSwitchPending[currentSlot()] = 1; }
bool intIsContextSaved() { return intContextSaved[currentSlot()] != 0; }
void intSetResumeFrame(Tss* record) { intResumeRecord[currentSlot()] = record; }
