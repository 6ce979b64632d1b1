// The interrupt-delivery tests. The Intel card is opened through the gigabit
// driver and raises its interrupt through the cause set register, the
// RTL8168 through its timer; the wait for the handler is bounded, and a
// delivery that never comes is reported like one that does.
#include "netlog/nic_int_test.h"

#include "cpu/interrupts.h"
#include "cpu/ioapic.h"
#include "cpu/irq_owners.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/hw.h"
#include "kernel/log.h"
#include "netlog/net_frames.h"
#include "netlog/nic_driver.h"
#include "netlog/nic_e1000.h"
#include "resources/pci_config.h"
#include "resources/pci_devices.h"
#include "resources/pci_msi.h"

namespace {

constexpr u16 kVendorIntel = 0x8086;
constexpr u16 kIntelCards[] = {0x10B9, 0x107C, 0x10D3};
constexpr u16 kVendorRealtek = 0x10EC;
constexpr u16 kRealtekCards[] = {0x8168};

constexpr u32 kE1000Ics = 0x00C8;  // interrupt cause set
constexpr u32 kE1000Ivar = 0x00E4;
constexpr u32 kE1000TestCauses = 0xFFF3FFFF;
constexpr u32 kE1000RaisedCauses = 0x0F;
constexpr u32 kE1000IvarOtherValid = 0x80000;  // "other" causes to MSI-X entry 0
constexpr u16 kPciCommandIntxDisable = 1u << 10;
// The RTL8168's I/O registers of the test: the interrupt mask and status
// word (status in its upper half), the timer count and the timer mark.
constexpr u16 kRtlIntMask = 0x3C;
constexpr u16 kRtlIntStatus = 0x3E;
constexpr u16 kRtlTimerCount = 0x48;
constexpr u16 kRtlTimerInterrupt = 0x58;
constexpr u32 kRtlIntTimeOut = 1u << 14;
constexpr u32 kRtlTimerTicks = 100000000;
constexpr u32 kPollUs = 10;
constexpr u32 kBarFlagBits = 0x3;  // BAR 0 with its two flag bits cleared
constexpr u32 kSpeedMbps = 100;
constexpr u32 kIoPortLast = 0xFFFF;

alignas(kNicDmaAreaAlign) u8 testDmaArea[kNicDmaAreaSize];

u64 cardBase;
volatile u8 interruptSeen;

HandlerResult onIntelInterrupt(InterruptFrame*, u32) {
    if (hwPhysRead32(cardBase + kE1000Icr) != 0) interruptSeen = 1;
    return kHandlerHandled;
}

HandlerResult onRealtekInterrupt(InterruptFrame*, u32 ioBase) {
    const u16 port = static_cast<u16>(ioBase + kRtlIntStatus);
    const u16 status = hwIn16(port);
    if (status != 0) {
        interruptSeen = 1;
        hwOut16(port, status);
    }
    return kHandlerHandled;
}

const char* modeName(u32 mode) {
    return mode == kNicIntTestLegacy ? "legacy" : mode == kNicIntTestMsi ? "MSI" : "MSI-X";
}

[[noreturn]] void haltForGood() {
    hwCli();
    for (;;) hwHalt();
}

// The card's function 0 of the first ID of the list present.
PciDevice* findCard(u16 vendorId, const u16* ids, u32 count) {
    u32 index = 0;
    u8 bus = 0, dev = 0, fn = 0;
    for (u32 i = 0; i < count; ++i)
        if (pciFindByVendorDevice(vendorId, ids[i], &index, &bus, &dev, &fn) && fn == 0)
            return pciFindDevice(bus, dev, 0);
    return nullptr;
}

void enableCommandBits(const PciDevice* card, u16 bits) {
    const u16 command = pciCfgRead16(card->bus, card->device, 0, kPciCfgCommandStatus);
    if ((command & bits) != bits)
        pciCfgWrite16(card->bus, card->device, 0, kPciCfgCommandStatus, static_cast<u16>(command | bits));
}

// The handler on a vector of its own and the delivery of the mode towards
// the calling CPU; the vector.
u8 setUpDelivery(u32 mode, PciDevice* card, IntHandlerRoutine routine, u32 argument) {
    const u8 apicId = static_cast<u8>(cpuGetApicId());
    const u32 irq = card->irq;
    const u8 vector = mode == kNicIntTestLegacy ? irqAllocIoApicVector(irq) : irqAllocVector(card, 0);
    intHandlerRecord record{routine, argument, 0, kIntFilterAny, apicId, nullptr};
    if (vector == 0 || intAddHandler(vector, &record) != 0) {
        logPrint(0, "Interrupt test (%s) on %u/%u/0: no vector for the card.\n", modeName(mode), card->bus,
                 card->device);
        haltForGood();
    }
    if (mode == kNicIntTestMsi) {
        msiConfigure(card, vector);
        msiEnable(card, apicId);
    } else if (mode == kNicIntTestMsix) {
        if (msixConfigure(card) == 0 || !msixSetVectorDest(card, 0, apicId)) {
            logPrint(0, "Interrupt test (MSI-X) on %u/%u/0: the MSI-X table is not usable.\n", card->bus, card->device);
            haltForGood();
        }
        msixSetVectorData(card, 0, vector);
        msixUnmaskVector(card, 0);
        // The configuration leaves the capability off.
        msixEnable(card);
    } else {
        irqSetOwner(irq, apicId);
        irqRoute(irq, vector);
        irqControllerCall(vector, apicId, apicId);
        const u16 command = pciCfgRead16(card->bus, card->device, 0, kPciCfgCommandStatus);
        if (command & kPciCommandIntxDisable)
            pciCfgWrite16(card->bus, card->device, 0, kPciCfgCommandStatus,
                          static_cast<u16>(command & ~kPciCommandIntxDisable));
    }
    return vector;
}

// Interrupts are on: the bounded wait, its result, and the halt.
[[noreturn]] void waitAndReport(u32 mode, const PciDevice* card, u8 vector) {
    for (u32 waited = 0; interruptSeen == 0 && waited < kNicIntTestWaitMs * 1000; waited += kPollUs) delayUs(kPollUs);
    hwCli();
    if (interruptSeen != 0)
        logPrint(0, "Interrupt test (%s) on %u/%u/0: interrupt received on vector %u.\n", modeName(mode), card->bus,
                 card->device, vector);
    else
        logPrint(0, "Interrupt test (%s) on %u/%u/0: no interrupt on vector %u within %u ms.\n", modeName(mode),
                 card->bus, card->device, vector, kNicIntTestWaitMs);
    haltForGood();
}

bool modeKnown(u32 mode) { return mode == kNicIntTestLegacy || mode == kNicIntTestMsi || mode == kNicIntTestMsix; }

}  // namespace

