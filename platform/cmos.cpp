// RTC/CMOS sharing. Port 0x70 selects the register port 0x71 reaches, so an
// index written by one party and a data access by another corrupt both: every
// access here holds /_IO `_lock`, the word the guests' accesses honour too.
#include "platform/cmos.h"

#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/ioapic.h"
#include "cpu/irq_owners.h"
#include "cpu/pic.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/log.h"
#include "kernel/stop.h"
#include "platform/acpi_devices.h"
#include "platform/bios_call.h"
#include "resources/dev_init.h"
#include "resources/pci_config.h"
#include "resources/pci_devices.h"

namespace {

constexpr u32 kLocRtcUpdate = 0x0312A001;
constexpr u32 kLocReserveLock = 0x0312A002;

// One instance serves all CPUs. The defaults matter: until nmiEnable runs, each index write keeps
// NMIs masked.
struct CmosState {
    RegLockWordCache lockCache;
    bool takeoverLogged = false;
    u8 nmiEnabled = 0;  // 0: bit 7 of every index written is set
    // Kept apart from pnpHeader so that a search without a result is remembered too and not
    // repeated.
    bool pnpSearched = false;
    u64 pnpHeader = 0;
};
CmosState state;

// May be null; the callers then access the ports without locking.
volatile u32* lockWord() { return regLockWord(kCmosLockPath, kCmosLockKey, &state.lockCache); }

u8 nmiBit() { return state.nmiEnabled != 0 ? 0 : kCmosNmiDisableBit; }

u8 bcdOrInvalid(u8 value) {
    // Both digits must be decimal: 0x25 gives 25, while 0x5A and 0xA0 give 255.
    if (value >= 0xA0 || (value & 0x0F) > 9) return kRtcInvalidBcd;
    return static_cast<u8>((value >> 4) * 10 + (value & 0x0F));
}

// Registers 0 to 9 and the century can change during an RTC update; the others are read without
// waiting.
bool waitsForUpdate(u8 reg) { return reg <= kRtcLastTimeRegister || reg == kRtcCentury; }

// ---- parallel-port test ----

struct LptCard {
    u16 device;
    u16 bar;
};
// Searched in this order, so an earlier entry wins when several cards are present. The second
// number is the configuration offset of the BAR to use.
constexpr LptCard kLptCards[] = {{0x9815, 0x10}, {0x9835, 0x18}, {0x9805, 0x10}};

// The first test card's record and BAR word; false when there is none.
bool findCard(const PciDevice** record, u32* barWord) {
    for (const LptCard& card : kLptCards) {
        u32 index = 0;
        if (!pciFindRecordByVendorDevice(kLptCardVendor, card.device, &index, nullptr, nullptr)) continue;
        const PciDevice* r = pciDeviceAt(index);
        if (r == nullptr) continue;
        *record = r;
        *barWord = pciCfgRead32(r->bus, r->device, r->function, card.bar);
        return true;
    }
    return false;
}

void maskAllSources() {
    hwOut8(kPicMasterData, kPicAllMasked);
    hwOut8(kPicSlaveData, kPicAllMasked);
    apicMaskAll();
}

}  // namespace

// ---- the lock ----

s32 cmosLockAcquire(volatile u32* word, u16 owner, u32 factor, void (*backOff)()) {
    // The shared lock module grants a holder factor x its advertised budget
    // (capped at ours; a word without budget counts as ours), then takes over.
    const LockParams params = {kCmosLockBudget, factor, backOff, LockExhaustion::TakeOver};
    // A holder advertising the full budget of 1000 gets 1000 x 20000 rounds of 10 ns, about 0.2 s,
    // for a CMOS access, but 1000 rounds of 1 us, about 1 ms, for an NMI mask update.
    return lockAcquire(word, owner, params);
}

