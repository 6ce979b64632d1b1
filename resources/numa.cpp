// NUMA node table and node-aware reservations. The SRAT is firmware input:
// every structure must lie wholly inside the table's Length and be long
// enough for the fields read from it, or the walk ends (or passes it over).
#include "resources/numa.h"

#include "config/os_section.h"
#include "config/registry.h"
#include "cpu/cpu_enum.h"
#include "firmware/acpi_tables.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "kernel/stop.h"
#include "memory/mem_reserve.h"

namespace {

// Location codes given to errSet beside the error number, telling apart places that raise the same
// error. kLocWindowEmpty also covers a bad order and a low bound too high to round up.
constexpr u32 kLocNumaList = 0x0404A001;
constexpr u32 kLocNumaTable = 0x0404A002;
constexpr u32 kLocNumaKey = 0x0404A003;
constexpr u32 kLocNumaMask = 0x0404A004;
constexpr u32 kLocNumaNothing = 0x0404A005;
constexpr u32 kLocNumaNodeMask = 0x0404A006;
constexpr u32 kLocWindowEmpty = 0x0404A007;

// Bounds the APIC ID array on numaPrintNode's stack; processors of a node beyond this number are
// left out of the printout only.
constexpr u32 kMaxCpusPerNode = 256;

// Either 0 with nodes null, or the number of entries in nodes. Index n is bit n of a node mask and
// node number n + 1 in the OS keys. 0 makes the reservations treat the whole map as one node, bit
// 0.
u32 nodeCount;
NumaNode* nodes;

// errSet gets 64-bit sizes and addresses as two 32-bit halves, high half first.
u32 lo(u64 v) { return static_cast<u32>(v); }
u32 hi(u64 v) { return static_cast<u32>(v >> 32); }
u64 min64(u64 a, u64 b) { return a < b ? a : b; }
u64 max64(u64 a, u64 b) { return a > b ? a : b; }

// ---- The SRAT walk -------------------------------------------------------------

struct SratEntry {
    // Offset of the structure from the start of the table; the field offsets kSrat... are added to
    // it.
    u32 at;
    u8 type;
    u8 length;
};

struct SratWalk {
    u32 table;
    u32 length;
    u32 offset;

    explicit SratWalk(u32 srat) : table(srat), length(acpiTableLength(srat)), offset(kSratFirstStructure) {}

    // A structure whose length byte is 2 or less, or that runs past the
    // table's end, ends the walk.
    bool next(SratEntry* e) {
        // The order of the tests matters: offset is known to be below length before the
        // subtraction, so that cannot wrap. Two bytes must remain for the type and length read
        // next.
        if (table == 0 || offset >= length || length - offset < 2) return false;
        const u8 size = acpiTableRead8(table, offset + 1);
        if (size < kSratMinStructureLength || size > length - offset) return false;
        *e = {offset, acpiTableRead8(table, offset), size};
        offset += size;
        return true;
    }
    // The readers check no bounds. Call them only after enabledProcessor or enabledMemory has
    // accepted the entry, since those compare its length with the size the fields need.
    u8 byte(const SratEntry& e, u32 at) const { return acpiTableRead8(table, e.at + at); }
    u32 dword(const SratEntry& e, u32 at) const { return acpiTableRead32(table, e.at + at); }
    u64 qword(const SratEntry& e, u32 at) const { return acpiTableRead64(table, e.at + at); }

