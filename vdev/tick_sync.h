// The slave side of APIC-timer tick synchronisation: a guest CPU whose
// local APIC timer drives the real one adjusts the real period so that its
// ticks keep pace with a master OS's published tick progress, measured on
// the ACPI PM timer that every CPU reads.
#pragma once

#include "kernel/types.h"

constexpr u32 kTickSyncPmHz = 3579545;
constexpr u32 kTickSyncPmMask = 0xFFFFFF;
constexpr u64 kTickSyncPmWrap = 0x1000000;
constexpr u32 kTickSyncReadTries = 50;

// Written by the master's guest; read without its lock, hence two copies of A.
struct __attribute__((packed)) TickSyncDescriptor {
    u32 size;     // 40
    u32 version;  // 1
    u32 masterOs;
    u32 rate;       // R: a change restarts every slave
    u64 ticks;      // A
    u64 ticksCopy;  // written after A
    u64 stamp;      // B
};
static_assert(sizeof(TickSyncDescriptor) == 40, "the descriptor is 40 bytes");
static_assert(__builtin_offsetof(TickSyncDescriptor, rate) == 12, "R at 12");
static_assert(__builtin_offsetof(TickSyncDescriptor, ticks) == 16, "A at 16");
static_assert(__builtin_offsetof(TickSyncDescriptor, ticksCopy) == 24, "copy of A at 24");
static_assert(__builtin_offsetof(TickSyncDescriptor, stamp) == 32, "B at 32");

struct TickSync {
    u8 slave = 0;
    u64 interrupts = 0;
    u64 prevInterrupts = 0;
    u64 a = 0;
    u64 b = 0;
    u64 prevA = 0;
    u64 prevB = 0;
    u64 prevPm = 0;
    u64 pm = 0;            // the 24-bit PM timer extended to 64 bits
    u32 n = 0;             // timer interrupts per step
    u32 guestCount = 0;    // C, the guest's initial count
    u32 currentCount = 0;  // what the real timer was given
    const volatile TickSyncDescriptor* desc = nullptr;
    u32 rate = 0;  // R as last seen
    u32 k = 0;     // timer counts per PM tick
    u16 pmPort = 0;
    s32 c = 0;  // correction per interrupt
    s32 s = 0;  // remainder sign
    u32 m = 0;  // remainder count
    s64 g = 0;  // drift, PM ticks
};

// A new initial count C with divide value d on a timer of timerKhz.
void tickSyncSetRate(TickSync* sync, u32 timerKhz, u32 divide, u32 initialCount);
// One timer interrupt of the slave; realInitial and realCurrent are the real
// timer's counts now, pmValue the PM timer read should a step run. True
// with *count set when the real timer is to be given a new initial count.
bool tickSyncOnInterrupt(TickSync* sync, u32 realInitial, u32 realCurrent, u32* count);
// The step run every N interrupts; reads the PM timer at pmPort. True with
// *count set when the real timer goes back to the guest's count.
bool tickSyncSlaveUpdate(TickSync* sync, u32* count);
// Extends the stored PM time by a new 24-bit reading.
void tickSyncPmAdvance(TickSync* sync, u32 reading);
