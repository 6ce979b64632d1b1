// The 8-bit sum that firmware structures (ACPI tables, the RSDP, MP and SMBIOS
// entry points, BIOS32 directories) carry: a valid structure sums to 0.
#pragma once

#include "kernel/hw.h"
#include "kernel/types.h"

// Sum of length bytes of physical memory, read through the hardware seam in
// chunks. The caller has checked that the range may be read.
inline u8 checksum8(u64 address, u32 length) {
    u8 chunk[64];
    u8 sum = 0;
    while (length != 0) {
        u32 part = length < sizeof(chunk) ? length : static_cast<u32>(sizeof(chunk));
        hwPhysRead(address, chunk, part);
        for (u32 i = 0; i < part; ++i) sum = static_cast<u8>(sum + chunk[i]);
        address += part;
        length -= part;
    }
    return sum;
}

// The same over bytes the hypervisor already holds.
inline u8 checksum8Bytes(const void* data, u32 length) {
    const u8* bytes = static_cast<const u8*>(data);
    u8 sum = 0;
    for (u32 i = 0; i < length; ++i) sum = static_cast<u8>(sum + bytes[i]);
    return sum;
}
