/*
 * Carries real interrupts to the guest's 8259 pair and I/O APICs and lets the real line fire again
 * after the guest's EOI. A level interrupt closes its host line, notes in eoiWaitList which guest
 * lines may answer for it, and raises them. virqEndOfInterrupt looks up those notes and either
 * reopens the line and drops them, or raises the interrupt again if an open line still asserts.
 * routeMap is the lasting record used to re-direct lines, and hostLineOpen has one bit per host
 * vector. No guest line is raised while the router lock is held, because a raise can take a pin
 * lock or this lock again.
 */
#include "vdev/virq_router.h"

#include "cpu/interrupts.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/lock.h"
#include "vdev/vdev_machine.h"
#include "vdev/vioapic.h"
#include "vdev/virq_host.h"
#include "vdev/virq_takeover.h"
#include "vdev/vlapic.h"

namespace {

constexpr u32 kPicLines = 16;
constexpr u32 kCascadeIrq = 2;
constexpr u32 kTimerIrqPin = 2;  // IRQ 0 arrives on I/O APIC pin 2

class RouterLock {
public:
    RouterLock(VirqRouter* router, u8 cpu) : word_(&router->lock), cpu_(cpu) {
        lockAcquireTakeover(word_, cpu_, kVirqRouterBudget, delay1Us);
    }
    ~RouterLock() { lockReleaseOwner(word_, cpu_); }
    RouterLock(const RouterLock&) = delete;
    RouterLock& operator=(const RouterLock&) = delete;

private:
    volatile u32* word_;
    u8 cpu_;
};

bool testBit(const u32* set, u8 bit) { return (set[bit / 32] & (1u << (bit % 32))) != 0; }
void setBit(u32* set, u8 bit) { set[bit / 32] |= 1u << (bit % 32); }
void clearBit(u32* set, u8 bit) { set[bit / 32] &= ~(1u << (bit % 32)); }

RouteNode* newNode(u32 line, u8 vector, VirqController* source) {
    RouteNode* node = new RouteNode;
    if (node == nullptr) return nullptr;
    node->line = line;
    node->vector = vector;
    node->source = source;
    return node;
}

// Appends under the router lock; a node that cannot be allocated leaves the
// host line closed for good, which only that line's device feels.
void waitForEoi(VirqRouter* router, u8 cpu, u32 line, u8 vector, VirqController* source) {
    // The node is allocated before the lock is taken, which keeps the locked part short.
    RouteNode* node = newNode(line, vector, source);
    if (node == nullptr) return;
    RouterLock lock(router, cpu);
    router->eoiWaitList.append(node);
}

// Takes the first node each time, so no link is read from a node already deleted.
void freeNodes(CountedList* list) {
    while (!list->empty()) {
        ListNode* node = list->first();
        list->unlink(node);
        delete static_cast<RouteNode*>(node);
    }
}

Vioapic* covering(VirqRouter* router, u32 gsi) {
    for (u32 i = 0; i < router->ioapicCount; ++i) {
        Vioapic* ioapic = router->ioapics[i];
        if (ioapic->firstInput() <= gsi && gsi <= ioapic->lastInput()) return ioapic;
    }
    return nullptr;
}

// Null when no guest CPU is registered for that host CPU.
Vlapic* lapicOfHost(VirqRouter* router, u8 hostCpu) {
    for (u32 i = 0; i < router->cpuCount; ++i) {
        if (router->cpus[i].hostCpu == hostCpu) return router->cpus[i].lapic;
    }
    return nullptr;
}

u8 bootCpu(const VirqRouter* router, u8 cpu) { return router->machine != nullptr ? router->machine->osBootCpu : cpu; }

// The logical id of a guest CPU as its LDR names it.
u8 logicalIdOf(const Vlapic* lapic) {
    return static_cast<u8>(*reinterpret_cast<const u32*>(lapic->page + kVlapicLdr) >> 24);
}
// The top four bits of the DFR: 0xF is the flat model, 0 the cluster model.
u32 dfrModelOf(const Vlapic* lapic) { return *reinterpret_cast<const u32*>(lapic->page + kVlapicDfr) >> 28; }

}  // namespace

