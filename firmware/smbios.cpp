/*
 * Locates the firmware's SMBIOS entry point, walks the structure table it describes and records
 * the system's manufacturer and product strings. smbiosFind looks in the EFI configuration table
 * first, then in the BIOS areas, and caches the outcome for smbiosSystemInfo and smbiosReserve.
 * smbiosSystemInfo measures the table, finds the system structure and fills the file-level state
 * that the accessors return, so they give zero, null or false before it has run. smbiosReserve
 * needs only the entry point and does not depend on that call.
 */
#include "firmware/smbios.h"

#include "config/bootinfo.h"
#include "firmware/bios_areas.h"
#include "firmware/checksum.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/units.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"

namespace {

constexpr u32 kLocVersion = 0x0307A001;
constexpr u32 kLocChecksum = 0x0307A002;
constexpr u32 kLocNoEntry = 0x0307A003;
constexpr u32 kLocBadEntry = 0x0307A004;
constexpr u32 kLocNoSystem = 0x0307A005;
constexpr u32 kLocNoMemory = 0x0307A006;
constexpr u32 kLocStrings = 0x0307A007;
constexpr u32 kLocBadTable = 0x0307A008;

u64 entryPoint = 0;
// Tells a search that found nothing from one not yet made, since entryPoint is 0 in both cases.
bool searched = false;
u32 tableSize = 0;
// Heap copies owned here and released by smbiosReset; null while not recorded.
char* manufacturer = nullptr;
char* productName = nullptr;
bool makerMatch = false;

u16 versionOf(u64 entry) {
    // Major in the high byte makes versions compare as plain numbers: 2.8 gives 0x0208, above 2.1
    // as 0x0201.
    return static_cast<u16>(hwPhysRead8(entry + offsetof(SmbiosEntryPoint, major)) << 8 |
                            hwPhysRead8(entry + offsetof(SmbiosEntryPoint, minor)));
}

// End (exclusive offset) of the string set that starts at offset, or 0 when
// the double NUL does not come before limit.
u32 stringSetEnd(u64 table, u32 offset, u32 limit) {
    if (offset >= limit) return 0;
    // No strings: two NULs.
    if (hwPhysRead8(table + offset) == 0) {
        return limit - offset >= 2 && hwPhysRead8(table + offset + 1) == 0 ? offset + 2 : 0;
    }
    // The result lies just past the second NUL: for "ACME", NUL, "Box", NUL, NUL at offset 27, the
    // pair is at 35 and 36 and 37 is returned.
    for (u32 i = offset; i + 1 < limit; ++i)
        if (hwPhysRead8(table + i) == 0 && hwPhysRead8(table + i + 1) == 0) return i + 2;
    return 0;
}

bool containsNoCase(const char* text, const char* word) {
    u32 n = static_cast<u32>(strlen(word));
    for (const char* p = text; *p != 0; ++p) {
        // Setting bit 0x20 folds ASCII upper and lower case together. The NUL test keeps the
        // comparison from running past the end of text.
        u32 i = 0;
        while (i < n && p[i] != 0 && (p[i] | 0x20) == (word[i] | 0x20)) ++i;
        if (i == n) return true;
    }
    return false;
}

// Copies string number (1-based) of the structure at offset; 0 when recorded
// or deliberately left out, else an error code.
u32 copyString(u64 table, u32 formattedEnd, u32 setEnd, u8 number, char** out) {
    if (number == 0) return 0;
    u32 at = formattedEnd;
    // Steps over number - 1 strings. With "ACME" at 27 and "Box" at 32, number 2 stops at 32,
    // while number 3 lands on the closing NUL at 36 and counts as absent.
    for (u8 n = 1; n < number && at < setEnd; ++n) {
        while (at < setEnd && hwPhysRead8(table + at) != 0) ++at;
        ++at;
    }
    if (at >= setEnd || hwPhysRead8(table + at) == 0) return 0;
    u32 length = 0;
    while (at + length < setEnd && hwPhysRead8(table + at + length) != 0) ++length;
    // Up to 255 characters fit with the NUL. A longer string is left out, not truncated, so *out
    // stays as it was and the caller sees it as missing.
    if (length + 1 > kSmbiosMaxString) return 0;
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy == nullptr) return errSet(kErrNotEnoughMemory, kLocNoMemory, length + 1);
    hwPhysRead(table + at, copy, length);
    copy[length] = 0;
    *out = copy;
    return 0;
}

}  // namespace

