// MultiProcessor tables: the firmware's floating pointer and configuration
// table (found once, copied to the heap, indexed by bus type), entry editors
// for composing a table, and the guest table built from an OS's CPUs, I/O
// APICs, PCI devices and fixed ISA routing.
#pragma once

#include <stddef.h>

#include "kernel/types.h"

constexpr u32 kMpFloatSignature = 0x5F504D5F;  // "_MP_"
constexpr u32 kMpTableSignature = 0x504D4350;  // "PCMP"

struct __attribute__((packed)) MpFloatingPointer {
    u32 signature;
    u32 tableAddress;
    u8 length;  // in 16-byte units
    u8 revision;
    u8 checksum;
    u8 features[5];
};
static_assert(sizeof(MpFloatingPointer) == 16 && offsetof(MpFloatingPointer, checksum) == 10 &&
                  offsetof(MpFloatingPointer, features) == 11,
              "MP floating pointer layout");

struct __attribute__((packed)) MpTableHeader {
    u32 signature;
    u16 baseLength;
    u8 revision;
    u8 checksum;
    char oemId[8];
    char productId[12];
    u32 oemTable;
    u16 oemTableSize;
    u16 entryCount;
    u32 localApic;
    u16 extLength;
    u8 extChecksum;
    u8 reserved;
};
static_assert(sizeof(MpTableHeader) == 44 && offsetof(MpTableHeader, oemTable) == 28 &&
                  offsetof(MpTableHeader, entryCount) == 34 && offsetof(MpTableHeader, localApic) == 36 &&
                  offsetof(MpTableHeader, extLength) == 40,
              "MP configuration table header layout");

struct __attribute__((packed)) MpProcessorEntry {
    u8 type;
    u8 apicId;
    u8 apicVersion;
    u8 cpuFlags;
    u32 signature;
    u32 features;
    u8 reserved[8];
};
static_assert(sizeof(MpProcessorEntry) == 20, "MP processor entry is 20 bytes");

struct __attribute__((packed)) MpBusEntry {
    u8 type;
    u8 busId;
    char busType[6];
};
static_assert(sizeof(MpBusEntry) == 8, "MP bus entry is 8 bytes");

struct __attribute__((packed)) MpIoApicEntry {
    u8 type;
    u8 id;
    u8 version;
    u8 flags;
    u32 address;
};
static_assert(sizeof(MpIoApicEntry) == 8, "MP I/O APIC entry is 8 bytes");

// I/O interrupt (type 3) and local interrupt (type 4) entries.
struct __attribute__((packed)) MpIntEntry {
    u8 type;
    u8 intType;
    u16 flags;
    u8 sourceBus;
    u8 sourceIrq;
    u8 destination;  // I/O APIC id or local APIC id
    u8 input;        // I/O APIC input or LINTIN
};
static_assert(sizeof(MpIntEntry) == 8 && offsetof(MpIntEntry, sourceBus) == 4, "MP interrupt entry layout");

constexpr u8 kMpEntryProcessor = 0;
constexpr u8 kMpEntryBus = 1;
constexpr u8 kMpEntryIoApic = 2;
constexpr u8 kMpEntryIoInt = 3;
constexpr u8 kMpEntryLocalInt = 4;
constexpr u32 kMpProcessorEntrySize = 20;
constexpr u32 kMpSmallEntrySize = 8;

constexpr u8 kMpIntInt = 0;
constexpr u8 kMpIntNmi = 1;
constexpr u8 kMpIntSmi = 2;
constexpr u8 kMpIntExtInt = 3;
constexpr u16 kMpFlagsLowLevel = 0x000F;  // active low, level triggered
constexpr u8 kMpCpuEnabled = 1;
constexpr u8 kMpCpuBoot = 2;
constexpr u8 kMpImcrFeatureByte = 1;  // index into features (byte 2)

constexpr u8 kMpBusEisa = 0;
constexpr u8 kMpBusIsa = 1;
constexpr u8 kMpBusPci = 2;
constexpr u8 kMpBusOther = 255;

constexpr u32 kErrMpTable = 44;
constexpr u32 kErrMpReserve = 22;
constexpr u32 kMpDetailNoTable = 1;
constexpr u32 kMpDetailChecksum = 2;
constexpr u32 kMpDetailMalformed = 3;
constexpr u32 kMpDetailFull = 4;
constexpr u32 kMpDetailArea = 5;

// The guest table is composed in this much memory.
constexpr u32 kMpGuestTableBytes = 16 * 1024;

// A table in hypervisor memory: header at data[0]. Editors never write past
// capacity; a walk never reads past the smaller of baseLength and capacity.
struct MpTable {
    u8* data;
    u32 capacity;
};

