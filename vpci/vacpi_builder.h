// The ACPI tables a virtualized OS finds: RSDP, RSDT, FADT with its FACS and
// DSDT, a MADT of exactly its own CPUs and virtual I/O APICs, and where the
// platform gives them MCFG, HPET, TPM2 and the SSDTs. Built once per VM start
// into guest memory of the owner's FwtAllocator; the RSDP stays in the
// builder for the owner to place.
//
// The builder decides from what it is given (the machine's CPUs and I/O
// APICs, the host tables as bytes, the OS's boot files), so the same code
// runs in the kernel and in host tests; gathering those inputs from the VM
// and the host's ACPI is the caller's part.
#pragma once

#include <stddef.h>

#include "firmware/acpi_madt.h"
#include "firmware/acpi_tables.h"
#include "kernel/types.h"
#include "vdev/fwt_allocator.h"

// ---- Layouts ---------------------------------------------------------------

// The revision-1 FADT the guest gets: the host FADT's first 116 bytes.
constexpr u32 kVacpiFadtLength = 116;
static_assert(offsetof(AcpiFadt, flags) + 4 == kVacpiFadtLength, "the guest FADT ends after Flags");
// The host FADT's X_PM1a_CNT_BLK, beyond the prefix AcpiFadt covers.
constexpr u32 kFadtXPm1aCntBlkOffset = 172;
constexpr u32 kFadtXPm1aEvtBlkEnd = offsetof(AcpiFadt, xPm1aEvtBlk) + sizeof(AcpiGenericAddress);
constexpr u32 kFadtXPm1aCntBlkEnd = kFadtXPm1aCntBlkOffset + sizeof(AcpiGenericAddress);

struct __attribute__((packed)) AcpiFacs {
    char signature[4];
    u32 length;
    u8 rest[56];
};
static_assert(sizeof(AcpiFacs) == 64, "the FACS is 64 bytes");

struct __attribute__((packed)) AcpiMadtHead {
    AcpiTableHeader header;
    u32 localApicAddress;
    u32 flags;
};
static_assert(sizeof(AcpiMadtHead) == kMadtEntriesOffset, "MADT entries follow at 44");

constexpr u32 kMadtPcatCompat = 1;
constexpr u32 kVacpiTableAlignment = 16;
constexpr u32 kVacpiRsdpLength = 36;
constexpr u32 kVacpiExchangeBlockSize = 32;
// The VFCT's VBIOSImageOffset, and the image header's fields behind it.
constexpr u32 kVfctImageOffsetField = 52;
constexpr u32 kVfctImageBus = 0, kVfctImageDevice = 4, kVfctImageFunction = 8;
constexpr u32 kVfctImageVendor = 12, kVfctImageDeviceId = 14;
constexpr u16 kVfctVendorAti = 0x1002, kVfctVendorAmd = 0x1022;

// Guest FADT values the builder sets.
constexpr u8 kVacpiFadtIntModel = 1;
constexpr u8 kVacpiPm1CntLen = 2;
constexpr u8 kVacpiGpe0BlkLen = 2;
constexpr u16 kVacpiPLvl2Lat = 101;   // C2 not supported
constexpr u16 kVacpiPLvl3Lat = 1001;  // C3 not supported
constexpr u16 kVacpiFlushStride = 64;
constexpr u32 kFadtFlagSleepButton = 1u << 5;
constexpr u32 kFadtFlagTmrValExt = 1u << 8;

// The header fields every built table carries.
constexpr char kVacpiOemId[6] = {' ', ' ', ' ', 'Q', 'V', 'R'};
constexpr char kVacpiOemTableId[8] = {' ', ' ', ' ', ' ', ' ', 'Q', 'V', 'R'};
constexpr char kVacpiCreatorId[4] = {' ', 'Q', 'V', 'R'};

// The fixed PCI host-bridge SSDT with the root bridge's _OSC.
extern const u8 kVacpiPciSsdt[];
extern const u32 kVacpiPciSsdtLength;
// The fixed SMBus SSDT, listed when the DSDT named the guest's SMBus
// controller SMB0.
extern const u8 kVacpiSmbusSsdt[];
extern const u32 kVacpiSmbusSsdtLength;

// ---- Inputs ------------------------------------------------------------------

struct VacpiIoApic {
    u8 id;
    u32 base;       // MMIO base
    u8 firstInput;  // GSI base
    u8 lastInput;   // GSI base + highest entry index
};

