// What every Intel virtual CPU writes the same way, the monitor of a
// privileged OS and the virtual CPU of a virtualized one alike: VMCS field
// access by encoding width and the host state an exit returns to.
#pragma once

#include "kernel/types.h"

class VmcsAccess;

// 64-bit fields (encodings 0x2xxx) have a high-half encoding of their own;
// natural-width ones are read and written whole.
u64 vmxField(VmcsAccess* vmcs, u32 encoding);
void vmxSetField(VmcsAccess* vmcs, u32 encoding, u64 value);

// The host-state fields from this CPU as it runs now: control registers,
// flat selectors, TR, GDTR and IDTR bases, PAT, EFER and SYSENTER. The
// switch stub writes host RIP and RSP itself.
void vmxWriteHostState(VmcsAccess* vmcs);
