// The per-core runner of a virtualized OS. Each CPU that serves one keeps a
// core context: the OS contexts it serves (its OS, plus the helper machine
// while that shares the CPU), the context it is switched into, the handlers
// it needs while a VM runs (its own page faults, the command interrupt of
// the OS's boot CPU) and the hypervisor's descriptor state. Its scheduler
// moves the contexts through their states (0 new, 1 run, 2 helper machine
// idle, 3 waiting for an excursion, 4 end) and hands the CPU to a partner
// context for an excursion. The virtual CPUs and the emulator are made
// through CoreEngineHooks.
#pragma once

#include "cpu/interrupts.h"
#include "emu/emu_cpu.h"
#include "emu/exec_engine.h"
#include "kernel/kit/counted_list.h"
#include "kernel/kit/delegate.h"
#include "kernel/kit/kit_object.h"
#include "kernel/hw.h"
#include "kernel/kit/ref_holder.h"
#include "kernel/types.h"
#include "vmm/mmio_decoder.h"
#include "vmm/vm_io_bus.h"

struct OsRecord;
struct OsModeRecord;
struct VmEntry;
struct VmOsView;
class CoreContext;

// ---- States and transitions ---------------------------------------------------

constexpr u32 kCoreStateNew = 0;
constexpr u32 kCoreStateRun = 1;
constexpr u32 kCoreStateBiosIdle = 2;
constexpr u32 kCoreStateExcursion = 3;
constexpr u32 kCoreStateEnd = 4;

// Run results the runner acts on (events of the emulated CPU and codes of
// the virtual CPUs).
constexpr u32 kCoreRunModeChange = 6;
constexpr u32 kCoreRunLeave = 7;
constexpr u32 kCoreRunEmulatorDone = 9;
constexpr u32 kCoreRunStopped = 18;  // the OS is stopped
constexpr u32 kCoreRunNotStarted = 19;
constexpr u32 kCoreRunEnded = 20;

constexpr u32 kErrCoreTwice = 137;
constexpr u32 kErrCoreBiosPageFault = 104;
constexpr u8 kCoreCmdVector = 0x38;
constexpr u64 kCoreEmulatorSlice = 100000;
constexpr u64 kCoreEmulatorRun = 2000000000ull;
// Native stretches of the virtual-8086 monitor in one pass of the runner.
constexpr u32 kCoreMonitorStretches = 100000;
constexpr u32 kCoreMaxCpus = 256;

// A node of a context's state chain; allocated under its class lock.
class CoreStateNode : public KitObject {
public:
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block) noexcept;
    ~CoreStateNode() override;

    u32 state = kCoreStateNew;
    void* data = nullptr;
    RefHolder* next = nullptr;     // the state that follows; null: none
    RefHolder* partner = nullptr;  // run and excursion nodes: the other OS context
};

class CoreTransition : public KitObject {
public:
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block) noexcept;
    ~CoreTransition() override;

    RefHolder* from = nullptr;
    RefHolder* to = nullptr;
};

using CoreStateListeners = DelegateListOf<CoreTransition*>;

// The run context of one CPU of a VM, shared by the VM entry, the CPU's
// view and the core context.
class OsContext : public KitObject {
public:
    ~OsContext() override;

    CoreStateListeners* listeners = nullptr;
    RefHolder* state = nullptr;    // holds a CoreStateNode
    RefHolder* pending = nullptr;  // holds a CoreTransition, or nothing
    VmEntry* entry = nullptr;
    VmOsView* view = nullptr;
    ExecEngine* engine = nullptr;  // the virtual CPU's run interface
    void* virtualCpu = nullptr;
    // What ran outside the virtual CPU: runs of the virtual-8086 monitor
    // and instructions of the emulator, logged when the core ends.
    u32 monitorRuns = 0;
    u64 emulatedInsns = 0;
    // Without unrestricted guest: the view the emulator and the monitor run
    // the guest's real mode in (the VM's, and the low firmware ranges the
    // virtual CPU maps one to one for the OS).
    GuestMemory realModeView{};
};

// A new context of view in state 0; null when memory runs out.
OsContext* osContextCreate(VmEntry* entry, VmOsView* view);
OsContext* osContextOf(RefHolder* holder);
CoreStateNode* coreStateOf(const OsContext* context);
u32 coreStateValue(const OsContext* context);
// A node holder (one reference); error 2 and the stop when memory runs out.
RefHolder* coreMakeState(u32 state, void* data, RefHolder* next, RefHolder* partner);
// Makes {context's state, to} the pending transition of context (to's
// reference moves in).
void coreSetPending(OsContext* context, RefHolder* to);
// Applies context's pending transition: its target becomes the state and the
// listeners hear of it. False when none was pending.
bool coreApplyPending(OsContext* context);

