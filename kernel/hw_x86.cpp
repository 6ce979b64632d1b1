// The hardware seam on the real processor: inline assembly, nothing else.
#include "kernel/hw.h"

#include "kernel/cpu.h"
#include "kernel/msr.h"
#include "kernel/phys_copy.h"
#include "kernel/units.h"

// Carries out the hardware seam on a 32-bit x86 processor. Most routines wrap one instruction,
// with asm constraints that put operands in the registers it demands. The safe MSR and XCR forms
// also record their faulting address in a fixup table, which hwFixupFault searches to let
// execution resume after a refused access. Physical memory calls meet in physAccess, physRead and
// physWrite, which use a plain pointer below 4 GB and short-lived per-CPU windows from
// hwOpenWindow above it. The last part hands control to assembly entries, 64-bit routines or
// firmware, and reads the image bounds from linker symbols.
u8 hwIn8(u16 port) {
    u8 v;
    // The "Nd" constraint lets the compiler encode a constant port below 256 in the instruction
    // and puts any other port in DX, the two forms IN and OUT have.
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
u16 hwIn16(u16 port) {
    u16 v;
    asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
u32 hwIn32(u16 port) {
    u32 v;
    asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
void hwOut8(u16 port, u8 value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
void hwOut16(u16 port, u16 value) { asm volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }
void hwOut32(u16 port, u32 value) { asm volatile("outl %0, %1" : : "a"(value), "Nd"(port)); }

u64 hwRdmsr(u32 msr) {
    u64 v;
    // In 32-bit code the "A" constraint means the pair EDX:EAX, which is where RDMSR leaves the
    // high and low halves.
    asm volatile("rdmsr" : "=A"(v) : "c"(msr));
    return v;
}
void hwWrmsr(u32 msr, u64 value) { asm volatile("wrmsr" : : "c"(msr), "A"(value)); }

// The safe forms place their faulting instruction and its recovery point in a
// small table; the #GP handler consults it through hwFixupFault. EDI carries
// the success flag: the fault path leaves it 0.
#define HW_FIXUP_END "2:\n.pushsection .hwfixup, \"a\"\n.long 1b, 2b\n.popsection\n"
// On a fault the handler resumes at label 2, past the MOVL, so ok keeps its 0. *value is written
// only on success; after a false return it still holds what the caller had there.
bool hwRdmsrSafe(u32 msr, u64* value) {
    u32 lo = 0, hi = 0, ok = 0;
    // ok is a read-write operand ("+D"), so its initial 0 is really in EDI before the RDMSR. As a
    // pure output it would be undefined on the fault path.
    asm volatile(
        "1: rdmsr\n"
        "   movl $1, %2\n" HW_FIXUP_END
        : "+a"(lo), "+d"(hi), "+D"(ok)
        : "c"(msr));
    if (ok) *value = (static_cast<u64>(hi) << 32) | lo;
    return ok != 0;
}
// Works like hwRdmsrSafe: label 1 marks the WRMSR that may fault, and only a completed write
// reaches the MOVL that sets the flag.
bool hwWrmsrSafe(u32 msr, u64 value) {
    u32 ok = 0;
    asm volatile(
        "1: wrmsr\n"
        "   movl $1, %0\n" HW_FIXUP_END
        : "+D"(ok)
        : "c"(msr), "a"(static_cast<u32>(value)), "d"(static_cast<u32>(value >> 32)));
    return ok != 0;
}

// One table entry, laid out exactly as the two .long values that HW_FIXUP_END emits: the address
// of label 1, then of label 2. Changing the fields means changing the macro too.
struct HwFixup {
    u32 faultEip;
    u32 resumeEip;
};
// Bounds of the collected entries. They are declared as arrays so that the names themselves give
// the addresses; the end is exclusive.
extern "C" const HwFixup hwFixupStart[];
extern "C" const HwFixup hwFixupEnd[];

// Searches the table linearly for an exact match with the faulting instruction's address. Without
// a match *eip stays as it was and the caller must treat the fault as a real one.
bool hwFixupFault(u32* eip) {
    for (const HwFixup* f = hwFixupStart; f < hwFixupEnd; ++f) {
        if (f->faultEip == *eip) {
            *eip = f->resumeEip;
            return true;
        }
    }
    return false;
}

// The subleaf is loaded into ECX on every call, because some leaves select their answer by it and
// would otherwise see a leftover value.
void hwCpuid(u32 leaf, u32 subleaf, CpuidRegs* out) {
    asm volatile("cpuid" : "=a"(out->eax), "=b"(out->ebx), "=c"(out->ecx), "=d"(out->edx) : "a"(leaf), "c"(subleaf));
}

// clang-format off
u32 hwReadCr0() { u32 v; asm volatile("mov %%cr0, %0" : "=r"(v)); return v; }
u32 hwReadCr2() { u32 v; asm volatile("mov %%cr2, %0" : "=r"(v)); return v; }
u32 hwReadCr3() { u32 v; asm volatile("mov %%cr3, %0" : "=r"(v)); return v; }
u32 hwReadCr4() { u32 v; asm volatile("mov %%cr4, %0" : "=r"(v)); return v; }
// clang-format on
void hwWriteCr0(u32 value) { asm volatile("mov %0, %%cr0" : : "r"(value) : "memory"); }
// Writing CR3 also drops the non-global TLB entries. The "memory" clobber keeps the compiler from
// carrying memory accesses across the switch of address space.
void hwWriteCr3(u32 value) { asm volatile("mov %0, %%cr3" : : "r"(value) : "memory"); }
void hwWriteCr4(u32 value) { asm volatile("mov %0, %%cr4" : : "r"(value) : "memory"); }
u64 hwReadEfer() { return hwRdmsr(kMsrEfer); }
void hwWriteEfer(u64 value) { hwWrmsr(kMsrEfer, value); }

u64 hwRdtsc() {
    u64 v;
    asm volatile("rdtsc" : "=A"(v));
    return v;
}

void hwPause() { asm volatile("pause"); }
void hwHalt() { asm volatile("hlt"); }
// Both instructions stand in one asm statement so that the compiler can place nothing between
// them; STI holds interrupts off for just one following instruction.
void hwStiHalt() { asm volatile("sti; hlt" : : : "memory"); }
// EAX takes the address to watch; ECX and EDX are zero, which asks for no extensions and no hints.
void hwMonitor(const volatile void* address) { asm volatile("monitor" : : "a"(address), "c"(0), "d"(0) : "memory"); }
void hwMwait() { asm volatile("mwait" : : "a"(0), "c"(0) : "memory"); }
void hwCli() { asm volatile("cli" : : : "memory"); }
void hwSti() { asm volatile("sti" : : : "memory"); }
void hwStgi() { asm volatile("stgi" : : : "memory"); }
void hwClgi() { asm volatile("clgi" : : : "memory"); }
u32 hwGetFlags() {
    u32 v;
    // The push and pop stay in one statement, so the stack pointer is back where the compiler
    // expects it when the statement ends.
    asm volatile("pushfl; popl %0" : "=r"(v));
    return v;
}
// The value must come from a register: a stack-relative memory operand could be addressed wrongly
// once ESP moves. Restoring the flags can also turn interrupts back on, hence the "memory"
// clobber.
void hwSetFlags(u32 flags) { asm volatile("pushl %0; popfl" : : "r"(flags) : "memory", "cc"); }

void hwLgdt(const DescriptorPointer* pointer) { asm volatile("lgdt %0" : : "m"(*pointer)); }
void hwLidt(const DescriptorPointer* pointer) { asm volatile("lidt %0" : : "m"(*pointer)); }
// LTR marks the TSS descriptor busy in the GDT, and loading one that is already busy raises #GP.
void hwLtr(u16 selector) { asm volatile("ltr %0" : : "r"(selector)); }
void hwLldt(u16 selector) { asm volatile("lldt %0" : : "r"(selector)); }
void hwSgdt(DescriptorPointer* pointer) { asm volatile("sgdt %0" : "=m"(*pointer)); }
void hwSidt(DescriptorPointer* pointer) { asm volatile("sidt %0" : "=m"(*pointer)); }
// clang-format off
u16 hwStr() { u16 v; asm volatile("str %0" : "=r"(v)); return v; }
u16 hwSldt() { u16 v; asm volatile("sldt %0" : "=r"(v)); return v; }
// clang-format on
void hwReadSegments(HwSegments* out) {
    asm volatile("mov %%cs, %0" : "=r"(out->cs));
    asm volatile("mov %%ss, %0" : "=r"(out->ss));
    asm volatile("mov %%ds, %0" : "=r"(out->ds));
    asm volatile("mov %%es, %0" : "=r"(out->es));
    asm volatile("mov %%fs, %0" : "=r"(out->fs));
    asm volatile("mov %%gs, %0" : "=r"(out->gs));
}
void hwInvlpg(u32 address) { asm volatile("invlpg (%0)" : : "r"(address) : "memory"); }
void hwWbinvd() { asm volatile("wbinvd" : : : "memory"); }
void hwLoadMxcsr(u32 value) { asm volatile("ldmxcsr %0" : : "m"(value)); }

// The register is part of the instruction: one case per register.
// clang-format off
#define HW_VECTOR_CASES(insn, operands, ...)                     \
    case 0: asm volatile(insn operands(0) : __VA_ARGS__); break; \
    case 1: asm volatile(insn operands(1) : __VA_ARGS__); break; \
    case 2: asm volatile(insn operands(2) : __VA_ARGS__); break; \
    case 3: asm volatile(insn operands(3) : __VA_ARGS__); break; \
    case 4: asm volatile(insn operands(4) : __VA_ARGS__); break; \
    case 5: asm volatile(insn operands(5) : __VA_ARGS__); break; \
    case 6: asm volatile(insn operands(6) : __VA_ARGS__); break; \
    case 7: asm volatile(insn operands(7) : __VA_ARGS__); break;
// clang-format on
#define HW_TO_XMM(n) " (%0), %%xmm" #n
#define HW_FROM_XMM(n) " %%xmm" #n ", (%0)"
#define HW_TO_MM(n) " (%0), %%mm" #n
#define HW_FROM_MM(n) " %%mm" #n ", (%0)"

// The switch turns a run-time number into one of eight fixed instructions. For reg 3 the macro
// yields "movups (%0), %%xmm3", with buffer16 as %0. MOVUPS needs no 16-byte alignment of the
// buffer.
void hwLoadXmm(u32 reg, u8* buffer16) {
    switch (reg) {
        HW_VECTOR_CASES("movups", HW_TO_XMM, : "r"(buffer16) : "memory")
    default: __builtin_memset(buffer16, 0, 16); break;
    }
}
void hwStoreXmm(u32 reg, u8* buffer16) {
    switch (reg) {
        HW_VECTOR_CASES("movups", HW_FROM_XMM, : "r"(buffer16) : "memory")
    default: __builtin_memset(buffer16, 0, 16); break;
    }
}
void hwLoadMmx(u32 reg, u8* buffer8) {
    switch (reg) {
        HW_VECTOR_CASES("movq", HW_TO_MM, : "r"(buffer8) : "memory")
    default: __builtin_memset(buffer8, 0, 8); break;
    }
}
// MMX registers share storage with the x87 stack, and nothing here executes EMMS; the x87 state is
// left to the caller.
void hwStoreMmx(u32 reg, u8* buffer8) {
    switch (reg) {
        HW_VECTOR_CASES("movq", HW_FROM_MM, : "r"(buffer8) : "memory")
    default: __builtin_memset(buffer8, 0, 8); break;
    }
}
#undef HW_VECTOR_CASES
#undef HW_TO_XMM
#undef HW_FROM_XMM
#undef HW_TO_MM
#undef HW_FROM_MM

u64 hwXgetbv(u32 index) {
    u32 low = 0, high = 0;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(index));
    return (static_cast<u64>(high) << 32) | low;
}
void hwXsetbv(u32 index, u64 value) {
    asm volatile("xsetbv" : : "c"(index), "a"(static_cast<u32>(value)), "d"(static_cast<u32>(value >> 32)) : "memory");
}
// Uses the same fixup scheme as the MSR forms, so it relies on the #GP handler calling
// hwFixupFault.
bool hwXsetbvSafe(u32 index, u64 value) {
    u32 ok = 0;
    asm volatile(
        "1: xsetbv\n"
        "   movl $1, %0\n" HW_FIXUP_END
        : "+D"(ok)
        : "c"(index), "a"(static_cast<u32>(value)), "d"(static_cast<u32>(value >> 32))
        : "memory");
    return ok != 0;
}
void hwBreakpoint() { asm volatile("int3"); }

u32 hwCmpxchg32(volatile u32* word, u32 expected, u32 desired) {
    u32 seen = expected;
    // CMPXCHG compares EAX with *word and, when they differ, loads the found value into EAX.
    // Either way seen ends up as the value found: expected itself after an exchange, something
    // else without one.
    asm volatile("lock cmpxchgl %2, %1" : "+a"(seen), "+m"(*word) : "r"(desired) : "memory", "cc");
    return seen;
}

u64 hwCmpxchg64(volatile u64* word, u64 expected, u64 desired) {
    u64 seen = expected;
    // CMPXCHG8B fixes its registers: the comparand and result sit in EDX:EAX, the new value in
    // ECX:EBX, high half first.
    asm volatile("lock cmpxchg8b %1"
                 : "+A"(seen), "+m"(*word)
                 : "b"(static_cast<u32>(desired)), "c"(static_cast<u32>(desired >> 32))
                 : "memory", "cc");
    return seen;
}

// Physical memory. Below 4 GB the hypervisor reaches physical memory at the
// same linear address (paging off, or identity-mapped while it is on; other
// ranges are mapped first by their users). At or above 4 GB an access goes
// through a temporary window while paging is on; without paging such an
// address cannot be reached: reads give all ones, writes are dropped. An
// address is never truncated to 32 bits.
namespace {

// Narrows the address to a 32-bit pointer, so callers have to establish first that it lies below 4
// GB.
volatile u8* lowPointer(u64 address) { return reinterpret_cast<volatile u8*>(static_cast<uintptr_t>(address)); }

// The last argument is false when the physical side is the source and true when it is the
// destination.
void copyIn(volatile const u8* src, u8* dst, u32 length) { hwCopyPhysBytes(src, dst, length, false); }
void copyOut(const u8* src, volatile u8* dst, u32 length) { hwCopyPhysBytes(src, dst, length, true); }

// Calls access(pointer, offset, length) for each part of [address, address +
// length): the part below 4 GB directly, the part above through windows of
// at most 1 MB. Returns false for a part that could not be reached.
template <typename Access>
bool physAccess(u64 address, u32 length, Access access) {
    u32 done = 0;
    if (address < k4GiB) {
        // Cuts the direct part at the 4 GB line. For address 0xFFFFF000 and length 0x3000, lowEnd
        // is 0x100000000 and n is 0x1000; the loop then opens a window at 0x100000000 for the
        // other 0x2000 bytes, with offset 0x1000.
        u64 lowEnd = address + length < k4GiB ? address + length : k4GiB;
        u32 n = static_cast<u32>(lowEnd - address);
        access(lowPointer(address), 0u, n);
        done = n;
    }
    constexpr u32 kWindowChunk = 0x100000;
    while (done < length) {
        u32 n = length - done < kWindowChunk ? length - done : kWindowChunk;
        u32 window = hwOpenWindow(address + done, n, cpuGetApicId());
        // Parts handled before this point stay done; the callers decide what a partial access
        // means.
        if (window == 0) return false;
        access(reinterpret_cast<volatile u8*>(static_cast<uintptr_t>(window)), done, n);
        // Each window is closed before the next is opened, so a long access holds at most one at a
        // time. The pointer given to access must not be kept after it returns.
        hwCloseWindow(window, n, cpuGetApicId());
        done += n;
    }
    return true;
}

template <typename T>
T physRead(u64 address) {
    // An access wholly below 4 GB is a single load of the type's own width, which matters for
    // device registers. A dword at 0xFFFFFFFC still qualifies, as its end is exactly 4 GB; one at
    // 0xFFFFFFFE is assembled from two parts of 2 bytes.
    if (address + sizeof(T) <= k4GiB) return *reinterpret_cast<volatile T*>(lowPointer(address));
    T value;
    u8* bytes = reinterpret_cast<u8*>(&value);
    if (!physAccess(address, sizeof(T), [bytes](volatile u8* p, u32 off, u32 n) { copyIn(p, bytes + off, n); }))
        return static_cast<T>(~static_cast<T>(0));
    return value;
}

template <typename T>
void physWrite(u64 address, T value) {
    if (address + sizeof(T) <= k4GiB) {
        *reinterpret_cast<volatile T*>(lowPointer(address)) = value;
        return;
    }
    const u8* bytes = reinterpret_cast<const u8*>(&value);
    // The result is ignored: a part that cannot be reached is dropped silently, while bytes
    // already stored below 4 GB remain.
    physAccess(address, sizeof(T), [bytes](volatile u8* p, u32 off, u32 n) { copyOut(bytes + off, p, n); });
}

}  // namespace

u8 hwPhysRead8(u64 address) { return physRead<u8>(address); }
u16 hwPhysRead16(u64 address) { return physRead<u16>(address); }
u32 hwPhysRead32(u64 address) { return physRead<u32>(address); }
u64 hwPhysRead64(u64 address) { return physRead<u64>(address); }
void hwPhysWrite8(u64 address, u8 value) { physWrite(address, value); }
void hwPhysWrite16(u64 address, u16 value) { physWrite(address, value); }
void hwPhysWrite32(u64 address, u32 value) { physWrite(address, value); }
void hwPhysWrite64(u64 address, u64 value) { physWrite(address, value); }

void hwPhysRead(u64 address, void* buffer, u32 length) {
    u8* dst = static_cast<u8*>(buffer);
    if (!physAccess(address, length, [dst](volatile u8* p, u32 off, u32 n) { copyIn(p, dst + off, n); })) {
        // One unreachable part turns the whole buffer into 0xFF, including bytes that were read
        // successfully, so the caller never sees a mix.
        for (u32 i = 0; i < length; ++i) dst[i] = 0xFF;
    }
}
void hwPhysWrite(u64 address, const void* buffer, u32 length) {
    const u8* src = static_cast<const u8*>(buffer);
    physAccess(address, length, [src](volatile u8* p, u32 off, u32 n) { copyOut(src + off, p, n); });
}
u32 hwPhysCmpxchg32(u64 address, u32 expected, u32 desired) {
    if (address + sizeof(u32) <= k4GiB)
        return hwCmpxchg32(reinterpret_cast<volatile u32*>(lowPointer(address)), expected, desired);
    // An aligned dword never straddles a window.
    const u32 window = hwOpenWindow(address, sizeof(u32), cpuGetApicId());
    // The complement can never equal expected, so a caller comparing the two sees a failed
    // exchange. With expected 5 it gets 0xFFFFFFFA. A caller that retries until success would loop
    // here as long as no window opens.
    if (window == 0) return ~expected;
    const u32 seen = hwCmpxchg32(reinterpret_cast<volatile u32*>(static_cast<uintptr_t>(window)), expected, desired);
    hwCloseWindow(window, sizeof(u32), cpuGetApicId());
    return seen;
}
u64 hwPhysCmpxchg64(u64 address, u64 expected, u64 desired) {
    if (address + sizeof(u64) <= k4GiB)
        return hwCmpxchg64(reinterpret_cast<volatile u64*>(lowPointer(address)), expected, desired);
    // An aligned qword never straddles a window.
    const u32 window = hwOpenWindow(address, sizeof(u64), cpuGetApicId());
    if (window == 0) return ~expected;
    const u64 seen = hwCmpxchg64(reinterpret_cast<volatile u64*>(static_cast<uintptr_t>(window)), expected, desired);
    hwCloseWindow(window, sizeof(u64), cpuGetApicId());
    return seen;
}

// A range ending exactly at 4 GB still gets a pointer; one that crosses the line gets null, even
// though its first bytes could be reached.
volatile u8* hwPhysDirect(u64 address, u32 length) { return address + length <= k4GiB ? lowPointer(address) : nullptr; }

void hwPhysFill(u64 address, u8 value, u32 length) {
    // The offset is not needed, since every byte gets the same value. Parts that cannot be reached
    // are left unfilled without notice.
    physAccess(address, length, [value](volatile u8* p, u32, u32 n) { hwFillPhysBytes(p, value, n); });
}

// ---- control transfers and the image ----

// The entries of boot/*.S and the bounds of boot/kernel.ld.
extern "C" {
[[noreturn]] void cpuRestartFromPaging();
[[noreturn]] void cpuRestartFromLongMode();
u32 cpuCall64(u32 routine, u32 a1, u32 a2, u32 a3, u32 a4);
u32 vmxOff64();
[[noreturn]] void cpuEnterGuest32(const GuestEntryFrame* frame);
[[noreturn]] void cpuEnterPaged32(const HwPagedEntry* entry);
extern u8 cpuPagedEntryPage[];
void cpuEnterSavedContext(InterruptFrame* frame);
void apProtectedEntry();
// Linker symbols have an address but no stored value; declared as arrays, their names decay to
// that address.
extern u8 kernelImageStart[];
extern u8 initArrayEnd[];
extern u8 kernelImageEnd[];
extern u8 bootStackTop[];
}

namespace {

u32 addressOf(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

// Far call through {offset, selector}. Static, so that the call needs no
// register for its address and no stack reference that the saved EBP would
// shift.
struct __attribute__((packed)) FarPointer {
    // The offset comes first and the selector after it, packed to 6 bytes, the order in which an
    // indirect far call reads its operand.
    u32 offset;
    u16 selector;
};
FarPointer farTarget;

}  // namespace

u32 hwRestartEntry(bool fromLongMode) {
    return fromLongMode ? addressOf(reinterpret_cast<const void*>(&cpuRestartFromLongMode))
                        : addressOf(reinterpret_cast<const void*>(&cpuRestartFromPaging));
}

void hwRestartFromPaging() { cpuRestartFromPaging(); }

bool hwVmxOff(bool longMode) {
    // VMXOFF goes through a 64-bit routine here, since this 32-bit code cannot issue it directly
    // while long mode is active.
    if (longMode) return cpuCall64(addressOf(reinterpret_cast<const void*>(&vmxOff64)), 0, 0, 0, 0) != 0;
    u8 ok;
    // SETA gives 1 only when carry and zero are both clear, which is how VMX instructions report
    // success.
    asm volatile("vmxoff; seta %0" : "=q"(ok) : : "cc", "memory");
    return ok != 0;
}

u32 hwCallEntry(u32 entry, bool is64, u32 command, u32 a1, u32 a2, u32 a3) {
    // The command travels as the first of the four arguments in both cases, so a 32-bit and a
    // 64-bit entry see the same order.
    if (is64) return cpuCall64(entry, command, a1, a2, a3);
    using Entry32 = u32 (*)(u32, u32, u32, u32);
    return reinterpret_cast<Entry32>(static_cast<uintptr_t>(entry))(command, a1, a2, a3);
}

void hwCallEntryNoArgs(u32 entry) { reinterpret_cast<void (*)()>(static_cast<uintptr_t>(entry))(); }

void hwEnterGuest32(const GuestEntryFrame* frame) { cpuEnterGuest32(frame); }

void hwEnterPaged32(const HwPagedEntry* entry) { cpuEnterPaged32(entry); }

u32 hwPagedEntryPage() { return addressOf(cpuPagedEntryPage); }

void hwEnterSavedContext(InterruptFrame* frame) { cpuEnterSavedContext(frame); }

void hwEnterApStart() {
    // A jump rather than a call, because the start code sets up its own stack and never returns
    // here.
    asm volatile("jmp apProtectedEntry" : : : "memory");
    __builtin_unreachable();
}

void hwFarCall(u32 entry, u16 selector, HwFarCallRegs* regs) {
    farTarget.offset = entry;
    farTarget.selector = selector;
    // Remembers whether interrupts were on before they are turned off, so that a caller who had
    // them off does not get them enabled on the way out.
    u32 saved = hwGetFlags();
    hwCli();
    u32 eax = regs->eax, ebx = regs->ebx, ecx = regs->ecx, edx = regs->edx, edi = regs->edi;
    u32 flags = 0;
    // EBP is saved by hand because the firmware may change it and the compiler may be using it as
    // frame pointer. POP leaves the flags alone, so the PUSHF after it still captures the carry
    // the firmware returned.
    asm volatile(
        "push %%ebp\n\t"
        "lcall *%[target]\n\t"
        "pop %%ebp\n\t"
        "pushf\n\t"
        "pop %%esi\n\t"
        : "+a"(eax), "+b"(ebx), "+c"(ecx), "+d"(edx), "+D"(edi), "=S"(flags)
        : [target] "m"(farTarget)
        : "memory", "cc");
    regs->eax = eax;
    regs->ebx = ebx;
    regs->ecx = ecx;
    regs->edx = edx;
    regs->edi = edi;
    regs->eflags = flags;
    // Comes last, after the results are stored. STI affects only the processor's own flags, not
    // the copy already in regs->eflags.
    if (saved & kFlagsIf) hwSti();
}

HwImageLayout hwImageLayout() {
    // The link names no start of the data: the data range begins where the
    // read-only data end and so takes the alignment gap with it.
    const u64 readOnlyEnd = addressOf(initArrayEnd);
    return {addressOf(kernelImageStart), readOnlyEnd, readOnlyEnd, addressOf(kernelImageEnd)};
}

const u8* hwLoadedImage(u32* size) {
    // Text and read-only data only: the data behind them change while the
    // system runs (the command line, counters), the file's bytes do not.
    *size = addressOf(initArrayEnd) - addressOf(kernelImageStart);
    return kernelImageStart;
}

u32 hwBootStackTop() { return addressOf(bootStackTop); }
