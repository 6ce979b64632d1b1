/*
 * Finds and copies the firmware's MP configuration table, and composes a new one for a guest. The
 * search caches the floating pointer, and the load keeps a heap copy plus a bus type per bus id,
 * which the ISA filters consult later. Readers go through one bounded walk over the entries, and
 * additions go through one append that keeps length, count and checksum in step. A guest table is
 * composed in a scratch buffer, written to guest memory behind its floating pointer, and only then
 * announced in the registry.
 */
#include "firmware/mp_tables.h"

#include "config/registry.h"
#include "firmware/bios_areas.h"
#include "firmware/checksum.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/units.h"

namespace {

constexpr u32 kLocNoTable = 0x0306A001;
constexpr u32 kLocChecksum = 0x0306A002;
constexpr u32 kLocLoad = 0x0306A003;
constexpr u32 kLocNoMemory = 0x0306A004;
constexpr u32 kLocBuses = 0x0306A005;
constexpr u32 kLocFull = 0x0306A006;
constexpr u32 kLocArea = 0x0306A007;
constexpr u32 kLocRegistry = 0x0306A008;
constexpr u32 kLocMalformed = 0x0306A009;

constexpr u32 kHeaderSize = sizeof(MpTableHeader);

// Holds a search result only while searched is true; 0 then means that none was found.
u64 floatingPointer = 0;
bool searched = false;
// Owns the heap block that hostTable.data also points to, so the two are replaced and cleared
// together.
u8* hostCopy = nullptr;
MpTable hostTable = {nullptr, 0};
// Indexed by bus id. Before the first load it is all zero, which equals kMpBusEisa, so mptBusType
// tests for a loaded table first.
u8 busTypes[256];

MpTableHeader* header(MpTable* table) { return reinterpret_cast<MpTableHeader*>(table->data); }
const MpTableHeader* header(const MpTable* table) { return reinterpret_cast<const MpTableHeader*>(table->data); }

u32 entrySize(u8 type) { return type == kMpEntryProcessor ? kMpProcessorEntrySize : kMpSmallEntrySize; }

// Bytes of the base table a walk may read.
u32 walkLimit(const MpTable* table) {
    // A result of 0 stands for no usable table, which spares the callers their own null checks. A
    // baseLength below the header size is returned as it is: the walk then visits nothing and
    // mptWriteGuestTable refuses the table.
    if (table == nullptr || table->data == nullptr || table->capacity < kHeaderSize) return 0;
    u32 base = header(table)->baseLength;
    return base < table->capacity ? base : table->capacity;
}

// Three characters are compared because the type field is six bytes, padded with spaces and
// without a terminator.
bool hasSignatureBytes(const char* text, const char* prefix) { return memcmp(text, prefix, 3) == 0; }

// APIC id 10 gives "/_CORE/0A": nine characters and the terminator, which fit the callers' 16
// bytes.
void corePath(char* path, u32 size, u8 apicId) { snprintf(path, size, "/_CORE/%02X", apicId); }

}  // namespace

// ---- Firmware table --------------------------------------------------------

u32 mptCheckFloatingPointer(u64 candidate) {
    // Runs as the check of biosSearchSignature, which has already matched the signature. Returning
    // 0 ends the scan at this candidate.
    MpFloatingPointer fp;
    hwPhysRead(candidate, &fp, sizeof(fp));
    if (fp.tableAddress == 0) return errSet(kErrMpTable, kLocNoTable, kMpDetailNoTable);
    // The length comes from the firmware: 0 units would pass a checksum over
    // nothing, so at least the 16 bytes read here are summed.
    u32 length = fp.length == 0 ? 16u : fp.length * 16u;
    // Must come before the sum, since checksum8 leaves the range check to its caller. The length
    // can reach 255 * 16 = 4080 bytes.
    if (candidate + length > kBiosFirstMbEnd) return errSet(kErrMpTable, kLocChecksum, kMpDetailMalformed);
    u8 sum = checksum8(candidate, length);
    if (sum != 0) return errSet(kErrMpTable, kLocChecksum, kMpDetailChecksum, sum);
    return 0;
}

