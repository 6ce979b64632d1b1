// The exit handlers the two virtual CPUs of a virtualized OS share (VmSvm,
// VmVmx): each vendor decodes its exit into the neutral record
// (vmm/vm_exit.h) and hands it here; the vendor then finishes the
// instruction its own way (the next RIP, or an injected exception) as the
// handler's answer says. Also the interrupt source of a CPU's virtual local
// APIC, and the log line of a CPU's exit counts.
#pragma once

#include "emu/emu_cpu.h"
#include "kernel/types.h"
#include "vm/vm_guest_xcr0.h"
#include "vmm/guest_cpu.h"
#include "vmm/vm_exit.h"

class VmOs;
class Vlapic;
class MmioDecoder;

// Where the guest CPU's interrupts come from (its virtual local APIC, or a
// test's source). Every entry is called on the CPU that runs the vCPU.
struct VmSvmIrqSource {
    void* context;
    // A deliverable interrupt is waiting: ExtINT, or the highest vector.
    bool (*pending)(void* context, bool* extInt, u8* highestVector);
    // Moves the next vector into service; 0 when none is left.
    u8 (*accept)(void* context);
    // True once for each NMI that waits.
    bool (*takeNmi)(void* context);
};
// The source of a virtual local APIC.
VmSvmIrqSource vmLapicIrqSource(Vlapic* lapic);

// What a shared handler leaves to the vendor.
enum class VmExitDone : u8 {
    Skip,    // done: the guest goes on after the instruction
    Again,   // done so far: the instruction runs again (a REP with elements left)
    Gp,      // the guest's #GP, at the instruction
    Failed,  // not handled: the VM stops
};

// One access on the VM's port bus (a VM without one reads all ones).
void vmPortAccess(VmOs* vm, bool isRead, u16 port, u32 size, u32* value);
// IN or OUT of AL, AX or EAX.
inline void vmPortIo(VmOs* vm, EmuCpu* c, const VmExitIo& io) {
    const u64 mask = io.size == 4 ? 0xFFFFFFFFull : io.size == 2 ? 0xFFFFull : 0xFFull;
    u32 value = static_cast<u32>(c->gpr(kGuestRax) & mask);
    vmPortAccess(vm, io.isRead != 0, io.port, io.size, &value);
    if (io.isRead != 0) c->gpr(kGuestRax) = (c->gpr(kGuestRax) & ~mask) | (value & mask);
}
// The segment of INS (ES) or OUTS (its prefix, decoded at RIP) into
// io->segment; false when the instruction cannot be decoded.
bool vmStringIoSegment(MmioDecoder* decoder, VmExitIo* io);
// INS or OUTS through segmentBase (the base of io.segment) with io's
// address size, the direction flag down; a REP at most a budget of
// elements per exit. Guest memory through guest's linear accesses.
VmExitDone vmStringIo(VmOs* vm, EmuCpu* c, GuestCpu* guest, const VmExitIo& io, u64 segmentBase, bool down);
// XSETBV at privilege level cpl: checked against what the model offers and
// kept for the guest, loaded around its runs.
VmExitDone vmXsetbv(EmuCpu* c, u32 cpl);

// HLT (or MWAIT) with interrupts off: nothing can wake the guest again. A
// VM of one CPU stops; on a VM of several, this CPU's run ends for good.
void vmHaltForever(VmOs* vm, EmuCpu* c);
// Waits on the host until source has an interrupt for the guest, an event
// waits for the CPU or the VM stops.
void vmHaltWait(const VmOs* vm, EmuCpu* c, const VmSvmIrqSource* source);

// The exit counts of the VM's CPU cpu, as one log line.
void vmExitCountsReport(const VmOs* vm, u8 cpu, const VmExitCounts& counts);

// CPUID through the VM's model (a CPU without one learns nothing of the
// host). With xcr0, leaf 0xD is asked with the guest's XCR0 loaded, host
// interrupts held meanwhile: its sizes follow the XCR0 the processor holds.
void vmCpuid(EmuCpu* c, VmXcr0Switch* xcr0);
