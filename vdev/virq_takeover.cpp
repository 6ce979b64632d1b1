/*
 * Claims the host interrupt lines one guest OS owns and points them at its router.
 * virqTakeOverHostLines runs in a fixed order: PCI devices first, so that the legacy IRQ pass sees
 * which vectors already have a level handler, then the NMI handler, and the I/O APICs last,
 * because they use the IRQ and vector pairs the PCI pass collected in ioapicPci. The ownedVectors
 * and levelVectors bitmaps of the router remember the installed handlers and their kind;
 * virqReleaseHostLines works from them, and virqRouteSci updates them when it moves a line from
 * the edge to the level handler.
 */
#include "vdev/virq_takeover.h"

#include "cpu/descriptors.h"
#include "cpu/irq_owners.h"
#include "kernel/cpu.h"
#include "vdev/vdev_machine.h"
#include "vdev/vioapic.h"
#include "vdev/virq_host.h"
#include "vdev/virq_router.h"

namespace {

constexpr u32 kCascadeIrq = 2;
// Vector 0 stands for "no vector" in virqVectorOfOwnedIrq, so it must stay outside the takeable
// range.
constexpr u8 kLowestVector = 1;
constexpr u8 kHighestVector = 254;
constexpr s32 kOrderAtHead = 0;
constexpr s32 kOrderAtEnd = -1;
constexpr u8 kPciModeIntx = 1;
constexpr u8 kPciModeMsi = 2;
constexpr u8 kPciModePic = 3;

const IoApicTable* kernelIoapicTable() { return ioApicGetTable(); }
void kernelSetPinMode(u32 gsi, u8 cpu, bool activeLow, bool level) { ioApicSetPinMode(gsi, cpu, activeLow, level); }

const VirqHostTables kKernelTables = {kernelIoapicTable, pciDeviceCount, pciDeviceAt, irqRoute, kernelSetPinMode};
// One pointer shared by all routers, so tables set through virqSetHostTables are not tied to the
// router being built.
const VirqHostTables* current = &kKernelTables;

bool testBit(const u32* set, u8 bit) { return (set[bit / 32] & (1u << (bit % 32))) != 0; }
void setBit(u32* set, u8 bit) { set[bit / 32] |= 1u << (bit % 32); }
void clearBit(u32* set, u8 bit) { set[bit / 32] &= ~(1u << (bit % 32)); }

bool takeable(u8 vector) { return vector >= kLowestVector && vector <= kHighestVector; }

VirqRouter* routerOf(u32 argument) { return reinterpret_cast<VirqRouter*>(static_cast<uintptr_t>(argument)); }

// Removal passes a freshly built record, not the one used at installation. Both must therefore
// come from the same router, routine and order, with the machine's osNumber unchanged in between.
intHandlerRecord recordOf(VirqRouter* router, IntHandlerRoutine routine, s32 order) {
    const s32 os = router->machine != nullptr ? router->machine->osNumber : kIntFilterAny;
    return {routine, static_cast<u32>(reinterpret_cast<uintptr_t>(router)), order, os, kIntFilterAny, nullptr};
}

u8 osKeyOf(const VirqRouter* router) { return router->machine != nullptr ? router->machine->osBootCpu : 0; }

// The router's handler on an owned vector; false when the kernel refused it.
bool ownVector(VirqRouter* router, u8 vector, bool level) {
    const intHandlerRecord record = recordOf(router, level ? virqLevelIrqHandler : virqIsaIrqHandler, kOrderAtEnd);
    // The bits are set only once the handler is in, so that virqReleaseHostLines does not try to
    // remove one that was refused.
    if (intAddHandler(vector, &record) != 0) return false;
    setBit(router->ownedVectors, vector);
    if (level) setBit(router->levelVectors, vector);
    return true;
}

HandlerResult nmiAbsorber(InterruptFrame*, u32) { return kHandlerHandled; }

// A device of this OS (or one the hypervisor keeps for itself): its guest
// input and, by its interrupt mode, the level handler or an I/O APIC pin.
u32 addPciDevice(VirqRouter* router, const PciDevice* record) {
    if (record->owner != osKeyOf(router) && (record->flags & kPciFlagHypervisorReserved) == 0) return 0;
    // A vector already in the record wins; otherwise it is looked up or allocated from the
    // device's IRQ, which gives 0 when another OS owns that IRQ.
    const u8 vector = record->vector != 0 ? record->vector : virqVectorOfOwnedIrq(record->irq, osKeyOf(router));
    // The 0 means success here: a device without a usable vector, or with one that already has a
    // handler, is passed over and the takeover goes on.
    if (!takeable(vector) || testBit(router->ownedVectors, vector)) return 0;
    const u32 input = virqGetPciIrq(router, record);
    if (input != 0) {
        router->vectorToInput[vector] = static_cast<u8>(input);
        const u32 line = virqInputToPicLine(router, input);
        // A PIC line of 0 means the input has no way to the 8259 pair; the vector keeps its entry
        // in vectorToInput but gets no vPIC route.
        if (line != 0 && !virqAddRoute(router, line, vector, &router->pic)) return kVirqTakeoverNoMemory;
    }
    if (record->interruptMode == kPciModeIntx || record->interruptMode == kPciModePic) {
        if (!ownVector(router, vector, true)) return kVirqTakeoverRefused;
    } else if (record->interruptMode == kPciModeMsi && router->ioapicPciCount < kVirqMaxPciLines) {
        // No handler is installed in this mode. The pair is kept so that buildIoapics can add a
        // route on the guest I/O APIC whose range holds the IRQ.
        router->ioapicPci[router->ioapicPciCount++] = {record->irq, vector};
    }
    return 0;
}

// The legacy IRQs the OS owns feed the vPIC, each through the edge handler
// unless a PCI device's level handler already serves its vector.
u32 takeLegacyIrqs(VirqRouter* router) {
    // IRQ 0 is left out by the start value and the cascade input by the test below, as that one
    // links the two 8259s and carries no device.
    for (u32 irq = 1; irq < irqGetCount(); ++irq) {
        if (irq == kCascadeIrq) continue;
        const u8 vector = virqVectorOfOwnedIrq(irq, osKeyOf(router));
        if (!takeable(vector)) continue;
        current->route(irq, vector);
        if (!virqAddRoute(router, irq, vector, &router->pic)) return kVirqTakeoverNoMemory;
        if (!testBit(router->ownedVectors, vector) && !ownVector(router, vector, false)) return kVirqTakeoverRefused;
    }
    return 0;
}

// One guest I/O APIC per host I/O APIC, with the owned inputs it covers.
u32 buildIoapics(VirqRouter* router, VmMmioBus* mmio) {
    const IoApicTable* table = current->ioapicTable != nullptr ? current->ioapicTable() : nullptr;
    // Without a table there is nothing to build, which counts as success.
    if (table == nullptr) return 0;
    for (u32 i = 0; i < table->count && router->ioapicCount < kVirqMaxIoapics; ++i) {
        const IoApicEntry& host = table->records[i];
        // An I/O APIC whose pins could not be counted gives the guest none.
        if (host.inputs == 0 || host.inputs > kVioapicMaxEntries) continue;
        Vioapic* ioapic = new Vioapic;
        if (ioapic == nullptr) return kVirqTakeoverNoMemory;
        // Until virqAddIoapic succeeds the object belongs to this function, so a failure of either
        // call deletes it.
        if (!vioapicInit(ioapic, router->machine, router, mmio, host.id, host.gsiBase, host.inputs, host.address) ||
            !virqAddIoapic(router, ioapic)) {
            delete ioapic;
            return kVirqTakeoverNoMemory;
        }
        // Walks the GSIs of this I/O APIC only: base 24 with 24 inputs visits 24 to 47.
        for (u32 gsi = host.gsiBase; gsi < static_cast<u32>(host.gsiBase) + host.inputs; ++gsi) {
            if (gsi == 0 || gsi == kCascadeIrq) continue;
            const u8 vector = virqVectorOfOwnedIrq(gsi, osKeyOf(router));
            if (takeable(vector)) {
                current->route(gsi, vector);
                if (!virqAddRoute(router, gsi, vector, ioapic)) return kVirqTakeoverNoMemory;
            }
            // Devices can share an IRQ, so the search goes on after a match: two entries for GSI
            // 18 give two routes, each with the vector of its entry.
            for (u32 p = 0; p < router->ioapicPciCount; ++p) {
                if (router->ioapicPci[p].irq != gsi) continue;
                if (!virqAddRoute(router, gsi, router->ioapicPci[p].vector, ioapic)) return kVirqTakeoverNoMemory;
            }
        }
    }
    return 0;
}

}  // namespace

