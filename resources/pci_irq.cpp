// PCI interrupt and resource assignment, the per-OS device lists and the
// PCI listing.
#include "resources/pci_irq.h"

#include "config/os_section.h"
#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/interrupts.h"
#include "cpu/ioapic.h"
#include "cpu/irq_owners.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "kernel/stop.h"
#include "kernel/units.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"
#include "resources/io_ranges.h"
#include "resources/pci_config.h"
#include "resources/pci_msi.h"
#include "resources/pci_routing.h"
#include "resources/pci_sections.h"

// Turns the scanned PCI table into an assignment of interrupts and memory to the OSes.
// pciAssignInterrupts drives it in a fixed order: INTx resolution, interrupt kinds, IRQ sharing,
// MSI, vectors, line registers, the registry lists, the memory map and last the listing. The
// PciDevice records carry the results from step to step, and later steps also read IRQ owners and
// registry values that earlier ones wrote, so the order cannot be changed freely. The hooks and
// the cached 8259 setting are the state kept between calls, and pciIrqReset clears both.
constexpr u32 kLocFallback = 0x0417A001;
constexpr u32 kLocDeviceLists = 0x0417A002;
constexpr u32 kLocMsiIndices = 0x0417A003;

namespace {

// Held by pointer, not copied, so the caller's table must stay alive as long as placeBar can run.
// While it is null there are no root windows, and a BAR without an address stays unplaced.
const PciIrqHooks* gServices = nullptr;
// Tells "not read yet" apart from a setting that was read as 0, so the registry is asked once
// until pciIrqReset.
bool gUse8259Read = false;
u32 gUse8259 = 0;

// Size of a whole output line with its terminator; append() cuts whatever would go beyond it.
constexpr u32 kLineSize = 160;
constexpr u32 kDescriptionSize = 32;
// I/O ports end at 0xFFFF. A register value above this limit is not taken as a port address when
// the ranges are handed to the OSes.
constexpr u16 kIoBarLimit = 0xFFFE;
constexpr u32 kIoBarSpace = 0x10000;
// Strips the two low flag bits of an I/O BAR: a register value of 0xE001 gives port 0xE000.
constexpr u16 kIoBaseMask = 0xFFFC;
constexpr u8 kCommandMemoryOnly = 2;
constexpr u8 kClassBaseSystem = 0x08;
constexpr u8 kProgIfIoApic = 0x10;
constexpr u8 kProgIfIoxApic = 0x20;

// An owner byte below the limit is the key of an OS, the same value as its bootCpu; other values
// are markers such as kPciOwnerNone and kPciOwnerSplit. It is not the OS number shown to users,
// which osNumberOf looks up.
bool isOs(u8 owner) { return owner < kPciOwnerOsLimit; }
// The isOs test comes first so that partitionIsVirtualized is not asked about a marker value. A
// function without an OS is thus neither virtualized nor privileged.
bool isVirtualizedOwner(u8 owner) { return isOs(owner) && partitionIsVirtualized(owner); }
bool isPrivilegedOwner(u8 owner) { return isOs(owner) && !partitionIsVirtualized(owner); }
bool isReserved(const PciDevice& r) { return (r.flags & kPciFlagHypervisorReserved) != 0; }
bool hasIrq(const PciDevice& r) { return r.irq != kPciNoIrq; }
// The capability offset doubles as the flag: offset 0 lies in the configuration header, where no
// capability can be.
bool hasMsi(const PciDevice& r) { return r.msiOffset != 0; }
bool isIntx(const PciDevice& r) { return r.interruptKind == kPciIntIoApic || r.interruptKind == kPciInt8259; }

// OS number for the messages; kOsNoId when the key names no OS.
u32 osNumberOf(u8 owner) { return partitionIdOfBootApic(owner); }

void pause3() { logPauseIfShown(3); }

// Keeps the more precise error a callee has already recorded, and sets the general one only when
// none is pending. The caller therefore gets a nonzero code in the first case.
u32 failWith(u32 fallback) {
    u32 last = errGetLast();
    return last != 0 ? last : errSet(fallback, kLocFallback);
}

// Writes the live register and the configuration copy together, since later steps such as
// programLine read the line from the copy. The register is not read back here; programLine does
// that itself where the value must have stuck.
void setLine(PciDevice& r, u8 line) {
    pciCfgWrite8(r.bus, r.device, r.function, kPciCfgInterruptLine, line);
    r.config[kPciCfgInterruptLine] = line;
}

u8 use8259Setting() {
    if (!gUse8259Read) {
        // Zero is stored before the read so that a missing key counts as "off".
        gUse8259 = 0;
        regReadDword(kPciIrqPath, kPciKeyUse8259, &gUse8259);
        gUse8259Read = true;
    }
    return gUse8259 != 0 ? 1 : 0;
}

// ---- the kind each function's configuration asks for ----------------------------

void decideKind(PciDevice& r, u32 autoMode, u32 bridgeInterrupt) {
    // A PCI-to-PCI bridge with an interrupt pin does not keep a mode of its own: the global bridge
    // setting replaces it. A bridge without a pin keeps what it had.
    if (r.p2pBridge != 0 && r.intPin != 0) r.interruptMode = static_cast<u8>(bridgeInterrupt);
    const u8 mode = r.interruptMode;
    // Undecided is a real outcome and not just a start value. It remains when no case below fits,
    // for instance INTx mode without an IRQ, and in automatic mode it marks the functions
    // autoPasses still has to settle.
    r.interruptKind = kPciUndecided;
    switch (mode) {
    case kPciModeMsi:
    case kPciModeMsiAlt:
        // A virtualized OS needs an IRQ number to go with the MSI, so without one the request is
        // dropped and the kind stays undecided. Reserved functions and privileged owners are not
        // held to this.
        if (!hasIrq(r) && isVirtualizedOwner(r.owner)) {
            logPrintNoScreen(
                "PCI device (bus/dev/func) %3u/%02u/%u is configured for \"%s\" %u but\ndoesn't have a "
                "corresponding Interrupt Pin. Ignoring key.\n",
                r.bus, r.device, r.function, "interrupt_mode", mode);
        } else if (hasMsi(r)) {
            r.interruptKind = kPciIntMsi;
        } else if (isReserved(r)) {
            r.interruptKind = kPciIntNone;
        } else {
            logPrint(3,
                     "PCI device (bus/dev/func) %3u/%02u/%u is configured for MSI which is not\nsupported by "
                     "this device. Using INTx mode.\n",
                     r.bus, r.device, r.function);
            pause3();
            // The fallback to INTx needs an IRQ as well; a function with neither MSI nor IRQ stays
            // undecided.
            if (hasIrq(r)) r.interruptKind = kPciIntIoApic;
        }
        break;
    case kPciMode8259:
        if (hasIrq(r)) r.interruptKind = kPciInt8259;
        break;
    case kPciModeIntx:
        if (hasIrq(r)) r.interruptKind = kPciIntIoApic;
        break;
    case kPciModeNone: r.interruptKind = kPciIntNone; break;
    case kPciModeAuto:
        if (r.p2pBridge != 0) {
            r.interruptKind = kPciIntNone;
        } else if (autoMode != 0 && hasMsi(r)) {
            // Decided once the IRQ owners are known.
        } else if (hasIrq(r)) {
            r.interruptKind = kPciIntIoApic;
        }
        break;
    default: break;
    }
}

// ---- automatic mode -----------------------------------------------------------------

void autoPasses(PciDevice* table, u32 count) {
    // Automatic choice in three passes over functions still undecided. Say two virtualized OSes
    // each own one MSI-capable function on IRQ 16, which has no owner yet: pass 1 finds no match,
    // pass 2 gives IRQ 16 and INTx to the first function, and the second, now facing a foreign
    // owner, gets MSI in pass 3. Finishing each pass over the whole table before the next lets
    // existing IRQ owners count before free IRQs are claimed.
    for (u32 pass = 1; pass <= 3; ++pass) {
        for (u32 i = 0; i < count; ++i) {
            PciDevice& r = table[i];
            if (r.interruptKind != kPciUndecided || r.interruptMode != kPciModeAuto) continue;
            const bool virtualized = isVirtualizedOwner(r.owner);
            if (pass == 1) {
                // Pass 1 changes no IRQ owner. It settles functions whose IRQ already belongs to
                // their OS, by configuration or because pciCheckIrqSharing gave it to that OS for
                // another function.
                if (hasIrq(r) && virtualized && irqGetOwner(r.irq) == r.owner) r.interruptKind = kPciIntIoApic;
            } else if (pass == 2) {
                u8 irqOwner = hasIrq(r) ? irqGetOwner(r.irq) : kIrqNoOwner;
                // Claiming the IRQ is part of the condition: if irqSetOwner refuses, the function
                // stays undecided and pass 3 may still give it MSI.
                if (hasIrq(r) && virtualized && (irqOwner == r.owner || irqOwner == kIrqNoOwner) &&
                    irqSetOwner(r.irq, r.owner) == 0)
                    r.interruptKind = kPciIntIoApic;
            } else if (hasMsi(r) && !(!hasIrq(r) && virtualized)) {
                // Functions of privileged OSes reach this pass untouched, because the first two
                // accept virtualized owners only. A virtualized function without an IRQ is left
                // out, the same rule decideKind applies to explicit MSI.
                r.interruptKind = kPciIntMsi;
            }
        }
    }
    // A refused claim in pass 2 is an expected result, so its error must not be left for failWith
    // to pick up later.
    errClear();
}

// ---- MSI and MSI-X ------------------------------------------------------------------

void programMsi(PciDevice& r) {
    if (!isOs(r.owner) && !isReserved(r)) return;
    // A table that could not be configured is treated as if the capability were absent.
    // markMsixAreas tests the same flag later and then leaves the memory map alone for this
    // function.
    if (r.caps[kPciCapMsix].present != 0 && msixConfigure(&r) == 0) r.caps[kPciCapMsix].present = 0;
    if (!hasMsi(r)) return;
    if (isReserved(r) || isVirtualizedOwner(r.owner)) {
        // The vector is allocated for every MSI-capable function of this group, also when its kind
        // is INTx. Vector 0 means none was available, which matters only if the function was to
        // run in MSI mode.
        u8 vector = irqAllocLowVector(&r);
        if (vector != 0) {
            msiConfigure(&r, vector);
            r.msiVector = vector;
        } else if (r.interruptKind == kPciIntMsi) {
            logPrint(3,
                     "Cannot use MSI for PCI device (bus/dev/func) %3u/%02u/%u.\nInternal error. Continue in "
                     "INTx mode.\n",
                     r.bus, r.device, r.function);
            pause3();
            // Going back to INTx needs an IRQ. The later vector and line steps read this changed
            // kind, which is why programMsi runs over the table before them.
            r.interruptKind = hasIrq(r) ? kPciIntIoApic : kPciUndecided;
        }
    } else if (r.interruptKind == kPciIntMsi && isPrivilegedOwner(r.owner)) {
        // The OS programs the function itself; the vector is what the hypervisor knows it by.
        r.msiVector = irqAllocLowVector(&r);
    }
}

// ---- vectors and INTx switch-off ----------------------------------------------------

void switchIntxOff(PciDevice& r) {
    // A function marked as sharing its controller is left alone, with its INTx state and IRQ as
    // they are.
    if (r.sharedController != 0) return;
    // The starting value comes from the configuration copy, while the outcome is judged by what
    // the live register reads back.
    const u16 command = r.cfg16(kPciCfgCommandStatus);
    u16 now;
    // When the bit is already set, it is cleared for a moment to see whether it reacts. If it did
    // clear, the original command word is written back; if it did not, the bit is fixed at 1 and
    // INTx is off anyway.
    if ((command & kPciCommandIntxDisable) != 0) {
        pciCfgWrite16(r.bus, r.device, r.function, kPciCfgCommandStatus,
                      static_cast<u16>(command & ~kPciCommandIntxDisable));
        now = pciCfgRead16(r.bus, r.device, r.function, kPciCfgCommandStatus);
        if ((now & kPciCommandIntxDisable) == 0) {
            pciCfgWrite16(r.bus, r.device, r.function, kPciCfgCommandStatus, command);
            now = pciCfgRead16(r.bus, r.device, r.function, kPciCfgCommandStatus);
        }
    } else {
        pciCfgWrite16(r.bus, r.device, r.function, kPciCfgCommandStatus,
                      static_cast<u16>(command | kPciCommandIntxDisable));
        now = pciCfgRead16(r.bus, r.device, r.function, kPciCfgCommandStatus);
    }
    // The copy holds bytes, so the 16-bit word is stored low byte first, matching the
    // little-endian layout of configuration space.
    r.config[kPciCfgCommandStatus] = static_cast<u8>(now);
    r.config[kPciCfgCommandStatus + 1] = static_cast<u8>(now >> 8);
    // The IRQ is dropped only if the bit really reads as set. Functions built before PCI 2.3 do
    // not have this bit and may go on driving the line, so they keep their IRQ, except in mode
    // "none", where it is ignored after a message to the owner.
    if ((now & kPciCommandIntxDisable) != 0) {
        r.irq = kPciNoIrq;
    } else if (r.interruptMode == kPciModeNone) {
        if (isOs(r.owner)) {
            logPrint(3, "PCI device (bus/dev/func) %3u/%02u/%u: INTx cannot be disabled. IRQ ignored.\n", r.bus,
                     r.device, r.function);
            pause3();
        }
        r.irq = kPciNoIrq;
    }
}

// Gives the function its final vector. MSI takes the one programMsi stored, so that must have run;
// an 8259 interrupt takes the vector of its legacy IRQ and keeps the old value if the lookup
// returns a negative number. Both MSI and "none" also switch INTx off, which may clear r.irq and
// so decides what programLine writes.
void setVectorAndIntx(PciDevice& r) {
    switch (r.interruptKind) {
    case kPciIntMsi:
        r.vector = r.msiVector;
        switchIntxOff(r);
        break;
    case kPciIntNone: switchIntxOff(r); break;
    case kPciInt8259: {
        s32 vector = irqLegacyToVector(r.irq);
        if (vector >= 0) r.vector = static_cast<u8>(vector);
        break;
    }
    default: break;
    }
}

// ---- Interrupt Line registers --------------------------------------------------------

void programLine(PciDevice& r) {
    // MSI functions are skipped here: for privileged OSes pciWriteMsiIndices stores a line derived
    // from the MSI index instead.
    if (r.interruptKind == kPciIntMsi) return;
    if (!hasIrq(r)) {
        r.programmedLine = kPciNoLine;
        setLine(r, kPciNoLine);
        return;
    }
    if (r.interruptKind != kPciIntIoApic || !isOs(r.owner)) return;
    if (partitionIsVirtualized(r.owner)) {
        // For a virtualized OS the live register is not touched; the value from the copy, already
        // settled by pciResolveIntx, is recorded.
        r.programmedLine = r.cfg8(kPciCfgInterruptLine);
        return;
    }
    pciCfgWrite8(r.bus, r.device, r.function, kPciCfgInterruptLine, r.irq);
    // Read back because the register need not hold every value. Only after a match do the copy and
    // programmedLine take the IRQ.
    if (pciCfgRead8(r.bus, r.device, r.function, kPciCfgInterruptLine) == r.irq) {
        r.config[kPciCfgInterruptLine] = r.irq;
        r.programmedLine = r.irq;
        return;
    }
    // A privileged OS reads its IRQ from the register; one that cannot hold it
    // would drive the wrong interrupt.
    setLine(r, kPciNoLine);
    r.programmedLine = kPciNoLine;
    logPrint(3,
             "PCI device (bus/dev/func) %3u/%02u/%u cannot be assigned to an OS running in \nPrivileged Mode.\nIt "
             "will be assigned to no OS.\n",
             r.bus, r.device, r.function);
    pause3();
    // Taking the owner away here keeps the function out of this OS's device list and its BARs out
    // of the OS's memory, because both are worked out afterwards from r.owner.
    r.owner = kPciOwnerNone;
}

// ---- the per-OS device lists ------------------------------------------------------------

u32 visibleCount(const PciDevice& r, u8 os) {
    u32 n = 0;
    // An OS named twice in the visibility list counts twice, and a function without a list counts
    // zero.
    for (u32 v = 0; r.visibility != nullptr && v < r.visibilityCount; ++v) n += r.visibility[v] == os ? 1 : 0;
    return n;
}

// Works in two calls: with a null `out` it only counts, then it fills an array of that size. Both
// calls must see the same table, or the second would write past the allocation.
u32 entriesFor(const PciDevice* table, u32 count, u8 os, PciDeviceEntry* out) {
    u32 n = 0;
    for (u32 i = 0; i < count; ++i) {
        const PciDevice& r = table[i];
        // A split function goes to every OS, an owned one to its owner, and each visibility
        // mention adds another entry. An owner that is also named once in the list therefore gets
        // two.
        u32 times = (r.owner == os || r.owner == kPciOwnerSplit ? 1 : 0) + visibleCount(r, os);
        for (u32 t = 0; t < times; ++t) {
            // Copies the leading bytes of the record, so PciDevice must begin with the same layout
            // as PciDeviceEntry.
            if (out != nullptr) memcpy(&out[n], &r, sizeof(PciDeviceEntry));
            ++n;
        }
    }
    if (out == nullptr) return n;
    for (u32 first = 0; first < n;) {
        u32 end = first + 1;
        while (end < n && out[end].bus == out[first].bus && out[end].device == out[first].device) ++end;
        // An OS looks for function 0 first and skips the whole device if it is missing. If only
        // functions 2 and 3 of a device belong to the OS, function 2 is therefore shown as 0, with
        // moreFunctions set to 1 so that 3 is looked for too. realFunction keeps the hardware
        // number. This relies on the functions of one device being adjacent in the table.
        if (out[first].realFunction != 0) out[first].function = 0;
        for (u32 k = first; k < end; ++k) out[k].moreFunctions = 0;
        out[first].moreFunctions = end - first > 1 ? 1 : 0;
        first = end;
    }
    return n;
}

// Gives the registry path of one OS, keyed by its boot CPU: key 2 gives "/_CORE/02". The device
// lists and the MSI indices must use the same path, as the second reads what the first wrote.
void corePath(char* path, u32 size, u8 os) { snprintf(path, size, "/_CORE/%02X", os); }

u32 writeDeviceLists(const PciDevice* table, u32 count) {
    for (const PartitionOs* os = partitionOsList(); os != nullptr; os = os->nextOs) {
        const u8 key = os->bootCpu;
        u32 n = entriesFor(table, count, key, nullptr);
        // An OS without any entry gets no registry value at all; pciWriteMsiIndices accepts that
        // and skips it.
        if (n == 0) continue;
        auto* entries = static_cast<PciDeviceEntry*>(malloc(n * sizeof(PciDeviceEntry)));
        if (entries == nullptr) return errSet(kErrNotEnoughMemory, kLocDeviceLists);
        entriesFor(table, count, key, entries);
        char path[kOsPathSize + 8];
        corePath(path, sizeof(path), key);
        s32 written = regWriteBinary(path, kPciKeyDevices, entries, n * static_cast<u32>(sizeof(PciDeviceEntry)));
        // Freed before the result is tested, so the failure path does not leak the buffer.
        free(entries);
        if (written < 0) return failWith(kErrRegistryWrite);
    }
    return 0;
}

// ---- the memory map --------------------------------------------------------------------

void lowerLowest(u64 base) {
    // Only addresses below 4 GiB count, since the recorded value has 32 bits. It can only go down.
    if (base < k4GiB && base < pciGetLowestMmio()) pciSetLowestMmio(static_cast<u32>(base));
}

// Both ends are inclusive, hence the + 1 for the size. The whole window is closed to all OSes
// first; giveBars later opens just the parts that belong to a BAR.
void markWindow(u64 first, u64 last) {
    lowerLowest(first);
    memSetRangeOwner(first, last - first + 1, kMemTypeDevice, kMemAccessForNoOs);
}

void markBridgeWindows(const PciDevice& r) {
    u32 memory = r.cfg32(kPciCfgBridgeMemory);
    // The low half of the register holds the base and the high half the limit, each as address
    // bits 31:20 above a type nibble. 0xF7F0F7E0 gives base 0xF7E and limit 0xF7F, so the window
    // runs from 0xF7E00000 to 0xF7FFFFFF; the added 0xFFFFF covers the last megabyte.
    u32 base = (memory & 0xFFF0) >> 4, limit = (memory >> 20) & 0xFFF;
    if ((memory & kPciBridgeWindowTypeMask) == 0 && ((memory >> 16) & kPciBridgeWindowTypeMask) == 0 && base != 0 &&
        base <= limit)
        markWindow(static_cast<u64>(base) << kPciBridgeWindowShift,
                   (static_cast<u64>(limit) << kPciBridgeWindowShift) + 0xFFFFF);

    u32 prefetch = r.cfg32(kPciCfgBridgePrefetch);
    u32 baseType = prefetch & kPciBridgeWindowTypeMask, limitType = (prefetch >> 16) & kPciBridgeWindowTypeMask;
    // Only the 32-bit and 64-bit window types are understood; with any other type the prefetchable
    // window is ignored.
    if (baseType > kPciBridgeWindow64 || limitType > kPciBridgeWindow64) return;
    u64 first = static_cast<u64>((prefetch & 0xFFF0) >> 4) << kPciBridgeWindowShift;
    u64 last = (static_cast<u64>((prefetch >> 20) & 0xFFF) << kPciBridgeWindowShift) + 0xFFFFF;
    if (baseType == kPciBridgeWindow64) first |= static_cast<u64>(r.cfg32(kPciCfgBridgePrefetchBaseHi)) << 32;
    if (limitType == kPciBridgeWindow64) last |= static_cast<u64>(r.cfg32(kPciCfgBridgePrefetchLimitHi)) << 32;
    // A base above the limit is how a bridge marks a closed window. The base field is also
    // required to be nonzero, so a register left at 0 does not claim the first megabyte.
    if ((prefetch & 0xFFF0) == 0 || first > last) return;
    markWindow(first, last);
}

// Rounds a size up to a power of two and returns its exponent, never less than one page: 0x4000
// gives 14, and 0x4001 gives 15. The result is capped at kMemMaxOrder, so placeBar must turn away
// larger sizes itself.
u8 orderOf(u64 size) {
    u8 order = kMemPageOrder;
    while (order < kMemMaxOrder && (1ull << order) < size) ++order;
    return order;
}

// Places one BAR that lost its address in the first root window with room.
// The address is aligned to the BAR's size, the only alignment its
// register can hold.
bool placeBar(PciDevice& r, u32 bar, bool is64, u64 size) {
    PciRootWindow windows[kPciMaxRootWindows];
    u32 count = gServices != nullptr && gServices->rootWindows != nullptr
                    ? gServices->rootWindows(r.bus, windows, kPciMaxRootWindows)
                    : 0;
    // The hook's count is limited to the array, as it might report more windows than were asked
    // for.
    if (count > kPciMaxRootWindows) count = kPciMaxRootWindows;
    // Insertion sort by base address, so the lowest window with room is used whatever order the
    // hook delivers.
    for (u32 i = 1; i < count; ++i)
        for (u32 k = i; k > 0 && windows[k].base < windows[k - 1].base; --k) {
            PciRootWindow t = windows[k];
            windows[k] = windows[k - 1];
            windows[k - 1] = t;
        }
    if (size > (1ull << kMemMaxOrder)) return false;
    for (u32 i = 0; i < count; ++i) {
        const PciRootWindow& w = windows[i];
        // Skips empty windows and those whose end would wrap around 64 bits, which would break the
        // comparisons below.
        if (w.size == 0 || w.base > ~0ull - w.size) continue;
        const u64 end = w.base + w.size;
        // A 32-bit BAR cannot hold an address above 4 GiB, so a window reaching beyond that is
        // skipped whole, including its lower part.
        if (!is64 && end > k4GiB) continue;
        u64 base = 0;
        if (!memIntersectReserved(w.base, end, size, orderOf(size), &base) ||
            memSetRangeOwner(base, size, kMemTypeDevice, kMemAccessForNoOs) != 0)
            continue;
        if (is64) {
            // The low four bits are the BAR's type flags and are kept from the old value: base
            // 0xC0000000 with flags 0xC is written as 0xC000000C.
            pciSetBar64(&r, bar, static_cast<u32>(base) | (r.barValue[bar] & 0xF), static_cast<u32>(base >> 32));
        } else {
            pciSetBar32(&r, bar, static_cast<u32>(base) | (r.barValue[bar] & 0xF));
        }
        return true;
    }
    // Finding no room is not fatal: the BAR stays without an address and giveBars passes over it.
    errClear();
    return false;
}

void placeLostBars(PciDevice& r) {
    if (pciBarsIntact(&r)) return;
    bool placed = false;
    // The step depends on the BAR: a 64-bit one takes two registers, so its upper half must not be
    // read as a BAR of its own. The other BAR walks in this file that call pciGetBarAddress follow
    // the same rule.
    for (u32 bar = 0; bar < kPciBarCount;) {
        u64 address = 0, size = 0;
        if ((r.barValue[bar] & kPciBarIo) != 0) {
            ++bar;
            continue;
        }
        bool is64 = pciGetBarAddress(&r, bar, &address);
        pciGetBarSize(&r, bar, &size);
        if (size != 0 && address == 0 && placeBar(r, bar, is64, size)) placed = true;
        bar += is64 ? 2 : 1;
    }
    if (!placed) return;
    r.config[kPciCfgCommandStatus] = static_cast<u8>(r.config[kPciCfgCommandStatus] | kPciCommandMemory);
    // The live register gets memory decoding alone, so I/O decoding and bus mastering are off
    // until someone enables them. The copy only gains the memory bit and keeps its others.
    pciCfgWrite16(r.bus, r.device, r.function, kPciCfgCommandStatus, kCommandMemoryOnly);
}

bool isIoApicFunction(const PciDevice& r) {
    return r.baseClass() == kClassBaseSystem && r.subClass() == 0 &&
           (r.progIf() == kProgIfIoApic || r.progIf() == kProgIfIoxApic);
}

// Hands each memory BAR to the function's owner and opens it to the OSes in the visibility list.
// It stops at the first range the memory map refuses, and that error ends the whole assignment.
u32 giveBars(PciDevice& r) {
    for (u32 bar = 0; bar < kPciBarCount;) {
        u64 address = 0, size = 0;
        if ((r.barValue[bar] & kPciBarIo) != 0) {
            ++bar;
            continue;
        }
        bool is64 = pciGetBarAddress(&r, bar, &address);
        pciGetBarSize(&r, bar, &size);
        bar += is64 ? 2 : 1;
        if (address == 0 || size == 0) continue;
        lowerLowest(address);
        // The hypervisor drives this function itself, so its registers are not given to the owner.
        // They still count for the lowest MMIO address, which is why this test comes after
        // lowerLowest.
        if ((r.flags & kPciFlagHypervisorDriven) != 0) continue;
        u32 error = memSetRangeOwner(address, size, kMemTypeDevice, r.owner);
        if (error != 0 && isIoApicFunction(r)) {
            // The I/O APIC's registers were listed as a device range of their own.
            memUnlistDeviceRange(address);
            error = memSetRangeOwner(address, size, kMemTypeDevice, r.owner);
        }
        if (error != 0) return error;
        for (u32 v = 0; r.visibility != nullptr && v < r.visibilityCount; ++v)
            memSetOsAccess(address, r.visibility[v], true, true, false);
    }
    errClear();
    return 0;
}

// Must run after giveBars: the table and the pending bits lie inside a BAR that was just given to
// the owner as a whole, and the ranges set here override that part.
void markMsixAreas(const PciDevice& r) {
    if (r.caps[kPciCapMsix].present == 0) return;
    u32 entries = 0;
    u64 table = msixGetTable(&r, &entries);
    const bool ownerless = r.owner == kPciOwnerSplit || r.owner == kPciOwnerNone;
    // A virtualized OS reaches its table only through the hypervisor.
    if (table != 0 && entries != 0)
        memSetRangeOwner(table, static_cast<u64>(entries) * kMsixEntryBytes, kMemTypeDevice,
                         ownerless || partitionIsVirtualized(r.owner) ? kMemAccessForNoOs : r.owner);
    u64 pba = msixGetPba(&r, &entries);
    if (pba != 0 && entries != 0)
        memSetRangeOwner(pba, static_cast<u64>((entries + 63) / 64) * 8, kMemTypeDevice,
                         ownerless ? kMemAccessForNoOs : r.owner);
    errClear();
}

// Goes from coarse to fine, each step overriding part of the one before: bridge windows and the
// general PCI range closed to all OSes, BARs without an address placed, BARs given to their
// owners, MSI-X areas set last. Each loop covers the whole table before the next begins, so a
// window marked late cannot take back a BAR already given.
u32 assignMemory(PciDevice* table, u32 count) {
    for (u32 i = 0; i < count; ++i)
        if (table[i].p2pBridge != 0) markBridgeWindows(table[i]);
    u32 base = 0, size = 0;
    pciGetRange(&base, &size);
    if (base != 0 && size != 0) memSetRangeOwner(base, size, kMemTypeDevice, kMemAccessForNoOs);
    errClear();
    for (u32 i = 0; i < count; ++i) placeLostBars(table[i]);
    for (u32 i = 0; i < count; ++i) {
        u32 error = giveBars(table[i]);
        if (error != 0) return error;
    }
    for (u32 i = 0; i < count; ++i) markMsixAreas(table[i]);
    return 0;
}

// ---- The listing ------------------------------------------------------------------------------------

const char* storageName(u8 sub, u8 progIf) {
    switch (sub) {
    case 0x00: return "SCSI controller";
    case 0x01: return "IDE controller";
    case 0x02: return "Floppy controller";
    case 0x03: return "IPI controller";
    case 0x04: return "RAID controller";
    case 0x05: return "ATA controller";
    case 0x06:
        return progIf == 0x01   ? "AHCI SATA controller"
               : progIf == 0x02 ? "Serial Storage Bus cont."
                                : "SATA controller";
    case 0x07: return "SAS controller";
    case 0x08:
        return progIf == 0x01 ? "NVMHCI controller" : progIf == 0x02 ? "NVMe controller" : "Non-Volatile Memory cont.";
    default: return "Mass storage controller";
    }
}

const char* multimediaName(u8 sub) {
    switch (sub) {
    case 0x00: return "Video multimedia device";
    case 0x01: return "Audio multimedia device";
    case 0x02: return "Telephony device";
    case 0x03: return "Audio device";
    default: return "Multimedia device";
    }
}

const char* bridgeName(u8 sub, u8 progIf) {
    switch (sub) {
    case 0x00: return "Host/PCI bridge";
    case 0x01: return "PCI/ISA bridge";
    case 0x02: return "PCI/EISA bridge";
    case 0x03: return "PCI/Micro Channnel bridge";
    case 0x05: return "PCI/PCMCIA bridge";
    case 0x06: return "PCI/NuBus bridge";
    case 0x07: return "PCI/CardBus bridge";
    case 0x08: return "PCI/RACEway bridge";
    case 0x09:
        return progIf == 0x40   ? "Semi-trans PCI/PCI Bridge (primary bus to host)"
               : progIf == 0x80 ? "Semi-trans PCI/PCI Bridge (secondary bus to host)"
                                : "Semi-trans PCI/PCI Bridge";
    case 0x0A: return "InfiniBand/PCI bridge";
    case 0x80: return "Unknown PCI bridge type";
    default: return "Bridge device";
    }
}

const char* commName(u8 sub) {
    switch (sub) {
    case 0x00: return "Serial Controller";
    case 0x01: return "Parallel Controller";
    case 0x02: return "Multiport Serial Controller";
    case 0x03: return "Modem";
    case 0x04: return "GPIB controller";
    case 0x05: return "SmartCard controller";
    default: return "Simple comm. controller";
    }
}

const char* serialBusName(u8 sub, u8 progIf) {
    switch (sub) {
    case 0x00: return "IEEE1394 controller";
    case 0x03:
        switch (progIf) {
        case 0x00: return "USB UHCI controller";
        case 0x10: return "USB OHCI controller";
        case 0x20: return "USB EHCI controller";
        case 0x30: return "USB xHCI controller";
        default: return "USB controller";
        }
    case 0x04: return "Fibre channel controller";
    case 0x05: return "SMBus controller";
    case 0x06: return "InfiniBand controller";
    case 0x07: return "IPMI controller";
    case 0x08: return "SERCOS controller";
    case 0x09: return "CAN controller";
    default: return "Serial bus controller";
    }
}

const char* wirelessName(u8 sub) {
    switch (sub) {
    case 0x00: return "IRDA controller";
    case 0x01: return "IR controller";
    case 0x10: return "RF controller";
    case 0x11: return "Bluetooth controller";
    case 0x12: return "Broadband controller";
    default: return "Wireless controller";
    }
}

const char* className(u8 base, u8 sub, u8 progIf) {
    static const char* const kHighClasses[] = {
        "Intelligent I/O controller",  "Satellite comm. controller", "Encrypt/Decrypt controller",
        "Data acquisition controller", "Processing Accelerator",     "Non-Essential Instrumentation",
    };
    switch (base) {
    case 0x00: return "Unknown PCI Device";
    case 0x01: return storageName(sub, progIf);
    case 0x02: return "Network controller";
    case 0x03: return "Display controller";
    case 0x04: return multimediaName(sub);
    case 0x05: return "Memory controller";
    case 0x06: return bridgeName(sub, progIf);
    case 0x07: return commName(sub);
    case 0x08: return sub == 0x05 ? "SD Host Controller" : "Base system peripheral";
    case 0x09: return "Input device";
    case 0x0A: return "Docking station";
    case 0x0B: return "Processor";
    case 0x0C: return serialBusName(sub, progIf);
    case 0x0D: return wirelessName(sub);
    // Classes 0x0E to 0x13 index the six names above, 0x0E being entry 0 and 0x13 entry 5. The
    // cases before cover everything below 0x0E, so the subtraction cannot go negative.
    default: return base <= 0x13 ? kHighClasses[base - 0x0E] : "Unknown device";
    }
}

const char* pciBridgeKindName(u32 kind) {
    switch (kind) {
    case kPciKindHostBridge: return "PCI Host Bridge";
    case kPciKindExpressPort: return "PCIe Root Port";
    case kPciKindExpressToPci: return "PCIe/PCI Bridge";
    case kPciKindPciToExpress: return "PCI/PCIe Bridge";
    default: return "PCI/PCI Bridge";
    }
}

// Declared separately to carry the format attribute, which lets the compiler check the arguments
// against the format string.
u32 append(char* line, u32 at, const char* format, ...) __attribute__((format(printf, 3, 4)));
u32 append(char* line, u32 at, const char* format, ...) {
    if (at >= kLineSize) return at;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line + at, kLineSize - at, format, args);
    va_end(args);
    if (n < 0) return at;
    at += static_cast<u32>(n);
    // vsnprintf returns the length the text would have had. Clamping to the last byte keeps the
    // offset inside the buffer after a cut, and further calls then add nothing but the terminator.
    return at < kLineSize ? at : kLineSize - 1;
}

