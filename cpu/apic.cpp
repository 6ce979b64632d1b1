// The local APIC. All registers are reached by their xAPIC offset; in
// x2APIC mode the same offset selects MSR 0x800 + offset/16.
#include "cpu/apic.h"

#include "config/registry.h"
#include "cpu/descriptors.h"
#include "cpu/interrupts.h"
#include "cpu/ioapic.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/log.h"
#include "kernel/msr.h"
#include "kernel/stop.h"
#include "kernel/units.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"

namespace {

constexpr u32 kLocDetect = 0x0120A001;
constexpr u32 kLocDetectRegistry = 0x0120A002;
constexpr u32 kLocInit = 0x0120A003;
constexpr u32 kLocLeave = 0x0120A004;
constexpr u32 kLocErrorHandler = 0x0120A005;
constexpr u32 kLocTimerRate = 0x0120A006;
constexpr u32 kLocIcr = 0x0120A007;

// Details of error 36.
constexpr u32 kDetectBaseZero = 1;
constexpr u32 kDetectEnabledBaseZero = 3;
constexpr u32 kDetectStillMissing = 4;
constexpr u32 kDetectNoApic = 5;
constexpr u32 kDetectEnableNotKept = 6;
constexpr u32 kDetectEnableFailed = 7;
constexpr u32 kDetectEarlierFailure = 8;

// Details of error 37.
constexpr u32 kInitNotEnabled = 1;
constexpr u32 kInitGlobalEnable = 3;
constexpr u32 kInitLvtCount = 11;
constexpr u32 kInitSpuriousVector = 12;
constexpr u32 kInitSpuriousHandler = 13;
constexpr u32 kInitCommandStuck = 14;

// Details of error 76.
constexpr u32 kRateNoFrequency = 4;
constexpr u32 kRateImpossible = 5;

// Marks that detection has not finished. It must differ from 0, which detectResult uses for
// success.
constexpr u32 kDetectNotYet = 0xFFFFFFFFu;
constexpr u32 kNoDetail = 0xFFFFFFFFu;
// A version register that reads as all ones yields 0xFF in this field, so apicInit treats that
// value as no answer rather than as 256 entries.
constexpr u8 kVersionMaxLvtInvalid = 0xFF;

constexpr const char* kApicPath = "/_APIC";

// One instance serves all CPUs: only savedLvt and lvtSaved are kept per CPU. The member
// initializers are also the reset state, because apicResetState assigns a fresh object.
struct ApicState {
    // Selects the access path of every register read and write, so it has to be settled before the
    // first register access on a machine left in x2APIC mode.
    u8 x2apicMode = 0;
    // Nonzero when the CPU family and CPUID say that the APIC base MSR exists. apicInit and
    // apicLeaveX2apic do not touch that MSR while this is 0.
    u8 msrBase = 0;
    u32 registerBase = static_cast<u32>(kApicDefaultBase);
    u8 bootCpuId = 0;
    // Until the version register is read every entry counts as present, as
    // the xAPIC page ignores writes to entries it lacks.
    u8 lvtCount = kApicLvtMaxEntries;
    // When set, it is called on each xAPIC access and overrides registerBase. It must not go
    // through readReg or writeReg, which would call it again.
    u32 (*baseRoutine)() = nullptr;
    bool idReaderInstalled = false;
    u32 detectResult = kDetectNotYet;
    // Each CPU's entries as its first LVT set-up found them: the firmware
    // leaves them differently per CPU, and each OS gets its own CPU's back.
    u32 savedLvt[kApicSavedCpus][kApicLvtMaxEntries] = {};
    bool lvtSaved[kApicSavedCpus] = {};
    bool spuriousHandlerAdded = false;
    bool errorHandlerAdded = false;
    u32 errorCount = 0;
    // Gates end of interrupt, the in-service test and the timer routines, which do nothing or
    // answer 0 while it is false. The raw register functions do not test it.
    bool enabled = false;
    u32 timerKhz = 0;
};
ApicState state;

// Firmware may move the page after detection: then every access asks the MSR.
u32 baseFromMsr() {
    u64 value = 0;
    // An MSR that cannot be read falls back to the base recorded by detection; one that reads with
    // a zero address field falls back to the architectural default instead.
    if (!hwRdmsrSafe(kMsrApicBase, &value)) return state.registerBase;
    u32 base = static_cast<u32>(value & kApicBaseAddressMask);
    return base != 0 ? base : static_cast<u32>(kApicDefaultBase);
}

// The register page: the recorded base unless a routine replaced it.
u32 currentBase() { return state.baseRoutine != nullptr ? state.baseRoutine() : state.registerBase; }

u32 readReg(u32 offset) {
    // The MSR path reads the calling CPU's own APIC and needs no base address. The xAPIC path does
    // too, as each CPU decodes the same page to its own APIC.
    if (state.x2apicMode != 0) return static_cast<u32>(hwRdmsr(x2apicMsrOf(offset)));
    return hwPhysRead32(static_cast<u64>(currentBase()) + offset);
}

void writeReg(u32 offset, u32 value) {
    if (state.x2apicMode != 0) {
        hwWrmsr(x2apicMsrOf(offset), value);
        return;
    }
    hwPhysWrite32(static_cast<u64>(currentBase()) + offset, value);
}

u32 lvtOffset(u32 n) { return kApicRegLvtTimer + n * kApicRegisterStride; }

u8 lvtVector(u32 n) { return static_cast<u8>(kApicLvtFirstVector + n); }

// The remainder keeps a wide x2APIC id inside the per-CPU arrays: id 5 gives slot 5, id 260 gives
// slot 4.
u32 savedSlot() { return cpuGetApicId() % kApicSavedCpus; }

// Highest vector 32-255 of the ISR or IRR; word 0 holds the exception
// vectors, which the APIC never reports.
u8 highestOf(u32 first) {
    // Words are scanned from 7 down, so the first nonzero one holds the highest vector. With only
    // bit 5 set in word 1, clz of 0x20 is 26, 31 - 26 is 5, and the answer is 32 + 5 = 37. The
    // zero test must come first because __builtin_clz is undefined for 0.
    for (u32 word = kApicIsrWords - 1; word >= 1; --word) {
        u32 bits = readReg(first + word * kApicIsrStride);
        if (bits != 0) return static_cast<u8>(word * 32 + (31 - static_cast<u32>(__builtin_clz(bits))));
    }
    return 0;
}

// The spurious vector 63 arrives without an in-service bit: nothing to do.
HandlerResult spuriousHandler(InterruptFrame*, u32) { return kHandlerNotHandled; }

u32 writeSpurious(bool enable, u8 vector) {
    // Only the enable bit and the vector are replaced; the other bits keep what was there. The
    // value read back lets apicInit check that the hardware accepted both.
    u32 value = readReg(kApicRegSpurious) & ~(kApicSpuriousEnable | kApicSpuriousVectorMask);
    value |= vector;
    if (enable) value |= kApicSpuriousEnable;
    writeReg(kApicRegSpurious, value);
    return readReg(kApicRegSpurious);
}

// The boot CPU's per-CPU records were filed under the id the entry code
// read before the id register was known; file them under the real id too.
void reregisterBootCpu(u32 id) {
    u32 slot = id & 0xFFu;
    // Slot 0 is where the early records already are, and a filled slot belongs to an earlier
    // registration, so neither is overwritten.
    if (slot == 0 || intResumeRecord[slot] != nullptr) return;
    intResumeRecord[slot] = intResumeRecord[0];
}

void publishIdSource() {
    cpuX2ApicMode = state.x2apicMode;
    // In x2APIC mode the register page is not accessible, so the published address is 0 and the
    // mode flag tells readers to use the MSR.
    cpuXapicIdRegister = state.x2apicMode != 0 ? 0 : currentBase() + kApicRegId;
}

// A LINT entry in another delivery mode is first written masked in the new
// mode, then unmasked; whether it had been unmasked before.
bool lintAs(u32 n, u32 delivery) {
    if (!apicLvtExists(n)) return false;
    u32 value = readReg(lvtOffset(n));
    if ((value & kApicLvtDeliveryMask) != delivery)
        writeReg(lvtOffset(n), (value & ~kApicLvtDeliveryMask) | delivery | kApicLvtMasked);
    // The previous mask state comes from the value read at the start, not from this call: after a
    // delivery mode change the entry has just been masked and this call would answer false.
    apicLvtSetMask(n, true);
    return (value & kApicLvtMasked) == 0;
}

bool writeApicBaseMsr(u64 value) { return hwWrmsrSafe(kMsrApicBase, value); }

// The APIC is switched globally off and on again only where the architecture
// leaves no other way (x2APIC back to xAPIC): some emulators cannot turn an
// APIC back on, and the CPU stops then as for any failed switch.
[[noreturn]] void stopAfterFailedSwitch(u32 cpuId, u64 value) {
    errSet(kErrApicInit, kLocLeave, cpuId, static_cast<u32>(value), static_cast<u32>(value >> 32));
    sysStopCpu();
}

}  // namespace

