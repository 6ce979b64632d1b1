// The ACPI start: root pointer copy, power-management ports, SCI, and the
// three MADT lists; and the FADT's actions. The MADT walk stays inside the
// table's Length and inside each entry's own length.
#include "firmware/acpi_madt.h"

#include "config/bootinfo.h"
#include "config/registry.h"
#include "firmware/checksum.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/stop.h"

namespace {

// Each code marks one failing step of the start. It goes to errSet beside the error number,
// because several steps share kErrAcpiStart or kErrNotEnoughMemory and the number alone would not
// tell them apart.
constexpr u32 kLocStartedTwice = 0x0302A001;
constexpr u32 kLocNoRsdp = 0x0302A002;
constexpr u32 kLocRsdpCopy = 0x0302A003;
constexpr u32 kLocRegistry = 0x0302A004;
constexpr u32 kLocNoCopy = 0x0302A005;
constexpr u32 kLocNoMadt = 0x0302A006;
constexpr u32 kLocCpuList = 0x0302A007;
constexpr u32 kLocIoApicList = 0x0302A008;
constexpr u32 kLocDuplicateIoApic = 0x0302A009;
constexpr u32 kLocOverrideList = 0x0302A00A;
constexpr u32 kLocIoApicCount = 0x0302A00B;

// Set on entry to acpiInit and cleared only by acpiResetState, so a start that failed half way
// also blocks a second one until the reset.
u8 started;
u8 sciIrq = kAcpiNoSci;
AcpiRsdp* rsdpHeapCopy;
u32 madtTable;
// APIC ids of the enabled processors, ascending, cpuCount of them; null while the count is 0.
// Owned here and freed by acpiResetState.
u8* cpuList;
u32 cpuCount;
IoApicList* ioApicList;
MadtOverrideRecord* overrideList;
u32 overrideCount;
// 0 means that no usable reset register was found, and acpiResetSystem then does nothing.
u16 resetPort;
u8 resetValue;
const AcpiInitHooks* initHooks;

// ---- FADT ----

// The FADT's fields, zero beyond its Length; false without FADT.
bool readFadt(AcpiFadt* fadt) {
    u32 table = acpiFindFadt();
    if (table == 0) return false;
    acpiTableCopy(table, fadt, sizeof(*fadt));
    return true;
}

// The port to publish for the PM1a event block, or 0 when it cannot be used. The block holds a
// status and an enable register of two bytes each, hence the minimum length of 4. Port 0x600 with
// length 4 is returned as it is; 0x602 fails the alignment test and gives 0.
u32 pm1aEventBlockKey(const AcpiFadt& fadt) {
    u32 port = fadt.pm1aEvtBlk;
    if (port < 1 || port > 0xFFFE || fadt.pm1EvtLen < 4 || port % 4 != 0) return 0;
    return port;
}

// A failed write is fatal: the error is recorded first, so that the reason is in place when the
// CPU stops.
void writeKeyOrStop(const char* key, u32 value) {
    if (regWriteDword("/SYSTEM", key, value) != -1) return;
    errSet(kErrRegistryWrite, kLocRegistry, 0, 0, 0, 0, ERR_RETURN_ADDRESS());
    sysStopCpu();
}

// Zero to the enable half of a GPE block: ports port + len/2 to port + len - 1,
// all of which must be ports.
void clearGpeEnables(u32 block, u8 length) {
    // The lower half of the block holds the status bits and is left alone. Block 0x1028 with
    // length 8 has half 4, so ports 0x102C to 0x102F are zeroed. A length of 0 or 1 gives half 0
    // and writes nothing.
    u32 port = block & 0xFFFF;
    u32 half = length / 2u;
    if (port < 1 || port > 0xFFFE || half == 0 || port + length > kPortSpaceEnd) return;
    for (u32 p = port + half; p < port + length; ++p) hwOut8(static_cast<u16>(p), 0);
}

// ---- MADT walk ----

struct MadtCursor {
    u32 table;
    u32 length;
    u32 offset;  // of the next entry
};

// The next entry that lies wholly inside the table; false at the end. A
// length below the entry header ends the walk as a length of 0 does.
bool madtNext(MadtCursor* cursor, AcpiMadtEntryHeader* entry, u32* at) {
    // The first comparison must come before the subtraction, which is unsigned and would wrap for
    // an offset beyond the length.
    if (cursor->offset > cursor->length || cursor->length - cursor->offset < sizeof(AcpiMadtEntryHeader)) return false;
    hwPhysRead(static_cast<u64>(cursor->table) + cursor->offset, entry, sizeof(*entry));
    // With a table length of 60 and an entry at 52, 8 bytes remain, so an entry claiming 12 ends
    // the walk. Refusing lengths below the header also guarantees that the offset grows with each
    // entry and the walk terminates.
    if (entry->length < sizeof(AcpiMadtEntryHeader) || entry->length > cursor->length - cursor->offset) return false;
    *at = cursor->table + cursor->offset;
    cursor->offset += entry->length;
    return true;
}

// Every pass over the table takes a fresh cursor from here; madtTable must already be set.
MadtCursor madtStart() { return MadtCursor{madtTable, acpiTableLength(madtTable), kMadtEntriesOffset}; }

// An entry of type T, when its length covers T; shorter ones are passed over.
template <typename T>
bool madtRead(const AcpiMadtEntryHeader& entry, u32 at, T* out) {
    if (entry.length < sizeof(T)) return false;
    hwPhysRead(at, out, sizeof(T));
    return true;
}

// The tests run in this order because cpu is filled only by madtRead: the flags mean something
// only once type and length have passed. On false, cpu must not be used.
bool enabledProcessor(const AcpiMadtEntryHeader& entry, u32 at, AcpiMadtLocalApic* cpu) {
    return entry.type == kMadtTypeLocalApic && madtRead(entry, at, cpu) && (cpu->flags & kMadtLocalApicEnabled) != 0;
}

// An I/O APIC entry of either type, as {id, GSI base, address}, when the
// lists can hold it: GSI base up to 255, registers below 4 GB.
bool ioApicEntry(const AcpiMadtEntryHeader& entry, u32 at, u8 type, IoApicListRecord* record) {
    // The caller names the type it wants, so that buildIoApicList can take the two kinds in
    // separate passes. The record may be partly filled when the result is false.
    if (entry.type != type) return false;
    u64 address = 0;
    u32 gsiBase = 0;
    if (type == kMadtTypeIoApic) {
        AcpiMadtIoApic e{};
        if (!madtRead(entry, at, &e)) return false;
        *record = IoApicListRecord{0, 0, 0, e.id, 0};
        address = e.address;
        gsiBase = e.gsiBase;
    } else {
        AcpiMadtIoSapic e{};
        if (!madtRead(entry, at, &e)) return false;
        *record = IoApicListRecord{0, 0, 0, e.id, 0};
        address = e.address;
        gsiBase = e.gsiBase;
    }
    // The range check comes before the casts below, which would otherwise cut a GSI base of 256
    // down to 0 or drop the upper half of a 64-bit address.
    if (gsiBase > kMadtGsiLimit || (address >> 32) != 0) return false;
    record->gsiBase = static_cast<u8>(gsiBase);
    record->address = static_cast<u32>(address);
    return true;
}

// The GSI limit matters because buildOverrideList stores the GSI in a single byte.
bool overrideEntry(const AcpiMadtEntryHeader& entry, u32 at, AcpiMadtOverride* o) {
    return entry.type == kMadtTypeOverride && madtRead(entry, at, o) && o->gsi <= kMadtGsiLimit;
}

struct MadtCounts {
    u32 cpus;
    u32 ioApics;
    u32 overrides;
};

// The counting pass gives the sizes for the three allocations. It uses the same predicates as the
// builders, so a change to one of them affects both sides alike. I/O APIC and I/O SAPIC entries
// are added together, which makes that count an upper bound: two entries sharing an id end up as
// one record.
MadtCounts countEntries() {
    MadtCounts counts{0, 0, 0};
    MadtCursor cursor = madtStart();
    AcpiMadtEntryHeader entry{};
    u32 at = 0;
    while (madtNext(&cursor, &entry, &at)) {
        AcpiMadtLocalApic cpu{};
        IoApicListRecord record{};
        AcpiMadtOverride o{};
        if (enabledProcessor(entry, at, &cpu)) ++counts.cpus;
        if (ioApicEntry(entry, at, kMadtTypeIoApic, &record) || ioApicEntry(entry, at, kMadtTypeIoSapic, &record))
            ++counts.ioApics;
        if (overrideEntry(entry, at, &o)) ++counts.overrides;
    }
    return counts;
}

// Passes 1 to count - 1 over adjacent pairs, swapping only a greater first.
template <typename T, typename Key>
void bubbleSort(T* items, u32 count, Key key) {
    // Each pass carries the greatest remaining key to the end: 4, 2, 0 becomes 2, 0, 4 and then 0,
    // 2, 4. Equal keys keep their order, and a count of 0 or 1 runs no pass.
    for (u32 pass = 1; pass < count; ++pass) {
        for (u32 i = 0; i + 1 < count; ++i) {
            if (key(items[i]) > key(items[i + 1])) {
                T t = items[i];
                items[i] = items[i + 1];
                items[i + 1] = t;
            }
        }
    }
}

// Without an enabled processor this succeeds and leaves the list null. The fill loop is bounded by
// count as well as by the table, so it cannot run past the allocation.
u32 buildCpuList(u32 count) {
    if (count == 0) return 0;
    cpuList = static_cast<u8*>(malloc(count));
    if (cpuList == nullptr) return errSet(kErrNotEnoughMemory, kLocCpuList, count, 0, 0, 0, ERR_RETURN_ADDRESS());
    MadtCursor cursor = madtStart();
    AcpiMadtEntryHeader entry{};
    u32 at = 0;
    while (madtNext(&cursor, &entry, &at) && cpuCount < count) {
        AcpiMadtLocalApic cpu{};
        if (enabledProcessor(entry, at, &cpu)) cpuList[cpuCount++] = cpu.apicId;
    }
    bubbleSort(cpuList, cpuCount, [](u8 id) { return id; });
    return 0;
}

// Index of the record with this id, or -1. The list must already be allocated; only the records
// filled so far are searched.
s32 findIoApicRecord(u8 id) {
    for (u32 i = 0; i < ioApicList->count; ++i)
        if (ioApicList->records[i].id == id) return static_cast<s32>(i);
    return -1;
}

// Fills the list in two passes, I/O APIC entries first and I/O SAPIC entries second, so that the
// replacement does not depend on the order of the entries in the table.
u32 buildIoApicList(u32 count) {
    if (count == 0) return 0;
    // The record count is a byte.
    if (count > 255) return errSet(kErrAcpiStart, kLocIoApicCount, count, 0, 0, 0, ERR_RETURN_ADDRESS());
    u32 bytes = static_cast<u32>(sizeof(IoApicList) + count * sizeof(IoApicListRecord));
    ioApicList = static_cast<IoApicList*>(calloc(1, bytes));
    if (ioApicList == nullptr) return errSet(kErrNotEnoughMemory, kLocIoApicList, bytes, 0, 0, 0, ERR_RETURN_ADDRESS());

    MadtCursor cursor = madtStart();
    AcpiMadtEntryHeader entry{};
    u32 at = 0;
    while (madtNext(&cursor, &entry, &at)) {
        IoApicListRecord record{};
        if (!ioApicEntry(entry, at, kMadtTypeIoApic, &record) || ioApicList->count >= count) continue;
        s32 existing = findIoApicRecord(record.id);
        // Two I/O APIC entries with the same id make the whole start fail. The partly filled list
        // stays allocated until acpiResetState frees it.
        if (existing >= 0)
            return errSet(kErrAcpiStart, kLocDuplicateIoApic, count, static_cast<u32>(existing), record.id, 0,
                          ERR_RETURN_ADDRESS());
        ioApicList->records[ioApicList->count++] = record;
    }
    // An I/O SAPIC entry describes the I/O APIC of the same id anew: it
    // replaces that record, so that every id stays listed once.
    cursor = madtStart();
    while (madtNext(&cursor, &entry, &at)) {
        IoApicListRecord record{};
        if (!ioApicEntry(entry, at, kMadtTypeIoSapic, &record)) continue;
        s32 existing = findIoApicRecord(record.id);
        // The whole record is replaced, GSI base and address included. If several I/O SAPIC
        // entries share an id, the last one in the table stays.
        if (existing >= 0) ioApicList->records[existing] = record;
        else if (ioApicList->count < count) ioApicList->records[ioApicList->count++] = record;
    }
    // Sorting has to wait for the second pass, since a replacement can change a record's GSI base.
    bubbleSort(ioApicList->records, ioApicList->count, [](const IoApicListRecord& r) { return r.gsiBase; });
    return 0;
}

// The records keep the table's order, which decides the outcome in acpiMadtFindOverride when two
// of them name the same GSI.
u32 buildOverrideList(u32 count) {
    if (count == 0) return 0;
    u32 bytes = count * static_cast<u32>(sizeof(MadtOverrideRecord));
    overrideList = static_cast<MadtOverrideRecord*>(calloc(count, sizeof(MadtOverrideRecord)));
    if (overrideList == nullptr)
        return errSet(kErrNotEnoughMemory, kLocOverrideList, bytes, 0, 0, 0, ERR_RETURN_ADDRESS());
    MadtCursor cursor = madtStart();
    AcpiMadtEntryHeader entry{};
    u32 at = 0;
    while (madtNext(&cursor, &entry, &at) && overrideCount < count) {
        AcpiMadtOverride o{};
        if (!overrideEntry(entry, at, &o)) continue;
        // The flags word is split into its polarity and trigger fields. In the ACPI layout, flags
        // 0x000F hold 3 in both, meaning active low and level triggered.
        overrideList[overrideCount++] = MadtOverrideRecord{o.source, static_cast<u8>(o.gsi),
                                                           o.flags & kMadtPolarityMask,
                                                           (static_cast<u32>(o.flags) >> kMadtTriggerShift) &
                                                               kMadtTriggerMask};
    }
    return 0;
}

// ---- Root pointer ----

// Bytes the boot information holds at its RSDP copy: the tag's payload.
u32 bootInfoRsdpBytes(u32 rsdp) {
    // The tag header sits directly before the payload, and its size field counts the header too:
    // with the 8-byte Multiboot2 header, a size of 28 means a 20-byte RSDP and 44 means 36 bytes.
    u32 tagSize = hwPhysRead32(static_cast<u64>(rsdp) - sizeof(Mb2Tag) + offsetof(Mb2Tag, size));
    u32 payload = tagSize - static_cast<u32>(sizeof(Mb2Tag));
    return payload < kAcpiRsdpMaxLength ? payload : kAcpiRsdpMaxLength;
}

// The boot information's RSDP when it passes the check: a copy of the first
// 20 bytes whose Length lies beyond the tag is taken as those 20 bytes.
u32 bootInfoRsdp(u32* available) {
    u32 rsdp = bootInfoAcpiRsdp();
    if (rsdp == 0) return 0;
    *available = bootInfoRsdpBytes(rsdp);
    // The structure's own Length field can be read only if the payload reaches past it. A shorter
    // payload is checked here by signature and by the checksum over the first 20 bytes alone.
    if (*available >= offsetof(AcpiRsdp, length) + sizeof(u32)) return acpiFindRsdp(rsdp) == 0 ? rsdp : 0;
    char signature[8];
    hwPhysRead(rsdp, signature, sizeof(signature));
    bool good = memcmp(signature, kAcpiRsdpSignature, sizeof(signature)) == 0 && checksum8(rsdp, kAcpiRsdpV1Size) == 0;
    return good ? rsdp : 0;
}

void copyRsdp(u32 rsdp, u32 available) {
    // The copy always has room for the whole structure, zero beyond what the
    // firmware's revision covers, so that readers of its later fields stay
    // inside it.
    auto* copy = static_cast<AcpiRsdp*>(calloc(1, sizeof(AcpiRsdp)));
    // The failure is not returned: no copy gets registered, and acpiInit notices that through
    // acpiGetRsdpCopy.
    if (copy == nullptr) {
        errSet(kErrNotEnoughMemory, kLocRsdpCopy, static_cast<u32>(sizeof(AcpiRsdp)), 0, 0, 0, ERR_RETURN_ADDRESS());
        return;
    }
    u32 length = acpiRsdpCopyLength(rsdp);
    // The length is first cut to what the source holds, then raised to the 20 bytes every revision
    // has. A structure claiming 36 bytes in a 20-byte tag is copied as 20, and the rest stays
    // zero.
    if (length > available) length = available;
    if (length < kAcpiRsdpV1Size) length = kAcpiRsdpV1Size;
    hwPhysRead(rsdp, copy, length);
    rsdpHeapCopy = copy;
    acpiSetRsdpCopy(copy);
}

void findRootPointer() {
    u32 available = kAcpiRsdpMaxLength;
    u32 rsdp = bootInfoRsdp(&available);
    if (rsdp == 0) {
        // bootInfoRsdp may have lowered the bound for a copy it then rejected; that bound must not
        // shorten the RSDP found by the search.
        available = kAcpiRsdpMaxLength;
        rsdp = acpiSearchRsdp();
    }
    if (rsdp == 0) {
        // A signature error already recorded is kept, so that its details are not overwritten.
        if (errGetLast() != kErrAcpiSignature)
            errSet(kErrAcpiSignature, kLocNoRsdp, 'R', 'S', 'D', ' ', ERR_RETURN_ADDRESS());
        return;
    }
    copyRsdp(rsdp, available);
}

}  // namespace

