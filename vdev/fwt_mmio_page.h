// Guest-physical page 0 of an EFI-booted OS that keeps the firmware's video
// entry: the page reads as zeros except the INT 10h entry of the real-mode
// vector table, which holds the vector the firmware had at start-up, and
// guest writes change nothing.
#pragma once

#include "kernel/types.h"
#include "vmm/vm_mmio_bus.h"

constexpr u32 kFwtMmioPageSize = 0x1000;
constexpr u32 kFwtIvtVideoEntry = 0x10;
constexpr u32 kFwtIvtVideoOffset = kFwtIvtVideoEntry * 4;

class FwtMmioPage : public VmmioDevice {
public:
    ~FwtMmioPage() override;
    bool read(u32 addressLow, u32 addressHigh, u32 size, void* value) override;
    bool write(u32 addressLow, u32 addressHigh, u32 size, void* value) override;

    u32 base = 0;
    u8* page = nullptr;  // kFwtMmioPageSize bytes, owned
};

// Claims [0, 0xFFF] on the bus ahead of the OS's memory, with the INT 10h
// vector saved at start-up (intGetSavedIvtEntry). False when memory runs out
// (the device stays unmapped).
bool fwtMmioPageInit(FwtMmioPage* page, VmMmioBus* bus);
