// The registry. Until the start-up registry is created there is no current
// registry: every read answers "missing" (0) and every write -1.
//
// Once attached, the block is the copy in shared memory that guests can
// write. The block's size, entry count, free bytes and fixed state are
// therefore kept here and only written to the block, never read back from
// it; every offset and length read from the block is checked against the
// size kept here before it is followed.
//
// A fixed registry never changes its shape (entries, names, record heads),
// so the attach also takes a private copy of the block and finds paths, keys
// and records there; only the value data is read and written in the shared
// block. A guest that scribbles over the table or the names of the copy
// thus cannot hide a value from the hypervisor or make its writes fail.
#include "config/registry.h"

#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/shared_area.h"

namespace {

constexpr u32 kLocCreate = 0x0201A001;
constexpr u32 kLocGrowFixed = 0x0201A002;
constexpr u32 kLocGrowNoMemory = 0x0201A003;
constexpr u32 kLocGrowForeign = 0x0201A004;
constexpr u32 kLocAllocFixed = 0x0201A005;
constexpr u32 kLocDeleteFixed = 0x0201A006;
constexpr u32 kLocWritePath = 0x0201A007;
constexpr u32 kLocWriteKey = 0x0201A008;
constexpr u32 kLocWriteValue = 0x0201A009;
constexpr u32 kLocReadType = 0x0201A00A;
constexpr u32 kLocDeleteKeyNone = 0x0201A00B;
constexpr u32 kLocDeleteKeyFixed = 0x0201A00C;
constexpr u32 kLocDeleteKeyFailed = 0x0201A00D;
constexpr u32 kLocDeletePathFixed = 0x0201A00E;
constexpr u32 kLocAttachHeader = 0x0201A00F;
constexpr u32 kLocAttachMagic = 0x0201A010;
constexpr u32 kLocAttachSize = 0x0201A011;
constexpr u32 kLocEnsureFixed = 0x0201A012;

// Detail words of error 31 from regAttachShared (0 and 1 are the header size
// and the magic); 3 marks a grow request for a block that is not current.
constexpr u32 kAttachBadSize = 2;
constexpr u32 kGrowNotCurrent = 3;
// First detail word of error 24 by operation.
constexpr u32 kFixedAlloc = 1;
constexpr u32 kFixedGrow = 2;
constexpr u32 kFixedDelete = 3;

// Largest block the heap hands out, rounded down to whole growth steps.
constexpr u32 kMaxTotal = 0x7FFFF000u;

// The current registry and what is known about it without reading it.
u8* block;
u32 total;
u32 freeBytes;
u32 count;
bool fixed;
// Counts the changes that can move a record (growth, a table grown, a record
// deleted, another block) or retype one, so that a lock word found before
// the registry is fixed stays valid until the next of them.
u32 layoutChanges;
// The private copy of an attached block; null for a heap block (which is
// its own shape) or when the copy could not be allocated.
u8* shape;

const u8* structure() { return shape != nullptr ? shape : block; }

// Every field read from the block is read once, through a volatile pointer,
// so that a guest changing it cannot change a value after it was checked.
u32 load32(u32 offset) {
    const volatile u8* p = structure() + offset;
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

void store32(u32 offset, u32 value) { memcpy(block + offset, &value, sizeof(value)); }

u32 entryField(u32 index, u32 field) { return load32(kRegTableOffset + index * kRegEntrySize + field); }
u32 entryKind(u32 index) { return entryField(index, offsetof(RegistryEntry, kind)); }
u32 entryParent(u32 index) { return entryField(index, offsetof(RegistryEntry, parent)); }
u32 entryOffset(u32 index) { return entryField(index, offsetof(RegistryEntry, offset)); }

void setEntry(u32 index, u32 kind, u32 parent, u32 offset) {
    RegistryEntry entry{kind, parent, offset};
    memcpy(block + kRegTableOffset + index * kRegEntrySize, &entry, sizeof(entry));
}

void setEntryOffset(u32 index, u32 offset) {
    store32(kRegTableOffset + index * kRegEntrySize + offsetof(RegistryEntry, offset), offset);
}

u32 tableEnd() { return kRegTableOffset + count * kRegEntrySize; }

// The header fields kept here, written to a growable block after each change.
void syncHeader() {
    store32(offsetof(RegistryHeader, totalSize), total);
    store32(offsetof(RegistryHeader, freeBytes), freeBytes);
    store32(offsetof(RegistryHeader, entryCount), count);
}

// Entry index's record when the slot is used and the whole record (head,
// data and spare byte) lies behind the table and inside the block.
bool recordOf(u32 index, u32* offset, u32* length) {
    u32 o = entryOffset(index);
    if (o == 0 || o < tableEnd() || total < kRegRecordOverhead || o > total - kRegRecordOverhead) return false;
    u32 n = load32(o + offsetof(RegistryRecord, length));
    if (n > total - kRegRecordOverhead - o) return false;
    *offset = o;
    *length = n;
    return true;
}

bool isUsed(u32 index) {
    u32 offset, length;
    return recordOf(index, &offset, &length);
}

// The length data bytes of the record at offset. Value data is what an
// attached block is still read and written in place for, so it is reached
// through the block as a shared area of the size kept here; none when the
// bytes would leave it.
u8* recordData(u32 offset, u32 length) {
    const SharedArea area = saMake(block, total);
    return saBytes(&area, static_cast<u64>(offset) + sizeof(RegistryRecord), length);
}

// First four characters as a detail word, low byte first.
u32 firstFour(const char* text) {
    u32 word = 0;
    for (u32 i = 0; text != nullptr && i < 4 && text[i] != 0; ++i) {
        word |= static_cast<u32>(static_cast<u8>(text[i])) << (8 * i);
    }
    return word;
}

u32 nameLength(const char* text) { return static_cast<u32>(strlen(text)) + 1; }

// A used slot of the kind (and parent, when one is given) whose name record
// matches; names compare by length first, then byte by byte.
s32 findNamed(u32 kind, bool matchParent, u32 parent, const char* name, u32 length) {
    for (u32 i = 0; i < count; ++i) {
        u32 offset, stored;
        if (entryKind(i) != kind || (matchParent && entryParent(i) != parent)) continue;
        if (!recordOf(i, &offset, &stored) || stored != length) continue;
        if (memcmp(structure() + offset + sizeof(RegistryRecord), name, length) == 0) return static_cast<s32>(i);
    }
    return -1;
}

s32 regFindPath(const char* path) { return findNamed(kRegKindPath, false, 0, path, nameLength(path)); }

s32 regFindKey(s32 pathIndex, const char* key) {
    return findNamed(kRegKindKey, true, static_cast<u32>(pathIndex), key, nameLength(key));
}

// The first used slot of the kind under parent.
s32 findChild(u32 kind, s32 parent) {
    for (u32 i = 0; i < count; ++i) {
        if (entryKind(i) == kind && entryParent(i) == static_cast<u32>(parent) && isUsed(i)) return static_cast<s32>(i);
    }
    return -1;
}

s32 regFindKeyEntry(const char* path, const char* key) {
    if (block == nullptr || path == nullptr || key == nullptr) return -1;
    s32 pathIndex = regFindPath(path);
    return pathIndex < 0 ? -1 : regFindKey(pathIndex, key);
}

s32 regFindValueEntry(const char* path, const char* key) {
    s32 keyIndex = regFindKeyEntry(path, key);
    return keyIndex < 0 ? -1 : findChild(kRegKindValue, keyIndex);
}

// The value's record: offset, data length and type.
bool findValue(const char* path, const char* key, u32* offset, u32* length, u32* type) {
    s32 index = regFindValueEntry(path, key);
    if (index < 0 || !recordOf(static_cast<u32>(index), offset, length)) return false;
    *type = load32(*offset + offsetof(RegistryRecord, type));
    return true;
}

// Growth of the heap block by whole steps: one reallocation, the new space
// zeroed so that no stale heap bytes end up in the guests' copy.
bool growBy(u32 steps) {
    if (fixed) {
        errSet(kErrRegFixed, kLocGrowFixed, kFixedGrow, total);
        return false;
    }
    u64 newTotal = static_cast<u64>(total) + static_cast<u64>(steps) * kRegGrowStep;
    void* grown = newTotal > kMaxTotal ? nullptr : realloc(block, static_cast<size_t>(newTotal));
    if (grown == nullptr) {
        errSet(kErrRegNoMemory, kLocGrowNoMemory, 2);
        return false;
    }
    u32 added = static_cast<u32>(newTotal) - total;
    block = static_cast<u8*>(grown);
    ++layoutChanges;
    memset(block + total, 0, added);
    total += added;
    freeBytes += added;
    syncHeader();
    errClear();
    return true;
}

// Steps that make free bytes exceed need (need >= free bytes grows).
bool growBeyond(u64 need) {
    if (need < freeBytes) return true;
    u64 steps = (need - freeBytes) / kRegGrowStep + 1;
    if (steps > kMaxTotal / kRegGrowStep) {
        errSet(kErrRegNoMemory, kLocGrowNoMemory, 2);
        return false;
    }
    return growBy(static_cast<u32>(steps));
}

s32 lowestFreeSlot() {
    for (u32 i = 0; i < count; ++i) {
        if (entryOffset(i) == 0) return static_cast<s32>(i);
    }
    return -1;
}

// 64 more slots: the records move up by 768 bytes. An empty table already
// owns its first slot inside the header, so it takes 12 bytes less.
bool growTable() {
    if (freeBytes < kRegTableGrowBytes && !growBy(1)) return false;
    u32 end = tableEnd();
    ++layoutChanges;
    memmove(block + end + kRegTableGrowBytes, block + end, total - kRegTableGrowBytes - end);
    for (u32 i = 0; i < count; ++i) {
        u32 offset = entryOffset(i);
        if (offset != 0) setEntryOffset(i, offset + kRegTableGrowBytes);
    }
    memset(block + end, 0, kRegTableGrowBytes);
    freeBytes -= count == 0 ? kRegTableGrowBytes - kRegEntrySize : kRegTableGrowBytes;
    count += kRegTableGrowSlots;
    syncHeader();
    return true;
}

s32 regAllocEntry(u32 length, u32 kind, u32 parent) {
    if (fixed) {
        errSet(kErrRegFixed, kLocAllocFixed, kFixedAlloc, length);
        return -1;
    }
    s32 slot = lowestFreeSlot();
    if (slot < 0 || count == 0) {
        if (!growTable()) return -1;
        slot = lowestFreeSlot();
    }
    if (!growBeyond(static_cast<u64>(length) + kRegRecordOverhead)) return -1;
    u32 offset = total - freeBytes;
    store32(offset + offsetof(RegistryRecord, length), length);
    setEntry(static_cast<u32>(slot), kind, parent, offset);
    freeBytes -= length + kRegRecordOverhead;
    syncHeader();
    return slot;
}

bool regDeleteEntry(u32 index) {
    if (fixed) {
        errSet(kErrRegFixed, kLocDeleteFixed, kFixedDelete, index);
        return false;
    }
    u32 offset, length;
    if (index >= count || !recordOf(index, &offset, &length)) return false;
    u32 size = length + kRegRecordOverhead;
    ++layoutChanges;
    memmove(block + offset, block + offset + size, total - offset - size);
    memset(block + total - size, 0, size);
    for (u32 i = 0; i < count; ++i) {
        u32 other = entryOffset(i);
        if (other > offset) setEntryOffset(i, other - size);
    }
    freeBytes += size;
    setEntryOffset(index, 0);
    syncHeader();
    return true;
}

// A path or key entry with its name record.
s32 allocName(const char* name, u32 kind, u32 parent) {
    u32 length = nameLength(name);
    s32 index = regAllocEntry(length, kind, parent);
    if (index < 0) return -1;
    u32 offset = entryOffset(static_cast<u32>(index));
    store32(offset + offsetof(RegistryRecord, type), kRegTypeName);
    // The record was just taken from the free space, so its bytes are inside.
    memcpy(recordData(offset, length), name, length);
    return index;
}

// The record is one recordOf accepted or one just allocated.
void writeRecord(u32 offset, u32 type, const void* data, u32 length) {
    if (load32(offset + offsetof(RegistryRecord, type)) != type) ++layoutChanges;
    store32(offset + offsetof(RegistryRecord, type), type);
    if (shape != nullptr) memcpy(shape + offset + offsetof(RegistryRecord, type), &type, sizeof(type));
    u8* bytes = recordData(offset, length);
    if (length != 0 && bytes != nullptr) memcpy(bytes, data, length);
}

// A value of a numeric type, which must also have the type's length.
u32 readFixedSize(const char* path, const char* key, u32 wanted, void* out, u32 size) {
    u32 offset, length, type;
    if (out == nullptr || !findValue(path, key, &offset, &length, &type)) return 0;
    if (type != wanted || length != size) {
        errSet(kErrRegTypeMismatch, kLocReadType, firstFour(path), firstFour(key), type, length);
        return 0;
    }
    const u8* data = recordData(offset, size);
    if (data == nullptr) return 0;
    memcpy(out, data, size);
    return size;
}

bool readOfType(const char* path, const char* key, u32 wanted, u32* offset, u32* length) {
    u32 type;
    if (!findValue(path, key, offset, length, &type)) return false;
    if (type != wanted) {
        errSet(kErrRegTypeMismatch, kLocReadType, firstFour(path), firstFour(key), type, *length);
        return false;
    }
    return true;
}

}  // namespace

// ---- The block -------------------------------------------------------------

bool regInitHeader(void* buffer, u32 size, bool isFixed) {
    // Below 86 bytes the empty layout itself does not fit.
    if (buffer == nullptr || size < kRegEmptyFirstFree) return false;
    RegistryHeader header{};
    header.headerSize = kRegHeaderSize;
    memcpy(header.magic, kRegMagic, sizeof(header.magic));
    header.fixed = isFixed ? 1 : 0;
    header.totalSize = size;
    header.freeBytes = size - kRegEmptyFirstFree;
    header.entryCount = 0;
    memcpy(buffer, &header, sizeof(header));
    return true;
}

void regRelease() {
    // A fixed block lives in shared memory that this module did not allocate.
    if (block != nullptr && !fixed) free(block);
    free(shape);
    shape = nullptr;
    block = nullptr;
    ++layoutChanges;
    total = 0;
    freeBytes = 0;
    count = 0;
    fixed = false;
}

bool regCreate() {
    regRelease();
    void* fresh = malloc(kRegInitialSize);
    if (fresh == nullptr) {
        errSet(kErrRegNoMemory, kLocCreate, 0, kRegInitialSize);
        return false;
    }
    memset(fresh, 0, kRegInitialSize);
    regInitHeader(fresh, kRegInitialSize, false);
    block = static_cast<u8*>(fresh);
    total = kRegInitialSize;
    freeBytes = kRegInitialSize - kRegEmptyFirstFree;
    count = 0;
    fixed = false;
    return true;
}

bool regEnsureSize(u32 n) {
    if (block == nullptr && !regCreate()) return false;
    if (freeBytes >= n) return true;
    if (fixed) {
        errSet(kErrRegFixed, kLocEnsureFixed, kFixedGrow, n);
        return false;
    }
    return growBeyond(static_cast<u64>(n) - 1);
}

void* regGrowBlob(void* which) {
    if (which == nullptr || which != block) {
        errSet(kErrRegBadBlock, kLocGrowForeign, kGrowNotCurrent);
        return nullptr;
    }
    return growBy(1) ? block : nullptr;
}

bool regCopyTo(void* buffer, u32 size) {
    if (buffer == nullptr || size <= kRegCopyMinimum) return false;
    if (block == nullptr) return regInitHeader(buffer, size, true);
    if (size < total) return false;
    u8* copy = static_cast<u8*>(buffer);
    memmove(copy, block, total);
    memset(copy + total, 0, size - total);
    // The header of the copy comes from what is kept here, not from the block.
    RegistryHeader header{};
    header.headerSize = kRegHeaderSize;
    memcpy(header.magic, kRegMagic, sizeof(header.magic));
    header.fixed = 1;
    header.totalSize = size;
    header.freeBytes = freeBytes + (size - total);
    header.entryCount = count;
    memcpy(copy, &header, offsetof(RegistryHeader, firstEntry));
    return true;
}

bool regAttachShared(void* shared, u32 size) {
    if (shared == nullptr || size < kRegHeaderSize) {
        errSet(kErrRegBadBlock, kLocAttachHeader, 0);
        return false;
    }
    RegistryHeader header;
    memcpy(&header, shared, sizeof(header));
    if (header.headerSize != kRegHeaderSize) {
        errSet(kErrRegBadBlock, kLocAttachHeader, 0);
        return false;
    }
    if (memcmp(header.magic, kRegMagic, sizeof(header.magic)) != 0) {
        errSet(kErrRegBadBlock, kLocAttachMagic, 1);
        return false;
    }
    // The header must describe a block that fits in the given memory.
    u64 firstRecord = header.entryCount == 0
                          ? kRegEmptyFirstFree
                          : kRegTableOffset + static_cast<u64>(header.entryCount) * kRegEntrySize + kRegTableGap;
    if (header.totalSize > size || firstRecord > header.totalSize) {
        errSet(kErrRegBadBlock, kLocAttachSize, kAttachBadSize, header.totalSize, size);
        return false;
    }
    // Without the private copy the block is read in place, as before it.
    u8* privateShape = static_cast<u8*>(malloc(header.totalSize));
    if (privateShape != nullptr) memcpy(privateShape, shared, header.totalSize);
    if (shared != block) {
        regRelease();
    } else {
        free(shape);
    }
    shape = privateShape;
    block = static_cast<u8*>(shared);
    ++layoutChanges;
    total = header.totalSize;
    count = header.entryCount;
    u32 room = total - static_cast<u32>(firstRecord);
    freeBytes = header.freeBytes > room ? room : header.freeBytes;
    fixed = true;
    store32(offsetof(RegistryHeader, fixed), 1);
    errClear();
    return true;
}

bool regIsFixed() { return block != nullptr && fixed; }

void* regGetBlob() { return block; }

volatile u32* regLockWord(const char* path, const char* key, RegLockWordCache* cache) {
    const void* blob = regGetBlob();
    if (cache->word != nullptr && blob == cache->blob) return cache->word;
    cache->word = nullptr;
    if (cache->movingWord != nullptr && blob == cache->blob && cache->layout == layoutChanges) return cache->movingWord;
    cache->movingWord = nullptr;
    void* data = regGetValueData(path, key);
    u32 type = 0, length = 0;
    if (data == nullptr || !regGetValueInfo(path, key, &type, &length) || type != kRegTypeDword ||
        length != sizeof(u32))
        return nullptr;
    auto* word = static_cast<volatile u32*>(data);
    cache->blob = blob;
    if (regIsFixed()) {
        cache->word = word;
    } else {
        cache->movingWord = word;
        cache->layout = layoutChanges;
    }
    return word;
}

bool regGetStats(RegistryStats* stats) {
    if (stats == nullptr) return false;
    stats->present = block != nullptr ? 1 : 0;
    stats->totalSize = total;
    stats->freeBytes = freeBytes;
    stats->entryCount = count;
    stats->freeSlots = 0;
    for (u32 i = 0; i < count; ++i) {
        if (entryOffset(i) == 0) ++stats->freeSlots;
    }
    stats->fixed = fixed ? 1 : 0;
    return true;
}

u32 regEntryKind(const void* which, u32 n) {
    if (which == nullptr || which != block || n >= count || entryOffset(n) == 0) return 0;
    return entryKind(n);
}

u32 regEntryParent(const void* which, u32 n) {
    if (which == nullptr || which != block || n >= count || entryOffset(n) == 0) return 0;
    return entryParent(n);
}

// ---- Reading ---------------------------------------------------------------

bool regExists(const char* path, const char* key) {
    if (block == nullptr || path == nullptr) return false;
    if (key == nullptr) return regFindPath(path) >= 0;
    return regFindKeyEntry(path, key) >= 0;
}

u32 regReadDword(const char* path, const char* key, u32* out) {
    return readFixedSize(path, key, kRegTypeDword, out, sizeof(*out));
}

u32 regReadQword(const char* path, const char* key, u64* out) {
    return readFixedSize(path, key, kRegTypeQword, out, sizeof(*out));
}

u32 regReadString(const char* path, const char* key, char* buffer, u32 size) {
    u32 offset, length;
    if (buffer == nullptr || !readOfType(path, key, kRegTypeString, &offset, &length)) return 0;
    if (size == 0) return length;
    const u8* data = recordData(offset, length);
    if (data == nullptr) return 0;
    if (length <= size) {
        memcpy(buffer, data, length);
        // The copy ends in a zero even when the stored text lost its own.
        if (length < size) {
            buffer[length] = 0;
        } else if (length != 0) {
            buffer[length - 1] = 0;
        }
    } else {
        memcpy(buffer, data, size - 1);
        buffer[size - 1] = 0;
    }
    return length;
}

u32 regReadBinary(const char* path, const char* key, void* buffer, u32 size) {
    u32 offset, length;
    if (buffer == nullptr || !readOfType(path, key, kRegTypeBinary, &offset, &length)) return 0;
    u32 n = length < size ? length : size;
    const u8* data = recordData(offset, n);
    if (data == nullptr) return 0;
    memcpy(buffer, data, n);
    return n;
}

void* regGetValueData(const char* path, const char* key) {
    u32 offset, length, type;
    return findValue(path, key, &offset, &length, &type) ? recordData(offset, length) : nullptr;
}

u32 regGetValueSize(const char* path, const char* key) {
    u32 offset, length, type;
    return findValue(path, key, &offset, &length, &type) ? length : 0;
}

u32 regGetValueType(const char* path, const char* key) {
    u32 offset, length, type;
    return findValue(path, key, &offset, &length, &type) ? type : 0;
}

bool regGetValueInfo(const char* path, const char* key, u32* type, u32* length) {
    u32 offset, storedLength, storedType;
    if (!findValue(path, key, &offset, &storedLength, &storedType)) return false;
    if (type != nullptr) *type = storedType;
    if (length != nullptr) *length = storedLength;
    return true;
}

// ---- Writing ---------------------------------------------------------------

s32 regWriteValue(const char* path, const char* key, u32 type, const void* data, u32 length) {
    if (block == nullptr || path == nullptr || key == nullptr || (data == nullptr && length != 0)) return -1;
    u32 pathLength = static_cast<u32>(strlen(path));
    u32 keyLength = static_cast<u32>(strlen(key));
    s32 pathIndex = regFindPath(path);
    if (pathIndex < 0) {
        pathIndex = allocName(path, kRegKindPath, 0);
        if (pathIndex < 0) {
            errSet(kErrRegFixed, kLocWritePath, pathLength, firstFour(path));
            return -1;
        }
    }
    s32 keyIndex = regFindKey(pathIndex, key);
    if (keyIndex < 0) {
        keyIndex = allocName(key, kRegKindKey, static_cast<u32>(pathIndex));
        if (keyIndex < 0) {
            errSet(kErrRegFixed, kLocWriteKey, pathLength, firstFour(path), keyLength, firstFour(key));
            return -1;
        }
    }
    s32 valueIndex = findChild(kRegKindValue, keyIndex);
    u32 offset, stored;
    if (valueIndex >= 0 && recordOf(static_cast<u32>(valueIndex), &offset, &stored)) {
        if (stored == length) {
            writeRecord(offset, type, data, length);
            return valueIndex;
        }
        if (!regDeleteEntry(static_cast<u32>(valueIndex))) return -1;
    }
    valueIndex = regAllocEntry(length, kRegKindValue, static_cast<u32>(keyIndex));
    if (valueIndex < 0) {
        errSet(kErrRegFixed, kLocWriteValue, pathLength, firstFour(path), keyLength, firstFour(key));
        return -1;
    }
    writeRecord(entryOffset(static_cast<u32>(valueIndex)), type, data, length);
    return valueIndex;
}

s32 regWriteDword(const char* path, const char* key, u32 value) {
    return regWriteValue(path, key, kRegTypeDword, &value, sizeof(value));
}

s32 regWriteQword(const char* path, const char* key, u64 value) {
    return regWriteValue(path, key, kRegTypeQword, &value, sizeof(value));
}

s32 regWriteString(const char* path, const char* key, const char* text, u32 length) {
    return regWriteValue(path, key, kRegTypeString, text, length);
}

s32 regWriteBinary(const char* path, const char* key, const void* bytes, u32 length) {
    return regWriteValue(path, key, kRegTypeBinary, bytes, length);
}

bool regDeleteKey(const char* path, const char* key) {
    if (block == nullptr) {
        errSet(kErrRegBadBlock, kLocDeleteKeyNone, firstFour(path), firstFour(key));
        return false;
    }
    if (fixed) {
        errSet(kErrRegFixed, kLocDeleteKeyFixed, kFixedDelete, firstFour(path), firstFour(key));
        return false;
    }
    s32 keyIndex = regFindKeyEntry(path, key);
    if (keyIndex < 0) return true;
    // A key left without a value by a failed write goes as well.
    s32 valueIndex = findChild(kRegKindValue, keyIndex);
    s32 failed = -1;
    if (valueIndex >= 0 && !regDeleteEntry(static_cast<u32>(valueIndex))) {
        failed = valueIndex;
    } else if (!regDeleteEntry(static_cast<u32>(keyIndex))) {
        failed = keyIndex;
    }
    if (failed >= 0) {
        errSet(kErrRegTypeMismatch, kLocDeleteKeyFailed, firstFour(path), firstFour(key), static_cast<u32>(failed));
        return false;
    }
    return true;
}

bool regDeletePath(const char* path) {
    if (block == nullptr || path == nullptr) return false;
    if (fixed) {
        errSet(kErrRegFixed, kLocDeletePathFixed, kFixedDelete, firstFour(path));
        return false;
    }
    s32 pathIndex = regFindPath(path);
    if (pathIndex < 0) return true;
    // Every pass frees at least one slot, so count passes always suffice.
    for (u32 pass = 0; pass <= count; ++pass) {
        s32 keyIndex = findChild(kRegKindKey, pathIndex);
        if (keyIndex < 0) return regDeleteEntry(static_cast<u32>(pathIndex));
        for (s32 value = findChild(kRegKindValue, keyIndex); value >= 0; value = findChild(kRegKindValue, keyIndex)) {
            if (!regDeleteEntry(static_cast<u32>(value))) return false;
        }
        if (!regDeleteEntry(static_cast<u32>(keyIndex))) return false;
    }
    return false;
}
