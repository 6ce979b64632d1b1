// The I/O APICs. The pin table holds the hypervisor's own copy of every
// redirection entry; the hardware is only written from it, so nothing a
// guest leaves in a register is trusted.
#include "cpu/ioapic.h"

#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/interrupts.h"
#include "cpu/irq_owners.h"
#include "cpu/pic.h"
#include "firmware/mp_tables.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/lock.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "kernel/units.h"
#include "memory/memmap.h"
#include "memory/paging.h"

namespace {

// Second argument of errSet, one code per set-up step, so a reported error tells which step raised
// it; kLocTables is shared by the three steps that allocate tables.
constexpr u32 kLocSetup = 0x0121A001;
constexpr u32 kLocList = 0x0121A002;
constexpr u32 kLocTables = 0x0121A003;
constexpr u32 kLocGroups = 0x0121A004;
constexpr u32 kLocInitAll = 0x0121A005;

// Details of error 37.
constexpr u32 kSetupNoIoApic = 2;
constexpr u32 kSetupTwice = 5;
constexpr u32 kSetupGuestTable = 6;
constexpr u32 kSetupLock = 7;
constexpr u32 kSetupLocalApic = 8;
constexpr u32 kSetupTables = 9;
constexpr u32 kSetupTooManyPins = 10;
constexpr u32 kSetupMapping = 15;

// The check in takeList compares one past the last input with this limit, so with a firmware list
// the highest GSI served is 254.
constexpr u32 kMaxGsi = 255;  // the IRQ count is a byte
// Stands for a firmware without an SCI callback; sciIrq() then matches no GSI of a firmware list,
// since those end at 254.
constexpr u8 kNoSci = 255;
constexpr u8 kNoDestination = 255;

constexpr const char* kApicPath = "/_APIC";
constexpr const char* kLockKey = "_lock";

// The IMCR exists only where the firmware's MP floating pointer says so.
bool mpTableHasImcr() { return mptHasImcr(mptFindFloatingPointer()); }

constexpr IoApicFirmware acpiFirmware() {
    IoApicFirmware s{};
    s.ioApicList = acpiMadtIoApicList;
    s.findOverride = acpiMadtFindOverride;
    s.sciIrq = acpiGetSciIrq;
    s.hasImcr = mpTableHasImcr;
    // There is no default source for this one, so firmwareMode stops before the resource lookup
    // until ioApicSetFirmware supplies a routine.
    s.comPortIrq = nullptr;
    return s;
}
const IoApicFirmware kAcpiFirmware = acpiFirmware();

// A CPU that exhausts the budget takes the lock over instead of stopping, which is one way for the
// previous holder to find a foreign number in the word at release.
const LockParams kIoApicLock = {kIoApicLockBudget, 1, delay10Us, LockExhaustion::TakeOver};

struct IoApicState {
    // Allocated by takeList and owned here; ioApicResetState frees it. The firmware's own list is
    // a separate block.
    IoApicTable* table = nullptr;  // own copy: header and entries
    // One past the highest GSI of the kept I/O APICs, not the sum of their inputs, so it may cover
    // numbers that belong to no I/O APIC.
    u32 total = 0;
    // Indexed by GSI, with total elements. Code changes the element first and then writes the half
    // concerned to the hardware.
    u64* pins = nullptr;
    // Indexed by GSI, whereas legacy below is indexed by ISA IRQ number; ioApicMarkPinUsed sets
    // both because an override can give the two different numbers.
    u8* pinUsed = nullptr;
    u8 legacy[kIoApicLegacyLast + 1] = {};
    bool setupDone = false;
    bool listTaken = false;
    IoApicFirmware firmware = kAcpiFirmware;
    volatile u32* lockWord = nullptr;  // kept once the registry no longer moves
    const void* lockBlob = nullptr;
    u32 privateLock = kLockFree;
    bool takeoverLogged = false;
};
IoApicState state;

u32 low32(u64 v) { return static_cast<u32>(v); }
u32 high32(u64 v) { return static_cast<u32>(v >> 32); }

// The registry block moves while it grows during start-up; once it is the
// fixed shared copy the word's address stays, and is looked up only once.
volatile u32* lockWord() {
    const void* blob = regGetBlob();
    // The blob address is compared as well, so a registry block that has been replaced forces a
    // new lookup instead of the use of a stale pointer.
    if (state.lockWord != nullptr && blob == state.lockBlob) return state.lockWord;
    state.lockWord = nullptr;
    u32 type = 0, length = 0;
    void* data = regGetValueData(kApicPath, kLockKey);
    // Until apicSetup has written the value, or if it has the wrong type or size, the module's own
    // word serves as the lock, so register access works without the registry value.
    if (data == nullptr || !regGetValueInfo(kApicPath, kLockKey, &type, &length) || type != kRegTypeDword ||
        length != sizeof(u32))
        return &state.privateLock;
    auto* word = static_cast<volatile u32*>(data);
    if (regIsFixed()) {
        state.lockWord = word;
        state.lockBlob = blob;
    }
    return word;
}

// A guest can write the shared word: a release that finds another holder is
// reported once and otherwise ignored, the CPU goes on.
void unlock(volatile u32* word, u16 holder) {
    if (lockRelease(word, holder) || state.takeoverLogged) return;
    state.takeoverLogged = true;
    logPrint(3, "I/O APIC lock word %08X no longer held by CPU %u.\n", *word, holder);
}

u8 sciIrq() { return state.firmware.sciIrq != nullptr ? state.firmware.sciIrq() : kNoSci; }

IoApicEntry* entries() { return state.table != nullptr ? state.table->records : nullptr; }

// A GSI the pin table covers.
bool validPin(u32 gsi) { return state.pins != nullptr && gsi < state.total && ioApicFindByGsi(gsi) != nullptr; }

u8 destinationOf(u64 pin) { return static_cast<u8>(pin >> kIoApicPinDestShift); }
u64 withDestination(u64 pin, u8 destination) {
    return (pin & ~kIoApicPinDestMask) | static_cast<u64>(destination) << kIoApicPinDestShift;
}
u64 withVector(u64 pin, u8 vector) { return (pin & ~kIoApicPinVectorMask) | vector; }

// Writes the EOI register, which newer I/O APICs have; callers compare the version with
// kIoApicEoiVersion first. The hardware clears the remote IRR of the entries that hold this
// vector, so the vector must be the one currently programmed in the pin.
void eoiPin(const IoApicEntry* e, u8 vector) { hwPhysWrite32(static_cast<u64>(e->address) + kIoApicRegEoi, vector); }

HandlerResult levelTestHandler(InterruptFrame*, u32) { return kHandlerNotHandled; }

IoApicTable* allocTable(u32 count) {
    u32 size = static_cast<u32>(sizeof(IoApicTable) + count * sizeof(IoApicEntry));
    auto* table = static_cast<IoApicTable*>(malloc(size));
    if (table == nullptr) {
        errSet(kErrNotEnoughMemory, kLocTables, size);
        return nullptr;
    }
    memset(table, 0, size);
    return table;
}

// Set-up: the list, with every I/O APIC's version and pins.
u32 takeList() {
    // Without a list from the firmware a single I/O APIC at the default address is assumed further
    // down; a list that exists but is empty is an error instead.
    IoApicTable* list = state.firmware.ioApicList != nullptr ? state.firmware.ioApicList() : nullptr;
    const u32 cpu = cpuGetApicId();
    if (list != nullptr) {
        u32 count = list->count;
        if (count == 0) return errSet(kErrApicInit, kLocList, kSetupNoIoApic);
        IoApicTable* table = allocTable(count);
        if (table == nullptr) return kErrNotEnoughMemory;
        IoApicEntry* from = list->records;
        IoApicEntry* to = table->records;
        u32 kept = 0, total = 0;
        for (; kept < count; ++kept) {
            u32 version = ioApicRegAccess(cpu, from[kept].address, kIoApicRegVersion, 0, false);
            // The register field holds the highest entry index, not a count: 23 there means 24
            // inputs.
            u32 maxEntry = (version >> kIoApicMaxRedirShift) & kIoApicMaxRedirMask;
            // GSIs and the IRQ count are bytes: inputs beyond them cannot be served.
            if (maxEntry >= kIoApicMaxPins || from[kept].gsiBase + maxEntry + 1 > kMaxGsi) {
                // The I/O APICs before this one stay in use; this one and those after it are cut
                // off when both counts are set to kept. With a base of 240 and 24 inputs the end
                // would be 264, above 255.
                errSet(kErrApicInit, kLocList, count, kept, from[kept].gsiBase, maxEntry + 1);
                break;
            }
            // Version and inputs go into the firmware's list too, before the record is copied, so
            // that both lists agree.
            from[kept].version = static_cast<u8>(version);
            from[kept].inputs = static_cast<u8>(maxEntry + 1);
            to[kept] = from[kept];
            // Bases 0 and 32 with 24 and 16 inputs give a total of 48, although only 40 inputs
            // exist; GSIs 24 to 31 are the gap that ioApicFindByGsi rejects.
            u32 end = static_cast<u32>(from[kept].gsiBase) + maxEntry + 1;
            if (end > total) total = end;
        }
        state.total = total;
        list->count = table->count = static_cast<u8>(kept);
        list->totalInputs = table->totalInputs = static_cast<u8>(state.total);
        state.table = table;
        return 0;
    }

    IoApicTable* table = allocTable(1);
    if (table == nullptr) return kErrNotEnoughMemory;
    IoApicEntry& only = table->records[0];
    only.address = kIoApicDefaultBase;
    only.gsiBase = 0;
    only.id = static_cast<u8>(ioApicRegAccess(cpu, kIoApicDefaultBase, kIoApicRegId, 0, false) >> kIoApicIdShift);
    u32 version = ioApicRegAccess(cpu, kIoApicDefaultBase, kIoApicRegVersion, 0, false);
    u32 pins = ((version >> kIoApicMaxRedirShift) & kIoApicMaxRedirMask) + 1;
    if (pins > kIoApicMaxPins) {
        free(table);
        return errSet(kErrApicInit, kLocList, kSetupTooManyPins, pins);
    }
    only.version = static_cast<u8>(version);
    only.inputs = static_cast<u8>(pins);
    table->count = 1;
    state.total = pins;
    table->totalInputs = static_cast<u8>(pins);
    state.table = table;
    return 0;
}

// Set-up: pin-used flags, the windows in the memory map, the guest records.
u32 publishList() {
    // One byte more than needed keeps the request from being zero bytes long, so a null result can
    // only mean lack of memory.
    state.pinUsed = static_cast<u8*>(malloc(state.total + 1));
    u32 count = state.table->count;
    u32 guestSize = static_cast<u32>(count * sizeof(IoApicGuestRecord));
    auto* guest = static_cast<IoApicGuestRecord*>(malloc(guestSize + 1));
    if (state.pinUsed == nullptr || guest == nullptr) {
        free(guest);
        return errSet(kErrNotEnoughMemory, kLocTables, state.total, guestSize);
    }
    memset(state.pinUsed, 0, state.total + 1);
    const IoApicEntry* e = entries();
    for (u32 i = 0; i < count; ++i) {
        // The window need not start on a page boundary, so the whole page around it is marked:
        // 0xFEC01400 gives 0xFEC01000.
        u32 page = e[i].address & ~static_cast<u32>(kPageSize4K - 1);
        u32 error = apicMarkHypervisorRange(page, static_cast<u32>(kPageSize4K));
        if (error != 0) {
            free(guest);
            return error;
        }
        // Guests get only address, input count and GSI base, in a temporary buffer that is freed
        // on every path once regWriteBinary has run or a step has failed.
        guest[i] = {e[i].address, e[i].inputs, e[i].gsiBase};
    }
    s32 written = regWriteBinary(kApicPath, "_APIC_table", guest, guestSize);
    free(guest);
    if (written < 0) return errSet(kErrApicInit, kLocTables, kSetupGuestTable, guestSize);
    return 0;
}

// Set-up: the copy of every pin.
u32 readAllPins() {
    u32 size = state.total * static_cast<u32>(sizeof(u64));
    state.pins = static_cast<u64*>(malloc(size + sizeof(u64)));
    if (state.pins == nullptr) return errSet(kErrNotEnoughMemory, kLocTables, size);
    memset(state.pins, 0, size + sizeof(u64));
    const u32 cpu = cpuGetApicId();
    for (u32 gsi = 0; gsi < state.total; ++gsi) {
        // Elements in a gap keep the zero from memset.
        if (ioApicFindByGsi(gsi) == nullptr) continue;
        u64 lo = ioApicPinAccess(gsi, kIoApicHalfLow, false, cpu, 0);
        u64 hi = ioApicPinAccess(gsi, kIoApicHalfHigh, false, cpu, 0);
        state.pins[gsi] = hi << 32 | lo;
    }
    return 0;
}

// Polarity and trigger of an IRQ from the firmware and the devices.
void firmwareMode(u32 gsi, bool* activeLow, bool* level) {
    // The override is not asked for the SCI; its mode comes from the steps below and from the
    // registry.
    if (state.firmware.findOverride != nullptr && gsi != sciIrq()) state.firmware.findOverride(gsi, activeLow, level);
    // A pin marked as used counts as low-active and level-triggered whatever the override said,
    // and the resource lookup is skipped.
    if (state.pinUsed != nullptr && state.pinUsed[gsi] != 0) {
        *activeLow = true;
        *level = true;
        return;
    }
    if (state.firmware.comPortIrq == nullptr) return;
    // The two descriptor kinds put the same facts in different bits, and a set trigger bit means
    // edge. Small flags of 0x01 give high-active edge, 0x08 low-active level; for Extended, 0x02
    // gives high-active edge and 0x04 low-active level.
    IoApicIrqResource r = state.firmware.comPortIrq(gsi);
    switch (r.kind) {
    case IoApicIrqResourceKind::Small:
        *activeLow = (r.flags & (1u << 3)) != 0;
        *level = (r.flags & (1u << 0)) == 0;
        break;
    case IoApicIrqResourceKind::Extended:
        *activeLow = (r.flags & (1u << 2)) != 0;
        *level = (r.flags & (1u << 1)) == 0;
        break;
    case IoApicIrqResourceKind::Other: *level = true; break;
    case IoApicIrqResourceKind::None: break;
    }
}

void configuredMode(u32 gsi, bool* activeLow, bool* level) {
    // Runs after the other sources have filled both flags, so the registry has the last word. Each
    // value counts alone: with only a polarity set, the trigger found before stays.
    if (gsi >= kIoApicConfigGsiLimit) return;
    char path[16];
    snprintf(path, sizeof(path), "/IRQ/%02u", gsi);
    u32 polarity = 0, trigger = 0;
    bool hasPolarity = regReadDword(path, "polarity", &polarity) != 0;
    bool hasTrigger = regReadDword(path, "trigger_mode", &trigger) != 0;
    if (!hasPolarity && !hasTrigger) return;
    if (hasPolarity) *activeLow = polarity != 0;
    if (hasTrigger) *level = trigger != 0;
    logPrintNoScreen("Setting IRQ %2u to %s-active %s-triggered\n", gsi, *activeLow ? " low" : "high",
                     *level ? "level" : " edge");
}

// Routes a level pin to this CPU on the test vector: a remote IRR that a
// few EOIs cannot clear marks a line that never lets go.
void levelTest(u32 gsi, const IoApicEntry* e, u32 cpu) {
    u64& pin = state.pins[gsi];
    // The record is bound to this CPU's local APIC id, the same id that becomes the pin's
    // destination below. The same record later identifies the handler for removal.
    const intHandlerRecord record = {levelTestHandler, 0, 0, kIntFilterAny, static_cast<s32>(cpu), nullptr};
    intAddHandler(kIoApicTestVector, &record);
    pin = withDestination(withVector(pin, kIoApicTestVector), static_cast<u8>(cpu)) & ~kIoApicPinMasked;
    // The destination goes out before the low half, because the low half clears the mask and an
    // interrupt could be sent at once.
    ioApicWritePinHigh(gsi, cpu);
    ioApicWritePinLow(gsi, cpu);

    u32 low = ioApicReadPinLow(gsi, cpu);
    // Remote IRR set here means the line has already raised the interrupt. The loop needs the EOI
    // register, so older versions only go through the unmasked phase.
    if ((low & kIoApicPinRemoteIrr) != 0 && e->version >= kIoApicEoiVersion) {
        for (u32 eois = 1;; ++eois) {
            eoiPin(e, kIoApicTestVector);
            low = ioApicReadPinLow(gsi, cpu);
            if ((low & kIoApicPinRemoteIrr) == 0) break;
            // At most kIoApicTestEois EOIs are tried; a line that is still asserted sets the bit
            // again after each one.
            if (eois < kIoApicTestEois) continue;
            u8 owner = irqGetOwner(gsi);
            if (owner != kIrqNoOwner) {
                logPrint(3, "I/O APIC IRQ %u assigned to %s/%u is permanently triggered (level, %s).\n", gsi, "/OS",
                         partitionIdOfBootApic(owner), (pin & kIoApicPinActiveLow) != 0 ? "low" : "high");
                logPrint(3, "Please check hardware, firmware, IRQ configuration (trigger mode / polarity).\n");
                logPrint(3, "Disabling IRQ.\n");
                irqSetOwner(gsi, kIrqNoOwner);
            }
            // Masking comes before the last EOI, otherwise the asserted line would raise the
            // interrupt again.
            pin |= kIoApicPinMasked;
            ioApicWritePinLow(gsi, cpu);
            eoiPin(e, kIoApicTestVector);
            break;
        }
    }

    // A test interrupt already on its way is taken here, not later.
    u8 flag = 0;
    intSaveAndEnable(&flag);
    hwPause();
    intRestoreFlags(flag);
    intRemoveHandler(kIoApicTestVector, &record);
}

// ---- vector-record operations ----

u32 opDisable(u8, u8 cpu, void*, u32 irq) { return ioApicEnablePin(irq, cpu, 0, false) ? 1 : 0; }

u32 opQuery(u8, u8 cpu, void*, u32 irq) {
    if (!validPin(irq)) return 0;
    // Pending means either accepted by a local APIC and not yet ended (remote IRR) or still on its
    // way there (delivery status). This is read from the hardware, as the copy in pins doesn't
    // follow these bits.
    return (ioApicReadPinLow(irq, cpu) & (kIoApicPinRemoteIrr | kIoApicPinDeliveryStatus)) != 0 ? 1 : 0;
}

u32 opEnable(u8, u8 cpu, u32 destination, void*, u32 irq) {
    // The destination field of a pin has eight bits; a larger id is refused rather than cut down
    // to another CPU's number.
    if (destination > 0xFF) return 0;
    return ioApicEnablePin(irq, cpu, static_cast<u8>(destination), true) ? 1 : 0;
}

u32 opRetarget(u8, u8 cpu, u32 destination, void*, u32 irq) {
    if (destination > 0xFF || !ioApicSetDest(irq, cpu, static_cast<u8>(destination))) return 0;
    // Moving a pin leaves its mask as it was, so the answer comes from the copy; 0 stands for a
    // masked pin as well as for a refused destination.
    return (state.pins[irq] & kIoApicPinMasked) == 0 ? 1 : 0;
}

}  // namespace