u32 smbiosCheckEntryPoint(u64 candidate) {
    SmbiosEntryPoint ep;
    hwPhysRead(candidate, &ep, sizeof(ep));
    u32 version = static_cast<u32>(ep.major) << 8 | ep.minor;
    // Versions below 2.0 are turned down.
    if (version <= 0x1FF) return errSet(kErrSmbios, kLocVersion, ep.major, ep.minor, ep.length);
    u32 length = ep.length;
    // A 2.1 entry point may give its length as 0x1E although the structure has 31 bytes; without
    // this the size test below would reject it.
    if (length == 0x1E && version == 0x201) length = 0x1F;
    // The length is the firmware's: a checksum over nothing proves nothing.
    if (length < sizeof(SmbiosEntryPoint)) return errSet(kErrSmbios, kLocChecksum, version, length);
    u8 sum = checksum8(candidate, length);
    if (sum != 0) return errSet(kErrSmbios, kLocChecksum, version, length, sum);
    return 0;
}

u64 efiFindSmbiosIn(u64 systemTable) {
    if (systemTable == 0) return 0;
    u64 count = hwPhysRead64(systemTable + kEfiSystemTableConfigCount);
    u64 address = hwPhysRead64(systemTable + kEfiSystemTableConfigTable);
    if (address == 0 || count == 0) return 0;
    // Capping the count first also keeps the product in the next test small, so that test can tell
    // whether the array would run past the 64-bit address space.
    if (count > kEfiMaxConfigEntries) count = kEfiMaxConfigEntries;
    if (address > ~0ull - count * kEfiConfigEntrySize) return 0;
    u64 best = 0;
    u16 bestVersion = 0;
    for (u64 i = 0; i < count; ++i) {
        u64 entry = address + i * kEfiConfigEntrySize;
        u8 guid[16];
        hwPhysRead(entry, guid, sizeof(guid));
        if (memcmp(guid, kSmbiosTableGuid, sizeof(guid)) != 0) continue;
        // The table pointer follows the 16-byte GUID; only its low 32 bits are kept.
        u64 table = hwPhysRead64(entry + 16) & 0xFFFFFFFFull;
        if (table == 0 || hwPhysRead32(table) != kSmbiosAnchor) continue;
        u16 version = versionOf(table);
        // The highest version wins, and the earlier entry wins a tie. Testing best lets the first
        // match in whatever its version.
        if (best == 0 || version > bestVersion) {
            best = table;
            bestVersion = version;
        }
    }
    return best;
}

u64 efiFindSmbios() { return efiFindSmbiosIn(bootInfoEfiSystemTable()); }

// Searches once and then repeats the answer, even when it is 0, until smbiosReset clears it.
u64 smbiosFind() {
    if (!searched) {
        searched = true;
        entryPoint = efiFindSmbios();
        if (entryPoint == 0) entryPoint = biosSearchSignature(kSmbiosAnchor, smbiosCheckEntryPoint);
    }
    return entryPoint;
}

u32 smbiosTableLength(u64 table, u32 limit) {
    u32 offset = 0;
    // The subtraction cannot wrap, because stringSetEnd returns no offset beyond limit.
    while (limit - offset >= sizeof(SmbiosStructureHeader)) {
        u8 type = hwPhysRead8(table + offset);
        u8 length = hwPhysRead8(table + offset + 1);
        // A formatted part shorter than its own header would walk in place.
        if (length < sizeof(SmbiosStructureHeader) || length > limit - offset) return 0;
        u32 end = stringSetEnd(table, offset + length, limit);
        if (end == 0) return 0;
        if (type == kSmbiosTypeEnd) return end;
        offset = end;
    }
    return 0;
}

