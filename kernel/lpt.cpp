/*
 * Reads the parallel port's status and inverts its active-low busy bit.
 */
#include "kernel/lpt.h"

#include "kernel/hw.h"

u32 lptIsBusy() { return (hwIn8(kLptStatusPort) & kLptStatusNotBusy) == 0 ? 1u : 0u; }
