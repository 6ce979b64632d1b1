// The AMD-V world switch on an emulated AMD CPU: SVM switched on, a tiny
// guest (CPUID, an OUT, HLT) entered through the 32-bit VMRUN stub from
// 32-bit protected mode, then, with long mode active, a 64-bit form of the
// same guest through the 64-bit stub. Every exit code is checked, and the
// guest register block round-trips: the guest computes its OUT value from the
// registers it was given and changes them before its HLT.
#include "cpu/cpu_ident.h"
#include "cpu/descriptors.h"
#include "kernel/control_regs.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/msr.h"
#include "os/os_mode.h"
#include "start/boot_main.h"
#include "tests/ktest/ktest.h"
#include "vmm/svm_access.h"
#include "vmm/vmcb.h"

// The guests. Both compute mix = ((((rbx ^ rsi) + rdi) ^ rbp) + rcx), the
// 64-bit one going on with ^ r8 + r9 ^ r10 + r11 ^ r12 + r13 ^ r14 + r15,
// write it to port DX and change every register before HLT.
asm(R"(
    .text
    .code32
    .global ktestSvmGuest32
ktestSvmGuest32:
    cpuid
    movl %ebx, %eax
    xorl %esi, %eax
    addl %edi, %eax
    xorl %ebp, %eax
    addl %ecx, %eax
    outl %eax, %dx
    notl %ebx
    incl %ecx
    negl %esi
    xorl $0x5A5A5A5A, %edi
    movl %eax, %ebp
    hlt
    .global ktestSvmGuest32Hlt
ktestSvmGuest32Hlt:
    jmp ktestSvmGuest32Hlt

    .code64
    .global ktestSvmGuest64
ktestSvmGuest64:
    cpuid
    movq %rbx, %rax
    xorq %rsi, %rax
    addq %rdi, %rax
    xorq %rbp, %rax
    addq %rcx, %rax
    xorq %r8, %rax
    addq %r9, %rax
    xorq %r10, %rax
    addq %r11, %rax
    xorq %r12, %rax
    addq %r13, %rax
    xorq %r14, %rax
    addq %r15, %rax
    outl %eax, %dx
    notq %rbx
    incq %rcx
    negq %rsi
    xorq $0x5A5A5A5A, %rdi
    movq %rax, %rbp
    notq %r8
    incq %r9
    negq %r10
    xorq $0x5A5A5A5A, %r11
    notq %r12
    incq %r13
    negq %r14
    xorq $0x5A5A5A5A, %r15
    hlt
    .global ktestSvmGuest64Hlt
ktestSvmGuest64Hlt:
    jmp ktestSvmGuest64Hlt
    .code32
)");

extern "C" {
// Labels in the assembly block above, declared as functions only to take their addresses; C++ code
// does not call them. Each Hlt label stands directly behind the one-byte HLT of its guest, so the
// label minus 1 is the address of the HLT.
void ktestSvmGuest32();
void ktestSvmGuest32Hlt();
void ktestSvmGuest64();
void ktestSvmGuest64Hlt();
}

