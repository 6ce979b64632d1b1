#include "vm/core_context.h"

#include "config/registry.h"
#include "cpu/descriptors.h"
#include "emu/emu_engine.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/kit/alloc_lock.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/stop.h"
#include "memory/memmap.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "os/os_run.h"
#include "vm/vm_entry.h"
#include "vm/vm_host_space.h"
#include "vm/svc_dispatch.h"
#include "vm/v86_monitor.h"
#include "vm/vcpu_exit.h"
#include "vm/vm_cpu_devices.h"
#include "vm/vm_svm.h"
#include "vm/vm_vbios_host.h"
#include "vm/vm_vmx.h"
#include "vm/vm_os.h"
#include "vmm/slat.h"

namespace {

constexpr u32 kLocCoreContext = 0x0761A001;
constexpr u32 kErrNoMemory = 2;
constexpr u32 kPathSize = 16;
constexpr u32 kEflagsIf = 1u << 9;
constexpr u32 kCorePe = 1u << 0;
constexpr u32 kCorePg = 1u << 31;
constexpr u32 kCorePae = 1u << 5;
// The flat state the core context leaves the CPU in while it builds.
constexpr u32 kCoreFlatCr0 = 1;
constexpr u32 kCoreFlatCr4 = 0x204;
constexpr u16 kRealIdtLimit = 1023;
constexpr u32 kRealCr0 = 16;  // ET

CoreContext* gCores[kCoreMaxCpus];
// The helper machine's partner switch, for the monitor of each core.
V86PartnerOps gPartnerOps[kCoreMaxCpus];
bool switchToPartner(void* core) { return coreSwitchToPartner(static_cast<CoreContext*>(core), 0) != 0; }
ExecEngine* makeEmulator(EmuCpu* cpu) { return new EmuEngine(cpu); }

// The runner's own engines (this file and the emulator a floor below) and
// the CPU restart of the hardware seam. Host tests put others in their
// place.
constexpr CoreEngineHooks ownEngines() {
    CoreEngineHooks s{};
    s.makeVirtualCpu = coreMakeVirtualCpu;
    s.destroyVirtualCpu = coreDestroyVirtualCpu;
    s.makeEmulator = makeEmulator;
    s.makeV86Monitor = coreMakeV86Monitor;
    s.restartCpu = hwRestartFromPaging;
    s.biosMonitorFault = coreV86MonitorFault;
    s.guestCpuOf = coreGuestCpuOf;
    return s;
}
constexpr CoreEngineHooks kOwnEngines = ownEngines();
const CoreEngineHooks* gHooks = &kOwnEngines;

u8 callingCpu() { return static_cast<u8>(cpuGetApicId()); }

[[noreturn]] void noMemory() {
    errSet(kErrNoMemory, kLocCoreContext, 1);
    sysStopCpu();
}

RefHolder* emptyHolder() {
    RefHolder* holder = refHolderCreate(nullptr);
    if (holder == nullptr) noMemory();
    return holder;
}

CoreStateNode* nodeOf(RefHolder* holder) {
    return holder != nullptr ? static_cast<CoreStateNode*>(holder->object) : nullptr;
}

OsContext* currentContext(CoreContext* core) { return osContextOf(core->current); }

const OsModeRecord* modeOf(const OsContext* context) { return context->view->vm->os->modeRecord; }

VmCpuState* cpuStateOf(const OsContext* context) {
    VmCpuState* state = context->view->cpuState;
    if (state == nullptr) sysStopCpu();
    return state;
}

// Moves a context's state one link on; the store of the new state is the
// last write, so a reader on another CPU sees the old or the new node.
bool advance(OsContext* context, bool intoEnd) {
    CoreStateNode* node = nodeOf(context->state);
    CoreStateNode* next = node != nullptr ? nodeOf(node->next) : nullptr;
    if (next == nullptr) return false;
    if (!intoEnd && next->state == kCoreStateEnd) return false;
    RefHolder* old = context->state;
    refTake(node->next);
    context->state = node->next;
    refRelease(old);
    return true;
}

void fireListeners(OsContext* context, RefHolder* from, RefHolder* to) {
    CoreTransition* transition = new CoreTransition;
    if (transition == nullptr) noMemory();
    refTake(from);
    refTake(to);
    transition->from = from;
    transition->to = to;
    if (context->listeners != nullptr) context->listeners->fire(transition);
    delete transition;
}

// The guest, stopped through its VM's stop path (DESIGN: a guest fault
// never stops the hypervisor's CPU).
bool stopGuest(const OsContext* context) {
    vmOsObsStop(context->view->vm);
    return false;
}

void loadSegment(EmuCpu* cpu, EmuSegCache* cache, u16 selector) {
    cache->selector = selector;
    cache->visibleSelector = selector;
    emuLoadSegmentDescriptor(cpu, cache);
}

// CS by the rules of the mode the CPU is in: loaded when the mode agrees
// with CR0.PE, else marked for the reload of the next mode check.
void loadCs(EmuCpu* cpu, u16 selector) {
    const u32 mode = emuGetCpuMode(cpu);
    const bool pe = (cpu->cr0 & kCorePe) != 0;
    if (mode == kEmuModeUnrestricted) return;
    cpu->cs.selector = selector;
    cpu->cs.visibleSelector = selector;
    if ((mode == kEmuModeReal) == !pe) {
        emuLoadSegmentDescriptor(cpu, &cpu->cs);
    } else {
        cpu->cs.loaded = 0;
        emuQueueEvent(cpu, kEmuEvModeCheck);
    }
    emuQueueEvent(cpu, kEmuEvCsLoaded);
}

void setCr0(EmuCpu* cpu, u32 cr0) {
    const u32 old = static_cast<u32>(cpu->cr0);
    cpu->cr0 = cr0;
    if (((old ^ cr0) & kCorePe) != 0) emuQueueEvent(cpu, kEmuEvPeChanged);
    if (((old ^ cr0) & kCorePg) != 0) emuQueueEvent(cpu, kEmuEvPgChanged);
}

// ---- host address space ----

VmHostSpace* hostSpaceOf(CoreContext* core) {
    OsContext* context = currentContext(core);
    if (context == nullptr || context->view->cpuState == nullptr) return nullptr;
    return context->view->cpuState->hostSpace;
}

u32 enterHostSpace(CoreContext* core) {
    VmHostSpace* space = hostSpaceOf(core);
    // Without a host space of its own the CPU stays in the hypervisor's.
    if (space == nullptr) return 1;
    const u32 flags = hwGetFlags();
    hwCli();
    constexpr u32 kCr4PagingBits = (1u << 4) | (1u << 5) | (1u << 7);
    constexpr u32 kCr4Pcide = 1u << 17;
    constexpr u32 kCr0Bits = kCorePe | (1u << 4) | (1u << 29) | (1u << 30) | kCorePg;
    constexpr u64 kEferLme = 1ull << 8;
    u32 cr4 = (hwReadCr4() & ~kCr4PagingBits) | space->cr4;
    const u64 efer = hwReadEfer();
    hwWriteEfer(space->longMode != 0 ? efer | kEferLme : efer & ~kEferLme);
    if (space->type != kVmHostFourLevel || core->pcid == 0) cr4 &= ~kCr4Pcide;
    hwWriteCr3(static_cast<u32>(space->root));
    hwWriteCr4(cr4);
    hwWriteCr0((hwReadCr0() & ~kCr0Bits) | space->cr0);
    // With long mode active, interrupts and faults need the 64-bit gates.
    if (space->longMode != 0) intLoadIdt64();
    if ((flags & kEflagsIf) != 0) hwSti();
    return 1;
}

u32 leaveHostSpace(CoreContext* core) {
    if (hostSpaceOf(core) == nullptr) return 1;
    constexpr u64 kEferLma = 1ull << 10;
    const u32 flags = hwGetFlags();
    hwCli();
    const bool wasLong = (hwReadEfer() & kEferLma) != 0;
    hwWriteCr3(hwReadCr3());
    hwWriteCr4(hwReadCr4());
    const u32 cr0 = hwReadCr0();
    if ((cr0 & kCorePg) != 0) hwWriteCr0(cr0 & ~kCorePg);
    if (wasLong) intLoadIdt32();
    if ((flags & kEflagsIf) != 0) hwSti();
    return 1;
}

void guardNull(CoreContext* core, bool on) {
    VmHostSpace* space = hostSpaceOf(core);
    if (space != nullptr) vmHostSpaceGuardNull(space, on);
}

// ---- descriptor state ----

void captureDescriptors(CoreDescriptorRecord* record) {
    record->cr0 = hwReadCr0();
    record->cr2 = hwReadCr2();
    record->cr3 = hwReadCr3();
    record->cr4 = hwReadCr4();
    HwSegments segments{};
    hwReadSegments(&segments);
    record->cs = segments.cs;
    record->ss = segments.ss;
    record->ds = segments.ds;
    record->es = segments.es;
    record->fs = segments.fs;
    record->gs = segments.gs;
    hwSgdt(&record->gdtr);
    record->ldtr = hwSldt();
    hwSidt(&record->idtr);
    record->tr = hwStr();
}

void disablePaging() {
    const u32 cr0 = hwReadCr0();
    if ((cr0 & kCorePg) == 0) return;
    hwWriteCr0(cr0 & ~kCorePg);
    hwWriteCr3(0);
}

// ---- running ----

// The emulator's mode-change listener: a guest that leaves real mode goes
// back to its virtual CPU.
u8 leaveOnModeChange(EmuCpu* cpu, void*, void*) {
    emuQueueEvent(cpu, kEmuEvLeave);
    return 0;
}

// The emulator's HLT listener: with interrupts off nothing but an NMI
// would end the halt, so the guest has given up, as its virtual CPU's halt
// exit takes it (the OS, or this CPU of it, stops). With interrupts on the
// emulator goes on and the next interrupt is delivered as it comes.
u8 stopOnHaltForever(EmuCpu* cpu, void* context, void*) {
    if ((cpu->eflags & kEflagsIf) != 0) return 0;
    const u32 flags = hwGetFlags();
    vmHaltForever(static_cast<OsContext*>(context)->view->vm, cpu);
    hwSetFlags(flags);
    emuQueueEvent(cpu, kEmuEvStop);
    return kEmuHandled;
}

u32 runEmulator(OsContext* context, EmuCpu* cpu, u64 budget, bool* made) {
    *made = false;
    if (gHooks == nullptr || gHooks->makeEmulator == nullptr) return 0;
    ExecEngine* emulator = gHooks->makeEmulator(cpu);
    if (emulator == nullptr) noMemory();
    *made = true;
    cpu->modeChangeHandlers.clear();
    cpu->modeChangeHandlers.add(leaveOnModeChange, nullptr);
    // A helper machine's halt is its call's failure, which its time bound
    // ends; the guest it serves goes on.
    cpu->haltHandlers.clear();
    if ((modeOf(context)->guestKind & kGuestKindHelperMachine) == 0) cpu->haltHandlers.add(stopOnHaltForever, context);
    const u64 before = cpu->insnCount;
    const u32 result = execEngineRun(emulator, budget);
    context->emulatedInsns += cpu->insnCount - before;
    cpu->modeChangeHandlers.clear();
    cpu->haltHandlers.clear();
    delete emulator;
    return result;
}

// The real-mode work of a context, once its core ends; for the helper
// machine with the calls it answered without its virtual CPU.
void reportRealMode(const CoreContext* core, const OsContext* context) {
    const u32 os = context->view->vm->os->osNumber;
    const auto insns = static_cast<unsigned long long>(context->emulatedInsns);
    if ((modeOf(context)->guestKind & kGuestKindHelperMachine) != 0) {
        if (core->helperCalls == 0 && context->monitorRuns == 0 && insns == 0) return;
        logPrintNoScreen("%s/%u CPU %u BIOS calls emulated %u, monitor runs %u, instructions emulated %llu\n", "/OS",
                         os, core->cpu, core->helperCalls, context->monitorRuns, insns);
        return;
    }
    if (context->monitorRuns == 0 && insns == 0) return;
    logPrintNoScreen("%s/%u CPU %u real mode: %u monitor runs, %llu instructions emulated\n", "/OS", os, core->cpu,
                     context->monitorRuns, insns);
}

// Real-mode segments as the virtual CPU expects them: selector = base / 16.
void realModeSegments(EmuCpu* cpu) {
    EmuSegCache* caches[] = {&cpu->ss, &cpu->ds, &cpu->es, &cpu->fs, &cpu->gs};
    for (EmuSegCache* cache : caches) loadSegment(cpu, cache, static_cast<u16>(cache->base >> 4));
}

// Without unrestricted guest the emulator and the virtual-8086 monitor run
// the guest's real mode: they see the low firmware and device ranges that
// the virtual CPU maps one to one for the OS (the video BIOS the virtual
// BIOS's vectors point into), read-only where the OS may not write them.
// Only the real-mode work sees them; the VM's own view stays as it is.
class RealModeView {
public:
    RealModeView(OsContext* context, EmuCpu* cpu) : cpu_(cpu), saved_(cpu->memory) {
        const VmOs* vm = context->view->vm;
        if ((vm->os->modeRecord->hardwareVirt & kHardwareVirtUnrestrictedGuest) != 0 || saved_ == nullptr) return;
        GuestMemory* view = &context->realModeView;
        *view = *saved_;
        const u8 owner = vm->os->bootCpu;
        for (MemRange* r = memGetMap(); r != nullptr; r = r->next) {
            if (r->size == 0 || r->base >= kV86MappedEnd || r->type <= kMemTypeOsLast) continue;
            u8 read = 0, write = 0, execute = 0;
            if (!slatRangeAccess(r, memAccessEntryCount(), owner, &read, &write, &execute) || read == 0) continue;
            u64 host = 0, run = 0;
            if (gmTranslate(view, r->base, &host, &run)) continue;
            const u64 end = r->base + r->size < kV86MappedEnd ? r->base + r->size : kV86MappedEnd;
            gmAddWindow(view, r->base, r->base, end - r->base, write == 0);
        }
        cpu->memory = view;
    }
    ~RealModeView() { cpu_->memory = saved_; }
    RealModeView(const RealModeView&) = delete;
    RealModeView& operator=(const RealModeView&) = delete;

private:
    EmuCpu* cpu_;
    const GuestMemory* saved_;
};

bool runGuest(CoreContext* core, OsContext* context, EmuCpu* cpu, bool longFlag) {
    if (context->engine == nullptr) return stopGuest(context);
    guardNull(core, true);
    emuEventRingReset(&cpu->eventRing);
    VmHostSpace* space = hostSpaceOf(core);
    const u32 type = space != nullptr ? space->type : 0;
    if (longFlag && space != nullptr && core->longModeHost != 0) {
        leaveHostSpace(core);
        vmHostSpaceSetType(space, kVmHostFourLevel);
        enterHostSpace(core);
    }
    const u32 result = execEngineRun(context->engine, 0);
    if (longFlag && space != nullptr) {
        constexpr u64 kEferLma = 1ull << 10;
        if (core->longModeHost == 0) {
            if ((hwReadEfer() & kEferLma) != 0) core->longModeHost = 1;
        } else if (space->type != type) {
            leaveHostSpace(core);
            vmHostSpaceSetType(space, type);
            enterHostSpace(core);
        }
    }
    guardNull(core, false);
    if (result == kCoreRunLeave || result == kCoreRunEnded) return true;
    if (result == kCoreRunStopped) return false;
    if ((cpu->cr0 & kCorePe) != 0) return false;
    if (result == kCoreRunNotStarted) return false;
    // Left in real mode: a slice in the emulator.
    emuSetCpuMode(cpu, kEmuModeReal);
    const RealModeView view(context, cpu);
    bool made = false;
    const u32 emulated = runEmulator(context, cpu, kCoreEmulatorSlice, &made);
    if (!made) return stopGuest(context);
    // A slice that used its budget with the guest still in real mode ends on
    // a plain step (no event, a jump, a CS load): the next pass goes on with
    // it. Any other event is a fault the emulator could not serve.
    const bool budgetUsed = emulated == kEmuEvNone || emulated == kEmuEvJump || emulated == kEmuEvCsLoaded;
    if (emulated != kCoreRunModeChange && emulated != kCoreRunLeave && emulated != kCoreRunStopped && !budgetUsed)
        return stopGuest(context);
    // A slice that ended in protected mode keeps the segments the guest
    // loaded there: as real-mode ones their selectors would name garbage.
    if (emuGetCpuMode(cpu) == kEmuModeReal && (cpu->cr0 & kCorePe) == 0) realModeSegments(cpu);
    cpu->fetch = EmuFetchCursor{};
    emuEventRingReset(&cpu->eventRing);
    return emulated != kCoreRunStopped;
}

// The monitor's results that end its run; any other leaves the instruction
// at IP to the emulator.
bool endsMonitorRun(u32 result) {
    return result == kCoreRunModeChange || result == kCoreRunLeave || result == kCoreRunEmulatorDone ||
           result == kCoreRunStopped;
}

// Real-mode code natively in the virtual-8086 monitor; each instruction it
// leaves at IP runs in the emulator (and on there once it turned protected
// mode on), until a result ends the run. A pass holds the core for at most
// kCoreMonitorStretches stretches, and a helper machine (helperVm) no longer
// than its call's time: then the run is left and the next pass goes on.
u32 runMonitor(OsContext* context, EmuCpu* cpu, ExecEngine* monitor, VmOs* helperVm) {
    for (u32 stretch = 0; stretch < kCoreMonitorStretches; ++stretch) {
        if (helperVm != nullptr && vmHelperOverdue(helperVm)) break;
        ++context->monitorRuns;
        u32 result = execEngineRun(monitor, 0);
        if (endsMonitorRun(result)) return result;
        bool made = false;
        result = runEmulator(context, cpu, 1, &made);
        // Without an emulator the caller's own run finds none either.
        if (!made) return 0;
        if ((cpu->cr0 & kCorePe) != 0) {
            if (!endsMonitorRun(result)) result = runEmulator(context, cpu, kCoreEmulatorSlice, &made);
            return endsMonitorRun(result) ? result : kCoreRunModeChange;
        }
        if (endsMonitorRun(result)) return result;
    }
    return kCoreRunLeave;
}

// The helper machine's forwarded call ends on the UD2 of its return trap,
// which its virtual CPU catches when it runs the call and the emulator here:
// the call goes back to the guest it serves and the run is left, so that
// the core switches back. Any other UD2 is the firmware's own.
u8 helperReturnTrap(EmuCpu* cpu, void* context, void*) {
    CoreContext* core = static_cast<CoreContext*>(context);
    if (!vmHelperReturnTrap(coreCurrentVm(core))) return 0;
    ++core->helperCalls;
    emuQueueEvent(cpu, kEmuEvLeave);
    return kEmuHandled;
}

// A guest its virtual CPU cannot run at all: the virtual-8086 monitor where
// the VM allows it, then the emulator. A helper machine's call runs in
// slices, so that the runner sees when it has had its time.
bool emulateRealMode(CoreContext* core, OsContext* context, EmuCpu* cpu, bool helper) {
    VmOs* vm = context->view->vm;
    const RealModeView view(context, cpu);
    if (emuGetCpuMode(cpu) == kEmuModeReal && vm->virtual8086 != 0 && gHooks != nullptr &&
        gHooks->makeV86Monitor != nullptr) {
        ExecEngine* monitor = gHooks->makeV86Monitor(cpu, core);
        if (monitor != nullptr) {
            core->biosMonitor = monitor;
            core->inBiosMonitor = 1;
            const u32 result = runMonitor(context, cpu, monitor, helper ? vm : nullptr);
            core->inBiosMonitor = 0;
            core->biosMonitor = nullptr;
            delete monitor;
            if (result == kCoreRunStopped) return false;
            // The scheduler has something to do: the run is left.
            if (result == kCoreRunLeave) return true;
        }
    }
    const u64 budget = helper ? kCoreEmulatorSlice : kCoreEmulatorRun;
    const u64 start = cpu->insnCount;
    bool made = false;
    const u32 result = runEmulator(context, cpu, budget, &made);
    if (!made) return stopGuest(context);
    cpu->fetch = EmuFetchCursor{};
    if (result == kCoreRunModeChange || result == kCoreRunLeave) return true;
    if (result == kCoreRunStopped) return false;
    if (result == kCoreRunEmulatorDone) return true;
    if (helper && cpu->insnCount - start >= budget) return true;
    return stopGuest(context);
}

// The guest's code in this mode runs without its virtual CPU: real mode
// always, and every mode up to paging for a helper machine that has none.
bool runsWithoutVirtualCpu(const OsModeRecord* mode, u32 execMode) {
    return execMode == kEmuModeReal || (coreEmulatesHelper(mode) && execMode <= kEmuModePaged);
}

// A guest whose code runsWithoutVirtualCpu: the monitor and the emulator.
bool emulateGuest(CoreContext* core, OsContext* context, EmuCpu* cpu) {
    const OsModeRecord* mode = modeOf(context);
    const bool withoutVirtualCpu = coreEmulatesHelper(mode);
    // A VM whose virtual CPU was refused is stopping: none of its code runs,
    // not even its real-mode start in the monitor or the emulator.
    if (context->engine == nullptr && !withoutVirtualCpu) return stopGuest(context);
    const bool helper = (mode->guestKind & kGuestKindHelperMachine) != 0;
    if (!helper) return emulateRealMode(core, context, cpu, false);
    cpu->ud2Handlers.clear();
    if (!cpu->ud2Handlers.add(helperReturnTrap, core)) noMemory();
    const bool runs = emulateRealMode(core, context, cpu, true);
    cpu->ud2Handlers.clear();
    return runs;
}

// State 0: the virtual CPU and the state chain of the context.
void createVirtualCpu(CoreContext* core, OsContext* context) {
    const OsModeRecord* mode = modeOf(context);
    VmCpuState* state = cpuStateOf(context);
    const bool amd = (mode->hardwareVirt & kHardwareVirtSvmUsable) != 0;
    const bool vmx = (mode->guestKind & kGuestKindVmxUsable) != 0;
    // A BIOS-booted guest's low memory is mapped for the virtual BIOS here
    // (its BIOS memory component); until that lands such a VM is refused.
    if (amd) core->longModeHost = 1;
    emuEventRingReset(&state->emu.eventRing);
    if ((amd || vmx) && !coreEmulatesHelper(mode) && gHooks != nullptr && gHooks->makeVirtualCpu != nullptr) {
        ExecEngine* engine = nullptr;
        context->virtualCpu = gHooks->makeVirtualCpu(&state->emu, const_cast<OsModeRecord*>(mode), core, amd, &engine);
        context->engine = context->virtualCpu != nullptr ? engine : nullptr;
        if (context->virtualCpu == nullptr) context->view->vm->refused = 1;
    }
    const bool helper = (mode->guestKind & kGuestKindHelperMachine) != 0;
    RefHolder* end = coreMakeState(kCoreStateEnd, nullptr, nullptr, nullptr);
    RefHolder* fresh = helper ? coreMakeState(kCoreStateBiosIdle, nullptr, end, nullptr)
                              : coreMakeState(kCoreStateRun, nullptr, end, emptyHolder());
    refRelease(end);
    RefHolder* old = context->state;
    context->state = fresh;
    fireListeners(context, old, fresh);
    refRelease(old);
}

void bindDecoder(CoreContext* core, const OsContext* context) {
    GuestCpu* cpu = nullptr;
    if (context->virtualCpu != nullptr && gHooks != nullptr && gHooks->guestCpuOf != nullptr)
        cpu = gHooks->guestCpuOf(context->virtualCpu);
    core->decoder.bind(cpu);
}

bool runState(CoreContext* core, OsContext* context) {
    bindDecoder(core, context);
    const OsModeRecord* mode = modeOf(context);
    EmuCpu* cpu = &cpuStateOf(context)->emu;
    emuEventRingReset(&cpu->eventRing);
    // The AMD virtual CPU reads its four-level nested tables in the host's
    // paging mode, so it always runs from the four-level host space.
    const bool amd = (mode->hardwareVirt & kHardwareVirtSvmUsable) != 0;
    const bool longFlag = (mode->guestKind & kGuestKindLongAllowed) != 0 || amd;
    if ((mode->hardwareVirt & kHardwareVirtUnrestrictedGuest) != 0) {
        emuSetCpuMode(cpu, kEmuModeUnrestricted);
        return runGuest(core, context, cpu, longFlag);
    }
    const u32 execMode = emuGetCpuMode(cpu);
    if (runsWithoutVirtualCpu(mode, execMode)) return emulateGuest(core, context, cpu);
    if (execMode <= kEmuModeUnrestricted) return runGuest(core, context, cpu, longFlag);
    sysStopCpu();
}

void destroyEngines(CoreContext* core) {
    for (ListNode* node = core->contexts.first(); node != core->contexts.end(); node = node->next) {
        OsContext* context = osContextOf(static_cast<RefHolder*>(static_cast<ListLink*>(node)->element));
        if (context != nullptr) reportRealMode(core, context);
        if (context == nullptr || context->engine == nullptr) continue;
        void* virtualCpu = context->virtualCpu;
        ExecEngine* engine = context->engine;
        context->virtualCpu = nullptr;
        context->engine = nullptr;
        if (gHooks != nullptr && gHooks->destroyVirtualCpu != nullptr) gHooks->destroyVirtualCpu(virtualCpu, engine);
    }
}

RefHolder* holderAt(ListNode* node) { return static_cast<RefHolder*>(static_cast<ListLink*>(node)->element); }

ListNode* nodeOfHolder(CoreContext* core, RefHolder* holder) {
    for (ListNode* node = core->contexts.first(); node != core->contexts.end(); node = node->next) {
        if (holderAt(node) == holder) return node;
    }
    return core->contexts.end();
}

void makeCurrent(CoreContext* core, RefHolder* holder) {
    refTake(holder);
    RefHolder* old = core->current;
    core->current = holder;
    if (old != nullptr) refRelease(old);
}

}  // namespace