    bool enabledProcessor(const SratEntry& e) const {
        return e.type == kSratTypeProcessorApic && e.length >= kSratProcLength &&
               (dword(e, kSratProcFlags) & kSratEnabled) != 0;
    }
    bool enabledMemory(const SratEntry& e) const {
        return e.type == kSratTypeMemory && e.length >= kSratMemLength && (dword(e, kSratMemFlags) & kSratEnabled) != 0;
    }
    // The domain is split: bits 0 to 7 in byte 2, bits 8 to 31 in bytes 9 to 11. Byte 2 = 0x01 and
    // byte 9 = 0x02, the others 0, give domain 0x201.
    u32 processorDomain(const SratEntry& e) const {
        return byte(e, kSratProcDomainLow) | static_cast<u32>(byte(e, kSratProcDomainHigh)) << 8 |
               static_cast<u32>(byte(e, kSratProcDomainHigh + 1)) << 16 |
               static_cast<u32>(byte(e, kSratProcDomainHigh + 2)) << 24;
    }
};

// The distinct domains of enabled structures, at most kNumaMaxNodes.
u32 collectDomains(u32 srat, u32* domains, bool* memorySeen) {
    // Domains are stored in order of first appearance; buildTable sorts them later. Once the array
    // is full further domains are dropped, but a memory structure still sets memorySeen.
    u32 count = 0;
    *memorySeen = false;
    SratWalk walk(srat);
    SratEntry e{};
    while (walk.next(&e)) {
        u32 domain = 0;
        if (walk.enabledProcessor(e)) {
            domain = walk.processorDomain(e);
        } else if (walk.enabledMemory(e)) {
            domain = walk.dword(e, kSratMemDomain);
            *memorySeen = true;
        } else {
            continue;
        }
        bool known = false;
        for (u32 i = 0; i < count && !known; ++i) known = domains[i] == domain;
        if (!known && count < kNumaMaxNodes) domains[count++] = domain;
    }
    return count;
}

// Gives -1 for a domain that collectDomains had no room for, so callers must test the sign before
// indexing.
s32 nodeOfDomain(u32 domain) {
    for (u32 i = 0; i < nodeCount; ++i)
        if (nodes[i].domain == domain) return static_cast<s32>(i);
    return -1;
}

void freeNodes() {
    for (u32 i = 0; nodes != nullptr && i < nodeCount; ++i) memFreeRangeList(nodes[i].ranges);
    free(nodes);
    nodes = nullptr;
    nodeCount = 0;
}

// ---- The OS keys ---------------------------------------------------------------

void sectionPath(u32 osNumber, char* path, u32 size) { snprintf(path, size, "/OS/%u", osNumber); }

// The key is a binary value with one node number per byte, counted from 1. A missing key or one of
// another type gives null and length 0. The pointer is the registry's own data, so callers must
// not free it.
const u8* memoryNodeList(const char* path, u32* length) {
    *length = 0;
    if (regGetValueType(path, kNumaKeyMemoryNode) != kRegTypeBinary) return nullptr;
    const u8* data = static_cast<const u8*>(regGetValueData(path, kNumaKeyMemoryNode));
    if (data != nullptr) *length = regGetValueSize(path, kNumaKeyMemoryNode);
    return data;
}

[[noreturn]] void rejectNode(const char* path, u32 osNumber, u8 value, u32 highest) {
    logPrint(0, "Key \"%s\" in Section [%s] is set to an invalid value: %u.\n", kNumaKeyMemoryNode, path, value);
    if (value == 0) logPrint(0, "Valid numbers must be greater than zero.\n");
    else logPrint(0, "Valid numbers for this system must not be greater than %u.\n", highest);
    errSet(kErrNumaInvalidKey, kLocNumaKey, osNumber, value, highest);
    sysStopCpu();
}

// Without a node table count is 0 and the only valid number is 1, the implicit node. An OS without
// the key passes.
void checkOsKeys(u32 count) {
    const u32 highest = count > 1 ? count : 1;
    for (const PartitionOs* os = partitionOsList(); os != nullptr; os = os->nextOs) {
        char path[kOsPathSize + 4];
        sectionPath(os->osNumber, path, sizeof(path));
        u32 length = 0;
        const u8* list = memoryNodeList(path, &length);
        for (u32 i = 0; list != nullptr && i < length; ++i)
            if (list[i] == 0 || list[i] > highest) rejectNode(path, os->osNumber, list[i], highest);
    }
}

// ---- The printout --------------------------------------------------------------

void printBorder(u32 cpus) {
    // The plus sign stands under the bar that ends the memory column. Each CPU cell is four
    // characters wide ("%3u|"), so three CPUs need 4 + 4 + 4 characters of border.
    logPrintNoScreen("                 +");
    if (cpus != 0) {
        for (u32 i = 1; i < cpus; ++i) logPrintNoScreen("----");
        logPrintNoScreen("---+");
    }
    logPrintNoScreen("\n");
}

void numaPrintNode(u32 srat, u32 index) {
    const NumaNode& node = nodes[index];
    u64 bytes = 0;
    for (const MemRange* r = node.ranges; r != nullptr; r = r->next) bytes += r->size;

    u8 apicIds[kMaxCpusPerNode];
    u32 cpus = 0;
    SratWalk walk(srat);
    SratEntry e{};
    while (walk.next(&e))
        if (walk.enabledProcessor(e) && walk.processorDomain(e) == node.domain && cpus < kMaxCpusPerNode)
            apicIds[cpus++] = walk.byte(e, kSratProcApicId);
    // Sorted by APIC ID, not by the CPU number printed. The bound is written i + 1 < cpus because
    // cpus - 1 would wrap for a node without processors.
    for (u32 i = 0; i + 1 < cpus; ++i)
        for (u32 j = 0; j + 1 < cpus - i; ++j)
            if (apicIds[j] > apicIds[j + 1]) {
                const u8 t = apicIds[j];
                apicIds[j] = apicIds[j + 1];
                apicIds[j + 1] = t;
            }

    printBorder(cpus);
    // Adding half a megabyte rounds to the nearest MB: 0x9FC00 bytes become 0x11FC00, which prints
    // as 1 instead of 0. The node number is printed from 1, as the OS keys use it.
    logPrintNoScreen(" %3u | %6llu MB |", index + 1, (bytes + 0x80000) >> kNumaMbShift);
    // A CPU the enumeration did not find prints as 0.
    for (u32 i = 0; i < cpus; ++i) logPrintNoScreen("%3u|", static_cast<u32>(cpuIndexFromApicId(apicIds[i]) + 1));
    logPrintNoScreen("\n");
    printBorder(cpus);
}

bool buildTable(u32 srat, const u32* domains, u32 count) {
    nodes = static_cast<NumaNode*>(calloc(count, sizeof(NumaNode)));
    if (nodes == nullptr) {
        errSet(kErrNotEnoughMemory, kLocNumaTable, count);
        return false;
    }
    // Must be set before the walk below, because nodeOfDomain searches nodeCount entries.
    nodeCount = count;
    for (u32 i = 0; i < count; ++i) nodes[i].domain = domains[i];
    // Sorting by domain makes the node numbers independent of the order of structures in the SRAT.
    // Swapping the domain alone is enough only because no node has ranges yet, so this has to stay
    // ahead of the walk.
    for (u32 i = 0; i + 1 < count; ++i)
        for (u32 j = 0; j + 1 < count - i; ++j)
            if (nodes[j].domain > nodes[j + 1].domain) {
                const u32 t = nodes[j].domain;
                nodes[j].domain = nodes[j + 1].domain;
                nodes[j + 1].domain = t;
            }
    SratWalk walk(srat);
    SratEntry e{};
    while (walk.next(&e)) {
        if (!walk.enabledMemory(e)) continue;
        const s32 n = nodeOfDomain(walk.dword(e, kSratMemDomain));
        if (n < 0) continue;  // a domain beyond the first 64
        MemRange* fresh = memNewRangeNode(walk.qword(e, kSratMemBase), walk.qword(e, kSratMemSize), kBootMemUsable);
        if (fresh == nullptr) continue;
        NumaNode& node = nodes[n];
        node.ranges = node.ranges != nullptr ? memInsertBefore(node.ranges, fresh) : fresh;
    }
    // Normalising waits until the walk has added every range, since structures of one domain may
    // be scattered over the table. The returned list replaces the old head.
    for (u32 i = 0; i < count; ++i)
        if (nodes[i].ranges != nullptr) nodes[i].ranges = memNormalizeBootMap(nodes[i].ranges);
    return true;
}

// ---- Reservation helpers -------------------------------------------------------

bool selected(u32 mask, u32 index) { return index < kNumaMaskBits && ((mask >> index) & 1) != 0; }

// Widened before the shift: 4096 MB would overflow 32 bits.
u64 granuleBytes(u32 granuleMb) { return static_cast<u64>(granuleMb) << kNumaMbShift; }

// Reserves one piece and records the guest address it backs.
bool reserveBacked(u64 size, u8 order, u32 type, u32 mask, u64 guestAddress) {
    u64 base = 0;
    if (numaReserve(size, kNumaTop, order, type, mask, &base) != 0) return false;
    memRecordGuestAddress(base, guestAddress);
    return true;
}

}  // namespace

