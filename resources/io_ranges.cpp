// The I/O-port range table. Changed only on the boot CPU during start-up,
// then frozen and read without locks.
#include "resources/io_ranges.h"

#include "config/os_section.h"
#include "config/registry.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/partition.h"

namespace {

// Keeps the table that says which owner each range of I/O ports belongs to: an OS, the hypervisor
// or everyone. Ranges arrive through ioRangeAdd, either directly, through ioRangeAssignToOs or
// from the configuration sections, and one that overlaps another owner's is refused. The array
// stays sorted by first port, and touching ranges of one owner are merged where their length still
// fits. ioRangePrint freezes the table, logs it and publishes it in the registry; after that
// additions fail while lookups go on.
constexpr u32 kLocFrozen = 0x0406A001;
constexpr u32 kLocLimit = 0x0406A002;
constexpr u32 kLocConflict = 0x0406A003;
constexpr u32 kLocGrow = 0x0406A004;
constexpr u32 kLocConfigValues = 0x0406A005;
constexpr u32 kLocSharedAndOs = 0x0406A006;
constexpr u32 kLocConfigConflict = 0x0406A007;
constexpr u32 kLocPublish = 0x0406A008;
constexpr u32 kLocMissingKey = 0x0406A009;

constexpr const char* kSectionBase = "/IO_RANGE/";
// Room for the ten characters of the prefix, a section number of up to five digits and the
// terminating zero.
constexpr u32 kSectionPathSize = 16;
constexpr const char* kComToLogKey = "virtual_COM-to-log_port";

// The table owns entries, a heap array with capacity slots of which the first count are in use.
// Between calls they are sorted by first port, and no two entries of different owners overlap.
struct IoTable {
    IoRange* entries = nullptr;
    u32 count = 0;
    u32 capacity = 0;
    bool frozen = false;
};
IoTable table;

// One past the last port, in 32 bits because it can be 0x10000: first 0xFFF8 with length 8 ends
// there and would wrap to 0 in 16 bits.
u32 endOf(const IoRange& r) { return static_cast<u32>(r.first) + r.length; }

// Owner values outside the known set turn into the hypervisor, so such ports end up hidden rather
// than given to an OS.
u16 normalOwner(u32 owner) {
    if (owner <= kIoOwnerMaxOs || owner == kIoOwnerHypervisor || owner == kIoOwnerShared)
        return static_cast<u16>(owner);
    return kIoOwnerHypervisor;
}

// All 65,536 ports do not fit a 16-bit length: such a union stays two
// entries of the same owner.
bool unionFits(const IoRange& a, u32 first, u32 end) {
    u32 lo = a.first < first ? a.first : first;
    u32 hi = endOf(a) > end ? endOf(a) : end;
    return hi - lo < kIoPortLimit;
}

// Call only after unionFits: a union of all 65,536 ports would be stored with length 0. Any gap
// between the two ranges would be swallowed, so callers also check that they touch or overlap.
void setUnion(IoRange* into, u32 first, u32 end) {
    u32 lo = into->first < first ? into->first : first;
    u32 hi = endOf(*into) > end ? endOf(*into) : end;
    into->first = static_cast<u16>(lo);
    into->length = static_cast<u16>(hi - lo);
}

// After a merge an entry may reach into its same-owner neighbours: fold
// them into it. Compacted in place rather than through a marker value, so
// that a real range at port 0xFFFF is never mistaken for a dropped one.
void compact() {
    // Without this an empty table would leave with a count of 1. The entries must be sorted
    // already, because each one is compared only with the last one kept.
    if (table.count == 0) return;
    u32 kept = 0;
    for (u32 i = 1; i < table.count; ++i) {
        IoRange& last = table.entries[kept];
        const IoRange& next = table.entries[i];
        // Entries that merely touch are folded as well. For one owner, 0x3F0 with length 0x10
        // followed by 0x3F8 with length 8 becomes the single entry 0x3F0 with length 0x10.
        if (next.owner == last.owner && next.first <= endOf(last) && unionFits(last, next.first, endOf(next))) {
            setUnion(&last, next.first, endOf(next));
        } else {
            table.entries[++kept] = next;
        }
    }
    table.count = kept + 1;
}

// Adds a single slot. The old array is released only after the copy, so a failed allocation leaves
// the table intact. Success invalidates pointers handed out by ioRangeGet.
bool grow() {
    u32 capacity = table.capacity + 1;
    auto* bigger = static_cast<IoRange*>(malloc(capacity * sizeof(IoRange)));
    if (bigger == nullptr) return false;
    if (table.count != 0) memcpy(bigger, table.entries, table.count * sizeof(IoRange));
    free(table.entries);
    table.entries = bigger;
    table.capacity = capacity;
    return true;
}

// The inclusive end, for messages. The length must not be 0, or the result would lie before first.
u32 lastPort(u32 first, u32 length) { return first + length - 1; }

void sectionPath(char* path, u32 n) { snprintf(path, kSectionPathSize, "%s%u", kSectionBase, n); }

// A required DWORD; on failure the registry's error, or for a missing key
// (for which the registry records none) a bad configuration.
u32 readRequired(const char* path, const char* key, u32* value) {
    // Cleared first so that an error found afterwards belongs to this read and not to an earlier
    // one.
    errClear();
    if (regReadDword(path, key, value) == sizeof(u32)) return 0;
    u32 code = errGetLast();
    return code != 0 ? code : errSet(kErrIoRange, kLocMissingKey);
}

// Turns one section into one table entry. The section needs base_port and length; OS gives the
// range to that OS, a nonzero shared opens it to all, and with neither the ports are hidden for
// the hypervisor.
u32 fromSection(const char* path) {
    u32 base = 0, length = 0;
    u32 result = readRequired(path, "base_port", &base);
    if (result == 0) result = readRequired(path, "length", &length);
    if (result != 0) return result;
    if (length == 0 || base > 0xFFFF || length > 0xFFFF) {
        logPrint(0, "[%s] has invalid configuration values:\n    base 0x%04X length 0x%04X\n", path, base, length);
        return errSet(kErrIoRange, kLocConfigValues, base, length);
    }
    u32 shared = 0, os = 0;
    regReadDword(path, "shared", &shared);
    // Presence is tested rather than the value, because 0 is a valid OS number.
    bool hasOs = regReadDword(path, "OS", &os) == sizeof(u32);
    u32 last = lastPort(base, length);
    if (hasOs && shared != 0) {
        logPrint(0,
                 "I/O ports 0x%04X through 0x%04X cannot be shared and exclusively assigned to\n  %s/%u at the same "
                 "time.\n",
                 base, last, "/OS", os);
        logPrint(0, "Please remove the Key \"%s\" or \"%s\" from section [%s] in\n  Configuration File.\n", "shared",
                 "OS", path);
        return errSet(kErrIoRange, kLocSharedAndOs, base, length, os);
    }
    u16 first16 = static_cast<u16>(base), length16 = static_cast<u16>(length);
    result = hasOs ? ioRangeAssignToOs(first16, length16, os)
                   : ioRangeAdd(first16, length16, shared != 0 ? kIoOwnerShared : kIoOwnerHypervisor);
    if (result == 0) return 0;
    // Only range refusals get the conflict text below; a frozen table or a lack of memory is
    // passed on unchanged.
    if (result != kErrIoRange) return result;
    // Ranges past port 65535 cannot come from here (both values are at most
    // 0xFFFF, but their sum can be): that refusal has its own message already.
    if (base + length > kIoPortLimit) return result;
    logPrint(0, "I/O assignment conflict detected.\n");
    if (hasOs) {
        logPrint(0, "I/O ports 0x%04X through 0x%04X cannot be assigned to %s/%u because they\n", base, last, "/OS",
                 os);
    } else if (shared != 0) {
        logPrint(0, "I/O ports 0x%04X through 0x%04X cannot be shared because they\n", base, last);
    } else {
        logPrint(0, "I/O ports 0x%04X through 0x%04X cannot be hidden because they\n", base, last);
    }
    logPrint(0, "  overlap with another implicit or explicit assignment.\n");
    return errSet(kErrIoRange, kLocConfigConflict, base, length);
}

}  // namespace

