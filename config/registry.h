// The registry of typed values by path and key.
//
// One flat block: a header, a table of 12-byte entries and packed records,
// all addressed by offsets from the block's start, so that the block can be
// copied into shared memory and read there in place by the guests' control
// modules. The byte layout is a shared-memory format.
#pragma once

#include "kernel/types.h"

// ---- Layout ----------------------------------------------------------------

// Entry n lies at offset 24 + 12 n; offset 0 marks a free slot (which keeps
// its old kind and parent).
struct __attribute__((packed)) RegistryEntry {
    u32 kind;    // kRegKindPath, kRegKindKey or kRegKindValue
    u32 parent;  // 0 for a path; the path's index for a key; the key's for a value
    u32 offset;  // of the entry's record from the block's start; 0 = free
};
static_assert(sizeof(RegistryEntry) == 12, "a registry entry is 12 bytes");
static_assert(offsetof(RegistryEntry, parent) == 4 && offsetof(RegistryEntry, offset) == 8,
              "registry entry field offsets");

// The header includes the first entry slot, which stays zero while the table
// is empty.
struct __attribute__((packed)) RegistryHeader {
    u32 headerSize;  // always kRegHeaderSize
    char magic[4];   // "RVQ1", compared byte by byte
    u32 fixed;       // 0 growable heap block, 1 the fixed shared copy
    u32 totalSize;
    u32 freeBytes;   // unused space at the end: first free byte = total - free
    u32 entryCount;  // slots in the table, used or free
    RegistryEntry firstEntry;
};
static_assert(sizeof(RegistryHeader) == 36, "the registry header is 36 bytes");
static_assert(offsetof(RegistryHeader, magic) == 4 && offsetof(RegistryHeader, fixed) == 8 &&
                  offsetof(RegistryHeader, totalSize) == 12 && offsetof(RegistryHeader, freeBytes) == 16 &&
                  offsetof(RegistryHeader, entryCount) == 20 && offsetof(RegistryHeader, firstEntry) == 24,
              "registry header field offsets");

// A record is this head, length data bytes and one spare byte.
struct __attribute__((packed)) RegistryRecord {
    u32 length;  // of the data
    u32 type;    // kRegTypeName for a path or key name, else the value's type
};
static_assert(sizeof(RegistryRecord) == 8, "a registry record head is 8 bytes");
static_assert(offsetof(RegistryRecord, type) == 4, "registry record field offsets");

constexpr u32 kRegHeaderSize = 36;
constexpr char kRegMagic[4] = {'R', 'V', 'Q', '1'};
constexpr u32 kRegTableOffset = offsetof(RegistryHeader, firstEntry);
constexpr u32 kRegEntrySize = sizeof(RegistryEntry);
// Unused bytes between the end of the table and the first record.
constexpr u32 kRegTableGap = 50;
// First free byte of a block without entries.
constexpr u32 kRegEmptyFirstFree = kRegHeaderSize + kRegTableGap;
static_assert(kRegEmptyFirstFree == 86, "an empty block's records start at 86");
// Record head plus the spare byte.
constexpr u32 kRegRecordOverhead = sizeof(RegistryRecord) + 1;
constexpr u32 kRegInitialSize = 512;
constexpr u32 kRegGrowStep = 4096;
constexpr u32 kRegTableGrowSlots = 64;
constexpr u32 kRegTableGrowBytes = kRegTableGrowSlots * kRegEntrySize;
static_assert(kRegTableGrowBytes == 768, "the table grows by 768 bytes");
// regCopyTo needs a buffer larger than this.
constexpr u32 kRegCopyMinimum = 360;

constexpr u32 kRegKindPath = 1;
constexpr u32 kRegKindKey = 2;
constexpr u32 kRegKindValue = 3;

constexpr u32 kRegTypeName = 0;
constexpr u32 kRegTypeDword = 1;
constexpr u32 kRegTypeQword = 2;
constexpr u32 kRegTypeBinary = 3;
constexpr u32 kRegTypeString = 4;

// Error codes the registry records.
constexpr u32 kErrRegNoMemory = 7;
constexpr u32 kErrRegTypeMismatch = 8;
constexpr u32 kErrRegFixed = 24;
constexpr u32 kErrRegBadBlock = 31;

