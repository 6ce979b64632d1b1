// The ACPI start (acpiInit) and what it takes from the FADT and the MADT: the
// root pointer copy, the power-management ports published in the registry,
// the SCI interrupt, the enabled local APIC ids, the I/O APIC list and the
// interrupt source overrides. Also the FADT's actions other modules call
// later: boot flags, ACPI/legacy mode switch, button events, reset register.
// Nothing here needs the ACPI namespace.
#pragma once

#include <stddef.h>

#include "firmware/acpi_tables.h"
#include "kernel/types.h"

// ---- FADT ------------------------------------------------------------------

// The FADT up to X_PM1a_EVT_BLK, the last field read. Shorter (older) tables
// are read into it with the missing fields zero.
struct __attribute__((packed)) AcpiFadt {
    AcpiTableHeader header;
    u32 facs;
    u32 dsdt;
    u8 model;
    u8 pmProfile;
    u16 sciInt;
    u32 smiCmd;
    u8 acpiEnable;
    u8 acpiDisable;
    u8 s4biosReq;
    u8 pstateCnt;
    u32 pm1aEvtBlk;
    u32 pm1bEvtBlk;
    u32 pm1aCntBlk;
    u32 pm1bCntBlk;
    u32 pm2CntBlk;
    u32 pmTmrBlk;
    u32 gpe0Blk;
    u32 gpe1Blk;
    u8 pm1EvtLen;
    u8 pm1CntLen;
    u8 pm2CntLen;
    u8 pmTmrLen;
    u8 gpe0BlkLen;
    u8 gpe1BlkLen;
    u8 gpe1Base;
    u8 cstCnt;
    u16 pLvl2Lat;
    u16 pLvl3Lat;
    u16 flushSize;
    u16 flushStride;
    u8 dutyOffset;
    u8 dutyWidth;
    u8 dayAlarm;
    u8 monthAlarm;
    u8 century;
    u16 iapcBootArch;
    u8 reserved111;
    u32 flags;
    AcpiGenericAddress resetReg;
    u8 resetValue;
    u16 armBootArch;
    u8 minorRevision;
    u64 xFacs;
    u64 xDsdt;
    AcpiGenericAddress xPm1aEvtBlk;
};
static_assert(sizeof(AcpiFadt) == 160, "the FADT prefix read is 160 bytes");
static_assert(offsetof(AcpiFadt, sciInt) == 46 && offsetof(AcpiFadt, smiCmd) == 48 &&
                  offsetof(AcpiFadt, acpiEnable) == 52 && offsetof(AcpiFadt, acpiDisable) == 53 &&
                  offsetof(AcpiFadt, pm1aEvtBlk) == 56 && offsetof(AcpiFadt, pmTmrBlk) == 76 &&
                  offsetof(AcpiFadt, gpe0Blk) == 80 && offsetof(AcpiFadt, gpe1Blk) == 84 &&
                  offsetof(AcpiFadt, pm1EvtLen) == 88 && offsetof(AcpiFadt, gpe0BlkLen) == 92 &&
                  offsetof(AcpiFadt, gpe1BlkLen) == 93 && offsetof(AcpiFadt, iapcBootArch) == 109 &&
                  offsetof(AcpiFadt, flags) == 112 && offsetof(AcpiFadt, resetReg) == 116 &&
                  offsetof(AcpiFadt, resetValue) == 128 && offsetof(AcpiFadt, xPm1aEvtBlk) == 148,
              "FADT field offsets");

constexpr u32 kFadtFlagResetRegSupported = 1u << 10;
// Revision from which boot flags and the reset register exist.
constexpr u8 kFadtRevisionBootFlags = 2;
// PM1 enable register bits.
constexpr u16 kPm1EnablePowerButton = 1u << 8;
constexpr u16 kPm1EnableSleepButton = 1u << 9;
constexpr u32 kPortSpaceEnd = 0x10000;
// IA-PC boot flag: PCI Express ASPM controls must not be touched.
constexpr u16 kFadtBootFlagNoAspm = 1u << 4;

// ---- MADT ------------------------------------------------------------------

constexpr u32 kMadtEntriesOffset = 44;

struct __attribute__((packed)) AcpiMadtEntryHeader {
    u8 type;
    u8 length;
};

struct __attribute__((packed)) AcpiMadtLocalApic {
    u8 type;
    u8 length;
    u8 processorId;
    u8 apicId;
    u32 flags;
};
static_assert(sizeof(AcpiMadtLocalApic) == 8 && offsetof(AcpiMadtLocalApic, apicId) == 3 &&
                  offsetof(AcpiMadtLocalApic, flags) == 4,
              "MADT processor local APIC layout");

struct __attribute__((packed)) AcpiMadtIoApic {
    u8 type;
    u8 length;
    u8 id;
    u8 reserved;
    u32 address;
    u32 gsiBase;
};
static_assert(sizeof(AcpiMadtIoApic) == 12 && offsetof(AcpiMadtIoApic, id) == 2 &&
                  offsetof(AcpiMadtIoApic, address) == 4 && offsetof(AcpiMadtIoApic, gsiBase) == 8,
              "MADT I/O APIC layout");

