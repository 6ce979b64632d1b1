// PRD tables from data descriptions, guest addresses checked through the
// OS's guest-memory view; substitute sectors into request data; guest PRD
// lists narrowed to part of their sectors; TRIM range lists checked.
#include "storage/guest_transfer.h"

#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "memory/mem_reserve.h"

namespace {

// Null until ataSetGuestViews is called; viewFor then yields no view, and guest ranges are refused
// rather than taken unchecked.
AtaGuestViewFn viewOf;

const GuestMemory* viewFor(u16 os) { return viewOf != nullptr ? viewOf(os) : nullptr; }

u32 lo(u64 v) { return static_cast<u32>(v); }
u32 hi(u64 v) { return static_cast<u32>(v >> 32); }

// A command without a byte count gets the default size, so the callers never work with a linear
// length of 0 from an unset field.
u32 linearBytes(const AtaCmd* cmd) { return cmd->byteCount != 0 ? cmd->byteCount : kAtaLinearDefaultBytes; }
// The count field holds the size less one: 511 means 512 bytes, and an entry can never describe 0
// bytes.
u32 ahciEntryBytes(const AhciPrd& e) { return (e.countAndFlags & kAhciPrdCountMask) + 1; }
u64 ahciEntryAddress(const AhciPrd& e) { return static_cast<u64>(e.baseHigh) << 32 | e.baseLow; }
// The mask drops bit 0 before the zero test, so a count of 0 and a count of 1 both give 65,536
// bytes.
u32 ideEntryBytes(const IdePrdEntry& e) {
    const u32 bytes = e.count & kIdePrdCountMask;
    return bytes != 0 ? bytes : kIdePrdZeroCountBytes;
}

// The request is the hypervisor's, or its buffer is: no guest check.
bool hostAddressed(const AtaCmd* cmd) { return cmd->osNumber == kDrvOsHypervisor || cmd->hvPrdList != 0; }

// The two failures are kept apart because they lead to different log messages; both make the table
// builder return 0.
enum class Added { Ok, Refused, TooMany };

// The table being filled, up to its limit.
struct PrdWriter {
    AhciPrd* table;
    u32 count;
    u32 limit;

    // One host range in entries of at most maxPiece bytes. Every entry is
    // word-aligned with an even size, as the controller requires: it would
    // otherwise move bytes outside the checked range.
    Added addHost(u64 host, u32 bytes, u32 upper, u32 maxPiece) {
        // With a piece limit of 4 MB, a 10 MB range becomes entries of 4, 4 and 2 MB. An odd size
        // shows only at the last piece, when earlier entries are already in the table, so on
        // failure the callers return 0 and the table's contents must not be used.
        for (u32 left = bytes; left != 0;) {
            const u32 piece = left < maxPiece ? left : maxPiece;
            if ((host & 1) != 0 || (piece & 1) != 0) return Added::Refused;
            if (count >= limit) return Added::TooMany;
            // The size is stored less one, and the caller's upper bits go into every piece, so an
            // interrupt bit on a split entry is repeated in each part.
            table[count++] = {lo(host), hi(host), 0, (upper & kAhciPrdUpperBits) | (piece - 1)};
            host += piece;
            left -= piece;
        }
        return Added::Ok;
    }

