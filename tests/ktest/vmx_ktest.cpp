// Kernel test of the VMX world switch on an emulated VT-x processor: VMX on
// with the checked VMXON, VMCLEAR and VMPTRLD, a tiny guest that exits on
// CPUID, on two I/O writes and on HLT, entered through the direct class and
// the 32-bit stub, then again with long mode active through the long-mode
// class and the 64-bit stub (a 64-bit guest, so that R8-R15 and the high
// halves are seen to move). Each half also checks who writes host RIP/RSP,
// CR2 in slot 17 both ways, and the two kinds of failed entry.
#include "cpu/cpu_ident.h"
#include "cpu/descriptors.h"
#include "kernel/control_regs.h"
#include "kernel/heap.h"
#include "kernel/msr.h"
#include "os/os_mode.h"
#include "start/boot_main.h"
#include "tests/ktest/ktest.h"
#include "vmm/vmx_access.h"

// The guests. Each exits first on CPUID with the registers it was given,
// then inverts them and writes EAX to port DX, reads CR2 and writes it to
// the port, loads CR2 with a value of its own and halts.
asm(R"(
    .text
    .code32
    .global ktestVmxGuest32
ktestVmxGuest32:
    cpuid
    notl %eax
    notl %ecx
    notl %ebx
    notl %ebp
    notl %esi
    notl %edi
    outl %eax, %dx
    movl %cr2, %eax
    outl %eax, %dx
    movl $0xC2C2F00D, %eax
    movl %eax, %cr2
1:  hlt
    jmp 1b

    .code64
    .global ktestVmxGuest64
ktestVmxGuest64:
    cpuid
    notq %rax
    notq %rcx
    notq %rbx
    notq %rbp
    notq %rsi
    notq %rdi
    notq %r8
    notq %r9
    notq %r10
    notq %r11
    notq %r12
    notq %r13
    notq %r14
    notq %r15
    outl %eax, %dx
    movq %cr2, %rax
    outl %eax, %dx
    movabsq $0x00007ABCC2C2F00D, %rax
    movq %rax, %cr2
1:  hlt
    jmp 1b
    .code32
)");

extern "C" {
void ktestVmxGuest32();
void ktestVmxGuest64();
}