// Firmware table: search, check, host copy.
u32 mptCheckFloatingPointer(u64 candidate);
u64 mptFindFloatingPointer();
u32 mptLoadHostTable(u64 floatingPointer);
bool mptHasImcr(u64 floatingPointer);
const MpTable* mptHostTable();
u8 mptBusType(u8 busId);
void mptReset();  // host tests

// Entries: the callback gets the entry and its size, the size already known
// to lie within the base table.
using MptEntryCallback = void (*)(const u8* entry, u32 size, void* context);
void mptForEachEntry(const MpTable* table, MptEntryCallback callback, void* context);
u32 mptCountEntries(const MpTable* table, u8 type);
bool mptHasIsaIrqEntry(const MpTable* table, u8 irq);

// Editors on a table under construction; false when it would not fit.
void mptInitTable(MpTable* table, u8* buffer, u32 capacity);
u8 mptChecksum(MpTable* table);
bool mptAppendEntry(MpTable* table, const void* entry, u32 size);
bool mptCopyBusEntries(const MpTable* source, MpTable* destination, s32 busId);
bool mptCopyIsaIntEntries(const MpTable* source, MpTable* destination, u8 irq);
bool mptCopyLocalIntEntries(const MpTable* source, MpTable* destination, s32 sourceIrq);
bool mptAddProcessorEntry(MpTable* table, u8 apicId, u8 version, u8 bootFlag, u32 signature, u32 features);
bool mptAppendIoApicEntry(MpTable* table, u8 id, u8 version, u32 address);
bool mptAddPciIntEntry(MpTable* table, u8 bus, u8 device, u8 pin, u8 ioApicId, u8 input);

// What a guest table is composed from (the loader collects it from the OS
// records, the I/O APIC list, the PCI device list and the registry).
struct MptGuestPciDevice {
    u8 bus;
    u8 device;
    u8 function;
    u8 interruptPin;   // 0 none, 1-4 INTA-INTD
    u8 interruptLine;  // GSI, 255 none
};
struct MptGuestIoApic {
    u8 id;
    u8 version;
    u8 firstInput;  // first GSI
    u8 inputs;
    u32 address;
};
struct MptGuestInput {
    const u8* cpuApicIds;
    u32 cpuCount;
    u8 bootApicId;
    const MptGuestIoApic* ioApics;
    u32 ioApicCount;
    const MptGuestPciDevice* pciDevices;
    u32 pciCount;
    bool hasVirtualIde;
    u8 videBus;
    u8 videDevice;
    const u8* hpetIrqs;  // the values of _HPET_irq_00.. in order, up to the first missing key
    u32 hpetCount;
    u32 localApicAddress;
};

// Composes the whole configuration table; error 44 for 256 distinct buses or
// a table that does not fit.
u32 mptComposeGuestTable(const MptGuestInput* input, MpTable* table);
// Writes floating pointer and table into the guest area [areaBase, areaBase +
// areaSize) through the hardware seam: the single writer of guest MP memory.
// The floating pointer lies at areaBase, the table 16 bytes above it.
// `window` is where the hypervisor reaches the area (0: at areaBase itself,
// for memory it has mapped one to one).
u32 mptWriteGuestTable(const MpTable* table, u64 areaBase, u64 areaSize, u32* size, u32 window = 0);
// Bytes of the base table as composed.
u32 mptBaseLength(const MpTable* table);
// /_CORE/xx (xx = boot APIC id) `_virtual_MP_table_base` and `_size`.
u32 mptPublishGuestTable(u8 bootApicId, u64 base, u32 size);
// Composes, writes and publishes the keys of /_CORE/xx (xx = boot APIC id).
u32 mptBuildGuestTableIn(const MptGuestInput* input, u64 areaBase, u64 areaSize, u32* size);

// The OS's virtual MP table, composed from its CPUs, the I/O APICs, its PCI
// devices (/_CORE/xx `_PCI_devices`), its virtual IDE function and HPET
// interrupts, in guest memory reserved for the OS: placement 0 anywhere at or
// above *address below 4 GB, placement 1 exactly at *address, placement 2
// exactly at the guest address *address of an OS with memory relocation,
// backed by host memory of its nodes wherever it is free. *address returns
// the floating pointer's address, *size floating pointer plus table.
constexpr u8 kMptPlaceAbove = 0;
constexpr u8 kMptPlaceExact = 1;
constexpr u8 kMptPlaceRelocated = 2;
u32 mptBuildGuestTable(u32 osNumber, u8 placement, u64* address, u32* size);
u32 mptSetGuestTableKeys(u8 bootApicId);
