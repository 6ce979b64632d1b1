// MSI and MSI-X programming.
#include "resources/pci_msi.h"

#include "cpu/interrupts.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/partition.h"
#include "kernel/units.h"
#include "memory/paging.h"
#include "resources/pci_config.h"

// Each way msixConfigure can fail reports its own location code, so the error tells which check
// stopped it.
constexpr u32 kLocMsixEntries = 0x0414A001;
constexpr u32 kLocMsixPba = 0x0414A002;
constexpr u32 kLocMsixTable = 0x0414A003;
constexpr u32 kLocMsixMap = 0x0414A004;

namespace {

// The MSI-X capability offset, 0 when the function has none usable.
u16 msixCap(const PciDevice* r) {
    // The offset must be a multiple of four because the capability is read and written as whole
    // dwords; a misaligned one counts as no capability, and callers test for 0.
    if (r == nullptr || r->caps[kPciCapMsix].present == 0) return 0;
    u8 at = r->caps[kPciCapMsix].offset;
    return (at & 3) == 0 ? at : 0;
}

u16 msiCap(const PciDevice* r) {
    if (r == nullptr || r->caps[kPciCapMsi].present == 0) return 0;
    u8 at = r->caps[kPciCapMsi].offset;
    return (at & 3) == 0 ? at : 0;
}

u32 capRead(const PciDevice* r, u32 at) { return pciCfgRead32(r->bus, r->device, r->function, static_cast<u16>(at)); }
void capWrite(const PciDevice* r, u32 at, u32 v) {
    pciCfgWrite32(r->bus, r->device, r->function, static_cast<u16>(at), v);
}

// The control word is the upper half of the first dword and its size field holds the count minus
// one, so a field of 0 means one entry and 63 means 64.
u32 tableSize(u32 capDword0) { return ((capDword0 >> 16) & kMsixControlTableSizeMask) + 1; }

// These are dword offsets from the capability, and they also tell structureBytes which structure
// is meant.
constexpr u32 kMsixTableIndicator = 4;
constexpr u32 kMsixPbaIndicator = 8;

// Bytes the table or the pending-bit array of that many entries occupies.
u64 structureBytes(u32 which, u32 entries) {
    if (which == kMsixTableIndicator) return static_cast<u64>(entries) * kMsixEntryBytes;
    // The pending-bit array has one bit per entry in whole 8-byte words: 64 entries take 8 bytes,
    // 65 take 16.
    return static_cast<u64>((entries + 63) / 64) * 8;
}

// Address of a table or PBA named by the indicator dword at capability + which; 0 when the
// structure does not lie wholly inside its BAR (the device, not the BAR, chose the offset).
u64 structureAddress(const PciDevice* r, u32 which, u32* entries) {
    u16 cap = msixCap(r);
    if (entries != nullptr) *entries = 0;
    if (cap == 0) return 0;
    u32 control = capRead(r, cap);
    // The count is stored before the address checks, so a caller can receive a nonzero count
    // together with address 0.
    if (entries != nullptr) *entries = tableSize(control);
    u32 indicator = capRead(r, cap + which);
    // The low bits of the indicator select the BAR and the rest is the offset in it. A BAR number
    // out of range leaves base at 0, which is refused below.
    u32 bar = indicator & kMsixBirMask;
    u64 base = 0, barBytes = 0;
    if (bar < kPciBarCount) {
        pciGetBarAddress(r, bar, &base);
        pciGetBarSize(r, bar, &barBytes);
    }
    if (base == 0 || base >= k4GiB) return 0;
    u64 offset = indicator & ~kMsixBirMask;
    u64 bytes = structureBytes(which, tableSize(control));
    // Testing the offset first keeps the subtraction from wrapping. With a 0x1000-byte BAR and
    // offset 0xFF0, 16 bytes are left, so a two-entry table of 32 bytes is refused.
    if (offset > barBytes || bytes > barBytes - offset) return 0;
    return base + offset;
}

// The entry's address in the table, 0 when out of range or unreachable.
u64 entryAddress(const PciDevice* r, u32 entry) {
    // The per-vector functions below come through here, so a bad entry number or a misplaced table
    // makes them do nothing.
    u32 entries = 0;
    u64 table = msixGetTable(r, &entries);
    if (table == 0 || entry >= entries) return 0;
    return table + static_cast<u64>(entry) * kMsixEntryBytes;
}

u8 msiDestination(const PciDevice* r) {
    if ((r->flags & kPciFlagHypervisorReserved) == 0) return r->owner;
    // The hypervisor's shared controllers are served by the first virtualized OS.
    u32 count = partitionOsCount();
    for (u32 n = 0; n < count; ++n) {
        u8 key = partitionBootApicOfId(n);
        if (partitionIsVirtualized(key)) return key;
    }
    // Without a virtualized OS the record's own owner stays the destination.
    return r->owner;
}

}  // namespace