u32 smbiosSystemInfo() {
    u64 ep = smbiosFind();
    if (ep == 0) return errSet(kErrSmbios, kLocNoEntry);
    SmbiosEntryPoint e;
    hwPhysRead(ep, &e, sizeof(e));
    if (e.anchor != kSmbiosAnchor || e.tableLength == 0 || e.tableAddress == 0 || e.structureCount == 0)
        return errSet(kErrSmbios, kLocBadEntry, e.anchor, e.tableLength, e.tableAddress, e.structureCount);
    u64 table = e.tableAddress;
    u32 limit = e.tableLength;
    // The sum is made in 64 bits, so it cannot wrap; a table ending exactly at 4 GB is accepted.
    if (table + limit > k4GiB) return errSet(kErrSmbios, kLocBadTable, e.tableAddress, limit);
    // A size of 0 does not stop the search below, which needs no end structure.
    tableSize = smbiosTableLength(table, limit);

    u32 offset = 0;
    bool found = false;
    u32 formattedEnd = 0, setEnd = 0;
    // Bounded by both the structure count and the bytes left, whichever runs out first.
    for (u32 n = 0; n < e.structureCount && limit - offset >= sizeof(SmbiosStructureHeader); ++n) {
        u8 type = hwPhysRead8(table + offset);
        u8 length = hwPhysRead8(table + offset + 1);
        if (length < sizeof(SmbiosStructureHeader) || length > limit - offset) break;
        u32 end = stringSetEnd(table, offset + length, limit);
        if (end == 0) break;
        // The length test ensures that both string-number bytes, at offsets 4 and 5, belong to the
        // formatted part.
        if (type == kSmbiosTypeSystem && length > kSmbiosSystemProduct) {
            found = true;
            formattedEnd = offset + length;
            setEnd = end;
            break;
        }
        offset = end;
    }
    if (!found) return errSet(kErrSmbios, kLocNoSystem, e.structureCount);
    u8 mNumber = hwPhysRead8(table + offset + kSmbiosSystemManufacturer);
    u8 pNumber = hwPhysRead8(table + offset + kSmbiosSystemProduct);
    u32 result = copyString(table, formattedEnd, setEnd, mNumber, &manufacturer);
    if (result == 0) result = copyString(table, formattedEnd, setEnd, pNumber, &productName);
    if (result != 0) return result;
    // Both strings are needed for success and for the maker test. If one is missing, the error's
    // last two values show which, and the other stays recorded.
    if (manufacturer != nullptr && productName != nullptr) {
        logPrintNoScreen("System Information:\n    Manufacturer: \"%s\"\n    Product Name: \"%s\"\n", manufacturer,
                         productName);
        makerMatch = containsNoCase(manufacturer, "SIEMENS");
        return 0;
    }
    return errSet(kErrSmbios, kLocStrings, static_cast<u32>(e.major) << 8 | e.minor, manufacturer == nullptr ? 1u : 0u,
                  productName == nullptr ? 1u : 0u);
}

namespace {

// Free memory first; otherwise carved out of the firmware range holding it.
void reserveFirmwareRange(u64 base, u64 length) {
    u64 got = 0, size = 0;
    if (memReserveLargestInWindow(base, base + length, 0, kSmbiosRangeType, &got, &size) == 0) return;
    memReserveWindow(base, base + length, kSmbiosRangeType, kMemAccessForNoOs, &size);
}

}  // namespace

// Entry point and table are reserved separately, as the table may lie elsewhere. The length comes
// from the entry point, not from tableSize, which is still 0 if smbiosSystemInfo has not run.
void smbiosReserve() {
    u64 ep = smbiosFind();
    if (ep == 0 || hwPhysRead32(ep) != kSmbiosAnchor) return;
    reserveFirmwareRange(ep, sizeof(SmbiosEntryPoint));
    u64 table = hwPhysRead32(ep + offsetof(SmbiosEntryPoint, tableAddress));
    u64 length = hwPhysRead16(ep + offsetof(SmbiosEntryPoint, tableLength));
    if (table != 0 && length != 0) reserveFirmwareRange(table, length);
}

// 0 also when the walk met a malformed structure or no end structure.
u32 smbiosTableSize() { return tableSize; }
// The pointer stays owned by this module and is invalid after smbiosReset.
const char* smbiosManufacturer() { return manufacturer; }
const char* smbiosProductName() { return productName; }
bool smbiosIsMakerMatch() { return makerMatch; }
void smbiosStub() {}

// Returns the module to its initial state, so the next smbiosFind searches again.
void smbiosReset() {
    free(manufacturer);
    free(productName);
    manufacturer = productName = nullptr;
    entryPoint = 0;
    searched = false;
    tableSize = 0;
    makerMatch = false;
}