void printDeviceLine(const PciDevice& r) {
    char line[kLineSize];
    char description[kDescriptionSize];
    u32 at = append(line, 0, "%3u  %2u  %X   0x%04X 0x%04X  ", r.bus, r.device, r.function, r.vendorId(), r.deviceId());
    if (r.intPin != 0) {
        // Pins 1 to 4 print as A to D; a number above kPciMaxPin prints as a question mark.
        at = append(line, at, "%c  ", r.intPin <= kPciMaxPin ? 'A' + r.intPin - 1 : '?');
        if (r.interruptMode == kPciModeAuto && r.interruptKind == kPciIntNone) {
            at = append(line, at, "  -");
        } else {
            // Shows the routed input and not r.irq, which may have been cleared when INTx was
            // switched off or the number was out of range.
            at = append(line, at, "%3u", r.routedIrq);
        }
    } else {
        at = append(line, at, "-    -");
    }
    at = append(line, at, "  %s", r.caps[kPciCapMsi].present != 0 ? "y  " : "n  ");
    at = append(line, at, "%s", isIntx(r) ? "INTx" : r.interruptKind == kPciIntMsi ? "MSI " : " -- ");
    at = append(line, at, " | ");
    u32 os = isOs(r.owner) ? osNumberOf(r.owner) : kOsNoId;
    if (os != kOsNoId) {
        at = append(line, at, "%2u", os);
    } else {
        at = append(line, at, "  ");
    }
    at = append(line, at, " | %s\n", pciDescribe(&r, description, sizeof(description)));
    logPrintNoScreen("%s", line);
}