// ---- state nodes, transitions, contexts ----

void* CoreStateNode::operator new(size_t size) noexcept {
    return allocLockedAlloc(AllocClass::CoreState, static_cast<u32>(size));
}
void CoreStateNode::operator delete(void* block) noexcept { allocLockedFree(AllocClass::CoreState, block); }
CoreStateNode::~CoreStateNode() {
    if (next != nullptr) refRelease(next);
    if (partner != nullptr) refRelease(partner);
}

void* CoreTransition::operator new(size_t size) noexcept {
    return allocLockedAlloc(AllocClass::Transition, static_cast<u32>(size));
}
void CoreTransition::operator delete(void* block) noexcept { allocLockedFree(AllocClass::Transition, block); }
CoreTransition::~CoreTransition() {
    if (from != nullptr) refRelease(from);
    if (to != nullptr) refRelease(to);
}

OsContext::~OsContext() {
    delete listeners;
    if (pending != nullptr) refRelease(pending);
    if (state != nullptr) refRelease(state);
}

OsContext* osContextCreate(VmEntry* entry, VmOsView* view) {
    OsContext* context = new OsContext;
    if (context == nullptr) return nullptr;
    context->listeners = new CoreStateListeners;
    context->state = coreMakeState(kCoreStateNew, nullptr, nullptr, nullptr);
    context->pending = emptyHolder();
    context->entry = entry;
    context->view = view;
    if (context->listeners == nullptr) {
        delete context;
        return nullptr;
    }
    return context;
}