// ---- The core context ---------------------------------------------------------

// The hypervisor's flat state of this CPU, saved around the runs.
struct CoreDescriptorRecord {
    u32 cr0;
    u64 cr2;
    u64 cr3;
    u32 cr4;
    u16 cs, ss, ds, es, fs, gs;
    DescriptorPointer gdtr;
    u16 ldtr;
    DescriptorPointer idtr;
    u16 tr;
};

// Loads a descriptor record, interrupts off meanwhile: paging off (the GDT
// copied to the heap first when only paging reaches it), GDTR, the LDT
// selector when it names an LDT of the GDT (else 0), the task register when
// it names a TSS (a busy one made available first), IDTR, CR3, CR4, CR0.
void coreLoadDescriptorState(const CoreDescriptorRecord* record, const OsRecord* osRecords);
// The state the CPU restart expects: a null IDT, the start GDT (limit 23),
// CS 8 and the data segments 16.
void coreLoadRestartDescriptors();

class CoreContext : public KitObject {
public:
    ~CoreContext() override;

    OsRecord* osRecords = nullptr;
    volatile u8 running = 0;
    RefHolder* current = nullptr;  // the OS context the CPU is switched into
    LinkList contexts;             // RefHolders of the OS contexts served here
    CoreDescriptorRecord descriptors{};
    intHandlerRecord pageFault{};
    u8 inBiosMonitor = 0;
    ExecEngine* biosMonitor = nullptr;
    intHandlerRecord command{};
    u8 commandAdded = 0;
    // A doorbell rang: the mailboxes of privileged OSes may hold requests,
    // served at the runner's next pass.
    volatile u8 mailboxNoted = 0;
    // The trapped-access decoder, bound to the virtual CPU before each run.
    MmioDecoder decoder{nullptr, nullptr, false};
    u8 pcid = 0;
    u8 longModeHost = 0;
    RefHolder* spare = nullptr;
    u8 cpu = 0;
    // The helper machine's forwarded calls whose return trap the emulator
    // caught here; logged at teardown with the helper context's monitor runs
    // and emulated instructions.
    u32 helperCalls = 0;
};

// What the runner makes through others: the virtual CPU of a context
// (VmSvm for mode byte 204 bit 0, VmVmx for byte 203 bit 7), the emulator
// that runs a guest its virtual CPU cannot run, the virtual-8086 monitor of
// a real-mode guest, and the CPU restart after the VM's teardown. The table
// starts out with this module's own routines, the emulator and the
// hardware seam's restart; host tests put others in their place (null gives
// those back). Without makeVirtualCpu a context has no virtual CPU and its
// OS is stopped.
struct CoreEngineHooks {
    // The virtual CPU over cpu; *engine gets its run interface. Null when
    // it cannot be built.
    void* (*makeVirtualCpu)(EmuCpu* cpu, OsModeRecord* mode, CoreContext* core, bool amd, ExecEngine** engine);
    void (*destroyVirtualCpu)(void* virtualCpu, ExecEngine* engine);
    ExecEngine* (*makeEmulator)(EmuCpu* cpu);
    ExecEngine* (*makeV86Monitor)(EmuCpu* cpu, CoreContext* core);
    // The CPU restart entry; does not return in the kernel.
    void (*restartCpu)();
    // A page fault while the BIOS monitor runs; true when it was the guest
    // code's and the monitor took it.
    bool (*biosMonitorFault)(ExecEngine* monitor, InterruptFrame* frame);
    // The guest-state interface of a virtual CPU the makeVirtualCpu entry
    // made; null (or an absent entry): none.
    GuestCpu* (*guestCpuOf)(void* virtualCpu);
};
void coreSetEngineHooks(const CoreEngineHooks* hooks);
// The virtual-8086 monitor over the VM's port bus and memory in the core's
// host space; null when the CPU has no host space of its own (the monitor
// would see the hypervisor's low memory) or the monitor cannot be built.
// The virtual CPU of the core's current context, VmSvm on AMD-V and VmVmx on
// VT-x, given the CPU's local APIC; null when it cannot be made.
void* coreMakeVirtualCpu(EmuCpu* cpu, OsModeRecord* mode, CoreContext* core, bool amd, ExecEngine** engine);
void coreDestroyVirtualCpu(void* virtualCpu, ExecEngine* engine);
// The virtual CPU coreMakeVirtualCpu made is its guest-state interface.
GuestCpu* coreGuestCpuOf(void* virtualCpu);
// The helper machine without unrestricted guest (a processor without it, or
// a guest's `BIOS_execution_mode`), on AMD-V or VT-x: its BIOS code runs
// without a virtual CPU, in the virtual-8086 monitor and the emulator.
bool coreEmulatesHelper(const OsModeRecord* mode);
ExecEngine* coreMakeV86Monitor(EmuCpu* cpu, CoreContext* core);
bool coreV86MonitorFault(ExecEngine* monitor, InterruptFrame* frame);
const CoreEngineHooks* coreEngineHooks();