// ---- identity and access ----

bool apicIsEnabled() { return state.enabled; }
void apicSetEnabled(bool value) { state.enabled = value; }

u32 apicReadId() {
    // The x2APIC id fills all 32 bits and must not be shifted. In xAPIC mode a register value of
    // 0x05000000 gives id 5.
    if (state.x2apicMode != 0) return static_cast<u32>(hwRdmsr(x2apicMsrOf(kApicRegId)));
    return readReg(kApicRegId) >> kApicIdShift;
}

u8 apicGetBootCpuId() { return state.bootCpuId; }
bool apicIsX2apicMode() { return state.x2apicMode != 0; }
u32 apicGetRegisterBase() { return currentBase(); }
u32 apicGetMmioBase() { return state.x2apicMode != 0 ? 0 : currentBase(); }
void apicSetRegisterBaseRoutine(u32 (*routine)()) { state.baseRoutine = routine; }
u8 apicGetLvtCount() { return state.lvtCount; }
u32 apicGetErrorCount() { return state.errorCount; }

u32 apicReadRegister(u32 offset) { return readReg(offset); }
void apicWriteRegister(u32 offset, u32 value) { writeReg(offset, value); }

u32 apicMarkHypervisorRange(u32 base, u32 size) {
    // The end is computed in 64 bits, so a page at 0xFFFFF000 ends at 0x100000000 instead of
    // wrapping to 0.
    u64 end = static_cast<u64>(base) + size;
    MemRange* node = memFindContaining(memGetMap(), base, end);
    // A page another window already marked (two I/O APICs in one page).
    if (node != nullptr && node->type == kMemTypeHypervisor) return 0;
    return memSetRangeOwner(base, size, kMemTypeHypervisor, kMemAccessForNoOs);
}