    // One guest range of the OS: the whole range must be its memory (and
    // writable when the device writes it); each host-contiguous run becomes
    // entries of its own.
    Added addGuest(const GuestMemory* view, u64 guest, u32 bytes, bool deviceWrites, u32 upper, u32 maxPiece) {
        // The limit is tested on the address first, which keeps kMemGuestAddressLimit - guest from
        // wrapping in the second test.
        if (view == nullptr || bytes == 0 || guest >= kMemGuestAddressLimit || bytes > kMemGuestAddressLimit - guest)
            return Added::Refused;
        if (!gmContains(view, guest, bytes) || (deviceWrites && !gmWritable(view, guest, bytes))) return Added::Refused;
        u64 at = guest;
        // Every turn writes at least one entry, so the table's limit ends it.
        for (u32 left = bytes; left != 0;) {
            // The translation gives the host address of this point and how many bytes follow it
            // contiguously in host memory. Two adjoining guest pages of 4096 bytes that lie apart
            // in host memory take two turns and two entries. A run of 0 is refused because the
            // loop would not advance.
            u64 host = 0;
            u64 run = 0;
            if (!gmTranslate(view, at, &host, &run) || run == 0) return Added::Refused;
            const u32 piece = run < left ? static_cast<u32>(run) : left;
            const Added added = addHost(host, piece, upper, maxPiece);
            if (added != Added::Ok) return added;
            at += piece;
            left -= piece;
        }
        return Added::Ok;
    }
};

void tooMany(u16 os) { logPrint(3, "OS%u SG list invalid. Too many list entries.\n", os); }

void refusedList(u16 os, bool deviceWrites, u64 address, u32 bytes) {
    if (deviceWrites) {
        logPrint(3, "/OS/%u ATA DMA memory is not writable for OS (0x%08llX Size: 0x%X)\n", os,
                 static_cast<unsigned long long>(address), bytes);
    } else {
        logPrint(3, "/OS/%u ATA DMA memory is not assigned to  OS (0x%08llX Size: 0x%X)\n", os,
                 static_cast<unsigned long long>(address), bytes);
    }
}

// One range becomes the whole table. Hypervisor data goes in as a host address, anything else
// through the OS's view; either failure is logged and returned as 0, which the caller takes as a
// refused command.
u32 buildLinear(const AtaCmd* cmd, PrdWriter* w, bool deviceWrites) {
    const u32 bytes = linearBytes(cmd);
    // A linear transfer leaves the last entry of the table unused.
    w->limit = kAtaMaxPrdEntries - 1;
    Added added = Added::Refused;
    if (cmd->dataKind == kAtaDataHvLinear || cmd->osNumber == kDrvOsHypervisor) {
        added = w->addHost(cmd->linearAddress, bytes, 0, kAhciPrdMaxBytes);
    } else {
        added = w->addGuest(viewFor(cmd->osNumber), cmd->linearAddress, bytes, deviceWrites, 0, kAhciPrdMaxBytes);
    }
    if (added == Added::TooMany) {
        tooMany(cmd->osNumber);
        return 0;
    }
    if (added == Added::Refused) {
        const unsigned long shown = static_cast<unsigned long>(cmd->linearAddress);
        if (deviceWrites) {
            logPrint(3, "/OS/%u ATA DMA memory is not writable for OS (0x%08lX Size: 0x%X)\n", cmd->osNumber, shown,
                     bytes);
        } else {
            logPrint(3, "/OS/%u ATA DMA memory is not assigned to  OS (0x%08lX Size: 0x%X)\n", cmd->osNumber, shown,
                     bytes);
        }
        return 0;
    }
    return w->count;
}

// Kinds 3 and 4 share everything but the entry format.
template <typename Entry, u32 (*bytesOf)(const Entry&), u64 (*addressOf)(const Entry&), u32 (*upperOf)(const Entry&)>
u32 buildList(const AtaCmd* cmd, const Entry* list, PrdWriter* w, bool deviceWrites, bool sizeMessage) {
    if (list == nullptr || cmd->prdCount == 0) return 0;
    if (cmd->prdCount > kAtaMaxPrdEntries) {
        logPrint(3, "OS%u AHCI SG list invalid. Too many list entries. (%u)\n", cmd->osNumber, cmd->prdCount);
        return 0;
    }
    // A hypervisor list needs no view, and its addresses go into the table as they are. All other
    // entries are checked and translated one at a time, and the first refusal ends the whole
    // build.
    const bool host = hostAddressed(cmd);
    const GuestMemory* view = host ? nullptr : viewFor(cmd->osNumber);
    u64 sum = 0;
    for (u32 i = 0; i < cmd->prdCount; ++i) {
        const Entry& e = list[i];
        const u32 bytes = bytesOf(e);
        const u64 address = addressOf(e);
        sum += bytes;
        const Added added = host ? w->addHost(address, bytes, upperOf(e), kAhciPrdMaxBytes)
                                 : w->addGuest(view, address, bytes, deviceWrites, upperOf(e), kAhciPrdMaxBytes);
        if (added == Added::TooMany) {
            tooMany(cmd->osNumber);
            return 0;
        }
        if (added == Added::Refused) {
            refusedList(cmd->osNumber, deviceWrites, address, bytes);
            return 0;
        }
    }
    // The entries must add up to the command's byte count exactly, neither less nor more: three
    // entries of 4096 bytes for an 8192-byte command are refused although each one passed its own
    // check.
    if (sum != cmd->byteCount) {
        if (sizeMessage)
            logPrint(3, "OS%u Invalid size of SG list entries: 0x%08X (Bytes to transfer: 0x%08X)\n", cmd->osNumber,
                     static_cast<u32>(sum), cmd->byteCount);
        return 0;
    }
    return w->count;
}

u64 ideEntryAddress(const IdePrdEntry& e) { return e.address; }
u32 ahciEntryUpper(const AhciPrd& e) { return e.countAndFlags & kAhciPrdUpperBits; }
u32 ideEntryUpper(const IdePrdEntry&) { return 0; }

// The hypervisor buffer of a linear description as a pointer, or null.
u8* hostBuffer(const AtaCmd* cmd) {
    // Where pointers are 32 bits wide, an address above 4 GB would be cut to a different one by
    // the cast, so it yields null instead.
    if (cmd->linearAddress == 0 || cmd->linearAddress > static_cast<u64>(~static_cast<uintptr_t>(0))) return nullptr;
    return reinterpret_cast<u8*>(static_cast<uintptr_t>(cmd->linearAddress));
}

// Decides whether the data can be reached with a plain pointer; otherwise the address has to go
// through a guest view.
bool hvBuffer(const AtaCmd* cmd) {
    return cmd->dataKind == kAtaDataHvLinear ||
           (cmd->dataKind == kAtaDataGuestLinear && cmd->osNumber == kDrvOsHypervisor);
}

// A range is one 64-bit value with the first LBA in the low 48 bits and the sector count in the
// upper 16. The value 0x0008000000001000 is 8 sectors from LBA 0x1000.
constexpr u32 kTrimRangeBytes = 8;
constexpr u64 kTrimLbaMask = 0x0000FFFFFFFFFFFFull;
constexpr u32 kTrimLengthShift = 48;
constexpr u32 kAtaDsmTrim = 1u << 0;
// The command's count field names at most 0xFFFF blocks of ranges.
constexpr u32 kTrimMaxBytes = 0xFFFF * kAtaSectorBytes;
constexpr u32 kTrimChunkRanges = 64;

}  // namespace