// Null members keep the routine already set, so a caller can replace just one. The list and IMCR
// routines are used only during apicSetup and must be set before it; the others are asked again
// each time a pin is programmed.
void ioApicSetFirmware(const IoApicFirmware& firmware) {
    IoApicFirmware& f = state.firmware;
    if (firmware.ioApicList != nullptr) f.ioApicList = firmware.ioApicList;
    if (firmware.findOverride != nullptr) f.findOverride = firmware.findOverride;
    if (firmware.sciIrq != nullptr) f.sciIrq = firmware.sciIrq;
    if (firmware.hasImcr != nullptr) f.hasImcr = firmware.hasImcr;
    if (firmware.comPortIrq != nullptr) f.comPortIrq = firmware.comPortIrq;
}

// ---- set-up ----

u32 apicSetup() {
    if (state.setupDone) return errSet(kErrApicInit, kLocSetup, kSetupTwice);
    // Set before any work is done, so a second call is refused even if the first one failed; only
    // ioApicResetState allows another try.
    state.setupDone = true;

    // Comes first because the register accesses below take their lock from this value.
    if (regWriteDword(kApicPath, kLockKey, kLockFree) < 0) return errSet(kErrApicInit, kLocSetup, kSetupLock);
    if (state.firmware.hasImcr != nullptr && state.firmware.hasImcr()) {
        hwOut8(kImcrIndexPort, kImcrSelect);
        hwOut8(kImcrDataPort, kImcrApic);
    }
    if (apicInit() != 0) return errSet(kErrApicInit, kLocSetup, kSetupLocalApic);

    if (!state.listTaken) {
        state.listTaken = true;
        // The order matters: publishList needs the count and total from takeList, and readAllPins
        // needs the table to find each GSI's registers.
        u32 error = takeList();
        if (error == 0) error = publishList();
        if (error == 0) error = readAllPins();
        if (error != 0) return errSet(kErrApicInit, kLocSetup, kSetupTables, error);
    }
    if (regWriteDword(kApicPath, "_BP", apicGetBootCpuId()) < 0)
        return errSet(kErrRegistryWrite, kLocSetup, apicGetBootCpuId());
    ioApicInstallOperations();
    return 0;
}