OsContext* osContextOf(RefHolder* holder) {
    return holder != nullptr ? static_cast<OsContext*>(holder->object) : nullptr;
}

CoreStateNode* coreStateOf(const OsContext* context) { return nodeOf(context->state); }

u32 coreStateValue(const OsContext* context) {
    const CoreStateNode* node = coreStateOf(context);
    return node != nullptr ? node->state : kCoreStateNew;
}

RefHolder* coreMakeState(u32 state, void* data, RefHolder* next, RefHolder* partner) {
    CoreStateNode* node = new CoreStateNode;
    if (node == nullptr) noMemory();
    node->state = state;
    node->data = data;
    if (next != nullptr) refTake(next);
    node->next = next;
    node->partner = partner;  // the caller's reference moves in
    RefHolder* holder = refHolderCreate(node);
    if (holder == nullptr) noMemory();
    return holder;
}

void coreSetPending(OsContext* context, RefHolder* to) {
    CoreTransition* transition = new CoreTransition;
    if (transition == nullptr) noMemory();
    refTake(context->state);
    transition->from = context->state;
    transition->to = to;
    RefHolder* holder = refHolderCreate(transition);
    if (holder == nullptr) noMemory();
    RefHolder* old = context->pending;
    context->pending = holder;
    if (old != nullptr) refRelease(old);
}