// ---- set-up ----

u32 apicDetect() {
    // A finished detection is not repeated. After a failure the first result is passed along as
    // the second detail, so the original cause stays visible.
    if (state.detectResult != kDetectNotYet) {
        if (state.detectResult == 0) return 0;
        return errSet(kErrApicMissing, kLocDetect, kDetectEarlierFailure, state.detectResult);
    }

    CpuidRegs regs{};
    hwCpuid(1, 0, &regs);
    // This is the base family field only. A signature of 0x306A9 gives 6 and qualifies; family 5
    // CPUs have MSRs but not this one, hence the extra test beside the CPUID bit.
    u32 family = (regs.eax >> kCpuid1FamilyShift) & kCpuid1FamilyMask;
    state.msrBase = family >= kApicMsrBaseFamily && (regs.edx & kCpuid1EdxMsr) != 0 ? 1 : 0;
    u64 msr = 0;
    const bool msrRead = state.msrBase != 0 && hwRdmsrSafe(kMsrApicBase, &msr);
    u32 baseField = static_cast<u32>(msr & kApicBaseAddressMask);
    // With no MSR, a failed read or a zero address field the default base is recorded, so later
    // steps always have a page to mark and to access.
    state.registerBase = baseField != 0 ? baseField : static_cast<u32>(kApicDefaultBase);

    u32 error = apicMarkHypervisorRange(state.registerBase, static_cast<u32>(kPageSize4K));
    if (error != 0) return error;
    if (regWriteDword(kApicPath, "_local_APIC_address", state.registerBase) < 0)
        return errSet(kErrRegistryWrite, kLocDetectRegistry, state.registerBase);

    if ((regs.edx & kCpuid1EdxApic) == 0) {
        if (state.msrBase == 0) {
            state.detectResult = errSet(kErrApicMissing, kLocDetect, kDetectNoApic, regs.edx);
            return state.detectResult;
        }
        // Firmware may have switched the APIC off globally.
        // Never written from a value that could not be read: that would move the page.
        if (!msrRead || !writeApicBaseMsr(msr | kApicBaseEnable)) {
            state.detectResult = errSet(kErrApicMissing, kLocDetect, kDetectEnableFailed, static_cast<u32>(msr));
            return state.detectResult;
        }
        // CPUID mirrors the global enable bit in its APIC flag, so asking again shows whether the
        // write took effect.
        hwCpuid(1, 0, &regs);
        if ((regs.edx & kCpuid1EdxApic) == 0) {
            state.detectResult = errSet(kErrApicMissing, kLocDetect, kDetectStillMissing, regs.edx);
            return state.detectResult;
        }
        u64 after = 0;
        hwRdmsrSafe(kMsrApicBase, &after);
        // Once CPUID reports the APIC, a doubtful MSR value is only recorded through errSet and
        // detection still succeeds. apicInit reads the enable bit again and is the place that
        // refuses to go on.
        if ((after & kApicBaseEnable) == 0)
            errSet(kErrApicMissing, kLocDetect, kDetectEnableNotKept, static_cast<u32>(after));
        if ((after & kApicBaseAddressMask) == 0)
            errSet(kErrApicMissing, kLocDetect, kDetectEnabledBaseZero, static_cast<u32>(after));
    } else if (state.msrBase != 0 && baseField == 0) {
        errSet(kErrApicMissing, kLocDetect, kDetectBaseZero, static_cast<u32>(msr));
    }
    state.detectResult = 0;
    return 0;
}

