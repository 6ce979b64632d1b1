// The way back from guest operation to the hypervisor's own 32-bit state.
#pragma once

// Leave VMX or SVM operation and long mode, back to the hypervisor's own
// 32-bit state.
void cpuLeaveVirtualization();