u64 mptFindFloatingPointer() {
    if (!searched) {
        // Set before the search, so a search that finds nothing is not repeated on the next call.
        searched = true;
        floatingPointer = biosSearchSignature(kMpFloatSignature, mptCheckFloatingPointer);
        // The load result is not passed on: the address can be nonzero while mptHostTable still
        // returns null.
        if (floatingPointer != 0) mptLoadHostTable(floatingPointer);
    }
    return floatingPointer;
}

u32 mptLoadHostTable(u64 fpAddress) {
    if (fpAddress == 0) return errSet(kErrMpTable, kLocLoad, kMpDetailNoTable);
    u64 tableAddress = hwPhysRead32(fpAddress + offsetof(MpFloatingPointer, tableAddress));
    if (tableAddress == 0) return errSet(kErrMpTable, kLocLoad, kMpDetailNoTable);
    MpTableHeader head;
    // The header is read alone first, because its length fields decide how much to allocate and
    // copy.
    hwPhysRead(tableAddress, &head, sizeof(head));
    if (head.signature != kMpTableSignature || head.baseLength < kHeaderSize)
        return errSet(kErrMpTable, kLocMalformed, kMpDetailMalformed, head.signature, head.baseLength);
    // Three 16-bit values add up to at most 196605, so the 32-bit sum cannot overflow.
    u32 total = static_cast<u32>(head.baseLength) + head.oemTableSize + head.extLength;
    if (tableAddress + total > k4GiB)
        return errSet(kErrMpTable, kLocMalformed, kMpDetailMalformed, static_cast<u32>(tableAddress), total);
    u8* copy = static_cast<u8*>(malloc(total));
    if (copy == nullptr) return errSet(kErrNotEnoughMemory, kLocNoMemory, total);
    hwPhysRead(tableAddress, copy, total);
    // The old copy is released only after the last failure exit, so a failed reload leaves the
    // previous table and bus types in use. After a successful one, pointers into the old copy are
    // dead.
    free(hostCopy);
    hostCopy = copy;
    hostTable.data = copy;
    hostTable.capacity = total;
    // Clears ids left from an earlier table. The walk below reads through hostTable, so that must
    // be set by now; if a bus id appears twice, the last recognised type wins.
    memset(busTypes, kMpBusOther, sizeof(busTypes));
    mptForEachEntry(
        &hostTable,
        [](const u8* entry, u32, void*) {
            if (entry[0] != kMpEntryBus) return;
            const MpBusEntry* bus = reinterpret_cast<const MpBusEntry*>(entry);
            if (hasSignatureBytes(bus->busType, "EIS")) busTypes[bus->busId] = kMpBusEisa;
            else if (hasSignatureBytes(bus->busType, "ISA")) busTypes[bus->busId] = kMpBusIsa;
            else if (hasSignatureBytes(bus->busType, "PCI")) busTypes[bus->busId] = kMpBusPci;
        },
        nullptr);
    return 0;
}

bool mptHasImcr(u64 fpAddress) {
    if (fpAddress == 0) return false;
    return hwPhysRead8(fpAddress + offsetof(MpFloatingPointer, features) + kMpImcrFeatureByte) != 0;
}

// Does not start a search: it returns null until mptFindFloatingPointer or mptLoadHostTable has
// loaded a table.
const MpTable* mptHostTable() { return hostTable.data != nullptr ? &hostTable : nullptr; }

u8 mptBusType(u8 busId) { return hostTable.data != nullptr ? busTypes[busId] : kMpBusOther; }

// Clearing searched makes the next mptFindFloatingPointer scan memory again.
void mptReset() {
    free(hostCopy);
    hostCopy = nullptr;
    hostTable = {nullptr, 0};
    floatingPointer = 0;
    searched = false;
    memset(busTypes, kMpBusOther, sizeof(busTypes));
}

// ---- Entries ---------------------------------------------------------------