u32 apicInit() {
    if (state.msrBase != 0) {
        u64 msr = 0;
        if (!hwRdmsrSafe(kMsrApicBase, &msr)) return errSet(kErrApicInit, kLocInit, kInitGlobalEnable, 0);
        // An APIC already in x2APIC mode is kept there. This runs before the first register access
        // below, which would otherwise go to the memory page that no longer answers.
        if ((msr & kApicBaseX2apic) != 0) {
            state.x2apicMode = 1;
        } else {
            if ((msr & kApicBaseEnable) == 0) writeApicBaseMsr(msr | kApicBaseEnable);
            msr = 0;
            // The MSR is read back into a cleared variable, so a write that did not stick, or a
            // read that fails, ends in the error below.
            hwRdmsrSafe(kMsrApicBase, &msr);
            if ((msr & kApicBaseEnable) == 0)
                return errSet(kErrApicInit, kLocInit, kInitGlobalEnable, static_cast<u32>(msr));
        }
        u32 msrBaseField = static_cast<u32>(msr & kApicBaseAddressMask);
        // If the page is not where detection recorded it, the base is taken from the MSR on each
        // access. A routine installed by apicSetRegisterBaseRoutine takes precedence.
        if (msrBaseField != 0 && msrBaseField != state.registerBase && state.baseRoutine == nullptr)
            state.baseRoutine = baseFromMsr;
    }

    if (!state.spuriousHandlerAdded) {
        // The handler is in place before the APIC is software-enabled, so a spurious interrupt
        // finds it at once. The flag keeps a second apicInit from adding it again.
        const intHandlerRecord record = {spuriousHandler, 0, 0, kIntFilterAny, kIntFilterAny, nullptr};
        if (intAddHandler(kApicSpuriousVector, &record) != 0)
            return errSet(kErrApicInit, kLocInit, kInitSpuriousHandler, kApicSpuriousVector);
        state.spuriousHandlerAdded = true;
    }

    u32 spurious = writeSpurious(true, kApicSpuriousVector);
    if ((spurious & kApicSpuriousEnable) == 0) return errSet(kErrApicInit, kLocInit, kInitNotEnabled, spurious);
    if ((spurious & kApicSpuriousVectorMask) != kApicSpuriousVector)
        return errSet(kErrApicInit, kLocInit, kInitSpuriousVector, spurious);
    // Must precede the timer divide write at the end, which is skipped while the APIC counts as
    // not enabled.
    state.enabled = true;

    publishIdSource();
    if (!state.idReaderInstalled) {
        // Installing the reader, refiling the boot records and recording the boot id happen on the
        // first successful pass only; a later call leaves the boot CPU's identity alone.
        u32 id = apicReadId();
        cpuSetApicIdReader(apicReadId);
        state.idReaderInstalled = true;
        reregisterBootCpu(id);
        state.bootCpuId = static_cast<u8>(id);
    }

    u32 version = readReg(kApicRegVersion);
    u32 maxLvt = (version >> kApicVersionMaxLvtShift) & 0xFF;
    if (maxLvt == kVersionMaxLvtInvalid) return errSet(kErrApicInit, kLocInit, kInitLvtCount, version);
    // The field holds the highest entry index, so the count is one more: version 0x00050014 gives
    // 5 + 1 = 6 entries, and a field of 6 gives 7, cut to the 6 entries this code handles.
    state.lvtCount = static_cast<u8>(maxLvt + 1 > kApicLvtMaxEntries ? kApicLvtMaxEntries : maxLvt + 1);

    // A nonzero task priority left by firmware would hold back interrupts of that priority class
    // and below.
    if (apicReadTpr() != 0) apicClearTpr();
    apicWriteTimerDivide(kApicTimerDivideBy1);
    // In-service bits left from before would block later interrupts of equal or lower priority, so
    // they are ended before set-up reports success.
    apicDrainIsr();
    return 0;
}