void ataSetGuestViews(AtaGuestViewFn fn) { viewOf = fn; }

const GuestMemory* ataGuestViewOf(u16 osNumber) { return viewFor(osNumber); }

u32 ataReadIdePrdTable(const GuestMemory* view, u32 address, u32 byteCount, IdePrdEntry* out, u32 room) {
    if (view == nullptr || out == nullptr || byteCount == 0) return 0;
    // For 70,000 bytes, entries of 65,536 and 4,464 with the end mark on the second give 2. The
    // mark on the first gives 0 because bytes are missing, and a third entry gives 0 because the
    // bytes were covered before it. On a 0 result, out may already hold entries.
    u64 covered = 0;
    const u64 base = address & kIdePrdTableAddressMask;
    for (u32 i = 0; i < room; ++i) {
        IdePrdEntry e{};
        // Each entry is fetched once into a local copy, and that copy is both checked and stored,
        // so a guest changing its table meanwhile cannot make the two differ.
        if (gmRead(view, base + static_cast<u64>(i) * sizeof(IdePrdEntry), &e, sizeof(e)) != 0) return 0;
        const bool last = (e.flags & kIdePrdEndOfTable) != 0;
        // Entries past the bytes would never be reached: such a list is
        // not what the guest meant.
        if (covered >= byteCount) return 0;
        out[i] = e;
        covered += ideEntryBytes(e);
        if (last) return covered >= byteCount ? i + 1 : 0;
    }
    return 0;
}

