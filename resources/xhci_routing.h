// The Intel xHCI controllers whose USB 2.0 and SuperSpeed ports can be routed
// between the xHCI and the EHCI controllers; "Init devices" sets the routing.
#pragma once

#include "kernel/types.h"

constexpr u16 kXhciVendorIntel = 0x8086;

// One Intel controller with port routing.
struct XhciRoutingController {
    u16 deviceId;
    u8 portDisableOverride;  // PDO2/PDO3 registers present
    u8 allOrNothing;         // only "every port" or "no port" may be routed
};

// The entry for that controller, null for any other (only vendor 0x8086 is
// searched).
const XhciRoutingController* xhciIsRoutingIntelController(u16 vendorId, u16 deviceId);
