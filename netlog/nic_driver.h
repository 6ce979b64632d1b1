// What a network-card driver gives the card frame: its four operations and
// its link, filled once when the card is chosen.
#pragma once

#include "kernel/types.h"

// Send results of a driver.
constexpr u32 kNicSendOk = 0;
constexpr u32 kNicSendRefused = 1;  // too long for the buffer, or the ring not set up
constexpr u32 kNicSendTimeout = 2;

struct NicDriverOps {
    // Lays out rings and buffers inside the DMA area (a bus address the card
    // reaches as it is); false when the area is too small.
    bool (*init)(u64 area, u32 size);
    // Resets and configures the card at its register base (a memory address
    // or an I/O port), writes its MAC address, enables receive and transmit.
    bool (*open)(u64 base, u8* mac, u32 speed, u16 deviceId);
    u32 (*send)(const void* frame, u32 length);
    // The length of the frame copied into buffer, 0 when none is waiting.
    u32 (*receive)(void* buffer, u32 capacity);
    bool (*linkUp)();
};

// The DMA area every driver lays out its rings in: 128 KB on a 4 KB boundary.
constexpr u32 kNicDmaAreaSize = 0x20000;
constexpr u32 kNicDmaAreaAlign = 0x1000;

// One row of the driver table: a vendor, its device IDs, the driver, and the
// memory window of BAR 0 that device set-up maps (0: I/O ports).
struct NetCardDriver {
    u16 vendorId;
    u32 deviceCount;
    const u16* deviceIds;
    const NicDriverOps* ops;
    u32 window;
};

// The table, ended by a row with vendor 0; the row of a card, null when no
// driver of this build drives it.
const NetCardDriver* netCardTable();
const NetCardDriver* netCardFindDriver(u16 vendorId, u16 deviceId);
// Where the DMA area lies (the drivers' rings and buffers).
u64 netCardDmaArea();
// Host tests: no card open.
void netCardReset();
