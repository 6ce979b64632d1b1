// The Intel interrupt-delivery test. The card is opened through the gigabit
// driver, the interrupt cause set register raises the interrupt, and the
// wait for the handler is bounded: a delivery that never comes is reported
// like one that does.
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
constexpr u16 kTestedCards[] = {0x10B9, 0x107C, 0x10D3};

constexpr u32 kE1000Ics = 0x00C8;  // interrupt cause set
constexpr u32 kE1000Ivar = 0x00E4;
constexpr u32 kE1000TestCauses = 0xFFF3FFFF;
constexpr u32 kE1000RaisedCauses = 0x0F;
constexpr u32 kE1000IvarOtherValid = 0x80000;  // "other" causes to MSI-X entry 0
constexpr u16 kPciCommandIntxDisable = 1u << 10;
constexpr u16 kCommandMemMaster = kPciCommandMemory | kPciCommandBusMaster;
constexpr u32 kPollUs = 10;

alignas(kNicDmaAreaAlign) u8 testDmaArea[kNicDmaAreaSize];

u64 cardBase;
volatile u8 interruptSeen;

HandlerResult onInterrupt(InterruptFrame*, u32) {
    if (hwPhysRead32(cardBase + kE1000Icr) != 0) interruptSeen = 1;
    return kHandlerHandled;
}

const char* modeName(u32 mode) {
    return mode == kNicIntTestLegacy ? "legacy" : mode == kNicIntTestMsi ? "MSI" : "MSI-X";
}

[[noreturn]] void haltForGood() {
    hwCli();
    for (;;) hwHalt();
}

void addHandler(u8 vector, u8 apicId) {
    intHandlerRecord record{onInterrupt, 0, 0, kIntFilterAny, apicId, nullptr};
    if (vector == 0 || intAddHandler(vector, &record) != 0) {
        logPrint(0, "Interrupt test: no vector for the network card.\n");
        haltForGood();
    }
}

}  // namespace

void nicIntTestIntel(u32 mode) {
    if (mode != kNicIntTestLegacy && mode != kNicIntTestMsi && mode != kNicIntTestMsix) return;
    u32 index = 0;
    u8 bus = 0, dev = 0, fn = 0;
    u16 deviceId = 0;
    for (u16 id : kTestedCards) {
        if (pciFindByVendorDevice(kVendorIntel, id, &index, &bus, &dev, &fn) && fn == 0) {
            deviceId = id;
            break;
        }
    }
    PciDevice* record = deviceId != 0 ? pciFindDevice(bus, dev, 0) : nullptr;
    if (record == nullptr) return;

    cardBase = pciCfgRead32(bus, dev, 0, kPciCfgBar0) & ~3u;
    // A message is a memory write of the card's: bus mastering on.
    const u16 command = pciCfgRead16(bus, dev, 0, kPciCfgCommandStatus);
    if ((command & kCommandMemMaster) != kCommandMemMaster)
        pciCfgWrite16(bus, dev, 0, kPciCfgCommandStatus, static_cast<u16>(command | kCommandMemMaster));
    u8 mac[kNetMacBytes];
    if (!e1000InitRings(reinterpret_cast<uintptr_t>(testDmaArea), kNicDmaAreaSize) || !e1000Open(cardBase, mac, 100, 0)) {
        logPrint(0, "Interrupt test (%s) on %u/%u/0: the card did not open.\n", modeName(mode), bus, dev);
        haltForGood();
    }
    const u8 apicId = static_cast<u8>(cpuGetApicId());
    u8 vector = 0;
    if (mode == kNicIntTestMsi) {
        vector = irqAllocVector(record, 0);
        addHandler(vector, apicId);
        msiConfigure(record, vector);
        msiEnable(record, apicId);
    } else if (mode == kNicIntTestMsix) {
        vector = irqAllocVector(record, 0);
        addHandler(vector, apicId);
        if (msixConfigure(record) == 0 || !msixSetVectorDest(record, 0, apicId)) {
            logPrint(0, "Interrupt test (MSI-X) on %u/%u/0: the MSI-X table is not usable.\n", bus, dev);
            haltForGood();
        }
        msixSetVectorData(record, 0, vector);
        msixUnmaskVector(record, 0);
        // The configuration leaves the capability off.
        msixEnable(record);
        hwPhysWrite32(cardBase + kE1000Ims, hwPhysRead32(cardBase + kE1000Ims) | kE1000TestCauses);
        hwPhysWrite32(cardBase + kE1000Ivar, kE1000IvarOtherValid);
    } else {
        const u32 irq = record->irq;
        vector = irqAllocIoApicVector(irq);
        addHandler(vector, apicId);
        irqSetOwner(irq, apicId);
        irqRoute(irq, vector);
        irqControllerCall(vector, apicId, apicId);
        const u16 now = pciCfgRead16(bus, dev, 0, kPciCfgCommandStatus);
        if (now & kPciCommandIntxDisable)
            pciCfgWrite16(bus, dev, 0, kPciCfgCommandStatus, static_cast<u16>(now & ~kPciCommandIntxDisable));
    }
    if (mode != kNicIntTestMsix)
        hwPhysWrite32(cardBase + kE1000Ims, hwPhysRead32(cardBase + kE1000Ims) | kE1000TestCauses);

    interruptSeen = 0;
    hwSti();
    hwPhysWrite32(cardBase + kE1000Icr, hwPhysRead32(cardBase + kE1000Icr));
    hwPhysWrite32(cardBase + kE1000Ics, kE1000RaisedCauses);
    for (u32 waited = 0; interruptSeen == 0 && waited < kNicIntTestWaitMs * 1000; waited += kPollUs) delayUs(kPollUs);
    hwCli();
    if (interruptSeen != 0)
        logPrint(0, "Interrupt test (%s) on %u/%u/0: interrupt received on vector %u.\n", modeName(mode), bus, dev,
                 vector);
    else
        logPrint(0, "Interrupt test (%s) on %u/%u/0: no interrupt on vector %u within %u ms.\n", modeName(mode), bus,
                 dev, vector, kNicIntTestWaitMs);
    haltForGood();
}