const VirqHostTables* virqHostTables() { return current; }

void virqSetHostTables(const VirqHostTables* tables) { current = tables != nullptr ? tables : &kKernelTables; }

u8 virqVectorOfOwnedIrq(u32 irq, u8 osKey) {
    if (irqGetOwner(irq) != osKey) return 0;
    // A vector the kernel already has for the IRQ is reused; a new one is allocated only when the
    // lookup gives nothing from 1 to kIntVectorCount - 1.
    const s32 known = irqFindVectorOfIrq(irq);
    if (known > 0 && known < static_cast<s32>(kIntVectorCount)) return static_cast<u8>(known);
    return irqAllocIoApicVector(irq);
}

u32 virqGetPciIrq(const VirqRouter* router, const PciDevice* record) {
    if (router->intx.table != nullptr && router->intx.routePin != nullptr)
        return router->intx.routePin(router->intx.table, record->irq, 0);
    // kPciNoIrq becomes 0, the value addPciDevice tests for "no input".
    return record->programmedLine == kPciNoIrq ? 0 : record->programmedLine;
}

u32 virqTakeOverHostLines(VirqRouter* router, VmMmioBus* mmio) {
    for (u32 i = 0; i < current->deviceCount(); ++i) {
        const PciDevice* record = current->deviceAt(i);
        if (record == nullptr) continue;
        const u32 status = addPciDevice(router, record);
        // Nothing is rolled back on failure: what was installed so far stays marked in the router,
        // where virqReleaseHostLines finds it.
        if (status != 0) return status;
    }
    const u32 legacy = takeLegacyIrqs(router);
    if (legacy != 0) return legacy;
    const intHandlerRecord nmi = recordOf(router, nmiAbsorber, kOrderAtHead);
    if (intAddHandler(kIntVectorNmi, &nmi) != 0) return kVirqTakeoverRefused;
    router->nmiHandler = 1;
    return buildIoapics(router, mmio);
}