// Runs on the CPU being switched, as it changes that CPU's own base MSR. Nothing is written when
// the CPU already matches the machine's mode. Switching to x2APIC is one write; switching back
// takes two, and a failure there is returned only while the APIC is still on.
u32 apicLeaveX2apic(u32 cpuId) {
    u64 msr = 0;
    if (state.msrBase == 0 || !hwRdmsrSafe(kMsrApicBase, &msr)) return 0;
    const bool cpuX2 = (msr & kApicBaseX2apic) != 0;
    const bool machineX2 = state.x2apicMode != 0;
    const bool boot = cpuId == state.bootCpuId;

    if (cpuX2 == machineX2) return 0;

    if (!cpuX2) {
        // xAPIC to x2APIC is a direct switch with the APIC kept on.
        u64 wanted = msr | kApicBaseEnable | kApicBaseX2apic;
        writeApicBaseMsr(wanted);
        u64 after = 0;
        hwRdmsrSafe(kMsrApicBase, &after);
        // Both bits must read back set. Otherwise this CPU would run in a different mode from the
        // one the shared state uses for its register accesses.
        if ((after & (kApicBaseEnable | kApicBaseX2apic)) != (kApicBaseEnable | kApicBaseX2apic))
            stopAfterFailedSwitch(cpuId, after);
        return 0;
    }

    // The way back to xAPIC leads through the disabled state.
    writeApicBaseMsr(msr & ~(kApicBaseEnable | kApicBaseX2apic));
    u64 off = 0;
    hwRdmsrSafe(kMsrApicBase, &off);
    if ((off & kApicBaseX2apic) != 0) return errSet(kErrApicInit, kLocLeave, cpuId, static_cast<u32>(off));
    // The architecture allows no direct step from x2APIC to xAPIC. For example 0xFEE00C00 becomes
    // 0xFEE00000 (off), then 0xFEE00800 (on in xAPIC mode).
    writeApicBaseMsr((off & ~kApicBaseX2apic) | kApicBaseEnable);
    u64 on = 0;
    hwRdmsrSafe(kMsrApicBase, &on);
    if ((on & (kApicBaseEnable | kApicBaseX2apic)) != kApicBaseEnable) stopAfterFailedSwitch(cpuId, on);
    if (boot) {
        // Passing through the disabled state resets the APIC's registers, including the software
        // enable. Only the boot CPU gets it back here; on another CPU the caller still has to
        // enable it.
        apicSoftwareEnable();
        publishIdSource();
    }
    return 0;
}

// ---- priority and acknowledge ----

u32 apicReadTpr() { return readReg(kApicRegTpr); }
void apicSetTpr(u32 value) { writeReg(kApicRegTpr, value); }
void apicClearTpr() { writeReg(kApicRegTpr, 0); }

void apicEoi() {
    // The value must be 0: in x2APIC mode a nonzero write to this register faults.
    if (state.enabled) writeReg(kApicRegEoi, 0);
}

bool apicAnyInService() {
    if (!state.enabled) return false;
    // Unlike apicHighestIsr this looks at word 0 too, so any set in-service bit counts.
    for (u32 word = 0; word < kApicIsrWords; ++word) {
        if (readReg(kApicRegIsr + word * kApicIsrStride) != 0) return true;
    }
    return false;
}

void apicDrainIsr() {
    u8 flag = 0;
    intSaveAndDisableByte(&flag);
    // Each end of interrupt clears the highest in-service bit, so the loop works downward until
    // none is left. The limit ends it if a bit refuses to clear. Interrupts stay off so that no
    // handler adds its own end of interrupt in between.
    for (u32 n = 0; n < kApicDrainLimit && apicHighestIsr() != 0; ++n) writeReg(kApicRegEoi, 0);
    intRestoreFlags(flag);
}

u8 apicHighestIsr() { return highestOf(kApicRegIsr); }
u8 apicHighestIrr() { return highestOf(kApicRegIrr); }

void apicSetSpuriousVector(u8 vector) {
    u32 value = readReg(kApicRegSpurious) & ~kApicSpuriousVectorMask;
    writeReg(kApicRegSpurious, value | vector);
}

void apicSoftwareEnable() { writeSpurious(true, kApicSpuriousVector); }
// Changes the hardware only: state.enabled stays as it was, so the gated routines keep accessing
// registers. While software-disabled, the APIC holds its LVT entries masked.
void apicSoftwareDisable() { writeSpurious(false, kApicDisabledSpuriousVector); }

// ---- local vector table ----

bool apicLvtExists(u32 n) {
    switch (n) {
    case kApicLvtTimerIndex: return true;
    case kApicLvtLint0Index: return state.lvtCount > 1;
    case kApicLvtLint1Index: return state.lvtCount > 2;
    case kApicLvtErrorIndex: return state.lvtCount > 3;
    case kApicLvtPerformanceIndex: return state.lvtCount > 4;
    case kApicLvtThermalIndex: return state.lvtCount > 5;
    default: return false;
    }
}

