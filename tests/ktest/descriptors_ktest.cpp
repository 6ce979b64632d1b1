// Kernel test of the descriptor tables and mode switches, on a real (or
// emulated) processor: the stubs' bytes and spacing, exceptions and software
// interrupts through the 32-bit entry, the #GP fixup of the safe MSR forms,
// an application processor through the 16-bit start code, virtual-8086 code
// under cpuEnterSavedContext, calls into 64-bit code, interrupts through the
// 64-bit entry, and the restart from long mode into the CPU's entry routine.
#include "cpu/descriptors.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/klib/klib.h"
#include "kernel/msr.h"
#include "start/boot_main.h"
#include "tests/ktest/ktest.h"

// 64-bit routines the test calls through cpuCall64 and friends.
asm(R"(
    .text
    .code64
    .global ktestSum64
ktestSum64:
    movq 8(%rsp), %rax
    cmpq %rax, %rdi
    jne 9f
    movq 16(%rsp), %rax
    cmpq %rax, %rsi
    jne 9f
    movq 24(%rsp), %rax
    cmpq %rax, %rdx
    jne 9f
    movq 32(%rsp), %rax
    cmpq %rax, %rcx
    jne 9f
    movq %rdi, %rax
    shlq $4, %rsi
    addq %rsi, %rax
    shlq $8, %rdx
    addq %rdx, %rax
    shlq $12, %rcx
    addq %rcx, %rax
    ret
9:  movq $-1, %rax
    ret

    .global ktestEfi64
ktestEfi64:
    leaq 8(%rsp), %rax
    testq $15, %rax
    jnz 9f
    movq %rcx, %rax
    shlq $4, %rdx
    addq %rdx, %rax
    shlq $8, %r8
    addq %r8, %rax
    shlq $12, %r9
    addq %r9, %rax
    movq 40(%rsp), %r10
    shlq $16, %r10
    addq %r10, %rax
    movq 48(%rsp), %r10
    shlq $20, %r10
    addq %r10, %rax
    ret
9:  movq $-2, %rax
    ret

    .global ktestInt3In64
ktestInt3In64:
    pushq %r12
    movabsq $0x123456789ABCDEF0, %r12
    movl $0x5A5A, %eax
    int3
    .global ktestInt3Resume64
ktestInt3Resume64:
    movabsq $0x123456789ABCDEF0, %rax
    cmpq %rax, %r12
    jne 9f
    movl $0x600D, %eax
    popq %r12
    ret
9:  movl $0xBAD, %eax
    popq %r12
    ret
    .code32
)");

extern "C" {
// Expects its four arguments both in registers and on the stack and returns -1 where the two
// differ. Otherwise it adds them shifted by 0, 4, 8 and 12 bits, so 1, 2, 3, 4 gives 0x4321 and a
// swapped argument shows in the result.
void ktestSum64();
// Returns -2 unless the stack was 16-byte aligned before the call. Four arguments come in RCX,
// RDX, R8 and R9, the fifth and sixth from the stack above the 32 bytes of shadow space; 1 to 6
// gives 0x654321.
void ktestEfi64();
// Returns 0x600D only if all 64 bits of R12 survive the int3 in its middle, otherwise 0xBAD.
void ktestInt3In64();
// This and the names below are labels inside assembly code, declared as functions only so that
// fnAddr can take their addresses; they are not called.
void ktestInt3Resume64();
void ktestBreakpointResume();
void ktestDivideFault();
void ktestDivideResume();
void ktestSelectorFault();
void ktestSelectorResume();
}