// Only the pointer is kept, so the structure must outlive its use. Set it before acpiInit;
// acpiResetState leaves it in place.
void acpiSetInitHooks(const AcpiInitHooks* hooks) { initHooks = hooks; }

u32 acpiInit() {
    if (started != 0) return errSet(kErrAcpiStart, kLocStartedTwice, 0, 0, 0, 0, ERR_RETURN_ADDRESS());
    started = 1;

    u32 useAcpi = 1;
    regReadDword("/IRQ", "use_ACPI", &useAcpi);
    if (useAcpi == 0) {
        logPrint(3, "No use of ACPI because it is switched off in config file.\n");
        logPauseIfShown(3);
    } else {
        findRootPointer();
    }

    AcpiFadt fadt{};
    bool haveFadt = readFadt(&fadt);
    // Both keys are written before the checks that can fail the start, with 0 when there is no
    // FADT, so they hold a defined value even if acpiInit returns an error below.
    writeKeyOrStop("_pm1aEvtBlk", haveFadt ? pm1aEventBlockKey(fadt) : 0);
    writeKeyOrStop("_pmTimerBlk", haveFadt ? fadt.pmTmrBlk : 0);

    if (acpiGetRsdpCopy() == nullptr) return errSet(kErrAcpiStart, kLocNoCopy, 0, 0, 0, 0, ERR_RETURN_ADDRESS());
    // An interrupt number above 255 does not fit the byte, and sciIrq then stays kAcpiNoSci.
    if (haveFadt && fadt.sciInt <= 255) sciIrq = static_cast<u8>(fadt.sciInt);

    acpiFindHpet();
    if (initHooks != nullptr && initHooks->iommuDetect != nullptr) initHooks->iommuDetect();

    madtTable = acpiFindTable("APIC");
    // Entries begin at 44: a shorter MADT lists nothing and is refused.
    u32 madtLength = acpiTableLength(madtTable);
    if (madtTable == 0 || madtLength < kMadtEntriesOffset) {
        madtTable = 0;
        return errSet(kErrAcpiStart, kLocNoMadt, madtLength, 0, 0, 0, ERR_RETURN_ADDRESS());
    }

    MadtCounts counts = countEntries();
    // Each list is built only if the one before succeeded. Lists already built are not freed on
    // failure; acpiResetState does that.
    u32 error = buildCpuList(counts.cpus);
    if (error == 0) error = buildIoApicList(counts.ioApics);
    if (error == 0) error = buildOverrideList(counts.overrides);
    if (error != 0) return errGetLast();

    acpiFadtResetRegister();
    errClear();
    return 0;
}

