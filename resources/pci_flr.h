// Function-level reset of one PCI function before its OS is loaded again, so
// that no DMA or interrupt of the previous run survives: through the Advanced
// Features capability or the PCI Express capability, then the function's
// reset wait and its command register as it was.
#pragma once

#include "kernel/types.h"

struct PciDevice;

// Capability id of Advanced Features (PCI Express is kPciCapExpress).
constexpr u8 kPciCapAdvancedFeatures = 19;

// Advanced Features capability: capabilities byte, control byte, status byte.
constexpr u16 kPciAfCapabilities = 3;
constexpr u16 kPciAfControl = 4;
constexpr u16 kPciAfStatus = 5;
constexpr u16 kPciAfLength = 6;
constexpr u8 kPciAfCapFlr = 1u << 1;
constexpr u16 kPciAfControlInitiateFlr = 1u << 0;
constexpr u8 kPciAfStatusPending = 1u << 0;

// PCI Express capability: device capabilities, control and status.
constexpr u16 kPciExpDeviceCapabilities = 4;
constexpr u16 kPciExpDeviceControl = 8;
constexpr u16 kPciExpDeviceStatus = 10;
constexpr u16 kPciExpDeviceLength = 12;
constexpr u32 kPciExpDevCapFlr = 1u << 28;
constexpr u16 kPciExpDevControlInitiateFlr = 1u << 15;
constexpr u16 kPciExpDevStatusPending = 1u << 5;

// INTx off; I/O, memory and bus mastering off.
constexpr u16 kPciFlrQuietCommand = 0x0400;

// Transactions-pending polls, 1 ms apart; the reset goes ahead after them.
constexpr u32 kPciFlrPendingPolls = 99;
constexpr u32 kPciFlrPollMs = 1;
// A wait this long is announced first.
constexpr u32 kPciFlrLongWaitMs = 4000;

constexpr u8 kPciClassDisplay = 0x03;

// The graphics part's render-engine reset; either member may be absent, and
// without gpuResetPending an Intel display function is never reset.
struct PciFlrHooks {
    bool (*gpuResetPending)();
    void (*gpuResetEngine)(const PciDevice* record);
};
// Installs a table (copied); null empties it (no graphics part).
void pciFlrSetHooks(const PciFlrHooks* hooks);

// From the configuration copy: PCI Express FLR capable, or else Advanced
// Features with FLR.
bool pciFlrSupported(const PciDevice* record);
// True when a reset was done.
bool pciFunctionLevelReset(PciDevice* record);
// Saves the command word and quiets the function.
void pciFlrPrepare(const PciDevice* record, u16* command);
// Waits the function's reset wait.
void pciFlrWait(const PciDevice* record);
