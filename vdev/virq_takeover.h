// The host side of a router at its VM's construction: the host interrupt
// lines the OS owns (legacy IRQs, I/O APIC inputs and its PCI devices'
// vectors) are programmed masked, their guest lines recorded and the
// router's handlers installed on their vectors; one guest I/O APIC is built
// per I/O APIC of the host table; NMIs reaching the OS's CPUs are absorbed.
// The teardown gives every line and handler back.
#pragma once

#include "cpu/interrupts.h"
#include "cpu/ioapic.h"
#include "kernel/types.h"
#include "resources/pci_devices.h"

class VirqRouter;
class VmMmioBus;

// Where the takeover reads the host's tables and programs its inputs. By
// default the kernel's I/O APIC list, PCI device table and IRQ routing;
// host tests put a fixture in.
struct VirqHostTables {
    const IoApicTable* (*ioapicTable)();
    u32 (*deviceCount)();
    PciDevice* (*deviceAt)(u32 index);
    // Gives the host input of irq vector v, left masked.
    void (*route)(u32 irq, u8 vector);
    void (*setPinMode)(u32 gsi, u8 cpu, bool activeLow, bool level);
};

const VirqHostTables* virqHostTables();
// Null restores the kernel's tables.
void virqSetHostTables(const VirqHostTables* tables);

// What the takeover answers besides 0.
constexpr u32 kVirqTakeoverNoMemory = 2;
constexpr u32 kVirqTakeoverRefused = 1;  // a handler could not be installed

// Takes over the OS's host lines for router (built with virqRouterInit on
// the OS's boot CPU) and builds its guest I/O APICs on mmio (may be null).
// 0, kVirqTakeoverNoMemory, or kVirqTakeoverRefused (the OS is stopped).
u32 virqTakeOverHostLines(VirqRouter* router, VmMmioBus* mmio);
// Closes every owned host line towards the OS's boot CPU and removes the
// router's handlers; the router's destructor runs it.
void virqReleaseHostLines(VirqRouter* router);

// The host vector of an IRQ the OS of osKey owns (the kernel's, or a new
// I/O APIC vector), 0 when it does not own it.
u8 virqVectorOfOwnedIrq(u32 irq, u8 osKey);
// The guest interrupt input of a PCI device record: a link of the INTx
// table when there is one, else the record's fixed guest line (0: none).
u32 virqGetPciIrq(const VirqRouter* router, const PciDevice* record);

// The guest enabled ACPI: a level-triggered SCI the OS owns is moved from
// the edge handler to the level handler and its host input programmed with
// the given polarity. False when nothing changed (not owned, not level, or
// already level-triggered at the host).
bool virqRouteSci(VirqRouter* router, u8 cpu, u32 irq, bool activeLow, bool level);

// The router's handlers on a host vector, for tests that raise one.
HandlerResult virqIsaIrqHandler(InterruptFrame* frame, u32 argument);
HandlerResult virqLevelIrqHandler(InterruptFrame* frame, u32 argument);
