// Changed only on the boot CPU during "Init devices", read afterwards.
#include "usb/xhci_share.h"

#include "resources/pci_devices.h"

namespace {

XhciSharedController shared[kXhciMaxShared];
u32 sharedCount = 0;

}  // namespace

u32 xhciAddController(u64 bar0, u32 bar0Size, u8 bus, u8 device, u8 function, const PciDevice* interruptData) {
    for (u32 i = 0; i < sharedCount; ++i)
        if (shared[i].bus == bus && shared[i].device == device && shared[i].function == function) return 1;
    if (sharedCount >= kXhciMaxShared) return 1;
    XhciSharedController& c = shared[sharedCount++];
    c = XhciSharedController{bar0, bar0Size, bus, device, function, kXhciOwnerNone, kPciNoIrq, 0, 0};
    if (interruptData != nullptr) {
        c.irq = interruptData->irq;
        c.interruptKind = interruptData->interruptKind;
        c.msiVector = interruptData->msiVector;
    }
    return 0;
}

u32 xhciSharedCount() { return sharedCount; }

const XhciSharedController* xhciSharedAt(u32 index) { return index < sharedCount ? &shared[index] : nullptr; }

void xhciShareReset() { sharedCount = 0; }
