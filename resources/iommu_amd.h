// AMD-Vi behind the IOMMU front end: the IVRS table's units, device entries
// and unity ranges, one device table shared by all units, a command buffer
// and an event log per unit, untranslated entries until the owner OS starts
// and translated ones pointing at its second-level tables afterwards, the
// grants of unity and driver memory, the event log and the stop at shutdown.
#pragma once

#include <stddef.h>

#include "cpu/interrupts.h"
#include "kernel/types.h"
#include "resources/iommu.h"

struct PciDevice;

// ---- IVRS table --------------------------------------------------------------------

constexpr u32 kIvrsBlocksOffset = 48;
constexpr u32 kIvrsMinBlock = 6;  // a block length of 5 or less is malformed

constexpr u8 kIvhdTypeLegacy = 0x10;  // the only block that creates a unit
constexpr u8 kIvhdTypeExtended = 0x11;
constexpr u8 kIvmdTypeAll = 0x20;
constexpr u8 kIvmdTypeSelect = 0x21;
constexpr u8 kIvmdTypeRange = 0x22;
constexpr u8 kIvmdTypeLast = 0x23;

struct __attribute__((packed)) IvhdHeader {
    u8 type;
    u8 flags;  // kIvhdFlag*
    u16 length;
    u16 deviceId;  // the IOMMU's own PCI function
    u16 capOffset;
    u64 base;
    u16 segment;
    u16 info;
    u32 features;
};
static_assert(sizeof(IvhdHeader) == 24, "an IVHD header of type 10h is 24 bytes");
static_assert(offsetof(IvhdHeader, capOffset) == 6 && offsetof(IvhdHeader, base) == 8 &&
                  offsetof(IvhdHeader, segment) == 16 && offsetof(IvhdHeader, info) == 18,
              "IVHD header field offsets");

struct __attribute__((packed)) IvmdBlock {
    u8 type;
    u8 flags;
    u16 length;
    u16 deviceId;
    u16 auxData;  // last id of a range block
    u64 reserved;
    u64 start;
    u64 size;
};
static_assert(sizeof(IvmdBlock) == 32, "an IVMD block is 32 bytes");
static_assert(offsetof(IvmdBlock, auxData) == 6 && offsetof(IvmdBlock, start) == 16 && offsetof(IvmdBlock, size) == 24,
              "IVMD field offsets");

constexpr u8 kIvhdFlagHtTunEn = 1u << 0;
constexpr u8 kIvhdFlagPassPw = 1u << 1;
constexpr u8 kIvhdFlagResPassPw = 1u << 2;
constexpr u8 kIvhdFlagIsoc = 1u << 3;

// Device entries: {type, id (16), DTE setting}, 8-byte ones add 4 bytes
// (the alias id at offset 5).
constexpr u32 kIvhdEntryId = 1;
constexpr u32 kIvhdEntrySetting = 3;
constexpr u32 kIvhdEntryAlias = 5;
constexpr u32 kIvhdEntrySmall = 4;
constexpr u32 kIvhdEntryLarge = 8;
constexpr u8 kIvhdEntryPad = 0x00;
constexpr u8 kIvhdEntryAll = 0x01;
constexpr u8 kIvhdEntrySelect = 0x02;
constexpr u8 kIvhdEntryRangeStart = 0x03;
constexpr u8 kIvhdEntryRangeEnd = 0x04;
constexpr u8 kIvhdEntryReserved = 0x40;
constexpr u8 kIvhdEntryAliasSelect = 0x42;
constexpr u8 kIvhdEntryAliasRange = 0x43;
constexpr u8 kIvhdEntryExtSelect = 0x46;
constexpr u8 kIvhdEntryExtRange = 0x47;
constexpr u8 kIvhdEntrySpecial = 0x48;
constexpr u8 kIvhdEntryFirstLarge = 0x40;
constexpr u8 kIvhdEntryFirstVariable = 0x80;

constexpr u16 amdDeviceId(u8 bus, u8 device, u8 function) {
    return static_cast<u16>(bus << 8 | (device & 0x1F) << 3 | (function & 0x7));
}

