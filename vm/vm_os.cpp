#include "vm/vm_os.h"

#include "config/registry.h"
#include "cpu/apic.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/lock.h"
#include "kernel/partition.h"
#include "kernel/stop.h"
#include "os/os_memory.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "os/runtimes.h"
#include "emu/emu_cpu.h"
#include "vm/vm_components.h"
#include "vm/vm_cpu_devices.h"
#include "vm/vm_host_layout.h"
#include "vm/vm_host_space.h"
#include "vmm/slat.h"
#include "vmm/vm_io_bus.h"

namespace {

constexpr u32 kLocVmOs = 0x0762A001;
constexpr u16 kVmTableBudget = 5000;
constexpr u32 kPathSize = 16;
constexpr u32 kEflagsIf = 1u << 9;

void queueOnEmulatedCpu(EmuCpu* cpu, u32 event) { emuQueueEvent(cpu, event); }

// The VM's own folder builds its device set and runs its timer; the
// emulated CPU (a floor below) takes its events. Host tests put others in
// their place.
constexpr VmOsHooks ownParts() {
    VmOsHooks s{};
    s.assemble = vmOsAssemble;
    s.disassemble = vmOsDisassemble;
    s.timerStart = vmComponentsTimerStart;
    s.queueEvent = queueOnEmulatedCpu;
    return s;
}
constexpr VmOsHooks kOwnParts = ownParts();
const VmOsHooks* gHooks = &kOwnParts;
VmOs* gVmTable[256];
volatile u32 gVmTableLock = kLockFree;

u8 callingCpu() { return static_cast<u8>(cpuGetApicId()); }

void tableLock() { lockAcquireTakeover(&gVmTableLock, callingCpu(), kVmTableBudget, delay1Ms); }
void tableUnlock() { lockReleaseOwner(&gVmTableLock, callingCpu()); }

[[noreturn]] void noMemory() {
    errSet(kErrVmNoMemory, kLocVmOs, 1);
    sysStopCpu();
}

// /OS/n `virtual_8086_mode`: any value but 0 keeps the monitor on.
u8 readVirtual8086(u32 osNumber) {
    char path[kPathSize];
    snprintf(path, sizeof path, "/OS/%u", osNumber);
    u32 value = 1;
    regReadDword(path, kVmVirtual8086Key, &value);
    return value != 0 ? 1 : 0;
}

// The space the hypervisor runs in while this CPU is switched into the VM.
VmHostSpace* buildHostSpace(const VmOs* vm, PagePool* pool) {
    VmHostLayoutInput input;
    vmHostLayoutCollect(&input);
    VmHostLayout layout;
    if (vmHostLayoutBuild(&input, &layout) != 0) noMemory();
    VmHostSpace* space = new VmHostSpace;
    if (space == nullptr) noMemory();
    const u32 error = vmHostSpaceInit(space, pool, vm->paeHostSpace != 0, &layout);
    vmHostLayoutFree(&layout);
    if (error != 0) sysStopCpu();
    return space;
}

void destroyHostSpace(VmCpuState* state) {
    if (state->hostSpace == nullptr) return;
    vmHostSpaceDestroy(state->hostSpace);
    delete state->hostSpace;
    state->hostSpace = nullptr;
}

void writeObs(VmOs* vm, u32 value) {
    char path[kPathSize];
    snprintf(path, sizeof path, "/_CORE/%02X", vm->os->bootCpu);
    regWriteDword(path, kVmObsKey, value);
}

// The 500 ms timer's delegates.
struct VmWatchdog {
    void start(VmOs* vm) {
        if (gHooks != nullptr && gHooks->timerStart != nullptr)
            gHooks->timerStart(vm, kVmTimerPeriodNs, kVmTimerPeriodNs);
    }
    void check(VmOs* vm) {
        if (rtBootWatchdogCheck(vm->os->osNumber, kVmTimerPeriodMs)) vmOsObsStopAlt(vm);
    }
};
VmWatchdog gWatchdog;

// A guest fault the emulator cannot continue stops the VM, never the CPU.
void stopFromEmulator(void* context, EmuCpu*) { vmOsObsStop(static_cast<VmOs*>(context)); }

// The emulated CPU's IN and OUT (real-mode slices, the BIOS's code) reach
// the VM's port bus like its virtual CPU's.
u32 portFromEmulator(void* context, EmuCpu*, u16 port, u32 size, bool write, u32* value) {
    VmOs* vm = static_cast<VmOs*>(context);
    if (vm->bus == nullptr) {
        if (!write) *value = 0xFFFFFFFFu;
        return 0;
    }
    IoAccess access{};
    access.port = port;
    access.value = write ? *value : 0xFFFFFFFFu;
    access.size = static_cast<u16>(size);
    access.isRead = write ? 0 : 1;
    vioDispatch(&vm->bus->io, &access);
    if (!write) *value = access.value;
    return 0;
}

// The emulated CPU's accesses outside the OS's memory reach the VM's memory
// handlers: its devices, its local APIC page, else the unresolved-access
// listeners, where a run of the emulator stops the OS. When no run listened
// (an access outside one) the OS stops here.
u32 memoryFromEmulator(void* context, EmuCpu* cpu, u64 physical, u32 size, bool write, void* buffer) {
    VmCpuState* state = static_cast<VmCpuState*>(context);
    if (vmmioSoftwareAccess(state, vmCpuLapic(state), physical, size, write, buffer)) return 0;
    if (state->vm == nullptr || state->vm->stopping == 0)
        return emuStopGuest(cpu, kErrMemInvalid, kLocVmOs, static_cast<u32>(physical >> 32), static_cast<u32>(physical),
                            size);
    return kErrMemInvalid;
}

}  // namespace

