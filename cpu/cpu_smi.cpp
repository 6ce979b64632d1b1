// Keeping the chipset's SMIs quiet around the timed steps of the CPU start.
#include "cpu/cpu_smi.h"

#include "firmware/acpi_madt.h"

namespace {

CpuSmiHooks smiHooks;

// Quiet switches: these steps run unasked, and a lock message with its
// pause would itself disturb the timing.
constexpr bool kQuiet = false;

bool hooksPresent() {
    return smiHooks.readPmControl != nullptr && smiHooks.globalEnable != nullptr && smiHooks.pm1Enable != nullptr;
}

}  // namespace

void cpuSetSmiHooks(const CpuSmiHooks* hooks) { smiHooks = hooks != nullptr ? *hooks : CpuSmiHooks{}; }

CpuSmiQuiet cpuSmiQuietForBroadcast() {
    CpuSmiQuiet q{};
    if (!hooksPresent()) return q;
    bool globalOff = false, sciEnabled = false;
    if (smiHooks.readPmControl(&globalOff, &sciEnabled) != 0 && globalOff) return q;
    if (smiHooks.globalEnable(true, kQuiet) != 0) {
        q.globalOff = true;
        return q;
    }
    acpiModeEnable();
    q.acpiMode = true;
    return q;
}

CpuSmiQuiet cpuSmiQuietForCalibration() {
    CpuSmiQuiet q{};
    if (!hooksPresent()) return q;
    bool globalOff = false, sciEnabled = false;
    if (smiHooks.readPmControl(&globalOff, &sciEnabled) == 0) return q;
    if (!globalOff) q.globalOff = smiHooks.globalEnable(true, kQuiet) != 0;
    if (!sciEnabled) q.pm1Off = smiHooks.pm1Enable(true, kQuiet) != 0;
    return q;
}

void cpuSmiRestore(const CpuSmiQuiet& quiet) {
    if (quiet.acpiMode) acpiModeDisable();
    if (!hooksPresent()) return;
    if (quiet.pm1Off) smiHooks.pm1Enable(false, kQuiet);
    if (quiet.globalOff) smiHooks.globalEnable(false, kQuiet);
}
