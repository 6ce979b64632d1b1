// ACPI table discovery without the ACPI kit: the root pointer check and the
// search of the BIOS areas, the lookup of a table by signature through the
// RSDT or else the XSDT, the cached finders per signature, single HPET and
// MCFG fields, and the mapping of every listed table.
//
// Firmware tables are physical memory: everything here reads them through the
// hardware seam, and only after acpiMapFirmware has accepted the range. Every
// length and count taken from a table is bounded by the table's own Length,
// and the Length by what could be mapped; a malformed table is refused with
// its error, never walked past its end.
#pragma once

#include <stddef.h>

#include "kernel/error.h"
#include "kernel/types.h"

// ---- Layouts ---------------------------------------------------------------

struct __attribute__((packed)) AcpiRsdp {
    char signature[8];  // "RSD PTR "
    u8 checksum;        // over the first 20 bytes
    char oemId[6];
    u8 revision;
    u32 rsdtAddress;
    u32 length;  // revision 2 and later: of the whole structure
    u64 xsdtAddress;
    u8 extendedChecksum;
    u8 reserved[3];
};
static_assert(sizeof(AcpiRsdp) == 36, "the RSDP is 36 bytes");
static_assert(offsetof(AcpiRsdp, checksum) == 8 && offsetof(AcpiRsdp, revision) == 15 &&
                  offsetof(AcpiRsdp, rsdtAddress) == 16 && offsetof(AcpiRsdp, length) == 20 &&
                  offsetof(AcpiRsdp, xsdtAddress) == 24,
              "RSDP field offsets");

struct __attribute__((packed)) AcpiTableHeader {
    char signature[4];
    u32 length;  // of the whole table, header included
    u8 revision;
    u8 checksum;
    char oemId[6];
    char oemTableId[8];
    u32 oemRevision;
    u32 creatorId;
    u32 creatorRevision;
};
static_assert(sizeof(AcpiTableHeader) == 36, "an ACPI table header is 36 bytes");
static_assert(offsetof(AcpiTableHeader, length) == 4 && offsetof(AcpiTableHeader, revision) == 8 &&
                  offsetof(AcpiTableHeader, checksum) == 9,
              "ACPI table header field offsets");

struct __attribute__((packed)) AcpiGenericAddress {
    u8 spaceId;  // kAcpiSpace*
    u8 bitWidth;
    u8 bitOffset;
    u8 accessSize;
    u64 address;
};
static_assert(sizeof(AcpiGenericAddress) == 12, "a generic address is 12 bytes");
static_assert(offsetof(AcpiGenericAddress, address) == 4, "generic address field offsets");

constexpr u8 kAcpiSpaceMemory = 0;
constexpr u8 kAcpiSpaceIo = 1;

struct __attribute__((packed)) AcpiHpetTable {
    AcpiTableHeader header;
    u32 blockId;
    AcpiGenericAddress base;
    u8 sequence;
    u16 minimumTick;
    u8 flags;
};
static_assert(sizeof(AcpiHpetTable) == 56, "the HPET table is 56 bytes");
static_assert(offsetof(AcpiHpetTable, base) + offsetof(AcpiGenericAddress, address) == 44,
              "the HPET base address lies at 44");

struct __attribute__((packed)) AcpiMcfgAllocation {
    u64 base;
    u16 segment;
    u8 startBus;
    u8 endBus;
    u32 reserved;
};
static_assert(sizeof(AcpiMcfgAllocation) == 16, "an MCFG allocation is 16 bytes");

struct __attribute__((packed)) AcpiMcfgTable {
    AcpiTableHeader header;
    u64 reserved;
    AcpiMcfgAllocation first;
};
static_assert(sizeof(AcpiMcfgTable) == 60, "an MCFG with one allocation is 60 bytes");
static_assert(offsetof(AcpiMcfgTable, first) == 44 &&
                  offsetof(AcpiMcfgTable, first) + offsetof(AcpiMcfgAllocation, startBus) == 54 &&
                  offsetof(AcpiMcfgTable, first) + offsetof(AcpiMcfgAllocation, endBus) == 55,
              "MCFG field offsets");

constexpr char kAcpiRsdpSignature[8] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
// The 32-bit word "RSD " that the BIOS-area search compares first.
constexpr u32 kAcpiRsdpSearchWord = 0x20445352;
// Revision 0 covers the first 20 bytes; later revisions give their Length,
// which may not exceed the structure the hypervisor knows.
constexpr u32 kAcpiRsdpV1Size = 20;
constexpr u32 kAcpiRsdpMaxLength = sizeof(AcpiRsdp);
// The XSDT is used only from an RSDP of this revision and at least this Length.
constexpr u8 kAcpiRsdpXsdtRevision = 2;
constexpr u32 kAcpiRsdpXsdtMinLength = 32;