void cmosLockRelease(volatile u32* word, u16 owner) {
    if (lockRelease(word, owner)) return;
    // A guest took the word over while we held it: its value belongs to the
    // guest now, and a guest must not be able to stop this CPU.
    if (!state.takeoverLogged) {
        state.takeoverLogged = true;
        // The word is read again for the message, so it can already differ from the value that
        // made the release fail.
        logPrintNoScreen("RTC/CMOS lock was taken over while held by 0x%X (word 0x%08X).\n", owner, *word);
    }
}

u32 cmosReserveLock() {
    if (regWriteDword(kCmosLockPath, kCmosLockKey, kLockFree) >= 0) return 0;
    return errSet(kErrRegistryWrite, kLocReserveLock);
}

// ---- CMOS and RTC ----

void cmosAccess(u8 reg, bool write, u16 owner, u8* value) {
    // Index and data accesses happen under one holding of the lock; releasing it in between would
    // let another party select a different register.
    volatile u32* word = lockWord();
    if (word != nullptr) cmosLockAcquire(word, owner, kCmosAccessFactor, delay10Ns);
    // Port 0x70 carries the NMI mask along with the index, so every selection must repeat the
    // wanted state. Register 0x0B goes out as 0x8B while NMIs are disabled, and as 0x0B once they
    // are enabled.
    hwOut8(kCmosIndexPort, static_cast<u8>((reg & kCmosIndexMask) | nmiBit()));
    if (write) {
        // A null value writes 0; on a read the port is still accessed and the byte dropped.
        hwOut8(kCmosDataPort, value != nullptr ? *value : 0);
    } else {
        const u8 read = hwIn8(kCmosDataPort);
        if (value != nullptr) *value = read;
    }
    if (word != nullptr) cmosLockRelease(word, owner);
}

u8 cmosRead(u8 reg, u16 owner) {
    u8 value = 0;
    cmosAccess(reg, false, owner, &value);
    return value;
}

void cmosWrite(u8 reg, u16 owner, u8 value) { cmosAccess(reg, true, owner, &value); }

u32 rtcReadRegister(u8 reg, u16 owner, u8* value) {
    u8 saved = 0;
    // An interrupt between the last status check and the register read could delay the read into
    // the next update.
    intSaveAndDisableByte(&saved);
    u32 result = 0;
    if (waitsForUpdate(reg)) {
        u8 statusA = cmosRead(kRtcStatusA, owner);
        // The read above counts as the first, so there are at most 220 reads with 219 waits of 10
        // us between them, about 2.2 ms.
        u32 reads = 1;
        for (; (statusA & kRtcUpdateInProgress) != 0 && reads < kRtcUpdatePolls; ++reads) {
            delayUs(kRtcUpdatePollUs);
            statusA = cmosRead(kRtcStatusA, owner);
        }
        // Tests the flag and not the count, since the very last read may have found the update
        // finished.
        if ((statusA & kRtcUpdateInProgress) != 0)
            result = errSet(kErrInterruptConfig, kLocRtcUpdate, reg, owner, statusA);
    }
    const u8 read = cmosRead(reg, owner);
    if (value != nullptr) *value = read;
    intRestoreFlags(saved);
    return result;
}

void rtcReadDate(rtcDate* date) {
    if (date == nullptr) return;
    const u16 owner = static_cast<u16>(cpuGetApicId());
    u8 statusB = 0, century = 0, year = 0, month = 0, day = 0;
    // Status B tells whether the bytes below are binary or BCD. The results of these reads are not
    // checked, so a date is delivered even if an update never ended.
    rtcReadRegister(kRtcStatusB, owner, &statusB);
    rtcReadRegister(kRtcCentury, owner, &century);
    rtcReadRegister(kRtcYear, owner, &year);
    rtcReadRegister(kRtcMonth, owner, &month);
    rtcReadRegister(kRtcDay, owner, &day);
    if ((statusB & kRtcBinaryMode) == 0) {
        century = bcdOrInvalid(century);
        year = bcdOrInvalid(year);
        month = bcdOrInvalid(month);
        day = bcdOrInvalid(day);
    }
    // Century 20 and year 24 give 2024. Even two invalid bytes give 255 x 100 + 255 = 25755, which
    // fits the 16-bit year.
    date->year = static_cast<u16>(century * 100u + year);
    date->month = month;
    date->day = day;
}