void printMemoryBars(const PciDevice& r) {
    for (u32 bar = 0; bar < kPciBarCount;) {
        if ((r.barValue[bar] & kPciBarIo) != 0) {
            ++bar;
            continue;
        }
        u64 address = 0, size = 0;
        bool is64 = pciGetBarAddress(&r, bar, &address);
        pciGetBarSize(&r, bar, &size);
        // The printed end is inclusive: base 0xF7E00000 with size 0x20000 ends at 0xF7E1FFFF. A
        // BAR with only one of the two values gets an error line, and one with neither is left out
        // as unused.
        if (address != 0 && size != 0) {
            logPrintNoScreen("%3u  %2u  %X   BAR %u 0x%012llX - 0x%012llX\n", r.bus, r.device, r.function, bar, address,
                             address + size - 1);
        } else if (address != 0) {
            logPrintNoScreen("%3u  %2u  %X   BAR %u 0x%012llX Error: Size is zero. Please check with board vendor.\n",
                             r.bus, r.device, r.function, bar, address);
        } else if (size != 0) {
            logPrintNoScreen(
                "%3u  %2u  %X   BAR %u Error: Base is zero (size 0x%llX). Please check with board vendor.\n", r.bus,
                r.device, r.function, bar, size);
        }
        bar += is64 ? 2 : 1;
    }
}