u8 acpiGetSciIrq() { return sciIrq; }

u32 acpiMadtCpuCount() { return cpuCount; }

// Positions follow ascending APIC id, not the order of the MADT.
u8 acpiMadtApicIdAt(u32 position) { return position < cpuCount ? cpuList[position] : kAcpiNoApicId; }

IoApicList* acpiMadtIoApicList() { return ioApicList; }

// The first record whose GSI matches decides. The lookup is by GSI, not by source interrupt: an
// override of source 0 to GSI 2 is found under 2. A polarity or trigger with neither of the tested
// values leaves its output untouched, so the caller must preset both with the defaults.
bool acpiMadtFindOverride(u32 gsi, bool* activeLow, bool* level) {
    for (u32 i = 0; i < overrideCount; ++i) {
        const MadtOverrideRecord& o = overrideList[i];
        if (o.gsi != gsi) continue;
        if (o.polarity == kMadtPolarityActiveLow) *activeLow = true;
        if (o.polarity == kMadtPolarityActiveHigh) *activeLow = false;
        if (o.trigger == kMadtTriggerLevel) *level = true;
        if (o.trigger == kMadtTriggerEdge) *level = false;
        return true;
    }
    return false;
}

u32 acpiMadtOverrideCount() { return overrideCount; }

// Null when no override was listed; read it together with acpiMadtOverrideCount.
const MadtOverrideRecord* acpiMadtOverrides() { return overrideList; }

