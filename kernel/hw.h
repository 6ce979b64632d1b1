// The one hardware seam. Every access to the processor and the platform goes
// through these routines: kernel/hw_x86.cpp implements them with inline
// assembly, tests/sim/sim_machine.cpp with a simulated machine. Kernel modules
// compile unchanged against either.
#pragma once

#include <stddef.h>

#include "kernel/selectors.h"
#include "kernel/types.h"

struct CpuidRegs {
    u32 eax, ebx, ecx, edx;
};

// Pseudo-descriptor as loaded by LGDT/LIDT in 32-bit code.
struct __attribute__((packed)) DescriptorPointer {
    u16 limit;
    u32 base;
};
static_assert(sizeof(DescriptorPointer) == 6, "LGDT operand is 6 bytes");

// Port I/O.
u8 hwIn8(u16 port);
u16 hwIn16(u16 port);
u32 hwIn32(u16 port);
void hwOut8(u16 port, u8 value);
void hwOut16(u16 port, u16 value);
void hwOut32(u16 port, u32 value);

// Model-specific registers. The safe forms return false instead of raising
// #GP when the MSR does not exist or refuses the value.
u64 hwRdmsr(u32 msr);
void hwWrmsr(u32 msr, u64 value);
bool hwRdmsrSafe(u32 msr, u64* value);
bool hwWrmsrSafe(u32 msr, u64 value);

void hwCpuid(u32 leaf, u32 subleaf, CpuidRegs* out);

// Control registers and EFER.
u32 hwReadCr0();
u32 hwReadCr2();
u32 hwReadCr3();
u32 hwReadCr4();
void hwWriteCr0(u32 value);
void hwWriteCr3(u32 value);
void hwWriteCr4(u32 value);
u64 hwReadEfer();
void hwWriteEfer(u64 value);

u64 hwRdtsc();

// Flags, interrupts and halting.
void hwPause();
void hwHalt();
// STI and HLT back to back: an interrupt pending at the STI is taken only
// after the HLT has begun, so it ends the halt instead of slipping in before
// it (a wake-up checked for with interrupts off is never lost).
void hwStiHalt();
void hwCli();
void hwSti();
// AMD-V global interrupt flag. The encodings are the same in 32-bit, 64-bit
// and compatibility-mode code, so one routine serves every caller.
void hwStgi();
void hwClgi();
// VMXOFF, through the 64-bit mode switch while long mode is active; false
// when the CPU refused it (it was not in VMX operation).
bool hwVmxOff(bool longMode);
u32 hwGetFlags();
void hwSetFlags(u32 flags);
// MONITOR on the line of `address`, then MWAIT until a write to it (or an
// event) wakes the CPU; the simulation counts both and calls its hook.
void hwMonitor(const volatile void* address);
void hwMwait();

// Descriptor tables and caches.
void hwLgdt(const DescriptorPointer* pointer);
void hwLidt(const DescriptorPointer* pointer);
void hwLtr(u16 selector);
void hwLldt(u16 selector);
// What the descriptor-table and segment registers hold now.
void hwSgdt(DescriptorPointer* pointer);
void hwSidt(DescriptorPointer* pointer);
u16 hwStr();
u16 hwSldt();
struct HwSegments {
    u16 cs, ss, ds, es, fs, gs;
};
void hwReadSegments(HwSegments* out);
void hwInvlpg(u32 address);
void hwWbinvd();
// MXCSR of the SSE unit.
void hwLoadMxcsr(u32 value);
// XMM0-XMM7 (MOVUPS) and MM0-MM7 (MOVQ) as the interrupted code left them;
// an index above 7 zeroes the caller's buffer instead.
void hwLoadXmm(u32 reg, u8* buffer16);
void hwStoreXmm(u32 reg, u8* buffer16);
void hwLoadMmx(u32 reg, u8* buffer8);
void hwStoreMmx(u32 reg, u8* buffer8);
// The extended control registers (XCR0 = index 0); CR4.OSXSAVE must be set.
u64 hwXgetbv(u32 index);
void hwXsetbv(u32 index, u64 value);
// XSETBV that reports the #GP of a value the processor refuses instead of
// taking it; nothing changes then.
bool hwXsetbvSafe(u32 index, u64 value);
// INT3 with the IDT the caller loaded: with an empty IDT the processor
// shuts down and resets.
void hwBreakpoint();

// Locked compare-exchange: returns the value found in *word; the exchange took
// place when that equals expected.
u32 hwCmpxchg32(volatile u32* word, u32 expected, u32 desired);
// The same for an aligned qword (CMPXCHG8B).
u64 hwCmpxchg64(volatile u64* word, u64 expected, u64 desired);

// Physical memory. Addresses must lie in the part of the physical address
// space the hypervisor currently reaches (below 4 GB until paging maps more).
u8 hwPhysRead8(u64 address);
u16 hwPhysRead16(u64 address);
u32 hwPhysRead32(u64 address);
u64 hwPhysRead64(u64 address);
void hwPhysWrite8(u64 address, u8 value);
void hwPhysWrite16(u64 address, u16 value);
void hwPhysWrite32(u64 address, u32 value);
void hwPhysWrite64(u64 address, u64 value);
void hwPhysRead(u64 address, void* buffer, u32 length);
void hwPhysWrite(u64 address, const void* buffer, u32 length);
void hwPhysFill(u64 address, u8 value, u32 length);
// A pointer through which the hypervisor reaches [address, address +
// length) directly, for a user that keeps one page open (a kept page
// window); null when the bytes must go through hwPhysRead and hwPhysWrite.
volatile u8* hwPhysDirect(u64 address, u32 length);
// Locked compare-exchange of an aligned physical dword: returns the value
// found; the exchange took place when that equals expected.
u32 hwPhysCmpxchg32(u64 address, u32 expected, u32 desired);
// The same for an aligned physical qword.
u64 hwPhysCmpxchg64(u64 address, u64 expected, u64 desired);

