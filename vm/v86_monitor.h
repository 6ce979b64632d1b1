// The virtual-8086 monitor: runs the real-mode code of a virtualized guest
// (its BIOS calls and early boot code) on the host CPU in virtual-8086 mode
// instead of instruction by instruction in the emulator.
//
// While it exists the monitor owns the CPU's task state: a private TSS whose
// I/O permission bitmap is the VM port bus's hardware bitmap, so that a
// passed-through port is reached directly and a trapped one faults. The
// first megabyte (and the 64 KB above it that segment 0xFFFF reaches) is
// mapped from the VM's own memory; pages that are not the VM's stay unmapped.
//
// A fault of the guest code is served where that is cheap and safe: a port
// instruction on a trapped port goes to the port bus, INT n is reflected
// through the guest's own vector table. Everything else (privileged and
// IF-changing instructions, exceptions, accesses the monitor refuses) ends
// the native stretch with IP on the instruction, which the runner then
// emulates. The guest never changes the host's interrupt flag or IOPL: both
// stay virtual in the emulated CPU.
#pragma once

#include "cpu/descriptors.h"
#include "cpu/interrupts.h"
#include "emu/emu_cpu.h"
#include "emu/exec_engine.h"
#include "kernel/types.h"
#include "memory/guest_memory.h"

class VmHostSpace;
class VmIoBus;

constexpr u32 kErrV86Setup = 2;  // "Not enough memory."

// The linear range the monitor maps from the VM's memory: real-mode
// addresses reach 0xFFFF:0xFFFF = 0x10FFEF.
constexpr u32 kV86MappedEnd = 0x110000;
// String port instructions served per fault; the rest of a REP count faults
// again, so interrupts get their turn.
constexpr u32 kV86StringBatch = 1024;
constexpr u32 kV86MaxInsnBytes = 15;

// What the runner supplies for the helper machine: its switch into the
// partner context and the excursion that serves an interrupt there. Both
// run from the fault routine with interrupts off.
struct V86PartnerOps {
    void* context;
    // True when the CPU switched into the partner context.
    bool (*switchToPartner)(void* context);
    // Takes the references, asks the port forwarder for an interrupt window
    // with IF set and starts the excursion; null: the call goes on after
    // the interrupt.
    void (*startExcursion)(void* context, EmuCpu* cpu);
};

// Enters the prepared frame and returns when a handler ended the stretch
// (hwEnterSavedContext in the kernel; host tests play the guest).
using V86EnterRoutine = void (*)(InterruptFrame* frame);

struct V86MonitorArgs {
    EmuCpu* cpu = nullptr;
    VmIoBus* bus = nullptr;               // the VM's port bus: bitmap and trapped accesses
    const GuestMemory* memory = nullptr;  // null: the emulated CPU's
    VmHostSpace* hostSpace = nullptr;     // the CPU's host space, lent by the runner; null: no mapping
    cpuStartRecord* record = nullptr;     // whose task register is pointed at the monitor TSS; null: the CPU's
    bool helperMachine = false;
    const V86PartnerOps* partner = nullptr;
    V86EnterRoutine enter = nullptr;  // null: hwEnterSavedContext
    // The stretches take the host's interrupts whatever its IF, so that a
    // physical interrupt ends a guest loop with interrupts off.
    bool takeInterrupts = false;
};

// A port instruction as the guest wrote it.
struct V86PortInsn {
    u16 port;
    u8 size;      // 1, 2 or 4
    u8 isRead;    // IN, INS
    u8 isString;  // INS, OUTS
    u8 rep;       // F2 or F3 in front of a string form
    u8 addr32;    // 0x67: ESI, EDI and ECX instead of SI, DI and CX
    u8 segment;   // OUTS source segment register code (kEmuRegDs unless overridden)
    u8 length;    // instruction bytes
};

// Decodes the instruction in bytes[0, count); edx gives the DX port forms.
// False for anything that is not IN, OUT, INS or OUTS, and for more than 15
// bytes of prefixes.
bool v86DecodePortInsn(const u8* bytes, u32 count, u32 edx, V86PortInsn* out);

class V86Monitor : public ExecEngine {
public:
    explicit V86Monitor(const V86MonitorArgs& args);
    ~V86Monitor() override;
    V86Monitor(const V86Monitor&) = delete;
    V86Monitor& operator=(const V86Monitor&) = delete;

    // One native stretch; the budget is not used. The code at the read
    // position of the event ring (not taken), or 0.
    u32 run(u64 budget) override;

    // 0, or the error of the construction (then run does nothing).
    u32 status() const { return status_; }
    Tss* tss() const { return tss_; }

    // Copies the bus's hardware bitmap into the TSS when its generation moved
    // since the last copy; true when it copied. Called before every stretch.
    bool refreshIoBitmap();

    // Counters of the guest's faults: stretches entered, trapped port
    // instructions served in place, INT n reflected in place, stretches ended.
    u32 stretches = 0;
    u32 portFaults = 0;
    u32 reflectedInts = 0;
    u32 exits = 0;

private:
    friend HandlerResult v86MonitorFault(InterruptFrame* frame, u32 argument);
    friend u32 v86MonitorPageFault(V86Monitor* monitor, InterruptFrame* frame);

    void mapLowMemory();
    void unmapLowMemory();
    void changeHandlers(bool add);
    bool nativeAllowed() const;
    void buildFrame(InterruptFrame* frame) const;
    void writeBack(const InterruptFrame& frame);
    HandlerResult guestFault(InterruptFrame* frame);
    HandlerResult endStretch();
    HandlerResult servePort(InterruptFrame* frame, const V86PortInsn& insn);
    HandlerResult reflectInterrupt(InterruptFrame* frame, u32 vector, u32 length);

    VmIoBus* bus_;
    const GuestMemory* memory_;
    VmHostSpace* space_;
    cpuStartRecord* record_;
    const V86PartnerOps* partner_;
    V86EnterRoutine enter_;
    Tss* tss_ = nullptr;
    u64 savedTssDescriptor_ = 0;
    u32 savedCr3_ = 0;
    u32 seenGeneration_ = 0;
    u32 status_ = 0;
    u32 virtualFlags_ = 0;  // the guest's IF and IOPL during a stretch
    u8 cpuId_ = 0;
    u8 helperMachine_;
    u8 takeInterrupts_;
    u8 bitmapCopied_ = 0;
    u8 handlersAdded_ = 0;
    u8 resumePending_ = 0;
};

// The interrupt-chain routine of the monitor (argument: the monitor). 0 not
// handled, 1 handled (a guest fault served or the stretch ended), 3 call
// again after the chain (the helper machine's partner switch).
HandlerResult v86MonitorFault(InterruptFrame* frame, u32 argument);
// A page fault while the monitor runs: one of the guest code ends the stretch
// (1); the page is not the VM's, or the emulator will find it so. 0 without a
// frame or for a fault of the hypervisor itself, which the runner serves.
u32 v86MonitorPageFault(V86Monitor* monitor, InterruptFrame* frame);
