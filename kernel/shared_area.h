// Areas the hypervisor shares with guests (the registry copy, the events
// area, shared-memory partitions, the virtual network area). Guests may
// write them at any time, so every offset and length is checked against the
// area in 64-bit arithmetic, and every value read back that steers the
// hypervisor (a count, a vector, a CPU) is checked against private state
// before use.
#pragma once

#include "kernel/types.h"

// An area as the hypervisor reaches it: base is a hypervisor address.
struct SharedArea {
    u8* base;
    u32 size;
};

// The code of a refused offset (the memory map's invalid-range code).
constexpr u32 kErrSharedArea = 21;

// Vectors a guest may ask to be notified on.
constexpr u32 kSaVectorLow = 0x20;
constexpr u32 kSaVectorHigh = 0xFF;

inline SharedArea saMake(void* base, u32 size) { return SharedArea{static_cast<u8*>(base), size}; }

// [offset, offset + length) lies inside the area.
bool saInside(const SharedArea* area, u64 offset, u64 length);
// The bytes at offset when [offset, offset + length) lies inside, else none.
u8* saBytes(const SharedArea* area, u64 offset, u64 length);
// The aligned word at offset (for compare-exchange), else none.
volatile u32* saWord(const SharedArea* area, u64 offset);

// 0, or error 21 with nothing moved.
u32 saRead(const SharedArea* area, u64 offset, void* buffer, u32 length);
u32 saWrite(const SharedArea* area, u64 offset, const void* buffer, u32 length);
u32 saFill(const SharedArea* area, u64 offset, u8 value, u32 length);
u32 saRead32(const SharedArea* area, u64 offset, u32* value);
u32 saWrite32(const SharedArea* area, u64 offset, u32 value);

// Validators for values read back from an area.
inline bool saValidCount(u64 value, u64 limit) { return value <= limit; }
inline bool saValidIndex(u64 value, u64 count) { return value < count; }
inline bool saValidVector(u64 vector) { return vector >= kSaVectorLow && vector <= kSaVectorHigh; }
// The CPU (a local APIC id) is one of the owner's.
bool saValidCpu(u64 apicId, const u8* cpus, u32 count);
