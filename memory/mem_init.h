// "Init memory": the working memory map built from the boot memory map, with
// the hypervisor's own regions taken out of it; and the second heap region.
#pragma once

#include "kernel/types.h"

// Where the hypervisor's image lies: code and read-only data, then the
// initialised and uninitialised data.
struct MemImageLayout {
    u64 imageStart;   // the load address
    u64 readOnlyEnd;  // end of code and read-only data
    u64 dataStart;
    u64 dataEnd;  // end of the uninitialised data, the end of the image
};

// The kernel's layout comes from the link; host tests set their own.
MemImageLayout memImageLayout();
void memSetImageLayout(const MemImageLayout* layout);

// The low firmware windows kept in place.
constexpr u64 kMemFirstKbEnd = 0x400;
constexpr u64 kMemEbdaLimit = 0xA0000;
constexpr u64 kMemVgaBase = 0xA0000;
constexpr u64 kMemOptionRomBase = 0xC0000;
constexpr u64 kMemOptionRomEnd = 0xE0000;

// The second heap region: 10 MB of hypervisor memory from 16 MB up to 4 GB.
constexpr u64 kHeapDynamicSize = 0xA00000;
constexpr u64 kHeapDynamicLow = 0x1000000;
constexpr u64 kHeapDynamicHigh = 0xFFFFFFFF;
constexpr u32 kErrDynamicHeapInit = 97;

u32 memInit();
u32 memReserveHypervisorImage();
// The extended BIOS data area from `start` to 640 KB kept as a firmware area
// (nothing for a start outside 1 to 0x9FFFF).
void memReserveEbda(u64 start);
// The BIOS interrupts whose handlers an OS must not overwrite.
constexpr u32 kMemBiosHandlerVectors[] = {0x08, 0x10, 0x11, 0x13, 0x15, 0x16, 0x17, 0x1A};
// A handler of those vectors (real-mode vector table `ivt`, 256 segment:offset
// words) that lies in usable RAM keeps its page up to the end of that RAM out
// of the free memory, as a device range.
void memReserveBiosHandlers(const u32* ivt);
// Reserves and zeroes the second heap region.
u32 memReserveHeapRegion(u64* base);
u32 heapAddDynamicRegion();
