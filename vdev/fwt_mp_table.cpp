/*
 * Builds the guest's MP table by walking the host's table once per kind of entry and mixing the
 * chosen entries with generated ones. The constructor passes the header and then each entry to
 * append, which owns the buffer and updates length, count and checksum every time. A build cut
 * short by a failed append thus keeps the entries added so far under a matching header.
 * fwtFindMpTable is independent of the class and scans a memory range for the floating pointer.
 */
#include "vdev/fwt_mp_table.h"

#include "kernel/klib/klib.h"

namespace {

constexpr u32 kMaxTable = 0x10000;  // the base length is 16 bits

u8 byteSum(const u8* data, u32 size) {
    u8 sum = 0;
    for (u32 i = 0; i < size; ++i) sum = static_cast<u8>(sum + data[i]);
    return sum;
}

// Bytes of a host entry of that type; 0 for an unknown type (the walk
// stops there).
u32 entrySize(u8 type) {
    switch (type) {
    case kMpProcessor: return 20;
    case kMpBus:
    case kMpIoApic:
    case kMpIoInterrupt:
    case kMpLocalInterrupt: return 8;
    default: return 0;
    }
}

bool isIsaBus(const u8* table, u32 length, u8 busId) {
    for (u32 at = sizeof(MpConfigHeader); at + 8 <= length;) {
        const u32 n = entrySize(table[at]);
        // An entry of unknown type has no known length, so the walk cannot step over it; going on
        // with n = 0 would loop forever.
        if (n == 0 || at + n > length) break;
        // The first bus entry with this ID decides. Only three characters are compared, so the
        // padding after the name does not matter.
        if (table[at] == kMpBus && table[at + 1] == busId) return __builtin_memcmp(table + at + 2, "ISA", 3) == 0;
        at += n;
    }
    return false;
}

}  // namespace

bool FwtMpTable::append(const void* entry, u32 size) {
    if (length_ + size > kMaxTable) return false;
    if (length_ + size > capacity_) {
        // Doubles the buffer, or adds 256 spare bytes when doubling is not enough: the 44-byte
        // header gets 300 bytes at first, and the next growth gives 600.
        const u32 wanted = capacity_ * 2 > length_ + size ? capacity_ * 2 : length_ + size + 256;
        u8* grown = static_cast<u8*>(malloc(wanted));
        if (grown == nullptr) return false;
        if (table_ != nullptr) memcpy(grown, table_, length_);
        free(table_);
        table_ = grown;
        capacity_ = wanted;
    }
    memcpy(table_ + length_, entry, size);
    length_ += size;
    MpConfigHeader* h = reinterpret_cast<MpConfigHeader*>(table_);
    // The header is itself the first thing appended and must not count as an entry: at 44 bytes
    // the count stays 0, and a 20-byte CPU entry makes it 1.
    if (length_ > sizeof(MpConfigHeader)) ++h->entryCount;
    h->baseLength = static_cast<u16>(length_);
    // The checksum byte is zeroed so that its old value stays out of the sum; a sum of 0xF0 then
    // gives 0x10, and the whole table adds up to 0.
    h->checksum = 0;
    h->checksum = static_cast<u8>(-byteSum(table_, length_));
    return true;
}