u64 msixGetTable(const PciDevice* record, u32* entries) {
    return structureAddress(record, kMsixTableIndicator, entries);
}

u64 msixGetPba(const PciDevice* record, u32* entries) { return structureAddress(record, kMsixPbaIndicator, entries); }

void msixMaskVector(const PciDevice* record, u32 entry) {
    u64 at = entryAddress(record, entry);
    if (at == 0) return;
    u32 control = hwPhysRead32(at + kMsixEntryControl);
    if ((control & kMsixEntryMasked) == 0) hwPhysWrite32(at + kMsixEntryControl, control | kMsixEntryMasked);
}

// Opens an entry that msixConfigure left masked. The address is checked first, so the entry needs
// its destination before this call.
void msixUnmaskVector(const PciDevice* record, u32 entry) {
    u64 at = entryAddress(record, entry);
    if (at == 0) return;
    u32 address = hwPhysRead32(at + kMsixEntryAddressLow);
    // Only a physical-mode message into the interrupt window may be let through.
    if ((address & kMsiAddressWindowMask) != kMsiAddressBase || (address & kMsiAddressLogical) != 0) return;
    u32 control = hwPhysRead32(at + kMsixEntryControl);
    if ((control & kMsixEntryMasked) != 0) hwPhysWrite32(at + kMsixEntryControl, control & ~kMsixEntryMasked);
}

void msixSetVectorData(const PciDevice* record, u32 entry, u8 vector) {
    u64 at = entryAddress(record, entry);
    if (at == 0) return;
    u32 data = hwPhysRead32(at + kMsixEntryData);
    // Replaces just the vector; the other data bits stay as the device holds them.
    hwPhysWrite32(at + kMsixEntryData, (data & ~kMsiDataVectorMask) | vector);
}

bool msixSetVectorDest(const PciDevice* record, u32 entry, u8 apicId) {
    u64 at = entryAddress(record, entry);
    if (at == 0) return false;
    // All ones is what a read returns when the device no longer answers, so MSI-X is switched off
    // and the caller learns that no destination was set.
    if (hwPhysRead32(at + kMsixEntryAddressLow) == 0xFFFFFFFFu) {
        msixDisable(record);
        return false;
    }
    // The whole low address is rewritten, which also drops a logical-mode bit. APIC id 2 gives
    // 0xFEE02000.
    hwPhysWrite32(at + kMsixEntryAddressLow, kMsiAddressBase | static_cast<u32>(apicId) << kMsiAddressDestShift);
    return true;
}

u32 msixEnable(const PciDevice* record) {
    u16 cap = msixCap(record);
    if (cap == 0) return 0;
    u32 control = capRead(record, cap);
    // Clearing the function mask leaves the mask bit of each entry in force, so masked vectors
    // stay silent until msixUnmaskVector.
    if ((control & kMsixEnable) == 0) capWrite(record, cap, (control | kMsixEnable) & ~kMsixFunctionMask);
    return tableSize(control);
}

u32 msixDisable(const PciDevice* record) {
    u16 cap = msixCap(record);
    if (cap == 0) return 0;
    u32 control = capRead(record, cap);
    if ((control & kMsixEnable) != 0) capWrite(record, cap, control & ~(kMsixEnable | kMsixFunctionMask));
    return tableSize(control);
}

// Prepares the table with every entry masked and leaves MSI-X disabled; msixEnable is a separate
// step. Returns the entry count, or 0 with the error set.
u32 msixConfigure(const PciDevice* record) {
    // Disabling comes first so that the function sends no message from a half-written entry.
    u32 entries = msixDisable(record);
    if (entries == 0) return errSet(kErrInterruptConfig, kLocMsixEntries), 0;
    u64 table = msixGetTable(record, &entries);
    bool paging = memIsPagingEnabled();
    // A pending-bit array outside its BAR makes the capability as unusable as a misplaced table.
    if (msixGetPba(record, nullptr) == 0) return errSet(kErrInterruptConfig, kLocMsixPba, record->key()), 0;
    // Without paging no mapping can be made, so the table has to be reachable at its physical
    // address below 4 GiB.
    if (table < kMsixTableLowest || table >= kMsixTableLimit || (!paging && table >= k4GiB))
        return errSet(kErrInterruptConfig, kLocMsixTable, record->key()), 0;
    u32 bytes = entries * kMsixEntryBytes;
    u64 window = table;
    u32 cpu = cpuGetApicId();
    if (paging) {
        u32 mapped = memMapPhys(table, bytes, cpu);
        if (mapped == 0) return errSet(kErrInterruptConfig, kLocMsixMap, record->key()), 0;
        window = mapped;
    }
    u32 address = record->owner == kPciOwnerNone
                      ? kMsixNoOwnerAddress
                      : kMsiAddressBase | static_cast<u32>(record->owner) << kMsiAddressDestShift;
    // The zero data is a placeholder: the vector comes later through msixSetVectorData, and the
    // mask holds the entry back until then.
    for (u32 i = 0; i < entries; ++i) {
        u64 at = window + static_cast<u64>(i) * kMsixEntryBytes;
        hwPhysWrite32(at + kMsixEntryAddressLow, address);
        hwPhysWrite32(at + kMsixEntryAddressHigh, 0);
        hwPhysWrite32(at + kMsixEntryData, 0);
        hwPhysWrite32(at + kMsixEntryControl, kMsixEntryMasked);
    }
    // The two addresses are equal when paging is off, and then there is nothing to unmap.
    if (window != table) memUnmap(static_cast<u32>(window), bytes, cpu);
    return entries;
}

