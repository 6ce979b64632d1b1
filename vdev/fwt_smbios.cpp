/*
 * Copies the host's SMBIOS entry point and structure table into heap buffers and makes the copied
 * entry name the copied table. fwtSmbiosInit reads physical memory, checks where the table ends,
 * allocates both buffers and has fwtSmbiosSeal redo the checksums before it stores either pointer.
 * The FwtSmbios object owns the buffers until fwtSmbiosRelease, which its destructor also calls.
 */
#include "vdev/fwt_smbios.h"

#include "firmware/checksum.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"

constexpr u32 kLocSmbiosCopy = 0x0815B001;

namespace {
constexpr u64 k4GiB = 0x100000000ull;
}

FwtSmbios::~FwtSmbios() { fwtSmbiosRelease(this); }

void fwtSmbiosSeal(u8 entry[kFwtSmbiosEntrySize], u32 tableAddress) {
    memcpy(entry + offsetof(SmbiosEntryPoint, tableAddress), &tableAddress, sizeof(tableAddress));
    // Both checksum bytes are zeroed so that their old values stay out of the new sums. The
    // intermediate one is set first, because the whole-entry sum runs over it.
    entry[offsetof(SmbiosEntryPoint, checksum)] = 0;
    entry[offsetof(SmbiosEntryPoint, intermediateChecksum)] = 0;
    entry[offsetof(SmbiosEntryPoint, intermediateChecksum)] = static_cast<u8>(
        -checksum8Bytes(entry + kFwtSmbiosIntermediateOffset, kFwtSmbiosIntermediateLength));
    // The length byte is the firmware's: never sum beyond the copy.
    u32 length = entry[offsetof(SmbiosEntryPoint, length)];
    if (length > kFwtSmbiosEntrySize) length = kFwtSmbiosEntrySize;
    entry[offsetof(SmbiosEntryPoint, checksum)] = static_cast<u8>(-checksum8Bytes(entry, length));
}

u32 fwtSmbiosInit(FwtSmbios* smbios, u64 hostEntry) {
    fwtSmbiosRelease(smbios);
    smbios->hostEntry = hostEntry;
    if (hostEntry == 0) return 0;
    SmbiosEntryPoint entry;
    hwPhysRead(hostEntry, &entry, sizeof(entry));
    smbios->hostTable = entry.tableAddress;
    // The end is added in 64 bits: 0xFFFFF000 plus 0x2000 gives 0x100001000 and is refused, where
    // a 32-bit sum would wrap to 0x1000.
    if (entry.tableAddress == 0 || static_cast<u64>(entry.tableAddress) + entry.tableLength > k4GiB) return 0;
    u32 length = smbiosTableLength(entry.tableAddress, entry.tableLength);
    if (length == 0) return 0;

    u8* entryCopy = static_cast<u8*>(malloc(kFwtSmbiosEntrySize));
    u8* tableCopy = static_cast<u8*>(malloc(length));
    if (entryCopy == nullptr || tableCopy == nullptr) {
        free(entryCopy);
        free(tableCopy);
        return errSet(kErrNotEnoughMemory, kLocSmbiosCopy, length);
    }
    memcpy(entryCopy, &entry, kFwtSmbiosEntrySize);
    hwPhysRead(entry.tableAddress, tableCopy, length);
    // Kernel addresses are 32-bit: the copy names its own heap table.
    fwtSmbiosSeal(entryCopy, static_cast<u32>(reinterpret_cast<uintptr_t>(tableCopy)));
    // Stored only now, so a failure above leaves both pointers null, as the release at the top set
    // them.
    smbios->entryCopy = entryCopy;
    smbios->tableCopy = tableCopy;
    smbios->tableLength = length;
    return 0;
}

void fwtSmbiosRelease(FwtSmbios* smbios) {
    free(smbios->entryCopy);
    free(smbios->tableCopy);
    smbios->entryCopy = nullptr;
    smbios->tableCopy = nullptr;
    smbios->tableLength = 0;
}
