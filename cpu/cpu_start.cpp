// Starting logical CPUs and measuring the processor's clocks.
#include "cpu/cpu_start.h"

#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/cpu_ident.h"
#include "cpu/cpu_smi.h"
#include "cpu/cpu_start_region.h"
#include "cpu/descriptors.h"
#include "cpu/interrupts.h"
#include "cpu/pic.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/units.h"
#include "memory/mem_reserve.h"

namespace {

CpuStartHooks startHooks;

constexpr u32 kLocTrampolinePage = 0x0114A001;
constexpr u32 kLocTrampolineBytes = 0x0114A002;
constexpr u32 kLocInstallNoApic = 0x0114A003;
constexpr u32 kLocInstallRegistry = 0x0114A004;
constexpr u32 kLocCalibrationAdd = 0x0114A005;
constexpr u32 kLocCalibrationRemove = 0x0114A006;
constexpr u32 kLocCalibrationNoTick = 0x0114A007;

constexpr u32 kDetailHandlerAdd = 2;
constexpr u32 kDetailHandlerRemove = 3;
constexpr u32 kDetailNoTick = 4;

volatile u8 startState[kCpuApicIdCount];
u32 trampolinePage;

bool frequencyKnown;
u32 apicTimerKhz;
// How many measuring windows the calibration took: each is a fixed wait, so
// the start-up benchmark reads this to tell them from the hypervisor's work.
volatile u32 calibrationAttempts;

// What the calibration tick records; written only by the measuring CPU's
// handler, read by the same CPU with interrupts briefly off.
volatile u32 tickCount;
volatile u16 tickPitCount;
volatile u64 tickTsc;
volatile u32 tickApicCount;

HandlerResult cpuCalibrationTick(InterruptFrame*, u32) {
    tickPitCount = pitReadCounter(0);
    tickTsc = hwRdtsc();
    tickApicCount = apicGetTimerCurrentCount();
    tickCount = tickCount + 1;
    return kHandlerHandled;
}

u32 trampolineSize() {
    return static_cast<u32>(reinterpret_cast<uintptr_t>(apTrampolineEnd) - reinterpret_cast<uintptr_t>(apTrampoline));
}

// Spins until the tick counter reaches `ticks`; false when no tick came
// for too long (the timer interrupt never arrives). The TSC is not measured
// yet, and a port read, the microsecond until then, is far shorter under
// emulation: the clock of the wait is PIT channel 0 itself, whose every
// reload should have raised a tick. The poll budget only catches a PIT
// that does not count.
bool waitTicks(u32 ticks) {
    u32 last = tickCount;
    u32 idle = 0;
    u32 missedPeriods = 0;
    u16 previous = pitReadCounter(0);
    while (tickCount < ticks) {
        if (tickCount != last) {
            last = tickCount;
            idle = 0;
            missedPeriods = 0;
        }
        const u16 count = pitReadCounter(0);
        if (count > previous) {
            if (++missedPeriods > kCpuCalibrationMissedPeriods) return false;
            idle = 0;
        }
        previous = count;
        if (++idle > kCpuCalibrationTickTimeoutUs) return false;
        delay1Us();
    }
    return true;
}

struct TickSnapshot {
    u16 pit;
    u64 tsc;
    u32 apic;
};

TickSnapshot snapshot() {
    hwCli();
    TickSnapshot s{tickPitCount, tickTsc, tickApicCount};
    hwSti();
    return s;
}

bool fromCpuid15(u32* tscKhz, u32* apicKhz) {
    const CpuLeaf* leaves = cpuGetInfoRecord();
    if (cpuGetVendor() != kCpuVendorIntel || leaves[0].eax < 0x15) return false;
    const CpuLeaf& l = leaves[0x15];
    if (l.ecx <= kCpuid15MinCrystalHz || l.eax == 0 || l.eax >= l.ebx) return false;
    const u64 tscHz = divRound64(static_cast<u64>(l.ecx) * l.ebx, l.eax);
    *apicKhz = static_cast<u32>(divRound64(l.ecx, 1000));
    *tscKhz = static_cast<u32>(divRound64(tscHz, 1000));
    return true;
}

// Ten ticks of the PIT at 20 Hz against the TSC and the local APIC timer.
u32 calibrate(u32* tscKhz, u32* apicKhz) {
    const u32 callerFlags = hwGetFlags();
    hwCli();
    const s32 vector = irqLegacyToVector(0);
    const u8 cpu = static_cast<u8>(cpuGetApicId());
    const intHandlerRecord record = {cpuCalibrationTick, 0, 0, kIntFilterAny, kIntFilterAny, nullptr};
    if (intAddHandler(static_cast<u32>(vector), &record) != 0) {
        if ((callerFlags & kFlagsIf) != 0) hwSti();
        return errSet(kErrTimer, kLocCalibrationAdd, kDetailHandlerAdd, static_cast<u32>(vector));
    }

    tickCount = 0;
    pitSetRate(kCpuCalibrationRateHz);
    apicWriteTimerDivide(kApicTimerDivideBy1);
    apicSetTimerLvt(kApicTimerOneShot, true, kIntLapicTimerVector);
    apicSetTimerCount(kApicTimerStartCount);
    const u32 wasEnabled = irqControllerCall(static_cast<u8>(vector), cpu, cpu);
    hwSti();

    bool ticking = waitTicks(kCpuCalibrationSettleTicks);
    TickSnapshot start{}, end{};
    calibrationAttempts = 0;
    for (u32 attempt = 0; ticking && attempt < kCpuCalibrationAttempts; ++attempt) {
        calibrationAttempts = attempt + 1;
        hwCli();
        tickCount = 0;
        start = snapshot();  // leaves interrupts on
        if (!(ticking = waitTicks(1))) break;
        const u16 firstPit = snapshot().pit;
        if (!(ticking = waitTicks(kCpuCalibrationTicks))) break;
        end = snapshot();
        const u32 drift = static_cast<u32>(end.pit > firstPit ? end.pit - firstPit : firstPit - end.pit);
        if (drift <= kCpuCalibrationPitTolerance) break;
    }

    hwCli();
    apicSetTimerCount(0);
    if (wasEnabled == 0) irqControllerCall2(static_cast<u8>(vector), cpu);
    u32 error = 0;
    if (intRemoveHandler(static_cast<u32>(vector), &record) != 0)
        error = errSet(kErrTimer, kLocCalibrationRemove, kDetailHandlerRemove, static_cast<u32>(vector));
    if ((callerFlags & kFlagsIf) != 0) hwSti();
    if (error != 0) return error;
    if (!ticking) return errSet(kErrTimer, kLocCalibrationNoTick, kDetailNoTick, static_cast<u32>(vector));

    *apicKhz = static_cast<u32>(divRound64(static_cast<u64>(start.apic - end.apic), kCpuCalibrationPeriodMs));
    *tscKhz = static_cast<u32>(divRound64(end.tsc - start.tsc, kCpuCalibrationPeriodMs));
    return 0;
}

// The measurement with the chipset's SMIs off, interrupts off around the
// switches; the caller's interrupt flag comes back last.
u32 calibrateWithoutSmis(u32* tscKhz, u32* apicKhz) {
    const u32 callerFlags = hwGetFlags();
    hwCli();
    const CpuSmiQuiet quiet = cpuSmiQuietForCalibration();
    const u32 error = calibrate(tscKhz, apicKhz);
    cpuSmiRestore(quiet);
    if ((callerFlags & kFlagsIf) != 0) hwSti();
    return error;
}

}  // namespace