// ---- Registers ---------------------------------------------------------------------

constexpr u32 kAmdRegDevTableBase = 0x0000;
constexpr u32 kAmdRegCommandBase = 0x0008;
constexpr u32 kAmdRegEventBase = 0x0010;
constexpr u32 kAmdRegControl = 0x0018;
constexpr u32 kAmdRegExtFeatures = 0x0030;
constexpr u32 kAmdRegPprBase = 0x0038;
constexpr u32 kAmdRegCommandHead = 0x2000;
constexpr u32 kAmdRegCommandTail = 0x2008;
constexpr u32 kAmdRegEventHead = 0x2010;
constexpr u32 kAmdRegEventTail = 0x2018;
constexpr u32 kAmdRegStatus = 0x2020;
constexpr u32 kAmdRegPprHead = 0x2030;
constexpr u32 kAmdRegPprTail = 0x2038;
// The registers reach up to the PPR tail at 0x2038: four pages, not one.
constexpr u32 kAmdMmioSpan = 0x4000;

constexpr u32 kAmdCtlIommuEn = 1u << 0;
constexpr u32 kAmdCtlHtTunEn = 1u << 1;
constexpr u32 kAmdCtlEventLogEn = 1u << 2;
constexpr u32 kAmdCtlEventIntEn = 1u << 3;
constexpr u32 kAmdCtlComWaitIntEn = 1u << 4;
constexpr u32 kAmdCtlPassPw = 1u << 8;
constexpr u32 kAmdCtlResPassPw = 1u << 9;
constexpr u32 kAmdCtlCoherent = 1u << 10;
constexpr u32 kAmdCtlIsoc = 1u << 11;
constexpr u32 kAmdCtlCmdBufEn = 1u << 12;
constexpr u32 kAmdCtlPprLogEn = 1u << 13;
constexpr u32 kAmdCtlPprIntEn = 1u << 14;
constexpr u32 kAmdCtlPprEn = 1u << 15;

constexpr u32 kAmdStatusEventOverflow = 1u << 0;
constexpr u32 kAmdStatusEventLogInt = 1u << 1;
constexpr u32 kAmdStatusComWaitInt = 1u << 2;
constexpr u32 kAmdStatusEventLogRun = 1u << 3;

// Ring registers hold the byte offset of an entry; base registers carry the
// length code (2^9 = 512 entries) in bits 56-59.
constexpr u32 kAmdRingShift = 4;
constexpr u32 kAmdRingEntries = 512;
constexpr u32 kAmdRingEntrySize = 16;
constexpr u32 kAmdRingBytes = kAmdRingEntries * kAmdRingEntrySize;  // 8 KB
constexpr u64 kAmdRingLengthCode = 9ull << 56;

// IOMMU capability block in configuration space.
constexpr u16 kAmdCapHeader = 0x00;
constexpr u16 kAmdCapBaseLow = 0x04;
constexpr u16 kAmdCapBaseHigh = 0x08;
constexpr u16 kAmdCapRange = 0x0C;
constexpr u16 kAmdCapMisc0 = 0x10;
constexpr u16 kAmdCapMisc1 = 0x14;
constexpr u16 kAmdCapLastOffset = 0x100 - 0x18;  // the block must fit in configuration space
constexpr u32 kAmdCapHtTunnel = 1u << 25;
constexpr u32 kAmdCapEfrSup = 1u << 27;
constexpr u32 kAmdCapCapExt = 1u << 28;

constexpr u64 kAmdEfrPprSup = 1ull << 1;
constexpr u64 kAmdEfrIaSup = 1ull << 6;

constexpr u8 kAmdClassBridgeSystem = 0x08;
constexpr u8 kAmdSubclassIommu = 0x06;

// Bounded waits.
constexpr u32 kAmdWaitPolls = 1000;
constexpr u32 kAmdEventRounds = 16;  // event-log passes per call, whatever the status says

// ---- Device table entry ------------------------------------------------------------

struct __attribute__((packed)) AmdDte {
    u64 q[4];
};
static_assert(sizeof(AmdDte) == 32, "a device table entry is 256 bits");