u32 ioApicInitAll() {
    IoApicEntry* e = entries();
    const u32 count = ioApicGetCount();
    const u32 cpu = cpuGetApicId();
    for (u32 i = 0; i < count; ++i) {
        // Without paging tables every address is reached as it is.
        if (memGetPdpt() != nullptr && !memMapIdentityUncached(e[i].address, kIoApicWindowSize))
            return errSet(kErrApicInit, kLocInitAll, kSetupMapping, e[i].address);
        // Read again through the mapping just made; the id is the one field of the list that
        // takeList copies from the firmware without asking the hardware.
        e[i].id = static_cast<u8>(ioApicRegAccess(cpu, e[i].address, kIoApicRegId, 0, false) >> kIoApicIdShift);
    }
    return 0;
}

u32 irqUnrouteAll() {
    // Every pin ends up masked with vector 255. In 8259 mode irqRoute instead masks the lines
    // below kPicIrqCount.
    for (u32 gsi = 0; gsi < state.total; ++gsi) irqRoute(gsi, kIntVectorLastNoAck);
    return 0;
}

void irqRoute(u32 irq, u8 vector) {
    // The vector matters only in I/O APIC mode; on the 8259 the line is just masked. Either way
    // the IRQ stays off until it is enabled separately.
    if (intIsIoApicMode()) {
        ioApicProgramIrq(irq, vector);
    } else if (irq < kPicIrqCount) {
        picMaskIrq(static_cast<u8>(irq));
    }
}

