// The HPET driver: registers through the hardware seam, state kept here,
// nothing done without a usable HPET except the accessors.
#include "cpu/hpet.h"

#include "config/registry.h"
#include "cpu/interrupts.h"
#include "cpu/ioapic.h"
#include "cpu/irq_owners.h"
#include "firmware/acpi_tables.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "kernel/stop.h"
#include "kernel/units.h"
#include "memory/mem_reserve.h"

namespace {

// Drives the HPET through 32-bit physical accesses at registerBase, which doubles as the sign that
// the timer is usable: while it is 0, the public functions that reach for registers return early
// or give all ones. hpetInit probes the block, sets registerBase and timerCount, then resets the
// comparators and starts the counter, which has to run before the access costs can be measured.
// Later hpetAssignFromConfig finds the owner and hands over to hpetAssignToOs, which claims free
// IRQs and fills ownerTable; hpetReleaseIrq checks that table.
constexpr u32 kLocRegistry = 0x0123A001;

u32 registerBase;  // 0: no usable HPET
u32 timerCount;
u64 writeCost;
u64 readCost;
// Filled with a single value each time, so entry 0 speaks for the whole table.
u8 ownerTable[kHpetMaxTimers];

u64 reg(u32 offset) { return static_cast<u64>(registerBase) + offset; }
u64 timerReg(u32 n, u32 offset) { return reg(kHpetTimerBase + kHpetTimerStride * n + offset); }

void writeDwordOrStop(const char* path, const char* key, u32 value) {
    if (regWriteDword(path, key, value) != -1) return;
    errSet(kErrRegistryWrite, kLocRegistry, 0, 0, 0, 0, ERR_RETURN_ADDRESS());
    sysStopCpu();
}

bool knownVendor(u32 vendor) {
    return vendor == kHpetVendorIntel || vendor == kHpetVendorAmd || vendor == kHpetVendorVia;
}

// IRQs 16-31 that any comparator can route to, as bits.
u32 routableIrqs() {
    // A union: a set bit means that at least one comparator can use the line. Routes 0x00100000
    // and 0x00F00800 give 0x00F00000, as the lines below 16 are dropped.
    u32 mask = 0;
    for (u32 n = 0; n < timerCount; ++n) mask |= hwPhysRead32(timerReg(n, kHpetTimerRoute));
    return mask & 0xFFFF0000u;
}

u64 distance(u64 a, u64 b) { return a > b ? a - b : b - a; }

void measureAccessCosts() {
    u64 writes = 0, reads = 0;
    for (u32 round = 0; round < kHpetMeasureRounds; ++round) {
        u64 before = hpetReadCounter();
        // Writes back the value just read, so the comparator keeps its setting. The measured span
        // holds this read, the write and the closing counter read.
        hwPhysWrite32(timerReg(0, kHpetTimerComparator), hwPhysRead32(timerReg(0, kHpetTimerComparator)));
        writes += distance(hpetReadCounter(), before);

        u64 first = hpetReadCounter();
        hpetReadCounter();
        reads += distance(hpetReadCounter(), first);
    }
    writeCost = writes / kHpetMeasureRounds;
    readCost = reads / kHpetMeasureRounds;
}

}  // namespace

void hpetInit() {
    memset(ownerTable, kHpetNoOwner, sizeof(ownerTable));
    timerCount = 0;
    u32 base = acpiHpetBase();
    if (base == 0) base = kHpetDefaultBase;
    // The whole register block must be reachable, or the timer is not used.
    bool reachable = static_cast<u64>(base) + kHpetBlockSize <= k4GiB;

    // An unreachable block is not touched; zeros stand in for its registers and lead to the
    // rejection below.
    u32 capabilities = reachable ? hwPhysRead32(static_cast<u64>(base) + kHpetRegCapabilities) : 0;
    u32 period = reachable ? hwPhysRead32(static_cast<u64>(base) + kHpetRegPeriod) : 0;
    if ((capabilities & kHpetCapRevisionMask) == 0 || period == 0 ||
        !knownVendor(capabilities >> kHpetCapVendorShift)) {
        registerBase = 0;
        writeDwordOrStop("/TIMER", "_HPET_base", 0);
        return;
    }

    // Has to be set before the next three calls, which return at once while it is 0.
    registerBase = base;
    // The field holds the count less one: capabilities 0x8086A201 give 0xA2 & 0x1F = 2, so three
    // comparators, with vendor 0x8086 in the upper half.
    timerCount = ((capabilities >> kHpetCapTimersShift) & kHpetCapTimersMask) + 1;
    hpetPrintIrqs();
    hpetResetComparators();
    hpetEnableCounter();
    measureAccessCosts();
    // Failures leave the range as it was; the timer works all the same.
    memSetRangeOwner(base, kHpetTimerBase + kHpetTimerStride * timerCount, kMemTypeDevice, kMemAccessForNoOs);
    writeDwordOrStop("/TIMER", "_HPET_base", base);
}

