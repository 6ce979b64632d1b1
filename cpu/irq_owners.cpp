// The IRQ owner table: one byte per IRQ, the boot APIC id of its OS.
#include "cpu/irq_owners.h"

#include "config/os_section.h"
#include "config/registry.h"
#include "cpu/interrupts.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "kernel/serial.h"

namespace {

constexpr u32 kLocOwnerTable = 0x0118A009;
constexpr u32 kLocSetOwner = 0x0118A00A;
constexpr u32 kLocBuildConflict = 0x0118A00C;
constexpr u32 kLocPublishOwners = 0x0118A00B;

constexpr const char* kIrqPath = "/IRQ";

u8* owners;
u32 ownerLength;

}  // namespace

// Can run again, as it frees the earlier table first. The pointer and length are cleared before
// the allocation, so after a failed one, or with an IRQ count of 0 (which counts as success),
// irqGetOwner answers kIrqNoOwner for every IRQ.
u32 irqCreateOwnerTable() {
    free(owners);
    owners = nullptr;
    ownerLength = 0;
    if (irqGetCount() == 0) return 0;
    owners = static_cast<u8*>(malloc(irqGetCount()));
    if (owners == nullptr) return errSet(kErrNotEnoughMemory, kLocOwnerTable, irqGetCount());
    memset(owners, kIrqNoOwner, irqGetCount());
    ownerLength = irqGetCount();
    return 0;
}

// ownerLength is the bound for reads, so an IRQ past the table or a call before it exists gives
// 255 and never touches the pointer.
u8 irqGetOwner(u32 irq) { return irq < ownerLength ? owners[irq] : kIrqNoOwner; }

u32 irqSetOwner(u32 irq, u8 owner) {
    // The IRQ must lie within both the current count and the length the table was allocated with,
    // as the two are kept separately.
    if (irq >= irqGetCount() || irq >= ownerLength)
        return errSet(kErrInterruptConfig, kLocSetOwner, 11, irqGetCount(), irq, owner);
    owners[irq] = owner;
    return 0;
}

// The buffer must hold irqGetCount() bytes. Going through irqGetOwner fills entries beyond the
// table with 255.
void irqCopyOwners(u8* buffer) {
    if (buffer == nullptr) return;
    for (u32 irq = 0; irq < irqGetCount(); ++irq) buffer[irq] = irqGetOwner(irq);
}

// IRQ 0 is refused, so an IRQ_00 key is seen by irqBuildTable but never reported here. *osNumber
// is written only on success.
bool irqReadAssignment(u32 irq, u32* osNumber) {
    if (irq == 0 || osNumber == nullptr) return false;
    char key[16];
    snprintf(key, sizeof(key), "IRQ_%02u", irq);
    u32 value = 0;
    if (regReadDword(kIrqPath, key, &value) == 0) return false;
    *osNumber = value;
    return true;
}

namespace {

constexpr u8 kDefaultOwnerUnread = 0;
// Kept apart from the value because 255 is also a valid result: a missing key is remembered too
// and not looked up again.
u8 defaultOwnerState = kDefaultOwnerUnread;  // 1 once read
u8 defaultOwner = kIrqNoOwner;

constexpr u32 kIrqLegacyCount = 16;
constexpr u32 kIrqConfigLimit = 100;  // /IRQ `IRQ_nn` keys below this IRQ
constexpr u32 kIrqIdePrimary = 14;
constexpr u32 kIrqIdeSecondary = 15;
constexpr u32 kIrqPit = 0;
constexpr u32 kIrqCascade = 2;
constexpr u8 kOwnerSplit = 254;

IrqOwnerHooks ownerHooks{};

// NMIs from the system control port and the CMOS index port's mask bit.
void enableNmis() {
    if (ownerHooks.nmiSourcesEnable != nullptr) ownerHooks.nmiSourcesEnable();
    if (ownerHooks.nmiEnable != nullptr) ownerHooks.nmiEnable();
}

// Gives an IRQ to the OS named by a DWORD key; a different earlier owner is
// a conflict.
u32 assignFromKey(const char* path, const char* key, u32 irq) {
    u32 osNumber = 0;
    if (regReadDword(path, key, &osNumber) == 0) return 0;
    const u8 owner = partitionBootApicOfId(osNumber);
    const u8 present = irqGetOwner(irq);
    // Naming the same OS twice is accepted. If IRQ_14 gives the IRQ to one OS and /IDE primary to
    // another, the build stops with the error.
    if (present != kIrqNoOwner && present != owner)
        return errSet(kErrInterruptConfig, kLocBuildConflict, present, owner, osNumber, irq);
    return irqSetOwner(irq, owner);
}

}  // namespace

void irqSetOwnerHooks(const IrqOwnerHooks* table) { ownerHooks = table != nullptr ? *table : IrqOwnerHooks{}; }

u8 irqGetDefaultOwner() {
    if (defaultOwnerState == kDefaultOwnerUnread) {
        u32 osNumber = 0;
        defaultOwner = regReadDword(kIrqPath, "default", &osNumber) != 0 ? partitionBootApicOfId(osNumber)
                                                                         : kIrqNoOwner;
        defaultOwnerState = 1;
    }
    return defaultOwner;
}

