// Device reset for an OS load: before an operating system is loaded again,
// its PCI functions are woken, reset and given back the BARs, command bits,
// interrupt set-up and controller state that "Init devices" left them in.
#pragma once

#include "kernel/types.h"

struct PciDevice;

constexpr u8 kDevPmStateMask = 3;  // PM control/status bits 0-1
constexpr u8 kDevPmStateD3Hot = 3;
constexpr u16 kDevPmControlStatus = 4;  // from the capability
constexpr u16 kDevPmEnable = 1u << 8;
constexpr u16 kDevPmStatus = 1u << 15;  // cleared by writing 1
constexpr u32 kDevPmVersionShift = 16;
constexpr u32 kDevPmVersionMask = 7;
constexpr u32 kDevPmWakeWaitUs = 10000;

constexpr u16 kDevIdeDecodePrimary = 0x41;
constexpr u16 kDevIdeDecodeSecondary = 0x43;
constexpr u8 kDevIdeDecodeEnable = 0x80;
constexpr u16 kDevIntelRaidMode = 0x90;
constexpr u8 kDevIntelRaidAhciBits = 0xC0;  // bits 6 and 7
constexpr u32 kDevUhciLegacyOff = 0x0F00;   // traps and SMIs off, their status cleared
constexpr u16 kDevCommandRestoreMask = 7;   // I/O, memory, bus master

constexpr u32 kDevMsiBaseIndex = 128;

// One write of the AMD display reset sequence: a 32-bit register of BAR 5.
struct DevRegisterWrite {
    u32 offset;
    u32 value;
};
constexpr u32 kDevAmdResetWrites = 55;
constexpr u32 kDevAmdResetSpacingUs = 10;
constexpr u64 kDevAmdBar5Lowest = 0x1000000;  // 16 MB
const DevRegisterWrite* devAmdDisplayResetSequence();

// Before an OS (by its key) is reloaded. 0, or the registry's error when
// `_MSI_base_index` cannot be rewritten.
u32 devResetOsDevices(u8 osKey);
// The common part of every LOAD step: the OS's AHCI controllers are handed
// to the storage part's start-up handling. Always 0.
u32 devSetupOsAhci(u8 osKey);

// The walks; each takes a pointer to the OS key and goes on.
bool devWakeFromD3(PciDevice* record, void* osKey);
bool devClearPme(PciDevice* record, void* osKey);
bool devPmReadBack(PciDevice* record, void* osKey);
bool devResetForOs(PciDevice* record, void* osKey);
bool devResetStorageForOs(PciDevice* record, void* osKey);
