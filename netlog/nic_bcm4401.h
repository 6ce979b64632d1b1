// The polled driver of the Broadcom 10/100 controllers (registers and the
// backplane core in a 4 KB window): 8-byte descriptors whose buffer
// addresses the DMA engines see 1 GB up.
#pragma once

#include <stddef.h>

#include "kernel/types.h"
#include "netlog/nic_driver.h"

constexpr u32 kBcmDevControl = 0x000;
constexpr u32 kBcmReg0A8 = 0x0A8;
constexpr u32 kBcmRxLazy = 0x100;
constexpr u32 kBcmTxControl = 0x200;
constexpr u32 kBcmTxRing = 0x204;
constexpr u32 kBcmTxPointer = 0x208;
constexpr u32 kBcmTxStatus = 0x20C;
constexpr u32 kBcmRxControl = 0x210;
constexpr u32 kBcmRxRing = 0x214;
constexpr u32 kBcmRxPointer = 0x218;
constexpr u32 kBcmRxStatus = 0x21C;
constexpr u32 kBcmRxConfig = 0x400;
constexpr u32 kBcmRxMaxLength = 0x404;
constexpr u32 kBcmTxMaxLength = 0x408;
constexpr u32 kBcmMdioControl = 0x410;
constexpr u32 kBcmMdioData = 0x414;
constexpr u32 kBcmMacIntStatus = 0x41C;
constexpr u32 kBcmCamLow = 0x420;
constexpr u32 kBcmCamHigh = 0x424;
constexpr u32 kBcmCamControl = 0x428;
constexpr u32 kBcmEthControl = 0x42C;
constexpr u32 kBcmTxWatermark = 0x434;
constexpr u32 kBcmMibControl = 0x438;
constexpr u32 kBcmSprom = 0x1000;
constexpr u32 kBcmInitiatorState = 0xF90;
constexpr u32 kBcmTargetLow = 0xF98;
constexpr u32 kBcmTargetHigh = 0xF9C;
// The registers fill the first 4 KB, the SPROM image the second: both are
// mapped.
constexpr u32 kBcmWindowSize = 0x2000;
constexpr u32 kBcmSpromWords = 64;

constexpr u32 kBcmDmaOffset = 0x40000000;  // host memory as the DMA engines see it
constexpr u32 kBcmDescEndOfTable = 1u << 28;
constexpr u32 kBcmDescEndOfFrame = 1u << 30;
constexpr u32 kBcmDescStartOfFrame = 1u << 31;
constexpr u32 kBcmDescLengthMask = 0x1FFF;
constexpr u32 kBcmEntries = 8;
constexpr u32 kBcmBuffer = 0x1000;
constexpr u32 kBcmRxRingOffset = 0x9000;
constexpr u32 kBcmRxBuffersOffset = 0xA000;
constexpr u32 kBcmAreaNeeded = 0x12000;
constexpr u32 kBcmTxInitialControl = 0x65E;
constexpr u32 kBcmRxBufferControl = 0x640;
constexpr u32 kBcmRxFrameOffset = 30;
constexpr u32 kBcmMaxFrame = 1550;
constexpr u32 kBcmPointerMask = 0xFFF;

struct __attribute__((packed)) BcmDesc {
    u32 control;
    u32 address;
};
static_assert(sizeof(BcmDesc) == 8, "descriptor");

bool bcm4401InitRings(u64 area, u32 size);
bool bcm4401Open(u64 base, u8* mac, u32 speed, u16 deviceId);
u32 bcm4401Send(const void* frame, u32 length);
u32 bcm4401RxPoll(void* buffer, u32 capacity);
bool bcm4401LinkUp();
s32 bcm4401WaitBit(u32 reg, u32 mask, u32 tries, bool waitForClear);
bool bcm4401MiiRead(u32 reg, u16* value);
bool bcm4401MiiWrite(u32 reg, u16 value);
void bcm4401CamWrite(const u8* mac, u32 index);
u64 bcm4401Area();  // where init placed the rings
extern const NicDriverOps kBcm4401Ops;
