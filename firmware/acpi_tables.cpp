// ACPI table discovery: everything here reads firmware memory through the
// hardware seam after acpiMapFirmware has accepted the range, and bounds every
// walk by the Length of the table it walks.
#include "firmware/acpi_tables.h"

#include "config/bootinfo.h"
#include "firmware/checksum.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/units.h"
#include "memory/paging.h"

namespace {

constexpr u32 kLocFindRsdpSignature = 0x0301A001;
constexpr u32 kLocFindRsdpChecksum = 0x0301A002;
constexpr u32 kLocSearchRsdp = 0x0301A003;
constexpr u32 kLocRootTable = 0x0301A004;
constexpr u32 kLocListedTable = 0x0301A005;
constexpr u32 kLocNotListed = 0x0301A006;
constexpr u32 kLocMapTable = 0x0301A007;

constexpr u32 kRsdtEntrySize = 4;
constexpr u32 kXsdtEntrySize = 8;

const AcpiRsdp* rsdpCopy;

struct FinderCache {
    const char* signature;
    u32 table;
};

FinderCache cacheIvrs{"IVRS", 0};
FinderCache cacheDmar{"DMAR", 0};
FinderCache cacheMcfg{"MCFG", 0};
FinderCache cacheVfct{"VFCT", 0};
FinderCache cacheTpm2{"TPM2", 0};
FinderCache cacheSlic{"SLIC", 0};
FinderCache cacheSrat{"SRAT", 0};
FinderCache cacheHpet{"HPET", 0};
FinderCache cacheFadt{"FACP", 0};
FinderCache* const kCaches[] = {&cacheIvrs, &cacheDmar, &cacheMcfg, &cacheVfct, &cacheTpm2,
                                &cacheSlic, &cacheSrat, &cacheHpet, &cacheFadt};

u32 signatureWord(const char* signature) {
    return static_cast<u32>(static_cast<u8>(signature[0])) | static_cast<u32>(static_cast<u8>(signature[1])) << 8 |
           static_cast<u32>(static_cast<u8>(signature[2])) << 16 |
           static_cast<u32>(static_cast<u8>(signature[3])) << 24;
}

u32 sig(const char* signature, u32 i) { return static_cast<u8>(signature[i]); }

u32 recordTableError(u32 code, u32 location, const char* signature, u32 returnAddress) {
    return errSet(code, location, sig(signature, 0), sig(signature, 1), sig(signature, 2), sig(signature, 3),
                  returnAddress);
}

// A table header at address that can be read at all.
bool headerReachable(u64 address) { return address != 0 && acpiMapFirmware(address, kAcpiHeaderSize); }

// The table at address, whose signature has matched: its Length must hold the
// header, stay within the cap and lie in reachable memory, and its bytes must
// sum to 0. False means error 18 for the caller to record.
bool tableSound(u32 address) {
    u32 length = hwPhysRead32(static_cast<u64>(address) + offsetof(AcpiTableHeader, length));
    if (length < kAcpiHeaderSize || length > kAcpiTableMaxLength) return false;
    if (!acpiMapFirmware(address, length)) return false;
    return checksum8(address, length) == 0;
}

// A root table: 0, or the error recorded (19 wrong signature, 18 refused).
u32 checkRootTable(u64 address, const char* rootSignature, const char* wanted, u32 returnAddress) {
    if (!headerReachable(address) || hwPhysRead32(address) != signatureWord(rootSignature))
        return recordTableError(kErrAcpiSignature, kLocRootTable, wanted, returnAddress);
    if (!tableSound(static_cast<u32>(address)))
        return recordTableError(kErrAcpiChecksum, kLocRootTable, wanted, returnAddress);
    return 0;
}

bool xsdtUsable(const AcpiRsdp* rsdp) {
    return rsdp->revision >= kAcpiRsdpXsdtRevision && rsdp->length >= kAcpiRsdpXsdtMinLength &&
           (rsdp->xsdtAddress >> 32) == 0;
}

// Entry i of a root table already checked (so its Length is sound).
u64 rootEntry(u32 root, u32 entrySize, u32 i) {
    u64 at = static_cast<u64>(root) + kAcpiHeaderSize + static_cast<u64>(i) * entrySize;
    return entrySize == kXsdtEntrySize ? hwPhysRead64(at) : hwPhysRead32(at);
}

u32 rootEntryCount(u32 root, u32 entrySize) { return (acpiTableLength(root) - kAcpiHeaderSize) / entrySize; }

// Walks a checked root table for the first entry whose table carries the
// signature. Entries whose high half is not 0 (XSDT) and null entries name
// no table and are passed over. Result: the table, or 0 with *error set to
// 20 (no entry) or 18 (the entry's table is refused).
u32 walkRootTable(u32 root, u32 entrySize, const char* signature, u32* error) {
    u32 wanted = signatureWord(signature);
    u32 count = rootEntryCount(root, entrySize);
    for (u32 i = 0; i < count; ++i) {
        u64 entry = rootEntry(root, entrySize, i);
        if ((entry >> 32) != 0 || !headerReachable(entry)) continue;
        if (hwPhysRead32(entry) != wanted) continue;
        u32 table = static_cast<u32>(entry);
        if (!tableSound(table)) {
            *error = kErrAcpiChecksum;
            return 0;
        }
        return table;
    }
    *error = kErrAcpiNotListed;
    return 0;
}

u32 findCached(FinderCache* cache) {
    if (cache->table == 0) cache->table = acpiFindTable(cache->signature);
    return cache->table;
}

u64 clampToFirstMegabyte(u64 end) { return end < kBiosFirstMegabyte ? end : kBiosFirstMegabyte; }

// One BIOS area: 16-byte places whose check bytes lie inside [start, end).
u32 searchArea(u64 start, u64 end) {
    start = (start + 15) & ~15ull;
    for (u64 at = start; at + kAcpiRsdpV1Size <= end; at += 16) {
        if (hwPhysRead32(at) != kAcpiRsdpSearchWord) continue;
        if (acpiFindRsdp(static_cast<u32>(at)) == 0) return static_cast<u32>(at);
    }
    return 0;
}

u32 mapListedTable(u64 entry) {
    if ((entry >> 32) != 0 || entry == 0) return 0;
    u32 table = static_cast<u32>(entry);
    u32 length = kAcpiHeaderSize;
    if (acpiMapFirmware(table, kAcpiHeaderSize)) {
        // A Length that cannot be right maps the header only; the finders
        // refuse such a table anyway.
        u32 declared = hwPhysRead32(static_cast<u64>(table) + offsetof(AcpiTableHeader, length));
        if (declared >= kAcpiHeaderSize && declared <= kAcpiTableMaxLength) length = declared;
        // Without the hypervisor's page tables every address is its own.
        if (acpiMapFirmware(table, length) && (memGetPdpt() == nullptr || memMapIdentity(table, length))) return 0;
    }
    return errSet(kErrNotEnoughMemory, kLocMapTable, table, length, 0, 0, ERR_RETURN_ADDRESS());
}

}  // namespace