void printIoBars(const PciDevice& r) {
    for (u32 bar = 0; bar < kPciBarCount;) {
        if ((r.barValue[bar] & kPciBarIo) == 0) {
            u64 address = 0;
            bar += pciGetBarAddress(&r, bar, &address) ? 2 : 1;
            continue;
        }
        const u32 value = r.barValue[bar];
        // A value beyond the 64 KiB port space counts as having no base, so the BAR is reported as
        // such if it has a size.
        const u32 base = value < kIoBarSpace ? value & kIoBaseMask : 0;
        const u32 size = r.barSize[bar];
        if (base != 0 && size != 0) {
            logPrintNoScreen("%3u  %2u  %X   BAR %u 0x%0X - 0x%0X\n", r.bus, r.device, r.function, bar, base,
                             base + size - 1);
        } else if (base != 0) {
            logPrintNoScreen("%3u  %2u  %X   BAR %u 0x%0X Error: Size is zero. Please check with board vendor.\n",
                             r.bus, r.device, r.function, bar, base);
        } else if (size != 0) {
            logPrintNoScreen("%3u  %2u  %X   BAR %u Error: Base is zero (size 0x%X). Please check with board vendor.\n",
                             r.bus, r.device, r.function, bar, size);
        }
        ++bar;
    }
}

}  // namespace