// Filled by regGetStats; the caller sets size (28), which is not read.
struct RegistryStats {
    u32 size;
    u8 present;
    u32 totalSize;
    u32 freeBytes;
    u32 entryCount;
    u32 freeSlots;
    u8 fixed;
};
static_assert(sizeof(RegistryStats) == 28, "the registry statistics record is 28 bytes");
static_assert(offsetof(RegistryStats, present) == 4 && offsetof(RegistryStats, totalSize) == 8 &&
                  offsetof(RegistryStats, freeBytes) == 12 && offsetof(RegistryStats, entryCount) == 16 &&
                  offsetof(RegistryStats, freeSlots) == 20 && offsetof(RegistryStats, fixed) == 24,
              "registry statistics field offsets");

// ---- Reading ---------------------------------------------------------------

// Reads return the size read (4, 8, the stored length or count), or 0 when
// there is no current registry or the path, key or value is missing; the
// out value is then left unchanged, so callers preset their defaults.
u32 regReadDword(const char* path, const char* key, u32* out);
u32 regReadQword(const char* path, const char* key, u64* out);
u32 regReadString(const char* path, const char* key, char* buffer, u32 size);
u32 regReadBinary(const char* path, const char* key, void* buffer, u32 size);

// With a null key: whether the path exists; else whether the key does.
bool regExists(const char* path, const char* key);
// The value's data inside the block: valid until the next write that adds,
// deletes or resizes (for ever once the registry is fixed).
void* regGetValueData(const char* path, const char* key);
u32 regGetValueSize(const char* path, const char* key);
u32 regGetValueType(const char* path, const char* key);
bool regGetValueInfo(const char* path, const char* key, u32* type, u32* length);

// Where a lock word shared with the guests was last found: its address is
// kept once the registry is fixed and no longer moves; before that, only
// until the next write that moves or retypes a record (movingWord), so that
// the start-up's many PCI accesses do not look the word up each time.
struct RegLockWordCache {
    volatile u32* word = nullptr;
    const void* blob = nullptr;
    volatile u32* movingWord = nullptr;
    u32 layout = 0;
};
// The dword lock word at path and key inside the block; a missing value or
// one that is not a dword is no lock word (null).
volatile u32* regLockWord(const char* path, const char* key, RegLockWordCache* cache);

// ---- Writing ---------------------------------------------------------------

// Writes return the index of the value's entry, or -1.
s32 regWriteDword(const char* path, const char* key, u32 value);
s32 regWriteQword(const char* path, const char* key, u64 value);
s32 regWriteString(const char* path, const char* key, const char* text, u32 length);
s32 regWriteBinary(const char* path, const char* key, const void* bytes, u32 length);
// The common write: an existing value of the same length is overwritten in
// place (the only write a fixed registry takes), else it is replaced.
s32 regWriteValue(const char* path, const char* key, u32 type, const void* data, u32 length);

bool regDeleteKey(const char* path, const char* key);
bool regDeletePath(const char* path);

// ---- The block -------------------------------------------------------------

// Creates the start-up registry; a success flag.
bool regCreate();
// Frees the current block unless it is fixed; afterwards there is none.
void regRelease();
// An empty header in a caller's buffer of at least 86 bytes.
bool regInitHeader(void* buffer, u32 size, bool fixed);
// Creates the registry if needed, then grows it until n bytes are free.
bool regEnsureSize(u32 n);
// Enlarges the current block by 4096 bytes; the new block, or null (the old
// one is then unchanged). Any other block than the current one is refused.
void* regGrowBlob(void* block);
// The current registry as a fixed copy in buffer (more than 360 bytes and at
// least the total size); with no registry an empty fixed header.
bool regCopyTo(void* buffer, u32 size);
// Makes a block of size bytes (the copy in shared memory) the current,
// fixed registry. The hypervisor keeps the size, count and fixed state
// itself and never trusts the block's header for them afterwards.
bool regAttachShared(void* block, u32 size);
bool regIsFixed();
void* regGetBlob();
bool regGetStats(RegistryStats* stats);

// Kind or parent of entry n of the current block; 0 for a free slot, for
// n >= count, or for any block other than the current one.
u32 regEntryKind(const void* block, u32 n);
u32 regEntryParent(const void* block, u32 n);