constexpr u32 kAmdDteSize = sizeof(AmdDte);
// Quadword 0.
constexpr u64 kDteValid = 1ull << 0;
constexpr u64 kDteTranslationValid = 1ull << 1;
constexpr u32 kDteModeShift = 9;
constexpr u64 kDteModeMask = 7ull << kDteModeShift;
constexpr u64 kDteRootMask = 0x000FFFFFFFFFF000ull;  // bits 12-51
constexpr u64 kDteReadable = 1ull << 61;
constexpr u64 kDteWritable = 1ull << 62;
// Quadword 1 (bits 64-127).
constexpr u64 kDteDomainMask = 0xFFFF;                 // bits 64-79
constexpr u64 kDteSuppressFaults = 1ull << (97 - 64);  // SE
constexpr u64 kDteExclusion = 1ull << (103 - 64);      // EX
constexpr u32 kDteSysMgtShift = 104 - 64;
constexpr u64 kDteSysMgtMask = 3ull << kDteSysMgtShift;
// Quadword 2: byte 23 (bits 184-191) takes the interrupt pass-through bits.
constexpr u32 kDtePassShift = 184 - 128;
constexpr u8 kIvhdSettingPassBits = 0xC7;  // INITPass, EIntPass, NMIPass, Lint0Pass, Lint1Pass
constexpr u32 kIvhdSettingSysMgtShift = 4;

// The entry a device entry's DTE setting gives.
constexpr AmdDte amdDteFromIvhd(u8 setting) {
    return AmdDte{{0, static_cast<u64>((setting >> kIvhdSettingSysMgtShift) & 3) << kDteSysMgtShift,
                   static_cast<u64>(setting & kIvhdSettingPassBits) << kDtePassShift, 0}};
}

// The entry with a domain and, when translated, the OS's table; the fields
// of the IVHD setting are kept.
constexpr AmdDte amdDteWith(const AmdDte& old, u16 domain, u64 root, u8 mode, bool translated) {
    return AmdDte{{(old.q[0] & ~(kDteValid | kDteModeMask | kDteRootMask)) | (translated ? kDteValid : 0) |
                       kDteTranslationValid | (static_cast<u64>(mode & 7) << kDteModeShift) | (root & kDteRootMask) |
                       kDteReadable | kDteWritable,
                   (old.q[1] & ~kDteDomainMask) | domain | kDteSuppressFaults, old.q[2], old.q[3]}};
}

// ---- Commands and events -----------------------------------------------------------

struct __attribute__((packed)) AmdCommand {
    u32 d[4];
};
static_assert(sizeof(AmdCommand) == kAmdRingEntrySize, "a command is 128 bits");

constexpr u32 kAmdOpcodeShift = 28;  // in dword 1
constexpr u32 kAmdOpCompletionWait = 1;
constexpr u32 kAmdOpInvalidateDevtabEntry = 2;
constexpr u32 kAmdOpInvalidateAll = 8;
constexpr u32 kAmdWaitInterruptFlush = 6;  // COMPLETION_WAIT dword 0: interrupt and flush

constexpr AmdCommand amdCmdCompletionWait() {
    return AmdCommand{{kAmdWaitInterruptFlush, kAmdOpCompletionWait << kAmdOpcodeShift, 0, 0}};
}
constexpr AmdCommand amdCmdInvalidateDte(u16 id) {
    return AmdCommand{{id, kAmdOpInvalidateDevtabEntry << kAmdOpcodeShift, 0, 0}};
}
constexpr AmdCommand amdCmdInvalidateAll() { return AmdCommand{{0, kAmdOpInvalidateAll << kAmdOpcodeShift, 0, 0}}; }

struct __attribute__((packed)) AmdEvent {
    u32 d[4];
};
static_assert(sizeof(AmdEvent) == kAmdRingEntrySize, "an event is 128 bits");

