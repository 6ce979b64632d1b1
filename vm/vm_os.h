// The VM object of a virtualized OS: the OS record tied to the VM's bus, one
// view per CPU of the OS with the CPU's VM state, the global list of VMs, the
// stop path that publishes why a VM stopped (/_CORE/xx `_OS_obs`), the 500 ms
// timer of the boot watchdog, and the stop IPI to the VM's other CPUs.
#pragma once

#include "emu/emu_cpu.h"
#include "kernel/kit/counted_list.h"
#include "kernel/kit/delegate.h"
#include "kernel/kit/ref_holder.h"
#include "kernel/types.h"
#include "memory/guest_memory.h"
#include "vmm/vm_bus.h"
#include "vmm/vm_mmio_bus.h"

struct OsRecord;
class VmOs;
class ExecEngine;
class VmHostSpace;
class VmCpuDevices;

constexpr u8 kVmStopVector = 0x37;
// The emulated CPU's event that ends the runs of its CPU.
constexpr u32 kVmStopEvent = 18;
constexpr u32 kVmObsStopped = 2;     // INIT, failed device set-up, fatal guest condition
constexpr u32 kVmObsStoppedAlt = 5;  // triple fault, shutdown, reset request, command, watchdog
constexpr const char* kVmObsKey = "_OS_obs";
constexpr const char* kVmVirtual8086Key = "virtual_8086_mode";
constexpr u64 kVmTimerPeriodNs = 500000000ull;
constexpr u32 kVmTimerPeriodMs = 500;
constexpr u32 kErrVmNoMemory = 2;
constexpr u32 kErrVmUnknownCpu = 17;

class VmCpuState : public VmCpuMmio {
public:
    EmuCpu emu;
    VmHostSpace* hostSpace = nullptr;  // null: the CPU stays in the hypervisor's space
    void* pagingContext = nullptr;     // made on first use
    void* shadowContext = nullptr;
    VmOs* vm = nullptr;
    VmCpuDevices* devices = nullptr;  // the CPU's local APIC, made and destroyed with the state
};

// One CPU of the OS, in the order of its CPU list.
struct VmOsView {
    u8 hostCpu = 0;
    u8 guestApicId = 0;
    u8 flags = 0;
    u8 startVector = 0;
    VmCpuState* cpuState = nullptr;
    RefHolder* context = nullptr;
    ExecEngine* currentEngine = nullptr;
    VmOs* vm = nullptr;
};

using VmOsListeners = DelegateListOf<VmOs*>;

// Its own base part is the one-shot start notification.
class VmOs : public VmOsListeners {
public:
    ~VmOs() override;

    OsRecord* os = nullptr;
    void* components = nullptr;  // the device set the construction assembles
    VmBus* bus = nullptr;
    u8 virtual8086 = 1;  // /OS/n `virtual_8086_mode` != 0
    volatile u8 stopping = 0;
    u8 refused = 0;       // a virtual CPU of it could not be made (it stops)
    u8 paeHostSpace = 0;  // the guest uses PAE: so do the VM's host address spaces
    VmOsListeners timerList;
    VmOsView* views = nullptr;
    u32 viewCount = 0;
    // The OS's checked guest memory, with the windows its devices add (the
    // BIOS memory); every CPU state's emulated CPU reads and writes here.
    // Its ranges are the VM's own copy (memoryRanges), taken when it is built.
    GuestMemory memory{};
    MemRange* memoryRanges = nullptr;
};

// What the VM needs from modules that are built apart from it: the
// construction of its device set, the virtual PCI bus, the timer service and
// the emulated CPU's event ring. The table starts out with the vm/ modules'
// own routines and the emulator's event ring; host tests put others in
// their place (null gives those back), and an absent entry is a step left
// out.
struct VmOsHooks {
    // Assembles the VM's components (the bus first); false when a device
    // could not be set up.
    bool (*assemble)(VmOs* vm);
    void (*disassemble)(VmOs* vm);
    // False when the virtual PCI bus refuses [base, base + length) as an I/O
    // window; it lowers *limit for the next search.
    bool (*assignIoWindow)(VmOs* vm, u32 base, u32 length, u32* limit);
    // Starts a periodic timer of the VM's timer service that calls
    // vmOsTimerFire(vm).
    void (*timerStart)(VmOs* vm, u64 firstNs, u64 periodNs);
    // Queues an event on an emulated CPU (interrupts off meanwhile).
    void (*queueEvent)(EmuCpu* cpu, u32 event);
};
void vmOsSetHooks(const VmOsHooks* hooks);

// Builds the VM object of os: the views of its CPUs, then the components.
// Null (error 2, stop) when it cannot be allocated.
VmOs* vmOsCreate(OsRecord* os);
void vmOsFree(VmOs* vm);
// The view of a CPU, or error 17 and the stop.
VmOsView* vmGetOsViewOfCpu(VmOs* vm, u8 cpu);
VmOsView* vmGetOsView(VmOs* vm);
// The VM state of a view's CPU, made under the VM-table lock; the VM table
// entry of the calling CPU points at vm meanwhile. With the VM's pool it
// gets its host address space (PAE when the VM's byte says so); a space
// that cannot be built stops the CPU.
VmCpuState* vmCpuStateCreate(VmOs* vm, u8 cpu, PagePool* pool);
void vmCpuStateRelease(VmOs* vm, u8 cpu);
// The VM the CPU works for, from the VM table; null when none.
VmOs* vmForCpu(u8 cpu);

// The stop path: `_OS_obs` 2 (interrupts disabled for good) or 5 (interrupts
// as they are) under the OS's /_CORE/xx, then vmOsStopCores.
void vmOsObsStop(VmOs* vm);
void vmOsObsStopAlt(VmOs* vm);
// Marks the VM stopping, sends the stop IPI to every other CPU of the VM
// that runs it and queues the stop event on the calling CPU.
void vmOsStopCores(VmOs* vm);

// Registers the 500 ms timer with the boot-watchdog check on the start
// notification; the construction calls it when the OS has a watchdog.
bool vmOsArmWatchdogTimer(VmOs* vm);
// Fires the start notification once and empties it.
void vmOsNotifyStarted(VmOs* vm);
// The timer's callback: fires the VM's timer list.
void vmOsTimerFire(VmOs* vm);

// Every page of [address, address + length) maps to itself; false for a
// range that reaches 4 GB.
bool vmIsIdentityMapped(VmOs* vm, u64 address, u32 length);
// A free I/O-port base for a guest device, or -1.
s32 vioFindFreePortRange(VmOs* vm, u32 length, u32 alignment);