void ioApicProgramIrq(u32 gsi, u8 vector) {
    if (!validPin(gsi)) return;
    const IoApicEntry* e = ioApicFindByGsi(gsi);
    const u32 cpu = cpuGetApicId();
    u64& pin = state.pins[gsi];

    // A pin with an interrupt in service is settled before its vector changes: the current low
    // half is fetched, the pin is masked, and the EOI goes to the old vector in the low byte. With
    // the new vector the EOI would miss it and remote IRR would remain set.
    if (e->version >= kIoApicEoiVersion) {
        u32 low = ioApicReadPinLow(gsi, cpu);
        pin = (pin & ~0xFFFFFFFFull) | low;
        if ((low & kIoApicPinMasked) == 0) {
            pin |= kIoApicPinMasked;
            ioApicWritePinLow(gsi, cpu);
        }
        if ((low & kIoApicPinRemoteIrr) != 0) eoiPin(e, static_cast<u8>(low));
    }
    // IRQs 0 and 2 keep what the firmware programmed until the final vector.
    if (gsi != 0 && gsi != 2) pin = withVector(pin, vector) & ~kIoApicPinDeliveryMask;
    // The destination is a local APIC id, which is valid only in physical mode.
    pin &= ~kIoApicPinLogical;

    bool activeLow = false, level = false;
    firmwareMode(gsi, &activeLow, &level);
    const u8 owner = irqGetOwner(gsi);
    // A virtualized OS sees its legacy devices' lines inverted by its virtual
    // I/O APIC.
    if (gsi <= kIoApicLegacyLast && owner != kIrqNoOwner && !activeLow && state.legacy[gsi] != 0 &&
        partitionIsVirtualized(owner))
        activeLow = true;
    configuredMode(gsi, &activeLow, &level);

    pin &= ~(kIoApicPinActiveLow | kIoApicPinLevel | kIoApicPinReservedHigh);
    if (activeLow) pin |= kIoApicPinActiveLow;
    if (level) pin |= kIoApicPinLevel;

    // Edge pins have no meaningful remote IRR, so only level pins are tested. The test leaves its
    // own vector and destination in the pin, which the steps below overwrite.
    if (level) levelTest(gsi, e, cpu);

    // The masked low half is written before the destination, so no interrupt can reach the new
    // owner half-configured. The pin stays masked until ioApicEnablePin opens it.
    pin = withVector(pin | kIoApicPinMasked, vector);
    ioApicWritePinLow(gsi, cpu);
    pin = withDestination(pin, owner);
    ioApicWritePinHigh(gsi, cpu);
}