// ---- NMIs ----

void nmiApplyMask(u16 owner) {
    volatile u32* word = lockWord();
    if (word != nullptr) cmosLockAcquire(word, owner, kCmosNmiFactor, delay1Us);
    // Writes back the index the port reports, changing just bit 7. The lock keeps this from
    // falling between another party's index write and its data access.
    hwOut8(kCmosIndexPort, static_cast<u8>((hwIn8(kCmosIndexPort) & kCmosIndexMask) | nmiBit()));
    if (word != nullptr) cmosLockRelease(word, owner);
}

void nmiEnable() {
    // The state must change first, because nmiApplyMask derives bit 7 from it.
    state.nmiEnabled = 1;
    nmiApplyMask(static_cast<u16>(cpuGetApicId()));
}

void nmiDisable() {
    state.nmiEnabled = 0;
    nmiApplyMask(static_cast<u16>(cpuGetApicId()));
}

bool nmiIsEnabled() { return state.nmiEnabled != 0; }

// Read-modify-write, since the other bits of port 0x61 belong to unrelated functions such as the
// speaker.
void nmiSourcesEnable() { hwOut8(kNmiSourcePort, static_cast<u8>(hwIn8(kNmiSourcePort) & ~kNmiSourceBits)); }
void nmiSourcesDisable() { hwOut8(kNmiSourcePort, static_cast<u8>(hwIn8(kNmiSourcePort) | kNmiSourceBits)); }

// ---- firmware and legacy ports ----

u32 pnpHeaderCheck(u64 candidate) {
    const u8 length = hwPhysRead8(candidate + kPnpLengthOffset);
    if (length == 0) return 0;
    u8 sum = 0;
    // The 8-bit sum over the whole header must wrap to zero: bytes adding up to 0x300 pass, 0x301
    // returns 1 and rejects the candidate.
    for (u32 i = 0; i < length; ++i) sum = static_cast<u8>(sum + hwPhysRead8(candidate + i));
    return sum;
}

u64 pnpFindBios() {
    if (!state.pnpSearched) {
        state.pnpSearched = true;
        state.pnpHeader = biosSearchSignature(kPnpSignature, pnpHeaderCheck);
    }
    return state.pnpHeader;
}

void comProbeInterrupt(u16 ioBase) {
    // The UART's interrupt sources are turned off first, so no new cause should appear while the
    // pending ones are drained.
    hwOut8(static_cast<u16>(ioBase + kComInterruptEnable), 0);
    // Several causes can be queued and each pass clears one; the bound ends the loop for a port
    // that never reports "none pending".
    for (u32 i = 0; i < kComProbeReads; ++i) {
        const u8 id = hwIn8(static_cast<u16>(ioBase + kComInterruptId));
        if ((id & kComNoInterruptPending) != 0) break;
        // Reading the register that reports the cause clears it.
        switch ((id >> 1) & 7) {
        case 0: hwIn8(static_cast<u16>(ioBase + kComModemStatus)); break;
        case 1: hwIn8(static_cast<u16>(ioBase + kComInterruptId)); break;
        case 2:
        case 6: hwIn8(ioBase); break;
        case 3: hwIn8(static_cast<u16>(ioBase + kComLineStatus)); break;
        default: break;
        }
    }
}

IoApicIrqResource comPortIrqResource(u32 gsi) {
    const PortDeviceRecord* ports = nullptr;
    const u32 count = acpiGetComPorts(&ports);
    for (u32 i = 0; ports != nullptr && i < count; ++i) {
        const PortDeviceRecord& port = ports[i];
        // IRQ 0 is a port whose resources named no interrupt.
        if (port.valid == 0 || port.irq == 0 || port.irq != gsi) continue;
        // A UART left with an interrupt pending would fire the moment the
        // pin is unmasked in its new mode.
        comProbeInterrupt(port.ioBase);
        // The flags are passed on unchanged; the kind tells the receiver which layout to decode
        // them with.
        switch (port.flagLayout) {
        case kAcpiIrqLayoutIrq: return {IoApicIrqResourceKind::Small, port.irqFlags};
        case kAcpiIrqLayoutExtended: return {IoApicIrqResourceKind::Extended, port.irqFlags};
        default: return {IoApicIrqResourceKind::Other, port.irqFlags};
        }
    }
    return {IoApicIrqResourceKind::None, 0};
}