void mptForEachEntry(const MpTable* table, MptEntryCallback callback, void* context) {
    // Limit and count are read once, so entries that a callback appends to the same table are not
    // visited. With one processor and one bus entry the offsets are 44 and 64, and the walk ends
    // at 72.
    u32 limit = walkLimit(table);
    if (limit == 0) return;
    u32 count = header(table)->entryCount;
    u32 offset = kHeaderSize;
    for (u32 i = 0; i < count && offset < limit; ++i) {
        u8 type = table->data[offset];
        // The size of an unknown type is not known, so the next entry cannot be located and the
        // walk ends.
        if (type > kMpEntryLocalInt) break;
        u32 size = entrySize(type);
        // The loop condition keeps offset below limit, so this subtraction cannot wrap.
        if (size > limit - offset) break;  // an entry running past the base table
        callback(table->data + offset, size, context);
        offset += size;
    }
}

// The callback is a plain function pointer, so the lambda captures nothing and its state travels
// through context.
u32 mptCountEntries(const MpTable* table, u8 type) {
    struct Ctx {
        u8 type;
        u32 count;
    } ctx = {type, 0};
    mptForEachEntry(
        table,
        [](const u8* entry, u32, void* c) {
            Ctx* x = static_cast<Ctx*>(c);
            if (entry[0] == x->type) ++x->count;
        },
        &ctx);
    return ctx.count;
}

// The bus type comes from the host table's index and not from the table passed in, so the bus ids
// must follow the host's numbering. Without a loaded host table the result is false.
bool mptHasIsaIrqEntry(const MpTable* table, u8 irq) {
    struct Ctx {
        u8 irq;
        bool found;
    } ctx = {irq, false};
    mptForEachEntry(
        table,
        [](const u8* entry, u32, void* c) {
            Ctx* x = static_cast<Ctx*>(c);
            const MpIntEntry* e = reinterpret_cast<const MpIntEntry*>(entry);
            if (e->type == kMpEntryIoInt && e->sourceIrq == x->irq && mptBusType(e->sourceBus) == kMpBusIsa)
                x->found = true;
        },
        &ctx);
    return ctx.found;
}

// ---- Editors ---------------------------------------------------------------

void mptInitTable(MpTable* table, u8* buffer, u32 capacity) {
    // Stored even when the buffer is null or too small; the editors repeat the same test and
    // refuse such a table.
    table->data = buffer;
    table->capacity = capacity;
    if (buffer == nullptr || capacity < kHeaderSize) return;
    // Only the header is cleared, as each append overwrites the bytes that it adds to the base
    // length.
    memset(buffer, 0, kHeaderSize);
    MpTableHeader* h = header(table);
    h->signature = kMpTableSignature;
    h->baseLength = static_cast<u16>(kHeaderSize);
    h->revision = 4;
    mptChecksum(table);
}

u8 mptChecksum(MpTable* table) {
    if (table == nullptr || table->data == nullptr || table->capacity < kHeaderSize) return 0;
    MpTableHeader* h = header(table);
    // An empty length means there is nothing to sum, so the stored checksum stays as it is.
    if (h->baseLength == 0) return h->checksum;
    u32 length = h->baseLength < table->capacity ? h->baseLength : table->capacity;
    // The field lies inside the summed range and must be 0 first, or the old checksum would count.
    // If the other bytes sum to 0x3C, the field becomes 0xC4 and the total wraps to 0.
    h->checksum = 0;
    h->checksum = static_cast<u8>(0u - checksum8Bytes(table->data, length));
    return h->checksum;
}

bool mptAppendEntry(MpTable* table, const void* entry, u32 size) {
    if (table == nullptr || table->data == nullptr || table->capacity < kHeaderSize) return false;
    MpTableHeader* h = header(table);
    // New entries go at the end of the base table. Testing base against capacity first keeps the
    // subtraction below from wrapping, and a refused entry leaves the table unchanged.
    u32 base = h->baseLength;
    // The base length and the entry count are 16-bit fields.
    if (base > table->capacity || size > table->capacity - base || base + size > 0xFFFF || h->entryCount == 0xFFFF)
        return false;
    memcpy(table->data + base, entry, size);
    h->baseLength = static_cast<u16>(base + size);
    ++h->entryCount;
    // Redone after each append, so the table has a valid checksum between any two edits.
    mptChecksum(table);
    return true;
}