// Works on the copy alone, so it is meaningful only after the pins have been programmed with their
// owners.
u32 irqCheckGroups() {
    const IoApicEntry* e = entries();
    const u32 count = ioApicGetCount();
    for (u32 i = 0; i < count; ++i) {
        u32 first = e[i].gsiBase;
        u32 last = first + e[i].inputs - 1;
        u8 group = kNoDestination;
        for (u32 gsi = first; gsi <= last && gsi < state.total; ++gsi) {
            u8 destination = destinationOf(state.pins[gsi]);
            // Pins without a destination fit any group. For destinations 255, 0, 0, 2 the group
            // becomes 0 at the second pin and the fourth causes the error.
            if (destination == kNoDestination) continue;
            if (group == kNoDestination) {
                group = destination;
                continue;
            }
            if (destination == group) continue;
            const char* name = partitionOsName(partitionIdOfBootApic(destination));
            logPrint(0, "Error assigning IRQ %u to '%s'.\n", gsi, name != nullptr ? name : "");
            logPrint(0, "IRQs %u through %u have to be assigned to the same OS on this PC.\n", first, last);
            return errSet(kErrIrqGroups, kLocGroups, i, gsi, group, destination);
        }
    }
    return 0;
}

// ---- pins ----

bool ioApicEnablePin(u32 gsi, u32 cpu, u8 destination, bool enable) {
    if (!validPin(gsi)) return false;
    u64& pin = state.pins[gsi];
    const bool wasUnmasked = (pin & kIoApicPinMasked) == 0;
    // Disabling ignores the destination argument and leaves the stored one in place.
    if (!enable) {
        pin |= kIoApicPinMasked;
        ioApicWritePinLow(gsi, cpu);
        return wasUnmasked;
    }
    // While the pin is masked, this order makes sure the first interrupt after unmasking already
    // goes to the new CPU.
    if (destinationOf(pin) != destination) {
        pin = withDestination(pin, destination);
        ioApicWritePinHigh(gsi, cpu);
    }
    pin &= ~kIoApicPinMasked;
    ioApicWritePinLow(gsi, cpu);
    return wasUnmasked;
}

