// The interrupt router of one virtualized OS: the one place where real
// interrupt lines meet the guest's controllers. A host or emulated
// interrupt raises a line of the 8259 pair and asserts a pin of the I/O
// APIC covering it. A level host line is closed on arrival and waits, as
// nodes of the EOI wait list, for the first of the guest's EOI or unmask of
// either guest line, which opens it towards the host CPU of the guest's
// chosen destination.
#pragma once

#include "kernel/kit/counted_list.h"
#include "kernel/kit/kit_object.h"
#include "kernel/types.h"
#include "vdev/vpic.h"

class Vioapic;
class Vlapic;
class VdevMachine;

constexpr u32 kVirqPicLineFlag = 0x100;  // added to the line an EOI listener hears from the vPIC
constexpr u32 kVirqMaxIoapics = 8;
constexpr u16 kVirqRouterBudget = 4096;

// Emulated functions that re-raise their line while their condition holds.
class VirqEoiListener {
public:
    virtual ~VirqEoiListener() = default;
    virtual void onEoi(u32 line) = 0;
};

// A host line feeding a guest line: a vPIC line 0-15 or a GSI.
struct RouteNode : ListNode {
    u32 line = 0;
    u8 vector = 0;
    VirqController* source = nullptr;
};

struct VirqCpuEntry {
    u8 hostCpu;
    Vlapic* lapic;
};

class VirqRouter : public KitObject {
public:
    ~VirqRouter() override;
    void onMachineStart(VdevMachine* machine);

    VdevMachine* machine = nullptr;
    Vioapic* ioapics[kVirqMaxIoapics] = {};
    u32 ioapicCount = 0;
    VirqCpuEntry cpus[64] = {};
    u32 cpuCount = 0;
    CountedList routeMap;     // RouteNode
    CountedList eoiWaitList;  // RouteNode
    Vpic pic;
    u8 vectorToInput[256] = {};
    u32 hostLineOpen[8] = {};
    volatile u32 lock = 0xFFFFFFFFu;
    LinkList eoiListeners;  // VirqEoiListener*
};

// The router with its vPIC on the calling (boot) CPU; its I/O APICs join
// with virqAddIoapic. Subscribes the boot CPU's LINT0 to the vPIC's output
// on the start of the boot guest CPU.
void virqRouterInit(VirqRouter* router, VdevMachine* machine, VmIoBus* io);
bool virqAddIoapic(VirqRouter* router, Vioapic* ioapic);
// Records a host line that feeds a guest line; it starts closed, waiting
// for the guest's first unmask. False when no node can be allocated.
bool virqAddRoute(VirqRouter* router, u32 line, u8 vector, VirqController* source);

// A legacy IRQ (host vector 0: an emulated device): 1 when the I/O APIC
// delivered it.
u32 virqSetIsaIrq(VirqRouter* router, u8 cpu, u32 irq, u8 vector);
// A guest line of a PCI function (input 0: none; gsi 0: the host vector's).
u32 virqSetLine(VirqRouter* router, u8 cpu, u32 input, u8 vector, u32 gsi, bool track);
// The guest ended or unmasked line of source: opens a host line waiting
// for it towards hostCpu.
void virqEndOfInterrupt(VirqRouter* router, u8 cpu, u32 line, VirqController* source, u8 hostCpu);
void virqRetargetLine(VirqRouter* router, u8 cpu, u32 line, VirqController* source, u8 hostCpu);
void virqBroadcastEoi(VirqRouter* router, u8 cpu, u8 vector);
// The host CPU of an interrupt destination (the OS's boot CPU when none).
u8 virqResolveDestination(VirqRouter* router, u8 cpu, bool logical, u8 destination);
void virqAddCpu(VirqRouter* router, u8 hostCpu, Vlapic* lapic);
// Forgets the guest CPU of lapic (its local APIC is going away).
void virqRemoveCpu(VirqRouter* router, const Vlapic* lapic);
bool virqAddEoiListener(VirqRouter* router, VirqEoiListener* listener);
// The level handler's step: closes the host line of vector and raises its
// guest input, waiting for the EOI when the line had been open.
void virqLevelIrq(VirqRouter* router, u8 cpu, u8 vector, u32 gsi);
// Whether the router has the host line of vector open.
bool virqHostLineOpen(const VirqRouter* router, u8 vector);
