// XCR0 of a virtualized OS's CPU. Neither VT-x nor AMD-V switches it, so the
// virtual CPU loads the guest's value before each entry and the host's after
// each exit, with host interrupts held in between; the guest's XSETBV may
// set what its CPUID model offers and the host processor has.
#pragma once

#include "emu/emu_cpu.h"
#include "kernel/types.h"

constexpr u64 kXcr0X87 = 1u << 0;
constexpr u64 kXcr0Sse = 1u << 1;
constexpr u64 kXcr0Avx = 1u << 2;
constexpr u64 kXcr0Mpx = 3u << 3;     // BNDREGS and BNDCSR, together
constexpr u64 kXcr0Avx512 = 7u << 5;  // opmask, ZMM high halves, high ZMMs, together
constexpr u32 kCpuidXsaveLeaf = 0xD;

// The state components the model (cpu's CPUID hook, leaf 0xD) offers and
// the host processor supports; x87 always.
u64 vmGuestXcr0Offered(EmuCpu* cpu);
// True when value is an XCR0 the processor would take from offered: x87
// set, AVX only with SSE, the paired components whole.
bool vmGuestXcr0Valid(u64 value, u64 offered);

// The host's side of the switch for one run of the guest.
struct VmXcr0Switch {
    u64 host = kXcr0X87;
    u8 usable = 0;      // the host processor has XSAVE
    u8 setOsxsave = 0;  // CR4.OSXSAVE was turned on for the run
    u8 guestLoaded = 0;
};
// At the start of a run: CR4.OSXSAVE on where the processor has XSAVE, and
// the host's XCR0 read. Before the VMCS takes the host's CR4.
void vmXcr0Begin(VmXcr0Switch* xcr);
// With host interrupts held: the guest's value before the entry ...
void vmXcr0Enter(VmXcr0Switch* xcr, u64 guest);
// Whether the processor takes value as XCR0: tried with host interrupts
// held and the host's value loaded again at once. A value the CPUID answers
// promise but the processor refuses is then the guest's #GP at its XSETBV,
// never a fault of the host at the next entry. True without a switch in use.
bool vmXcr0Takes(VmXcr0Switch* xcr, u64 value);
// ... and the host's again after the exit.
void vmXcr0Leave(VmXcr0Switch* xcr);
// At the end of the run: the host's XCR0 and CR4 as they were.
void vmXcr0End(VmXcr0Switch* xcr);