bool ioApicSetDest(u32 gsi, u32 cpu, u8 destination) {
    if (!validPin(gsi)) return false;
    state.pins[gsi] = withDestination(state.pins[gsi], destination);
    ioApicWritePinHigh(gsi, cpu);
    return true;
}

// The mask, vector and destination stay as they are.
void ioApicSetPinMode(u32 gsi, u32 cpu, bool activeLow, bool level) {
    if (!validPin(gsi)) return;
    u64& pin = state.pins[gsi];
    pin &= ~(kIoApicPinActiveLow | kIoApicPinLevel);
    if (activeLow) pin |= kIoApicPinActiveLow;
    if (level) pin |= kIoApicPinLevel;
    ioApicWritePinLow(gsi, cpu);
}

void ioApicSetPinTrigger(u32 gsi, u32 cpu, u8 owner, bool level) {
    // Only the owner recorded for the IRQ may change the trigger, and the SCI is excluded for
    // everyone.
    if (!validPin(gsi) || gsi == sciIrq() || irqGetOwner(gsi) != owner) return;
    u64& pin = state.pins[gsi];
    if (((pin & kIoApicPinLevel) != 0) == level) return;
    // The bit is known to differ from the wanted value here, so flipping it sets it right.
    pin ^= kIoApicPinLevel;
    ioApicWritePinLow(gsi, cpu);
}