void vmOsSetHooks(const VmOsHooks* hooks) { gHooks = hooks != nullptr ? hooks : &kOwnParts; }

VmOs::~VmOs() {
    delete[] views;
    views = nullptr;
    memFreeRangeList(memoryRanges);
    memoryRanges = nullptr;
}

VmOs* vmOsCreate(OsRecord* os) {
    VmOs* vm = new VmOs;
    if (vm == nullptr) noMemory();
    vm->os = os;
    vm->virtual8086 = readVirtual8086(os->osNumber);
    vm->paeHostSpace = os->modeRecord != nullptr && (os->modeRecord->guestKind & kGuestKindPae) != 0 ? 1 : 0;
    // The VM's CPUs translate for its whole life, beside other OSes'
    // reservations and releases: never through the shared map's nodes.
    if (!osGuestMemoryKept(os, &vm->memory, &vm->memoryRanges)) noMemory();
    u8 cpus[256];
    u32 count = partitionCountCpus(os->osNumber);
    if (count > sizeof cpus) count = sizeof cpus;
    partitionListCpus(os->osNumber, count, cpus);
    vm->views = new VmOsView[count > 0 ? count : 1];
    if (vm->views == nullptr) noMemory();
    vm->viewCount = count;
    for (u32 i = 0; i < count; ++i) {
        vm->views[i].hostCpu = cpus[i];
        vm->views[i].guestApicId = cpus[i];
        vm->views[i].vm = vm;
    }
    // No CPU runs the VM yet: a failed set-up is only published and marked.
    if (gHooks != nullptr && gHooks->assemble != nullptr && !gHooks->assemble(vm)) {
        writeObs(vm, kVmObsStopped);
        vm->stopping = 1;
    }
    return vm;
}

void vmOsFree(VmOs* vm) {
    for (u32 i = 0; i < vm->viewCount; ++i) {
        if (vm->views[i].cpuState != nullptr) vmCpuStateRelease(vm, vm->views[i].hostCpu);
    }
    if (gHooks != nullptr && gHooks->disassemble != nullptr) gHooks->disassemble(vm);
    // The trees the OS's start built in its table pool: the next start builds them again.
    if (vm->os != nullptr) vmReleaseGuestPhysMaps(vm->os);
    vm->timerList.clear();
    vm->clear();
    tableLock();
    for (VmOs*& entry : gVmTable) {
        if (entry == vm) entry = nullptr;
    }
    tableUnlock();
    delete vm;
}

VmOsView* vmGetOsViewOfCpu(VmOs* vm, u8 cpu) {
    for (u32 i = 0; i < vm->viewCount; ++i) {
        if (vm->views[i].hostCpu == cpu) return &vm->views[i];
    }
    errSet(kErrVmUnknownCpu, kLocVmOs, cpu);
    sysStopCpu();
}

VmOsView* vmGetOsView(VmOs* vm) { return vmGetOsViewOfCpu(vm, callingCpu()); }