bool coreApplyPending(OsContext* context) {
    RefHolder* pending = context->pending;
    CoreTransition* transition = pending != nullptr ? static_cast<CoreTransition*>(pending->object) : nullptr;
    if (transition == nullptr) return false;
    context->pending = emptyHolder();
    RefHolder* old = context->state;
    refTake(transition->to);
    context->state = transition->to;
    if (context->listeners != nullptr) context->listeners->fire(transition);
    refRelease(old);
    refRelease(pending);
    return true;
}

// ---- the core context ----

void coreSetEngineHooks(const CoreEngineHooks* hooks) { gHooks = hooks != nullptr ? hooks : &kOwnEngines; }
const CoreEngineHooks* coreEngineHooks() { return gHooks; }

void* coreMakeVirtualCpu(EmuCpu* cpu, OsModeRecord*, CoreContext* core, bool amd, ExecEngine** engine) {
    *engine = nullptr;
    OsContext* context = currentContext(core);
    if (context == nullptr || context->view == nullptr || context->view->cpuState == nullptr) return nullptr;
    if (&context->view->cpuState->emu != cpu) return nullptr;
    VmOs* vm = context->view->vm;
    // Interrupts come from the CPU's own local APIC, polled before each entry;
    // the context keeps the guest-state side, the engine side runs it.
    Vlapic* lapic = vmCpuLapic(context->view->cpuState);
    if (amd) {
        *engine = vmSvmCreate(vm, context->view, core->cpu);
        if (*engine == nullptr) return nullptr;
        VmSvm* svm = static_cast<VmSvm*>(*engine);
        if (lapic != nullptr) svm->useVlapic(lapic);
        return static_cast<GuestCpu*>(svm);
    }
    *engine = vmVmxCreate(vm, context->view, core->cpu);
    if (*engine == nullptr) return nullptr;
    VmVmx* vmx = static_cast<VmVmx*>(*engine);
    if (lapic != nullptr) vmx->useVlapic(lapic);
    return static_cast<GuestCpu*>(vmx);
}