void pciIrqSetHooks(const PciIrqHooks* hooks) { gServices = hooks; }

void pciIrqReset() {
    gServices = nullptr;
    gUse8259Read = false;
    gUse8259 = 0;
}

// ---- INTx routing -------------------------------------------------------------------------------

bool pciSetUse8259(u8 bus, u8 device, u8 function, u8 pin) {
    if (function == kPirqAllFunctions) {
        bool any = false;
        // The call stands to the left of ||, so it runs for every function even after one has
        // succeeded.
        for (u8 f = 0; f <= kPciMaxFunction; ++f) any = pciSetUse8259(bus, device, f, pin) || any;
        return any;
    }
    PciDevice* r = pciFindDevice(bus, device, function);
    if (r == nullptr) return false;
    if (r->interruptMode == kPciMode8259) return true;
    if (use8259Setting() == 0) return false;
    if (isOs(r->owner)) {
        // An owned function may use the 8259 only if its owner is the OS on the bootstrap CPU and
        // that OS is virtualized. Functions owned by no OS pass without this check.
        const PartitionOs* bspOs = partitionOsOfCpu(apicGetBootCpuId());
        if (bspOs == nullptr || bspOs->bootCpu != r->owner || bspOs->virtualized == 0) return false;
    }
    // Changing the mode here is what later makes decideKind choose the 8259 kind, so this must
    // happen before the kinds are decided. A function set to "none" keeps that mode, although the
    // result is still true.
    if (pin == r->intPin && r->interruptMode != kPciModeNone) r->interruptMode = kPciMode8259;
    return true;
}

