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
class VmCpuState;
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
    // An NMI waits (not taken): it ends a halt. Null: none ever waits.
    bool (*nmiWaiting)(void* context);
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
VmExitDone vmXsetbv(EmuCpu* c, u32 cpl, VmXcr0Switch* xcr0);

// The second-level table work of a virtual CPU the shared fault handler asks for.
class VmSecondLevelCpu {
public:
    // A 4 KB or 2 MB page of the second-level tables; false when no table page is left.
    virtual bool mapGuestPage(u64 guestPhysical, u64 host, bool write, bool execute, u8 memType, u64 size) = 0;
    // A page the OS does not own: a read sees the zero page, a write is dropped and skipped.
    virtual bool refusePage(u64 guestPhysical, bool write) = 0;
    // The faulting instruction runs once, single-stepped, with page on the scratch frame.
    virtual bool stepOnScratch(u64 page, u32 scratch) = 0;

protected:
    ~VmSecondLevelCpu() = default;
};
// A nested page fault or EPT violation below 4 GB: the page is mapped as the
// VM's plan says, refused, or a device's (the decoder emulates the access in
// place, or the instruction runs once on the scratch page the device's value
// waits in). False when the VM stops.
bool vmSecondLevelFault(VmSecondLevelCpu* cpu, VmOs* vm, const GuestMemory* memory, VmCpuState* state, Vlapic* lapic,
                        MmioDecoder* decoder, bool stepping, const VmExitFault& fault);
// A refused page: for a read the physical address of the VM's zero page;
// a write is dropped, its instruction performed without it (RIP moved, a
// REP form's registers past that element, length 0) or, where it cannot
// be, length its decoded length to skip; false when there is neither.
bool vmRefusal(VmOs* vm, MmioDecoder* decoder, u64 guestPhysical, bool write, u64* zero, u32* length);

// A host interrupt left the guest: true at the sixteenth such exit in a row
// at one RIP, when the vendor looks whether the guest has given up (a halt
// or a jump to itself with interrupts off). An overdue helper run ends first.
bool vmIntrAtSameRip(VmOs* vm, EmuCpu* c, u64* lastRip, u32* repeats);
// The two bytes at linear are a short jump to itself.
bool vmJumpsToItself(GuestCpu* guest, u64 linear);
// After an exit: the event of the CPU's ring that ends its run (a mode
// check, leave, stop or BIOS leave), else the stop event once the CPU or
// its VM stops; 0 while the run goes on.
u32 vmRunEnd(const VmOs* vm, EmuCpu* c, bool stopped);
// The VM's stop path (alternative: its second stop code).
void vmStopOs(VmOs* vm, bool alternative);

// HLT (or MWAIT) with interrupts off: nothing can wake the guest again. A
// VM of one CPU stops; on a VM of several, this CPU's run ends for good.
void vmHaltForever(VmOs* vm, EmuCpu* c);
// HLT with interrupts off on a VM of several CPUs: another CPU's NMI still
// wakes it (a kernel or tester parks its CPUs so). Waits on the host until
// an NMI waits at source (true), an event that ends the CPU's run waits or
// the VM stops (false, as at once on a VM of one CPU); the other events go.
bool vmHaltUntilNmi(const VmOs* vm, EmuCpu* c, const VmSvmIrqSource* source);
// Waits on the host until source has an interrupt or an NMI for the guest,
// an event waits for the CPU or the VM stops.
void vmHaltWait(const VmOs* vm, EmuCpu* c, const VmSvmIrqSource* source);
// Whether the CPU's HLT leaves the guest: on the boot CPU when the OS asks
// it; on every CPU of a VM of several, since a CPU parked with interrupts
// off waits for a virtual NMI only the host sees (after a native HLT, the
// exit of any host interrupt would wake it without one).
bool vmHaltExits(const VmOs* vm, u8 exitsFirmware, bool bootCpu);

// The exit counts of the VM's CPU cpu, as one log line.
void vmExitCountsReport(const VmOs* vm, u8 cpu, const VmExitCounts& counts);

// CPUID through the VM's model (a CPU without one learns nothing of the
// host). Leaf 0xD is asked with the guest's XCR0 loaded through the CPU's
// switch, host interrupts held meanwhile: its sizes follow the XCR0 the
// processor holds, which must be the guest's, not the host's.
void vmCpuid(EmuCpu* c, VmXcr0Switch* xcr0);
