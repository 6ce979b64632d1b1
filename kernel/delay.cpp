// Busy waits: spin with PAUSE until the TSC passes a target computed from the
// TSC frequency in kHz.
#include "kernel/delay.h"

#include "kernel/cpu.h"
#include "kernel/hw.h"

namespace {

// A target that does not lie beyond the start (no ticks, or the sum
// wrapped) ends the wait at once.
void spinTicks(u64 start, u64 ticks) {
    u64 target = start + ticks;
    if (target <= start) return;
    while (hwRdtsc() < target) hwPause();
}

}  // namespace

void delayUs(u32 microseconds) {
    u32 kHz = cpuGetTscFrequency();
    if (kHz == 0) {
        for (u32 i = 0; i < microseconds; ++i) hwIn8(kDelayPort);
        return;
    }
    u64 start = hwRdtsc();
    // n us x 1000 x f / 1 000 000 is n x f / 1000, whose product fits 64 bits.
    spinTicks(start, static_cast<u64>(microseconds) * kHz / 1000);
}

void delayMs(u32 milliseconds) {
    // Chunks keep milliseconds x 1000 within 32 bits.
    constexpr u32 kChunk = 4000000;
    while (milliseconds > kChunk) {
        delayUs(kChunk * 1000);
        milliseconds -= kChunk;
    }
    delayUs(milliseconds * 1000);
}

void delayNs(u64 nanoseconds) {
    u32 kHz = cpuGetTscFrequency();
    if (kHz == 0) return;
    u64 start = hwRdtsc();
    // f x n / 1 000 000 split at a million so the product cannot wrap; a
    // tick count beyond 64 bits is an overflow like a wrapped target, and the
    // wait ends at once.
    u64 whole = nanoseconds / 1000000;
    u64 part = nanoseconds % 1000000;
    u64 ticks = part * kHz / 1000000;
    if (whole > (~0ull - ticks) / kHz) return;
    spinTicks(start, ticks + whole * kHz);
}

void delay1Ms() { delayUs(1000); }
void delay10Us() { delayUs(10); }
void delay1Us() { delayUs(1); }
void delay500Ns() { delayNs(500); }
void delay250Ns() { delayNs(250); }
void delay100Ns() { delayNs(100); }
void delay10Ns() { delayNs(10); }