// ---- The node table ------------------------------------------------------------

void numaInit() { numaInitFromSrat(acpiFindSrat()); }

void numaInitFromSrat(u32 srat) {
    // Drops the table of an earlier call, so the function can be run again.
    freeNodes();
    u32 count = 0;
    u32* domains = nullptr;
    if (srat != 0) {
        domains = static_cast<u32*>(malloc(kNumaMaxNodes * sizeof(u32)));
        if (domains == nullptr) {
            errSet(kErrNotEnoughMemory, kLocNumaList, kNumaMaxNodes * sizeof(u32));
        } else {
            bool memorySeen = false;
            count = collectDomains(srat, domains, &memorySeen);
            // An SRAT that describes only processors says nothing about where memory lies, so it
            // is treated like no SRAT.
            if (!memorySeen) count = 0;
        }
    }
    // Runs even without an SRAT, and before the table is built: a bad key stops the CPU here and
    // no layout is printed.
    checkOsKeys(count);
    if (count != 0 && buildTable(srat, domains, count)) {
        logPrintNoScreen("NUMA\n");
        logPrintNoScreen("Node | Memory    | CPUs\n");
        for (u32 i = 0; i < nodeCount; ++i) numaPrintNode(srat, i);
    }
    free(domains);
}

u32 numaNodeCount() { return nodeCount; }