VmCpuState* vmCpuStateCreate(VmOs* vm, u8 cpu, PagePool* pool) {
    VmOsView* view = vmGetOsViewOfCpu(vm, cpu);
    if (view->cpuState != nullptr) return view->cpuState;
    tableLock();
    gVmTable[callingCpu()] = vm;
    VmCpuState* state = new VmCpuState;
    if (state == nullptr) {
        tableUnlock();
        noMemory();
    }
    emuCpuSetup(&state->emu, &vm->memory);
    state->emu.stopOs = stopFromEmulator;
    state->emu.stopOsContext = vm;
    state->emu.portAccess = portFromEmulator;
    state->emu.portContext = vm;
    vmmioCpuInit(state, vm, vm->bus != nullptr ? &vm->bus->mmio : nullptr, pool);
    state->memory = &vm->memory;
    state->emu.physAccess = memoryFromEmulator;
    state->emu.physContext = state;
    if (state->bus != nullptr) state->emu.unresolvedListeners = &state->bus->unresolvedListeners;
    if (pool != nullptr) state->hostSpace = buildHostSpace(vm, pool);
    state->vm = vm;
    view->cpuState = state;
    tableUnlock();
    // The CPU's local APIC, outside the table lock: it joins the VM's
    // interrupt machine and adds its interrupt routines.
    if (cpu == callingCpu()) state->devices = vmCpuDevicesCreate(vm, view, state);
    return state;
}

void vmCpuStateRelease(VmOs* vm, u8 cpu) {
    VmOsView* view = vmGetOsViewOfCpu(vm, cpu);
    // The state leaves its view under the table lock: of two CPUs releasing
    // it at once, only the one that took it destroys it.
    tableLock();
    VmCpuState* state = view->cpuState;
    view->cpuState = nullptr;
    tableUnlock();
    if (state == nullptr) return;
    // The local APIC leaves the interrupt machine before its state goes.
    vmCpuDevicesDestroy(state->devices);
    state->devices = nullptr;
    tableLock();
    gVmTable[callingCpu()] = vm;
    destroyHostSpace(state);
    delete state;
    tableUnlock();
}

VmOs* vmForCpu(u8 cpu) { return gVmTable[cpu]; }

void vmOsObsStop(VmOs* vm) {
    hwCli();
    writeObs(vm, kVmObsStopped);
    vmOsStopCores(vm);
}

void vmOsObsStopAlt(VmOs* vm) {
    writeObs(vm, kVmObsStoppedAlt);
    vmOsStopCores(vm);
}

void vmOsStopCores(VmOs* vm) {
    vm->stopping = 1;
    const u8 self = callingCpu();
    VmOsView* own = nullptr;
    for (u32 i = 0; i < vm->viewCount; ++i) {
        VmOsView& view = vm->views[i];
        if (view.hostCpu == self) {
            own = &view;
            continue;
        }
        if (view.cpuState != nullptr) apicSendIpi(view.hostCpu, kVmStopVector);
    }
    if (own == nullptr) sysStopCpu();
    if (own->cpuState == nullptr || gHooks == nullptr || gHooks->queueEvent == nullptr) return;
    const u32 flags = hwGetFlags();
    hwCli();
    gHooks->queueEvent(&own->cpuState->emu, kVmStopEvent);
    if ((flags & kEflagsIf) != 0) hwSti();
}

bool vmOsArmWatchdogTimer(VmOs* vm) {
    if (dlgRegister(vm, &gWatchdog, &VmWatchdog::start) == nullptr) return false;
    return dlgRegister(&vm->timerList, &gWatchdog, &VmWatchdog::check) != nullptr;
}

void vmOsNotifyStarted(VmOs* vm) {
    vm->fire(vm);
    vm->clear();
}

void vmOsTimerFire(VmOs* vm) { vm->timerList.fire(vm); }

bool vmIsIdentityMapped(VmOs* vm, u64 address, u32 length) {
    constexpr u64 k4G = 0x100000000ull;
    if (address >= k4G || address + length >= k4G) return false;
    const VmMmioBus* bus = &vm->bus->mmio;
    const u32 first = static_cast<u32>(address);
    if (vmmioBusToHost(bus, first) != first) return false;
    if (length == 0) return true;
    const u32 last = first + (length - 1);
    if (vmmioBusToHost(bus, last) != last) return false;
    for (u64 page = (static_cast<u64>(first) & ~0xFFFull) + 0x1000; page <= last; page += 0x1000) {
        if (vmmioBusToHost(bus, static_cast<u32>(page)) != page) return false;
    }
    return true;
}

s32 vioFindFreePortRange(VmOs* vm, u32 length, u32 alignment) {
    u32 limit = kVioPorts;
    // Each refusal lowers the limit, so the search ends.
    for (u32 tries = 0; tries < kVioPorts; ++tries) {
        const s32 base = vioFindFreeWindow(&vm->bus->io, length, alignment, limit);
        if (base <= 0 || base > 0xFFFF) return -1;
        if (gHooks == nullptr || gHooks->assignIoWindow == nullptr) return base;
        const u32 before = limit;
        if (gHooks->assignIoWindow(vm, static_cast<u32>(base), length, &limit)) return base;
        if (limit >= before) return -1;
    }
    return -1;
}
