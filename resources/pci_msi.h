// MSI and MSI-X programming of a physical PCI function described by its
// device record: messages go to one local APIC, physical destination mode,
// fixed delivery, edge trigger.
#pragma once

#include "kernel/error.h"
#include "kernel/types.h"
#include "resources/pci_devices.h"

constexpr u32 kMsiAddressBase = 0xFEE00000u;
constexpr u32 kMsiAddressWindowMask = 0xFFF00000u;  // the 1 MB interrupt window
constexpr u32 kMsiAddressDestShift = 12;
constexpr u32 kMsiAddressLogical = 1u << 2;
constexpr u32 kMsixNoOwnerAddress = 0xFEEFE000u;

// MSI-X capability.
constexpr u32 kMsixControlTableSizeMask = 0x7FF;  // in the message control word
constexpr u32 kMsixEnable = 1u << 31;             // in capability dword 0
constexpr u32 kMsixFunctionMask = 1u << 30;
constexpr u32 kMsixBirMask = 0x7;
constexpr u32 kMsixEntryBytes = 16;
constexpr u32 kMsixEntryAddressLow = 0;
constexpr u32 kMsixEntryAddressHigh = 4;
constexpr u32 kMsixEntryData = 8;
constexpr u32 kMsixEntryControl = 12;
constexpr u32 kMsixEntryMasked = 1u << 0;
constexpr u64 kMsixTableLowest = 0x100000;  // a table below 1 MB is not a BAR
constexpr u64 kMsixTableLimit = 1ull << 48;

// MSI capability (bits of capability dword 0).
constexpr u32 kMsiEnable = 1u << 16;
constexpr u32 kMsiMultipleEnableMask = 0x7u << 20;
constexpr u32 kMsi64Bit = 1u << 23;
constexpr u32 kMsiAddressKeepMask = 0xFF0;
constexpr u32 kMsiDataVectorMask = 0xFF;
constexpr u32 kMsiDataDeliveryMask = 0x7u << 8;
constexpr u32 kMsiDataTriggerMask = 0x3u << 14;

u64 msixGetTable(const PciDevice* record, u32* entries);
u64 msixGetPba(const PciDevice* record, u32* entries);
void msixMaskVector(const PciDevice* record, u32 entry);
void msixUnmaskVector(const PciDevice* record, u32 entry);
void msixSetVectorData(const PciDevice* record, u32 entry, u8 vector);
bool msixSetVectorDest(const PciDevice* record, u32 entry, u8 apicId);
u32 msixEnable(const PciDevice* record);
u32 msixDisable(const PciDevice* record);
u32 msixConfigure(const PciDevice* record);

void msiSetDest(const PciDevice* record, u8 apicId);
void msiEnable(const PciDevice* record, u8 apicId);
void msiDisable(const PciDevice* record);
void msiConfigure(const PciDevice* record, u8 vector);
// Gives the PCI layer's MSI vector of a function the hypervisor drives the
// operations that steer that function's own MSI (off, on, towards a CPU).
void msiRegisterFunctionController(u8 vector, const PciDevice* record);