namespace {

// ---- VMCS field encodings the test fills ----
enum : u32 {
    kGuestEsSel = 0x0800,
    kGuestCsSel = 0x0802,
    kGuestSsSel = 0x0804,
    kGuestDsSel = 0x0806,
    kGuestFsSel = 0x0808,
    kGuestGsSel = 0x080A,
    kGuestLdtrSel = 0x080C,
    kGuestTrSel = 0x080E,
    kHostEsSel = 0x0C00,
    kHostCsSel = 0x0C02,
    kHostSsSel = 0x0C04,
    kHostDsSel = 0x0C06,
    kHostFsSel = 0x0C08,
    kHostGsSel = 0x0C0A,
    kHostTrSel = 0x0C0C,
    kTscOffset = 0x2010,
    kVmcsLinkPointer = 0x2800,
    kGuestDebugCtl = 0x2802,
    kPinControls = 0x4000,
    kProcControls = 0x4002,
    kExceptionBitmap = 0x4004,
    kPfErrorMask = 0x4006,
    kPfErrorMatch = 0x4008,
    kCr3TargetCount = 0x400A,
    kExitControls = 0x400C,
    kExitMsrStoreCount = 0x400E,
    kExitMsrLoadCount = 0x4010,
    kEntryControls = 0x4012,
    kEntryMsrLoadCount = 0x4014,
    kEntryInterruption = 0x4016,
    kExitReason = 0x4402,
    kExitInstructionLength = 0x440C,
    kGuestEsLimit = 0x4800,
    kGuestLdtrLimit = 0x480C,
    kGuestTrLimit = 0x480E,
    kGuestGdtrLimit = 0x4810,
    kGuestIdtrLimit = 0x4812,
    kGuestEsAccess = 0x4814,
    kGuestCsAccess = 0x4816,
    kGuestLdtrAccess = 0x4820,
    kGuestTrAccess = 0x4822,
    kGuestInterruptibility = 0x4824,
    kGuestActivity = 0x4826,
    kGuestSysenterCs = 0x482A,
    kHostSysenterCs = 0x4C00,
    kCr0Mask = 0x6000,
    kCr4Mask = 0x6002,
    kCr0Shadow = 0x6004,
    kCr4Shadow = 0x6006,
    kExitQualification = 0x6400,
    kGuestCr0 = 0x6800,
    kGuestCr3 = 0x6802,
    kGuestCr4 = 0x6804,
    kGuestEsBase = 0x6806,
    kGuestLdtrBase = 0x6812,
    kGuestTrBase = 0x6814,
    kGuestGdtrBase = 0x6816,
    kGuestIdtrBase = 0x6818,
    kGuestDr7 = 0x681A,
    kGuestRspField = 0x681C,
    kGuestRipField = 0x681E,
    kGuestRflags = 0x6820,
    kGuestPendingDebug = 0x6822,
    kGuestSysenterEsp = 0x6824,
    kGuestSysenterEip = 0x6826,
    kHostCr0 = 0x6C00,
    kHostCr3 = 0x6C02,
    kHostCr4 = 0x6C04,
    kHostFsBase = 0x6C06,
    kHostGsBase = 0x6C08,
    kHostTrBase = 0x6C0A,
    kHostGdtrBase = 0x6C0C,
    kHostIdtrBase = 0x6C0E,
    kHostSysenterEsp = 0x6C10,
    kHostSysenterEip = 0x6C12,
};
// Segment registers are laid out 2 apart (selectors, limits, access rights)
// and bases 2 apart: ES, CS, SS, DS, FS, GS.
constexpr u32 kSegments = 6;

constexpr u32 kProcHltExiting = 1u << 7;
constexpr u32 kProcUnconditionalIo = 1u << 24;
constexpr u32 kExitHost64 = 1u << 9;
constexpr u32 kEntryGuest64 = 1u << 9;

constexpr u32 kExitCpuid = 10;
constexpr u32 kExitHlt = 12;
constexpr u32 kExitIo = 30;
constexpr u32 kErrorLaunchNotClear = 4;

constexpr u32 kInvAllContexts = 2;
constexpr u32 kMsrSysenterCs = 0x174, kMsrSysenterEsp = 0x175, kMsrSysenterEip = 0x176;

constexpr u16 kGuestPort = 0x5A5;
constexpr u64 kCr2In = 0x00001357DEAD0C20ull;  // loaded through slot 17 before the entry
constexpr u32 kCr2Guest32 = 0xC2C2F00D;
constexpr u64 kCr2Guest64 = 0x00007ABCC2C2F00Dull;

u32 addr(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }
template <typename F>
u32 fnAddr(F* f) {
    return static_cast<u32>(reinterpret_cast<uintptr_t>(f));
}

alignas(4096) u8 vmxonRegion[4096];
alignas(4096) u8 vmcsRegion[4096];
alignas(4096) u8 badRegion[4096];  // a wrong revision id
alignas(16) u8 guestStack[256];

// Identity paging for all of the low 4 GB in 2 MB pages: PAE for 32-bit
// operation (VMX needs paging on), the same directories under a PML4 for
// long mode.
alignas(4096) u64 pageDirs[4][512];
alignas(32) u64 pdptPae[4];
alignas(4096) u64 pdptLong[512];
alignas(4096) u64 pml4[512];

void buildPageTables() {
    for (u32 d = 0; d < 4; ++d) {
        for (u32 e = 0; e < 512; ++e) pageDirs[d][e] = ((static_cast<u64>(d) * 512 + e) << 21) | 0x83;
        pdptPae[d] = addr(pageDirs[d]) | 0x1;
        pdptLong[d] = addr(pageDirs[d]) | 0x3;
    }
    pml4[0] = addr(pdptLong) | 0x3;
}

DescriptorPointer storeGdtr() {
    DescriptorPointer p = {};
    asm volatile("sgdt %0" : "=m"(p));
    return p;
}
u16 storeTr() {
    u16 s = 0;
    asm volatile("str %0" : "=r"(s));
    return s;
}
u16 readFs() {
    u16 s = 0;
    asm volatile("movw %%fs, %0" : "=r"(s));
    return s;
}
u16 readGs() {
    u16 s = 0;
    asm volatile("movw %%gs, %0" : "=r"(s));
    return s;
}
u32 readEsp() {
    u32 s = 0;
    asm volatile("movl %%esp, %0" : "=r"(s));
    return s;
}

// Counts invalid-opcode exceptions and steps over the UD2.
volatile u32 invalidOpcodes;
void onInvalidOpcode(InterruptFrame* f) {
    invalidOpcodes = invalidOpcodes + 1;
    f->eip += 2;
}

u64 vmxBasic;

// A control word: what the test wants, with the bits the processor
// requires set and those it does not allow cleared.
u32 adjustControls(u32 plain, u32 trueMsr, u32 wanted) {
    const u64 caps = hwRdmsr((vmxBasic & kVmxBasicTrueControls) != 0 ? trueMsr : plain);
    return (wanted | static_cast<u32>(caps)) & static_cast<u32>(caps >> 32);
}

void enableVmx() {
    CpuidRegs r;
    hwCpuid(1, 0, &r);
    ktestCheck((r.ecx & (1u << 5)) != 0, "the CPU has no VMX");
    u64 control = hwRdmsr(kMsrFeatureControl);
    if ((control & kFeatureControlLock) == 0) {
        control |= kFeatureControlLock | kFeatureControlVmxOutsideSmx;
        hwWrmsr(kMsrFeatureControl, control);
    }
    ktestCheck((control & kFeatureControlVmxOutsideSmx) != 0, "IA32_FEATURE_CONTROL locked without VMX");
    vmxBasic = hwRdmsr(kMsrVmxBasic);
    const u32 revision = static_cast<u32>(vmxBasic & kVmxBasicRevisionMask);
    memset(vmxonRegion, 0, sizeof(vmxonRegion));
    memset(badRegion, 0, sizeof(badRegion));
    memcpy(vmxonRegion, &revision, 4);
    const u32 wrong = revision ^ 0x5A;
    memcpy(badRegion, &wrong, 4);
    hwWriteCr0(hwReadCr0() | kCr0Ne | static_cast<u32>(hwRdmsr(kMsrVmxCr0Fixed0)));
    hwWriteCr4(hwReadCr4() | kCr4Vmxe | static_cast<u32>(hwRdmsr(kMsrVmxCr4Fixed0)));
}

// The checked set-up instructions: refusals first, then the real ones.
void enterVmxOperation(VmcsAccess& vmx, const char* mode) {
    ktestCheck(!vmx.vmxOn(addr(badRegion), 0), "VMXON accepted a region with a wrong revision id");
    ktestCheck(vmx.vmxOn(addr(vmxonRegion), 0), "VMXON failed");
    memset(vmcsRegion, 0, sizeof(vmcsRegion));
    memcpy(vmcsRegion, vmxonRegion, 4);
    ktestCheck(!vmx.clear(addr(vmcsRegion) + 8, 0), "VMCLEAR accepted an unaligned address");
    ktestCheck(!vmx.load(addr(badRegion), 0), "VMPTRLD accepted a VMCS with a wrong revision id");
    ktestCheck(!vmx.load(addr(vmxonRegion), 0), "VMPTRLD accepted the VMXON region");
    ktestCheck(vmx.clear(addr(vmcsRegion), 0), "VMCLEAR failed");
    ktestCheck(vmx.load(addr(vmcsRegion), 0), "VMPTRLD failed");
    ktestCheck(vmx.store(), "VMPTRST failed");
    logPrint(kKtestLogLevel, "KTEST %s VMXON, VMCLEAR and VMPTRLD checked\n", mode);
}

void write32(VmcsAccess& vmx, u32 field, u32 value) { vmx.write(field, value, 0); }
// 64-bit fields (encodings 0x2xxx) have a high-half encoding; natural-width
// ones (0x6xxx) are written whole.
void write64(VmcsAccess& vmx, u32 field, u64 value) {
    const u32 low = static_cast<u32>(value), high = static_cast<u32>(value >> 32);
    if (((field >> 13) & 3) == 1) {
        vmx.write64(field, low, high);
    } else {
        vmx.write(field, low, high);
    }
}

// Host state from the running CPU, a flat guest in the same address space.
void fillVmcs(VmcsAccess& vmx, bool longMode) {
    write32(vmx, kPinControls, adjustControls(kMsrVmxPinbasedCtls, kMsrVmxTruePinbasedCtls, 0));
    write32(vmx, kProcControls,
            adjustControls(kMsrVmxProcbasedCtls, kMsrVmxTrueProcbasedCtls, kProcHltExiting | kProcUnconditionalIo));
    write32(vmx, kExitControls, adjustControls(kMsrVmxExitCtls, kMsrVmxTrueExitCtls, longMode ? kExitHost64 : 0));
    write32(vmx, kEntryControls, adjustControls(kMsrVmxEntryCtls, kMsrVmxTrueEntryCtls, longMode ? kEntryGuest64 : 0));
    static const u32 kZeroFields[] = {kExceptionBitmap,   kPfErrorMask,       kPfErrorMatch,
                                      kCr3TargetCount,    kExitMsrStoreCount, kExitMsrLoadCount,
                                      kEntryMsrLoadCount, kEntryInterruption, kGuestInterruptibility,
                                      kGuestActivity,     kGuestSysenterCs,   kCr0Mask,
                                      kCr4Mask,           kCr0Shadow,         kCr4Shadow,
                                      kGuestPendingDebug, kGuestSysenterEsp,  kGuestSysenterEip,
                                      kGuestDebugCtl,     kTscOffset};
    for (u32 field : kZeroFields) write64(vmx, field, 0);
    write64(vmx, kVmcsLinkPointer, ~0ull);

    // Host: the stub writes RIP and RSP; zero here, so that the exit shows it did.
    const DescriptorPointer gdt = storeGdtr();
    const u32 idtBase = longMode ? static_cast<u32>(intGetIdt64Base()->base) : intGetIdt32Base()->base;
    write32(vmx, kHostCsSel, longMode ? kSelCode64 : kSelCode32);
    write32(vmx, kHostEsSel, kSelData);
    write32(vmx, kHostSsSel, kSelData);
    write32(vmx, kHostDsSel, kSelData);
    write32(vmx, kHostFsSel, readFs());
    write32(vmx, kHostGsSel, readGs());
    write32(vmx, kHostTrSel, storeTr());
    write64(vmx, kHostCr0, hwReadCr0());
    write64(vmx, kHostCr3, hwReadCr3());
    write64(vmx, kHostCr4, hwReadCr4());
    write64(vmx, kHostFsBase, 0);
    write64(vmx, kHostGsBase, 0);
    write64(vmx, kHostTrBase, addr(cpuGetTss()));
    write64(vmx, kHostGdtrBase, gdt.base);
    write64(vmx, kHostIdtrBase, idtBase);
    write32(vmx, kHostSysenterCs, static_cast<u32>(hwRdmsr(kMsrSysenterCs)));
    write64(vmx, kHostSysenterEsp, hwRdmsr(kMsrSysenterEsp));
    write64(vmx, kHostSysenterEip, hwRdmsr(kMsrSysenterEip));
    write64(vmx, kVmcsHostRip, 0);
    write64(vmx, kVmcsHostRsp, 0);

    // Guest: flat ring-0 segments, the host's paging, no interrupts.
    for (u32 s = 0; s < kSegments; ++s) {
        const bool code = s == 1;
        write32(vmx, kGuestEsSel + 2 * s, code ? (longMode ? kSelCode64 : kSelCode32) : kSelData);
        write32(vmx, kGuestEsLimit + 2 * s, 0xFFFFFFFF);
        write32(vmx, kGuestEsAccess + 2 * s, code ? (longMode ? 0xA09B : 0xC09B) : 0xC093);
        write64(vmx, kGuestEsBase + 2 * s, 0);
    }
    write32(vmx, kGuestLdtrSel, 0);
    write32(vmx, kGuestLdtrLimit, 0);
    write32(vmx, kGuestLdtrAccess, 0x10000);  // unusable
    write64(vmx, kGuestLdtrBase, 0);
    write32(vmx, kGuestTrSel, kSelTss);
    write32(vmx, kGuestTrLimit, 0x67);
    write32(vmx, kGuestTrAccess, 0x8B);  // busy TSS
    write64(vmx, kGuestTrBase, addr(cpuGetTss()));
    write32(vmx, kGuestGdtrLimit, gdt.limit);
    write64(vmx, kGuestGdtrBase, gdt.base);
    write32(vmx, kGuestIdtrLimit, 0);
    write64(vmx, kGuestIdtrBase, 0);
    write64(vmx, kGuestCr0, hwReadCr0());
    write64(vmx, kGuestCr3, longMode ? addr(pml4) : addr(pdptPae));
    write64(vmx, kGuestCr4, hwReadCr4());
    write64(vmx, kGuestDr7, 0x400);
    write64(vmx, kGuestRspField, addr(guestStack + sizeof(guestStack)));
    write64(vmx, kGuestRipField, longMode ? fnAddr(ktestVmxGuest64) : fnAddr(ktestVmxGuest32));
    write64(vmx, kGuestRflags, 0x2);
}

// Every slot distinct, with a high half of its own.
GuestRegs initialRegs() {
    GuestRegs regs;
    for (u32 i = 0; i < kGuestRegSlots; ++i) regs.slot[i] = ((0xA5A50000ull + i) << 32) | (0x01020304u * (i + 1));
    regs.slot[kGuestRdx] = (regs.slot[kGuestRdx] & ~0xFFFFull) | kGuestPort;
    regs.slot[kGuestCr2] = kCr2In;
    return regs;
}

// What the guest's inversion leaves: all of a slot in 64-bit code, the low
// half in 32-bit code; RDX, RSP and RIP as they were, R8-R15 only in 64-bit
// code.
bool inverted(u32 slot, bool longMode) {
    if (slot == kGuestRdx || slot == kGuestRsp || slot >= kGuestRip) return false;
    return slot < kGuestR8 || longMode;
}

u32 checkExit(VmcsAccess& vmx, u32 result, u32 wantReason, const char* what) {
    if (result != 0) {
        logPrint(kKtestLogLevel, "KTEST entry result 0x%08X, instruction error %u\n", result,
                 static_cast<u32>(vmx.read(kVmcsInstructionError)));
        ktestFail(what);
    }
    const u32 reason = static_cast<u32>(vmx.read(kExitReason)) & 0xFFFF;
    if (reason != wantReason) {
        logPrint(kKtestLogLevel, "KTEST exit reason %u, qualification 0x%llX, guest RIP 0x%llX\n", reason,
                 vmx.read(kExitQualification), vmx.read(kGuestRipField));
        ktestFail(what);
    }
    // Past the exiting instruction for the next resume.
    write64(vmx, kGuestRipField, vmx.read(kGuestRipField) + vmx.read(kExitInstructionLength));
    return reason;
}

void runGuest(VmcsAccess& vmx, bool longMode, const char* mode) {
    const u32 entry = longMode ? fnAddr(ktestVmxGuest64) : fnAddr(ktestVmxGuest32);
    const u32 landing = longMode ? fnAddr(vmxExit64) : fnAddr(vmxExit32);
    const GuestRegs start = initialRegs();
    GuestRegs regs = start;
    u32 reasons[4] = {};

    // CPUID: the guest has not touched a register yet.
    const u32 esp = readEsp();
    reasons[0] = checkExit(vmx, vmx.launch(&regs), kExitCpuid, "no CPUID exit after VMLAUNCH");
    ktestCheck(vmx.read(kGuestRipField) == entry + 2, "CPUID exit at a wrong guest RIP");
    for (u32 i = 0; i < kGuestRegSlots; ++i) ktestCheck(regs.slot[i] == start.slot[i], "a slot changed across CPUID");
    const u64 hostRip = vmx.read(kVmcsHostRip);
    const u64 hostRsp = vmx.read(kVmcsHostRsp);
    ktestCheck(hostRip == landing, "host RIP is not the stub's landing point");
    ktestCheck(hostRsp < esp && hostRsp + 512 > esp, "host RSP is not the stub's stack");
    logPrint(kKtestLogLevel, "KTEST %s host RIP and RSP written by the stub\n", mode);

    // I/O write of the inverted EAX to port DX.
    reasons[1] = checkExit(vmx, vmx.resume(&regs), kExitIo, "no I/O exit");
    const u32 qualification = static_cast<u32>(vmx.read(kExitQualification));
    ktestCheck((qualification >> 16) == kGuestPort && (qualification & 0x1F) == 3, "I/O exit: not OUT dword to DX");
    for (u32 i = 0; i < kGuestRegSlots; ++i) {
        u64 want = start.slot[i];
        if (inverted(i, longMode)) want = longMode ? ~want : (want & ~0xFFFFFFFFull) | static_cast<u32>(~want);
        if (regs.slot[i] != want) {
            logPrint(kKtestLogLevel, "KTEST slot %u is 0x%llX, expected 0x%llX\n", i, regs.slot[i], want);
            ktestFail("a slot did not round-trip the guest's register");
        }
    }
    logPrint(kKtestLogLevel, "KTEST %s guest registers round-trip\n", mode);

    // The guest reads CR2 (from slot 17) and writes it out.
    reasons[2] = checkExit(vmx, vmx.resume(&regs), kExitIo, "no second I/O exit");
    const u64 cr2Seen = longMode ? kCr2In : (start.slot[kGuestRax] & ~0xFFFFFFFFull) | static_cast<u32>(kCr2In);
    ktestCheck(regs.slot[kGuestRax] == cr2Seen, "the guest did not see slot 17 in CR2");

    // The guest loads CR2 and halts: slot 17 receives it.
    reasons[3] = checkExit(vmx, vmx.resume(&regs), kExitHlt, "no HLT exit");
    const u64 cr2Out = longMode ? kCr2Guest64 : (kCr2In & ~0xFFFFFFFFull) | kCr2Guest32;
    ktestCheck(regs.slot[kGuestCr2] == cr2Out, "the guest's CR2 did not reach slot 17");
    logPrint(kKtestLogLevel, "KTEST %s CR2 carried through slot 17\n", mode);
    logPrint(kKtestLogLevel, "KTEST %s exit reasons %u %u %u %u\n", mode, reasons[0], reasons[1], reasons[2],
             reasons[3]);

    // VMLAUNCH on a launched VMCS: VMfailValid with its error number.
    const u32 failed = vmx.launch(&regs);
    const u32 error = static_cast<u32>(vmx.read(kVmcsInstructionError));
    if (error != kErrorLaunchNotClear) {
        logPrint(kKtestLogLevel, "KTEST VMLAUNCH again: 0x%08X, error %u\n", failed, error);
        ktestFail("VMLAUNCH of a launched VMCS: wrong instruction error");
    }
    logPrint(kKtestLogLevel, "KTEST %s VMLAUNCH again: 0x%08X, error %u\n", mode,
             failed & (kVmxEntryFailed | kVmxFailValid | kVmxFailInvalid), error);
}

// A 64-bit field through the class: read and write of the low half only in
// the direct class, of the whole field in the long-mode class.
void checkFieldWidths(VmcsAccess& vmx, bool longMode, const char* mode) {
    vmx.write(kTscOffset, 0x89ABCDEF, 0x01234567);
    const u64 narrow = vmx.read64(kTscOffset);
    ktestCheck(narrow == (longMode ? 0x0123456789ABCDEFull : 0x89ABCDEFull), "write of a 64-bit field");
    vmx.write64(kTscOffset, 0x76543210, 0xFEDCBA98);
    ktestCheck(vmx.read64(kTscOffset) == 0xFEDCBA9876543210ull, "write64/read64 of a 64-bit field");
    ktestCheck(vmx.read(kTscOffset) == (longMode ? 0xFEDCBA9876543210ull : 0x76543210ull), "read of a 64-bit field");
    vmx.write64(kTscOffset, 0, 0);

    const u64 caps = hwRdmsr(kMsrVmxEptVpidCap);
    if ((caps & kVmxInveptAllContexts) == kVmxInveptAllContexts)
        ktestCheck(vmx.invept(kInvAllContexts, 0, 0), "INVEPT of all contexts failed");
    if ((caps & kVmxInveptAllContexts) != 0) ktestCheck(!vmx.invept(7, 0, 0), "INVEPT accepted an invalid type");
    if ((caps & kVmxInvvpidAllContexts) == kVmxInvvpidAllContexts)
        ktestCheck(vmx.invvpid(kInvAllContexts, 0, 0, 0), "INVVPID of all contexts failed");
    logPrint(kKtestLogLevel, "KTEST %s field widths and invalidations ok\n", mode);
}

// Without a current VMCS the stub's first VMWRITE fails: VMfailInvalid.
void checkNoCurrentVmcs(VmcsAccess& vmx, const char* mode) {
    ktestCheck(vmx.clear(addr(vmcsRegion), 0), "VMCLEAR of the current VMCS failed");
    GuestRegs regs = initialRegs();
    const u32 failed = vmx.resume(&regs);
    ktestCheck(regs.slot[kGuestRcx] == initialRegs().slot[kGuestRcx], "a failed entry wrote the block");
    logPrint(kKtestLogLevel, "KTEST %s entry without a VMCS: 0x%08X\n", mode,
             failed & (kVmxEntryFailed | kVmxFailValid | kVmxFailInvalid));
}

void switchToLongMode() {
    // Paging goes off for EFER.LME: outside VMX operation only.
    hwWriteCr0(hwReadCr0() & ~kCr0Pg);
    hwWriteCr3(addr(pml4));
    hwWriteEfer(hwReadEfer() | kEferLme);
    intLoadIdt64();
    hwWriteCr0(hwReadCr0() | kCr0Pg);
    ktestCheck(cpuIsLongModeActive(), "long mode did not become active");
}

}  // namespace