VirqRouter::~VirqRouter() {
    virqReleaseHostLines(this);
    if (machine != nullptr) machine->startEvent.unsubscribe(this);
    // A router refused while it was built must not stay the machine's.
    if (machine != nullptr && machine->router == this) machine->router = nullptr;
    // The router owns the I/O APICs that virqAddIoapic accepted; one it refused stays with the
    // caller.
    for (u32 i = 0; i < ioapicCount; ++i) delete ioapics[i];
    freeNodes(&routeMap);
    freeNodes(&eoiWaitList);
}

// The 8259 pair's output goes to LINT0 of the boot guest CPU. Its local APIC is looked up at
// start; without one the OS is stopped.
void VirqRouter::onMachineStart(VdevMachine* starting) {
    VdevCpu* boot = vdevCpuOfHost(starting, starting->osBootCpu);
    if (boot == nullptr || boot->lapic == nullptr) {
        vdevStopOs(starting);
        return;
    }
    dlgRegister(&pic.output, boot->lapic, &Vlapic::onLint0);
}

void virqRouterInit(VirqRouter* router, VdevMachine* machine, VmIoBus* io) {
    router->machine = machine;
    router->lock = kLockFree;
    vpicInit(&router->pic, machine, router, io);
    if (machine != nullptr) {
        machine->router = router;
        dlgRegister(&machine->startEvent, router, &VirqRouter::onMachineStart);
    }
}

bool virqAddIoapic(VirqRouter* router, Vioapic* ioapic) {
    if (router->ioapicCount >= kVirqMaxIoapics) return false;
    router->ioapics[router->ioapicCount++] = ioapic;
    return true;
}

// Both nodes are allocated before either is linked, so a failure leaves the lists unchanged. The
// wait node is there from the beginning so that the first end of interrupt on this line, such as
// the guest's unmask of its pin, finds it and opens a host line not yet marked open.
bool virqAddRoute(VirqRouter* router, u32 line, u8 vector, VirqController* source) {
    RouteNode* route = newNode(line, vector, source);
    RouteNode* wait = newNode(line, vector, source);
    if (route == nullptr || wait == nullptr) {
        delete route;
        delete wait;
        return false;
    }
    router->routeMap.append(route);
    RouterLock lock(router, static_cast<u8>(cpuGetApicId()));
    router->eoiWaitList.append(wait);
    return true;
}

// Raises an ISA interrupt on the 8259 pair and on the I/O APIC; the guest's own masks decide which
// of them delivers. The result is that of the I/O APIC side only.
u32 virqSetIsaIrq(VirqRouter* router, u8 cpu, u32 irq, u8 vector) {
    Vioapic* first = router->ioapicCount != 0 ? router->ioapics[0] : nullptr;
    // A level input would keep firing until the guest has served its device, so its host line is
    // closed first. The waits are queued before the raises, or a quick EOI on another CPU would
    // find nothing to reopen.
    if (irq != 0 && vector != 0 && irq > kCascadeIrq && virqHost()->pinIsLevel(irq)) {
        clearBit(router->hostLineOpen, vector);
        virqHost()->closeLine(vector, cpu);
        waitForEoi(router, cpu, irq, vector, &router->pic);
        if (first != nullptr) waitForEoi(router, cpu, irq, vector, first);
    }
    if (irq < kPicLines) vpicRaise(&router->pic, irq);
    // An IRQ above the first I/O APIC's pins reaches the one covering it.
    const u32 pin = irq == 0 ? kTimerIrqPin : irq;
    Vioapic* ioapic = covering(router, pin);
    return ioapic != nullptr ? vioapicAssertPin(ioapic, cpu, pin) : 0;
}