constexpr u32 kAcpiHeaderSize = sizeof(AcpiTableHeader);
// No firmware table is larger; a Length beyond it is refused.
constexpr u32 kAcpiTableMaxLength = 0x1000000;

// BIOS areas searched for the RSDP, all on 16-byte boundaries.
constexpr u32 kBiosEbdaSegmentWord = 0x40E;
constexpr u32 kBiosSearchWindow = 1024;  // of the EBDA and below the top of base memory
constexpr u32 kBiosBaseMemoryTop = 0xA0000;
constexpr u32 kBiosRomArea = 0xE0000;
constexpr u32 kBiosFirstMegabyte = 0x100000;
constexpr u32 kBiosWholeSearchStart = 16;

// Error codes (no message text; the signature characters are the details).
constexpr u32 kErrAcpiChecksum = 18;   // checksum not 0, or a Length that cannot hold the table
constexpr u32 kErrAcpiSignature = 19;  // signature not found where expected
constexpr u32 kErrAcpiNotListed = 20;  // table not listed, or listed without address

// ---- Firmware memory -------------------------------------------------------

// The one gate to firmware memory: whether [address, address + length) may be
// read now. With paging off physical equals linear below 4 GB; this is where
// a mapping of tables beyond that will be made.
bool acpiMapFirmware(u64 address, u32 length);

// Length field of the table at address (already accepted by a finder), and
// its fields: a field that does not lie wholly inside the table reads 0.
u32 acpiTableLength(u32 table);
u8 acpiTableRead8(u32 table, u32 offset);
u16 acpiTableRead16(u32 table, u32 offset);
u32 acpiTableRead32(u32 table, u32 offset);
u64 acpiTableRead64(u32 table, u32 offset);
// Copies the first size bytes of the table into out and zero-fills what lies
// beyond its Length; returns the number of bytes taken from the table.
u32 acpiTableCopy(u32 table, void* out, u32 size);

// ---- Root pointer ----------------------------------------------------------

// The heap copy acpiInit keeps (36 bytes, zero beyond what the firmware's
// revision covers); null while ACPI is not used.
const AcpiRsdp* acpiGetRsdpCopy();
// Installs the copy (acpiInit, host tests) and forgets the cached tables.
void acpiSetRsdpCopy(const AcpiRsdp* copy);

// Check routine for an RSDP candidate: 0 when the 8 signature bytes match, the
// first 20 bytes sum to 0 and a revision above 0 gives a Length of 20 to 36;
// else records and returns 19 (signature) or 18 (checksum, Length).
u32 acpiFindRsdp(u32 candidate);
// Physical address of the RSDP in the BIOS areas (EBDA, top of base memory,
// 0xE0000-0xFFFFF, the whole first megabyte), or 0 with error 43.
u32 acpiSearchRsdp();
// Bytes of the root pointer at address worth copying: 20 for revision 0,
// else its Length.
u32 acpiRsdpCopyLength(u32 address);

// ---- Lookup ----------------------------------------------------------------

// Physical address of the first listed table with that 4-character signature
// and a valid checksum, from the RSDT or else from the XSDT; 0 when there is
// none (error recorded). Clears the last error on success.
u32 acpiFindTable(const char* signature);

// Cached finders: a found table is kept, a missing one is searched again.
u32 acpiFindIvrs();
u32 acpiFindDmar();
u32 acpiFindMcfg();
u32 acpiFindVfct();
u32 acpiFindTpm2();
u32 acpiFindSlic();
u32 acpiFindSrat();
u32 acpiFindHpet();
u32 acpiFindFadt();

// ECAM base and end bus of the first MCFG allocation; 0 unless the MCFG holds
// exactly one allocation (Length 60).
u64 acpiMcfgBase();
u8 acpiMcfgEndBus();
// HPET register base, 0 without an HPET table or with one whose register
// block does not lie below 4 GB.
u32 acpiHpetBase();

// Identity-maps every table the root table lists (the XSDT when usable, else
// the RSDT), each with its own Length; a table that cannot be mapped records
// error 2 and the walk goes on. 0, or the error of a root table that is
// refused (nothing mapped).
u32 acpiParseRootTables();

// Host tests: no copy, empty caches.
void acpiTablesReset();