constexpr u32 kAmdEventIoPageFault = 2;
constexpr u32 kAmdEventInvalidDeviceRequest = 8;
constexpr u32 kAmdEventWrite = 1u << 21;  // RW of a page fault, in dword 1
constexpr u32 kAmdEventTypeShift = 25;    // request type of an invalid device request
constexpr u32 kAmdRequestSysMgt = 3;

constexpr u32 amdEventCode(const AmdEvent& e) { return e.d[1] >> kAmdOpcodeShift; }
constexpr u16 amdEventDevice(const AmdEvent& e) { return static_cast<u16>(e.d[0]); }
constexpr u64 amdEventAddress(const AmdEvent& e) { return static_cast<u64>(e.d[3]) << 32 | e.d[2]; }

// ---- Records -----------------------------------------------------------------------

struct AmdDeviceEntry {
    u16 id;
    u16 alias;
    u8 setting;
    PciDevice* device;  // none for the hypervisor's own function without a record
    AmdDeviceEntry* next;
};

struct AmdUnityRange {
    u64 start;  // page aligned
    u64 end;    // page aligned, exclusive
    u16 first;
    u16 last;
    AmdUnityRange* next;
};

struct AmdIommuUnit {
    u64 mmioBase;
    u16 segment;
    u8 ivhdFlags;
    u16 info;
    u16 capOffset;
    u8 bus, device, function;
    PciDevice* pci;
    u32 capHeader, capBaseLow, capBaseHigh, capRange, capMisc0, capMisc1;
    u8 hasEfr;
    u64 efr;
    u64 eventLog;
    u32 eventIndex;
    u64 pprLog;
    u64 commandBuffer;
    u32 commandIndex;
    u8 vector;
    u8 running;               // the command buffer was programmed and switched on by us
    AmdDeviceEntry* devices;  // sorted by id
    AmdIommuUnit* next;
};

// ---- Interfaces --------------------------------------------------------------------

// ACPI start: the MMIO base of the first IVHD block of type 10h (0 when
// none); a unit left on by the firmware is switched off.
u64 amdIvrsFirstBase();
bool amdIommuParseIvrs();
// The whole table; false leaves no unit visible.
bool amdIvrsParse();
u32 amdIommuInit(IommuOps* ops);

// Vendor slots.
u32 amdIommuEnable(IommuContext* context);
void amdIommuShutdown(IommuContext* context);
u32 amdIommuAddDevice(IommuContext* context, u16 segment, PciDevice* device);
u32 amdIommuAddRequesterIdOp(IommuContext* context, u16 segment, u8 bus, u8 device, u8 function, u16 domain);
u32 amdIommuSetupOs(IommuContext* context, u8 osKey, u64 root, u8 levels);
u32 amdIommuPollFaults(IommuContext* context);
bool amdIommuQuery(u32 kind);

AmdIommuUnit* amdIommuUnitOfDevice(u16 id);
u32 amdIommuPlaceDevice(u16 domain, PciDevice* device);
u32 amdIommuAddRequesterId(u8 bus, u8 device, u8 function, u16 domain, bool hypervisorMark);
u32 amdIommuGrantDmaRanges(const PciDevice* device);
// 0, or error 143 for an id beyond the device table.
u32 amdDteSet(AmdIommuUnit* unit, u16 id, u16 domain, u64 root, u8 mode, bool translated);
AmdDte amdDteRead(u16 id);
bool amdQueueCommand(AmdIommuUnit* unit, const AmdCommand& command);
void amdCompletionWait(AmdIommuUnit* unit);
void amdInvalidateDte(AmdIommuUnit* unit, u16 id);
void amdInvalidateAll(AmdIommuUnit* unit);
void amdIommuEventLog(AmdIommuUnit* unit);
u32 amdIommuInterrupt(AmdIommuUnit* unit);
HandlerResult amdIommuIrq(InterruptFrame* frame, u32 argument);

// The parsed lists (empty before a successful parse) and the device table.
AmdIommuUnit* amdIommuUnits();
AmdUnityRange* amdIommuRanges();
u32 amdIommuHighestId();
u64 amdIommuDevTable();
u32 amdIommuDevTableSize();

// Host tests: forgets the parse and frees the lists.
void amdIommuReset();