namespace {

struct CopyCtx {
    MpTable* destination;
    u8 type;
    // Compared with the bus id for bus entries and with the source IRQ for interrupt entries.
    s32 match;  // -1 all
    bool isaOnly;
    bool copied;
};

// An entry that does not fit is passed over and the walk goes on, so copied means at least one
// entry was added, not that all of them were.
void copyMatching(const MpTable* source, CopyCtx* ctx) {
    mptForEachEntry(
        source,
        [](const u8* entry, u32 size, void* c) {
            CopyCtx* x = static_cast<CopyCtx*>(c);
            if (entry[0] != x->type) return;
            if (x->type == kMpEntryBus) {
                if (x->match >= 0 && entry[1] != x->match) return;
            } else {
                const MpIntEntry* e = reinterpret_cast<const MpIntEntry*>(entry);
                if (x->match >= 0 && e->sourceIrq != x->match) return;
                if (x->isaOnly && mptBusType(e->sourceBus) != kMpBusIsa) return;
            }
            if (mptAppendEntry(x->destination, entry, size)) x->copied = true;
        },
        ctx);
}

}  // namespace

// A negative busId copies the entries of all buses.
bool mptCopyBusEntries(const MpTable* source, MpTable* destination, s32 busId) {
    CopyCtx ctx = {destination, kMpEntryBus, busId, false, false};
    copyMatching(source, &ctx);
    return ctx.copied;
}

// The unsigned irq can never become the -1 wildcard, so this copies one IRQ's entries only.
bool mptCopyIsaIntEntries(const MpTable* source, MpTable* destination, u8 irq) {
    CopyCtx ctx = {destination, kMpEntryIoInt, irq, true, false};
    copyMatching(source, &ctx);
    return ctx.copied;
}

bool mptCopyLocalIntEntries(const MpTable* source, MpTable* destination, s32 sourceIrq) {
    CopyCtx ctx = {destination, kMpEntryLocalInt, sourceIrq, false, false};
    copyMatching(source, &ctx);
    return ctx.copied;
}

bool mptAddProcessorEntry(MpTable* table, u8 apicId, u8 version, u8 bootFlag, u32 signature, u32 features) {
    MpProcessorEntry e = {};
    e.type = kMpEntryProcessor;
    e.apicId = apicId;
    e.apicVersion = version;
    // Only bit 0 of bootFlag counts: the boot processor gets flags 3, the others 1.
    e.cpuFlags = static_cast<u8>((bootFlag & 1) != 0 ? kMpCpuEnabled | kMpCpuBoot : kMpCpuEnabled);
    e.signature = signature;
    e.features = features;
    return mptAppendEntry(table, &e, sizeof(e));
}

bool mptAppendIoApicEntry(MpTable* table, u8 id, u8 version, u32 address) {
    MpIoApicEntry e = {kMpEntryIoApic, id, version, 1, address};
    return mptAppendEntry(table, &e, sizeof(e));
}

namespace {

bool addInt(MpTable* table, u8 type, u8 intType, u16 flags, u8 bus, u8 irq, u8 destination, u8 input) {
    MpIntEntry e = {type, intType, flags, bus, irq, destination, input};
    return mptAppendEntry(table, &e, sizeof(e));
}

}  // namespace

bool mptAddPciIntEntry(MpTable* table, u8 bus, u8 device, u8 pin, u8 ioApicId, u8 input) {
    // The pin counts from 1, so device 3 with pin 2 (INTB) gives 3 * 4 + 2 - 1 = 13. Nothing is
    // masked here: the caller must keep device within 0-31 and pin within 1-4.
    u8 irq = static_cast<u8>(device * 4 + pin - 1);
    return addInt(table, kMpEntryIoInt, kMpIntInt, kMpFlagsLowLevel, bus, irq, ioApicId, input);
}

// ---- Guest table -----------------------------------------------------------