void bootContinue() {
    ktestStart();
    hwCli();
    cpuLoadDescriptorRecord(nullptr);
    intBuildIdts();
    ktestCheck(heapInit() == 0, "heap");
    ktestCheck(cpuDetect() == 0, "cpuDetect");
    ktestCheck(cpuHasLongMode(), "the CPU has no long mode");

    buildPageTables();
    hwWriteCr4(hwReadCr4() | kCr4Pae);
    hwWriteCr3(addr(pdptPae));
    hwWriteCr0(hwReadCr0() | kCr0Pg);
    enableVmx();

    VmcsAccess* vmx = nullptr;
    vmxSelectVmcsAccess(vmx);
    ktestCheck(vmx != nullptr, "no access object");
    enterVmxOperation(*vmx, "32-bit");
    fillVmcs(*vmx, false);
    runGuest(*vmx, false, "32-bit");
    checkFieldWidths(*vmx, false, "32-bit");

    // The direct class's VMREAD of a field the VMCS refuses raises #UD.
    intSetHandler32(6, onInvalidOpcode);
    invalidOpcodes = 0;
    vmx->read(0x7FFE);
    ktestCheck(invalidOpcodes == 1, "a refused VMREAD raised no invalid-opcode exception");
    vmx->write(0x7FFE, 1, 0);
    ktestCheck(invalidOpcodes == 2, "a refused VMWRITE raised no invalid-opcode exception");
    intSetHandler32(6, nullptr);
    logPrint(kKtestLogLevel, "KTEST 32-bit refused VMREAD and VMWRITE raise #UD\n");
    checkNoCurrentVmcs(*vmx, "32-bit");
    vmx->vmxOff();

    switchToLongMode();
    u32 allocations = 0, releases = 0, inUse = 0, freeBytes = 0;
    s32 largest = 0;
    heapGetStats(&inUse, &freeBytes, &largest, &allocations, &releases);
    const u32 releasesBefore = releases;
    vmxSelectVmcsAccess(vmx);
    heapGetStats(&inUse, &freeBytes, &largest, &allocations, &releases);
    ktestCheck(vmx != nullptr && releases == releasesBefore + 1, "the old access object was not deleted");
    enterVmxOperation(*vmx, "64-bit");
    // The 64-bit routines answer the VMCS's refusal themselves.
    u64 value = 0x1234;
    ktestCheck(cpuCall64(fnAddr(vmxRead64), 0x7FFE, addr(&value), 0, 0) == 0 && value == 0x1234,
               "vmxRead64 of a refused field succeeded");
    ktestCheck(cpuCall64(fnAddr(vmxWrite64), 0x7FFE, addr(&value), 0, 0) == 0,
               "vmxWrite64 of a refused field succeeded");
    u64 current = 0;
    ktestCheck(cpuCall64(fnAddr(vmxPtrst64), addr(&current), 0, 0, 0) == 1 && current == addr(vmcsRegion),
               "vmxPtrst64 did not store the current VMCS");
    fillVmcs(*vmx, true);
    runGuest(*vmx, true, "64-bit");
    checkFieldWidths(*vmx, true, "64-bit");
    checkNoCurrentVmcs(*vmx, "64-bit");
    ktestCheck(cpuCall64(fnAddr(vmxOff64), 0, 0, 0, 0) == 1, "VMXOFF in long mode failed");
    delete vmx;
    ktestPass();
}