GuestCpu* coreGuestCpuOf(void* virtualCpu) { return static_cast<GuestCpu*>(virtualCpu); }

bool coreEmulatesHelper(const OsModeRecord* mode) {
    if (mode == nullptr || (mode->guestKind & kGuestKindHelperMachine) == 0) return false;
    const bool amd = (mode->hardwareVirt & kHardwareVirtSvmUsable) != 0;
    const bool vmx = (mode->guestKind & kGuestKindVmxUsable) != 0;
    return (amd || vmx) && (mode->hardwareVirt & kHardwareVirtUnrestrictedGuest) == 0;
}

void coreDestroyVirtualCpu(void*, ExecEngine* engine) {
    if (engine != nullptr) vmVirtualCpuDestroy(engine);
}

ExecEngine* coreMakeV86Monitor(EmuCpu* cpu, CoreContext* core) {
    VmOs* vm = coreCurrentVm(core);
    VmHostSpace* space = hostSpaceOf(core);
    if (vm == nullptr || vm->bus == nullptr || space == nullptr) return nullptr;
    V86MonitorArgs args;
    args.cpu = cpu;
    args.bus = &vm->bus->io;
    args.hostSpace = space;
    args.helperMachine = coreContextIsHelper(core);
    // The runner runs with the host's interrupts off: the timer, the
    // helper's call bound and stop requests still end a stretch.
    args.takeInterrupts = true;
    // The helper machine's interrupts are served in the context of the guest
    // it serves. Its call is not suspended for them: the guest's virtual BIOS
    // takes interrupts between calls, as when the helper's virtual CPU runs.
    if (args.helperMachine) {
        V86PartnerOps* ops = &gPartnerOps[core->cpu];
        *ops = V86PartnerOps{core, switchToPartner, nullptr};
        args.partner = ops;
    }
    V86Monitor* monitor = new V86Monitor(args);
    if (monitor == nullptr) return nullptr;
    if (monitor->status() != 0) {
        delete monitor;
        return nullptr;
    }
    return monitor;
}