const NumaNode* numaGetNode(u32 index) { return index < nodeCount ? &nodes[index] : nullptr; }

u32 numaNodeMaskOfOs(u32 osNumber) {
    // Bit 0 alone selects the only node, real or implicit; the OS's key is not read.
    if (nodeCount < 2) return 1;
    char path[kOsPathSize + 8];
    sectionPath(osNumber, path, sizeof(path));
    u32 length = 0;
    const u8* list = memoryNodeList(path, &length);
    if (list == nullptr) return kNumaAllNodes;
    // A list of 1 and 3 gives mask 5. Duplicates set the same bit again, and numbers above 32 are
    // skipped because shifting a 32-bit value that far is undefined.
    u32 mask = 0;
    for (u32 i = 0; i < length; ++i)
        if (list[i] != 0 && list[i] <= kNumaMaskBits) mask |= 1u << (list[i] - 1);
    return mask;
}

// ---- Reservations --------------------------------------------------------------

u32 numaReserve(u64 size, u64 limit, u8 order, u32 type, u32 mask, u64* base) {
    if (mask == 0) return errSet(kErrMemInvalid, kLocNumaMask, hi(size), lo(size));
    if (nodeCount == 0) {
        // The implicit node is node 1, so a mask without bit 0 names no existing node.
        if ((mask & 1) == 0) return errSet(kErrMemInvalid, kLocNumaMask, mask);
        return memReserveRange(kNumaLowFloor, limit, size, order, type, kMemTopDown, base);
    }
    // Each range is tried by itself, so a block never spans two ranges or nodes. The decrement
    // inside the condition lets the unsigned counter reach index 0 and stop.
    for (u32 n = nodeCount; n-- > 0;) {
        // False from index 32 on, so nodes 33 to 64 are not used even with kNumaAllNodes.
        if (!selected(mask, n)) continue;
        for (const MemRange* r = nodes[n].ranges; r != nullptr; r = r->next) {
            if (r->base >= limit) continue;
            // A range that straddles limit is cut there. A failure only moves on to the next
            // range; the caller sees kErrMemNoPlace once all have failed.
            if (memReserveRange(r->base, min64(memRangeEnd(r), limit), size, order, type, kMemTopDown, base) == 0)
                return 0;
        }
    }
    return errSet(kErrMemNoPlace, kLocNumaNothing, hi(size), lo(size), mask);
}