bool apicLvtSetMask(u32 n, bool unmask) {
    if (!apicLvtExists(n)) return false;
    u32 value = readReg(lvtOffset(n));
    bool wasUnmasked = (value & kApicLvtMasked) == 0;
    u32 wanted = unmask ? value & ~kApicLvtMasked : value | kApicLvtMasked;
    // The register is written only when the mask bit really changes; all other bits are kept.
    if (wanted != value) writeReg(lvtOffset(n), wanted);
    return wasUnmasked;
}

// Relies on LINT1 following LINT0 in the index order. Another pin number answers false without
// touching a register.
bool apicMaskLint(u32 pin) { return pin <= 1 && apicLvtSetMask(kApicLvtLint0Index + pin, false); }
bool apicUnmaskLint(u32 pin) { return pin <= 1 && apicLvtSetMask(kApicLvtLint0Index + pin, true); }

bool apicLint1Nmi() { return lintAs(kApicLvtLint1Index, kApicLvtDeliveryNmi); }
bool apicLint1Mask() { return apicLvtSetMask(kApicLvtLint1Index, false); }
bool apicLint0Mask() { return apicLvtSetMask(kApicLvtLint0Index, false); }
bool apicLint0ExtInt() { return lintAs(kApicLvtLint0Index, kApicLvtDeliveryExtInt); }

u32 apicSetLint1Nmi(bool enable) {
    if (!state.enabled) return 0;
    return (enable ? apicLint1Nmi() : apicLint1Mask()) ? 1 : 0;
}

u32 apicLvtInit() {
    const u32 slot = savedSlot();
    u32* saved = state.savedLvt[slot];
    if (!state.lvtSaved[slot]) {
        // Saved once per slot, before the loop below changes anything, so a repeated set-up does
        // not replace the firmware's values with our own.
        for (u32 n = 0; n < kApicLvtMaxEntries; ++n) {
            if (apicLvtExists(n)) saved[n] = readReg(lvtOffset(n));
        }
        state.lvtSaved[slot] = true;
    }
    for (u32 n = 0; n < kApicLvtMaxEntries; ++n) {
        if (!apicLvtExists(n)) continue;
        // Built from the saved value, not the current one, so a repeated call undoes later
        // changes. A LINT0 entry saved as 0x700 gets vector 51 and is written masked as 0x10733.
        u32 value = (saved[n] & ~kApicLvtVectorMask) | lvtVector(n);
        if (n != kApicLvtErrorIndex) {
            writeReg(lvtOffset(n), value | kApicLvtMasked);
            continue;
        }
        // The error entry is the only one left unmasked, so its handler is added first. The entry
        // has the last index, so if adding fails the other entries are already masked. The flag is
        // shared: the first CPU to get here adds the handler for all.
        if (!state.errorHandlerAdded) {
            const intHandlerRecord record = {apicErrorHandler, 0, 0, kIntFilterAny, kIntFilterAny, nullptr};
            u32 error = intAddHandler(kApicErrorVector, &record);
            if (error != 0) return error;
            state.errorHandlerAdded = true;
        }
        writeReg(lvtOffset(n), value & ~kApicLvtMasked);
    }
    return 0;
}

// Undoes apicLvtInit for the calling CPU, including the firmware's vectors and mask bits, so an
// entry may become live again here.
void apicRestoreSavedLvt() {
    const u32 slot = savedSlot();
    if (!state.lvtSaved[slot]) return;
    for (u32 n = 0; n < kApicLvtMaxEntries; ++n) {
        if (apicLvtExists(n)) writeReg(lvtOffset(n), state.savedLvt[slot][n]);
    }
}

u32 apicSavedLvt(u32 cpu, u32 n) {
    const u32 slot = cpu % kApicSavedCpus;
    return state.lvtSaved[slot] && n < kApicLvtMaxEntries ? state.savedLvt[slot][n] : 0;
}

void apicStopTimer() {
    if (!state.enabled) return;
    // Leaving TSC-deadline mode disarms a deadline; a zero count stops the
    // one-shot and periodic counts.
    apicSetTimerLvt(kApicTimerOneShot, true, lvtVector(kApicLvtTimerIndex));
    // Comes after the mode change because the APIC ignores writes to this count in TSC-deadline
    // mode.
    writeReg(kApicRegTimerInitialCount, 0);
}

