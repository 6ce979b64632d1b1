// The SMBIOS a virtualized OS finds: a private copy of the host's entry point
// and structure table, taken once when the VM is built, so that placing it
// into guest memory later reads nothing of the host's firmware memory again
// and a guest can never reach the host's own copy.
#pragma once

#include "firmware/smbios.h"
#include "kernel/kit/kit_object.h"
#include "kernel/types.h"

constexpr u32 kFwtSmbiosEntrySize = sizeof(SmbiosEntryPoint);
// The intermediate checksum covers the 15 bytes from the "_DMI_" anchor.
constexpr u32 kFwtSmbiosIntermediateOffset = 0x10;
constexpr u32 kFwtSmbiosIntermediateLength = 15;

class FwtSmbios : public KitObject {
public:
    ~FwtSmbios() override;

    u64 hostEntry = 0;        // the host entry point, 0 when the host has none
    u32 hostTable = 0;        // the structure-table address the host entry names
    u8* entryCopy = nullptr;  // kFwtSmbiosEntrySize bytes, owned
    u8* tableCopy = nullptr;  // tableLength bytes, owned
    u32 tableLength = 0;      // up to and including the end structure
};

// Sets the structure-table address of the entry point and recomputes both
// of its checksums: the intermediate one over its 15 bytes, the whole one
// over the entry's own length (at most the 31 bytes of the copy).
void fwtSmbiosSeal(u8 entry[kFwtSmbiosEntrySize], u32 tableAddress);

// Copies the entry point at hostEntry (the caller's smbiosFind(); 0 for a
// host without SMBIOS) and its structure table. 0, also when there is
// nothing to copy or the host table cannot be walked (then both copies stay
// null); error 2 when memory runs out.
u32 fwtSmbiosInit(FwtSmbios* smbios, u64 hostEntry);
void fwtSmbiosRelease(FwtSmbios* smbios);
// Both copies are there.
inline bool fwtSmbiosPresent(const FwtSmbios* smbios) {
    return smbios != nullptr && smbios->entryCopy != nullptr && smbios->tableCopy != nullptr;
}
