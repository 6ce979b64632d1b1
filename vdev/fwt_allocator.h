// Guest memory for firmware tables: the owner (the firmware-table area or
// the virtual BIOS) hands out guest-physical ranges and writes them for the
// table builders through its view of the OS's memory, so a builder never
// touches guest memory itself.
#pragma once

#include "kernel/types.h"

class FwtAllocator {
public:
    virtual ~FwtAllocator() = default;
    // A guest-physical address below 4 GB of size bytes at the alignment (a
    // power of two), or 0 when the owner's area cannot hold it. Sizes are
    // 64-bit so that a caller's sum cannot wrap before it is checked.
    virtual u32 alloc(u64 size, u32 alignment) = 0;
    // The same from the owner's NVS memory.
    virtual u32 allocNvs(u64 size, u32 alignment) = 0;
    // 0, or the guest-memory error with nothing written when [address,
    // address + size) is not a range this allocator handed out.
    virtual u32 write(u32 address, const void* data, u32 size) = 0;
};
