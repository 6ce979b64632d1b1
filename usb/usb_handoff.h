// USB hand-off from the firmware: the xHCI ownership hand-off through its
// USB Legacy Support capability, stopping UHCI and EHCI controllers, and the
// memory the firmware's schedules occupy (kept reachable for the device by
// the IOMMU set-up). Register blocks are addresses for the hardware seam;
// everything read from a controller or its schedules is device input.
#pragma once

#include "kernel/types.h"

// ---- xHCI ------------------------------------------------------------------------

constexpr u32 kXhciCapLength = 0x00;  // byte
constexpr u32 kXhciHcsParams1 = 0x04;
constexpr u32 kXhciHcsParams2 = 0x08;
constexpr u32 kXhciHccParams1 = 0x10;
constexpr u32 kXhciRuntimeOffset = 0x18;
constexpr u32 kXhciExtCapShift = 16;   // HCCPARAMS1 bits 16-31, in dwords
constexpr u32 kXhciMaxIntrsShift = 8;  // HCSPARAMS1 bits 8-18
constexpr u32 kXhciMaxIntrsMask = 0x7FF;
constexpr u32 kXhciScratchHighShift = 21;  // HCSPARAMS2 bits 21-25
constexpr u32 kXhciScratchLowShift = 27;   // HCSPARAMS2 bits 27-31
constexpr u32 kXhciScratchPartMask = 0x1F;
constexpr u32 kXhciRuntimeOffsetMask = ~0x1Fu;
// Operational registers.
constexpr u32 kXhciCommandRing = 0x18;  // CRCR, 64-bit
constexpr u64 kXhciCommandRingMask = ~0x3Full;
constexpr u32 kXhciDcbaap = 0x30;  // 64-bit
constexpr u64 kXhciDcbaapMask = ~0x3Full;
constexpr u32 kXhciConfig = 0x38;  // MaxSlotsEn in the low byte
// Interrupter register sets behind the runtime base.
constexpr u32 kXhciInterrupterFirst = 0x20;
constexpr u32 kXhciInterrupterStride = 32;
constexpr u32 kXhciErstSize = 0x08;
constexpr u32 kXhciErstBase = 0x10;  // 64-bit
constexpr u32 kXhciErstSizeMask = 0xFFFF;
constexpr u32 kXhciErstEntryBytes = 16;
// Extended capabilities.
constexpr u32 kXhciCapIdMask = 0xFF;
constexpr u32 kXhciCapNextShift = 8;
constexpr u32 kXhciCapNextMask = 0xFF;
constexpr u32 kXhciCapLegacy = 1;
constexpr u32 kXhciLegacyBiosOwned = 1u << 16;
constexpr u32 kXhciLegacyOsOwned = 1u << 24;
constexpr u32 kXhciLegacyBiosByte = 2;  // byte offsets of the semaphores
constexpr u32 kXhciLegacyOsByte = 3;
constexpr u32 kXhciLegacyControl = 4;  // control/status dword
// Written back as read: bits 1-3, 5-12, 16-28; the SMI event flags 29-31 are
// cleared by writing 1; the SMI enables 0, 4, 13-15 are written 0.
constexpr u32 kXhciLegacyKeep = 0x1FFF1FEEu;
constexpr u32 kXhciLegacyEvents = 0xE0000000u;
constexpr u32 kXhciHandoffPollMs = 10;
constexpr u32 kXhciHandoffPolls = 100;
constexpr u32 kXhciClaimPolls = 499;
// A window without a known size: the size an xHCI register block has at the
// least in practice; callers that know the BAR use the sized forms.
constexpr u32 kXhciDefaultWindow = 0x10000;
constexpr u32 kXhciCapabilityLimit = 256;  // capabilities visited at most

constexpr u64 kXhciCommandRingBytes = 4096;
constexpr u64 kXhciDcbaaBytes = 2048;
constexpr u64 kXhciDeviceContextBytes = 1024;
constexpr u64 kXhciScratchEntryBytes = 8;

