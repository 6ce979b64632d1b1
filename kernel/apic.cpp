#include "kernel/apic.h"

#include "kernel/hw.h"

namespace {

bool enabled;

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
        if (readReg(kApicRegIsr + word * kApicIsrStride) != 0) return true;
    }
    return false;
}

u32 apicSetLint1Nmi(bool enable) {
    if (!enabled) return 0;
    u32 lvt = readReg(kApicRegLvtLint1);
    u32 wasUnmasked = (lvt & kApicLvtMasked) == 0 ? 1 : 0;
    if (enable) {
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

// The timer's frequency is measured by the full local APIC set-up; without
// it no period can be programmed.
s32 apicStartPeriodic(u32) { return -1; }