u8 cpuGetStartState(u32 apicId) { return apicId < kCpuApicIdCount ? startState[apicId] : kCpuStateNeverStarted; }

void cpuSetStartState(u32 apicId, u8 state) {
    if (apicId < kCpuApicIdCount) startState[apicId] = state;
}

void cpuSendInitSipi(u32 apicId, u32 page) {
    apicSendInit(apicId);
    delayMs(kCpuInitWaitMs);
    apicSendSipi(apicId, page);
    delayUs(kCpuSipiWaitUs);
    if (cpuGetStartState(apicId) == kCpuStateStartRequested) {
        apicSendSipi(apicId, page);
        delayUs(kCpuSipiWaitUs);
    }
}

u32 cpuPlaceTrampoline() {
    const u32 size = trampolineSize();
    u64 page = 0;
    if (memFindPlacement(kCpuTrampolineLow, kCpuTrampolineHigh, kPageSize4K, kMemPageOrder, kMemBottomUp, &page) != 0 &&
        memFindPlacement(0, kCpuTrampolineHigh, kPageSize4K, kMemPageOrder, kMemBottomUp, &page) != 0)
        return errSet(kErrCpuStart, kLocTrampolinePage, size);
    u64 at = 0;
    if (memReserveRange(page, page + size, size, kMemPageOrder, kMemTypePrivate, kMemBottomUp, &at) != 0 || at != page)
        return errSet(kErrCpuStart, kLocTrampolineBytes, static_cast<u32>(page), size);
    hwPhysWrite(page, apTrampoline, size);
    trampolinePage = static_cast<u32>(page);
    return 0;
}

u32 cpuGetTrampolinePage() { return trampolinePage; }

void cpuSetStartHooks(const CpuStartHooks* hooks) { startHooks = hooks != nullptr ? *hooks : CpuStartHooks{}; }

u32 cpuInstallApEntry() {
    // A firmware may hand over in x2APIC mode, which the CPUs keep: then
    // there is no register page and the trampoline reads the id MSR.
    const bool x2apic = apicIsEnabled() && apicIsX2apicMode();
    const u32 base = apicIsEnabled() ? apicGetMmioBase() : 0;
    if (base == 0 && !x2apic) return errSet(kErrCpuStart, kLocInstallNoApic, 0);
    cpuXapicIdRegister = x2apic ? 0 : base + kApicRegId;
    if (startHooks.apEntry != nullptr) cpuApEntryRoutine = startHooks.apEntry;
    const u32 error = cpuReserveStartRegion(cpuCountStartRegionCpus());
    if (error != 0) return error;
    if (regWriteDword("/_COMMON", "boot_addr", trampolinePage) == -1)
        return errSet(kErrRegistryWrite, kLocInstallRegistry, trampolinePage);
    return 0;
}

u32 cpuGetTimerFrequency() {
    if (frequencyKnown) return apicTimerKhz;
    u32 tscKhz = 0;
    u32 apicKhz = 0;
    if (!fromCpuid15(&tscKhz, &apicKhz) && calibrateWithoutSmis(&tscKhz, &apicKhz) != 0) return 0;
    frequencyKnown = true;
    apicTimerKhz = apicKhz;
    cpuSetTscFrequency(tscKhz);
    apicSetTimerFrequency(apicKhz);
    if (regWriteDword("/_APIC", "_timer_base_frequency", apicKhz) == -1) return 0;
    if (regWriteDword("/_APIC", "_TSC_frequency", tscKhz) == -1) return 0;
    return apicKhz;
}

void cpuStartResetState() {
    for (u32 i = 0; i < kCpuApicIdCount; ++i) startState[i] = kCpuStateNeverStarted;
    trampolinePage = 0;
    frequencyKnown = false;
    apicTimerKhz = 0;
    tickCount = 0;
}