void virqReleaseHostLines(VirqRouter* router) {
    const u8 boot = osKeyOf(router);
    for (u32 v = 0; v < kIntVectorCount; ++v) {
        const u8 vector = static_cast<u8>(v);
        if (!testBit(router->ownedVectors, vector)) continue;
        // The line is closed while its handler is still installed, so that it does not fire
        // without one. Clearing the bits afterwards makes a second call a no-op.
        virqHost()->closeLine(vector, boot);
        const bool level = testBit(router->levelVectors, vector);
        const intHandlerRecord record = recordOf(router, level ? virqLevelIrqHandler : virqIsaIrqHandler, kOrderAtEnd);
        intRemoveHandler(vector, &record);
        clearBit(router->ownedVectors, vector);
        clearBit(router->levelVectors, vector);
    }
    if (router->nmiHandler != 0) {
        const intHandlerRecord nmi = recordOf(router, nmiAbsorber, kOrderAtHead);
        intRemoveHandler(kIntVectorNmi, &nmi);
        router->nmiHandler = 0;
    }
}

bool virqRouteSci(VirqRouter* router, u8 cpu, u32 irq, bool activeLow, bool level) {
    // The host pin must not be level-triggered yet; once the host reports it as level, a repeated
    // call ends here.
    if (!level || irqGetOwner(irq) != osKeyOf(router) || virqHost()->pinIsLevel(irq)) return false;
    const s32 found = irqFindVectorOfIrq(irq);
    // Only an existing vector is moved; none is allocated here.
    if (found <= 0 || found > kHighestVector) return false;
    const u8 vector = static_cast<u8>(found);
    if (!testBit(router->levelVectors, vector)) {
        if (testBit(router->ownedVectors, vector)) {
            const intHandlerRecord edge = recordOf(router, virqIsaIrqHandler, kOrderAtEnd);
            intRemoveHandler(vector, &edge);
            // The bit goes together with the edge handler: if ownVector fails below, the release
            // must not remove a handler that is already gone.
            clearBit(router->ownedVectors, vector);
        }
        if (!ownVector(router, vector, true)) {
            // Neither handler is on the vector now, so the OS cannot go on receiving this
            // interrupt and is stopped.
            if (router->machine != nullptr) vdevStopOs(router->machine);
            return false;
        }
    }
    // The level path raises the vPIC line too, as the edge path did, so a
    // guest that runs ACPI on its 8259 pair keeps its SCI.
    if (irq < 16) router->vectorToInput[vector] = static_cast<u8>(irq);
    // The pin changes to level only after the level handler is in place, so a level interrupt does
    // not meet the edge handler.
    current->setPinMode(irq, cpu, activeLow, true);
    for (u32 i = 0; i < router->ioapicCount; ++i) {
        Vioapic* ioapic = router->ioapics[i];
        if (ioapic->firstInput() > irq || irq > ioapic->lastInput()) continue;
        // The waiting node lets the guest's EOI or unmask of this input open the line; the first
        // I/O APIC whose inclusive range holds the IRQ gets it.
        virqWaitForEoi(router, cpu, irq, vector, ioapic);
        break;
    }
    return true;
}

HandlerResult virqIsaIrqHandler(InterruptFrame* frame, u32 argument) {
    const u8 vector = static_cast<u8>(frame->vector);
    const s32 irq = irqOfVector(vector);
    // A vector that belongs to no IRQ gives a negative number and raises nothing.
    if (irq >= 0) virqSetIsaIrq(routerOf(argument), static_cast<u8>(cpuGetApicId()), static_cast<u32>(irq), vector);
    return kHandlerNotHandled;
}

HandlerResult virqLevelIrqHandler(InterruptFrame* frame, u32 argument) {
    // GSI 0 leaves the guest input to be found from the host vector.
    virqLevelIrq(routerOf(argument), static_cast<u8>(cpuGetApicId()), static_cast<u8>(frame->vector), 0);
    return kHandlerNotHandled;
}