bool ioApicIsPinLevel(u32 gsi) { return validPin(gsi) && (state.pins[gsi] & kIoApicPinLevel) != 0; }

void ioApicMaskAllPins() {
    const u32 cpu = cpuGetApicId();
    for (u32 gsi = 0; gsi < state.total; ++gsi) {
        if (!validPin(gsi)) continue;
        state.pins[gsi] |= kIoApicPinMasked;
        ioApicWritePinLow(gsi, cpu);
    }
}

void ioApicMarkPinUsed(u32 gsi, u32 isaIrq) {
    // The flags exist only after apicSetup; an earlier call records just the ISA IRQ. Both marks
    // take effect when the pin is next programmed, not at once.
    if (state.pinUsed != nullptr && gsi < state.total) state.pinUsed[gsi] = 1;
    if (isaIrq >= kIoApicLegacyFirst && isaIrq <= kIoApicLegacyLast) state.legacy[isaIrq] = 1;
}

bool ioApicIsPinUsed(u32 gsi) { return state.pinUsed != nullptr && gsi < state.total && state.pinUsed[gsi] != 0; }
bool ioApicIsLegacyUsed(u32 isaIrq) { return isaIrq <= kIoApicLegacyLast && state.legacy[isaIrq] != 0; }
u64 ioApicGetPin(u32 gsi) { return validPin(gsi) ? state.pins[gsi] : 0; }