void pciResolveIntx(u32 count) {
    const u32 inputs = ioApicGetInputCount();
    const u32 irqs = irqGetCount();
    for (u32 i = 0; i < count; ++i) {
        PciDevice* r = pciDeviceAt(i);
        if (r == nullptr) break;
        // The line and pin from the configuration copy are only starting values; the forced pin
        // and the routing below may replace them.
        r->irq = r->cfg8(kPciCfgInterruptLine);
        r->intPin = r->cfg8(kPciCfgInterruptPin);
        r->minGrant = r->cfg8(0x3E);
        r->maxLatency = r->cfg8(0x3F);

        char key[24];
        // The key is the prefix followed by bus, device and function in hexadecimal: bus 2, device
        // 31, function 3 ends in "02_1F_3".
        snprintf(key, sizeof(key), "%s%02X_%02X_%1X", kPciKeyForcePin, r->bus, r->device, r->function);
        u32 pin = r->intPin;
        regReadDword(kPciPathDefaults, key, &pin);
        // A pin beyond INTD names no input; the register's own stays.
        if (pin <= kPciMaxPin) r->intPin = static_cast<u8>(pin);

        u8 line = r->cfg8(kPciCfgInterruptLine);
        if (r->intPin != 0) {
            if (pciSetUse8259(r->bus, r->device, r->function, r->intPin)) {
                r->irq = line;
            } else {
                u8 gsi = kPirqUnknown;
                if (pirqUpdateIntLine(r->bus, r->device, r->function, r->intPin, &line, &gsi)) {
                    r->config[kPciCfgInterruptLine] = line;
                }
                r->routedIrq = gsi;
                // A routed number is usable only if an I/O APIC input exists for it: with 24
                // inputs, 19 is taken, while 30 leaves the function without an IRQ. routedIrq
                // keeps the number in both cases for the listing.
                r->irq = gsi < inputs ? gsi : kPciNoIrq;
            }
        }
        line = r->cfg8(kPciCfgInterruptLine);
        if (r->intPin == 0 || !((line >= 3 && line <= 15) || line == kPciNoLine)) {
            r->config[kPciCfgInterruptLine] = kPciNoLine;
            line = kPciNoLine;
        }
        // IRQs 0 to 2 and numbers beyond the IRQ count are dropped, so later code can treat every
        // IRQ other than kPciNoIrq as a valid PCI interrupt.
        if (r->intPin == 0 || (r->irq != kPciNoIrq && (r->irq <= 2 || r->irq >= irqs))) r->irq = kPciNoIrq;
        ioApicMarkPinUsed(r->irq, line);
    }
}