u32 ataBuildPrdTable(const AtaCmd* cmd, AhciPrd* table) {
    if (cmd == nullptr || table == nullptr) return 0;
    PrdWriter w{table, 0, kAtaMaxPrdEntries};
    // The device writes memory for every command that does not write the disk.
    const bool deviceWrites = !ataIsWriteCommand(cmd->command);
    switch (cmd->dataKind) {
    case kAtaDataGuestLinear:
    case kAtaDataHvLinear: return buildLinear(cmd, &w, deviceWrites);
    case kAtaDataAhciPrd:
        // The template arguments decode size, address and upper bits of the entry format, so both
        // list kinds pass through the same checks.
        return buildList<AhciPrd, ahciEntryBytes, ahciEntryAddress, ahciEntryUpper>(cmd, cmd->ahciPrd, &w, deviceWrites,
                                                                                    true);
    case kAtaDataIdePrd:
        return buildList<IdePrdEntry, ideEntryBytes, ideEntryAddress, ideEntryUpper>(cmd, cmd->idePrd, &w, deviceWrites,
                                                                                     false);
    default: return 0;
    }
}

u32 ataCopyToGuest(u64 guest, u32 size, const void* source, u16 osNumber) {
    if (size == 0 || source == nullptr) return 0;
    const GuestMemory* view = viewFor(osNumber);
    if (view == nullptr || gmWrite(view, guest, source, size) != 0) {
        logPrint(3, "ATA DMA memory target is not assigned to OS%u (0x%08llX Size: 0x%X)\n", osNumber,
                 static_cast<unsigned long long>(guest), size);
        return 0;
    }
    return size;
}

bool ataCopySectorToRequest(const u8* sector, u32 offset, const AtaCmd* cmd) {
    if (sector == nullptr || cmd == nullptr) return false;
    // Computed in 64 bits, so an offset near 4 GB cannot wrap round and pass the size tests below.
    const u64 end = static_cast<u64>(offset) + kAtaSectorBytes;
    if (hvBuffer(cmd)) {
        u8* buffer = hostBuffer(cmd);
        if (buffer == nullptr || end > linearBytes(cmd)) return false;
        memcpy(buffer + offset, sector, kAtaSectorBytes);
        return true;
    }
    if (cmd->dataKind == kAtaDataGuestLinear) {
        if (end > linearBytes(cmd)) return false;
        return ataCopyToGuest(cmd->linearAddress + offset, kAtaSectorBytes, sector, cmd->osNumber) == kAtaSectorBytes;
    }
    if (cmd->dataKind != kAtaDataAhciPrd || cmd->hvPrdList != 0 || cmd->ahciPrd == nullptr ||
        cmd->prdCount > kAtaMaxPrdEntries)
        return false;
    // The whole sector must fit before a byte of it is placed.
    u64 total = 0;
    for (u32 i = 0; i < cmd->prdCount; ++i) total += ahciEntryBytes(cmd->ahciPrd[i]);
    if (end > total) return false;
    u64 position = 0;
    u32 placed = 0;
    for (u32 i = 0; i < cmd->prdCount; ++i) {
        const AhciPrd& e = cmd->ahciPrd[i];
        const u32 bytes = ahciEntryBytes(e);
        // Here want is the position in the data area of the next byte to place, and position is
        // where this entry starts. With entries of 300 and 724 bytes and offset 0, the first takes
        // 300 bytes and the second the remaining 212 from its start. With offset 512 the first is
        // passed over, and the second takes all 512 bytes from its byte 212.
        const u64 want = static_cast<u64>(offset) + placed;
        if (want < position + bytes) {
            const u32 delta = static_cast<u32>(want - position);
            const u32 left = kAtaSectorBytes - placed;
            const u32 n = bytes - delta < left ? bytes - delta : left;
            if (ataCopyToGuest(ahciEntryAddress(e) + delta, n, sector + placed, cmd->osNumber) != n) return false;
            placed += n;
            if (placed == kAtaSectorBytes) return true;
        }
        position += bytes;
    }
    return false;
}

