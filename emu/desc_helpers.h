// Value helpers for task-state segments and segment caches, shared by the
// virtual CPUs, the virtual-8086 monitor and the emulator: the I/O permission
// bitmap of a 32-bit TSS and the filling of an emulated segment cache from
// hardware-style attributes. They work on values in memory and touch no
// processor register.
#pragma once

#include "emu/seg_cache.h"
#include "kernel/types.h"

// ---- TSS I/O permission bitmap -----------------------------------------------------

// The I/O map base field sits at offset 102 of a 32-bit TSS and names the
// bitmap's offset from the TSS start; ours places the bitmap directly
// behind the 104-byte TSS. A set bit makes the port fault in virtual-8086
// mode.
constexpr u32 kTssIoMapBaseField = 0x66;
constexpr u16 kTssIoBitmapOffset = 104;
constexpr u32 kTssIoBitmapSize = 8192;
constexpr u32 kTssIoBitmapHalf = kTssIoBitmapSize / 2;

// Every helper below takes the address of a TSS's I/O map base field and
// finds the bitmap at the TSS start plus the field's value, so a TSS whose
// bitmap sits elsewhere still works. The bitmap must lie within the TSS's
// memory.
constexpr u16 tssIoBitmapOffset() { return kTssIoBitmapOffset; }
// Places the bitmap behind the TSS and makes every port fault.
void tssResetIoBitmap(u16* ioMapBase);
// Every port faults; returns -1 (the fill byte read as a value).
s32 tssFillIoBitmap(u16* ioMapBase);
// Bitmap bytes 0-4095 from the first half, 4096-8191 from the second (the
// layout of the hardware I/O bitmaps of the VM port bus).
void tssCopyIoBitmap(u16* ioMapBase, const u8* firstHalf, const u8* secondHalf);

// ---- Descriptor layouts ----------------------------------------------------------------

// The 64-bit LGDT/LIDT operand: a long-mode table base.
struct __attribute__((packed)) DescriptorPointer64 {
    u16 limit;
    u64 base;
};
static_assert(sizeof(DescriptorPointer64) == 10, "a 64-bit pseudo-descriptor is 10 bytes");

// A segment descriptor in its hardware layout.
struct __attribute__((packed)) SegmentDescriptor {
    u16 limitLow;
    u16 baseLow;
    u8 baseMiddle;
    u8 access;
    u8 limitHighFlags;  // limit bits 16-19 and the G, D/B, L and AVL flags
    u8 baseHigh;
};
static_assert(sizeof(SegmentDescriptor) == 8, "a segment descriptor is 8 bytes");
static_assert(__builtin_offsetof(SegmentDescriptor, access) == 5, "descriptor layout");
static_assert(__builtin_offsetof(SegmentDescriptor, baseHigh) == 7, "descriptor layout");

// ---- Segment caches -------------------------------------------------------------------

// Fills a cache from the VMX form of the access rights (the AMD virtual CPU
// moves the VMCB's attribute bits 8-11 up to 12-15 first) and the limit as
// the VMCB or VMCS holds it, byte-granular. The register's code and its load
// history stay as they are.
void emuSegCacheSet(EmuSegCache* cache, u16 selector, u64 base, u16 attributes, u64 limit);

// Does nothing: the emulator's hook where nothing is to be done.
void emuNoOp();