// ---- Firmware memory -------------------------------------------------------

bool acpiMapFirmware(u64 address, u32 length) {
    if (length == 0 || length > kAcpiTableMaxLength) return false;
    return address < k4GiB && length <= k4GiB - address;
}

u32 acpiTableLength(u32 table) {
    if (table == 0) return 0;
    return hwPhysRead32(static_cast<u64>(table) + offsetof(AcpiTableHeader, length));
}

namespace {
bool fieldInside(u32 table, u32 offset, u32 size) {
    u32 length = acpiTableLength(table);
    return length >= size && offset <= length - size;
}
}  // namespace

u8 acpiTableRead8(u32 table, u32 offset) {
    return fieldInside(table, offset, 1) ? hwPhysRead8(static_cast<u64>(table) + offset) : 0;
}

u16 acpiTableRead16(u32 table, u32 offset) {
    return fieldInside(table, offset, 2) ? hwPhysRead16(static_cast<u64>(table) + offset) : 0;
}

u32 acpiTableRead32(u32 table, u32 offset) {
    return fieldInside(table, offset, 4) ? hwPhysRead32(static_cast<u64>(table) + offset) : 0;
}

u64 acpiTableRead64(u32 table, u32 offset) {
    return fieldInside(table, offset, 8) ? hwPhysRead64(static_cast<u64>(table) + offset) : 0;
}