void msiSetDest(const PciDevice* record, u8 apicId) {
    u16 cap = msiCap(record);
    if (cap == 0) return;
    capWrite(record, cap + 4u, kMsiAddressBase | static_cast<u32>(apicId) << kMsiAddressDestShift);
}

void msiEnable(const PciDevice* record, u8 apicId) {
    u16 cap = msiCap(record);
    if (cap == 0) return;
    // The destination is written before the enable bit, so the first message already goes to the
    // right APIC.
    msiSetDest(record, apicId);
    // Writing 1 sets the enable bit and zeroes the multiple-message field, so the function uses a
    // single vector.
    pciCfgWrite16(record->bus, record->device, record->function, static_cast<u16>(cap + 2), 1);
}

void msiDisable(const PciDevice* record) {
    u16 cap = msiCap(record);
    if (cap == 0) return;
    pciCfgWrite16(record->bus, record->device, record->function, static_cast<u16>(cap + 2), 0);
}

// Sets address and data but leaves MSI disabled; msiEnable turns it on. Without a usable
// capability the vector's table entry is not touched either.
void msiConfigure(const PciDevice* record, u8 vector) {
    u16 cap = msiCap(record);
    if (cap == 0) return;
    u32 destination = msiDestination(record);
    bool wide = (capRead(record, cap) & kMsi64Bit) != 0;
    msiDisable(record);
    u32 control = capRead(record, cap);
    // With more than one message enabled the function may alter the low vector bits, so the field
    // must be zero for the vector to arrive unchanged.
    if ((control & kMsiMultipleEnableMask) != 0) capWrite(record, cap, control & ~kMsiMultipleEnableMask);
    u32 oldAddress = capRead(record, cap + 4u);
    capWrite(record, cap + 4u,
             (oldAddress & kMsiAddressKeepMask) | destination << kMsiAddressDestShift | kMsiAddressBase);
    u32 dataAt = cap + 8u;
    // A 64-bit capability has the upper address at +8, cleared here, which moves the data register
    // from +8 to +12.
    if (wide) {
        capWrite(record, cap + 8u, 0);
        dataAt = cap + 12u;
    }
    u32 data = capRead(record, dataAt);
    // Zero delivery and trigger fields mean fixed delivery and edge trigger; the remaining data
    // bits are kept.
    data = (data & ~(kMsiDataVectorMask | kMsiDataDeliveryMask | kMsiDataTriggerMask)) | vector;
    capWrite(record, dataAt, data);
    IrqMsiEntry* entry = irqMsiEntry(vector);
    // Ties the vector to the IRQ routed for the function's pin.
    if (entry != nullptr) entry->irq = record->routedIrq;
}

namespace {

// The object is the record given to msiRegisterFunctionController.
const PciDevice* msiFunctionOf(void* object) { return static_cast<const PciDevice*>(object); }
u32 msiFunctionOff(u8, u8, void* object, u32) {
    msiDisable(msiFunctionOf(object));
    return 1;
}
u32 msiFunctionOn(u8, u8, u32 destination, void* object, u32) {
    msiEnable(msiFunctionOf(object), static_cast<u8>(destination));
    return 1;
}
// Moves the interrupt to another APIC without touching the enable bit.
u32 msiFunctionRetarget(u8, u8, u32 destination, void* object, u32) {
    msiSetDest(msiFunctionOf(object), static_cast<u8>(destination));
    return 1;
}

}  // namespace

void msiRegisterFunctionController(u8 vector, const PciDevice* record) {
    // The const_cast only fits the untyped parameter: the callbacks turn the pointer back to
    // const. The record must outlive the registration, since they read its bus address and
    // capability offset on each call.
    irqRegisterController(vector, const_cast<PciDevice*>(record), 0, msiFunctionOff, msiFunctionOn, nullptr,
                          msiFunctionRetarget);
}