u32 mptComposeGuestTable(const MptGuestInput* in, MpTable* table) {
    mptInitTable(table, table->data, table->capacity);
    if (table->data == nullptr || table->capacity < kHeaderSize) return errSet(kErrMpTable, kLocFull, kMpDetailFull);
    // Once an append fails, ok stays false and the later steps add nothing, so one test near the
    // end covers them all.
    bool ok = true;
    for (u32 i = 0; i < in->cpuCount; ++i)
        ok = ok &&
             mptAddProcessorEntry(table, in->cpuApicIds[i], 0x10, in->cpuApicIds[i] == in->bootApicId ? 1 : 0, 0, 0);
    for (u32 i = 0; i < in->ioApicCount; ++i)
        ok = ok && mptAppendIoApicEntry(table, in->ioApics[i].id, in->ioApics[i].version, in->ioApics[i].address);
    // The ISA and HPET interrupts below are routed to the first I/O APIC.
    u8 isaApic = in->ioApicCount != 0 ? in->ioApics[0].id : 0;

    // PCI buses, each once; ids are bytes, so a 256th bus cannot be told apart
    // from the ISA bus placed above them.
    u8 seen[256] = {};
    u32 buses = 0;
    s32 highest = -1;
    for (u32 i = 0; i < in->pciCount && ok; ++i) {
        u8 bus = in->pciDevices[i].bus;
        if (seen[bus] != 0) continue;
        if (++buses >= 256) return errSet(kErrMpTable, kLocBuses, buses);
        seen[bus] = 1;
        MpBusEntry e = {kMpEntryBus, bus, {'P', 'C', 'I', ' ', ' ', ' '}};
        ok = mptAppendEntry(table, &e, sizeof(e));
        if (bus > highest) highest = bus;
    }

    // Starts true without a virtual IDE function, so its entry is added at most once.
    bool videDone = !in->hasVirtualIde;
    for (u32 i = 0; i < in->pciCount && ok; ++i) {
        const MptGuestPciDevice& d = in->pciDevices[i];
        if (!videDone && d.bus == in->videBus) {
            ok = addInt(table, kMpEntryIoInt, kMpIntInt, 0, d.bus, static_cast<u8>((in->videDevice & 31) * 4), isaApic,
                        d.interruptLine);
            videDone = true;
        }
        if (d.interruptPin == 0 || d.interruptLine == 255) continue;
        for (u32 a = 0; a < in->ioApicCount; ++a) {
            const MptGuestIoApic& io = in->ioApics[a];
            if (d.interruptLine < io.firstInput || d.interruptLine - io.firstInput >= io.inputs) continue;
            u8 irq = static_cast<u8>((d.device & 31) * 4 + ((d.interruptPin - 1) & 3));
            ok = ok && addInt(table, kMpEntryIoInt, kMpIntInt, 0, d.bus, irq, io.id,
                              static_cast<u8>(d.interruptLine - io.firstInput));
            break;
        }
    }

    // With highest PCI bus 2 the ISA bus becomes 3; with no PCI bus at all it becomes 1.
    u8 isaBus = static_cast<u8>(highest + 1 > 0 ? highest + 1 : 1);
    MpBusEntry isa = {kMpEntryBus, isaBus, {'I', 'S', 'A', ' ', ' ', ' '}};
    ok = ok && mptAppendEntry(table, &isa, sizeof(isa));
    for (u8 irq = 0; irq < 16 && ok; ++irq) {
        // IRQ 2 is the cascade of the two PICs and has no device of its own; its input 2 carries
        // the timer, IRQ 0.
        if (irq == 2) continue;
        ok = addInt(table, kMpEntryIoInt, kMpIntInt, 0, isaBus, irq, isaApic, irq == 0 ? 2 : irq);
    }
    // Takes at most 16 interrupts, each using its number both as source IRQ and as I/O APIC input.
    for (u32 n = 0; n < in->hpetCount && n < 16 && ok; ++n)
        ok = addInt(table, kMpEntryIoInt, kMpIntInt, kMpFlagsLowLevel, isaBus, in->hpetIrqs[n], isaApic,
                    in->hpetIrqs[n]);
    ok = ok && addInt(table, kMpEntryLocalInt, kMpIntInt, 0, 0, 0, isaApic, 0);
    ok = ok && addInt(table, kMpEntryLocalInt, kMpIntNmi, 0, 0, 0, isaApic, 1);
    if (!ok) return errSet(kErrMpTable, kLocFull, kMpDetailFull, header(table)->baseLength);

    // These header fields change after the last append, so the checksum has to be computed once
    // more.
    MpTableHeader* h = header(table);
    memcpy(h->oemId, "VLM\0\0\0\0\0", 8);
    h->localApic = in->localApicAddress;
    mptChecksum(table);
    return 0;
}