u32 acpiTableCopy(u32 table, void* out, u32 size) {
    memset(out, 0, size);
    u32 length = acpiTableLength(table);
    u32 taken = length < size ? length : size;
    if (taken != 0) hwPhysRead(table, out, taken);
    return taken;
}

// ---- Root pointer ----------------------------------------------------------

const AcpiRsdp* acpiGetRsdpCopy() { return rsdpCopy; }

void acpiSetRsdpCopy(const AcpiRsdp* copy) {
    rsdpCopy = copy;
    for (FinderCache* cache : kCaches) cache->table = 0;
}

u32 acpiFindRsdp(u32 candidate) {
    const char* word = kAcpiRsdpSignature;
    if (!acpiMapFirmware(candidate, kAcpiRsdpV1Size))
        return recordTableError(kErrAcpiSignature, kLocFindRsdpSignature, word, ERR_RETURN_ADDRESS());
    char signature[8];
    hwPhysRead(candidate, signature, sizeof(signature));
    if (memcmp(signature, kAcpiRsdpSignature, sizeof(signature)) != 0)
        return recordTableError(kErrAcpiSignature, kLocFindRsdpSignature, word, ERR_RETURN_ADDRESS());
    if (checksum8(candidate, kAcpiRsdpV1Size) != 0)
        return recordTableError(kErrAcpiChecksum, kLocFindRsdpChecksum, word, ERR_RETURN_ADDRESS());
    // A later revision's Length decides how much is copied: it must cover
    // the first 20 bytes and not exceed the structure.
    u8 revision = hwPhysRead8(static_cast<u64>(candidate) + offsetof(AcpiRsdp, revision));
    u32 length = hwPhysRead32(static_cast<u64>(candidate) + offsetof(AcpiRsdp, length));
    if (revision != 0 &&
        (length < kAcpiRsdpV1Size || length > kAcpiRsdpMaxLength || !acpiMapFirmware(candidate, length)))
        return recordTableError(kErrAcpiChecksum, kLocFindRsdpChecksum, word, ERR_RETURN_ADDRESS());
    return 0;
}

u32 acpiRsdpCopyLength(u32 address) {
    u8 revision = hwPhysRead8(static_cast<u64>(address) + offsetof(AcpiRsdp, revision));
    if (revision == 0) return kAcpiRsdpV1Size;
    return hwPhysRead32(static_cast<u64>(address) + offsetof(AcpiRsdp, length));
}

u32 acpiSearchRsdp() {
    u32 found = 0;
    u32 ebdaSegment = hwPhysRead16(kBiosEbdaSegmentWord);
    if (ebdaSegment != 0) {
        u64 start = static_cast<u64>(ebdaSegment) << 4;
        found = searchArea(start, clampToFirstMegabyte(start + kBiosSearchWindow));
    }
    if (found == 0) {
        // Multiboot gives the base memory in KB; the top can lie no higher
        // than the VGA window.
        u64 top = static_cast<u64>(bootInfoLowerMemory()) * 1024;
        if (top > kBiosBaseMemoryTop) top = kBiosBaseMemoryTop;
        if (top > kBiosSearchWindow) found = searchArea(top - kBiosSearchWindow, top);
    }
    if (found == 0) found = searchArea(kBiosRomArea, kBiosFirstMegabyte);
    if (found == 0) found = searchArea(kBiosWholeSearchStart, kBiosFirstMegabyte);
    if (found != 0) return found;
    errSet(kErrSignatureNotFound, kLocSearchRsdp, kAcpiRsdpSearchWord,
           static_cast<u32>(reinterpret_cast<uintptr_t>(&acpiFindRsdp)), 0, 0, ERR_RETURN_ADDRESS());
    return 0;
}

