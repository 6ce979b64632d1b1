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

// The guest PCI bus's INTx routing table (its interrupt router function),
// reached through the bus's own lookups; none without a table.
struct VirqIntxTable {
    const void* table = nullptr;
    // The vPIC line a link input is routed to, 0 when none or disabled.
    u32 (*inputToPin)(const void* table, u32 input) = nullptr;
    // The link input serving an I/O APIC input (or legacy IRQ), 0 when none.
    u32 (*routePin)(const void* table, u8 ioapicInput, u8 legacyIrq) = nullptr;
};

// A PCI device whose interrupt reaches the guest through an I/O APIC pin.
struct VirqPciLine {
    u8 irq;
    u8 vector;
};
constexpr u32 kVirqMaxPciLines = 64;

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

    // The host side taken over at construction.
    VirqIntxTable intx;
    u32 ownedVectors[8] = {};  // host vectors with a handler of the router
    u32 levelVectors[8] = {};  // of those, the ones served by the level handler
    VirqPciLine ioapicPci[kVirqMaxPciLines] = {};
    u32 ioapicPciCount = 0;
    u8 nmiHandler = 0;  // the NMI absorber is installed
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
// Appends a node that waits for the guest's EOI or unmask of line.
void virqWaitForEoi(VirqRouter* router, u8 cpu, u32 line, u8 vector, VirqController* source);
// The vPIC line of a guest interrupt input: through the INTx table when
// there is one (0 for an input that is no link), else the input itself.
u32 virqInputToPicLine(const VirqRouter* router, u32 input);