u8 xhciCapLength(u64 registers);
// Hand-off and SMI clearing, for every USB Legacy Support capability inside
// the first windowSize bytes (the controller's BAR) of the registers.
void xhciTakeOwnershipWindow(u64 registers, u32 windowSize);
// Hand-off only; the capability length byte.
u8 xhciRequestOwnership(u64 registers);
u8 xhciRequestOwnershipWindow(u64 registers, u32 windowSize);
// Byte-wide request; false when the firmware keeps the controller.
bool xhciClaimOwnership(u64 registers);
bool xhciClaimOwnershipWindow(u64 registers, u32 windowSize);

// ---- EHCI --------------------------------------------------------------------------

constexpr u32 kEhciCommand = 0x00;  // operational registers
constexpr u32 kEhciStatus = 0x04;
constexpr u32 kEhciInterruptEnable = 0x08;
constexpr u32 kEhciSegment = 0x10;            // CTRLDSSEGMENT
constexpr u32 kEhciPeriodicBase = 0x14;       // PERIODICLISTBASE
constexpr u32 kEhciHaltCommand = 0x00080000;  // stopped, threshold 8 micro-frames
constexpr u32 kEhciStatusEvents = 0x3F;
constexpr u32 kEhciInterruptMask = 0x3F;
constexpr u32 kEhciFrameListSizeShift = 2;  // USBCMD bits 2-3
constexpr u32 kEhciFrameListSizeMask = 3;
constexpr u32 kEhciPeriodicBaseMask = ~0xFFFu;
constexpr u32 kEhciLinkTerminate = 1u << 0;
constexpr u32 kEhciLinkMask = ~0x1Fu;
constexpr u64 kEhciFrameListBytes = 4096;

void ehciHalt(u64 registers, bool clearInterruptEnables);
void ehciDisableInterrupts(u64 registers);

// ---- UHCI --------------------------------------------------------------------------

constexpr u16 kUhciCommand = 0x00;
constexpr u16 kUhciStatus = 0x02;
constexpr u16 kUhciInterruptEnable = 0x04;
constexpr u16 kUhciFrameBase = 0x08;
constexpr u16 kUhciInterruptMask = 0x0F;
constexpr u16 kUhciStatusEvents = 0x0F;
constexpr u16 kUhciSuspendCommand = 0x88;  // global suspend, 64-byte packets
constexpr u32 kUhciFrameBaseMask = ~0xFFFu;
constexpr u64 kUhciFrameListBytes = 4096;
constexpr u16 kUhciLegacySupport = 0xC0;  // configuration space
constexpr u16 kUhciLegacyOff = 0x0F00;
constexpr u16 kUhciBar4 = 0x20;
constexpr u32 kUhciIoBaseMask = 0xFFFC;

void uhciStop(u16 ioBase);

// ---- OHCI --------------------------------------------------------------------------

constexpr u32 kOhciHcca = 0x18;
constexpr u32 kOhciHccaMask = ~0xFFu;
constexpr u32 kOhciInterruptEntries = 32;
constexpr u64 kOhciHccaBytes = 256;

// ---- All controllers ---------------------------------------------------------------

constexpr u8 kUsbClass = 0x0C;
constexpr u8 kUsbSubclass = 0x03;
constexpr u8 kUsbInterfaceUhci = 0x00;
constexpr u8 kUsbInterfaceEhci = 0x20;
constexpr u16 kUsbEhciBar0 = 0x10;

// Stops every UHCI and disables the interrupts of every EHCI on the buses.
void usbStopLegacyControllers();

// The memory the firmware's schedules occupy: up to `room` areas written to
// bases and sizes; the number written.
u32 xhciDmaAreasWindow(u64 registers, u32 windowSize, u64* bases, u64* sizes, u32 room);
u32 ehciDmaAreas(u64 registers, u64* bases, u64* sizes, u32 room);
u32 ohciDmaAreas(u64 registers, u64* bases, u64* sizes, u32 room);
u32 usbPciFrameArea(u32 ioBase, u64* bases, u64* sizes, u32 room);