namespace {

constexpr u32 kCr4Pae = 1u << 5;
constexpr u32 kMsrPkrs = 0x6E1;
constexpr u32 kCr0Pg = 1u << 31;

// Physical scratch areas below 1 MB.
constexpr u32 kTrampolinePage = 0x6000;
constexpr u32 kV86Segment = 0x7000;
// A real-mode segment counts in units of 16 bytes, so 7000:0000 is linear address 0x70000.
constexpr u32 kV86Code = kV86Segment * 16;

// xAPIC at its reset address (paging is off).
constexpr u32 kApicBase = 0xFEE00000;
constexpr u32 kApicIcrLow = 0x300;
constexpr u32 kApicIcrHigh = 0x310;

// With paging off, and later under the identity mapping, a pointer's value is also its physical
// address, so the result may go into CR3 and page-table entries.
u32 addr(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }
template <typename F>
u32 fnAddr(F* f) {
    return static_cast<u32>(reinterpret_cast<uintptr_t>(f));
}

// Executes SGDT itself, which gives checkDescriptorReads a value to hold against hwSgdt.
DescriptorPointer storeGdtr() {
    DescriptorPointer p = {};
    asm volatile("sgdt %0" : "=m"(p));
    return p;
}
DescriptorPointer storeIdtr() {
    DescriptorPointer p = {};
    asm volatile("sidt %0" : "=m"(p));
    return p;
}

// The last frame each recording handler saw.
volatile u32 frameCount;
InterruptFrame lastFrame;
// Keeps a copy, not the pointer: what a handler changes in the frame afterwards does not show in
// lastFrame, so the tests still see the EIP the processor saved.
void recordFrame(InterruptFrame* f) {
    lastFrame = *f;
    frameCount = frameCount + 1;
}

// Decodes the machine code of both stub blocks byte by byte, following each stub from its pushes
// through the jump to the common entry, and then checks that the IDT gate leads to that same stub.
void checkStubs() {
    const u32 entry32 = fnAddr(intEntry32);
    const u32 entry64 = fnAddr(intEntry64);
    for (u32 v = 0; v < kIdtVectors; ++v) {
        for (u32 table = 0; table < 2; ++table) {
            const u8* s = (table == 0 ? intStubs32 : intStubs64) + stubOffset(v);
            const u32 target = table == 0 ? entry32 : entry64;
            u32 at = 0;
            // The two-byte push (0x6A) sign-extends its operand: vector 0x80 would arrive as
            // 0xFFFFFF80. Vectors from 128 up therefore need the five-byte push (0x68), which puts
            // the jump at offset 2 + 5 = 7.
            if (v >= 128) {
                ktestCheck(s[0] == 0x6A && s[1] == 0 && s[2] == 0x68, "long stub pushes 0 and an imm32");
                u32 pushed = s[3] | (s[4] << 8) | (static_cast<u32>(s[5]) << 16) | (static_cast<u32>(s[6]) << 24);
                ktestCheck(pushed == v, "long stub pushes its vector");
                at = 7;
            } else if (vectorHasErrorCode(v)) {
                // For these vectors the processor has already pushed an error code. A zero from
                // the stub would shift the frame by one slot.
                ktestCheck(s[0] == 0x6A && s[1] == v, "error-code stub pushes only its vector");
                at = 2;
            } else {
                ktestCheck(s[0] == 0x6A && s[1] == 0 && s[2] == 0x6A && s[3] == v, "stub pushes 0 and its vector");
                at = 4;
            }
            ktestCheck(s[at] == 0xE9, "stub ends in jmp rel32");
            u32 rel = s[at + 1] | (s[at + 2] << 8) | (static_cast<u32>(s[at + 3]) << 16) |
                      (static_cast<u32>(s[at + 4]) << 24);
            // A rel32 jump counts from the end of its five bytes. With at = 4 the base is s + 9; a
            // backward jump works out through the 32-bit wrap-around.
            ktestCheck(addr(s) + at + 5 + rel == target, "stub jumps to its common entry");
            // A 64-bit gate takes 16 bytes, hence index 2 * v. In both formats the first eight
            // bytes hold offset bits 0-15 at the bottom and bits 16-31 at the top; the upper half
            // of a 64-bit offset is not looked at.
            const u64 gate = table == 0 ? intGetIdt32()[v] : intGetIdt64()[2 * v];
            const u32 offset = static_cast<u32>(gate & 0xFFFF) | static_cast<u32>((gate >> 48) << 16);
            ktestCheck(offset == addr(s), "gate points at the stub");
        }
    }
    ktestCheck(intStubs64 - intStubs32 >= static_cast<s32>(stubOffset(kIdtVectors)), "stub blocks overlap");
    logPrint(kKtestLogLevel, "KTEST stubs ok\n");
}

// ---- 32-bit exceptions and interrupts ----

void onBreakpoint(InterruptFrame* f) { recordFrame(f); }

// A divide error is a fault, so the saved EIP is that of the divl itself. ECX is still 0, and
// returning there would fault again without end; the handler moves EIP past it and leaves a mark
// in EAX.
void onDivide(InterruptFrame* f) {
    recordFrame(f);
    f->eip = fnAddr(ktestDivideResume);
    f->eax = 0xD1D;
}

void onSelectorFault(InterruptFrame* f) {
    recordFrame(f);
    // The segment load would fault again with the same selector, so execution goes on behind it;
    // DS keeps its old value because the load failed.
    f->eip = fnAddr(ktestSelectorResume);
}

// The handler changes state behind the compiler's back: no assumptions
// across these calls.
__attribute__((noipa)) void raiseBreakpoint() {
    // int3 is a trap: the saved EIP is already the label after it and the handler need not move
    // it. The function must exist once only, since an inlined or cloned copy would define the
    // global labels again; noipa prevents that too.
    asm volatile(
        "movl $0xB0B0, %%eax\n"
        "movl $0x1E5, %%esi\n"
        "int3\n"
        ".global ktestBreakpointResume\n"
        "ktestBreakpointResume:\n"
        :
        :
        : "eax", "esi", "memory");
}

__attribute__((noipa)) u32 raiseDivide() {
    u32 result;
    // Divides EDX:EAX = 7 by ECX = 0. No quotient is ever produced, so the result can only be what
    // onDivide put into the frame's EAX.
    asm volatile(
        "xorl %%ecx, %%ecx\n"
        "xorl %%edx, %%edx\n"
        "movl $7, %%eax\n"
        ".global ktestDivideFault\n"
        "ktestDivideFault:\n"
        "divl %%ecx\n"
        ".global ktestDivideResume\n"
        "ktestDivideResume:\n"
        : "=a"(result)
        :
        : "ecx", "edx", "memory");
    return result;
}

__attribute__((noipa)) void raiseSelectorFault() {
    // Selector 0x1230 lies far beyond the GDT's limit of 0x37. The processor raises #GP and gives
    // the selector as the error code, which tells a real error code from a stub's zero.
    asm volatile(
        "movl $0x1230, %%eax\n"
        ".global ktestSelectorFault\n"
        "ktestSelectorFault:\n"
        "movw %%ax, %%ds\n"
        ".global ktestSelectorResume\n"
        "ktestSelectorResume:\n"
        :
        :
        : "eax", "memory");
}

// Each step raises one interrupt and expects frameCount to go up by exactly one, so the steps
// depend on their order.
void test32BitEntry() {
    intSetHandler32(3, onBreakpoint);
    intSetHandler32(0, onDivide);
    intSetHandler32(13, onSelectorFault);
    intSetHandler32(32, recordFrame);
    // Together the vectors cover the three stub forms: 0, 3 and 32 push a zero and a short vector,
    // 13 relies on the processor's error code, and 200 needs the long push.
    intSetHandler32(200, recordFrame);

    frameCount = 0;
    raiseBreakpoint();
    ktestCheck(frameCount == 1, "int3 reached no handler");
    ktestCheck(lastFrame.vector == 3 && lastFrame.errorCode == 0, "breakpoint frame: vector or error code");
    ktestCheck(lastFrame.eip == fnAddr(ktestBreakpointResume), "breakpoint frame: EIP");
    ktestCheck(lastFrame.cs == kSelCode32 && lastFrame.ds == kSelData, "breakpoint frame: selectors");
    ktestCheck(lastFrame.eax == 0xB0B0 && lastFrame.esi == 0x1E5, "breakpoint frame: registers");
    ktestCheck(lastFrame.apicId == cpuReadApicId(), "breakpoint frame: APIC id");

    u32 result = raiseDivide();
    ktestCheck(frameCount == 2, "divide error reached no handler");
    ktestCheck(lastFrame.vector == 0 && lastFrame.errorCode == 0, "divide frame: vector or error code");
    ktestCheck(lastFrame.eip == fnAddr(ktestDivideFault), "divide frame: EIP is not the faulting instruction");
    ktestCheck(result == 0xD1D, "a handler's register change did not reach the interrupted code");

    raiseSelectorFault();
    ktestCheck(frameCount == 3, "#GP reached no handler");
    ktestCheck(lastFrame.vector == 13 && lastFrame.errorCode == 0x1230, "#GP frame: the processor's error code");
    ktestCheck(lastFrame.eip == fnAddr(ktestSelectorFault), "#GP frame: EIP");

    asm volatile("int $32" ::: "memory");
    ktestCheck(frameCount == 4 && lastFrame.vector == 32 && lastFrame.errorCode == 0, "vector 32 frame");
    asm volatile("int $200" ::: "memory");
    ktestCheck(frameCount == 5 && lastFrame.vector == 200 && lastFrame.errorCode == 0, "vector 200 frame");
    logPrint(kKtestLogLevel, "KTEST 32-bit entry ok\n");
}

void failOnGp(InterruptFrame*) { ktestFail("the #GP of a safe MSR form reached the entry routine"); }

// Accesses that raise #GP on real processors: IA32_PKRS with reserved bits
// (whether or not the MSR exists), EFER with a reserved bit, the x2APIC id
// MSR in xAPIC mode. Emulators skip some of these checks, so the count of
// those that faulted is what the caller checks; each one that faulted must
// have come back through the fixup.
u32 faultingMsrAccesses() {
    u32 faulted = 0;
    if (!hwWrmsrSafe(kMsrPkrs, 1ull << 32)) ++faulted;
    const u64 efer = hwReadEfer();
    if (!hwWrmsrSafe(kMsrEfer, efer | (1ull << 63))) {
        ++faulted;
    } else {
        // The processor accepted the reserved bit, so the former value is put back before the test
        // goes on.
        hwWriteEfer(efer);
    }
    // A recognisable start value: a form that stores its output even after a fault would overwrite
    // it.
    u64 value = 0x5555;
    if (!hwRdmsrSafe(kMsrX2ApicId, &value)) {
        ++faulted;
        ktestCheck(value == 0x5555, "a failed rdmsr wrote its output");
    }
    return faulted;
}

void testMsrFixup() {
    // With an entry routine on vector 13: the fixup must come first.
    intSetHandler32(13, failOnGp);
    const u32 faulted = faultingMsrAccesses();
    ktestCheck(faulted > 0, "none of the invalid MSR accesses faulted");
    u64 value = 0;
    // The opposite case: a form that reported failure for everything would pass the count above,
    // so a valid read has to succeed.
    ktestCheck(hwRdmsrSafe(kMsrApicBase, &value), "rdmsr of IA32_APIC_BASE failed");
    logPrint(kKtestLogLevel, "KTEST msr fixup ok (%u of 3 accesses faulted)\n", faulted);
}

// ---- application processor ----

volatile u32 apEntered;
volatile u32 apFrameVector;
volatile u32 apFrameApicId;
volatile u32 apGdtBase;
alignas(16) u8 apStack[8192];
cpuStartRecord apRecord;

void onApInterrupt(InterruptFrame* f) {
    apFrameVector = f->vector;
    apFrameApicId = f->apicId;
}

// Runs on the application processor. Its GDT and IDT must be loaded before the int $0x81, which
// goes through both.
void apEntry(u32 apicId) {
    cpuLoadDescriptorRecord(&apRecord);
    intLoadIdt32();
    apGdtBase = storeGdtr().base;
    asm volatile("int $0x81" ::: "memory");
    // Written last, because the boot CPU reads the other results as soon as this is not zero. The
    // added 1 keeps APIC id 0 apart from "not arrived": id 0 gives 1, id 1 gives 2.
    apEntered = apicId + 1;
    // Returning halts the CPU in apProtectedEntry.
}

void apicWrite(u32 reg, u32 value) { hwPhysWrite32(kApicBase + reg, value); }

bool waitFor(volatile u32* flag) {
    // About two seconds at most. The read after the loop still counts a flag that was set during
    // the last delay.
    for (u32 i = 0; i < 2000; ++i) {
        if (*flag != 0) return true;
        delayMs(1);
    }
    return *flag != 0;
}

void testApStart() {
    cpuXapicIdRegister = kApicBase + 0x20;
    const u32 self = cpuReadApicId();
    // Picks the other one of ids 0 and 1, so the machine needs a second CPU with one of these APIC
    // ids.
    const u32 target = self == 0 ? 1 : 0;
    const u32 size = addr(apTrampolineEnd) - addr(apTrampoline);
    ktestCheck(size > 0 && size < 4096, "trampoline size");
    hwPhysWrite(kTrampolinePage, apTrampoline, size);

    // The GDT is at the start of a record, so a separate copy gives the application processor a
    // GDT base of its own, by which the test sees that this record was loaded and not the
    // template.
    memcpy(&apRecord, cpuGetTemplateRecord(), sizeof(apRecord));
    apRecord.lock = kLockFree;
    // The stack grows downwards, so the table takes the address just past the array. Stack, entry
    // routine and handler are all set before the first IPI, as the other CPU may use them right
    // after it.
    cpuStackTable[target] = addr(apStack + sizeof(apStack));
    cpuApEntryRoutine = apEntry;
    intSetHandler32(0x81, onApInterrupt);

    // The destination goes first: it is in bits 24-31 of the high half, and writing the low half
    // is what sends the IPI.
    apicWrite(kApicIcrHigh, target << 24);
    apicWrite(kApicIcrLow, 0x4500);  // INIT
    delayMs(10);
    // The second start-up IPI goes out only if the first has shown no effect after a millisecond.
    for (u32 i = 0; i < 2 && apEntered == 0; ++i) {
        apicWrite(kApicIcrHigh, target << 24);
        // The low byte of a start-up IPI is the number of the 4 KB page to start in: 0x6000 >> 12
        // = 6, so the CPU begins at 0600:0000. The trampoline therefore has to be page-aligned and
        // below 1 MB.
        apicWrite(kApicIcrLow, 0x4600 | (kTrampolinePage >> 12));  // start-up
        delayMs(1);
    }
    ktestCheck(waitFor(&apEntered), "the application processor did not reach its entry routine");
    ktestCheck(apEntered == target + 1, "the application processor read a wrong APIC id");
    ktestCheck(apGdtBase == addr(&apRecord), "the application processor did not load its record");
    ktestCheck(apFrameVector == 0x81 && apFrameApicId == target, "the application processor's frame");
    logPrint(kKtestLogLevel, "KTEST application processor ok\n");
}

// ---- virtual-8086 code ----

u32 v86Faults;
u32 v86FrameAt[2];
// HLT is privileged and virtual-8086 code runs at level 3, so each HLT of the test code arrives
// here as a #GP with EIP on the HLT itself.
void onV86Fault(InterruptFrame* f) {
    ktestCheck((f->eflags & kEflagsVm) != 0, "#GP in virtual-8086 test not from virtual-8086 code");
    if (v86Faults < 2) v86FrameAt[v86Faults] = addr(f);
    ++v86Faults;
    if (v86Faults == 1) {
        f->eip += 1;  // step over the first HLT and go on
    } else {
        // The second fault ends the context: the pending switch makes cpuEnterSavedContext return
        // to testV86, and EIP stays on the last HLT.
        intSetSwitchPending();
    }
}

void testV86() {
    // mov ax,0x1234; hlt; mov bx,0x5678; hlt
    static const u8 code[] = {0xB8, 0x34, 0x12, 0xF4, 0xBB, 0x78, 0x56, 0xF4};
    hwPhysWrite(kV86Code, code, sizeof(code));
    intSetHandler32(13, onV86Fault);

    InterruptFrame frame = {};
    frame.ds = frame.es = frame.fs = frame.gs = kSelData;
    frame.eip = 0;
    frame.cs = kV86Segment;
    // Bit 1 of EFLAGS is fixed at one. The interrupt flag stays clear, so maskable interrupts do
    // not disturb the count of faults.
    frame.eflags = kEflagsVm | 2;
    frame.esp = 0xFFF0;
    frame.ss = kV86Segment;
    // An iret into virtual-8086 mode loads the data segments from extra slots above SS. Real-mode
    // segment values belong there, while the fields set above hold protected-mode selectors.
    frame.v86Ds = frame.v86Es = frame.v86Fs = frame.v86Gs = kV86Segment;
    ktestCheck(!intIsContextSaved(), "context saved before entering one");
    // Comes back only after onV86Fault has asked for the switch; the frame then holds the final
    // state of the context instead of its start values.
    cpuEnterSavedContext(&frame);
    ktestCheck(!intIsContextSaved(), "context still marked saved after the switch back");
    ktestCheck(v86Faults == 2, "virtual-8086 code did not fault twice");
    // Every entry from virtual-8086 code starts at the same ring 0 stack pointer. Different
    // addresses would mean that the stack moves with each interrupt.
    ktestCheck(v86FrameAt[0] == v86FrameAt[1], "second interrupt from virtual-8086 code built its frame elsewhere");
    ktestCheck((frame.eax & 0xFFFF) == 0x1234 && (frame.ebx & 0xFFFF) == 0x5678, "final registers of the context");
    // The moves take offsets 0-2 and 4-6, the HLTs 3 and 7. A final EIP of 7 shows that the second
    // HLT was reached and not stepped over.
    ktestCheck(frame.eip == 7 && frame.cs == kV86Segment, "final CS:IP of the context");
    ktestCheck(frame.vector == 13 && (frame.eflags & kEflagsVm) != 0, "final frame vector or flags");
    ktestCheck(frame.v86Ds == kV86Segment, "final real-mode data segment");
    intSetHandler32(13, nullptr);
    logPrint(kKtestLogLevel, "KTEST virtual-8086 ok\n");
}

// ---- long mode ----

alignas(4096) u64 pml4[512];
// Maps the same memory as pml4, so execution can go on after the switch while CR3 shows a
// different address.
alignas(4096) u64 pml4Copy[512];
alignas(4096) u64 pdpt[512];
alignas(4096) u64 pageDirs[4][512];
alignas(16) u8 restartStack[8192];

constexpr u64 kPagePresentWritable = 0x3;
// Present, writable and the page-size bit: a directory entry with it maps 2 MB directly, without a
// page table.
constexpr u64 kPageLarge = 0x83;
constexpr u32 kUnmappedLinear = 0x40000000;  // directory 1, entry 0: left out
constexpr u32 kFaultBacking = 0x00400000;    // where the fault handler maps it

u32 pageFaultCr2;
void onPageFault(InterruptFrame* f) {
    recordFrame(f);
    pageFaultCr2 = hwReadCr2();
    // EIP is left alone, so the faulting write is repeated and now finds the mapping. No TLB flush
    // is needed, as the processor does not cache entries that are not present.
    pageDirs[1][0] = kFaultBacking | kPageLarge;
}

void buildIdentityTables() {
    for (u32 d = 0; d < 4; ++d) {
        pdpt[d] = addr(pageDirs[d]) | kPagePresentWritable;
        // Four directories of 512 entries of 2 MB cover the first 4 GB one to one. The local APIC
        // at 0xFEE00000, for example, is in directory 3, entry 503.
        for (u32 e = 0; e < 512; ++e) pageDirs[d][e] = ((static_cast<u64>(d) * 512 + e) << 21) | kPageLarge;
    }
    pageDirs[1][0] = 0;
    pml4[0] = addr(pdpt) | kPagePresentWritable;
    pml4Copy[0] = pml4[0];
}

// Entered on a fresh stack through cpuApEntryRoutine, not called from testLongMode. It checks the
// flat state the restart must leave and ends the whole test, because there is no caller to return
// to.
[[noreturn]] void afterRestart(u32 apicId) {
    ktestCheck(apicId == cpuReadApicId(), "restart entered with a wrong APIC id");
    ktestCheck((hwReadCr0() & kCr0Pg) == 0, "paging still on after the restart");
    ktestCheck((hwReadEfer() & (kEferLma | kEferLme)) == 0, "long mode still set after the restart");
    DescriptorPointer gdt = storeGdtr();
    // A limit of 0x17 means three descriptors of eight bytes: 3 * 8 - 1.
    ktestCheck(gdt.limit == 0x17 && gdt.base == addr(cpuStartGdt), "the start GDT is not loaded after the restart");
    ktestCheck(storeIdtr().limit == 0, "the IDT is not null after the restart");
    // testLongMode had set PAE. The processor refuses to clear it while long mode is active, so
    // this comes after the checks above.
    hwWriteCr4(hwReadCr4() & ~kCr4Pae);

    // Back to the hypervisor's own tables: interrupts work again.
    cpuLoadDescriptorRecord(nullptr);
    // Until here the IDT had a limit of 0 and any exception would have reset the machine. The int3
    // below needs this table and the GDT loaded before it.
    intLoadIdt32();
    frameCount = 0;
    raiseBreakpoint();
    ktestCheck(frameCount == 1 && lastFrame.vector == 3, "int3 after the restart");
    logPrint(kKtestLogLevel, "KTEST restart from long mode ok\n");
    ktestPass();
}

[[noreturn]] void testLongMode() {
    CpuidRegs r;
    hwCpuid(0x80000000, 0, &r);
    // Leaf 0x80000000 returns the highest extended leaf; the long-mode bit may be read from
    // 0x80000001 only if that leaf exists.
    if (r.eax < 0x80000001) ktestFail("no extended CPUID leaves");
    hwCpuid(0x80000001, 0, &r);
    if ((r.edx & (1u << 29)) == 0) ktestFail("the CPU has no long mode");

    buildIdentityTables();
    hwWriteCr4(hwReadCr4() | kCr4Pae);
    hwWriteCr3(addr(pml4));
    // LME may change only while paging is off. PAE and CR3 are in place already, because turning
    // paging on makes the processor use them at once.
    hwWriteEfer(hwReadEfer() | kEferLme);
    // With long mode active the processor reads 16-byte gates, so the 64-bit IDT has to be there
    // before paging goes on.
    intLoadIdt64();
    // This activates long mode. CS is still the 32-bit selector, so the code goes on in
    // compatibility mode, and the identity mapping keeps the next instruction at its address.
    hwWriteCr0(hwReadCr0() | kCr0Pg);
    ktestCheck((hwReadEfer() & kEferLma) != 0, "long mode did not become active");

    ktestCheck(cpuCall64(fnAddr(ktestSum64), 1, 2, 3, 4) == 0x4321, "cpuCall64 arguments or result");
    // The first argument is wider than 32 bits: 0x100000000 + 0x20 + 0x300 + 0x4000 = 0x100004320.
    // A lost upper half, going in or coming back, would change the result.
    ktestCheck(cpuCall64Vmx(fnAddr(ktestSum64), 0x100000000ull, 2, 3, 4) == 0x100004320ull,
               "cpuCall64Vmx arguments or result");
    ktestCheck(cpuCall64Wide(fnAddr(ktestSum64), 0x200000000ull, 1, 1, 1) == 0x200001110ull,
               "cpuCall64Wide arguments or result");
    ktestCheck(cpuCall64Efi(fnAddr(ktestEfi64), 1, 2, 3, 4, 5, 6) == 0x654321ull, "cpuCall64Efi convention");
    ktestCheck(cpuCall64(fnAddr(cpuLoadCr3Long), addr(pml4Copy), 0, 0, 0) == addr(pml4Copy), "cpuLoadCr3Long");
    ktestCheck(hwReadCr3() == addr(pml4Copy), "cpuLoadCr3Long did not load CR3");
    logPrint(kKtestLogLevel, "KTEST 64-bit calls ok\n");

    // An interrupt in 64-bit code reaches the 32-bit entry routine through
    // intEntry64 and keeps the 64-bit registers.
    intSetHandler32(3, onBreakpoint);
    frameCount = 0;
    ktestCheck(cpuCall64(fnAddr(ktestInt3In64), 0, 0, 0, 0) == 0x600D, "64-bit registers lost across int3");
    ktestCheck(frameCount == 1 && lastFrame.vector == 3 && lastFrame.errorCode == 0, "64-bit int3 frame");
    ktestCheck(lastFrame.eip == fnAddr(ktestInt3Resume64) && lastFrame.cs == kSelCode64, "64-bit int3 frame EIP/CS");
    ktestCheck(lastFrame.eax == 0x5A5A, "64-bit int3 frame registers");

    // Compatibility-mode code: a page fault with the processor's error code,
    // resolved by the handler, and the safe MSR forms' fixup.
    intSetHandler32(14, onPageFault);
    volatile u32* target = reinterpret_cast<volatile u32*>(static_cast<uintptr_t>(kUnmappedLinear + 0x10));
    *target = 0xFEEDF00D;
    // The second frame since the count was cleared: the int3 was the first.
    ktestCheck(frameCount == 2 && lastFrame.vector == 14, "no page fault through the 64-bit entry");
    // Error code 2 means a write (bit 1) from supervisor code (bit 2 clear) to a page that is not
    // present (bit 0 clear).
    ktestCheck(lastFrame.errorCode == 2 && lastFrame.cs == kSelCode32, "page fault error code or CS");
    ktestCheck(pageFaultCr2 == kUnmappedLinear + 0x10, "page fault address");
    // The backing page is also mapped at its own address, so this read sees the value written
    // through 0x40000010.
    ktestCheck(hwPhysRead32(kFaultBacking + 0x10) == 0xFEEDF00D, "the retried write missed the new mapping");

    intSetHandler32(13, failOnGp);
    ktestCheck(faultingMsrAccesses() > 0, "none of the invalid MSR accesses faulted in long mode");
    ktestCheck(frameCount == 2, "the safe MSR form's #GP reached an entry routine in long mode");
    logPrint(kKtestLogLevel, "KTEST 64-bit entry ok\n");

    // Back to the flat start state and into this CPU's entry routine.
    const u32 self = cpuReadApicId();
    // The restart gives up the current stack, so the entry routine gets one of its own, chosen by
    // APIC id as for an application processor.
    cpuStackTable[self] = addr(restartStack + sizeof(restartStack));
    cpuApEntryRoutine = afterRestart;
    cpuCall64(fnAddr(cpuRestartFromLongMode), 0, 0, 0, 0);
    ktestFail("cpuRestartFromLongMode returned");
}

// The seam's reads of the descriptor-table and segment registers agree with
// what was loaded.
void checkDescriptorReads() {
    DescriptorPointer gdt{}, idt{};
    hwSgdt(&gdt);
    hwSidt(&idt);
    ktestCheck(gdt.limit == storeGdtr().limit && gdt.base == storeGdtr().base, "hwSgdt differs from SGDT");
    ktestCheck(idt.limit == storeIdtr().limit && idt.base == storeIdtr().base, "hwSidt differs from SIDT");
    ktestCheck(hwStr() == cpuGetTemplateRecord()->taskRegister, "hwStr is not the record's task register");
    ktestCheck(hwSldt() == 0, "hwSldt is not the null selector");
    HwSegments segments{};
    hwReadSegments(&segments);
    ktestCheck(segments.cs == kSelCode32 && segments.ss == kSelData && segments.ds == kSelData &&
                   segments.es == kSelData && segments.fs == kSelData && segments.gs == kSelData,
               "hwReadSegments: not the flat selectors");
    // Loading the null selector is valid and must leave LDTR as it was.
    hwLldt(0);
    ktestCheck(hwSldt() == 0, "hwLldt(0) left an LDT");
    logPrint(kKtestLogLevel, "KTEST descriptor reads ok\n");
}

}  // namespace

// Builds its descriptor tables itself instead of running the start-up steps. Later tests need the
// IDTs and the handlers' entry path to work, so the stubs are checked before any interrupt is
// raised.
void bootContinue() {
    ktestStart();
    cpuLoadDescriptorRecord(nullptr);
    intBuildIdts();
    // 2047 = 256 * 8 - 1: 256 gates of eight bytes.
    ktestCheck(storeIdtr().limit == 2047 && storeIdtr().base == intGetIdt32Base()->base, "IDT not loaded");
    DescriptorPointer gdt = storeGdtr();
    ktestCheck(gdt.limit == 0x37 && gdt.base == addr(cpuGetTemplateRecord()), "template record GDT not loaded");

    checkDescriptorReads();
    checkStubs();
    test32BitEntry();
    testMsrFixup();
    testApStart();
    testV86();
    // Has to be last: it does not return, and afterRestart reports the pass.
    testLongMode();
}