// ---- IRQ sharing ------------------------------------------------------------------------------------

void pciListIrqSharers(u8 irq, u32 count, const PciDevice* table) {
    for (u32 i = 0; i < count; ++i) {
        const PciDevice& d = table[i];
        // Each device is handled once, at its first function. This needs the functions of a device
        // to be adjacent in the table.
        if (i > 0 && table[i - 1].bus == d.bus && table[i - 1].device == d.device) continue;
        u32 end = i;
        bool shares = false;
        // One sharing function is enough to list the device; the lines below then show all its
        // functions, also those with MSI or without an IRQ.
        for (; end < count && table[end].bus == d.bus && table[end].device == d.device; ++end)
            shares = shares || (isIntx(table[end]) && table[end].irq == irq && isOs(table[end].owner));
        if (!shares) continue;
        logPrint(3, " - device (bus/dev #) %3u / %2u\n", d.bus, d.device);
        for (u32 k = i; k < end; ++k) {
            const PciDevice& f = table[k];
            char line[kLineSize];
            u32 at = append(line, 0, "     * func %u (vendor/device ID) 0x%04X / 0x%04X ", f.function, f.vendorId(),
                            f.deviceId());
            if (f.owner == kPciOwnerSplit) {
                at = append(line, at, "(PCI-to-PCI bridge)\n");
            } else {
                if (f.interruptKind == kPciIntMsi) {
                    at = append(line, at, "(MSI)    ");
                } else if (!hasIrq(f)) {
                    at = append(line, at, "(no IRQ) ");
                } else {
                    at = append(line, at, "(IRQ %2u) ", f.irq);
                }
                if (isOs(f.owner)) {
                    at = append(line, at, "assigned to OS %u\n", osNumberOf(f.owner));
                } else {
                    at = append(line, at, "unassigned\n");
                }
            }
            logPrint(3, "%s", line);
        }
    }
}

// Makes sure each IRQ used through INTx serves a single OS, and records that OS as its owner. Runs
// after decideKind, as only functions with an INTx kind count, and before autoPasses, which relies
// on the owners set here.
void pciCheckIrqSharing(u32 count, PciDevice* table) {
    bool used[256] = {};
    // IRQ 0 and kPciNoIrq are left out, in line with the loop below that runs from 1 to just under
    // kPciNoIrq.
    for (u32 i = 0; i < count; ++i)
        if (isIntx(table[i]) && table[i].irq != kPciNoIrq && table[i].irq != 0) used[table[i].irq] = true;
    for (u32 irq = 1; irq < kPciNoIrq; ++irq) {
        if (!used[irq]) continue;
        u8 common = kIrqNoOwner;
        bool conflict = false;
        for (u32 i = 0; i < count; ++i) {
            const PciDevice& r = table[i];
            if (!isIntx(r) || r.irq != irq || !isOs(r.owner)) continue;
            // The first owned function sets the expected OS and each later one is compared with
            // it. Functions without an OS were skipped above and cannot cause a conflict.
            if (common == kIrqNoOwner) {
                common = r.owner;
            } else if (r.owner != common) {
                conflict = true;
            }
        }
        const u8 irqByte = static_cast<u8>(irq);
        if (conflict) {
            logPrint(3,
                     "Interrupt conflict detected. Please check configuration file.\nFollowing PCI devices share "
                     "IRQ %u but are assigned to different OS:\n",
                     irq);
            pciListIrqSharers(irqByte, count, table);
            logPrint(3,
                     "Please refer to User Manual and check device assignments in PCI sections of\nConfiguration "
                     "File.\n");
            sysStopCpu();
        }
        const u8 configured = irqGetOwner(irq);
        // Functions no OS owns do not use the IRQ: an explicit assignment stays.
        if (common == kIrqNoOwner) continue;
        // An IRQ assigned explicitly to one OS cannot serve devices of another, even if all these
        // devices agree among themselves.
        if (configured != kIrqNoOwner && configured != common) {
            u32 os = osNumberOf(configured);
            logPrint(3,
                     "Interrupt conflict detected. In configuration file IRQ %u is assigned\nexplicitly to OS %u "
                     "although following PCI devices use the same\nIRQ but are not all assigned to OS %u:\n",
                     irq, os, os);
            pciListIrqSharers(irqByte, count, table);
            logPrint(3,
                     "Please refer to User Manual and check device and interrupt assignments in\nConfiguration "
                     "File.\n");
            sysStopCpu();
        }
        irqSetOwner(irq, common);
    }
    errClear();
}

// ---- MSI indices ------------------------------------------------------------------------------------

u32 pciWriteMsiIndices() {
    const u32 count = pciDeviceCount();
    for (const PartitionOs* os = partitionOsList(); os != nullptr; os = os->nextOs) {
        // Only privileged OSes need this, as they program their MSI functions themselves.
        if (os->virtualized != 0) continue;
        const u8 key = os->bootCpu;
        char path[kOsPathSize + 8];
        corePath(path, sizeof(path), key);
        // Reads back the list writeDeviceLists stored, so that one must have run. The indices
        // refer to positions in this stored list, not in the PCI table.
        const auto* entries = static_cast<const PciDeviceEntry*>(regGetValueData(path, kPciKeyDevices));
        const u32 entryCount = regGetValueSize(path, kPciKeyDevices) / static_cast<u32>(sizeof(PciDeviceEntry));
        if (entries == nullptr || entryCount == 0) continue;

        u32 msiCount = 0;
        for (u32 i = 0; i < count; ++i) {
            const PciDevice* r = pciDeviceAt(i);
            msiCount += r->interruptKind == kPciIntMsi && r->owner == key ? 1 : 0;
        }
        if (msiCount == 0) continue;
        auto* indices = static_cast<u16*>(malloc(msiCount * sizeof(u16)));
        if (indices == nullptr) return errSet(kErrNotEnoughMemory, kLocMsiIndices);
        u32 n = 0;
        for (u32 i = 0; i < count; ++i) {
            PciDevice* r = pciDeviceAt(i);
            if (r->interruptKind != kPciIntMsi || r->owner != key) continue;
            // The search compares realFunction, because entriesFor may have renumbered `function`
            // to 0. The first match wins when a function is listed more than once, and one not in
            // the list keeps the "absent" marker.
            u16 index = kPciMsiIndexAbsent;
            for (u32 e = 0; e < entryCount && index == kPciMsiIndexAbsent; ++e)
                if (entries[e].bus == r->bus && entries[e].device == r->device &&
                    entries[e].realFunction == r->realFunction)
                    index = static_cast<u16>(e);
            indices[n] = index;
            // Lines 0x80-0xFE: an OS with more MSI functions sees the rest as unconnected.
            const u8 line = n < kPciNoLine - kPciMsiBaseIndex ? static_cast<u8>(kPciMsiBaseIndex + n) : kPciNoLine;
            r->programmedLine = line;
            setLine(*r, line);
            ++n;
        }
        s32 written = regWriteBinary(path, kPciKeyMsiIndices, indices, msiCount * static_cast<u32>(sizeof(u16)));
        free(indices);
        if (written < 0 || regWriteDword(path, kPciKeyMsiBaseIndex, kPciMsiBaseIndex) < 0)
            return failWith(kErrRegistryWrite);
    }
    return 0;
}