u16 acpiFadtIapcBootFlags() {
    AcpiFadt fadt{};
    if (!readFadt(&fadt) || fadt.header.revision < kFadtRevisionBootFlags) return 0;
    return fadt.iapcBootArch;
}

void acpiDisableButtonEvents() {
    AcpiFadt fadt{};
    if (!readFadt(&fadt)) return;
    // Held in 64 bits so that adding the length to a large 32-bit address cannot wrap and pass the
    // port-space check.
    u64 port = fadt.pm1aEvtBlk;
    if (port == 0 && fadt.xPm1aEvtBlk.spaceId == kAcpiSpaceIo) port = fadt.xPm1aEvtBlk.address & 0xFFFFFFFFull;
    u32 length = fadt.pm1EvtLen;
    if (length < 4 || length % 2 != 0 || port == 0 || port % 4 != 0 || port + length > kPortSpaceEnd) return;

    // The enable register is the upper half of the block: port 0x600 with length 4 puts it at
    // 0x602. The other enable bits are written back unchanged.
    u16 enable = static_cast<u16>(port + length / 2);
    u16 value = hwIn16(enable);
    if ((value & (kPm1EnablePowerButton | kPm1EnableSleepButton)) == 0) return;
    hwOut16(enable, static_cast<u16>(value & ~(kPm1EnablePowerButton | kPm1EnableSleepButton)));
}