// Walks the list by byte position and cuts each entry to the kept range. For 4 sectors in two
// 1024-byte entries before others, skip 1 and take 2 keep bytes 512 to 1535: the first entry gives
// its address plus 512 with 512 bytes, the second its own address with 512 bytes. Each guest entry
// yields at most one output entry, so out needs room for guestCount.
u32 ataTrimPrdList(AhciPrd* out, const AhciPrd* guest, u32 guestCount, u32 sectorCount, u32 skip, u32 take) {
    if (out == nullptr || guest == nullptr || guestCount == 0 || guestCount > kAtaMaxPrdEntries || take == 0) return 0;
    if (static_cast<u64>(skip) + take > sectorCount) return 0;
    const u64 first = static_cast<u64>(skip) * kAtaSectorBytes;
    const u64 end = (static_cast<u64>(skip) + take) * kAtaSectorBytes;
    u64 position = 0;
    u32 n = 0;
    for (u32 i = 0; i < guestCount && position < end; ++i) {
        const AhciPrd& e = guest[i];
        const u64 bytes = ahciEntryBytes(e);
        const u64 from = position > first ? position : first;
        const u64 to = position + bytes < end ? position + bytes : end;
        if (from < to) {
            const u64 address = ahciEntryAddress(e) + (from - position);
            // These remain guest addresses; nothing is translated or checked against the OS's
            // memory at this point.
            out[n++] = {lo(address), hi(address), 0,
                        (e.countAndFlags & kAhciPrdUpperBits) | static_cast<u32>(to - from - 1)};
        }
        position += bytes;
    }
    // The guest list must cover every kept sector.
    return position >= end ? n : 0;
}

bool ataCheckTrim(const AtaDevQueue* dev, const AtaCmd* cmd, AtaRangeAllowedFn allowed) {
    if (cmd == nullptr || cmd->command != kAtaCmdDataSetManagement || (cmd->features & kAtaDsmTrim) == 0) return false;
    if (cmd->dataKind != kAtaDataGuestLinear && cmd->dataKind != kAtaDataHvLinear) return false;
    const u32 bytes = linearBytes(cmd);
    if (bytes > kTrimMaxBytes) return false;
    const u32 ranges = bytes / kTrimRangeBytes;
    const bool host = hvBuffer(cmd);
    // Hypervisor data is read through a pointer and guest data through the OS's view; without the
    // one that applies, the command is refused.
    const u8* buffer = host ? hostBuffer(cmd) : nullptr;
    const GuestMemory* view = host ? nullptr : viewFor(cmd->osNumber);
    if (host ? buffer == nullptr : view == nullptr) return false;
    u64 chunk[kTrimChunkRanges];
    for (u32 done = 0; done < ranges;) {
        // The list is read in blocks of up to 64 ranges, 512 bytes, so the stack buffer stays
        // small: a 1024-byte list takes two turns.
        const u32 n = ranges - done < kTrimChunkRanges ? ranges - done : kTrimChunkRanges;
        const u32 at = done * kTrimRangeBytes;
        if (host) {
            memcpy(chunk, buffer + at, n * kTrimRangeBytes);
        } else if (gmRead(view, cmd->linearAddress + at, chunk, n * kTrimRangeBytes) != 0) {
            return false;
        }
        for (u32 i = 0; i < n; ++i) {
            const u64 lba = chunk[i] & kTrimLbaMask;
            const u64 length = chunk[i] >> kTrimLengthShift;
            if (length == 0) return done + i != 0;
            // The hypervisor's own ranges are not held against partitions. For an OS, a missing
            // callback counts as a refusal, and one refused range fails the command as a whole.
            if (cmd->osNumber == kDrvOsHypervisor) continue;
            if (allowed == nullptr || !allowed(dev, cmd->osNumber, lba, length)) {
                logPrint(3, "Invalid TRIM command for unassigned LBAs %llu - %llu from OS%u\n",
                         static_cast<unsigned long long>(lba), static_cast<unsigned long long>(lba + length - 1),
                         cmd->osNumber);
                return false;
            }
        }
        done += n;
    }
    return ranges != 0;
}
