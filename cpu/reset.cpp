// Machine reset and power-off: drives to standby, the optional pause, IOMMUs
// off, then the PC's mechanisms one after another until one takes effect.
#include "cpu/reset.h"

#include "config/bios_presence.h"
#include "cpu/cpu_leave.h"
#include "cpu/pic.h"
#include "firmware/acpi_madt.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/hw.h"
#include "kernel/log.h"

namespace {

u8 resetValue = kResetValueDefault;
bool cf9First;
volatile bool shuttingDown;
SysResetHooks hooks;

void drivesToStandby() {
    if (hooks.drivesStandby != nullptr) hooks.drivesStandby();
}

void pauseIfAsked(bool pause) {
    if (!pause) return;
    for (u32 i = 0; i < kResetPauseWaits; ++i) delayMs(kResetPauseWaitMs);
}

void iommusOff() {
    if (hooks.iommusOff != nullptr) hooks.iommusOff();
}

void tbootShutdown(u32 type) {
    if (hooks.tbootShutdown != nullptr) hooks.tbootShutdown(type);
}

void tripleFault() {
    if (hooks.tripleFault != nullptr) hooks.tripleFault();
}

void resetThroughCf9() {
    hwOut8(kResetControlPort, resetValue);
    delayMs(kResetStepWaitMs);
}

void resetThroughAcpi() {
    acpiResetSystem();
    delayMs(kResetStepWaitMs);
}

void resetThroughKbc() {
    hwOut8(kKbcCommandPort, kKbcPulseReset);
    delayMs(kResetStepWaitMs);
}

}  // namespace

void sysSetResetHooks(const SysResetHooks* newHooks) { hooks = newHooks != nullptr ? *newHooks : SysResetHooks{}; }

void sysPowerCycleOnReboot() {
    resetValue = kResetValuePowerCycle;
    cf9First = true;
}

bool sysIsShuttingDown() { return shuttingDown; }

void sysReset(bool pause) {
    drivesToStandby();
    pauseIfAsked(pause);
    iommusOff();
    cpuLeaveVirtualization();
    tbootShutdown(kTbootShutdownReboot);

    // The system was started by a PC BIOS (not through UEFI).
    if (biosIsPresent()) {
        for (;;) {
            if (cf9First) resetThroughCf9();
            resetThroughAcpi();
            resetThroughKbc();
            resetThroughCf9();
            tripleFault();
        }
    }
    resetThroughAcpi();
    resetThroughCf9();
    resetThroughKbc();
    tripleFault();
    cpuHaltForever();
}

void sysShutdown(bool pause) {
    drivesToStandby();
    logPrint(5, "Shutting down PC.\n");
    pauseIfAsked(pause);
    iommusOff();
    shuttingDown = true;
    hwCli();
    if (hooks.acpiShutdown != nullptr) hooks.acpiShutdown();
    tbootShutdown(kTbootShutdownHalt);
    cpuHaltForever();
}

void sysStopServiceCpu() {
    if (hooks.hasVirtualStorage == nullptr) return;
    const u8 osKey = static_cast<u8>(cpuGetApicId());
    if (!hooks.hasVirtualStorage(osKey)) return;
    // The other operating systems still reach their drives and xHCI ports
    // through this CPU's interrupts until the last of them has stopped.
    hwSti();
    if (hooks.markStopped != nullptr) hooks.markStopped(osKey);
    if (hooks.noneRunning != nullptr) {
        while (!hooks.noneRunning()) delay1Ms();
    }
    drivesToStandby();
}

void sysBeep(u32 frequencyHz, u32 milliseconds) {
    // Frequency 0 has no PIT count; below 19 Hz the count passes 16 bits and
    // the PIT's count 0 (65536) is the nearest it can do.
    if (frequencyHz == 0 || frequencyHz > kBeepMaxHz) return;
    const u32 count = kPitClockHz / frequencyHz;
    const u16 divisor = count > 0xFFFF ? 0 : static_cast<u16>(count);
    hwOut8(kPitMode, kPitModeSquareWave2);
    hwOut8(kPitChannel2, static_cast<u8>(divisor & 0xFF));
    hwOut8(kPitChannel2, static_cast<u8>(divisor >> 8));
    constexpr u8 kSpeakerOn = kSysControlGate2 | kSysControlSpeaker;
    hwOut8(kSysControlPort, static_cast<u8>(hwIn8(kSysControlPort) | kSpeakerOn));
    delayMs(milliseconds);
    hwOut8(kSysControlPort, static_cast<u8>(hwIn8(kSysControlPort) & ~kSpeakerOn));
}

void sysBeep1k(u32 milliseconds) { sysBeep(kBeep1kHz, milliseconds); }

void sysResetState() {
    resetValue = kResetValueDefault;
    cf9First = false;
    shuttingDown = false;
    hooks = SysResetHooks{};
}

void cpuTripleFaultReset() {
    hwCli();
    static const DescriptorPointer empty = {0, 0};
    hwLidt(&empty);
    hwBreakpoint();
    cpuHaltForever();
}