struct VacpiBlob {
    const u8* data;  // null when absent
    u32 size;
};

struct VacpiBuilder;
struct VacpiDsdtInputs;

// What the tables are built from. Host tables are given as their bytes
// (size = what was read of them); the caller stops the OS when the build
// reports that the host has no FADT.
struct VacpiInputs {
    bool hostHasRsdp;
    VacpiBlob hostFadt;
    VacpiBlob hostHpet;
    VacpiBlob hostTpm2;
    VacpiBlob hostVfct;  // copied when its video device is a function of the guest bus
    const MadtOverrideRecord* hostOverrides;
    u32 hostOverrideCount;
    bool hostOscValid;
    u64 ecamBase;  // 0 without ECAM
    u8 ecamLastBus;
    bool mcfgTable;     // "/PCI" MCFG_table, 1 when the key is missing
    const u8* apicIds;  // the VM's CPUs in its order
    u32 cpuCount;
    u32 localApicBase;
    bool acpiMp;  // the OS section's ACPI_MP is 1
    const VacpiIoApic* ioApics;
    u32 ioApicCount;
    bool tpmAssigned;
    bool smbusWanted;
    const VacpiBlob* bootFiles;  // in boot-file order
    u32 bootFileCount;
    // The generated DSDT: 0 with the table (header included) in a heap block
    // the builder frees, or an error. Null leaves dsdt 0 without a DSDT
    // boot file.
    u32 (*generateDsdt)(VacpiBuilder* builder, u8 maxGsi, u8** table, u32* length);
    // What the generated DSDT is made from (vpci/vacpi_dsdt.h).
    const VacpiDsdtInputs* dsdt;
};

// ---- The builder -------------------------------------------------------------

struct VacpiBuilder {
    const VacpiInputs* inputs;
    FwtAllocator* allocator;
    u8* rsdp;  // 36 bytes on the heap, owned
    u32 rsdpLength;
    u32 rsdt, fadt, facs, madt, dsdt;
    u32 tpm2, vfct, mcfg, hpet;
    u32 pciSsdt;
    u32 smbusSsdt;
    u8 acpiEnableValue, acpiDisableValue;
    u32 exchangeBlock;
    // The fixed-hardware blocks the guest FADT names (0xFFFF when none).
    u16 pm1EvtPort, pm1CntPort;
    u16 smiCmdPort, pmTmrPort, gpe0Port;
    u8 pmTmrLength;
    u8 pm1EvtLength;  // 0 when the event block is not usable
    bool smbusWanted, smbusFound;
    u32 smbusCount;
    u8 maxGsi;
};

// Writes the header (checksum byte 0).
void vacpiSetHeader(void* table, u32 length, const char* signature);
// Makes all length bytes of the table sum to 0.
void vacpiSetChecksum(void* table, u32 length);

// 0 with every table made (or, without a host RSDP, none: rsdpLength 0);
// error 138 when the host has no FADT (no FADT is built; the caller stops
// the OS); the allocator's or guest memory's error otherwise.
u32 vacpiBuild(VacpiBuilder* builder, const VacpiInputs* inputs, FwtAllocator* allocator);
void vacpiDestroy(VacpiBuilder* builder);

// The steps, for tests. Each writes its table through the allocator.
u32 vacpiBuildMadt(VacpiBuilder* builder);
u32 vacpiBuildDsdt(VacpiBuilder* builder);
u32 vacpiBuildFacs(VacpiBuilder* builder);
u32 vacpiBuildFadt(VacpiBuilder* builder);
u32 vacpiBuildMcfg(VacpiBuilder* builder, bool* made);
u32 vacpiCopyHpet(VacpiBuilder* builder, bool* made);
// The host VFCT, unchanged, when the video image it describes belongs to an
// AMD or ATI device that the guest bus shows at the same bus, device and
// function with the same vendor and device id (read through the DSDT
// inputs' PCI view).
u32 vacpiCopyVfct(VacpiBuilder* builder, bool* made);
u32 vacpiCopyTpm2(VacpiBuilder* builder, bool* made);
u32 vacpiBuildRsdt(VacpiBuilder* builder);
u32 vacpiBuildRsdp(VacpiBuilder* builder);
// A boot file that is a whole table of that signature (its Length equals the
// file's size).
bool vacpiIsTableFile(const VacpiBlob* file, const char* signature);
