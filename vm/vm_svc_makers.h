// The VM's service context together with the emulated device slot of its
// guest PCI bus: the service-call function that reaches the dispatcher and
// the virtual network function, started with the VM.
#pragma once

#include "kernel/kit/kit_object.h"
#include "kernel/types.h"

class VmOs;
struct VmComponents;

// The maker of the service-context slot (extra: the caller key). A VM with a
// guest PCI bus also gets the slot's functions there.
u32 vmMakeSvcContext(VmOs* vm, VmComponents* parts, u32 callerKey, KitObject** out);