struct __attribute__((packed)) AcpiMadtOverride {
    u8 type;
    u8 length;
    u8 bus;
    u8 source;
    u32 gsi;
    u16 flags;
};
static_assert(sizeof(AcpiMadtOverride) == 10 && offsetof(AcpiMadtOverride, source) == 3 &&
                  offsetof(AcpiMadtOverride, gsi) == 4 && offsetof(AcpiMadtOverride, flags) == 8,
              "MADT interrupt source override layout");

struct __attribute__((packed)) AcpiMadtIoSapic {
    u8 type;
    u8 length;
    u8 id;
    u8 reserved;
    u32 gsiBase;
    u64 address;
};
static_assert(sizeof(AcpiMadtIoSapic) == 16 && offsetof(AcpiMadtIoSapic, id) == 2 &&
                  offsetof(AcpiMadtIoSapic, gsiBase) == 4 && offsetof(AcpiMadtIoSapic, address) == 8,
              "MADT I/O SAPIC layout");

constexpr u8 kMadtTypeLocalApic = 0;
constexpr u8 kMadtTypeIoApic = 1;
constexpr u8 kMadtTypeOverride = 2;
constexpr u8 kMadtTypeIoSapic = 6;
constexpr u32 kMadtLocalApicEnabled = 1u << 0;

// MPS INTI flags of an override.
constexpr u32 kMadtPolarityMask = 0x3;
constexpr u32 kMadtTriggerShift = 2;
constexpr u32 kMadtTriggerMask = 0x3;
constexpr u32 kMadtPolarityActiveHigh = 1;
constexpr u32 kMadtPolarityActiveLow = 3;
constexpr u32 kMadtTriggerEdge = 1;
constexpr u32 kMadtTriggerLevel = 3;

// ---- Lists -----------------------------------------------------------------

struct __attribute__((packed)) IoApicListRecord {
    u8 gsiBase;  // low byte of the MADT value
    u8 version;  // filled in from the I/O APIC's version register
    u8 inputs;
    u8 id;
    u32 address;  // physical register base
};
static_assert(sizeof(IoApicListRecord) == 8 && offsetof(IoApicListRecord, version) == 1 &&
                  offsetof(IoApicListRecord, inputs) == 2 && offsetof(IoApicListRecord, id) == 3 &&
                  offsetof(IoApicListRecord, address) == 4,
              "I/O APIC list record layout");

struct __attribute__((packed)) IoApicList {
    u8 totalInputs;  // highest first GSI + pin count, once the registers are read
    u8 count;
    u8 reserved[2];
    IoApicListRecord records[];
};
static_assert(sizeof(IoApicList) == 4, "the I/O APIC list header is 4 bytes");

struct MadtOverrideRecord {
    u8 source;  // ISA IRQ
    u8 gsi;     // low byte of the MADT value
    u32 polarity;
    u32 trigger;
};
static_assert(sizeof(MadtOverrideRecord) == 12 && offsetof(MadtOverrideRecord, gsi) == 1 &&
                  offsetof(MadtOverrideRecord, polarity) == 4 && offsetof(MadtOverrideRecord, trigger) == 8,
              "override record layout");

// GSIs and counts are bytes in these lists: a GSI above this is not served.
constexpr u32 kMadtGsiLimit = 255;

// ---- I/O APIC registers (read for the list) ---------------------------------

constexpr u32 kIoApicRegSelect = 0x00;
constexpr u32 kIoApicRegWindow = 0x10;
constexpr u32 kIoApicRegId = 0x00;
constexpr u32 kIoApicRegVersion = 0x01;
constexpr u32 kIoApicVersionMask = 0xFF;
constexpr u32 kIoApicMaxRedirShift = 16;
constexpr u32 kIoApicMaxRedirMask = 0xFF;
// A maximum redirection entry above this cannot be served.
constexpr u32 kIoApicMaxRedirLimit = 239;

// ---- Errors ----------------------------------------------------------------

constexpr u32 kErrAcpiStart = 82;
constexpr u32 kApicDetailNoIoApic = 2;

constexpr u8 kAcpiNoSci = 255;
constexpr u8 kAcpiNoApicId = 255;

// ---- What other modules supply -------------------------------------------------

// Filled at start-up; a null entry is a build without that part.
struct AcpiInitHooks {
    // Looks for the IOMMU's table once the root tables are known, before the
    // MADT is read.
    bool (*iommuDetect)();
};
void acpiSetInitHooks(const AcpiInitHooks* hooks);

// ---- Interfaces ------------------------------------------------------------

// Once, on the boot processor, before the I/O APICs are programmed.
u32 acpiInit();
u8 acpiGetSciIrq();

u32 acpiMadtCpuCount();
// APIC id at a position below the count, else 255.
u8 acpiMadtApicIdAt(u32 position);
IoApicList* acpiMadtIoApicList();
// First override for that GSI: active low for polarity 3, high for 1; level
// for trigger 3, edge for 1; other values leave the caller's flag as it is.
bool acpiMadtFindOverride(u32 gsi, bool* activeLow, bool* level);
u32 acpiMadtOverrideCount();
const MadtOverrideRecord* acpiMadtOverrides();

// The FADT's actions.
u16 acpiFadtIapcBootFlags();
void acpiDisableButtonEvents();
void acpiSetMode(bool enable);
void acpiModeEnable();
void acpiModeDisable();
void acpiFadtResetRegister();
void acpiResetSystem();

// Host tests: not started, no lists, no copy, empty table caches.
void acpiResetState();