// Raises a device's line on both controllers. A line of 0 means no 8259 input, and a gsi of 0
// means it is derived from the host vector. With track set, a wait is queued before each raise;
// without it, either no reopening is needed or the waits are already queued.
u32 virqSetLine(VirqRouter* router, u8 cpu, u32 input, u8 vector, u32 gsi, bool track) {
    const u32 line = input != 0 ? virqInputToPicLine(router, input) : 0;
    if (line != 0 && line < kPicLines) {
        if (track) waitForEoi(router, cpu, line, vector, &router->pic);
        vpicRaise(&router->pic, line);
    }
    if (gsi == 0) {
        const s32 irq = irqOfVector(vector);
        if (irq < 0) return 0;
        gsi = static_cast<u32>(irq);
    }
    Vioapic* ioapic = covering(router, gsi);
    if (ioapic == nullptr) return 0;
    if (track) waitForEoi(router, cpu, gsi, vector, ioapic);
    return vioapicAssertPin(ioapic, cpu, gsi);
}

void virqEndOfInterrupt(VirqRouter* router, u8 cpu, u32 line, VirqController* source, u8 hostCpu) {
    const u32 heard = source == &router->pic ? line + kVirqPicLineFlag : line;
    for (ListNode* link = router->eoiListeners.first(); link != router->eoiListeners.end(); link = link->next) {
        static_cast<VirqEoiListener*>(static_cast<ListLink*>(link)->element)->onEoi(heard);
    }
    u8 reraise = 0;
    {
        RouterLock lock(router, cpu);
        ListNode* node = router->eoiWaitList.first();
        while (node != router->eoiWaitList.end()) {
            const RouteNode* waiting = static_cast<RouteNode*>(node);
            // The source must match too, since the same number can be an 8259 line and a GSI.
            if (waiting->line != line || waiting->source != source) {
                node = node->next;
                continue;
            }
            const u8 vector = waiting->vector;
            if (!testBit(router->hostLineOpen, vector)) {
                // Marked open before it is opened: the interrupt may arrive on another CPU at
                // once, and virqLevelIrq there clears the bit. Setting it afterwards would show a
                // closed line as open.
                setBit(router->hostLineOpen, vector);
                virqHost()->openLine(vector, cpu, hostCpu);
            } else if (virqHost()->lineAsserts(vector, cpu)) {
                // The line is open and still asserts, so the guest needs another interrupt. The
                // waits stay queued for its EOI, which is why the raise below passes track as
                // false.
                reraise = vector;
                break;
            }
            // Every guest line this host line feeds stops waiting for it.
            ListNode* scan = router->eoiWaitList.first();
            while (scan != router->eoiWaitList.end()) {
                ListNode* next = scan->next;
                if (static_cast<RouteNode*>(scan)->vector == vector) {
                    router->eoiWaitList.unlink(scan);
                    delete static_cast<RouteNode*>(scan);
                }
                scan = next;
            }
            // Starts over from the head, because the node just handled was deleted with the
            // others.
            node = router->eoiWaitList.first();
        }
    }
    // Raised again outside the lock: the raise may wait for the EOI again.
    if (reraise != 0) virqSetLine(router, cpu, router->vectorToInput[reraise], reraise, 0, false);
}

void virqRetargetLine(VirqRouter* router, u8 cpu, u32 line, VirqController* source, u8 hostCpu) {
    // Goes on after a match, since several host vectors can share one guest line.
    for (ListNode* node = router->routeMap.first(); node != router->routeMap.end(); node = node->next) {
        const RouteNode* route = static_cast<RouteNode*>(node);
        if (route->line == line && route->source == source) virqHost()->retargetLine(route->vector, cpu, hostCpu);
    }
}

void virqBroadcastEoi(VirqRouter* router, u8 cpu, u8 vector) {
    // The EOI names only a vector, and any I/O APIC may hold pins that use it.
    for (u32 i = 0; i < router->ioapicCount; ++i) vioapicEoi(router->ioapics[i], cpu, vector);
}