// All refusals come before the first change, so a failed call leaves the table as it was. An empty
// range succeeds without adding an entry, provided the table is not frozen.
u32 ioRangeAdd(u16 first, u16 length, u32 owner) {
    if (table.frozen) return errSet(kErrIoFrozen, kLocFrozen, first, length, owner);
    const u32 end = static_cast<u32>(first) + length;
    if (end > kIoPortLimit) {
        logPrint(3, "I/O range exceeds limit of 65536\n    base 0x%04X length 0x%04X\n", first, length);
        return errSet(kErrIoRange, kLocLimit, first, length, owner);
    }
    if (length == 0) return 0;
    const u16 who = normalOwner(owner);

    // The sort order allows the search to stop at the first entry that begins beyond the new end.
    for (u32 i = 0; i < table.count && table.entries[i].first <= end; ++i) {
        const IoRange& e = table.entries[i];
        // Strict comparisons let different owners sit side by side: 0x3F8 with length 8 ends at
        // 0x400 and does not conflict with a range starting there.
        if (e.owner != who && e.first < end && first < endOf(e)) {
            return errSet(kErrIoRange, kLocConflict, static_cast<u32>(e.first) << 16 | e.length, e.owner,
                          static_cast<u32>(first) << 16 | length, who);
        }
    }

    for (u32 i = 0; i < table.count; ++i) {
        IoRange& e = table.entries[i];
        // Touching is enough to merge: port 0x60 and port 0x61 of one owner become 0x60 with
        // length 2. If the union would not fit, the search goes on and the range may end up as an
        // entry of its own.
        if (e.owner == who && e.first <= end && first <= endOf(e) && unionFits(e, first, end)) {
            setUnion(&e, first, end);
            // The union may have moved the entry's first port down, and compact needs sorted
            // neighbours.
            ioRangeSort();
            compact();
            return 0;
        }
    }

    if (table.count == table.capacity && !grow())
        return errSet(kErrNotEnoughMemory, kLocGrow, sizeof(IoRange), table.count, table.capacity);
    table.entries[table.count++] = IoRange{first, length, who};
    ioRangeSort();
    return 0;
}

