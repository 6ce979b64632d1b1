// Function-level reset. The capabilities are judged from the configuration
// copy the scan took; the reset itself talks to the live function.
#include "resources/pci_flr.h"

#include "kernel/delay.h"
#include "kernel/log.h"
#include "resources/pci_config.h"
#include "resources/pci_devices.h"
#include "resources/pci_scan.h"

namespace {

PciFlrHooks hooks{};

// The capability's offset when it is listed and its registers up to `length`
// lie inside the 256 bytes of the copy; 0 otherwise (no capability sits in
// the header).
u16 capabilityAt(const PciDevice* r, u8 id, u16 length) {
    const PciCapSlot& slot = r->caps[id];
    if (slot.present == 0 || slot.offset == 0) return 0;
    if (static_cast<u32>(slot.offset) + length > sizeof(r->config)) return 0;
    return slot.offset;
}

u16 advancedFeaturesFlr(const PciDevice* r) {
    const u16 at = capabilityAt(r, kPciCapAdvancedFeatures, kPciAfLength);
    return at != 0 && (r->cfg8(at + kPciAfCapabilities) & kPciAfCapFlr) != 0 ? at : 0;
}

u16 expressFlr(const PciDevice* r) {
    const u16 at = capabilityAt(r, kPciCapExpress, kPciExpDeviceLength);
    return at != 0 && (r->cfg32(at + kPciExpDeviceCapabilities) & kPciExpDevCapFlr) != 0 ? at : 0;
}

u16 reg(u16 capability, u16 offset) { return static_cast<u16>(capability + offset); }

// Gives outstanding transactions time to finish; the reset follows anyway.
template <typename Read>
void waitNotPending(Read read) {
    for (u32 poll = 1; poll <= kPciFlrPendingPolls; ++poll) {
        if (!read()) return;
        if (poll < kPciFlrPendingPolls) delayMs(kPciFlrPollMs);
    }
}

}  // namespace

void pciFlrSetHooks(const PciFlrHooks* table) { hooks = table != nullptr ? *table : PciFlrHooks{}; }

bool pciFlrSupported(const PciDevice* record) {
    return record != nullptr && (expressFlr(record) != 0 || advancedFeaturesFlr(record) != 0);
}

void pciFlrPrepare(const PciDevice* r, u16* command) {
    *command = pciCfgRead16(r->bus, r->device, r->function, kPciCfgCommandStatus);
    pciCfgWrite16(r->bus, r->device, r->function, kPciCfgCommandStatus, kPciFlrQuietCommand);
}

void pciFlrWait(const PciDevice* r) {
    if (r->flrWaitMs >= kPciFlrLongWaitMs)
        logPrint(3, "FLR %3u/%02u/%u waiting %u milliseconds\n", r->bus, r->device, r->function, r->flrWaitMs);
    delayMs(r->flrWaitMs);
}

bool pciFunctionLevelReset(PciDevice* r) {
    if (r == nullptr) return false;
    if (r->baseClass() == kPciClassBridge || (r->flags & kPciFlagNoFlr) != 0) return false;
    // An Intel display function is reset only together with its render engine.
    const bool intelDisplay = r->vendorId() == kPciVendorIntel && r->baseClass() == kPciClassDisplay;
    if (intelDisplay && (hooks.gpuResetPending == nullptr || !hooks.gpuResetPending())) return false;

    const u16 af = advancedFeaturesFlr(r);
    const u16 exp = af == 0 ? expressFlr(r) : 0;
    if (af == 0 && exp == 0) return false;
    if (intelDisplay && hooks.gpuResetEngine != nullptr) hooks.gpuResetEngine(r);

    const u8 bus = r->bus, dev = r->device, fn = r->function;
    u16 command = 0;
    pciFlrPrepare(r, &command);
    if (af != 0) {
        waitNotPending([&] { return (pciCfgRead8(bus, dev, fn, reg(af, kPciAfStatus)) & kPciAfStatusPending) != 0; });
        // Control and status as one word: the status byte is written as 0.
        pciCfgWrite16(bus, dev, fn, reg(af, kPciAfControl), kPciAfControlInitiateFlr);
    } else {
        waitNotPending(
            [&] { return (pciCfgRead16(bus, dev, fn, reg(exp, kPciExpDeviceStatus)) & kPciExpDevStatusPending) != 0; });
        const u16 control = pciCfgRead16(bus, dev, fn, reg(exp, kPciExpDeviceControl));
        pciCfgWrite16(bus, dev, fn, reg(exp, kPciExpDeviceControl),
                      static_cast<u16>(control | kPciExpDevControlInitiateFlr));
    }
    pciFlrWait(r);
    pciCfgWrite16(bus, dev, fn, kPciCfgCommandStatus, command);
    return true;
}