bool coreV86MonitorFault(ExecEngine* monitor, InterruptFrame* frame) {
    if (monitor == nullptr) return false;
    return v86MonitorPageFault(static_cast<V86Monitor*>(monitor), frame) != 0;
}

// ---- the host's paging for a virtual CPU that switches it during a run ----

bool coreSetHostPagingLong(CoreContext* core, u32* previousType) {
    VmHostSpace* space = core != nullptr ? hostSpaceOf(core) : nullptr;
    if (space == nullptr) return false;
    if (previousType != nullptr) *previousType = space->type;
    if (space->type != kVmHostFourLevel) {
        leaveHostSpace(core);
        if (vmHostSpaceSetType(space, kVmHostFourLevel) != 0) {
            enterHostSpace(core);
            return false;
        }
        enterHostSpace(core);
    }
    constexpr u64 kEferLma = 1ull << 10;
    return (hwReadEfer() & kEferLma) != 0;
}

void coreSetHostPaging(CoreContext* core, u32 type) {
    VmHostSpace* space = core != nullptr ? hostSpaceOf(core) : nullptr;
    if (space == nullptr || space->type == type) return;
    leaveHostSpace(core);
    vmHostSpaceSetType(space, type);
    enterHostSpace(core);
}

CoreContext* coreGet(u8 cpu) {
    constexpr u8 kCallingCpu = 0xFF;
    return gCores[cpu == kCallingCpu ? callingCpu() : cpu];
}

CoreContext* coreCreate(OsRecord* osRecords) {
    CoreContext* core = new CoreContext;
    if (core == nullptr) noMemory();
    core->osRecords = osRecords;
    core->current = emptyHolder();
    core->spare = emptyHolder();
    core->cpu = callingCpu();
    if (gCores[core->cpu] != nullptr) {
        errSet(kErrCoreTwice, kLocCoreContext, core->cpu);
        sysStopCpu();
    }
    gCores[core->cpu] = core;
    CoreDescriptorRecord entered{};
    captureDescriptors(&entered);
    disablePaging();
    hwWriteCr0(kCoreFlatCr0);
    hwWriteCr3(0);
    hwWriteCr4(kCoreFlatCr4);
    core->pageFault = intHandlerRecord{corePageFaultHandler,
                                       static_cast<u32>(reinterpret_cast<uintptr_t>(core)),
                                       0,
                                       kIntFilterAny,
                                       core->cpu,
                                       nullptr};
    intAddHandler(kIntVectorPageFault, &core->pageFault);
    captureDescriptors(&core->descriptors);
    coreLoadDescriptorState(&entered, osRecords);
    u32 pcid = 1;
    regReadDword("/SYSTEM", "PCID", &pcid);
    core->pcid = pcid != 0 && coreCpuHasPcid() ? 1 : 0;
    return core;
}

CoreContext::~CoreContext() {
    for (ListNode* node = contexts.first(); node != contexts.end(); node = node->next) refRelease(holderAt(node));
    contexts.clear();
    if (current != nullptr) refRelease(current);
    if (spare != nullptr) refRelease(spare);
}

void coreDestroy(CoreContext* core) {
    intRemoveHandler(kIntVectorPageFault, &core->pageFault);
    if (gCores[core->cpu] == core) gCores[core->cpu] = nullptr;
    delete core;
}

void coreAddContext(CoreContext* core, RefHolder* context) {
    refTake(context);
    if (!core->contexts.add(context)) noMemory();
}

void coreResetForTests() {
    for (CoreContext*& core : gCores) core = nullptr;
}

namespace {

// The helper machine runs a call for the guest it serves: when it cannot
// finish it, the call fails and the guest runs on, the core with it.
bool runHelper(CoreContext* core, OsContext* context) {
    VmOs* vm = context->view->vm;
    const u32 flags = hwGetFlags();
    if (!vmHelperOverdue(vm) && runState(core, context)) return true;
    // The helper's stop path leaves the host's interrupts off.
    hwSetFlags(flags);
    vmHelperFailed(vm);
    return true;
}

}  // namespace

bool coreStep(CoreContext* core) {
    OsContext* context = currentContext(core);
    if (context == nullptr) return true;
    switch (coreStateValue(context)) {
    case kCoreStateNew: createVirtualCpu(core, context); return true;
    case kCoreStateRun:
        if ((modeOf(context)->guestKind & kGuestKindHelperMachine) != 0) return runHelper(core, context);
        return runState(core, context);
    default: return true;
    }
}

u32 coreRunOs(CoreContext* core) {
    CoreDescriptorRecord entered{};
    captureDescriptors(&entered);
    coreLoadDescriptorState(&core->descriptors, core->osRecords);
    errClear();
    if (core->contexts.empty()) return 0;
    makeCurrent(core, holderAt(core->contexts.first()));
    if (enterHostSpace(core) == 0) sysStopCpu();
    core->commandAdded = 0;
    OsContext* first = currentContext(core);
    const OsRecord* os = first->view->vm->os;
    if (os->bootCpu == core->cpu) {
        core->command = intHandlerRecord{coreCmdIpiHandler,
                                         static_cast<u32>(reinterpret_cast<uintptr_t>(core)),
                                         0,
                                         static_cast<s32>(os->osNumber),
                                         core->cpu,
                                         nullptr};
        intAddHandler(kCoreCmdVector, &core->command);
        core->commandAdded = 1;
    }
    core->running = 1;
    while (core->running != 0) {
        if (!coreStep(core)) core->running = 0;
        // Requests that start and stop OSes are served here, between runs.
        if (core->mailboxNoted != 0) {
            core->mailboxNoted = 0;
            svcMailboxScan();
        }
        if (coreSchedule(core) == 0) sysStopCpu();
    }
    if (core->commandAdded != 0) intRemoveHandler(kCoreCmdVector, &core->command);
    core->commandAdded = 0;
    destroyEngines(core);
    leaveHostSpace(core);
    captureDescriptors(&core->descriptors);
    coreLoadDescriptorState(&entered, core->osRecords);
    return 0;
}