u32 ioRangeAssignToOs(u16 first, u16 length, u32 osNumber) {
    // One value per OS: looked up once rather than port by port.
    if (osNumber < kPartitionSections) {
        char path[kOsPathSize];
        snprintf(path, sizeof(path), "/OS/%u", osNumber);
        u32 logPort = 0;
        // This only leads to a warning about a port claimed twice; the range is assigned either
        // way.
        if (regReadDword(path, kComToLogKey, &logPort) == sizeof(u32) && logPort >= first &&
            logPort < static_cast<u32>(first) + length && osVirtualComToLogPort(static_cast<u16>(logPort), osNumber)) {
            logPrint(3,
                     "%s/%u \"%s\" is configured but the COM port is also assigned by the I/O range with base 0x%X.\n",
                     "/OS", osNumber, kComToLogKey, first);
        }
    }
    // The table identifies an OS by its boot CPU's APIC ID, not by its section number.
    // ioRangePrint translates back for the log.
    return ioRangeAdd(first, length, partitionBootApicOfId(osNumber));
}

u32 ioRangeGetCount() { return table.count; }

// Null past the end. The pointer leads into the live array, so a later addition may move or change
// what it shows; it is stable once the table is frozen.
const IoRange* ioRangeGet(u32 n) { return n < table.count ? &table.entries[n] : nullptr; }

// The first match is enough, because overlapping entries can only have the same owner. A port
// outside every range yields kIoOwnerNone.
u32 ioPortGetOwner(u16 port) {
    for (u32 i = 0; i < table.count; ++i) {
        const IoRange& e = table.entries[i];
        if (e.first <= port && port < endOf(e)) return e.owner;
    }
    return kIoOwnerNone;
}

void ioRangeSort() {
    // Also protects the subtraction below, which would wrap around for an empty table.
    if (table.count < 2) return;
    // Each pass moves the highest remaining entry to the end, so the next can stop one earlier. A
    // pass without a swap ends the sort, which makes an already sorted table cost one pass.
    for (u32 pass = table.count - 1; pass > 0; --pass) {
        bool swapped = false;
        for (u32 i = 0; i < pass; ++i) {
            if (table.entries[i].first > table.entries[i + 1].first) {
                IoRange t = table.entries[i];
                table.entries[i] = table.entries[i + 1];
                table.entries[i + 1] = t;
                swapped = true;
            }
        }
        if (!swapped) break;
    }
}

u32 ioRangePrint() {
    // Frozen before anything is logged or published, so the output stays true afterwards. It
    // remains frozen even if the registry write fails.
    table.frozen = true;
    logPrintNoScreen("I/O port configuration:\nstart  -  end   ( size ) OS \n");
    for (u32 i = 0; i < table.count; ++i) {
        const IoRange& e = table.entries[i];
        logPrintNoScreen("0x%04X - 0x%04X (0x%04X) ", e.first, lastPort(e.first, e.length), e.length);
        if (e.owner == kIoOwnerHypervisor) {
            logPrintNoScreen("-\n");
        } else if (e.owner == kIoOwnerShared) {
            logPrintNoScreen("shared\n");
        } else {
            logPrintNoScreen("%u\n", partitionIdOfBootApic(static_cast<u8>(e.owner)));
        }
    }
    if (table.count == 0) return errClear();
    // The array is published as raw IoRange records, so a change to that struct changes the
    // registry value too. An empty table publishes nothing.
    if (regWriteBinary(kIoRegistryPath, kIoRegistryKey, table.entries, table.count * sizeof(IoRange)) < 0) {
        u32 code = errGetLast();
        return code != 0 ? code : errSet(kErrRegistryWrite, kLocPublish);
    }
    return errClear();
}

u32 ioRangesFromConfig() {
    char path[kSectionPathSize];
    for (u32 n = 0; n < kIoConfigSections; ++n) {
        sectionPath(path, n);
        // Section numbers may have gaps; a missing one does not end the search. The first bad
        // section does, and ranges added before it stay in the table.
        if (!regExists(path, nullptr)) continue;
        u32 result = fromSection(path);
        if (result != 0) return result;
    }
    return errClear();
}

void ioRangeReset() {
    free(table.entries);
    // Also lifts the freeze, so ranges can be added again. Pointers from ioRangeGet are invalid
    // from here on.
    table = IoTable();
}