// ---- Lookup ----------------------------------------------------------------

u32 acpiFindTable(const char* signature) {
    const AcpiRsdp* rsdp = rsdpCopy;
    if (rsdp == nullptr) return 0;
    u32 returnAddress = ERR_RETURN_ADDRESS();

    // The RSDT first; the XSDT only when the RSDT is damaged or lacks the table.
    if (checkRootTable(rsdp->rsdtAddress, "RSDT", signature, returnAddress) == 0) {
        u32 error = 0;
        u32 table = walkRootTable(rsdp->rsdtAddress, kRsdtEntrySize, signature, &error);
        if (table != 0) {
            errClear();
            return table;
        }
        recordTableError(error, error == kErrAcpiNotListed ? kLocNotListed : kLocListedTable, signature, returnAddress);
    }

    if (!xsdtUsable(rsdp)) return 0;
    u32 xsdt = static_cast<u32>(rsdp->xsdtAddress);
    if (checkRootTable(xsdt, "XSDT", signature, returnAddress) != 0) return 0;
    u32 error = 0;
    u32 table = walkRootTable(xsdt, kXsdtEntrySize, signature, &error);
    if (table == 0) {
        recordTableError(error, error == kErrAcpiNotListed ? kLocNotListed : kLocListedTable, signature, returnAddress);
        return 0;
    }
    errClear();
    return table;
}

u32 acpiFindIvrs() { return findCached(&cacheIvrs); }
u32 acpiFindDmar() { return findCached(&cacheDmar); }
u32 acpiFindMcfg() { return findCached(&cacheMcfg); }
u32 acpiFindVfct() { return findCached(&cacheVfct); }
u32 acpiFindTpm2() { return findCached(&cacheTpm2); }
u32 acpiFindSlic() { return findCached(&cacheSlic); }
u32 acpiFindSrat() { return findCached(&cacheSrat); }
u32 acpiFindHpet() { return findCached(&cacheHpet); }
u32 acpiFindFadt() { return findCached(&cacheFadt); }

u64 acpiMcfgBase() {
    u32 mcfg = acpiFindMcfg();
    if (mcfg == 0 || acpiTableLength(mcfg) != sizeof(AcpiMcfgTable)) return 0;
    return acpiTableRead64(mcfg, offsetof(AcpiMcfgTable, first) + offsetof(AcpiMcfgAllocation, base));
}

u8 acpiMcfgEndBus() {
    u32 mcfg = acpiFindMcfg();
    if (mcfg == 0 || acpiTableLength(mcfg) != sizeof(AcpiMcfgTable)) return 0;
    return acpiTableRead8(mcfg, offsetof(AcpiMcfgTable, first) + offsetof(AcpiMcfgAllocation, endBus));
}

u32 acpiHpetBase() {
    u32 hpet = acpiFindHpet();
    if (hpet == 0) return 0;
    // The low half alone would name another place when the block lies above
    // 4 GB; a table too short for the address gives none.
    u64 base = acpiTableRead64(hpet, offsetof(AcpiHpetTable, base) + offsetof(AcpiGenericAddress, address));
    if ((base >> 32) != 0) return 0;
    return static_cast<u32>(base);
}

u32 acpiParseRootTables() {
    const AcpiRsdp* rsdp = rsdpCopy;
    if (rsdp == nullptr) return 0;
    bool extended = xsdtUsable(rsdp);
    u32 root = extended ? static_cast<u32>(rsdp->xsdtAddress) : rsdp->rsdtAddress;
    const char* rootSignature = extended ? "XSDT" : "RSDT";
    u32 error = checkRootTable(root, rootSignature, rootSignature, ERR_RETURN_ADDRESS());
    if (error != 0) return error;

    u32 entrySize = extended ? kXsdtEntrySize : kRsdtEntrySize;
    u32 count = rootEntryCount(root, entrySize);
    for (u32 i = 0; i < count; ++i) mapListedTable(rootEntry(root, entrySize, i));
    return 0;
}

void acpiTablesReset() { acpiSetRsdpCopy(nullptr); }