void hpetAssignFromConfig() {
    if (registerBase == 0) return;
    u32 osNumber = 0;
    if (regReadDword("/TIMER", "HPET", &osNumber) == 0) return;
    u8 osKey = partitionBootApicOfId(osNumber);
    if (osKey == kOsNoApic) return;
    hpetAssignToOs(osKey, partitionOsName(osNumber), ioApicMarkPinUsed);
}

void hpetAssignToOs(u8 osKey, const char* osName, void (*markPinUsed)(u32 gsi, u32 isaIrq)) {
    if (registerBase == 0) return;
    logPrintNoScreen("HPET assigned to '%s'\n", osName != nullptr ? osName : "");

    char path[16];
    snprintf(path, sizeof(path), "/_CORE/%02X", osKey);
    u32 routable = routableIrqs();
    // Counts published lines only, so the keys have no gaps: if just IRQs 20 and 23 are free and
    // routable, _HPET_irq_00 is 20 and _HPET_irq_01 is 23.
    u32 number = 0;
    for (u32 irq = kHpetIrqFirst; irq <= kHpetIrqLast; ++irq) {
        if ((routable & (1u << irq)) == 0 || irqGetOwner(irq) != kIrqNoOwner) continue;
        if (markPinUsed != nullptr) markPinUsed(irq, irq);
        char key[16];
        snprintf(key, sizeof(key), "_HPET_irq_%02u", number++);
        writeDwordOrStop(path, key, irq);
        irqSetOwner(irq, osKey);
    }
    // Done even when no line was free: owning the timer does not depend on getting an IRQ.
    memset(ownerTable, osKey, sizeof(ownerTable));
}

void hpetReleaseIrq(u8 bootApicId) {
    if (registerBase != 0 && ownerTable[0] == bootApicId) hpetResetComparators();
}

// For high halves 5 and 6, a low half of 0x00000010 gives 0x600000010, since it was read after the
// wrap, and 0xFFFFFFF0 gives 0x5FFFFFFF0. A step from 0xFFFFFFFF to 0 also counts as one, because
// the u32 sum wraps. Any other difference is unreadable.
u64 hpetCounterFromHalves(u32 high1, u32 low, u32 high2) {
    if (high1 == high2) return static_cast<u64>(high1) << 32 | low;
    if (high2 == high1 + 1) {
        // The low half wrapped after the first read when it is still small.
        u32 high = (low & 0x80000000u) == 0 ? high2 : high1;
        return static_cast<u64>(high) << 32 | low;
    }
    return kHpetCounterUnreadable;
}

u64 hpetReadCounter() {
    if (registerBase == 0) return kHpetCounterUnreadable;
    u32 high1 = hwPhysRead32(reg(kHpetRegCounterHigh));
    u32 low = hwPhysRead32(reg(kHpetRegCounterLow));
    u32 high2 = hwPhysRead32(reg(kHpetRegCounterHigh));
    return hpetCounterFromHalves(high1, low, high2);
}

u32 hpetReadCounterLow() {
    if (registerBase == 0) return 0xFFFFFFFFu;
    return hwPhysRead32(reg(kHpetRegCounterLow));
}

void hpetResetComparators() {
    if (registerBase == 0) return;
    for (u32 n = 0; n < timerCount; ++n) {
        // The configuration goes first: clearing it turns the comparator's interrupt off before
        // the comparator value changes.
        hwPhysWrite32(timerReg(n, kHpetTimerConfig), 0);
        hwPhysWrite32(timerReg(n, kHpetTimerConfig + 4), 0);
        hwPhysWrite32(timerReg(n, kHpetTimerComparator), 0xFFFFFFFFu);
        hwPhysWrite32(timerReg(n, kHpetTimerComparator + 4), 0xFFFFFFFFu);
        hwPhysWrite32(timerReg(n, kHpetTimerFsbRoute), 0);
        hwPhysWrite32(timerReg(n, kHpetTimerFsbRoute + 4), 0);
    }
    // Writing back the bits that read as 1 clears just the pending ones.
    hwPhysWrite32(reg(kHpetRegStatus), hwPhysRead32(reg(kHpetRegStatus)));
}

void hpetEnableCounter() {
    if (registerBase == 0) return;
    u32 config = hwPhysRead32(reg(kHpetRegConfig));
    if ((config & kHpetConfigEnable) == 0) hwPhysWrite32(reg(kHpetRegConfig), config | kHpetConfigEnable);
}

void hpetPrintIrqs() {
    if (registerBase == 0) return;
    u32 routable = routableIrqs();
    logPrintNoScreen("HPET found. Possible IRQs:");
    for (u32 irq = kHpetIrqFirst; irq <= kHpetIrqLast; ++irq)
        if ((routable & (1u << irq)) != 0) logPrintNoScreen(" %u", irq);
    logPrintNoScreen("\n");
}

u32 hpetGetRegisters() { return registerBase; }
u32 hpetGetTimerCount() { return timerCount; }
u64 hpetGetWriteCost() { return writeCost; }
u64 hpetGetReadCost() { return readCost; }
const u8* hpetGetOwnerTable() { return ownerTable; }

void hpetResetState() {
    registerBase = 0;
    timerCount = 0;
    writeCost = 0;
    readCost = 0;
    memset(ownerTable, kHpetNoOwner, sizeof(ownerTable));
}