FwtMpTable::FwtMpTable(const FwtMpInput& in) {
    if (in.hostTable == nullptr || in.hostTableSize < sizeof(MpConfigHeader)) return;
    MpConfigHeader header;
    memcpy(&header, in.hostTable, sizeof header);
    if (__builtin_memcmp(header.signature, "PCMP", 4) != 0) return;
    const u32 hostLength = header.baseLength < in.hostTableSize ? header.baseLength : in.hostTableSize;
    // The OEM and extended tables are not carried over, so their fields are cleared, and the count
    // restarts for append.
    header.oemTable = 0;
    header.oemTableSize = 0;
    header.entryCount = 0;
    header.extLength = 0;
    header.extChecksum = 0;
    if (!append(&header, sizeof header)) return;

    for (u32 i = 0; i < in.cpuCount; ++i) {
        // Flag 1 is an enabled CPU and 3 an enabled boot CPU, so cpus[0] has to be the boot CPU.
        u8 e[20] = {kMpProcessor, in.cpus[i].apicId, 0x11, static_cast<u8>(i == 0 ? 3 : 1)};
        memcpy(e + 4, &in.cpuSignature, 4);
        memcpy(e + 8, &in.cpuFeatures, 4);
        if (!append(e, sizeof e)) return;
    }
    // False means only that append failed; a malformed host entry just ends the walk.
    auto copyHost = [&](u8 type) {
        for (u32 at = sizeof(MpConfigHeader); at + 8 <= hostLength;) {
            const u32 n = entrySize(in.hostTable[at]);
            if (n == 0 || at + n > hostLength) break;
            if (in.hostTable[at] == type && !append(in.hostTable + at, n)) return false;
            at += n;
        }
        return true;
    };
    if (!copyHost(kMpBus)) return;
    for (u32 i = 0; i < in.ioApicCount; ++i) {
        u8 e[8] = {kMpIoApic, in.ioApics[i].id, in.ioApics[i].version, 1};
        memcpy(e + 4, &in.ioApics[i].address, 4);
        if (!append(e, sizeof e)) return;
    }
    const u8 firstIoApic = in.ioApicCount != 0 ? in.ioApics[0].id : 0;
    for (u32 irq = 0; irq < 16 && irq < in.irqCount; ++irq) {
        const bool device = (in.deviceIrqs & (1u << irq)) != 0;
        // The VM's own device IRQs are listed without asking ownsIrq; without that callback they
        // are the only ones.
        if (!device && (in.ownsIrq == nullptr || !in.ownsIrq(in.context, irq))) continue;
        for (u32 at = sizeof(MpConfigHeader); at + 8 <= hostLength;) {
            const u32 n = entrySize(in.hostTable[at]);
            if (n == 0 || at + n > hostLength) break;
            MpIoInterrupt e;
            memcpy(&e, in.hostTable + at, sizeof e);
            // Advanced before the filter, because the continue below would otherwise stay on the
            // same entry.
            at += n;
            if (e.type != kMpIoInterrupt || e.sourceIrq != irq || !isIsaBus(in.hostTable, hostLength, e.sourceBus))
                continue;
            // Only the target I/O APIC changes; the input pin and flags remain the host's.
            e.destApic = firstIoApic;
            if (!append(&e, sizeof e)) return;
        }
    }
    for (u32 i = 0; i < in.functionCount; ++i) {
        const FwtMpPciFunction& f = in.functions[i];
        if (f.pin == 0 || f.pin > 4 || f.gsi < 1 || f.gsi > 254 || f.device > 31) continue;
        for (u32 a = 0; a < in.ioApicCount; ++a) {
            const FwtMpIoApic& io = in.ioApics[a];
            if (f.gsi < io.gsiBase || f.gsi >= io.gsiBase + io.pins) continue;
            // The source IRQ byte packs the device above two bits of pin: device 3 with pin 1
            // gives 12. Flags 0x000F mean active low and level triggered.
            const MpIoInterrupt e{
                kMpIoInterrupt,        0, 0x000F, f.bus, static_cast<u8>(f.device * 4 + f.pin - 1), io.id,
                static_cast<u8>(f.gsi)};
            if (!append(&e, sizeof e)) return;
            // One entry per function is enough; a function whose interrupt no I/O APIC covers gets
            // none.
            break;
        }
    }
    copyHost(kMpLocalInterrupt);
}

FwtMpTable::~FwtMpTable() { free(table_); }

u32 fwtFindMpTable(const u8* memory, u32 base, u32 size) {
    for (u32 at = 0; at + 16 <= size; at += 16) {
        const u8* p = memory + at;
        // The length byte counts 16-byte units, so a value of 1 goes with a checksum over 16
        // bytes.
        if (__builtin_memcmp(p, "_MP_", 4) != 0 || p[8] != 1 || byteSum(p, 16) != 0) continue;
        if (p[11] != 0) return 0;
        u32 address = 0;
        memcpy(&address, p + 4, 4);
        (void)base;
        return address;
    }
    return 0;
}