u32 apicQuiesce() {
    if (!state.enabled) return 0;
    u8 flag = 0;
    intSaveAndDisableByte(&flag);
    // The sources are silenced before the IRR is emptied; in the other order the timer or an LVT
    // entry could latch a new request behind the loop.
    apicStopTimer();
    apicLvtMaskAll();
    // A request already latched stays in the IRR whatever is masked: take
    // it here, through the hypervisor's own vectors, before an OS can.
    u32 windows = 0;
    while (apicHighestIrr() != 0 && windows < kApicDrainLimit) {
        // STI takes effect only after the following instruction, so the pause gives pending
        // interrupts a point at which to be delivered before CLI closes the window. The limit ends
        // the loop when a request stays pending.
        hwSti();
        hwPause();
        hwCli();
        ++windows;
    }
    apicDrainIsr();
    intRestoreFlags(flag);
    return windows;
}

void apicLvtMaskAll() {
    for (u32 n = 0; n < kApicLvtMaxEntries; ++n) {
        if (!apicLvtExists(n)) continue;
        // A thermal entry that reads 0 is fixed delivery on vector 0; it is moved to vector 49 and
        // written masked as 0x10031. The error entry is masked with its vector unchanged.
        u32 value = readReg(lvtOffset(n));
        // A fixed entry on an exception vector would look like a fault.
        if (n != kApicLvtErrorIndex && (value & kApicLvtDeliveryMask) == kApicLvtDeliveryFixed &&
            (value & kApicLvtVectorMask) < 32)
            value = (value & ~kApicLvtVectorMask) | lvtVector(n);
        writeReg(lvtOffset(n), value | kApicLvtMasked);
    }
}

void apicMaskAll() {
    ioApicMaskAllPins();
    apicLvtMaskAll();
}

u32 apicLvtDisableOp(u8 vector, u8, void*, u32) {
    // Keeps the subtraction from wrapping. Vector 51 means entry 3, LINT0; vectors above 53 give
    // an index that apicLvtExists rejects, so the answer is 0 as well.
    if (vector < kApicLvtFirstVector) return 0;
    return apicLvtSetMask(vector - kApicLvtFirstVector, false) ? 1 : 0;
}

u32 apicLvtEnableOp(u8 vector, u8, u32, void*, u32) {
    if (vector < kApicLvtFirstVector) return 0;
    return apicLvtSetMask(vector - kApicLvtFirstVector, true) ? 1 : 0;
}

u32 apicErrorHandler(InterruptFrame* frame, u32) {
    // The error status register shows new errors only after a write, so the write has to come
    // before the read. In x2APIC mode only 0 may be written.
    writeReg(kApicRegEsr, 0);
    u32 esr = readReg(kApicRegEsr);
    if (state.x2apicMode == 0 && esr != 0) {
        // The xAPIC latches a new error into the register on the next write.
        writeReg(kApicRegEsr, 0);
        writeReg(kApicRegEsr, 0);
    }
    if (frame != nullptr) {
        errSet(kErrUnexpectedInterrupt, kLocErrorHandler, frame->vector, esr, frame->eip, frame->eflags);
    } else {
        errSet(kErrUnexpectedInterrupt, kLocErrorHandler, kApicErrorVector, esr, kNoDetail, kNoDetail);
    }
    ++state.errorCount;
    return kHandlerNotHandled;
}

// ---- timer ----

u32 apicGetTimerFrequency() { return state.timerKhz; }
void apicSetTimerFrequency(u32 kHz) { state.timerKhz = kHz; }

u32 apicGetTimerCurrentCount() { return state.enabled ? readReg(kApicRegTimerCurrentCount) : 0; }
u32 apicGetTimerInitialCount() { return state.enabled ? readReg(kApicRegTimerInitialCount) : 0; }

void apicSetTimerCount(u32 count) {
    if (state.enabled) writeReg(kApicRegTimerInitialCount, count);
}

void apicWriteTimerDivide(u32 code) {
    if (state.enabled) writeReg(kApicRegTimerDivide, code & kApicTimerDivideMask);
}

// Replaces mode, mask and vector in a single write, so the entry is never seen half changed.
// Periodic, unmasked, vector 48 sets 0x20030; apicStopTimer's one-shot, masked form sets 0x10030.
void apicSetTimerLvt(u32 mode, bool mask, u8 vector) {
    if (!state.enabled) return;
    u32 lvt = readReg(kApicRegLvtTimer) & ~(kApicLvtTimerModeMask | kApicLvtMasked | kApicLvtVectorMask);
    lvt |= (mode << kApicLvtTimerModeShift) & kApicLvtTimerModeMask;
    if (mask) lvt |= kApicLvtMasked;
    writeReg(kApicRegLvtTimer, lvt | vector);
}