// The core context of cpu (0xFF: the calling CPU); null when none.
CoreContext* coreGet(u8 cpu);
// Builds the context of the calling CPU for osRecords and enters it in the
// core table; error 137 and the stop when the CPU has one already.
CoreContext* coreCreate(OsRecord* osRecords);
void coreDestroy(CoreContext* core);
// Appends a context holder (one more reference) to the core's list.
void coreAddContext(CoreContext* core, RefHolder* context);

// Entry of the boot CPU of a virtualized OS: builds its VM, loads the first
// guest state from the mode record, runs; tears down and restarts the CPU.
void coreRunVirtualizedOs(OsRecord* osRecords, u8 cpu);
// Entry of the other CPUs of a virtualized OS; returns when the CPU's
// context ends, or at once when the OS has no VM yet.
void coreRunLoop(OsRecord* os, u8 cpu);
// The run loop: 0 when the core stopped running.
u32 coreRunOs(CoreContext* core);
// One pass of the state machine of the current context: what state 0 and
// state 1 do. False when the run ended (the OS stopped).
bool coreStep(CoreContext* core);
// Applies pending transitions and chooses the next context; 0 on failure.
u32 coreSchedule(CoreContext* core);
u32 coreSwitchContext(CoreContext* core, RefHolder* from, RefHolder* to);
// The current context's host space as 4-level tables, entered again, for a
// virtual CPU whose guest entered IA-32e mode; *previousType gets the type
// it had. True when the CPU now runs in long mode (false without a host
// space of its own).
bool coreSetHostPagingLong(CoreContext* core, u32* previousType);
// The current context's host space back to type (2, 3 or 4), entered again.
void coreSetHostPaging(CoreContext* core, u32 type);

// ---- Excursions ---------------------------------------------------------------

RefHolder* coreRefAcquire(CoreContext* core);
// The helper machine's context of the core (one reference), or a new empty
// holder.
RefHolder* coreFindBiosContext(CoreContext* core);
// 0 with an empty partner; else the current context waits in state 3 while
// the partner serves data in state 1, and 1.
u32 coreStartExcursion(CoreContext* core, RefHolder* partner, void* data);
// Ends an excursion: both contexts return to the states they had. 1.
u32 coreSwitchToBios(CoreContext* core);
u32 coreSwitchToPartner(CoreContext* core, u8 unused);
// Serves one port access of the helper machine on the bus of the OS it
// serves (the partner of the current state); 1, or 0 without a partner.
u32 coreRunV86Call(CoreContext* core, IoAccess* request);
// Runs fn(arg) in context's host space, interrupts off, and switches back
// to the current context; 0 when context holds nothing.
u32 coreRunInContext(CoreContext* core, RefHolder* context, void (*fn)(void*), void* arg);
// Moves the current context, then context, along their next links up to
// (not into) an end node. The holder context stopped at (one reference),
// context itself when it holds nothing, or null when it has no next state.
RefHolder* coreWaitContext(CoreContext* core, RefHolder* context);
// Moves context's state along its next links up to and including its end.
void coreEndContext(OsContext* context);

// ---- Handlers -----------------------------------------------------------------

HandlerResult corePageFaultHandler(InterruptFrame* frame, u32 core);
HandlerResult coreCmdIpiHandler(InterruptFrame* frame, u32 core);
// What the handlers need of the current context: its host space's fault
// handling, whether it is the helper machine, and its VM (null when none).
HandlerResult coreHostSpaceFault(CoreContext* core, u32 eip, u32 address, u32 errorCode);
bool coreContextIsHelper(CoreContext* core);
class VmOs;
VmOs* coreCurrentVm(CoreContext* core);
// From the doorbell's interrupt handler on the calling CPU: notes the
// mailboxes for the runner and makes the current guest leave its run.
void coreNoteMailbox();
// The CPU offers process-context identifiers (CPUID 1 ECX bit 17).
bool coreCpuHasPcid();

// ---- First guest state --------------------------------------------------------

// CR0/CR3/CR4, descriptor tables, selectors and registers of the OS mode
// record into the emulated CPU, with the mode-change events queued.
void coreLoadFirstState(EmuCpu* cpu, const OsModeRecord* mode);
// The start state of another CPU: CS from the start vector, flat real mode.
void coreLoadStartupState(EmuCpu* cpu, u8 startVector);

// Host tests: forget every core context.
void coreResetForTests();