u8 lptReadControl(u16 ioBase) { return hwIn8(static_cast<u16>(ioBase + kLptControl)); }

u16 lptFindTestCard() {
    const PciDevice* record = nullptr;
    u32 bar = 0;
    // A memory BAR counts as no card here, as its address cannot be used with port instructions.
    if (!findCard(&record, &bar) || (bar & kPciBarIo) == 0) return 0;
    return static_cast<u16>(bar & ~kPciBarIo);
}

// ioBase is the argument stored in the handler record by lptIrqTest. The data lines are low from
// the first write until the last, and the interrupt counts as handled whether or not the
// acknowledge line rose.
HandlerResult lptTestInterrupt(InterruptFrame*, u32 ioBase) {
    const u16 base = static_cast<u16>(ioBase);
    const u16 status = static_cast<u16>(base + kLptStatus);
    hwOut8(base, 0);
    // The values are discarded; the reads just give the lines time to settle before the
    // acknowledge bit is polled.
    for (u32 i = 0; i < kLptStatusSettleReads; ++i) hwIn8(status);
    for (u32 i = 0; i < kLptAckPolls; ++i)
        if ((hwIn8(status) & kLptStatusAck) != 0) break;
    hwIn8(status);
    hwOut8(base, 0xFF);
    return kHandlerHandled;
}

void lptIrqTest() {
    u8 saved = 0;
    // The saved flag is never restored, because this function does not return. Each failed step
    // below stops the CPU.
    intSaveAndDisableByte(&saved);
    if (pciAmdNbLinkFix() != 0) sysStopCpu();

    u16 base = kLptLegacyBase;
    u32 irq = kLptLegacyIrq;
    const PciDevice* record = nullptr;
    u32 bar = 0;
    if (findCard(&record, &bar)) {
        if ((bar & kPciBarIo) == 0) sysStopCpu();
        base = static_cast<u16>(bar & ~kPciBarIo);
        // A card at the legacy base keeps IRQ 7; one at any other address uses the interrupt
        // routed to its PCI function.
        if (base != kLptLegacyBase) {
            const u8 routed = pciGetRoutedIrq(record->bus, record->device, record->function);
            if (routed == kPciNoIrq) sysStopCpu();
            irq = routed;
        }
    }

    // Must precede the routing below, so that the sources masked here cannot fire once interrupts
    // are turned on.
    maskAllSources();
    const u8 cpu = static_cast<u8>(cpuGetApicId());
    if (irqSetOwner(irq, cpu) != 0) sysStopCpu();
    u8 vector = irqAllocIoApicVector(irq);
    // No new vector was available; one already assigned to this interrupt will do, and without
    // either the test cannot run.
    if (vector == 0) {
        const s32 existing = irqFindVectorOfIrq(irq);
        if (existing <= 0) sysStopCpu();
        vector = static_cast<u8>(existing);
    }
    irqRoute(irq, vector);
    const intHandlerRecord handler = {lptTestInterrupt, base, 0, kIntFilterAny, kIntFilterAny, nullptr};
    if (intAddHandler(vector, &handler) != 0) sysStopCpu();
    irqControllerCall(vector, cpu, cpu);

    // The card may raise interrupts only now, with route and handler in place; the other control
    // bits are kept.
    hwOut8(static_cast<u16>(base + kLptControl), static_cast<u8>(lptReadControl(base) | kLptControlIrqEnable));
    hwSti();
    // A halt ends with each interrupt, so the CPU has to be halted again after every handler run.
    for (;;) hwHalt();
}

// Also drops the cached lock word and lets the next takeover be logged again.
void cmosReset() { state = CmosState{}; }