void apicSetTimerMode(u32 mode) {
    // Dividing by 1 makes the timer count at its base frequency, which the count computed in
    // apicStartPeriodic depends on.
    apicWriteTimerDivide(kApicTimerDivideBy1);
    apicSetTimerLvt(mode, false, irqGetTimerVector());
}

void apicTimerPeriodic() { apicSetTimerMode(kApicTimerPeriodic); }

void apicSetTimerVector(u8 vector) {
    if (!state.enabled) return;
    u32 lvt = readReg(kApicRegLvtTimer);
    if ((lvt & kApicLvtVectorMask) == vector) return;
    writeReg(kApicRegLvtTimer, (lvt & ~kApicLvtVectorMask) | vector);
}

// With 100000 kHz and a rate of 1000 Hz, hz is 100000000 and the count is 100000. The timer
// frequency must have been set beforehand.
s32 apicStartPeriodic(u32 rateHz) {
    u32 kHz = state.timerKhz;
    if (kHz == 0) return static_cast<s32>(errSet(kErrTimer, kLocTimerRate, kRateNoFrequency, rateHz));
    // The product needs 64 bits: above 4294967 kHz it no longer fits in 32.
    u64 hz = static_cast<u64>(kHz) * 1000;
    // A zero rate would divide by zero, and a rate above the timer frequency would give a count of
    // 0, which stops the timer instead of starting it.
    if (rateHz == 0 || hz < rateHz)
        return static_cast<s32>(errSet(kErrTimer, kLocTimerRate, kRateImpossible, rateHz, kHz));
    u64 count = hz / rateHz;
    // Mode, vector and divider are set first because writing the initial count starts the
    // countdown. A count too large for the register is cut to its maximum: 5000000 kHz at 1 Hz
    // asks for 5000000000 and runs with 4294967295.
    apicTimerPeriodic();
    apicSetTimerCount(count > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(count));
    return 0;
}

// ---- inter-processor interrupts ----

u32 apicWriteIcr(u32 command, u32 destination) {
    if (state.x2apicMode != 0) {
        // One write carries destination and command together and x2APIC has no delivery status
        // bit, so neither the wait nor the interrupt guard is needed. The destination is used
        // unshifted.
        hwWrmsr(kMsrX2apicIcr, static_cast<u64>(destination) << 32 | command);
        return 0;
    }
    // The wait and both halves with interrupts off: a handler that sends its
    // own IPI in between would leave its destination for our command.
    u8 saved = 0;
    intSaveAndDisableByte(&saved);
    // A command register that never gets free would hang the CPU start.
    u32 polls = 0;
    // The previous command must have left before the register is reused. With 1 us between polls
    // the wait gives up after about 10 ms, and this command is then not sent.
    while ((readReg(kApicRegIcrLow) & kApicIcrDeliveryStatus) != 0) {
        if (++polls > kApicIcrWaitPolls) {
            intRestoreFlags(saved);
            return errSet(kErrApicInit, kLocIcr, kInitCommandStuck, command, destination);
        }
        delay1Us();
    }
    // Writing the low half sends the command, so the destination goes first. Destination 3 is
    // written as 0x03000000; only ids 0-255 fit in this field.
    writeReg(kApicRegIcrHigh, destination << kApicIdShift);
    writeReg(kApicRegIcrLow, command);
    intRestoreFlags(saved);
    return 0;
}

u32 apicSendIpi(u32 apicId, u8 vector) { return apicWriteIcr(kApicIcrFixed | vector, apicId); }
u32 apicSendInit(u32 apicId) { return apicWriteIcr(kApicIcrInit, apicId); }
// The shorthand selects the targets, so the destination of 0 is ignored.
u32 apicSendInitAll() { return apicWriteIcr(kApicIcrInit | kApicIcrAllButSelf, 0); }

// The vector field carries the 4 KB page number of the start code: 0x8000 gives page 8 and the
// command 0x4608. The address must be page-aligned and below 1 MB, as the other bits are dropped
// without an error.
u32 apicSendSipi(u32 apicId, u32 startAddress) {
    return apicWriteIcr(kApicIcrStartup | ((startAddress >> kApicIcrStartPageShift) & kApicIcrVectorMask), apicId);
}

u32 apicSendSipiAll(u32 startAddress) {
    return apicWriteIcr(kApicIcrStartup | kApicIcrAllButSelf |
                            ((startAddress >> kApicIcrStartPageShift) & kApicIcrVectorMask),
                        0);
}

void apicResetState() {
    // The flag lives in the state, so it is tested before the state is replaced.
    if (state.idReaderInstalled) cpuSetApicIdReader(nullptr);
    state = ApicState();
    cpuXapicIdRegister = 0;
    cpuX2ApicMode = 0;
}