// ---- the list ----

IoApicEntry* ioApicFindByGsi(u32 gsi) {
    IoApicEntry* e = entries();
    const u32 count = ioApicGetCount();
    for (u32 i = 0; i < count; ++i) {
        // The upper end is exclusive: base 24 with 24 inputs covers GSIs 24 to 47.
        if (gsi >= e[i].gsiBase && gsi < static_cast<u32>(e[i].gsiBase) + e[i].inputs) return &e[i];
    }
    return nullptr;
}

IoApicTable* ioApicGetTable() { return state.table; }
u32 ioApicGetInputCount() { return state.total; }
u32 ioApicGetCount() { return state.table != nullptr ? state.table->count : 0; }

// ---- register access ----

u32 ioApicRegAccess(u32 cpu, u32 base, u32 reg, u32 value, bool write) {
    const u16 holder = static_cast<u16>(cpu);
    u8 flag = 0;
    // Select and window form one access, so nothing may use them in between. Interrupts go off
    // before the lock is taken; a handler on this CPU that needed a register would otherwise wait
    // for a lock its own CPU holds.
    intSaveAndDisableByte(&flag);
    volatile u32* word = lockWord();
    lockAcquire(word, holder, kIoApicLock);
    hwPhysWrite32(static_cast<u64>(base) + kIoApicRegSelect, reg);
    if (write) {
        hwPhysWrite32(static_cast<u64>(base) + kIoApicRegWindow, value);
    } else {
        value = hwPhysRead32(static_cast<u64>(base) + kIoApicRegWindow);
    }
    // Released through the pointer used to acquire it, without a second lookup, and before
    // interrupts can return.
    unlock(word, holder);
    intRestoreFlags(flag);
    // A write hands back the value it was given.
    return value;
}

u32 ioApicReadReg(u32 base, u32 reg) { return ioApicRegAccess(cpuGetApicId(), base, reg, 0, false); }

u32 ioApicPinAccess(u32 gsi, u32 half, bool write, u32 cpu, u32 value) {
    const IoApicEntry* e = ioApicFindByGsi(gsi);
    if (e == nullptr || half > kIoApicHalfHigh) return 0;
    // Each pin has two consecutive 32-bit registers, low half first. GSI 26 on an I/O APIC with
    // base 24 is pin 2, so its halves lie 4 and 5 past kIoApicRegRedirection.
    u32 reg = kIoApicRegRedirection + 2 * (gsi - e->gsiBase) + half;
    return ioApicRegAccess(cpu, e->address, reg, value, write);
}

void ioApicWritePinLow(u32 gsi, u32 cpu) {
    // Sends what the copy holds, so callers must update pins first; a GSI in a gap is ignored.
    if (validPin(gsi)) ioApicPinAccess(gsi, kIoApicHalfLow, true, cpu, low32(state.pins[gsi]));
}

void ioApicWritePinHigh(u32 gsi, u32 cpu) {
    if (validPin(gsi)) ioApicPinAccess(gsi, kIoApicHalfHigh, true, cpu, high32(state.pins[gsi]));
}

u32 ioApicReadPinLow(u32 gsi, u32 cpu) { return ioApicPinAccess(gsi, kIoApicHalfLow, false, cpu, 0); }

void ioApicInstallOperations() { irqInstallOperations(IrqSource::IoApic, {opDisable, opQuery, opEnable, opRetarget}); }

void ioApicResetState() {
    free(state.table);
    free(state.pins);
    free(state.pinUsed);
    // Also restores the ACPI firmware routines and forgets the cached lock word. The hardware is
    // not touched, so pins keep their last programming.
    state = IoApicState();
}
