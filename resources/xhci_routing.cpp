/*
 * Looks up a vendor and device id in a constant table; the returned pointer refers to static
 * storage, so callers must not free it.
 */
#include "resources/xhci_routing.h"

namespace {

constexpr XhciRoutingController kRoutingControllers[] = {
    {0x1E31, 0, 0}, {0x8C31, 1, 0}, {0x9C31, 1, 0}, {0x9CB1, 1, 0}, {0x8CB1, 1, 0}, {0x0F35, 1, 1},
};

}  // namespace

const XhciRoutingController* xhciIsRoutingIntelController(u16 vendorId, u16 deviceId) {
    if (vendorId != kXhciVendorIntel) return nullptr;
    for (const XhciRoutingController& c : kRoutingControllers)
        if (c.deviceId == deviceId) return &c;
    return nullptr;
}