// ---- BARs ------------------------------------------------------------------------------------------

u32 pciSetBar32(PciDevice* record, u32 bar, u32 value) {
    // Returns 0 for a missing record or a BAR number out of range, without touching the hardware.
    if (record == nullptr || bar >= kPciBarCount) return 0;
    const u16 at = static_cast<u16>(kPciCfgBar0 + 4 * bar);
    pciCfgWrite32(record->bus, record->device, record->function, at, value);
    // Read back because a BAR's low address bits are fixed by its size and its type bits are
    // read-only. The copy and barValue thus hold what the function really decodes.
    const u32 now = pciCfgRead32(record->bus, record->device, record->function, at);
    record->setCfg32(at, now);
    record->barValue[bar] = now;
    return now;
}

void pciSetBar64(PciDevice* record, u32 bar, u32 low, u32 high) {
    // The upper half needs a register of its own, so the last BAR cannot start a 64-bit pair.
    if (record == nullptr || bar + 1 >= kPciBarCount) return;
    pciSetBar32(record, bar, low);
    pciSetBar32(record, bar + 1, high);
}

// ---- The listing ------------------------------------------------------------------------------------

const char* pciDescribe(const PciDevice* r, char* buffer, u32 size) {
    if (buffer == nullptr || size == 0) return "";
    if (r->baseClass() == kPciClassBridge && r->subClass() == kPciSubclassPciBridge) {
        const u8 secondary = r->cfg8(kPciCfgSecondaryBus);
        if (secondary != 0) {
            // Cut to kDescriptionSize even in a larger buffer, which keeps the bridge text within
            // 31 characters.
            snprintf(buffer, size < kDescriptionSize ? size : kDescriptionSize, "%s to bus %u",
                     pciBridgeKindName(r->deviceKind), secondary);
        } else {
            snprintf(buffer, size, "%s",
                     r->progIf() == 0x01 ? "PCI/PCI Bridge (sub. decode)" : pciBridgeKindName(r->deviceKind));
        }
        return buffer;
    }
    snprintf(buffer, size, "%s", className(r->baseClass(), r->subClass(), r->progIf()));
    return buffer;
}

void pciPrintListing() {
    const u32 count = pciDeviceCount();
    if (count == 0) {
        logPrintNoScreen("no PCI devices present\n");
        return;
    }
    logPrintNoScreen("PCI devices:\n");
    logPrintNoScreen("bus dev func vendor device pin IRQ MSI mode | OS | description\n");
    for (u32 i = 0; i < count; ++i) printDeviceLine(*pciDeviceAt(i));
    u8 bus, device, function;
    pciGetHvFunction(&bus, &device, &function);
    // Bus 255 means that no network function is set aside for logging.
    if (bus != 255)
        logPrintNoScreen("%3u  %2u  %X   Network controller, reserved for logging\n", bus, device, function);
    logPrintNoScreen("PCI memory:\n");
    for (u32 i = 0; i < count; ++i) printMemoryBars(*pciDeviceAt(i));
    logPrintNoScreen("PCI I/O space:\n");
    for (u32 i = 0; i < count; ++i) printIoBars(*pciDeviceAt(i));
}

// ---- The assignment ---------------------------------------------------------------------------------

u32 pciAssignInterrupts() {
    pirqDisableRouting();
    const u32 count = pciDeviceCount();
    PciDevice* table = count != 0 ? pciDeviceAt(0) : nullptr;

    for (u32 i = 0; i < count; ++i) {
        const PciDevice& r = table[i];
        if (!isOs(r.owner)) continue;
        for (u32 bar = 0; bar < kPciBarCount; ++bar) {
            const u32 value = r.barValue[bar];
            // Skips memory BARs, I/O BARs holding only their flag bits, values beyond the port
            // space and BARs without a size. A BAR of 0xE001 with size 0x20 registers 0x20 ports
            // from 0xE000 for the owner.
            if ((value & kPciBarIo) == 0 || value < 3 || value > kIoBarLimit || r.barSize[bar] == 0) continue;
            if (ioRangeAdd(static_cast<u16>(value & kIoBaseMask), static_cast<u16>(r.barSize[bar] & 0xFFFF), r.owner) !=
                0)
                return failWith(kErrIoRange);
        }
    }

    pciResolveIntx(count);

    u32 autoMode = 0, bridgeInterrupt = kPciModeAuto;
    regReadDword(kPciPathDefaults, kPciKeyAutoInterruptMode, &autoMode);
    // Accepts 0, 1 and the automatic mode. Anything else is reported and replaced, because
    // decideKind copies the value into each bridge's mode unchecked.
    if (regReadDword(kPciPathDefaults, kPciKeyBridgeInterrupt, &bridgeInterrupt) != 0 && bridgeInterrupt > 1 &&
        bridgeInterrupt != kPciModeAuto) {
        logPrint(3,
                 "Key \"%s\" in section [%s] of configuration file is set to an \ninvalid value (%u). Key "
                 "ignored.\n",
                 kPciKeyBridgeInterrupt, kPciPathDefaults, bridgeInterrupt);
        pause3();
        bridgeInterrupt = kPciModeAuto;
    }
    for (u32 i = 0; i < count; ++i) decideKind(table[i], autoMode, bridgeInterrupt);

    pciCheckIrqSharing(count, table);
    if (autoMode != 0) autoPasses(table, count);

    // Three separate loops, since each step needs the one before: programMsi settles vectors and
    // may fall back to INTx, setVectorAndIntx uses that kind and may clear the IRQ, and
    // programLine writes the line from the remaining IRQ.
    for (u32 i = 0; i < count; ++i) programMsi(table[i]);
    for (u32 i = 0; i < count; ++i) setVectorAndIntx(table[i]);
    for (u32 i = 0; i < count; ++i) programLine(table[i]);

    // Written only now because programLine may still have taken the owner from a function. The MSI
    // indices come second, as they are positions in these lists.
    u32 error = writeDeviceLists(table, count);
    if (error == 0) error = pciWriteMsiIndices();
    if (error == 0) error = assignMemory(table, count);
    if (error != 0) return error;
    pciPrintListing();
    return errClear();
}
