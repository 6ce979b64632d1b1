/*
 * Restarts the machine by pulsing the keyboard controller, then writing the reset control port in
 * case that had no effect.
 */
#include "kernel/reset.h"

#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/hw.h"

namespace {

u8 resetValue = kResetValueDefault;

}  // namespace

void sysPowerCycleOnReboot() { resetValue = kResetValuePowerCycle; }

void sysReset(bool pause) {
    if (pause) {
        for (int i = 0; i < 5; ++i) delayMs(1000);
    }
    hwOut8(kKbcCommandPort, kKbcPulseReset);
    hwOut8(kResetControlPort, resetValue);
    cpuHaltForever();
}