void nicIntTestIntel(u32 mode) {
    if (!modeKnown(mode)) return;
    PciDevice* card = findCard(kVendorIntel, kIntelCards, sizeof(kIntelCards) / sizeof(kIntelCards[0]));
    if (card == nullptr) return;

    cardBase = pciCfgRead32(card->bus, card->device, 0, kPciCfgBar0) & ~kBarFlagBits;
    // A message is a memory write of the card's: bus mastering on.
    enableCommandBits(card, kPciCommandMemory | kPciCommandBusMaster);
    u8 mac[kNetMacBytes];
    if (!e1000InitRings(reinterpret_cast<uintptr_t>(testDmaArea), kNicDmaAreaSize) ||
        !e1000Open(cardBase, mac, kSpeedMbps, 0)) {
        logPrint(0, "Interrupt test (%s) on %u/%u/0: the card did not open.\n", modeName(mode), card->bus,
                 card->device);
        haltForGood();
    }
    const u8 vector = setUpDelivery(mode, card, onIntelInterrupt, 0);
    hwPhysWrite32(cardBase + kE1000Ims, hwPhysRead32(cardBase + kE1000Ims) | kE1000TestCauses);
    if (mode == kNicIntTestMsix) hwPhysWrite32(cardBase + kE1000Ivar, kE1000IvarOtherValid);

    interruptSeen = 0;
    hwSti();
    hwPhysWrite32(cardBase + kE1000Icr, hwPhysRead32(cardBase + kE1000Icr));
    hwPhysWrite32(cardBase + kE1000Ics, kE1000RaisedCauses);
    waitAndReport(mode, card, vector);
}

void nicIntTestRtl(u32 mode) {
    if (!modeKnown(mode)) return;
    PciDevice* card = findCard(kVendorRealtek, kRealtekCards, sizeof(kRealtekCards) / sizeof(kRealtekCards[0]));
    if (card == nullptr) return;
    const u32 ioBase = pciCfgRead32(card->bus, card->device, 0, kPciCfgBar0) & ~kBarFlagBits;
    if (ioBase > kIoPortLast) return;
    enableCommandBits(card, kPciCommandIo | kPciCommandBusMaster);
    const u8 vector = setUpDelivery(mode, card, onRealtekInterrupt, ioBase);

    interruptSeen = 0;
    hwSti();
    // The card's timer raises the interrupt once its count passes the mark.
    const u16 io = static_cast<u16>(ioBase);
    hwOut32(static_cast<u16>(io + kRtlTimerInterrupt), hwIn32(static_cast<u16>(io + kRtlTimerCount)) + kRtlTimerTicks);
    hwOut32(static_cast<u16>(io + kRtlTimerCount), 1);
    hwOut32(static_cast<u16>(io + kRtlIntMask), hwIn32(static_cast<u16>(io + kRtlIntMask)) | kRtlIntTimeOut);
    waitAndReport(mode, card, vector);
}