// Reduces a guest destination to one host CPU, as a real line is directed at a single one.
// Whatever matches no registered guest CPU, for example a physical broadcast to 0xFF when no local
// APIC has that id, goes to the boot CPU.
u8 virqResolveDestination(VirqRouter* router, u8 cpu, bool logical, u8 destination) {
    const u8 boot = bootCpu(router, cpu);
    if (!logical) {
        for (u32 i = 0; i < router->cpuCount; ++i) {
            if (router->cpus[i].lapic->apicId == destination) return router->cpus[i].hostCpu;
        }
        return boot;
    }
    if (destination == 0) return boot;
    const Vlapic* own = lapicOfHost(router, cpu);
    // The calling guest CPU's DFR decides for the whole lookup; a host CPU without a guest CPU
    // counts as flat.
    const bool flat = own == nullptr || dfrModelOf(own) != 0;
    u8 picked = 0;
    if (flat) {
        // Keeps the lowest set bit: 0x0C becomes 0x04, and the CPU whose logical id is exactly
        // 0x04 is taken.
        picked = static_cast<u8>(destination & -destination);
    } else {
        // The high nibble names the cluster and the low nibble its members: 0x26 keeps cluster 2
        // and the lowest member, giving 0x22.
        const u8 members = destination & 0x0F;
        picked = static_cast<u8>((destination & 0xF0) | (members != 0 ? (members & -members) : 0x10));
    }
    for (u32 i = 0; i < router->cpuCount; ++i) {
        if (logicalIdOf(router->cpus[i].lapic) == picked) return router->cpus[i].hostCpu;
    }
    return boot;
}

// Adding a host CPU or a local APIC twice, a CPU that is not the machine's, or one more than the
// table holds is silently ignored.
void virqAddCpu(VirqRouter* router, u8 hostCpu, Vlapic* lapic) {
    for (u32 i = 0; i < router->cpuCount; ++i) {
        if (router->cpus[i].hostCpu == hostCpu || router->cpus[i].lapic == lapic) return;
    }
    if (router->machine != nullptr && vdevCpuOfHost(router->machine, hostCpu) == nullptr) return;
    if (router->cpuCount >= sizeof router->cpus / sizeof router->cpus[0]) return;
    router->cpus[router->cpuCount++] = {hostCpu, lapic};
}

void virqRemoveCpu(VirqRouter* router, const Vlapic* lapic) {
    for (u32 i = 0; i < router->cpuCount; ++i) {
        if (router->cpus[i].lapic != lapic) continue;
        // The last entry fills the gap, so the order is not kept: removing entry 0 of 3 moves
        // entry 2 to the front and clears slot 2.
        router->cpus[i] = router->cpus[--router->cpuCount];
        router->cpus[router->cpuCount] = {};
        return;
    }
}

bool virqAddEoiListener(VirqRouter* router, VirqEoiListener* listener) { return router->eoiListeners.add(listener); }

// Closes the host line before raising the guest's, since a level source would otherwise interrupt
// again before the guest has served it. Only a close that found the line open queues waits, so a
// repeat on a closed line adds no duplicates.
void virqLevelIrq(VirqRouter* router, u8 cpu, u8 vector, u32 gsi) {
    clearBit(router->hostLineOpen, vector);
    const bool wasOpen = virqHost()->closeLine(vector, cpu);
    virqSetLine(router, cpu, router->vectorToInput[vector], vector, gsi, wasOpen);
}

bool virqHostLineOpen(const VirqRouter* router, u8 vector) { return testBit(router->hostLineOpen, vector); }

void virqWaitForEoi(VirqRouter* router, u8 cpu, u32 line, u8 vector, VirqController* source) {
    waitForEoi(router, cpu, line, vector, source);
}

// Without a routing table the input number is itself the 8259 line.
u32 virqInputToPicLine(const VirqRouter* router, u32 input) {
    if (router->intx.table == nullptr || router->intx.inputToPin == nullptr) return input;
    return router->intx.inputToPin(router->intx.table, input);
}
