// The polled driver of the RTL8168/8169 gigabit chips (I/O ports at BAR 0):
// 16-byte descriptor rings of eight entries each, the PHY through one port,
// and the chip version read from the transmit configuration.
#pragma once

#include <stddef.h>

#include "kernel/types.h"
#include "netlog/nic_driver.h"

// ---- Ports -----------------------------------------------------------------------------

constexpr u16 kR8168Mac = 0x00;
constexpr u16 kR8168Multicast = 0x08;
constexpr u16 kR8168TxRingLow = 0x20;
constexpr u16 kR8168TxRingHigh = 0x24;
constexpr u16 kR8168Command = 0x37;
constexpr u16 kR8168TxPoll = 0x38;
constexpr u16 kR8168IntMask = 0x3C;
// Writing a 1 clears that bit.
constexpr u16 kR8168IntStatus = 0x3E;
constexpr u16 kR8168TxConfig = 0x40;
constexpr u16 kR8168RxConfig = 0x44;
constexpr u16 kR8168Missed = 0x4C;
// Takes kR8168Unlock before and kR8168Lock after writes to the configuration registers.
constexpr u16 kR8168ConfigLock = 0x50;
constexpr u16 kR8168Config1 = 0x52;
constexpr u16 kR8168Config5 = 0x56;
constexpr u16 kR8168MultiIntSelect = 0x5C;
constexpr u16 kR8168PhyAccess = 0x60;
constexpr u16 kR8168PhyStatus = 0x6C;
constexpr u16 kR8168Port82 = 0x82;
constexpr u16 kR8168RxMaxSize = 0xDA;
constexpr u16 kR8168CPlusCommand = 0xE0;
constexpr u16 kR8168RxRingLow = 0xE4;
constexpr u16 kR8168RxRingHigh = 0xE8;
constexpr u16 kR8168MaxTxSize = 0xEC;

constexpr u8 kR8168CmdReset = 1u << 4;
constexpr u8 kR8168CmdTxRxEnable = 0x0C;
constexpr u8 kR8168CmdStopRequest = 1u << 7;
constexpr u8 kR8168TxPollNormal = 0x40;
constexpr u8 kR8168Unlock = 0xC0;
constexpr u8 kR8168Lock = 0;
constexpr u16 kR8168IntRxOk = 1u << 0;
// Leaves out bits 0, 1, 3 and 15, so an acknowledgement never clears kR8168IntRxOk.
constexpr u16 kR8168IntAckMask = 0x7FF4;
constexpr u16 kR8168IntAll = 0xFFFF;
constexpr u32 kR8168TxConfigStopDone = 1u << 11;
// Set by the driver to start a write and cleared by the chip at its end; for a read, set by the
// chip when the value is ready.
constexpr u32 kR8168PhyFlag = 1u << 31;
constexpr u32 kR8168PhyRegShift = 16;
constexpr u8 kR8168PhyLink = 1u << 1;

constexpr u32 kR8168VersionMask = 0x7C000000;
// Bit 23 of the transmit configuration, which becomes bit 1 of the version byte.
constexpr u32 kR8168VersionLowBit = 0x800000;
constexpr u8 kR8168Version04 = 0x04;
constexpr u8 kR8168Version2E = 0x2E;
constexpr u8 kR8168Version38 = 0x38;
constexpr u8 kR8168Version3E = 0x3E;

// ---- Descriptors --------------------------------------------------------------------

struct __attribute__((packed)) R8168Desc {
    // Owner and segment flags with the length in the low bits. Write it after the other fields,
    // since it passes the entry to the chip.
    u32 control;
    u32 reserved;
    u64 buffer;
};
static_assert(sizeof(R8168Desc) == 16 && offsetof(R8168Desc, buffer) == 8, "descriptor");

constexpr u32 kR8168Owned = 1u << 31;
// Belongs on entry 7 of each ring.
constexpr u32 kR8168EndOfRing = 1u << 30;
constexpr u32 kR8168FirstSegment = 1u << 29;
constexpr u32 kR8168LastSegment = 1u << 28;
constexpr u32 kR8168RxError = 1u << 21;
constexpr u32 kR8168RxLengthMask = 0x3FFF;
constexpr u32 kR8168Entries = 8;
constexpr u32 kR8168Buffer = 1536;
// An empty buffer of 1536 bytes, given to the chip.
constexpr u32 kR8168RxArm = kR8168Owned | kR8168Buffer;
// Each ring fills 8 * 16 = 128 bytes of its 256-byte block.
constexpr u32 kR8168RingAlign = 256;
constexpr u32 kR8168TxBuffers = 1664;  // from the receive ring
// Directly behind the transmit buffers: 1664 + 8 * 1536 = 13952. Changing the entry count or the
// buffer size means recomputing it.
constexpr u32 kR8168RxBuffers = 13952;
constexpr u32 kR8168AreaMinimum = 0x6100;  // this much or less is too small
// Without the CRC; shorter frames are padded with zeros.
constexpr u32 kR8168MinFrame = 60;
constexpr u32 kR8168CrcBytes = 4;

// Must succeed before rtl8168Open.
bool rtl8168InitRings(u64 area, u32 size);
bool rtl8168Open(u64 base, u8* mac, u32 speed, u16 deviceId);
u32 rtl8168Send(const void* frame, u32 length);
// Returns the frame's length without its CRC, or 0.
u32 rtl8168RxPoll(void* buffer, u32 capacity);
bool rtl8168LinkUp();
bool rtl8168PhyWrite(u32 reg, u16 value);
// On false, *value is unchanged.
bool rtl8168PhyRead(u32 reg, u16* value);
// The version open found (0 for an unknown one) and the rings init laid out.
u8 rtl8168Version();
u64 rtl8168TxRing();
u64 rtl8168RxRing();
extern const NicDriverOps kRtl8168Ops;