u32 coreSchedule(CoreContext* core) {
    RefHolder* pinned = core->current;
    refTake(pinned);
    OsContext* current = osContextOf(pinned);
    if (current != nullptr) coreApplyPending(current);
    if (core->running == 0 || core->contexts.empty()) {
        refRelease(pinned);
        return 1;
    }
    ListNode* node = nodeOfHolder(core, pinned);
    RefHolder* chosen = pinned;
    // Round the list, starting after the current context, until one is
    // runnable; the core spins meanwhile until another CPU or a handler
    // sets a transition.
    for (;;) {
        node = node->next;
        if (node == core->contexts.end()) node = core->contexts.first();
        RefHolder* holder = holderAt(node);
        OsContext* context = osContextOf(holder);
        if (context == nullptr) continue;
        while (context->pending != nullptr && context->pending->object != nullptr) {
            if (coreSwitchContext(core, core->current, holder) == 0) {
                refRelease(pinned);
                return 0;
            }
            coreApplyPending(context);
        }
        const u32 state = coreStateValue(context);
        if (state == kCoreStateNew || state == kCoreStateRun) {
            chosen = holder;
            break;
        }
        hwPause();
    }
    const u32 result = coreSwitchContext(core, core->current, chosen);
    refRelease(pinned);
    return result;
}

u32 coreSwitchContext(CoreContext* core, RefHolder* from, RefHolder* to) {
    if (from == to) return 1;
    const u32 flags = hwGetFlags();
    hwCli();
    // A switch from within a run (an exit handler that works in another
    // machine's context) takes the virtual CPU out of the hardware first.
    OsContext* leaving = osContextOf(from);
    if (leaving != nullptr && leaving->engine != nullptr) leaving->engine->leaveHardware();
    leaveHostSpace(core);
    makeCurrent(core, to);
    enterHostSpace(core);
    OsContext* entering = osContextOf(to);
    if (entering != nullptr && entering->engine != nullptr) entering->engine->reenterHardware();
    if ((flags & kEflagsIf) != 0) hwSti();
    return 1;
}

// ---- excursions ----

RefHolder* coreRefAcquire(CoreContext* core) {
    refTake(core->current);
    return core->current;
}

RefHolder* coreFindBiosContext(CoreContext* core) {
    for (ListNode* node = core->contexts.first(); node != core->contexts.end(); node = node->next) {
        RefHolder* holder = holderAt(node);
        OsContext* context = osContextOf(holder);
        if (context != nullptr && (modeOf(context)->guestKind & kGuestKindHelperMachine) != 0) {
            refTake(holder);
            return holder;
        }
    }
    return emptyHolder();
}

u32 coreStartExcursion(CoreContext* core, RefHolder* partner, void* data) {
    OsContext* other = osContextOf(partner);
    OsContext* self = currentContext(core);
    if (other == nullptr || self == nullptr) return 0;
    refTake(partner);
    coreSetPending(self, coreMakeState(kCoreStateExcursion, data, self->state, partner));
    refTake(core->current);
    coreSetPending(other, coreMakeState(kCoreStateRun, data, other->state, core->current));
    return 1;
}

u32 coreSwitchToBios(CoreContext* core) {
    OsContext* self = currentContext(core);
    CoreStateNode* node = self != nullptr ? coreStateOf(self) : nullptr;
    OsContext* other = node != nullptr ? osContextOf(node->partner) : nullptr;
    if (other == nullptr) return 1;
    if (node->next != nullptr) {
        refTake(node->next);
        coreSetPending(self, node->next);
    }
    CoreStateNode* otherNode = coreStateOf(other);
    if (otherNode != nullptr && otherNode->next != nullptr) {
        refTake(otherNode->next);
        coreSetPending(other, otherNode->next);
    }
    return 1;
}

u32 coreRunV86Call(CoreContext* core, IoAccess* request) {
    OsContext* self = currentContext(core);
    CoreStateNode* node = self != nullptr ? coreStateOf(self) : nullptr;
    OsContext* partner = node != nullptr ? osContextOf(node->partner) : nullptr;
    if (partner == nullptr || partner->view->vm->bus == nullptr) return 0;
    RefHolder* back = core->current;
    refTake(back);
    const u32 flags = hwGetFlags();
    hwCli();
    coreSwitchContext(core, back, node->partner);
    const u8 inMonitor = core->inBiosMonitor;
    core->inBiosMonitor = 0;
    // The port belongs to the OS the helper machine serves: its bus answers.
    IoAccess access = *request;
    access.bus = &partner->view->vm->bus->io;
    vioDispatch(access.bus, &access);
    request->value = access.value;
    coreSwitchContext(core, core->current, back);
    core->inBiosMonitor = inMonitor;
    if ((flags & kEflagsIf) != 0) hwSti();
    refRelease(back);
    return 1;
}

u32 coreRunInContext(CoreContext* core, RefHolder* context, void (*fn)(void*), void* arg) {
    if (osContextOf(context) == nullptr) return 0;
    RefHolder* back = core->current;
    refTake(back);
    const u32 flags = hwGetFlags();
    hwCli();
    coreSwitchContext(core, back, context);
    fn(arg);
    coreSwitchContext(core, core->current, back);
    if ((flags & kEflagsIf) != 0) hwSti();
    refRelease(back);
    return 1;
}

u32 coreSwitchToPartner(CoreContext* core, u8) {
    OsContext* self = currentContext(core);
    CoreStateNode* node = self != nullptr ? coreStateOf(self) : nullptr;
    if (node == nullptr || osContextOf(node->partner) == nullptr) return 0;
    return coreSwitchContext(core, core->current, node->partner);
}

RefHolder* coreWaitContext(CoreContext* core, RefHolder* holder) {
    OsContext* self = currentContext(core);
    if (self != nullptr) {
        while (advance(self, false)) {
        }
    }
    OsContext* context = osContextOf(holder);
    if (context == nullptr) return holder;
    while (advance(context, false)) {
    }
    CoreStateNode* node = coreStateOf(context);
    if (node == nullptr || node->next == nullptr) return nullptr;
    refTake(node->next);
    return node->next;
}

void coreEndContext(OsContext* context) {
    while (coreStateValue(context) != kCoreStateEnd && advance(context, true)) {
    }
}

// ---- handlers ----

HandlerResult coreHostSpaceFault(CoreContext* core, u32 eip, u32 address, u32 errorCode) {
    VmHostSpace* space = hostSpaceOf(core);
    if (space == nullptr) return kHandlerNotHandled;
    vmHostSpaceFault(space, eip, address, errorCode);
    return kHandlerHandled;
}

bool coreContextIsHelper(CoreContext* core) {
    OsContext* context = currentContext(core);
    return context != nullptr && (modeOf(context)->guestKind & kGuestKindHelperMachine) != 0;
}