namespace {

// The same constant as in the guests' XOR instructions. Its bit 31 is clear, so the sign-extended
// immediate of the 64-bit XOR leaves the upper half alone, just as this u64 does.
constexpr u64 kFlip = 0x5A5A5A5A;
constexpr u16 kGuestPort = 0x0510;
constexpr u32 kCpuidLeaf = 0x8000000A;
// An intercepted CPUID exits before it executes, with RIP still on it. The host steps over its two
// bytes itself.
constexpr u32 kCpuidLength = 2;

// The processor takes the VMCB, the save area, both permission maps and the page tables by
// physical address on a 4 KB boundary, hence the alignment of all of these.
alignas(4096) Vmcb vmcb;
alignas(4096) u8 hostSave[4096];
alignas(4096) u8 ioPermissions[kSvmIoPermissionMapSize];
// Never filled, so it stays zero, which in this map means no exit for an MSR access.
alignas(4096) u8 msrPermissions[kSvmMsrPermissionMapSize];
alignas(4096) u64 pml4[512];
alignas(4096) u64 pdpt[512];
alignas(4096) u64 pageDirs[4][512];

// Holds only while linear and physical addresses are equal. enterLongMode() keeps that true with
// its identity tables.
u64 phys(const void* p) { return reinterpret_cast<uintptr_t>(p); }
u64 codeAddress(void (*f)()) { return reinterpret_cast<uintptr_t>(f); }
u32 low(u64 v) { return static_cast<u32>(v); }
u32 high(u64 v) { return static_cast<u32>(v >> 32); }

// The checks run in the order in which each makes the next step possible: SVM must exist before
// VM_CR is read, and SVMDIS must be clear before EFER.SVME is set, since that write faults while
// SVMDIS is set.
void enableSvm() {
    ktestCheck(cpuHasSvm(), "the CPU reports no SVM");
    u64 vmCr = 0;
    ktestCheck(cpuReadMsrSafe(kMsrVmCr, &vmCr), "VM_CR cannot be read");
    ktestCheck((vmCr & kVmCrSvmDisable) == 0, "VM_CR.SVMDIS is set");
    hwWriteEfer(hwReadEfer() | kEferSvme);
    // VMRUN stores host state at this address, so it has to be set before the first enter().
    hwWrmsr(kMsrVmHsavePa, phys(hostSave));
    ktestCheck((hwReadEfer() & kEferSvme) != 0 && hwRdmsr(kMsrVmHsavePa) == phys(hostSave), "SVM not switched on");
    logPrint(kKtestLogLevel, "KTEST SVM on: EFER.SVME set, VM_CR.SVMDIS clear, host save area set\n");
}

// Base 0 and a 4 GB limit. The selector stays 0 here and is filled in by buildVmcb().
VmcbSegment flatSegment(u16 attributes) { return VmcbSegment{0, attributes, 0xFFFFFFFF, 0}; }

// A flat guest at CPL 0 that starts at entry: 32-bit protected mode without
// paging, or long mode on the host's identity tables (no nested paging, so
// guest-physical is host-physical).
void buildVmcb(void (*entry)(), bool longMode) {
    // Clearing everything drops the exit state and the mode of the previous guest. It also zeroes
    // the clean bits, so the processor reloads the whole VMCB instead of using cached parts.
    memset(&vmcb, 0, sizeof(vmcb));
    memset(ioPermissions, 0xFF, sizeof(ioPermissions));  // every port exits
    vmcb.intercept3 = kVmcbIntercept3Cpuid | kVmcbIntercept3Hlt | kVmcbIntercept3IoioProt;
    // VMRUN refuses a VMCB without this intercept; refusedVmrun() relies on that.
    vmcb.intercept4 = kVmcbIntercept4Vmrun;
    vmcb.iopmBase = phys(ioPermissions);
    vmcb.msrpmBase = phys(msrPermissions);
    // ASID 0 belongs to the host, and VMRUN refuses it for a guest.
    vmcb.guestAsid = 1;
    const u16 data = 0xC93;
    // Both values describe present, readable code at DPL 0 with 4 KB granularity. They differ in
    // the size bits: 0xC9B sets D for 32-bit code, 0xA9B sets L for 64-bit code with D clear.
    vmcb.cs = flatSegment(longMode ? 0xA9B : 0xC9B);
    vmcb.ds = vmcb.es = vmcb.ss = vmcb.fs = vmcb.gs = flatSegment(data);
    vmcb.cs.selector = 0x08;
    vmcb.ds.selector = vmcb.es.selector = vmcb.ss.selector = vmcb.fs.selector = vmcb.gs.selector = 0x10;
    // Empty descriptor tables are enough: VMRUN loads the segment state straight from the VMCB,
    // and the guests load no selector.
    vmcb.gdtr.limit = vmcb.idtr.limit = 0;
    vmcb.tr = VmcbSegment{0, 0x8B, 0x67, 0};
    vmcb.ldtr = VmcbSegment{0, 0x82, 0, 0};
    vmcb.cpl = 0;
    // SVME must be set in the guest's EFER too, or VMRUN refuses it. LMA is given along with LME
    // because the guest starts with paging already on and does not go through the switch itself.
    vmcb.efer = kEferSvme | (longMode ? (kEferLme | kEferLma) : 0);
    vmcb.cr0 = 0x11 | (longMode ? kCr0Pg : 0);  // PE, ET
    vmcb.cr4 = longMode ? kCr4Pae : 0;
    vmcb.cr3 = longMode ? phys(pml4) : 0;
    vmcb.dr6 = 0xFFFF0FF0;
    vmcb.dr7 = 0x400;
    // Bit 1 is always set in RFLAGS. IF is clear, so the guest takes no maskable interrupts.
    vmcb.rflags = 2;
    vmcb.rip = codeAddress(entry);
    // The guests use no stack.
    vmcb.rsp = 0;
    // RAX travels in the VMCB, not in the GuestRegs block, so leaf and OUT value are set and read
    // here.
    vmcb.rax = kCpuidLeaf;
    vmcb.guestPat = kPatDefault;
}

// CLGI holds interrupts off around the world switch. An exit leaves the global interrupt flag
// clear, so STGI has to follow each run. The VMCB address goes in as two halves, and only the low
// half of the exit code comes back.
u32 enter(SvmAccess* access, GuestRegs* regs) {
    access->clgi();
    access->run(regs, low(phys(&vmcb)), high(phys(&vmcb)));
    access->stgi();
    return low(vmcb.exitCode);
}

// Prints the exit code and both exit information fields before failing, because ktestFail() is
// given only the fixed text.
void checkExit(u32 code, u64 expected, const char* what) {
    if (code == expected) return;
    logPrint(kKtestLogLevel, "KTEST exit 0x%X where 0x%llX was due (exit info 0x%llX, 0x%llX)\n", code,
             static_cast<unsigned long long>(expected), static_cast<unsigned long long>(vmcb.exitInfo1),
             static_cast<unsigned long long>(vmcb.exitInfo2));
    ktestFail(what);
}

// What each guest register holds at its HLT, from what it held at the OUT.
struct Expected {
    u64 slot[kGuestRegSlots];
};

// The 32-bit run: the stub moves the low halves only; the host writes only
// low halves too, so every upper half must come back as it went in.
void runGuest32(SvmAccess* access) {
    GuestRegs regs;
    // Every slot gets its own pattern in both halves, so a swapped or lost register shows up. Slot
    // 3, for example, starts as 0xC0DE000303030303.
    for (u32 n = 0; n < kGuestRegSlots; ++n)
        regs.slot[n] = (static_cast<u64>(0xC0DE0000u | n) << 32) | (0x01010101u * n);
    // The guest mixes ESI, EDI and EBP into its OUT value. Fixed low halves let that value be
    // worked out from constants below.
    regs.slot[kGuestRsi] = (regs.slot[kGuestRsi] & ~0xFFFFFFFFull) | 0x11223344;
    regs.slot[kGuestRdi] = (regs.slot[kGuestRdi] & ~0xFFFFFFFFull) | 0x55667788;
    regs.slot[kGuestRbp] = (regs.slot[kGuestRbp] & ~0xFFFFFFFFull) | 0x99AABBCC;
    const GuestRegs before = regs;
    buildVmcb(ktestSvmGuest32, false);

    ktestCheck(access != nullptr, "no access object");
    // The exit comes before the guest has executed anything, so the block must come back byte for
    // byte.
    checkExit(enter(access, &regs), kSvmExitCpuid, "32-bit guest: no CPUID exit");
    ktestCheck(memcmp(&regs, &before, sizeof(regs)) == 0, "32-bit guest: registers changed across the CPUID exit");
    ktestCheck(low(vmcb.rax) == kCpuidLeaf, "32-bit guest: CPUID leaf not in the VMCB");
    logPrint(kKtestLogLevel, "KTEST 32-bit stub: exit 0x%X (CPUID leaf 0x%X)\n", low(vmcb.exitCode), low(vmcb.rax));

    // The host's CPUID answer, in the low halves.
    auto setLow = [&regs](u32 slot, u32 value) { regs.slot[slot] = (regs.slot[slot] & ~0xFFFFFFFFull) | value; };
    setLow(kGuestRbx, 0x13579BDF);
    setLow(kGuestRcx, 0x02468ACE);
    // The bits above DX are deliberately not zero: only the low 16 may select the port, and the
    // rest must survive the round trip.
    setLow(kGuestRdx, 0x7F3E0000u | kGuestPort);
    vmcb.rax = 1;
    // Without this step the next entry would exit on the same CPUID again.
    vmcb.rip += kCpuidLength;
    const GuestRegs atOut = regs;
    // Step by step: the XOR gives 0x0275A89B, adding EDI 0x57DC2023, the XOR with EBP 0xCE769BEF,
    // and adding ECX 0xD0BD26BD. The order must follow the guest's instructions.
    const u32 mix = (((0x13579BDFu ^ 0x11223344u) + 0x55667788u) ^ 0x99AABBCCu) + 0x02468ACEu;

    checkExit(enter(access, &regs), kSvmExitIoio, "32-bit guest: no IOIO exit");
    const u32 port = static_cast<u32>(vmcb.exitInfo1 >> kSvmIoioPortShift) & 0xFFFF;
    // Both bits are masked in and only the size bit may remain, which means a 32-bit access in the
    // OUT direction.
    ktestCheck(port == kGuestPort && (vmcb.exitInfo1 & (kSvmIoioIn | kSvmIoioSize32)) == kSvmIoioSize32,
               "32-bit guest: IOIO exit information");
    ktestCheck(low(vmcb.rax) == mix, "32-bit guest: OUT value does not show the registers it was given");
    // Up to the OUT the guest has changed EAX alone, and EAX is not in this block.
    ktestCheck(memcmp(&regs, &atOut, sizeof(regs)) == 0, "32-bit guest: registers changed across the IOIO exit");
    logPrint(kKtestLogLevel, "KTEST 32-bit stub: exit 0x%X (OUT 0x%08X to port 0x%04X)\n", low(vmcb.exitCode),
             low(vmcb.rax), port);
    // For an I/O exit the second information field holds the address of the next instruction, so
    // no length is needed here.
    vmcb.rip = vmcb.exitInfo2;

    checkExit(enter(access, &regs), kSvmExitHlt, "32-bit guest: no HLT exit");
    ktestCheck(vmcb.rip == codeAddress(ktestSvmGuest32Hlt) - 1, "32-bit guest: HLT exit at a wrong RIP");
    // Starts from the state at the OUT and applies what the guest does between OUT and HLT. Slots
    // not named below, EDX among them, must be unchanged. EBX, for example, ends as 0xECA86420 and
    // ESI as 0xEEDDCCBC.
    GuestRegs want = atOut;
    auto wantLow = [&want](u32 slot, u32 value) { want.slot[slot] = (want.slot[slot] & ~0xFFFFFFFFull) | value; };
    wantLow(kGuestRbx, ~0x13579BDFu);
    wantLow(kGuestRcx, 0x02468ACEu + 1);
    wantLow(kGuestRsi, 0u - 0x11223344u);
    wantLow(kGuestRdi, 0x55667788u ^ static_cast<u32>(kFlip));
    wantLow(kGuestRbp, mix);
    for (u32 n = 0; n < kGuestRegSlots; ++n) {
        if (regs.slot[n] == want.slot[n]) continue;
        logPrint(kKtestLogLevel, "KTEST slot %u: 0x%llX where 0x%llX was due\n", n,
                 static_cast<unsigned long long>(regs.slot[n]), static_cast<unsigned long long>(want.slot[n]));
        ktestFail("32-bit guest: registers at HLT");
    }
    logPrint(kKtestLogLevel,
             "KTEST 32-bit stub: exit 0x%X (HLT), ebx 0x%08X ecx 0x%08X esi 0x%08X edi 0x%08X ebp 0x%08X, "
             "upper halves and R8-R15 kept\n",
             low(vmcb.exitCode), low(regs.slot[kGuestRbx]), low(regs.slot[kGuestRcx]), low(regs.slot[kGuestRsi]),
             low(regs.slot[kGuestRdi]), low(regs.slot[kGuestRbp]));
}

// Same three exits as runGuest32(), but whole 64-bit values are compared and R8 to R15 take part.
// Needs enterLongMode() first, because the guest runs on the tables built there.
void runGuest64(SvmAccess* access) {
    GuestRegs regs;
    // Bit 63 is set in every slot, so a register cut to 32 bits cannot pass. Slot 3 starts as
    // 0x8303030303030303.
    for (u32 n = 0; n < kGuestRegSlots; ++n) regs.slot[n] = 0x0101010101010101ull * n + 0x8000000000000000ull;
    const GuestRegs before = regs;
    buildVmcb(ktestSvmGuest64, true);

    ktestCheck(access != nullptr, "no access object");
    checkExit(enter(access, &regs), kSvmExitCpuid, "64-bit guest: no CPUID exit");
    ktestCheck(memcmp(&regs, &before, sizeof(regs)) == 0, "64-bit guest: registers changed across the CPUID exit");
    ktestCheck(vmcb.rax == kCpuidLeaf, "64-bit guest: CPUID leaf not in the VMCB");
    logPrint(kKtestLogLevel, "KTEST 64-bit stub: exit 0x%X (CPUID leaf 0x%X)\n", low(vmcb.exitCode), low(vmcb.rax));

    // Whole slots are written here, which clears the upper halves as a real CPUID does in 64-bit
    // mode.
    regs.slot[kGuestRbx] = 0x13579BDF;
    regs.slot[kGuestRcx] = 0x02468ACE;
    regs.slot[kGuestRdx] = kGuestPort;
    vmcb.rax = 1;
    vmcb.rip += kCpuidLength;
    const GuestRegs atOut = regs;
    // Points into the copy, which stays as it was at the OUT while regs goes on changing. Both mix
    // and the values expected at HLT are derived from it.
    const u64* s = atOut.slot;
    u64 mix = ((((s[kGuestRbx] ^ s[kGuestRsi]) + s[kGuestRdi]) ^ s[kGuestRbp]) + s[kGuestRcx]);
    // The guest alternates XOR for R8, R10, R12, R14 and ADD for the odd ones. The parity test
    // matches that only while R8 has an even slot number and the eight slots follow each other in
    // order.
    for (u32 n = kGuestR8; n <= kGuestR15; ++n) mix = (n % 2 == 0) ? (mix ^ s[n]) : (mix + s[n]);

    checkExit(enter(access, &regs), kSvmExitIoio, "64-bit guest: no IOIO exit");
    const u32 port = static_cast<u32>(vmcb.exitInfo1 >> kSvmIoioPortShift) & 0xFFFF;
    ktestCheck(port == kGuestPort && (vmcb.exitInfo1 & (kSvmIoioIn | kSvmIoioSize32)) == kSvmIoioSize32,
               "64-bit guest: IOIO exit information");
    // OUT sends just 32 bits, but RAX still holds the full sum, so comparing all of it covers the
    // upper halves as well.
    ktestCheck(vmcb.rax == mix, "64-bit guest: RAX does not show the registers it was given");
    ktestCheck(memcmp(&regs, &atOut, sizeof(regs)) == 0, "64-bit guest: registers changed across the IOIO exit");
    logPrint(kKtestLogLevel, "KTEST 64-bit stub: exit 0x%X (OUT to port 0x%04X, RAX 0x%016llX)\n", low(vmcb.exitCode),
             port, static_cast<unsigned long long>(vmcb.rax));
    vmcb.rip = vmcb.exitInfo2;

    checkExit(enter(access, &regs), kSvmExitHlt, "64-bit guest: no HLT exit");
    ktestCheck(vmcb.rip == codeAddress(ktestSvmGuest64Hlt) - 1, "64-bit guest: HLT exit at a wrong RIP");
    Expected want;
    for (u32 n = 0; n < kGuestRegSlots; ++n) want.slot[n] = s[n];
    want.slot[kGuestRbx] = ~s[kGuestRbx];
    want.slot[kGuestRcx] = s[kGuestRcx] + 1;
    want.slot[kGuestRsi] = 0 - s[kGuestRsi];
    want.slot[kGuestRdi] = s[kGuestRdi] ^ kFlip;
    want.slot[kGuestRbp] = mix;
    // The guest repeats NOT, INC, NEG, XOR over R8 to R11 and again over R12 to R15, so the loop
    // advances four slots at a time.
    for (u32 n = kGuestR8; n <= kGuestR15; n += 4) {
        want.slot[n] = ~s[n];
        want.slot[n + 1] = s[n + 1] + 1;
        want.slot[n + 2] = 0 - s[n + 2];
        want.slot[n + 3] = s[n + 3] ^ kFlip;
    }
    for (u32 n = 0; n < kGuestRegSlots; ++n) {
        if (regs.slot[n] == want.slot[n]) continue;
        logPrint(kKtestLogLevel, "KTEST slot %u: 0x%llX where 0x%llX was due\n", n,
                 static_cast<unsigned long long>(regs.slot[n]), static_cast<unsigned long long>(want.slot[n]));
        ktestFail("64-bit guest: registers at HLT");
    }
    logPrint(kKtestLogLevel, "KTEST 64-bit stub: exit 0x%X (HLT), rbp 0x%016llX r8 0x%016llX r15 0x%016llX\n",
             low(vmcb.exitCode), static_cast<unsigned long long>(regs.slot[kGuestRbp]),
             static_cast<unsigned long long>(regs.slot[kGuestR8]),
             static_cast<unsigned long long>(regs.slot[kGuestR15]));
}

// A VMCB without the VMRUN intercept is refused: the exit code's low half
// reads VMEXIT_INVALID (QEMU leaves the high half 0).
void refusedVmrun(SvmAccess* access, const char* form) {
    GuestRegs regs{};
    // The 32-bit guest serves for both stubs: VMRUN rejects the VMCB before any guest instruction
    // executes, so the guest's mode does not matter.
    buildVmcb(ktestSvmGuest32, false);
    vmcb.intercept4 = 0;
    const u32 code = enter(access, &regs);
    ktestCheck(code == kSvmExitInvalid, "a VMCB without the VMRUN intercept was not refused");
    logPrint(kKtestLogLevel, "KTEST %s stub: refused VMCB, exit code low half 0x%08X\n", form, code);
}

// Identity-maps the first 4 GB with 2 MB pages: four directories of 512 entries. The flags 0x3
// mean present and writable, and 0x83 adds the large-page bit. Directory 1, entry 3 becomes
// 0x40600083, the page at 0x40600000.
void enterLongMode() {
    for (u32 d = 0; d < 4; ++d) {
        pdpt[d] = phys(pageDirs[d]) | 0x3;
        for (u32 e = 0; e < 512; ++e) pageDirs[d][e] = ((static_cast<u64>(d) * 512 + e) << 21) | 0x83;
    }
    pml4[0] = phys(pdpt) | 0x3;
    // Long mode reads 16-byte gates, so its IDT goes in before the switch; intBuildIdts() has to
    // have run by then.
    intLoadIdt64();
    ktestCheck(cpuEnableLongMode(low(phys(pml4))), "long mode did not become active");
    ktestCheck(cpuIsLongModeActive(), "long mode not reported active");
}

}  // namespace

void bootContinue() {
    ktestStart();
    startRunUpTo("Init heap");
    cpuLoadDescriptorRecord(nullptr);
    intBuildIdts();
    // STGI in enter() sets the global interrupt flag again after every run; with IF clear,
    // maskable interrupts still stay out.
    hwCli();
    enableSvm();

    SvmAccess* access = nullptr;
    ktestStep(svmSelectAccess(access), "selecting the 32-bit access");
    // The 32-bit runs have to come first, since the test does not leave long mode again.
    runGuest32(access);
    refusedVmrun(access, "32-bit");

    enterLongMode();
    // The access is selected anew because the processor mode has changed since the first
    // selection.
    ktestStep(svmSelectAccess(access), "selecting the long-mode access");
    runGuest64(access);
    refusedVmrun(access, "64-bit");
    delete access;
    ktestPass();
}