void acpiSetMode(bool enable) {
    AcpiFadt fadt{};
    // An SMI command port of 0 means there is no mode switch to request, so neither direction does
    // anything.
    if (!readFadt(&fadt) || fadt.smiCmd == 0 || fadt.smiCmd > 0xFFFF) return;
    u16 smi = static_cast<u16>(fadt.smiCmd);
    if (!enable) {
        hwOut8(smi, fadt.acpiDisable);
        return;
    }
    hwOut8(smi, fadt.acpiEnable);
    // No GPE may fire before its owner has set it up.
    clearGpeEnables(fadt.gpe0Blk, fadt.gpe0BlkLen);
    clearGpeEnables(fadt.gpe1Blk, fadt.gpe1BlkLen);
}

void acpiModeEnable() { acpiSetMode(true); }

void acpiModeDisable() { acpiSetMode(false); }

void acpiFadtResetRegister() {
    AcpiFadt fadt{};
    if (!readFadt(&fadt) || fadt.header.revision < kFadtRevisionBootFlags) return;
    if ((fadt.flags & kFadtFlagResetRegSupported) == 0 || fadt.resetReg.spaceId != kAcpiSpaceIo) return;
    // An I/O address beyond the port space names no port.
    if (fadt.resetReg.address == 0 || fadt.resetReg.address >= kPortSpaceEnd) return;
    resetPort = static_cast<u16>(fadt.resetReg.address);
    resetValue = fadt.resetValue;
}

void acpiResetSystem() {
    if (resetPort != 0) hwOut8(resetPort, resetValue);
}

// Also fits a start that failed part way, since free accepts null. Pointers and counts are cleared
// together because the lookups rely on the counts alone before they touch a list.
void acpiResetState() {
    started = 0;
    sciIrq = kAcpiNoSci;
    free(rsdpHeapCopy);
    rsdpHeapCopy = nullptr;
    madtTable = 0;
    free(cpuList);
    cpuList = nullptr;
    cpuCount = 0;
    free(ioApicList);
    ioApicList = nullptr;
    free(overrideList);
    overrideList = nullptr;
    overrideCount = 0;
    resetPort = 0;
    resetValue = 0;
    acpiTablesReset();
}