u32 irqBuildTable() {
    // The result of the read is ignored, so the preset 1 is what applies when the key is missing.
    u32 enable = 1;
    regReadDword(kIrqPath, "enable_NMI", &enable);
    if (enable == 0) {
        logPrintNoScreen("Keeping NMI settings unchanged.\n");
    } else {
        enableNmis();
    }
    u32 result = irqCreateOwnerTable();
    if (result != 0) return result;

    // The limit of 100 keeps the key number at two digits: IRQ 5 reads IRQ_05, and the last
    // possible key is IRQ_99. Higher IRQs start without an owner.
    const u32 keyed = irqGetCount() < kIrqConfigLimit ? irqGetCount() : kIrqConfigLimit;
    for (u32 irq = 0; irq < keyed; ++irq) {
        char key[16];
        snprintf(key, sizeof(key), "IRQ_%02u", irq);
        u32 osNumber = 0;
        // Needs no conflict check: the table is fresh and each IRQ is visited once. These entries
        // must be in place before the /IDE and /TIMER keys, which are checked against them.
        if (regReadDword(kIrqPath, key, &osNumber) != 0) owners[irq] = partitionBootApicOfId(osNumber);
    }
    if ((result = assignFromKey("/IDE", "primary", kIrqIdePrimary)) != 0) return result;
    if ((result = assignFromKey("/IDE", "secondary", kIrqIdeSecondary)) != 0) return result;
    if ((result = assignFromKey("/TIMER", "PIT", kIrqPit)) != 0) return result;
    // One PIT key claims IRQs 0 and 2, so an IRQ_02 key naming another OS fails here, after IRQ 0
    // has already been assigned.
    return assignFromKey("/TIMER", "PIT", kIrqCascade);
}

// Expects the table from irqBuildTable. The order matters: the default owner is filled in first,
// so that the port loop can take an IRQ away again, and publishing comes last so that the registry
// gets the final state.
u32 irqAssignLogPort(const IrqPortEntry* comPorts, u32 count) {
    const u8 fallback = irqGetDefaultOwner();
    if (fallback != kIrqNoOwner) {
        for (u32 irq = 0; irq < kIrqLegacyCount && irq < ownerLength; ++irq)
            if (owners[irq] == kIrqNoOwner) owners[irq] = fallback;
    }

    const u16 logPort = serialGetPortBase();
    // Walks from the last port to the first; a count of 3 visits 2, 1, 0. A null list starts at 0
    // and skips the loop.
    for (u32 i = comPorts != nullptr ? count : 0; i-- > 0;) {
        const IrqPortEntry& port = comPorts[i];
        u32 configured = 0;
        // configured holds an OS number only when this returns true, so it is printed only in that
        // case.
        const bool explicitIrq = irqReadAssignment(port.irq, &configured);
        if (logPort != 0 && port.base == logPort) {
            if (explicitIrq)
                logPrint(3,
                         "%s/%u port 0x%X is used for serial logging but the IRQ of this COM port is also assigned.\n",
                         "/OS", configured, port.base);
            // The log port's IRQ loses its owner even if a key assigned it; the key only adds the
            // warning. Without the length check, a port listed with an IRQ beyond the table would
            // write out of bounds.
            if (port.irq < ownerLength) owners[port.irq] = kIrqNoOwner;
            continue;
        }
        const u8 owner = irqGetOwner(port.irq);
        // Values 254 and 255 are skipped before the conversion to an OS number.
        if (owner == kIrqNoOwner || owner == kOwnerSplit) continue;
        const u32 ownerNumber = partitionIdOfBootApic(owner);
        if (!osVirtualComToLogPort(port.base, ownerNumber)) continue;
        if (explicitIrq) {
            logPrint(3, "%s/%u \"%s\" 0x%X is configured but the IRQ of the COM port is also assigned.\n", "/OS",
                     ownerNumber, "virtual_COM-to-log_port", port.base);
        } else {
            // No length check is needed: an owner other than 255 can only have come from inside
            // the table. Unlike the log port, an IRQ assigned by its own key keeps its owner here.
            owners[port.irq] = kIrqNoOwner;
        }
    }

    // An empty table is not published and is no error.
    if (ownerLength != 0 && regWriteBinary(kIrqPath, "_IRQ_table", owners, ownerLength) == -1)
        return errSet(kErrInterruptConfig, kLocPublishOwners, 12, irqGetCount(),
                      static_cast<u32>(reinterpret_cast<uintptr_t>(owners)));

    bool anyOwner = false;
    for (u32 irq = 0; irq < ownerLength; ++irq) anyOwner = anyOwner || owners[irq] != kIrqNoOwner;
    if (!anyOwner && partitionOsCount() != 0) {
        logPrint(3,
                 "Operating system functionality may be reduced because there are\nno interrupts assigned to an OS.\n");
        logPrint(3, "Please check Configuration File.\n");
        logPauseIfShown(3);
    }

    logPrintNoScreen("Assigned IRQs:\n");
    logPrintNoScreen("  IRQ | OS ID\n");
    // Starts at 1, so an owner of IRQ 0 is stored and published but not listed.
    for (u32 irq = 1; irq < ownerLength; ++irq) {
        if (owners[irq] == kIrqNoOwner || owners[irq] == kOwnerSplit) continue;
        logPrintNoScreen("  %3u | %2u\n", irq, partitionIdOfBootApic(owners[irq]));
    }
    return 0;
}

// Clearing the cached default as well makes the next irqGetDefaultOwner read the registry again.
void irqOwnersReset() {
    free(owners);
    owners = nullptr;
    ownerLength = 0;
    defaultOwnerState = kDefaultOwnerUnread;
    defaultOwner = kIrqNoOwner;
}