u32 memReserveAllInWindow(u64 low, u64 high, u8 order, u32 type, u64* total) {
    if (total != nullptr) *total = 0;
    if (order > kMemMaxOrder) return errSet(kErrMemInvalid, kLocWindowEmpty, order);
    const u64 align = 1ull << order;
    // Keeps memAlignUp from wrapping past 2^64. With order 12 the highest accepted low is
    // 0xFFFFFFFFFFFFF000.
    if (low > ~0ull - (align - 1)) return errSet(kErrMemInvalid, kLocWindowEmpty, hi(low), lo(low));
    const u64 start = memAlignUp(low, align);
    const u64 end = memAlignDown(high, align);
    if (start >= end) return errSet(kErrMemInvalid, kLocWindowEmpty, hi(low), lo(low), hi(high), lo(high));

    u64 taken = 0;
    u64 cur = 0;  // end of the node before the gap
    // Free memory is what lies between map nodes, so this relies on the map being ordered by
    // address. Only gaps in front of a node are seen; space behind the last node is not taken. New
    // nodes go in before n, so the walk does not meet them.
    for (MemRange* n = memGetMap(); n != nullptr && cur < end; cur = memRangeEnd(n), n = n->next) {
        if (n->base <= cur) continue;
        // The gap's own edges need not be aligned, so the piece is rounded inwards again. With
        // order 21 a gap from 0x2FF000 to 0x900000 yields 0x400000 to 0x800000, and a gap without
        // a whole unit is skipped.
        const u64 pieceStart = memAlignUp(max64(cur, start), align);
        const u64 pieceEnd = memAlignDown(min64(n->base, end), align);
        if (pieceStart >= pieceEnd) continue;
        MemAccessEntry* table = nullptr;
        u32 error = memAccessTableForType(type, &table);
        MemRange* fresh = error == 0 ? memRangeNode(pieceStart, pieceEnd - pieceStart, type, table) : nullptr;
        // Until a range node exists the access table belongs to this function and must be freed
        // here. Pieces inserted earlier stay reserved, and *total reports them.
        if (fresh == nullptr) {
            free(table);
            if (total != nullptr) *total = taken;
            return error != 0 ? error : kErrNotEnoughMemory;
        }
        memInsertReserved(n, fresh);
        taken += pieceEnd - pieceStart;
    }
    if (total != nullptr) *total = taken;
    return 0;
}

u32 numaReserveNode(u64 low, u64 high, u8 order, u32 type, u32 mask, u64* total) {
    if (total != nullptr) *total = 0;
    if (mask == 0) return errSet(kErrMemInvalid, kLocNumaNodeMask, mask);
    if (nodeCount == 0) {
        if ((mask & 1) == 0) return errSet(kErrMemInvalid, kLocNumaNodeMask, mask);
        return memReserveAllInWindow(low, high, order, type, total);
    }
    u64 sum = 0;
    for (u32 n = nodeCount; n-- > 0;) {
        if (!selected(mask, n)) continue;
        for (const MemRange* r = nodes[n].ranges; r != nullptr; r = r->next) {
            const u64 a = max64(r->base, low);
            const u64 b = min64(memRangeEnd(r), high);
            u64 got = 0;
            // A range too small to hold an aligned unit makes the call fail, which is normal and
            // just adds nothing. With a node table the result is therefore 0 even when no memory
            // was taken.
            if (a < b && memReserveAllInWindow(a, b, order, type, &got) == 0) sum += got;
        }
    }
    if (total != nullptr) *total = sum;
    return 0;
}