// Windows onto physical memory the seam cannot reach where it is (at or
// above 4 GB): the hypervisor's paging opens them once it is on. Filled at
// start-up; an entry left null is not there, and then no window opens.
struct HwWindowHooks {
    bool (*pagingActive)();
    u32 (*map)(u64 address, u32 size, u32 cpuId);  // linear address, 0 on failure
    bool (*unmap)(u32 address, u32 size, u32 cpuId);
};
void hwSetWindowHooks(const HwWindowHooks* hooks);
// A window onto [address, address + size) for that CPU, or 0 while paging is
// off or the window cannot be opened.
u32 hwOpenWindow(u64 address, u32 size, u32 cpuId);
void hwCloseWindow(u32 window, u32 size, u32 cpuId);

// Control transfers into other code and the image's own layout. The kernel
// jumps (a transfer without return never comes back); the simulated machine
// returns at once with the answer noted at each entry, so host tests see
// which transfer was chosen and install their own where they play it.
struct InterruptFrame;   // laid out in cpu/descriptors.h
struct GuestEntryFrame;  // laid out in os/os_start.h

// The restart entry a guest jumps to for its reboot, from paged 32-bit or
// from 64-bit code (the simulation: 1 and 2).
u32 hwRestartEntry(bool fromLongMode);
// Back to the flat start state and into the CPU's life cycle again; the
// simulation returns.
void hwRestartFromPaging();
// entry(command, a1, a2, a3) in 32-bit code, or through the 64-bit call gate;
// the simulation answers 0xFFFFFFFF.
u32 hwCallEntry(u32 entry, bool is64, u32 command, u32 a1, u32 a2, u32 a3);
// entry() without arguments; the simulation does nothing.
void hwCallEntryNoArgs(u32 entry);
// Into a privileged guest through its entry frame; the simulation returns.
void hwEnterGuest32(const GuestEntryFrame* frame);
// Into the prepared virtual-8086 frame until its monitor leaves it; the
// simulation returns at once.
void hwEnterSavedContext(InterruptFrame* frame);
// Into the protected-mode start code of an application processor, as the
// trampoline enters it: the stack and the entry routine of this CPU's APIC
// id. The simulation throws SimApStart.
[[noreturn]] void hwEnterApStart();

// The entry of a privileged guest that starts with paging on: from flat
// 32-bit code with paging off, the guest's GDT and IDT are loaded, CR3 set,
// 4 MB pages allowed and paging turned on; then selector 0x08 in CS, the
// data selector in DS, ES, FS, GS and SS, ESP 0 and a jump to the entry.
// The code lies alone in the 4 KB page hwPagedEntryPage names, which the
// guest's tables map at its own address and which is all of the hypervisor
// they map. The simulation notes the entry and returns.
struct __attribute__((packed)) HwPagedEntry {
    u32 cr3;
    u32 entry;
    DescriptorPointer gdt;
    DescriptorPointer idt;
    u16 dataSelector;
};
static_assert(sizeof(HwPagedEntry) == 22, "the paged entry block is 22 bytes (boot/guest_entry.S)");
static_assert(offsetof(HwPagedEntry, gdt) == 8 && offsetof(HwPagedEntry, idt) == 14 &&
                  offsetof(HwPagedEntry, dataSelector) == 20,
              "paged entry block offsets (boot/guest_entry.S)");
constexpr u16 kHwPagedEntryCode = SEL_PAGED_ENTRY_CODE;
void hwEnterPaged32(const HwPagedEntry* entry);
u32 hwPagedEntryPage();

// Registers of a 32-bit far call into the firmware; carry returned in eflags.
struct HwFarCallRegs {
    u32 eax, ebx, ecx, edx, esi, edi, eflags;
};
// Far call through {entry, selector} with interrupts off; the firmware may
// change any general register. The simulation has no firmware: carry set,
// EAX 0xFF.
void hwFarCall(u32 entry, u16 selector, HwFarCallRegs* regs);

// The image's ranges from the link: start, end of the read-only data, end
// of the loaded data, end; the simulation's are fixed stand-ins.
struct HwImageLayout {
    u64 start, readOnlyEnd, loadedEnd, end;
};
HwImageLayout hwImageLayout();
// The part of the loaded image that stays as the file holds it (text and
// read-only data) for digests; the simulation has none (size 0).
const u8* hwLoadedImage(u32* size);
// The top of the boot CPU's boot stack; 0 in the simulation.
u32 hwBootStackTop();

// Fault recovery for the safe MSR forms: an exception handler that finds its
// faulting EIP here moves EIP to the recovery point and returns true.
bool hwFixupFault(u32* eip);

// Bit definitions used with the seam.
constexpr u32 kFlagsCf = 1u << 0;
constexpr u32 kFlagsIf = 1u << 9;
constexpr u32 kFlagsDf = 1u << 10;
constexpr u32 kFlagsIopl = 3u << 12;
constexpr u32 kFlagsNt = 1u << 14;