void coreNoteMailbox() {
    CoreContext* core = coreGet(0xFF);
    if (core == nullptr) return;
    core->mailboxNoted = 1;
    OsContext* context = currentContext(core);
    if (context != nullptr && context->view != nullptr && context->view->cpuState != nullptr)
        emuQueueEvent(&context->view->cpuState->emu, kEmuEvLeave);
}

VmOs* coreCurrentVm(CoreContext* core) {
    OsContext* context = currentContext(core);
    return context != nullptr ? context->view->vm : nullptr;
}

// ---- guest entry state ----

void coreLoadFirstState(EmuCpu* cpu, const OsModeRecord* mode) {
    cpu->cr4 = mode->cr4;
    cpu->cr3 = mode->cr3;
    setCr0(cpu, mode->cr0);
    if ((mode->cr0 & kCorePe) != 0) {
        u32 execMode = kEmuModeProtected;
        if ((mode->cr0 & kCorePg) != 0 && mode->cr3 != 0 && (mode->cr4 & kCorePae) != 0) execMode = kEmuModeLongSvm;
        else if ((mode->hardwareVirt & kHardwareVirtUnrestrictedGuest) == 0)
            execMode = (mode->cr0 & kCorePg) != 0 ? kEmuModePaged : kEmuModeProtected;
        emuSetCpuMode(cpu, execMode);
        cpu->gdtr = EmuTableReg{mode->gdtLimit, mode->gdtBase};
        cpu->idtr = EmuTableReg{mode->idtLimit, mode->idtBase};
    }
    loadCs(cpu, mode->cs);
    if (emuGetCpuMode(cpu) != kEmuModeUnrestricted) {
        loadSegment(cpu, &cpu->ss, mode->ss);
        loadSegment(cpu, &cpu->ds, mode->ds);
        loadSegment(cpu, &cpu->es, mode->es);
        loadSegment(cpu, &cpu->fs, mode->fs);
        loadSegment(cpu, &cpu->gs, mode->gs);
    }
    cpu->rip() = mode->eip;
    const u32 regs[] = {mode->eax, mode->ecx, mode->edx, mode->ebx, mode->esp, mode->ebp, mode->esi, mode->edi};
    for (u32 i = 0; i < 8; ++i) cpu->gpr(i) = regs[i];
}

void coreLoadStartupState(EmuCpu* cpu, u8 startVector) {
    constexpr u32 kSelectorShift = 8;
    loadCs(cpu, static_cast<u16>(startVector << kSelectorShift));
    EmuSegCache* caches[] = {&cpu->ds, &cpu->es, &cpu->fs, &cpu->gs, &cpu->ss};
    for (EmuSegCache* cache : caches) loadSegment(cpu, cache, 0);
    cpu->rip() = 0;
    cpu->gpr(kGuestRsp) = 0;
    cpu->cr4 = 0;
    cpu->cr3 = 0;
    setCr0(cpu, kRealCr0);
    cpu->idtr = EmuTableReg{kRealIdtLimit, 0};
}

// ---- entries ----

void coreRunVirtualizedOs(OsRecord* osRecords, u8 cpu) {
    disablePaging();
    CoreContext* core = coreCreate(osRecords);
    OsRecord* refused = nullptr;
    for (OsRecord* os = osRecords; os != nullptr; os = os->next) {
        if (os->virtualized == 0 || os->bootCpu != cpu) continue;
        errClear();
        // A VM that was refused or stopped while it was built is torn down
        // like one that ran, and its OS is halted: booting it again at once
        // would only fail again. So is one whose virtual CPU was refused.
        if (vmOsCreateForOs(os) == nullptr) {
            if (refused == nullptr) refused = os;
            continue;
        }
        RefHolder* holder = coreFindOsContext(os->osNumber, cpu);
        OsContext* context = osContextOf(holder);
        if (context == nullptr || context->view->cpuState == nullptr) sysStopCpu();
        EmuCpu* emu = &context->view->cpuState->emu;
        emuCpuReset(emu);
        coreLoadFirstState(emu, os->modeRecord);
        coreAddContext(core, holder);
        refRelease(holder);
    }
    if (!core->contexts.empty()) coreRunOs(core);
    hwCli();
    for (OsRecord* os = osRecords; os != nullptr; os = os->next) {
        if (os->virtualized == 0 || os->bootCpu != cpu) continue;
        RefHolder* holder = coreFindOsContext(os->osNumber, cpu);
        OsContext* context = osContextOf(holder);
        if (context != nullptr) {
            vmEntryCpuStateRelease(holder);
            coreEndContext(context);
        }
        refRelease(holder);
    }
    coreDestroy(core);
    for (OsRecord* os = osRecords; os != nullptr; os = os->next) {
        if (os->virtualized == 0 || os->bootCpu != cpu) continue;
        // A VM whose virtual CPU was refused would be refused again at once.
        // The helper machine's refusal is not the OS's: it shares the OS's
        // CPU, and halting there would halt the OS it serves.
        const VmEntry* entry = vmFindEntry(os->osNumber);
        const bool helper = os->modeRecord != nullptr && (os->modeRecord->guestKind & kGuestKindHelperMachine) != 0;
        if (refused == nullptr && !helper && entry != nullptr && entry->vm != nullptr && entry->vm->refused != 0)
            refused = os;
        vmOsDestroy(os->osNumber);
    }
    if (refused != nullptr) osHaltOnEntryFailure(refused);
    coreLoadRestartDescriptors();
    if (gHooks != nullptr && gHooks->restartCpu != nullptr) gHooks->restartCpu();
}

void coreRunLoop(OsRecord* os, u8 cpu) {
    // The boot CPU builds the VM; a CPU that comes before it has nothing to
    // join and goes back to its CPU loop.
    VmEntry* entry = vmFindEntry(os->osNumber);
    if (entry == nullptr) return;
    disablePaging();
    RefHolder* holder = vmEntryCpuStateCreate(entry, cpu);
    OsContext* context = osContextOf(holder);
    if (context == nullptr || context->view->cpuState == nullptr) sysStopCpu();
    EmuCpu* emu = &context->view->cpuState->emu;
    emuCpuReset(emu);
    coreLoadStartupState(emu, context->view->startVector);
    CoreContext* core = coreCreate(os);
    coreAddContext(core, holder);
    coreRunOs(core);
    coreDestroy(core);
    // The VM's destruction on the boot CPU waits for every context that left
    // state 0 to reach its end: the state goes first, so it goes once.
    vmEntryCpuStateRelease(holder);
    coreEndContext(context);
    refRelease(holder);
}