u64 numaReserveChunked(u32 granuleMb, u64 total, u32 type, u32 mask, u64 guestAddress) {
    if (granuleMb == 0) return 0;
    const u64 granule = granuleBytes(granuleMb);
    u64 reserved = 0;
    for (u64 i = total / granule; i > 0; --i) {
        // Stopping at the first failure keeps the backed guest memory contiguous: the result is
        // the length of a prefix starting at guestAddress, which numaBackGuestChunk relies on to
        // continue.
        if (!reserveBacked(granule, kNumaOrder2M, type, mask, guestAddress)) return reserved;
        reserved += granule;
        guestAddress += granule;
    }
    u64 rest = total % granule;
    u8 order = kNumaOrder4K;
    // With 64 MB granules, 69 MB leaves 5 MB: 4 MB are taken in 2 MB alignment and the last 1 MB
    // is not. A remainder of 0x800 is rounded up to 0x1000, so the result can exceed total by less
    // than a page.
    if (rest > kNumaSmallRemainderMax) {
        rest = memAlignDown(rest, kNumaBytes2M);
        order = kNumaOrder2M;
    } else {
        // A piece of a page would leave the rest of that page to someone
        // else while the guest's page tables map all of it.
        rest = rest > kNumaBytes4K ? memAlignDown(rest, kNumaBytes4K) : memAlignUp(rest, kNumaBytes4K);
    }
    if (rest != 0 && reserveBacked(rest, order, type, mask, guestAddress)) reserved += rest;
    return reserved;
}

u32 numaBackGuestChunk(u32 granuleMb, u64 size, u32 type, u32 mask, u64 guestAddress) {
    u64 missing = size;
    // Each pass continues behind the part already backed. 69 MB with 64 MB granules gets 68 MB
    // first; the pass with 32 MB finds no whole granule and takes the missing 1 MB as a small
    // remainder. The pass with 1 MB is the last.
    for (u32 granule = granuleMb; missing != 0 && granule != 0; granule /= 2) {
        const u64 got = numaReserveChunked(granule, missing, type, mask, guestAddress);
        // Clamped because a pass may round up to a whole page and return more than was missing;
        // the plain subtraction would wrap.
        missing -= min64(got, missing);
        guestAddress += got;
    }
    // On failure the pieces already backed stay reserved.
    return missing == 0 ? 0 : errSet(kErrMemNoPlace, kLocNumaNothing, hi(missing), lo(missing), mask);
}

u64 numaReserveRange(u32 granuleMb, u64 limit, u64 size, u32 type, u32 mask) {
    if (granuleMb == 0) return 0;
    const u64 granule = granuleBytes(granuleMb);
    u64 reserved = 0;
    for (u64 i = size / granule; i > 0; --i) {
        if (numaReserve(granule, limit, kNumaOrder2M, type, mask, nullptr) != 0) return reserved;
        reserved += granule;
    }
    u64 rest = size % granule;
    u8 order = kNumaOrder4K;
    // No guest address is recorded here, so a remainder below 4 KB is dropped instead of rounded
    // up: 0x1800 takes 0x1000, 0x800 takes nothing. The result never exceeds size.
    if (rest <= kNumaSmallRemainderMax) {
        rest = rest < kNumaBytes4K ? 0 : memAlignDown(rest, kNumaBytes4K);
    } else {
        rest = memAlignDown(rest, kNumaBytes2M);
        order = kNumaOrder2M;
    }
    if (rest != 0 && numaReserve(rest, limit, order, type, mask, nullptr) == 0) reserved += rest;
    return reserved;
}

bool numaReserveRestOfNodes(u8 apicId) {
    // The APIC ID serves twice: it finds the OS whose key gives the mask, and it is the type under
    // which the memory is reserved.
    const u32 mask = numaNodeMaskOfOs(partitionIdOfBootApic(apicId));
    // Whole pages below 2 MB: the OS's page tables map a page whole.
    if (numaReserveNode(0, kNumaLowWindowEnd, kNumaOrder4K, apicId, mask, nullptr) != 0) return false;
    return numaReserveNode(kNumaLowWindowEnd, kNumaTop, kNumaOrder2M, apicId, mask, nullptr) == 0;
}

void numaReset() { freeNodes(); }