u32 mptWriteGuestTable(const MpTable* table, u64 areaBase, u64 areaSize, u32* size, u32 window) {
    // A 300-byte base table needs 316 bytes of area, the floating pointer included.
    u32 base = walkLimit(table);
    u64 total = sizeof(MpFloatingPointer) + static_cast<u64>(base);
    // The floating pointer holds a 32-bit table address.
    if (base < kHeaderSize || areaSize < total || areaBase > k4GiB || total > k4GiB - areaBase)
        return errSet(kErrMpTable, kLocArea, kMpDetailArea, static_cast<u32>(areaBase), static_cast<u32>(areaSize));
    MpFloatingPointer fp = {};
    fp.signature = kMpFloatSignature;
    // Uses areaBase even when a window is given, because the guest follows this address and the
    // window serves only the writes below.
    fp.tableAddress = static_cast<u32>(areaBase + sizeof(MpFloatingPointer));
    fp.length = 1;
    fp.revision = 4;
    // The checksum field is still 0 from the initialiser, so it adds nothing to its own sum.
    fp.checksum = static_cast<u8>(0u - checksum8Bytes(&fp, sizeof(fp)));
    const u64 at = window != 0 ? window : areaBase;
    hwPhysWrite(at, &fp, sizeof(fp));
    hwPhysWrite(at + sizeof(fp), table->data, base);
    if (size != nullptr) *size = static_cast<u32>(total);
    return 0;
}

// The buffer is only scratch space and is freed on success and failure alike. Publishing comes
// last, so the registry keys never name an area that was not written, and *size is set only when
// every step succeeded.
u32 mptBuildGuestTableIn(const MptGuestInput* input, u64 areaBase, u64 areaSize, u32* size) {
    u8* buffer = static_cast<u8*>(malloc(kMpGuestTableBytes));
    if (buffer == nullptr) return errSet(kErrNotEnoughMemory, kLocNoMemory, kMpGuestTableBytes);
    MpTable table = {buffer, kMpGuestTableBytes};
    u32 written = 0;
    u32 result = mptComposeGuestTable(input, &table);
    if (result == 0) result = mptWriteGuestTable(&table, areaBase, areaSize, &written);
    free(buffer);
    if (result != 0) return result;
    result = mptPublishGuestTable(input->bootApicId, areaBase, written);
    if (result != 0) return result;
    if (size != nullptr) *size = written;
    return 0;
}

u32 mptBaseLength(const MpTable* table) { return walkLimit(table); }

u32 mptPublishGuestTable(u8 bootApicId, u64 base, u32 size) {
    char path[16];
    corePath(path, sizeof(path), bootApicId);
    // The cast loses nothing for a table from mptWriteGuestTable, which keeps the area below 4 GB.
    // If the second write fails, the first key keeps its new value.
    if (regWriteDword(path, "_virtual_MP_table_base", static_cast<u32>(base)) < 0 ||
        regWriteDword(path, "_virtual_MP_table_size", size) < 0)
        return errSet(kErrMpTable, kLocRegistry, bootApicId);
    return 0;
}

// Sets both keys to 0, in place of the address and size that mptPublishGuestTable stores.
u32 mptSetGuestTableKeys(u8 bootApicId) {
    char path[16];
    corePath(path, sizeof(path), bootApicId);
    if (regWriteDword(path, "_virtual_MP_table_base", 0) < 0 || regWriteDword(path, "_virtual_MP_table_size", 0) < 0)
        return errSet(kErrMpTable, kLocRegistry, bootApicId);
    return 0;
}
