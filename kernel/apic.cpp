/*
 * Reads and writes the calling CPU's local APIC registers at one fixed physical base. The shared
 * enabled flag gates the register operations: while it is clear they write nothing and queries
 * answer false or 0. The timer frequency is only a stored number, kept whether or not the flag is
 * set.
 */
#include "kernel/apic.h"

#include "kernel/hw.h"
#include "kernel/interrupts.h"

namespace {

bool enabled;
u32 timerKhz;

u32 readReg(u32 offset) { return hwPhysRead32(kApicDefaultBase + offset); }
void writeReg(u32 offset, u32 value) { hwPhysWrite32(kApicDefaultBase + offset, value); }

}  // namespace

bool apicIsEnabled() { return enabled; }
void apicSetEnabled(bool value) { enabled = value; }

void apicEoi() {
    if (enabled) writeReg(kApicRegEoi, 0);
}

bool apicAnyInService() {
    if (!enabled) return false;
    for (u32 word = 0; word < kApicIsrWords; ++word) {
        // Each 32-bit word covers 32 vectors and the words lie 0x10 apart, so vectors 64 to 95 are
        // read at 0x120.
        if (readReg(kApicRegIsr + word * kApicIsrStride) != 0) return true;
    }
    return false;
}

u32 apicSetLint1Nmi(bool enable) {
    if (!enabled) return 0;
    u32 lvt = readReg(kApicRegLvtLint1);
    u32 wasUnmasked = (lvt & kApicLvtMasked) == 0 ? 1 : 0;
    if (enable) {
        // The old delivery mode is cleared first, since OR-ing NMI (4) onto 7 would leave 7.
        lvt = (lvt & ~(kApicLvtMasked | kApicLvtDeliveryMask)) | kApicLvtDeliveryNmi;
    } else {
        lvt |= kApicLvtMasked;
    }
    writeReg(kApicRegLvtLint1, lvt);
    return wasUnmasked;
}

void apicSetTimerVector(u8 vector) {
    if (!enabled) return;
    u32 lvt = readReg(kApicRegLvtTimer);
    if ((lvt & kApicLvtVectorMask) == vector) return;
    writeReg(kApicRegLvtTimer, (lvt & ~kApicLvtVectorMask) | vector);
}

u32 apicGetTimerFrequency() { return timerKhz; }
void apicSetTimerFrequency(u32 kHz) { timerKhz = kHz; }

void apicSetTimerCount(u32 count) {
    if (enabled) writeReg(kApicRegTimerInitialCount, count);
}

void apicWriteTimerDivide(u32 code) {
    if (enabled) writeReg(kApicRegTimerDivide, code & 0xF);
}

void apicSetTimerLvt(u32 mode, bool mask, u8 vector) {
    if (!enabled) return;
    u32 lvt = readReg(kApicRegLvtTimer) & ~(kApicLvtTimerModeMask | kApicLvtMasked | kApicLvtVectorMask);
    // Mode 1 becomes 0x20000; the mask keeps a larger mode from spilling into other bits.
    lvt |= (mode << kApicLvtTimerModeShift) & kApicLvtTimerModeMask;
    if (mask) lvt |= kApicLvtMasked;
    writeReg(kApicRegLvtTimer, lvt | vector);
}

void apicSetTimerMode(u32 mode) {
    // The divider is set before the next call unmasks the timer entry.
    apicWriteTimerDivide(kApicTimerDivideBy1);
    apicSetTimerLvt(mode, false, irqGetTimerVector());
}

// The timer's frequency is measured by the full local APIC set-up; without
// it no period can be programmed.
s32 apicStartPeriodic(u32) { return -1; }
